// The daemon's snapshot of the Linux process table (/proc/<pid>/stat below
// the kernel root, each line parsed by setFieldsFromStat): each process
// with its parent, state, name and CPU times, so that the usage of a job
// can be summed over the processes below its starter and the children of
// an ended starter can be found.
#ifndef VORAX_DAEMONS_STARTD_STEPS_PROCESS_TABLE_H
#define VORAX_DAEMONS_STARTD_STEPS_PROCESS_TABLE_H

#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "kwapi/process/proc_stat.h"

class Rusage;

// Clock ticks per second (sysconf(_SC_CLK_TCK), 100 when it gives none),
// set when the program is loaded: the unit of the CPU times of /proc.
extern int KW_CLK_TCK;

class ProcessTableEntry {
public:
    int pid = 0;
    int ppid = 0;
    std::string name;   // the command name, "*zombie*" or "*kernel*"
    unsigned int uid = 0;
    const _ProcInfo* info = nullptr;
};

class ProcessTable {
public:
    ProcessTable();

    // Reads every process of /proc; a process that ends while the walk
    // reads it is skipped. 1, or 0 when /proc cannot be read.
    int walk_tree();
    int processCount() const { return static_cast<int>(entries.size()); }
    const ProcessTableEntry* find(int pid) const;

    // Adds the usage of the starter (its own times) into starterUsage and
    // of everything below it (its reaped children, every live descendant
    // and what each of them reaped) into jobUsage.
    void collect_job_usage(const ProcessTableEntry* starter, Rusage* starterUsage, Rusage* jobUsage);
    // Adds the usage of every descendant of pid into jobUsage; the number
    // of descendants found.
    int scan_tree(int pid, Rusage* jobUsage);
    // The direct children of pid at the last walk, at most size of them
    // stored in out; 0 (and nothing beyond size) when there are more.
    int get_child_pids(int pid, int size, int* out);
    void freeNodes() { entries.clear(); records.clear(); }

    // Ticks to seconds and microseconds as integers.
    static void ticks(long t, int& sec, int& usec);

    Semaphore lock;   // "process table"

private:
    std::vector<_ProcInfo> records;
    std::vector<ProcessTableEntry> entries;
};

#endif
