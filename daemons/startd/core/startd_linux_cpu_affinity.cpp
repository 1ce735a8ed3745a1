/*
 * Builds a table of bindable CPUs by moving the calling thread onto each permitted CPU in turn and
 * running CPUID there to learn its package, then lends the entries to processes by pid. The first
 * reserveCpu builds the table and lowers the available count; setAffinity later claims an entry
 * and binds the process, and clearAffinity frees it and raises the count again. The count and the
 * entries' pids are separate records, so each path that gives a CPU back must raise the count
 * once. One semaphore guards both, while the count is also atomic because it is tested before the
 * lock is taken.
 */
#include "core/startd_linux_cpu_affinity.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "foundation/log/kw_debug.h"

void GETCPUID(int leaf, int32_t* eax, int32_t* ebx, int32_t* ecx, int32_t* edx)
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    __cpuid(static_cast<unsigned int>(leaf), a, b, c, d);
    *eax = static_cast<int32_t>(a);
    *ebx = static_cast<int32_t>(b);
    *ecx = static_cast<int32_t>(c);
    *edx = static_cast<int32_t>(d);
#else
    (void)leaf;
    (void)eax;
    (void)ebx;
    (void)ecx;
    (void)edx;
#endif
}

namespace {

// The table's own category, and with it the detail lines' D_FULLDEBUG.
const unsigned int AFF_HI = D_AFFINITY_HI;
// Compared with EBX from CPUID leaf 0, which carries the first four letters of the vendor string.
const unsigned int GENUINE_INTEL = 0x756e6547;
const unsigned int AUTHENTIC_AMD = 0x68747541;

cpu_set_t emptyMask()
{
    cpu_set_t m;
    CPU_ZERO(&m);
    return m;
}

cpu_set_t oneCpu(int n)
{
    cpu_set_t m = emptyMask();
    CPU_SET(n, &m);
    return m;
}

}  // namespace

StartdLinuxCpuAffinity::Calls StartdLinuxCpuAffinity::Calls::system()
{
    Calls c;
    // In both calls a pid of 0 means the calling thread, which is what the table build relies on.
    c.getaffinity = [](pid_t pid, cpu_set_t* m) { return ::sched_getaffinity(pid, sizeof(cpu_set_t), m); };
    c.setaffinity = [](pid_t pid, const cpu_set_t* m) { return ::sched_setaffinity(pid, sizeof(cpu_set_t), m); };
    c.cpuid = &GETCPUID;
    return c;
}

StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(std::function<std::string()> m, Calls c)
    : total(-1), available(-1), mode(std::move(m)), calls(std::move(c))
{
}

StartdLinuxCpuAffinity::~StartdLinuxCpuAffinity() { discard(); }

// The table owns its entries through raw pointers, so this is where they are freed. Clearing
// afterwards lets the destructor, or a rebuild, call it again without deleting an entry twice.
void StartdLinuxCpuAffinity::discard()
{
    for (_cpu_map* e : table)
        delete e;
    table.clear();
}

// The mode function is asked on each call, so a changed setting is seen without rebuilding the
// table. A missing function counts as off.
int StartdLinuxCpuAffinity::modeOn()
{
    const std::string m = mode ? mode() : std::string();
    return m == "PHYSICAL" || m == "LOGICAL";
}

int StartdLinuxCpuAffinity::physical() { return mode && mode() == "PHYSICAL"; }

int StartdLinuxCpuAffinity::lockValue() { return lock.value(); }

void StartdLinuxCpuAffinity::writeLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock cpu affinity table for write, value = %d\n", fn, lockValue());
    lock.p();
    dprintfx(D_LOCKING, 0, "%s: Got cpu affinity table write lock, value = %d\n", fn, lockValue());
}

void StartdLinuxCpuAffinity::readLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock cpu affinity  table for read, value = %d\n", fn, lockValue());
    lock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got cpu affinity table read lock, value = %d\n", fn, lockValue());
}

