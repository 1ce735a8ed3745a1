/*
 * Takes a snapshot of the kernel's process list and sums CPU usage over a process tree. A walk
 * first parses the stat files into records, then fills one entry per record; lookups, child lists
 * and usage sums work on those entries without going back to /proc. Entries point into the record
 * array, so a new walk invalidates whatever was handed out before. The methods do not take the
 * lock themselves: the caller holds it from the walk to the last use of an entry.
 */
#include "steps/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/process/kw_user.h"
#include "records/job/status.h"

// Must be above zero, because ticks() divides by it.
int KW_CLK_TCK = sysconf(_SC_CLK_TCK) > 0 ? static_cast<int>(sysconf(_SC_CLK_TCK)) : 100;

namespace {

// The walk's own trace lines (D_ACCOUNT with D_ACCOUNT_DETAIL, and
// D_ACCOUNT_DETAIL alone).
const unsigned int PT_READ_LOW = D_ACCOUNT;
const unsigned int PT_DETAIL_HI = D_ACCOUNT_DETAIL_HI;
// The size of one usage record as the daemon's messages give it.
const int RUSAGE64_SIZE = 128;

// Adds add into total; -4 when add holds times no usage can have.
int update_rusage(Rusage& total, const Rusage& add)
{
    // The check comes before the addition, so a refused record leaves total as it was.
    // Microseconds must lie in 0 to 999999; a value of 1000000 should already have been carried
    // into the seconds.
    if (add.utime_sec < 0 || add.stime_sec < 0 || add.utime_usec < 0 || add.stime_usec < 0 ||
        add.utime_usec >= 1000000 || add.stime_usec >= 1000000)
        return -4;
    total.accumulate(add);
    return 0;
}

void scale(Rusage* r)
{
    // Without a daemon object the usage stays unscaled.
    if (Startd::theStartd != nullptr)
        Startd::theStartd->cpuscaleRusage(r);
}

// Keeps only the low 32 bits of an address; it serves the log messages and must not be turned back
// into a pointer.
unsigned int address_word(const void* p) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)); }

int lock_value(Semaphore& s) { return s.internal() ? s.internal()->value.load() : 0; }

}  // namespace

// ---------------------------------------------------------------- entries

int ProcessTableEntry::GetStatus(const _ProcInfo* p)
{
    pid = p->pid;
    ppid = p->ppid;
    return 1;
}

void ProcessTableEntry::GetProcName(const _ProcInfo* p)
{
    uid = p->uid;
    // This is a pointer into the table's record array, not a copy. It holds because walk_tree
    // reads all records, and so does all growing of the array, before it fills the first entry.
    info = p;
    user = idtouser(uid);
    if (p->state == 'Z')
        name = "*zombie*";
    else if (p->pid == 0)
        name = "*kernel*";
    else
        SetProcName();
}

// Reads at most 16 bytes, so the name need not end in a NUL within them.
void ProcessTableEntry::SetProcName() { name.assign(info->comm, strnlen(info->comm, 16)); }

std::string ProcessTableEntry::idtouser(unsigned int uid)
{
    // Kept for the whole process and used under the table's lock.
    static int first = 1;
    static std::string ownName;
    static unsigned int ownUid = 0;
    static unsigned int cachedUid[10];
    static std::string cachedName[10];
    static int cached = 0;
    if (first) {
        first = 0;
        cached = 0;
        ownUid = getuid();
        struct passwd pw;
        char* buf = nullptr;
        size_t size = 0;
        int found = getpwuid_kw(ownUid, &pw, &buf, &size) == 0;
        // The name is copied before buf is freed, since pw may point into that buffer.
        if (found)
            ownName = pw.pw_name;
        free(buf);
        if (!found)
            return "";
    }
    switch (uid) {
    case 0: return "root";
    case 1: return "init";
    case 2: return "swapper";
    default: break;
    }
    // The daemon's own uid is answered here and takes up none of the ten cache places.
    if (uid == ownUid)
        return ownName;
    // A hit does not move its entry, so names age by when they were looked up, not by when they
    // were last used.
    for (int i = 0; i < cached; ++i)
        if (cachedUid[i] == uid)
            return cachedName[i];
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    // A failed lookup is not cached; the next call for this uid asks the database again.
    if (getpwuid_kw(uid, &pw, &buf, &size) != 0) {
        free(buf);
        return "";
    }
    std::string n = pw.pw_name;
    free(buf);
    // The newest name first; the oldest of ten leaves.
    for (int i = cached < 10 ? cached : 9; i > 0; --i) {
        // With 3 names kept, places 0 to 2 move to 1 to 3. With 10 kept, the loop starts at 9, so
        // place 8 overwrites the oldest name and the count stays at 10.
        cachedUid[i] = cachedUid[i - 1];
        cachedName[i] = cachedName[i - 1];
    }
    cachedUid[0] = uid;
    cachedName[0] = n;
    if (cached < 10)
        cached++;
    return n;
}

