// The CPU affinity table: on a machine whose CPU_AFFINITY asks for
// exclusive CPUs, each step's starter gets a CPU of its own (LOGICAL: one
// logical CPU; PHYSICAL: every logical CPU of one processor package) and is
// bound to it, so that its tasks, which inherit the binding, run there
// alone. A CPU is reserved when a step is admitted, taken and bound once
// its starter runs, and given back when the starter ends or the step is
// rejected; after a restart each surviving starter's binding names its
// entry again.
//
// The table is built at the first reservation over the CPUs the daemon's
// own thread may run on (a container's cpuset, taskset or isolated CPUs
// leave CPUs out), not over every online CPU.
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_CPU_AFFINITY_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_LINUX_CPU_AFFINITY_H

#include <sched.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"

// The processor-identification routine: the CPUID instruction for the leaf,
// its four result words EAX, EBX, ECX, EDX. The words stay as they are on
// a processor without the instruction.
void GETCPUID(int leaf, int32_t* eax, int32_t* ebx, int32_t* ecx, int32_t* edx);

class StartdLinuxCpuAffinity {
public:
    // One table entry.
    struct _cpu_map {
        int lcpu;        // logical CPU (PHYSICAL: the first one of the package)
        int pcpu;        // processor package id, -1 when unknown
        pid_t pid;       // the process holding the entry; 0 free
        cpu_set_t mask;  // the CPUs a process holding it may use
    };

    // The system calls the table makes; tests give their own machine.
    struct Calls {
        std::function<int(pid_t, cpu_set_t*)> getaffinity;
        std::function<int(pid_t, const cpu_set_t*)> setaffinity;
        std::function<void(int, int32_t*, int32_t*, int32_t*, int32_t*)> cpuid;
        static Calls system();
    };

    // mode answers the machine's affinity mode ("PHYSICAL", "LOGICAL",
    // anything else: off) whenever the table needs it.
    explicit StartdLinuxCpuAffinity(std::function<std::string()> mode, Calls calls = Calls::system());
    ~StartdLinuxCpuAffinity();
    StartdLinuxCpuAffinity(const StartdLinuxCpuAffinity&) = delete;
    StartdLinuxCpuAffinity& operator=(const StartdLinuxCpuAffinity&) = delete;

    // Sets the counts and builds the table (under the write lock).
    void initialize();
    // The number of entries, or -1.
    int initAffinityTable();
    // The package id of the CPU the calling thread runs on, or -1.
    int discoverPhysicalCpu();
    // The initial APIC id of the current CPU, or -1 on a processor that is
    // neither GenuineIntel nor AuthenticAMD; *nlogical gets the logical
    // processor count per package.
    int getAPIC(int32_t* nlogical);
    // The process's CPU mask, all zero when it cannot be read.
    cpu_set_t getAffinity(const char* step, pid_t pid);
    // The mask of the first free entry, which now belongs to pid; all zero
    // when none is free. The caller holds the write lock.
    cpu_set_t findNextAvailableCpu(pid_t pid);

    // The available count after the reservation, -1 when none was free.
    int reserveCpu(const char* step);
    // The available count after the release.
    int releaseCpu(const char* step);
    // Binds the starter pid to a free entry: 0 bound; -1 table off or the
    // binding failed (the reservation is given back and the entry stays
    // free); -2 table not initialised.
    int setAffinity(const char* step, pid_t pid);
    // Frees the entry pid holds: the available count after it, -1 when pid
    // holds none (a pid of 0 or less never does).
    int clearAffinity(const char* step, pid_t pid);
    // Gives pid the entry whose mask equals its binding; the count is not
    // changed (the caller reserved first). The available count.
    int recoverCpu(const char* step, pid_t pid);
    void showAffinityTable(const char* caller);
    // One digit per CPU from total down to 0, '1' for a CPU of the mask.
    string printCpuMask(cpu_set_t mask);

    // 1 when pid holds an entry.
    int holds(pid_t pid);

    int totalCount() const { return total; }
    int availableCount() const { return available; }
    // A copy of the entries, in table order.
    std::vector<_cpu_map> entries();

private:
    int modeOn();
    int physical();
    void writeLock(const char* fn);
    void readLock(const char* fn);
    void unlock(const char* fn);
    int lockValue();
    void discard();

    class TableLock : public Semaphore {
    public:
        TableLock() : Semaphore(1, 0) {}
        int value() const { return internal()->value.load(); }
    };

    TableLock lock;  // "cpu affinity table"
    std::atomic<int> total;
    std::atomic<int> available;
    std::vector<_cpu_map*> table;
    std::function<std::string()> mode;
    Calls calls;
};

#endif
