// Printing of job history files: every job record of a file, decoded with
// the history layer's reader, one block (or one line) per record.
#ifndef VORAX_TOOLS_KWHISTDUMP_DUMP_HISTORY_DUMP_H
#define VORAX_TOOLS_KWHISTDUMP_DUMP_HISTORY_DUMP_H

#include <cstdio>
#include <string>

struct HistoryDumpOptions {
    // Print only the records of this job ("host.N") or step ("host.N.S");
    // empty prints every record.
    std::string only;
    // One line of key=value fields per record instead of a block.
    bool oneLine = false;
};

class HistoryDump {
public:
    explicit HistoryDump(const HistoryDumpOptions& o) : opt(o) {}

    // Prints the records of the history file at path to out and problems
    // to err. 0 when the file was read to its end (damaged records and a
    // torn tail are reported on err but do not fail the reading); 1 when
    // the file cannot be opened or read.
    int print(const char* path, FILE* out, FILE* err);

    int printed() const { return shown; }
    int undecodable() const { return bad; }

private:
    HistoryDumpOptions opt;
    int shown = 0;
    int bad = 0;
};

#endif
