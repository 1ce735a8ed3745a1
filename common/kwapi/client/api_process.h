// The client side of a command program: the configuration as a command
// sees it (official host name, the central manager to ask, the start-up
// status), the central manager record file, job step identifiers and host
// names as users type them.
#ifndef VORAX_KWAPI_CLIENT_API_PROCESS_H
#define VORAX_KWAPI_CLIENT_API_PROCESS_H

#include <cstdio>
#include <string>
#include <vector>

// One job step identifier as the commands read it. A job number of 0 ends
// an array; a step number of -1 names the whole job.
struct PROC_ID {
    int cluster;   // job number
    int proc;      // step number, -1 for the whole job
    char* host;    // the job queue daemon's host (owned by the converter)
};

class ApiProcess {
public:
    // Reads the configuration once (VORAX_CONFIG, else /etc/Vorax_config)
    // and gives the process's instance; the argument is the kind of client
    // (1: a command program). The same instance on every later call.
    static ApiProcess* create(int kind);
    static ApiProcess* theApiProcess;

    // The host name of this machine, canonical.
    const char* officialHostname() const { return official.c_str(); }
    // The central manager to ask: the one named by "Vorax_CM" in the log
    // directory (white space around it removed), else the first of
    // CENTRAL_MANAGER_LIST; empty when neither names one.
    const std::string& centralManager() const { return cm; }
    // Every configured central manager, the one in charge first.
    std::vector<std::string> centralManagers() const;
    int negotiatorPort() const;
    int masterPort() const;
    int scheddPort() const;
    int startdPort() const;
    // 0 when the configuration was read; negative when it could not be.
    int startupStatus() const { return status; }
    // Re-reads the central manager record (tests change it between runs).
    void refreshCentralManager();
    // Reads the configuration again (the files it was read from, or the
    // first reading when none succeeded yet) and then the central manager
    // record: the console's reconfiguration. 0 when a configuration is in
    // force afterwards (a failed re-read keeps the one it had), -1 when
    // none is.
    int reconfig();

private:
    ApiProcess();
    std::string official;
    std::string cm;
    int status = 0;
};

// The record file "Vorax_CM" of the directory, opened with the fopen mode
// under the file creation mask 022; null for a null directory, a path too
// long to hold, or a failed open.
FILE* OpenCmFile(const char* dir, const char* mode);
// The central manager named by the record file of the directory, white
// space around it removed (malloc'd; "" for an empty file), or null.
char* ReadCmRec(const char* dir);

// The canonical form of a host name: the fully qualified name the resolver
// gives (loopback and unknown names unchanged), lower case.
std::string adjustHostName(const char* name);
// The full name of a host the user gave (kwctl's "-h"): its canonical form.
std::string formFullHostname(const char* name);
// Removes the domain part of a host name.
std::string trim_domain(const char* name);
// Reads "host.job.step", "host.job", "job.step" or "job" (a missing host is
// this machine). Null for a text that is no job step identifier. The
// record is overwritten by the next call; its host text stays valid.
PROC_ID* ConvertToProcId(const char* text);
// The full form "host.rid.r" of a reservation identifier typed as
// "[host.]rid[.r]" (a missing host is this machine, a given one takes its
// canonical form). 0, or -1 for a text that is no reservation identifier.
int formFullRid(const char* text, std::string& full);
// A reservation identifier "host.rid.r" shortened to width characters
// (0: never): the host loses its domain first, then its end, marked "-";
// the "rid.r" part is cut, marked "-", only when it does not fit alone.
std::string trunc_reservation_id(const char* id, int width);

#endif