void ProcessTableEntry::get_usage()
{
    // Drops the pair of an earlier call, so asking twice within one snapshot does not leak.
    free_node();
    ownUsage = new (std::nothrow) Rusage();
    // Both records exist or neither does, which is why callers test ownUsage alone before they use
    // childrenUsage.
    childrenUsage = ownUsage != nullptr ? new (std::nothrow) Rusage() : nullptr;
    if (ownUsage == nullptr || childrenUsage == nullptr) {
        dprintfx(D_ALWAYS, 0, "WALK_TREE: Unable to malloc %d bytes for rusage64 structure\n", RUSAGE64_SIZE);
        free_node();
        return;
    }
    ProcessTable::ticks(info->utime, ownUsage->utime_sec, ownUsage->utime_usec);
    ProcessTable::ticks(info->stime, ownUsage->stime_sec, ownUsage->stime_usec);
    // Faults and swaps are taken for the process itself only; the children's record gets just
    // times.
    ownUsage->counters[4] = static_cast<long long>(info->minflt);
    ownUsage->counters[5] = static_cast<long long>(info->majflt);
    ownUsage->counters[6] = static_cast<long long>(info->nswap);
    ProcessTable::ticks(info->cutime, childrenUsage->utime_sec, childrenUsage->utime_usec);
    ProcessTable::ticks(info->cstime, childrenUsage->stime_sec, childrenUsage->stime_usec);
}

// Sets the pointers to null after deleting, so it may be called again on the same entry, as the
// destructors do.
void ProcessTableEntry::free_node()
{
    delete ownUsage;
    delete childrenUsage;
    ownUsage = nullptr;
    childrenUsage = nullptr;
}

void ProcessTableEntry::clear()
{
    pid = 0;
    ppid = 0;
    name.clear();
    user.clear();
    uid = 0;
    info = nullptr;
    free_node();
}

// ---------------------------------------------------------------- table

ProcessTable::ProcessTable() : lock(1, 0)
{
    _entries.resize(MAX_PROCS);
    for (auto& e : _entries)
        e.reset(new ProcessTableEntry());
    _entry_count = MAX_PROCS;
    // A 0 here keeps walk_tree and get_child_pids answering 0 for the life of the table.
    _enabled = Initialize();
}

ProcessTable::~ProcessTable() { freeNodes(); }

int ProcessTable::Initialize()
{
    _record_capacity = MAX_PROCS;
    try {
        _records.assign(static_cast<size_t>(_record_capacity), _ProcInfo());
    } catch (const std::bad_alloc&) {
        dprintfx(D_ALWAYS, 0, "WALK_TREE: Unable to allocate %d entries for ProcInfo array\n", MAX_PROCS);
        _record_capacity = 0;
        return 0;
    }
    return 1;
}

// With 100 ticks per second, 1234 ticks give 12 seconds and 34 * 10000 = 340000 microseconds. The
// remainder is below hz, so usec stays under 1000000, as update_rusage demands. Negative counts
// become 0.
void ProcessTable::ticks(long t, int& sec, int& usec)
{
    long hz = KW_CLK_TCK;
    if (t < 0)
        t = 0;
    sec = static_cast<int>(t / hz);
    usec = static_cast<int>((t % hz) * (1000000 / hz));
}

// The lock starts with a count of 1, so one caller holds it at a time. The fn argument only labels
// the trace lines.
void ProcessTable::writeLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock process table for write, value = %d\n", fn, lock_value(lock));
    lock.p();
    dprintfx(D_LOCKING, 0, "%s: Got process table write lock, value = %d\n", fn, lock_value(lock));
}

void ProcessTable::releaseLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Releasing lock on process table, value = %d\n", fn, lock_value(lock));
    lock.v();
}

