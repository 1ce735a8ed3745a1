/*
 * Keeps affinity masks in one process-wide map, keyed by generated names, and applies them to
 * processes on request. Creation stores a mask, attaching looks it up by the returned name, and
 * freeing erases the entry. One mutex guards every access to the map, while the name counter is
 * atomic and is advanced outside it.
 */
#include "records/job/kw_cpu_set.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex& setsLock()
{
    static std::mutex m;
    return m;
}

std::map<std::string, cpu_set_t>& sets()
{
    static std::map<std::string, cpu_set_t> s;
    return s;
}

std::atomic<int> sequence{0};

}  // namespace

string KwCpuSet::createCpuSet(const SimpleVector<int>& cpus)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int i = 0; i < cpus.size(); ++i)
        if (cpus[i] >= 0 && cpus[i] < CPU_SETSIZE)
            CPU_SET(cpus[i], &mask);
    // Nothing is stored for an empty mask: {-1, 1024} ends here, while {0, 2, 2} gives a mask of
    // two CPUs.
    if (CPU_COUNT(&mask) == 0)
        return string("");
    const std::string name =
        "vorax." + std::to_string(static_cast<long>(getpid())) + "." + std::to_string(++sequence);
    std::lock_guard<std::mutex> g(setsLock());
    sets()[name] = mask;
    return string(name.c_str());
}

int KwCpuSet::attachCpuSet(const string& name, pid_t pid)
{
    cpu_set_t mask;
    {
        // The mask is copied out under the lock, so the system call runs without it and a
        // concurrent free cannot invalidate the mask.
        std::lock_guard<std::mutex> g(setsLock());
        auto it = sets().find(name.chars());
        if (it == sets().end()) {
            errno = ENOENT;
            return -1;
        }
        mask = it->second;
    }
    return sched_setaffinity(pid, sizeof mask, &mask) == 0 ? 0 : -1;
}

int KwCpuSet::freeCpuSet(const string& name)
{
    std::lock_guard<std::mutex> g(setsLock());
    return sets().erase(name.chars()) == 1 ? 0 : -1;
}

int KwCpuSet::exists(const string& name)
{
    std::lock_guard<std::mutex> g(setsLock());
    return sets().count(name.chars()) == 1;
}
