// One processor core of this machine: core c with T threads owns the
// logical CPUs c*T .. c*T+T-1, each counted while its online file says so.
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_PCORE_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_PCORE_H

#include "records/machine/kw_pcore.h"

class StartdLinuxPCore : public KwPCore {
public:
    StartdLinuxPCore() : threads(0) {}
    StartdLinuxPCore(int id, int threadsPerCore, KwMachine* m) : KwPCore(id, m), threads(threadsPerCore) {}
    ~StartdLinuxPCore() override {}

    static KwPCore* allocPCore() { return new StartdLinuxPCore; }

    int threadsPerCore() const { return threads; }
    // 1 when the core's CPU set changed. A CPU that went offline leaves
    // the set only through the machine's available-CPU set.
    int evaluate();

private:
    int threads;
};

#endif
