// The execution daemon's CPU manager: the available-CPU set from the
// logical CPUs the kernel lists (/sys/devices/system/cpu below the kernel
// root), bounded by the manager's CPU limit.
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_CPU_MANAGER_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_CPU_MANAGER_H

#include "records/machine/cpu_manager.h"

class StartdLinuxCpuManager : public CpuManager {
public:
    StartdLinuxCpuManager() {}
    StartdLinuxCpuManager(const StartdLinuxCpuManager& o) : CpuManager(o) {}
    ~StartdLinuxCpuManager() override {}

    static CpuManager* allocCpuMgr() { return new StartdLinuxCpuManager; }

    // Reads the available CPUs; 1 when the set changed, else 0. Switches
    // to root for the reading.
    int evaluate();
};

#endif