namespace {

// The text of one stat file, at most 1023 bytes read at once; false (and
// logged) when it cannot be opened or gives nothing.
bool read_stat(const char* path, std::string& text)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_CLOEXEC keeps the
    // descriptor out of programs the daemon executes.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(PT_READ_LOW, PT_DETAIL_HI, "Cannot open %s file.\n", path);
        return false;
    }
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) {
        dprintfx(PT_READ_LOW, PT_DETAIL_HI, "Unable to read the %s file.\n", path);
        return false;
    }
    // The buffer is not NUL-terminated, so the length comes from read().
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

int ProcessTable::GetProcInfo()
{
    static const char* const fn = "int ProcessTable::GetProcInfo()";
    _process_count = 0;
    dprintfx(0x20000, 0, "OS_JITTER: Enter %s\n", fn);
    std::string procDir = KernelRoot::path("/proc");
    DIR* d = opendir(procDir.c_str());
    if (d == nullptr) {
        dprintfx(PT_READ_LOW, PT_DETAIL_HI, "Cannot open /proc directory.\n");
        dprintfx(0x20000, 0, "OS_JITTER: Leave %s\n", fn);
        return 0;
    }
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        // Accepts names such as "1234" and ".1234"; "self", "." and ".." are passed over.
        if (!isdigit(static_cast<unsigned char>(n[0])) && !(n[0] == '.' && isdigit(static_cast<unsigned char>(n[1]))))
            continue;
        // The 8 extra bytes cover the slash, "/stat" and the closing NUL, 7 in all, with one to
        // spare.
        std::vector<char> path(procDir.size() + strlen(n) + 8);
        snprintf(path.data(), path.size(), "%s/%s/stat", procDir.c_str(), n);
        // A process that ends while the table is read leaves no stat file,
        // or an empty or short one: it is left out and the walk goes on.
        std::string text;
        if (!read_stat(path.data(), text))
            continue;
        // Items are counted as spaces plus one, so a line needs at least 41 spaces to pass.
        int items = 1;
        for (char c : text)
            items += c == ' ';
        if (items < 42) {
            dprintfx(PT_READ_LOW, PT_DETAIL_HI, "Error: file %s has only %d item(s) instead of %d.\n", path.data(),
                     items, 42);
            continue;
        }
        // The record is parsed straight into the next free place. When parsing fails the count
        // does not move, and the next process overwrites that place.
        if (!setFieldsFromStat(_records[static_cast<size_t>(_process_count)], text))
            continue;
        // Grows while filling the last place, so a free one is always ready for the next parse.
        // With 1024 records, the one at index 1023 triggers growth to 1123 before the count
        // becomes 1024.
        if (_process_count == _record_capacity - 1) {
            int grown = _record_capacity + GROWTH;
            dprintfx(D_ALWAYS, 0, "Allocating ProcInfo Table for %d processes.\n", grown);
            try {
                _records.resize(static_cast<size_t>(grown));
            } catch (const std::bad_alloc&) {
                dprintfx(D_ALWAYS, 0, "GetProcInfo: Unable to allocate %d entries for ProcInfo array\n", grown);
                closedir(d);
                dprintfx(0x20000, 0, "OS_JITTER: Leave %s\n", fn);
                return 0;
            }
            _record_capacity = grown;
        }
        _process_count++;
    }
    closedir(d);
    dprintfx(0x20000, 0, "OS_JITTER: Leave %s\n", fn);
    return 1;
}

