/*
 * Counts cores and logical CPUs from kernel directories and derives everything else from the two
 * numbers. evaluate() uses their quotient as threads per core, marks or creates cores 0 to cores-1
 * and sweeps the unmarked ones. setSmtState() and findSmtState() turn the same counts into a list
 * of secondary threads and write or read the online file of each. The counting methods don't
 * change the user id themselves; the methods that call them switch to root around the calls.
 */
#include "core/startd_linux_pcore_manager.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fresh_list.h"
#include "core/kernel_cpu_files.h"
#include "core/startd_linux_pcore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/kernel_root.h"

namespace {

const char* const kCpuDir = "/sys/devices/system/cpu/";
const char* const kDeviceTreeCpus = "/proc/device-tree/cpus";

std::string onlinePath(int n)
{
    char path[96];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/online", n);
    return path;
}

}  // namespace

int StartdLinuxPCoreManager::findNumCores()
{
    static const char* const fn = "int StartdLinuxPCoreManager::findNumCores()";
    std::vector<std::string> names;
    int err = 0;
    if (!KernelCpuFiles::entries(kDeviceTreeCpus, names, err)) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(kDeviceTreeCpus).c_str(),
                 err);
        return 0;
    }
    int cores = 0;
    for (const std::string& name : names)
        if (name.find("Selvane") != std::string::npos)
            ++cores;
    return cores;
}

int StartdLinuxPCoreManager::findNumCpus()
{
    static const char* const fn = "int StartdLinuxPCoreManager::findNumCpus()";
    std::vector<std::string> names;
    int err = 0;
    if (!KernelCpuFiles::entries(kCpuDir, names, err)) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(kCpuDir).c_str(), err);
        return 0;
    }
    int cpus = 0;
    for (const std::string& name : names) {
        // The test also lets through entries such as cpufreq or cpuidle, which are not CPUs. They
        // have no physical_id file to open, so they are logged and skipped rather than counted.
        if (name.find("cpu") == std::string::npos)
            continue;
        const std::string path = std::string(kCpuDir) + name + "/physical_id";
        std::string line;
        int rc = KernelCpuFiles::firstLine(path, 63, line, err);
        if (rc == KernelCpuFiles::CANNOT_OPEN) {
            dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno=%d.\n", fn, KernelRoot::path(path).c_str(), err);
            continue;
        }
        if (rc != KernelCpuFiles::OK) {
            dprintfx(D_ALWAYS, 0, "%s:Cannot read file %s.\n", fn, KernelRoot::path(path).c_str());
            continue;
        }
        const int id = atoi(line.c_str());
        dprintfx(0x20000, 0, "The CPU Id is %d\n", id);
        if (id >= 0)
            ++cpus;
    }
    return cpus;
}

std::vector<int> StartdLinuxPCoreManager::secondaryThreads(int cores, int cpus)
{
    std::vector<int> out;
    if (cores <= 0 || cpus <= 0 || cores == cpus)
        return out;
    // CPUs are taken to be numbered core by core, t to a core, with k * t as the first thread. 2
    // cores and 8 CPUs give t = 4 and the list 1, 2, 3, 5, 6, 7. With fewer CPUs than cores t is 0
    // and the list stays empty.
    const int t = cpus / cores;
    for (int k = 0; k < cores; ++k)
        for (int i = 1; i < t; ++i)
            out.push_back(k * t + i);
    return out;
}

int StartdLinuxPCoreManager::evaluate()
{
    UiList<KwPCore>::cursor_t cur = nullptr;
    while (KwPCore* c = coreList.next(cur))
        c->fresh = 0;
    NetProcess::setEuid(0);
    const int cores = findNumCores();
    const int cpus = findNumCpus();
    NetProcess::unsetEuid();
    // This also guards the division. If either count is 0 no core is marked, and the sweep finds
    // the whole list stale.
    if (cores >= 1 && cpus >= 1) {
        const int t = cpus / cores;
        for (int i = 0; i < cores; ++i)
            addPCore(i, t);
    }
    return sweepFresh(coreList, [](KwPCore* c) { return c->fresh != 0; },
                      [](KwPCore* c) {
                          StartdLinuxPCore* lc = dynamic_cast<StartdLinuxPCore*>(c);
                          return lc != nullptr ? lc->evaluate() : 0;
                      });
}

int StartdLinuxPCoreManager::addPCore(int coreId, int threadsPerCore)
{
    // A core already listed keeps the thread count it was made with; threadsPerCore matters only
    // for a new one.
    if (KwPCore* c = findPCore(coreId)) {
        c->fresh = 1;
        return 0;
    }
    // A core made here is of this daemon's class whatever factory is in
    // force: its threads per core are its own.
    StartdLinuxPCore* c = new StartdLinuxPCore(coreId, threadsPerCore, owner);
    c->fresh = 1;
    c->get_ref(nullptr);
    // Cores are appended without a search for their place, so the list is in id order only as far
    // as callers add ids in rising order, as evaluate() does.
    coreList.insert_last(c);
    return 1;
}

int StartdLinuxPCoreManager::setSmtState(char s)
{
    static const char* const fn = "Boolean StartdLinuxPCoreManager::setSmtState(char)";
    NetProcess::setEuid(0);
    const std::vector<int> threads = secondaryThreads(findNumCores(), findNumCpus());
    int result = 1;
    // A failed write is logged and remembered in result, but the loop goes on, so the remaining
    // threads are still switched and a 0 can mean a partly switched node.
    for (int n : threads) {
        const std::string path = onlinePath(n);
        int err = 0;
        int rc = KernelCpuFiles::writeByte(path, s, err);
        if (rc == KernelCpuFiles::CANNOT_OPEN) {
            dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno=%d.\n", fn, KernelRoot::path(path).c_str(), err);
            result = 0;
        } else if (rc != KernelCpuFiles::OK) {
            dprintfx(D_ALWAYS, 0, "%s:Cannot write file %s. errno=%d.\n", fn, KernelRoot::path(path).c_str(), err);
            result = 0;
        } else {
            dprintfx(0x20000, 0, "%s:The cpu %d state is changes to %s.\n", fn, n, s == '1' ? "ON" : "OFF");
        }
    }
    NetProcess::unsetEuid();
    return result;
}

SmtStateType StartdLinuxPCoreManager::findSmtState()
{
    static const char* const fn = "SmtStateType_t StartdLinuxPCoreManager::findSmtState()";
    NetProcess::setEuid(0);
    const std::vector<int> threads = secondaryThreads(findNumCores(), findNumCpus());
    // Without secondary threads there is nothing to switch, which is reported as not supported.
    // Otherwise one thread that does not read as 1, whether offline or unreadable, is enough to
    // turn the answer to SMT_OFF.
    SmtStateType state = threads.empty() ? SMT_NOT_SUPPORTED : SMT_ON;
    for (int n : threads) {
        int on = KernelCpuFiles::online(fn, onlinePath(n));
        if (on == 1)
            continue;
        if (on == 0)
            dprintfx(0x20000, 0, "%s:The cpu %d is off line.\n", fn, n);
        state = SMT_OFF;
    }
    NetProcess::unsetEuid();
    return state;
}
