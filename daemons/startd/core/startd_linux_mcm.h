// One memory node (MCM) of this machine, read from its node directory
// (/sys/devices/system/node/node<physical id>/ below the kernel root).
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_MCM_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_MCM_H

#include "records/machine/kw_mcm.h"

class StartdLinuxMcm : public KwMcm {
public:
    StartdLinuxMcm() {}
    StartdLinuxMcm(int id, KwMachine* m) : KwMcm(id, m) {}
    ~StartdLinuxMcm() override {}

    static KwMcm* allocMcm() { return new StartdLinuxMcm; }

    // Reads the node's memory and online CPUs: 1 when its CPU set changed.
    // A node without memory withdraws its online CPUs from the machine's
    // available-CPU set and keeps its own set (0).
    int evaluate();
};

#endif