int ProcessTable::walk_tree()
{
    static const char* const fn = "int ProcessTable::walk_tree()";
    dprintfx(0x20000, 0, "OS_JITTER: Enter %s\n", fn);
    dprintfx(0, PT_DETAIL_HI, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n",
             static_cast<int>(getuid()), static_cast<int>(geteuid()));
    if (!_enabled || !GetProcInfo()) {
        // Nothing counts as filled after a failed walk, so find() gives null and get_child_pids
        // gives 0 instead of answering from the old snapshot.
        _end = 0;
        dprintfx(0x20000, 0, "OS_JITTER: Leave %s\n", fn);
        return 0;
    }
    // Clears every entry, not just the filled ones, so none keeps a pointer to a record that has
    // since been rewritten or moved.
    for (int i = 0; i < _entry_count; ++i)
        entryAt(i)->clear();
    const int n = _process_count;
    // The entries follow the process count: made anew when they are too
    // few or more than twice what is needed.
    if (_entry_count < n + 1 || _entry_count > 2 * n) {
        // With 1024 entries and 300 processes, 1024 exceeds 600 and 301 are made. Those 301 then
        // serve 151 to 300 processes without being remade.
        _entries.clear();
        _entries.resize(static_cast<size_t>(n + 1));
        for (auto& e : _entries)
            e.reset(new ProcessTableEntry());
        _entry_count = n + 1;
    }
    dprintfx(0, PT_DETAIL_HI, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", n, static_cast<int>(MAX_PROCS),
             _entry_count);
    _end = 0;
    for (int i = 0; i < n; ++i) {
        ProcessTableEntry* e = entryAt(_end);
        e->GetStatus(&_records[static_cast<size_t>(i)]);
        e->GetProcName(&_records[static_cast<size_t>(i)]);
        _end++;
    }
    dprintfx(0, PT_DETAIL_HI, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n",
             static_cast<int>(getuid()), static_cast<int>(geteuid()));
    dprintfx(0x20000, 0, "OS_JITTER: Leave %s\n", fn);
    return 1;
}

// Searches in order and returns null when the pid was not in the snapshot. The pointer belongs to
// the table and may dangle after the next walk, which can remake the entries.
ProcessTableEntry* ProcessTable::find(int pid)
{
    for (int i = 0; i < _end; ++i)
        if (entryAt(i)->pid == pid)
            return entryAt(i);
    return nullptr;
}

// The starter's own times and those of its reaped children go to different totals, and scan_tree
// then adds the live descendants. Either total may be null and is then skipped. When the usage
// records cannot be made, the descendants are still summed.
void ProcessTable::collect_job_usage(ProcessTableEntry* s, Rusage* starterUsage, Rusage* jobUsage)
{
    if (s == nullptr || s->info == nullptr)
        return;
    s->get_usage();
    if (s->ownUsage != nullptr) {
        // These are references, so the trace below shows the values before scaling, while the
        // error messages further down show them after it.
        const Rusage& o = *s->ownUsage;
        const Rusage& c = *s->childrenUsage;
        dprintfx(0, PT_DETAIL_HI,
                 "STARTD: starter usage before scaling: PID %d, NAME %s\n proc stime = %d.%06d, utime = %d.%06d\n "
                 "term chldrn stime = %d.%06d, utime = %d.%06d\n",
                 s->pid, s->name.c_str(), o.stime_sec, o.stime_usec, o.utime_sec, o.utime_usec, c.stime_sec,
                 c.stime_usec, c.utime_sec, c.utime_usec);
        scale(s->ownUsage);
        scale(s->childrenUsage);
        // Invalid data is logged and left out of the sum; the collection goes on.
        if (starterUsage != nullptr && update_rusage(*starterUsage, *s->ownUsage) == -4) {
            dprintfx(D_ALWAYS, 0, "STARTD: Invalid starter rusage data found in process tree\n");
            dprintfx(D_ALWAYS, 0, "STARTD: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", s->pid, " ru ptr -  ",
                     address_word(s->ownUsage), " ru_utime = ", o.utime_sec, o.utime_usec, " ru_stime = ", o.stime_sec,
                     o.stime_usec);
        }
        if (jobUsage != nullptr && update_rusage(*jobUsage, *s->childrenUsage) == -4) {
            dprintfx(D_ALWAYS, 0, "ALWAYS: Invalid starter child rusage data found in process tree\n");
            dprintfx(D_ALWAYS, 0, "ALWAYS: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", s->pid,
                     " cru ptr -  ", address_word(s->childrenUsage), " cru_utime = ", c.utime_sec, c.utime_usec,
                     " cru_stime = ", c.stime_sec, c.stime_usec);
        }
    }
    scan_tree(s->pid, jobUsage);
}