void StartdLinuxCpuAffinity::unlock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Releasing lock on cpu affinity table, value = %d\n", fn, lockValue());
    lock.v();
}

void StartdLinuxCpuAffinity::initialize()
{
    static const char* const fn = "void StartdLinuxCpuAffinity::initialize()";
    // The online count is only a provisional total: the build below logs masks through
    // printCpuMask, which takes its width from total. The next line replaces it with the number of
    // entries, or -1.
    total = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    total = initAffinityTable();
    dprintfx(D_FULLDEBUG, AFF_HI, "%s: Total Cpu Count is %d.\n", fn, total.load());
    // With the mode off the count stays at -1, which reserveCpu reads as nothing to reserve. A
    // failed build gives the same -1 through total.
    available = modeOn() ? total.load() : -1;
    dprintfx(0, AFF_HI, "%s: Available Cpu Count is %d.\n", fn, available.load());
}

// Probes with the calling thread's own binding, so that binding is saved first and restored before
// the entries are used. Under PHYSICAL the per-CPU entries are then merged into one for each
// package. Old entries are discarded at the start, along with the pids they held, and the caller
// must hold the write lock.
int StartdLinuxCpuAffinity::initAffinityTable()
{
    static const char* const fn = "int StartdLinuxCpuAffinity::initAffinityTable()";
    discard();
    cpu_set_t saved = emptyMask();
    if (calls.getaffinity(0, &saved) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: sched_getaffinity() failed with errno: %d\n", fn, errno);
        // _exit skips the flushing of stdio buffers, so the message above could be lost without
        // this.
        fflush(nullptr);
        ::_exit(-1);
    }
    // Only the CPUs this thread may run on can be bound to; the others
    // (outside a container's cpuset, left out by taskset, isolated) are
    // no entries.
    for (int n = 0; n < CPU_SETSIZE; ++n) {
        if (!CPU_ISSET(n, &saved))
            continue;
        cpu_set_t one = oneCpu(n);
        // CPUID answers for the CPU it executes on, so the thread has to be moved to CPU n before
        // discoverPhysicalCpu is asked about it.
        if (calls.setaffinity(0, &one) != 0) {
            dprintfx(D_ALWAYS, 0, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
            // Without this the daemon thread would stay pinned to the last CPU probed.
            calls.setaffinity(0, &saved);
            discard();
            return -1;
        }
        _cpu_map* e = new _cpu_map;
        e->lcpu = n;
        e->mask = one;
        e->pid = 0;
        e->pcpu = discoverPhysicalCpu();
        table.push_back(e);
        dprintfx(D_FULLDEBUG, AFF_HI, "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n",
                 fn, e->lcpu, e->pcpu, e->pid, printCpuMask(e->mask).chars());
    }
    if (calls.setaffinity(0, &saved) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
        discard();
        return -1;
    }
    total = static_cast<int>(table.size());
    // CPUs with the same package id share one entry whose mask is their union. CPUs 0 to 3 in
    // packages 0, 1, 0, 1 give two entries: lcpu 0 with mask {0,2} and lcpu 1 with mask {1,3}. The
    // total then drops from 4 to 2.
    if (physical()) {
        std::vector<_cpu_map*> merged;
        int failed = 0;
        for (_cpu_map* e : table) {
            // A CPU of unknown package cannot be grouped, and leaving it out would make the table
            // incomplete, so one such CPU fails the whole build.
            if (e->pcpu < 0) {
                failed = 1;
                break;
            }
            _cpu_map* pkg = nullptr;
            for (_cpu_map* m : merged)
                if (m->pcpu == e->pcpu)
                    pkg = m;
            if (pkg != nullptr) {
                CPU_SET(e->lcpu, &pkg->mask);
            } else {
                // A copy, because discard below frees the original entries while the merged ones
                // live on as the new table.
                pkg = new _cpu_map(*e);
                pkg->pid = 0;
                merged.push_back(pkg);
            }
        }
        discard();
        if (failed) {
            for (_cpu_map* m : merged)
                delete m;
            total = -1;
            available = -1;
            return -1;
        }
        table = merged;
        total = static_cast<int>(table.size());
    }
    return total;
}

// Leaf 0 gives the vendor and leaf 1 the ids, both for the CPU the thread is running on. On an
// unsupported vendor it returns before writing *nlogical, so the caller must have set that
// beforehand.
int StartdLinuxCpuAffinity::getAPIC(int32_t* nlogical)
{
    static const char* const fn = "int StartdLinuxCpuAffinity::getAPIC(int32_t*)";
    // Zeroed because GETCPUID leaves its arguments alone on other architectures; the vendor then
    // reads as 0 and takes the unsupported branch.
    int32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    calls.cpuid(0, &eax, &ebx, &ecx, &edx);
    const unsigned int vendor = static_cast<unsigned int>(ebx);
    if (vendor == GENUINE_INTEL) {
        printf("This is a GenuineIntel Processor\n");
        dprintfx(D_FULLDEBUG, AFF_HI, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", fn,
                 vendor, static_cast<unsigned int>(eax));
    } else if (vendor == AUTHENTIC_AMD) {
        dprintfx(D_FULLDEBUG, AFF_HI, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", fn,
                 vendor, static_cast<unsigned int>(eax));
    } else {
        dprintfx(D_ALWAYS, 0, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n", fn,
                 vendor, static_cast<unsigned int>(eax));
        return -1;
    }
    eax = ebx = ecx = edx = 0;
    calls.cpuid(1, &eax, &ebx, &ecx, &edx);
    // EBX of leaf 1 holds the logical count in bits 16 to 23 and the APIC id in bits 24 to 31. For
    // 0x05080800 that gives 8 logical CPUs and APIC id 5.
    const unsigned int b = static_cast<unsigned int>(ebx);
    *nlogical = static_cast<int32_t>((b >> 16) & 0xff);
    const int apic = static_cast<int>((b >> 24) & 0xff);
    dprintfx(D_FULLDEBUG, AFF_HI, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", fn, *nlogical, apic);
    return apic;
}

// The low bits of the APIC id number the logical CPU within its package and the rest number the
// package, so shifting the low bits away leaves the package id.
int StartdLinuxCpuAffinity::discoverPhysicalCpu()
{
    static const char* const fn = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
    static const char* const line =
        "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n";
    int32_t nlogical = 0;
    const int apic = getAPIC(&nlogical);
    unsigned int mask = 0xff;
    int shift = 0;
    dprintfx(D_FULLDEBUG, AFF_HI, line, fn, nlogical, apic, mask, shift);
    if (nlogical >= 2) {
        // Finds the smallest shift whose power of two covers the logical count. With 6 logical
        // CPUs the shift is 3 and the mask 0xf8, so APIC id 0x0b splits into package 1 and logical
        // CPU 3.
        while (shift < 8 && (1 << shift) < nlogical)
            ++shift;
        mask = (0xffu << shift) & 0xffu;
    }
    dprintfx(D_FULLDEBUG, AFF_HI, line, fn, nlogical, apic, mask, shift);
    // For an unsupported processor nlogical is still 0, the shift is 0 and the -1 from getAPIC
    // passes through as the unknown package id.
    const int phys = apic >> shift;
    dprintfx(D_FULLDEBUG, AFF_HI, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", fn,
             static_cast<unsigned int>(apic) & ~mask, phys);
    return phys;
}

cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char* step, pid_t pid)
{
    static const char* const fn = "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, pid_t)";
    cpu_set_t m = emptyMask();
    if (calls.getaffinity(pid, &m) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n", fn, errno, step,
                 static_cast<int>(pid));
        m = emptyMask();
    }
    return m;
}

