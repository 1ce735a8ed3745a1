/*
 * Recomputes the set of CPUs a core owns by adding those whose online file reads 1 and masking the
 * result with the machine's available CPUs, reporting 1 only if the set differs from before.
 */
#include "core/startd_linux_pcore.h"

#include <cstdio>
#include <string>

#include "core/kernel_cpu_files.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/net/net_process.h"
#include "records/machine/cpu_manager.h"
#include "records/machine/kw_machine.h"

int StartdLinuxPCore::evaluate()
{
    static const char* const fn = "Boolean StartdLinuxPCore::evaluate()";
    CpuManager* cm = owner != nullptr ? owner->cpuMgr() : nullptr;
    const BitArray avail = cm != nullptr ? cm->availCpusBArray() : BitArray(0, 0);
    // Starting from the present set means a CPU whose online file does not read 1 is not dropped
    // by the loop; only the mask at the end removes it.
    BitArray set = cpuSet;
    set.resize(avail.size(), 0);
    for (int t = 0; t < threads; ++t) {
        const int n = id * threads + t;
        char path[96];
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/online", n);
        NetProcess::setEuid(0);
        if (KernelCpuFiles::online(fn, path) == 1) {
            if (n >= set.size())
                set.resize(n + 1, 0);
            set.set(n);
        }
        NetProcess::unsetEuid();
    }
    string text;
    dprintfx(0x100000, 0, "AFNT : pcore %d cpus %s\n", id, set.toString(text).chars());
    set &= avail;
    if (set != cpuSet) {
        cpuSet = set;
        return 1;
    }
    return 0;
}
