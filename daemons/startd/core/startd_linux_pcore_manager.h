// The execution daemon's processor-core manager: the cores the device tree
// lists (/proc/device-tree/cpus), the logical CPUs the kernel numbers, and
// the switching of SMT through the secondary threads' online files (all
// below the kernel root).
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_PCORE_MANAGER_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_PCORE_MANAGER_H

#include <vector>

#include "records/machine/kw_machine.h"
#include "records/machine/pcore_manager.h"

class StartdLinuxPCoreManager : public PCoreManager {
public:
    StartdLinuxPCoreManager() {}
    ~StartdLinuxPCoreManager() override {}

    static PCoreManager* allocPCoreMgr() { return new StartdLinuxPCoreManager; }

    // The processor cores (device-tree entries naming the processor
    // family) and the logical CPUs with a number of 0 or more; 0 when not
    // told. The caller has switched to root.
    static int findNumCores();
    static int findNumCpus();
    // The secondary threads (every CPU of a core but its first) of cores
    // cores over cpus CPUs; none when the layout has one thread per core
    // or is not known.
    static std::vector<int> secondaryThreads(int cores, int cpus);

    // 1 when a core went away or a core's CPU set changed.
    int evaluate();
    // Finds the core of that id (marked fresh) or appends a new one: 1
    // when it was made.
    int addPCore(int coreId, int threadsPerCore);

    // Writes s ('1' on, '0' off) to every secondary thread's online file:
    // 1 when all writes went or there was nothing to switch, else 0.
    int setSmtState(char s);
    int enableSMT() { return setSmtState('1'); }
    int disableSMT() { return setSmtState('0'); }
    // The node's SMT state as the online files show it.
    SmtStateType findSmtState();
};

#endif