// The pid_table array is both the queue and the list printed at the end. If 100 has children 101
// and 102, and 101 has child 103, it becomes 100, 101, 102, 103, 0 and the result is 3; the
// starting pid is not counted.
int ProcessTable::scan_tree(int pid, Rusage* jobUsage)
{
    const int n = _process_count;
    // The zero fill matters: the first unused place must read as 0 to end the loop.
    std::vector<int> pid_table(static_cast<size_t>(n + 1), 0);
    dprintfx(0, PT_DETAIL_HI, "scan_tree() : starter_pid = %d\n", pid);
    dprintfx(0, PT_DETAIL_HI, "scan_tree() : sizeof(pid_table) = %d\n", n + 1);
    dprintfx(0, PT_DETAIL_HI, "scan_tree() : Node    = %u\n", _end > 0 ? address_word(entryAt(0)) : 0u);
    dprintfx(0, PT_DETAIL_HI, "scan_tree() : EndNode = %u\n", _end > 0 ? address_word(entryAt(_end - 1) + 1) : 0u);
    pid_table[0] = pid;
    int next = 1;
    int found = 0;
    // Breadth first: the children of each queued pid are queued in turn,
    // until the queue runs out (a 0 where the next pid would be).
    for (int k = 1;; ++k) {
        const int parent = pid_table[static_cast<size_t>(k - 1)];
        if (parent == 0)
            break;
        int fatal = 0;
        for (int i = 0; i < _end && !fatal; ++i) {
            ProcessTableEntry* e = entryAt(i);
            // A process listed as its own parent would be queued again and again, and a pid of 0
            // would look like the end of the queue.
            if (e->ppid != parent || e->pid == parent || e->pid <= 0)
                continue;
            pid_table[static_cast<size_t>(next++)] = e->pid;
            found++;
            // Stops once the last place is used, since no 0 would be left to end the queue. This
            // also bounds the walk should parent links form a loop.
            if (next > n) {
                fatal = 1;
                break;
            }
            e->get_usage();
            // The process is already queued and counted, so its children are still visited; only
            // its own usage is missing from the sum.
            if (e->ownUsage == nullptr)
                continue;
            const Rusage& o = *e->ownUsage;
            const Rusage& c = *e->childrenUsage;
            dprintfx(0, PT_DETAIL_HI,
                     "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s\n proc stime = "
                     "%d.%06d, utime = %d.%06d\n term chldrn stime = %d.%06d, utime = %d.%06d\n",
                     e->pid, e->ppid, e->name.c_str(), o.stime_sec, o.stime_usec, o.utime_sec, o.utime_usec,
                     c.stime_sec, c.stime_usec, c.utime_sec, c.utime_usec);
            scale(e->ownUsage);
            scale(e->childrenUsage);
            // Without a total to add to, the scan still finds and counts the descendants.
            if (jobUsage == nullptr)
                continue;
            if (update_rusage(*jobUsage, *e->ownUsage) == -4)
                dprintfx(D_ALWAYS, 0, "STARTD: Invalid rusage data found in process tree\n");
            if (update_rusage(*jobUsage, *e->childrenUsage) == -4)
                dprintfx(D_ALWAYS, 0, "STARTD: Invalid child rusage data found in process tree\n");
        }
        if (fatal || k > n) {
            dprintfx(D_ALWAYS, 0, "scan_tree() : Fatal error ... number of processes greater than %d ...\n", n);
            break;
        }
    }
    dprintfx(0, PT_DETAIL_HI, "scan_tree() : Content of pid_table[] :\n");
    // After a fatal stop next is n + 1, and the second test keeps the index within the table's n +
    // 1 places.
    for (int i = 0; i < next && i <= n; ++i)
        dprintfx(0, PT_DETAIL_HI, "  %d\n", pid_table[static_cast<size_t>(i)]);
    return found;
}

// Returns 0 when the table is off, when nothing is filled, when pid has no children and when there
// are too many. With size 2 and three children, out already holds two pids but the answer is 0, so
// only the returned count tells how much of out may be read.
int ProcessTable::get_child_pids(int pid, int size, int* out)
{
    if (!_enabled || _end == 0)
        return 0;
    int count = 0;
    for (int i = 0; i < _end; ++i) {
        const ProcessTableEntry* e = entryAt(i);
        if (e->ppid != pid || e->pid == pid)
            continue;
        if (count >= size) {
            dprintfx(D_ALWAYS, 0, "get_child_pids() : Fatal error ... number of processes greater than %d ...\n",
                     size);
            return 0;
        }
        out[count++] = e->pid;
    }
    return count;
}

// The entries keep their pid, name and record, so usage can be collected again from the same
// snapshot.
void ProcessTable::freeNodes()
{
    for (int i = 0; i < _end; ++i)
        entryAt(i)->free_node();
}
