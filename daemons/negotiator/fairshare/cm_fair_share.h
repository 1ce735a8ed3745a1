// Fair share in the negotiator: the per-share figures that the fair-share
// priorities are measured in, and the negotiator's fair-share table. The
// table's merge, save, restore and update operations come with fair-share
// scheduling; until then it is the named table of the library.
#ifndef VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_CM_FAIR_SHARE_H
#define VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_CM_FAIR_SHARE_H

#include "foundation/objects/fairshare_hashtable.h"

// The cluster's fair-share settings, read from the configuration.
class FairShare {
public:
    // Fair share is in force when shares are configured.
    static int isOn;
    static int fair_share_total_shares;   // FAIR_SHARE_TOTAL_SHARES
    static int fair_share_interval;       // FAIR_SHARE_INTERVAL (hours)
    // Reads the settings from the process's configuration.
    static void readConfiguration();
    // Logs the settings (flag D_FAIRSHARE) with the caller's label.
    static void printData(const char* label);
};

class cmFairShare {
public:
    // Processors and machine-line compute nodes that fair share divides.
    static int number_of_processors;
    static int number_of_QX_cnodes;
    // Seconds of use that one share is worth.
    static double cpu_per_share;
    static double cnode_seconds_per_share;

    // interval x count x 1200 / total shares (the largest double, and a
    // total of 0, without shares); a changed figure is logged.
    static void calculateCpuPerShare(const char* label);
    static void calculateCnodeSecondsPerShare(const char* label);
    // A machine registers its processors (once, at its first full report);
    // the figure per share follows while fair share is on.
    static void addProcessors(int count, const char* machine, const char* label);
};

class cmFairShareHashtable : public FairShareHashtable {
public:
    explicit cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}
};

#endif
