/*
 * Reads one memory node's size and CPUs, then takes one of two paths. A node with memory collects
 * its online CPUs, keeps those the CPU manager has available and stores the result as its own set.
 * A node without memory instead removes its online CPUs from the manager's set. Because the
 * manager's set is both read and written here, the result depends on what it holds when this runs.
 */
#include "core/startd_linux_mcm.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel_cpu_files.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/kernel_root.h"
#include "records/machine/cpu_manager.h"
#include "records/machine/kw_machine.h"

namespace {

// The node's memory in kilobytes from its meminfo: the number on the
// "MemTotal" line, 0 without one (or when the file cannot be read).
long long nodeMemory(const char* fn, const std::string& dir)
{
    const std::string path = dir + "meminfo";
    FILE* f = fopen(KernelRoot::path(path).c_str(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno=%d.\n", fn, KernelRoot::path(path).c_str(), errno);
        return 0;
    }
    long long kb = 0;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        const char* at = strstr(line, "MemTotal");
        if (at == nullptr)
            continue;
        // Skips the eight letters and the colon, but never past the end of the line. In "Node 0
        // MemTotal: 16318480 kB" the search for a digit therefore starts after the node number and
        // yields 16318480.
        const char* p = at + 9 <= line + strlen(line) ? at + 9 : line + strlen(line);
        while (*p != '\0' && !isdigit(static_cast<unsigned char>(*p)))
            ++p;
        kb = strtoll(p, nullptr, 10);
        break;
    }
    fclose(f);
    return kb;
}

}  // namespace

int StartdLinuxMcm::evaluate()
{
    static const char* const fn = "Boolean StartdLinuxMcm::evaluate()";
    CpuManager* cm = owner != nullptr ? owner->cpuMgr() : nullptr;
    BitArray c(0, 0);
    // A working copy: CPUs are taken out of it during the loop, and it goes back to the manager
    // only if the node turns out to have no memory.
    BitArray v = cm != nullptr ? cm->availCpusBArray() : BitArray(0, 0);
    char dirName[64];
    // The directory follows physicalId, while the log line at the end names the node by id; the
    // two need not be equal.
    snprintf(dirName, sizeof dirName, "node%d/", physicalId);
    const std::string dir = std::string("/sys/devices/system/node/") + dirName;
    dprintfx(D_ALWAYS, 0, "The MCM dir name %s.\n", KernelRoot::path(dir).c_str());
    NetProcess::setEuid(0);
    std::vector<std::string> names;
    int err = 0;
    long long memory = 0;
    // When the directory cannot be listed, memory stays 0 and there are no names, so the no-memory
    // path below hands the manager's set back without removing a CPU.
    if (!KernelCpuFiles::entries(dir, names, err)) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(dir).c_str(), err);
        names.clear();
    } else {
        // Read before the loop because the amount decides what is done with each CPU found there.
        memory = nodeMemory(fn, dir);
    }
    const int smtUnsupported = owner == nullptr || owner->smt_state == 2;
    for (const std::string& name : names) {
        if (name.compare(0, 3, "cpu") != 0)
            continue;
        const int fromName = KernelCpuFiles::number(name.c_str() + 3);
        if (fromName < 0)
            continue;   // cpulist, cpumap and the like
        const std::string p = dir + name;
        int id = -1;
        // Set once an id has been obtained, from physical_id or from the name. An entry whose
        // physical_id opens but cannot be read stays unknown and is skipped, even where the name
        // would have served as a fallback.
        int known = 0;
        std::string line;
        int rc = KernelCpuFiles::firstLine(p + "/physical_id", 63, line, err);
        if (rc == KernelCpuFiles::OK) {
            id = atoi(line.c_str());
            known = 1;
            dprintfx(0x20000, 0, "The CPU Id is %d\n", id);
        } else if (rc == KernelCpuFiles::CANNOT_READ) {
            dprintfx(D_ALWAYS, 0, "%s:Cannot read file %s.\n", fn, KernelRoot::path(p + "/physical_id").c_str());
        } else {
            dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno=%d.\n", fn,
                     KernelRoot::path(p + "/physical_id").c_str(), err);
            if (smtUnsupported) {
                id = fromName;
                known = 1;
                dprintfx(0x20000, 0, "%s:The CPU Id is %d (Got from %s)\n", fn, id, KernelRoot::path(p).c_str());
            }
        }
        if (!known) {
            dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno=%d.\n", fn, KernelRoot::path(p + "/online").c_str(),
                     0);
            continue;
        }
        // Applies to ids taken from the name as well, so an offline CPU is neither added to this
        // node nor withdrawn from the manager.
        if (KernelCpuFiles::online(fn, p + "/online") != 1 || id < 0)
            continue;
        // For CPUs 4 and 5 online, a node with memory gathers {4,5} in c, while one without memory
        // clears 4 and 5 in v.
        if (memory > 0) {
            if (id >= c.size())
                c.resize(id + 1, 0);
            c.set(id);
        } else {
            v.reset(id);
        }
    }
    NetProcess::unsetEuid();
    string text;
    dprintfx(0x100000, 0, "AFNT : mcm %d cpus %s\n", this->id, c.toString(text).chars());
    // The node's own set is left as it was and 0 is returned, so the caller is not told here that
    // the manager's set may have changed.
    if (memory <= 0) {
        if (cm != nullptr)
            cm->availCpusBArray(v);
        return 0;
    }
    // A node with CPUs {0,1,2,3} and a manager set of {0,2} ends up with {0,2}. The copy is
    // widened first so that it covers the node's highest id. Without a manager the node keeps all
    // the online CPUs it found.
    if (cm != nullptr) {
        BitArray avail = cm->availCpusBArray();
        if (avail.size() < c.size())
            avail.resize(c.size(), 0);
        c &= avail;
    }
    if (c != cpuSet) {
        cpuSet = c;
        return 1;
    }
    return 0;
}
