// The daemon's snapshot of the Linux process table (/proc/<pid>/stat below
// the kernel root, each line parsed by setFieldsFromStat): each process
// with its parent, state, name and CPU times, so that the usage of a job
// can be summed over the processes below its starter and the children of
// an ended starter can be found. The daemon keeps one, in its starter
// table; every use takes the table's lock for write (writeLock,
// releaseLock).
#ifndef VORAX_DAEMONS_STARTD_STEPS_PROCESS_TABLE_H
#define VORAX_DAEMONS_STARTD_STEPS_PROCESS_TABLE_H

#include <memory>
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
    ProcessTableEntry() {}
    ~ProcessTableEntry() { free_node(); }
    ProcessTableEntry(const ProcessTableEntry&) = delete;
    ProcessTableEntry& operator=(const ProcessTableEntry&) = delete;

    // Takes pid and ppid of the record (always 1).
    int GetStatus(const _ProcInfo* p);
    // The record, its uid and user, and the name: "*zombie*" for a zombie,
    // "*kernel*" for pid 0, else the command name (SetProcName).
    void GetProcName(const _ProcInfo* p);
    void SetProcName();
    // The user name of a uid: "root", "init", "swapper" for 0, 1, 2, else
    // the password database's, through a cache of ten names; "" unknown.
    static std::string idtouser(unsigned int uid);
    // Makes the two usage records from the process record: its own times,
    // faults and swaps, and the times of its reaped children. A record
    // that cannot be made is logged and leaves both out.
    void get_usage();
    // The checkpointed user time of the process: none on this system.
    int ckptUserTime() { return 0; }
    void free_node();
    void clear();

    int pid = 0;
    int ppid = 0;
    std::string name;   // the command name, "*zombie*" or "*kernel*"
    std::string user;
    unsigned int uid = 0;
    const _ProcInfo* info = nullptr;
    Rusage* ownUsage = nullptr;
    Rusage* childrenUsage = nullptr;
};

class ProcessTable {
public:
    ProcessTable();
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // The record array, 1024 records; 0 (the table stays off) when it
    // cannot be made.
    int Initialize();
    // Reads every process of /proc into the records. A process that ends
    // while it is read (its stat file gone, empty or cut short) is left
    // out. 1, or 0 when /proc cannot be read or the records cannot grow.
    int GetProcInfo();
    // A new snapshot: the records read, then one entry per process. 1, or
    // 0 (nothing of it is used).
    int walk_tree();
    int processCount() const { return _process_count; }
    ProcessTableEntry* find(int pid);

    // Adds the usage of the starter (its own times) into starterUsage and
    // of everything below it (its reaped children, every live descendant
    // and what each of them reaped) into jobUsage, each process's usage
    // scaled by the machine's speed factor.
    void collect_job_usage(ProcessTableEntry* starter, Rusage* starterUsage, Rusage* jobUsage);
    // Adds the usage of every descendant of pid into jobUsage (breadth
    // first); the number of descendants found.
    int scan_tree(int pid, Rusage* jobUsage);
    // The direct children of pid at the last walk, at most size of them
    // stored in out; 0 (and nothing beyond size) when there are more.
    int get_child_pids(int pid, int size, int* out);
    // Lets go of the usage records of every filled entry.
    void freeNodes();

    // Ticks to seconds and microseconds as integers.
    static void ticks(long t, int& sec, int& usec);

    // The table's lock, traced as "process table" with the caller's fn.
    void writeLock(const char* fn);
    void releaseLock(const char* fn);
    Semaphore lock;

private:
    enum { MAX_PROCS = 1024, GROWTH = 99 };
    // The entries filled by the latest walk: [0, _end).
    ProcessTableEntry* entryAt(int i) { return _entries[static_cast<size_t>(i)].get(); }
    int _entry_count = 0;
    std::vector<std::unique_ptr<ProcessTableEntry>> _entries;
    int _end = 0;
    int _process_count = 0;
    int _record_capacity = 0;
    std::vector<_ProcInfo> _records;
    int _enabled = 0;
};

#endif
