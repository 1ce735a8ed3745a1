// Fair share in the negotiator: the per-share figures that the fair-share
// priorities are measured in, and the negotiator's fair-share table, which
// merges the records that every job queue daemon reports: a record's usage
// is the sum of each daemon's latest contribution.
#ifndef VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_CM_FAIR_SHARE_H
#define VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_CM_FAIR_SHARE_H

#include <cstdio>

#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/wire/vector.h"
#include "kwapi/config/fair_share.h"

class cmMachine;

class cmFairShare {
public:
    // Processors and machine-line compute nodes that fair share divides.
    static int number_of_processors;
    static int number_of_QX_cnodes;
    // Seconds of use that one share is worth.
    static double cpu_per_share;
    static double cnode_seconds_per_share;

    // interval x count x 1200 / total shares (the largest double, and a
    // total of 0, without shares); a changed figure is logged. Until the
    // figures are known they are the largest double, so every used count
    // is 0.
    static void calculateCpuPerShare(const char* label);
    static void calculateCnodeSecondsPerShare(const char* label);
    // A machine registers its processors (once, at its first full report);
    // the figure per share follows while fair share is on.
    static void addProcessors(int count, const char* machine, const char* label);
    // The machine line's compute-node count; a changed count recomputes
    // its figure while fair share is on.
    static void setNumberOfQxCnodes(int count, const char* label);
};

// One user's or group's record in the negotiator: the sum of the
// contributions of every job queue daemon, with each daemon's latest
// contribution kept under the daemon's machine name.
class cmFairShareData : public FairShareData {
public:
    cmFairShareData(const string& schedd, FairShareData* data);
    ~cmFairShareData() override;

    int calculate_used_shares();
    int update_shares(long now);
    void updateExistingRecord(const string& schedd, FairShareData* data, const char* caller);
    void printData(const char* caller) const;

    FairShareHashtable* scheddContributions;
    int used_shares;
    int used_qx_shares;
};

class cmFairShareHashtable : public FairShareHashtable {
public:
    explicit cmFairShareHashtable(const char* name) : FairShareHashtable(name), contributing_schedds(19, 0.75f) {}

    // Merges a table received from the job queue daemon schedd: each of its
    // records replaces that daemon's earlier contribution.
    void receiveNewData(const string& schedd, FairShareHashtable* received, const char* caller);
    // One received record; runs under the table's write lock.
    void updateOneRecord(const string& schedd, FairShareData* data, const char* caller);
    // Brings every record and contribution to the current time.
    void update_ALL(const char* caller);
    // The used shares of the record under key (and its Qx shares); 0 and
    // 0 without a record.
    int get_used_shares(const string& key, int& used_qx_shares);

    // The query's entries over all records, or for the named users and
    // groups; the allotted shares come from the negotiator's user and group
    // records. Each returns the number of names afterwards.
    int getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated, Vector<int>& used,
                     Vector<int>& used_qx);
    int getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names, Vector<int>& types,
                     Vector<int>& allocated, Vector<int>& used, Vector<int>& used_qx);
    // The contributing daemons' machines whose job queue daemon is up, and
    // the names of those that are down; returns the number down.
    int checkSchedds(Vector<cmMachine*>& up, Vector<string>& down);

    // The save file: a first line with the save time, then one line per
    // record; every byte of a line's text is shifted by SCRAMBLE. 0 on
    // success, -1 without a file, else the error number of the write.
    int saveToFile(FILE* file);
    // A new table (the caller's) with the file's records, every one stamped
    // with the save time; null when the file is empty, unreadable, too
    // large, stamped out of range or holds a malformed line.
    FairShareHashtable* restoreFromFile(FILE* file, string& name);
    static const unsigned char SCRAMBLE = 0x80;
    static const long MAX_SAVE_FILE = 64L * 1024 * 1024;

    // Daemon machine name to the time of its latest contribution.
    Hashtable<string, int> contributing_schedds;
};

#endif
