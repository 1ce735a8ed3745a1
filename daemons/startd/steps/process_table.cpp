#include "steps/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <deque>

#include "foundation/log/kw_debug.h"
#include "kwapi/process/kernel_root.h"
#include "records/job/status.h"

int KW_CLK_TCK = sysconf(_SC_CLK_TCK) > 0 ? static_cast<int>(sysconf(_SC_CLK_TCK)) : 100;

namespace {

// The usage of one process: its own times and faults, and the times of
// its reaped children.
void usage_of(const _ProcInfo& p, Rusage& own, Rusage& reaped)
{
    ProcessTable::ticks(p.utime, own.utime_sec, own.utime_usec);
    ProcessTable::ticks(p.stime, own.stime_sec, own.stime_usec);
    own.counters[4] = static_cast<long long>(p.minflt);
    own.counters[5] = static_cast<long long>(p.majflt);
    own.counters[6] = static_cast<long long>(p.nswap);
    ProcessTable::ticks(p.cutime, reaped.utime_sec, reaped.utime_usec);
    ProcessTable::ticks(p.cstime, reaped.stime_sec, reaped.stime_usec);
}

}  // namespace

ProcessTable::ProcessTable() {}

void ProcessTable::ticks(long t, int& sec, int& usec)
{
    long hz = KW_CLK_TCK;
    if (t < 0)
        t = 0;
    sec = static_cast<int>(t / hz);
    usec = static_cast<int>((t % hz) * (1000000 / hz));
}

int ProcessTable::walk_tree()
{
    records.clear();
    entries.clear();
    std::string procDir = KernelRoot::path("/proc");
    DIR* d = opendir(procDir.c_str());
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot open /proc directory.\n");
        return 0;
    }
    while (struct dirent* de = readdir(d)) {
        if (!isdigit(static_cast<unsigned char>(de->d_name[0])))
            continue;
        std::string text;
        // A process that ended since the listing has no stat file any
        // more: it is left out and the walk goes on.
        if (!KernelRoot::read(std::string("/proc/") + de->d_name + "/stat", text, 4096) || text.empty())
            continue;
        _ProcInfo p;
        if (!setFieldsFromStat(p, text)) {
            dprintfx(D_FULLDEBUG, 0, "Unable to read the %s file.\n", (procDir + "/" + de->d_name + "/stat").c_str());
            continue;
        }
        records.push_back(p);
    }
    closedir(d);
    entries.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        ProcessTableEntry& e = entries[i];
        e.pid = records[i].pid;
        e.ppid = records[i].ppid;
        e.info = &records[i];
        if (records[i].state == 'Z')
            e.name = "*zombie*";
        else if (records[i].pid == 0)
            e.name = "*kernel*";
        else
            e.name = records[i].comm;
    }
    return 1;
}

const ProcessTableEntry* ProcessTable::find(int pid) const
{
    for (const ProcessTableEntry& e : entries)
        if (e.pid == pid)
            return &e;
    return nullptr;
}

void ProcessTable::collect_job_usage(const ProcessTableEntry* starter, Rusage* starterUsage, Rusage* jobUsage)
{
    if (starter == nullptr || starter->info == nullptr)
        return;
    Rusage own, reaped;
    usage_of(*starter->info, own, reaped);
    if (starterUsage)
        starterUsage->accumulate(own);
    if (jobUsage)
        jobUsage->accumulate(reaped);
    scan_tree(starter->pid, jobUsage);
}

int ProcessTable::scan_tree(int pid, Rusage* jobUsage)
{
    dprintfx(0, 0x80, "scan_tree() : starter_pid = %d\n", pid);
    std::deque<int> queue{pid};
    std::vector<char> seen(entries.size(), 0);
    int found = 0;
    while (!queue.empty()) {
        int parent = queue.front();
        queue.pop_front();
        for (size_t i = 0; i < entries.size(); ++i) {
            const ProcessTableEntry& e = entries[i];
            if (seen[i] || e.ppid != parent || e.pid == parent || e.pid <= 0)
                continue;
            seen[i] = 1;
            found++;
            queue.push_back(e.pid);
            if (jobUsage != nullptr && e.info != nullptr) {
                Rusage own, reaped;
                usage_of(*e.info, own, reaped);
                jobUsage->accumulate(own);
                jobUsage->accumulate(reaped);
            }
        }
    }
    return found;
}

int ProcessTable::get_child_pids(int pid, int size, int* out)
{
    int n = 0;
    for (const ProcessTableEntry& e : entries) {
        if (e.ppid != pid || e.pid == pid)
            continue;
        if (n >= size) {
            dprintfx(D_ALWAYS, 0, "get_child_pids() : Fatal error ... number of processes greater than %d ...\n",
                     size);
            return 0;
        }
        out[n++] = e.pid;
    }
    return n;
}
