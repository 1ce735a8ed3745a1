// The execution daemon's MCM manager: one module per memory node the kernel
// lists (/sys/devices/system/node below the kernel root), numbered in
// listing order; the node number is the module's physical id.
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_MCM_MANAGER_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_MCM_MANAGER_H

#include "records/machine/mcm_manager.h"

class StartdLinuxMcmManager : public McmManager {
public:
    StartdLinuxMcmManager() {}
    ~StartdLinuxMcmManager() override {}

    static McmManager* allocMcmMgr() { return new StartdLinuxMcmManager; }

    // 1 when a module went away or a module's CPU set changed.
    int evaluate();
    // Finds or makes the module of that id (kept in ascending id), marks
    // it fresh and gives it the physical id: 1 when it was made.
    int addMCM(int physicalId, int mcmId);
    // The module of the device behind the network interface, from the
    // device tree's associativity vector; -1 when it cannot be told.
    int getDeviceMcmId(const char* ifname) const override;
};

#endif
