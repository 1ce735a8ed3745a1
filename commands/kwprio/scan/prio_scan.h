// The command line of kwprio, read by a scan of its own: "+n" and "-n"
// change the user priority by a signed amount, "-p n" sets it; "-q", "-X
// cluster", "-o word", "-?", "-H" and "-v" anywhere before the job words;
// the first other word starts the job words, which run to the end.
#ifndef VORAX_COMMANDS_KWPRIO_SCAN_PRIO_SCAN_H
#define VORAX_COMMANDS_KWPRIO_SCAN_PRIO_SCAN_H

#include <string>

#include "kwapi/client/api_process.h"

enum PrioScanResult {
    PRIO_SCAN_OK = 0,
    PRIO_SCAN_USAGE,          // the usage message, status 1
    PRIO_SCAN_BLANK_SIGN,     // 2512-244, then the usage message, status 1
    PRIO_SCAN_NO_CLUSTER,     // 2512-284, then the usage message, status 1
    PRIO_SCAN_RESERVED,       // the reserved cluster word, then the usage message, status 1
    PRIO_SCAN_BAD_JOB,        // the reader printed why; status 1
    PRIO_SCAN_HELP,           // "-?": the usage message, status 0
    PRIO_SCAN_EXTENDED_HELP,  // "-H", status 0
    PRIO_SCAN_VERSION         // "-v", status 0
};

struct PrioScan {
    PrioScan() = default;
    ~PrioScan();
    PrioScan(const PrioScan&) = delete;
    PrioScan& operator=(const PrioScan&) = delete;

    int quiet = 0;
    int changed = 0;          // a priority change was given
    int prioType = 1;         // 1 adjust by value, 0 set to value
    int value = 0;
    int remote = 0;
    std::string cluster;
    std::string word;         // the word a refusal is about (the reserved cluster word)
    PROC_ID* ids = nullptr;   // the job words read (null-ended on cluster 0)
};

// Reads argv[1 .. argc). After PRIO_SCAN_OK the job list is not empty and
// a change was given.
PrioScanResult prio_scan(int argc, char** argv, PrioScan& out);

#endif
