/*
 * Recomputes the set of usable CPUs from the kernel's CPU directory, cuts it down to the
 * configured limit and stores it only if it differs from the previous set. An entry counts by its
 * physical_id when that file opens and the CPU is online, or by the number in its name as a
 * fallback.
 */
#include "core/startd_linux_cpu_manager.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel_cpu_files.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/kernel_root.h"
#include "records/machine/kw_machine.h"

namespace {
const char* const kCpuDir = "/sys/devices/system/cpu/";
}

int StartdLinuxCpuManager::evaluate()
{
    static const char* const fn = "Boolean StartdLinuxCpuManager::evaluate()";
    BitArray a(0, 0);
    // The array starts empty and grows to the highest id met, so ids may arrive in any order.
    auto add = [&a](int n) {
        if (n >= a.size())
            a.resize(n + 1, 0);
        a.set(n);
    };
    // Root is held until unsetEuid after the loop; a return added in between would leave the
    // daemon running as root.
    NetProcess::setEuid(0);
    std::vector<std::string> names;
    int err = 0;
    if (!KernelCpuFiles::entries(kCpuDir, names, err)) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(kCpuDir).c_str(), err);
        // An unreadable directory is treated as listing no CPUs, so the set becomes empty and is
        // reported as changed if it was not empty before.
        names.clear();
    }
    const int smtUnsupported = owner == nullptr || owner->smt_state == 2;
    for (const std::string& name : names) {
        // The text may stand anywhere in the name, so entries that are not numbered CPUs get this
        // far and are left to the id checks below.
        if (name.find("cpu") == std::string::npos)
            continue;
        const std::string dir = std::string(kCpuDir) + name;
        std::string line;
        int rc = KernelCpuFiles::firstLine(dir + "/physical_id", 63, line, err);
        if (rc != KernelCpuFiles::CANNOT_OPEN) {
            // Stays -1 when the file opens but cannot be read, which keeps the entry out even if
            // it is online.
            int id = -1;
            if (rc == KernelCpuFiles::OK) {
                id = atoi(line.c_str());
                dprintfx(0x20000, 0, "The CPU Id is %d\n", id);
            } else {
                dprintfx(D_ALWAYS, 0, "%s:Cannot read file %s.\n", fn, KernelRoot::path(dir + "/physical_id").c_str());
            }
            if (KernelCpuFiles::online(fn, dir + "/online") == 1 && id >= 0)
                add(id);
            continue;
        }
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno=%d.\n", fn,
                 KernelRoot::path(dir + "/physical_id").c_str(), err);
        // Without a physical id the entry's own number counts, on a machine
        // whose SMT layout is not known; the online file is not read then.
        if (!smtUnsupported)
            continue;
        int id = KernelCpuFiles::number(name.c_str() + name.find("cpu") + 3);
        if (id < 0)
            continue;
        dprintfx(0x20000, 0, "%s:The CPU Id is %d (Got from %s)\n", fn, id, kCpuDir);
        add(id);
    }
    NetProcess::unsetEuid();
    string text;
    dprintfx(0x100000, 0, "AFNT : available cpus %s\n", a.toString(text).chars());

    // The CPU limit: the CPU list when it holds exactly that many CPUs,
    // else the lowest-numbered available ones.
    if (limit != 0 && limit != -1) {
        BitArray b(0, 0);
        // With CPUs {0,2,3} available and a limit of 2, a list of another length gives {0,2}. A
        // list {2,5} has the right length and is used, but leaves only {2} after the intersection,
        // so the result can be smaller than the limit.
        if (cpuList.ones() == limit) {
            b = cpuList;
        } else {
            b.resize(a.size(), 0);
            for (int n = 0; b.ones() < limit && n < a.size(); ++n)
                if (a.test(n))
                    b.set(n);
        }
        // Both arrays are brought to the same size before they are intersected.
        int size = a.size() > b.size() ? a.size() : b.size();
        a.resize(size, 0);
        b.resize(size, 0);
        a &= b;
    }
    if (a != availCpus) {
        availCpus = a;
        return 1;
    }
    return 0;
}