// Search and claim have to happen under one hold of the write lock, otherwise two starters could
// be given the same entry. The pid is recorded before the process is actually bound.
cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(pid_t pid)
{
    for (_cpu_map* e : table)
        if (e->pid == 0) {
            e->pid = pid;
            return e->mask;
        }
    return emptyMask();
}

// Only the count changes here; no entry is chosen until setAffinity. A return of 0 is a success:
// with one CPU available the first call returns 0 and the next returns -1.
int StartdLinuxCpuAffinity::reserveCpu(const char* step)
{
    static const char* const fn = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
    if (available < 0) {
        writeLock(fn);
        // Tested again under the lock because another thread may have built the table while this
        // one waited; a second build would discard it.
        if (available < 0)
            initialize();
        unlock(fn);
        // showAffinityTable takes the read lock itself, so the write lock must be released first.
        showAffinityTable(fn);
    }
    writeLock(fn);
    if (available < 1) {
        unlock(fn);
        return -1;
    }
    // fetch_sub returns the value before the subtraction, hence the further 1 taken off.
    const int left = available.fetch_sub(1) - 1;
    unlock(fn);
    dprintfx(0, AFF_HI, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n", fn, step, left);
    return left;
}

// Gives back a reservation that has no entry attached. clearAffinity already raises the count, so
// calling both for one step would count its CPU twice.
int StartdLinuxCpuAffinity::releaseCpu(const char* step)
{
    static const char* const fn = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
    writeLock(fn);
    const int now = available.fetch_add(1) + 1;
    unlock(fn);
    dprintfx(0, AFF_HI, "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n",
             fn, step, now);
    return now;
}

int StartdLinuxCpuAffinity::setAffinity(const char* step, pid_t pid)
{
    static const char* const fn = "int StartdLinuxCpuAffinity::setAffinity(const char*, pid_t)";
    if (available < 0) {
        dprintfx(0, AFF_HI, "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n",
                 fn, step, static_cast<int>(pid), available.load());
        writeLock(fn);
        ++available;
        unlock(fn);
        return -2;
    }
    if (!modeOn())
        return -1;
    writeLock(fn);
    // Claimed under the lock but bound after it, so the system call and the logging do not hold up
    // other users of the table.
    cpu_set_t mask = findNextAvailableCpu(pid);
    unlock(fn);
    dprintfx(D_FULLDEBUG, AFF_HI, "%s: Setting affinity using the mask %s\n", fn, printCpuMask(mask).chars());
    // An empty mask means no entry was free. It is tested first so that the system call is
    // skipped, and since errno is then not set by a call, EINVAL is reported instead.
    if (CPU_COUNT(&mask) == 0 || calls.setaffinity(pid, &mask) != 0) {
        const int err = CPU_COUNT(&mask) == 0 ? EINVAL : errno;
        dprintfx(D_ALWAYS, 0, "%s: errno: %d for %s, pid %d\n", fn, err, step, static_cast<int>(pid));
        // The starter runs unbound: the entry it was given is free again
        // and its reservation goes back once, here, so that its end finds
        // no entry to clear.
        writeLock(fn);
        // findNextAvailableCpu returned only a mask, so the entry is found again by pid. If none
        // had been free, nothing matches and only the count is restored.
        for (_cpu_map* e : table)
            if (e->pid == pid) {
                e->pid = 0;
                break;
            }
        ++available;
        unlock(fn);
        return -1;
    }
    cpu_set_t now = getAffinity(step, pid);
    dprintfx(0, AFF_HI, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", fn, step, static_cast<int>(pid),
             printCpuMask(now).chars());
    showAffinityTable(fn);
    return 0;
}

int StartdLinuxCpuAffinity::clearAffinity(const char* step, pid_t pid)
{
    static const char* const fn = "int StartdLinuxCpuAffinity::clearAffinity(const char*, pid_t)";
    // A step without a starter holds no entry; a free entry's pid 0 must
    // not read as its.
    if (pid <= 0)
        return -1;
    writeLock(fn);
    _cpu_map* held = nullptr;
    for (_cpu_map* e : table)
        if (e->pid == pid) {
            held = e;
            break;
        }
    if (held == nullptr) {
        unlock(fn);
        return -1;
    }
    // The entry is freed and the count raised under the same lock, so a reservation cannot see one
    // without the other.
    held->pid = 0;
    const int now = available.fetch_add(1) + 1;
    dprintfx(0, AFF_HI, "%s: CPU affinity cleared for %s, pid %d\n", fn, step, static_cast<int>(pid));
    unlock(fn);
    showAffinityTable(fn);
    return now;
}

// The match is on the exact mask: a process bound to {0,2} regains a PHYSICAL entry {0,2} but not
// a LOGICAL entry {0}. An unreadable binding comes back empty and matches nothing, since each
// entry's mask has at least one CPU. The table must already be built, which the caller's
// reservation sees to.
int StartdLinuxCpuAffinity::recoverCpu(const char* step, pid_t pid)
{
    static const char* const fn = "int StartdLinuxCpuAffinity::recoverCpu(const char*, pid_t)";
    cpu_set_t m = getAffinity(step, pid);
    writeLock(fn);
    for (_cpu_map* e : table)
        if (CPU_EQUAL(&e->mask, &m)) {
            e->pid = pid;
            break;
        }
    const int now = available.load();
    unlock(fn);
    showAffinityTable(fn);
    return now;
}

// Takes the read lock, so it must be called with the lock released.
void StartdLinuxCpuAffinity::showAffinityTable(const char* caller)
{
    static const char* const fn = "void StartdLinuxCpuAffinity::showAffinityTable(char*)";
    dprintfx(0, AFF_HI, "%s: Current Linux Cpu Affinity Table:\n", caller);
    dprintfx(D_NOHEADER, AFF_HI, " LCPU      PCPU      PID       MASK\n");
    dprintfx(D_NOHEADER, AFF_HI, "======    ======    ======    ======\n");
    readLock(fn);
    for (_cpu_map* e : table)
        dprintfx(D_NOHEADER, AFF_HI, "%6d    %6d    %6d    %s\n", e->lcpu, e->pcpu, static_cast<int>(e->pid),
                 printCpuMask(e->mask).chars());
    unlock(fn);
}

// CPU 0 is the last digit. With a total of 4 and no higher CPU in the table, the mask {1} prints
// as 00010, five digits because total itself is included. A total of -1 with an empty table gives
// an empty string.
string StartdLinuxCpuAffinity::printCpuMask(cpu_set_t mask)
{
    // The digits run from total down to 0, or from the highest CPU of the
    // table when the daemon's own CPUs do not start at 0.
    int top = total;
    for (_cpu_map* e : table)
        for (int n = CPU_SETSIZE - 1; n > top; --n)
            if (CPU_ISSET(n, &e->mask)) {
                top = n;
                break;
            }
    if (top < 0)
        return string("");
    if (top > CPU_SETSIZE - 1)
        top = CPU_SETSIZE - 1;
    std::string text;
    for (int n = top; n >= 0; --n)
        text += CPU_ISSET(n, &mask) ? '1' : '0';
    return string(text.c_str());
}

int StartdLinuxCpuAffinity::holds(pid_t pid)
{
    int found = 0;
    lock.pr();
    // Free entries carry pid 0, so without the test on pid a query for 0 would report a holder.
    for (_cpu_map* e : table)
        if (pid > 0 && e->pid == pid)
            found = 1;
    lock.v();
    return found;
}

// Copies the structures rather than the pointers, so the result stays usable after a rebuild frees
// the entries.
std::vector<StartdLinuxCpuAffinity::_cpu_map> StartdLinuxCpuAffinity::entries()
{
    std::vector<_cpu_map> out;
    lock.pr();
    for (_cpu_map* e : table)
        out.push_back(*e);
    lock.v();
    return out;
}
