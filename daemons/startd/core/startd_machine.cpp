/*
 * Keeps the execution daemon's own machine record up to date and sends its changes. Figures on
 * memory, paging, load, disk and idle time come from /proc and system calls and are stored through
 * setters that pass each member's code along for the change bits. On the update route encode()
 * walks those bits and sends just the marked members. evaluateLoad() refreshes the load figures
 * and tells whether the START result calls for an early update, while evaluateConfig() refreshes
 * configuration, topology and state under the write lock. The expression methods answer questions
 * about starting and controlling steps.
 */
#include "core/startd_machine.h"
#include "records/machine/kw_adapter.h"

#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/expr/kw_expr.h"
#include "kwapi/expr/kw_expr_context.h"
#include "kwapi/process/kernel_root.h"
#include "records/job/rset_req.h"
#include "records/job/step.h"
#include "records/machine/cpu_manager.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/pcore_manager.h"
#include "records/machine/kw_runclass.h"
#include "steps/collect_jobkeys.h"
#include "steps/startd_step.h"

// -------------------------------------------------------------- sampling

namespace {

void monotonic_now(long long& sec, long long& usec)
{
    struct timespec ts;
    // The monotonic clock does not jump when the time of day is set, so the differences between
    // samples stay usable for rates.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    sec = ts.tv_sec;
    usec = ts.tv_nsec / 1000;
}

// The number after a label at the start of a line of text, -1 when the
// label is missing or not followed by a number.
long long labelled_number(const std::string& text, const char* label)
{
    size_t len = strlen(label);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // The comparison is made only at line starts, so a label in the middle of a line doesn't
        // count. strtoll skips the padding after it: "MemFree:    2048 kB" with the label
        // "MemFree:" gives 2048.
        if (text.compare(pos, len, label) == 0) {
            const char* p = text.c_str() + pos + len;
            char* stop = nullptr;
            long long v = strtoll(p, &stop, 10);
            if (stop == p)
                return -1;
            return v;
        }
        pos = end + 1;
    }
    return -1;
}

}  // namespace

// Rounds to the nearest megabyte, with half a megabyte going up: 1535 KB leaves a remainder of 511
// and gives 1, 1536 KB leaves 512 and gives 2. Zero and negative amounts, which can stand for
// unknown, give 0.
long long kb_to_mb(long long kb)
{
    if (kb <= 0)
        return 0;
    long long mb = kb / 1024;
    if (kb % 1024 > 511)
        mb++;
    return mb;
}

int MemorySampler::sample()
{
    long long s, u;
    monotonic_now(s, u);
    return sampleAt(s, u);
}

// Takes a sample into the older of two slots and makes it the current one, so the slot before it
// remains for the paging rates. Returns 0 when the sample is good or a recent one was kept, -1
// when a file could not be read or parsed.
int MemorySampler::sampleAt(long long sec, long long usec)
{
    const MemorySample& c = samples[cur];
    // A valid sample less than half a second old is kept, since a rate over a very short span
    // means little. From 10 s 900000 us to 11 s 200000 us is 1000000 - 700000 = 300000 us, so
    // nothing is read. A failed sample is not valid and never holds back the next attempt.
    if (c.valid == 0 && (c.atSec != 0 || c.atUsec != 0)) {
        long long elapsed = (sec - c.atSec) * 1000000 + (usec - c.atUsec);
        if (elapsed >= 0 && elapsed < 500000)
            return 0;
    }
    int next = 1 - cur;
    MemorySample& n = samples[next];
    // Copying the current sample first lets a counter or amount that isn't found below keep its
    // last value instead of one from two samples ago.
    n = samples[cur];
    cur = next;
    n.atSec = sec;
    n.atUsec = usec;
    // The sample counts as invalid until the last step. Each early return below therefore leaves a
    // current sample that known_kb() and pagingRate() answer with 0.
    n.valid = -1;

    // Paging counters: the "swap" line of /proc/stat (in the first 100
    // lines). Current kernels have none and count swap-ins and swap-outs in
    // /proc/vmstat instead; without either the counters keep their values.
    std::string stat;
    if (!KernelRoot::read("/proc/stat", stat)) {
        dprintfx(D_ALWAYS, 0, "%s: fopen of /proc/stat failed.\n", "int read_proc_fs()");
        return -1;
    }
    int swapLine = 0;
    std::istringstream statLines(stat);
    std::string line;
    for (int i = 0; i < 100 && !swapLine && std::getline(statLines, line); ++i) {
        if (line.compare(0, 4, "swap") != 0)
            continue;
        char label[16];
        unsigned long long in = 0, out = 0;
        if (sscanf(line.c_str(), "%15s %llu %llu", label, &in, &out) < 3)
            return -1;
        n.pagesIn = in;
        n.pagesOut = out;
        swapLine = 1;
    }
    std::string vm;
    // The trailing space in the labels keeps a longer counter name with the same beginning from
    // matching. An unreadable vmstat is no error: the copied counters stand and the sample can
    // still become valid.
    if (!swapLine && KernelRoot::read("/proc/vmstat", vm)) {
        long long in = labelled_number(vm, "pswpin ");
        long long out = labelled_number(vm, "pswpout ");
        if (in >= 0)
            n.pagesIn = static_cast<unsigned long long>(in);
        if (out >= 0)
            n.pagesOut = static_cast<unsigned long long>(out);
    }

    std::string mem;
    if (!KernelRoot::read("/proc/meminfo", mem)) {
        dprintfx(D_ALWAYS, 0, "%s: fopen of /proc/meminfo failed.\n", "int read_proc_fs()");
        return -1;
    }
    struct {
        const char* label;
        long long* field;
    } labels[] = {{"MemTotal:", &n.totalRealKb},
                  {"MemFree:", &n.freeRealKb},
                  {"SwapTotal:", &n.totalSwapKb},
                  {"SwapFree:", &n.freeSwapKb}};
    // A label that is missing altogether leaves the copied value in place, while one without a
    // usable number fails the whole sample.
    for (auto& l : labels) {
        long long v = labelled_number(mem, l.label);
        if (v < 0 && mem.find(l.label) != std::string::npos)
            return -1;   // the line is there but carries no number
        if (v >= 0)
            *l.field = v;
    }
    n.valid = 0;
    dprintfx(0x20000, 0,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: %lld KB\n",
             "int read_proc_fs()", n.totalRealKb, n.freeRealKb, n.totalSwapKb, n.freeSwapKb);
    return 0;
}

namespace {
// A sampled amount of the current sample, 0 while the sample is not valid
// or the amount unknown.
long long known_kb(const MemorySample& c, long long MemorySample::*kb) { return c.valid != 0 || c.*kb < 0 ? 0 : c.*kb; }
}  // namespace

// These accessors hide the difference between an amount of zero and an unknown one: both read as
// 0, so callers such as reset() treat 0 as not known.
long long MemorySampler::totalRealKb() const { return known_kb(current(), &MemorySample::totalRealKb); }
long long MemorySampler::freeRealKb() const { return known_kb(current(), &MemorySample::freeRealKb); }
long long MemorySampler::totalSwapKb() const { return known_kb(current(), &MemorySample::totalSwapKb); }
long long MemorySampler::freeSwapKb() const { return known_kb(current(), &MemorySample::freeSwapKb); }
long long MemorySampler::totalConfigRealMb() const { return kb_to_mb(totalRealKb()); }

// Events per second between two counter readings, -1 when no time passed or it ran backwards. For
// counters 1000 and 1300 at 10.8 s and 13.3 s, seconds is 3 and the microseconds fall, so elapsed
// is 2 * 1000000 + 300000 + 200000 = 2500000 and the rate is 120.
long long MemorySampler::rate(unsigned long long later, unsigned long long earlier, long long sec1, long long usec1,
                              long long sec0, long long usec0)
{
    long long seconds = sec1 - sec0;
    if (seconds < 0)
        return -1;
    unsigned long long diff = later - earlier;
    // Over such a long span the microseconds hardly matter, so whole seconds are used. It also
    // bounds elapsed for the arithmetic below.
    if (seconds > 999)
        return static_cast<long long>(diff / static_cast<unsigned long long>(seconds));
    long long elapsed;
    if (usec1 > usec0)
        elapsed = seconds * 1000000 + (usec1 - usec0);
    else
        elapsed = (seconds - 1) * 1000000 + usec1 + (1000000 - usec0);
    if (elapsed <= 0)
        return -1;
    // diff * 1000000 / elapsed without overflow.
    unsigned long long e = static_cast<unsigned long long>(elapsed);
    // Splitting the quotient keeps the second product small: rest is below e, and e is below 1000
    // seconds in microseconds, so rest * 1000000 stays under 10^15. The result is cut to its low
    // 32 bits.
    unsigned long long whole = diff / e;
    unsigned long long rest = diff % e;
    unsigned long long r = whole * 1000000ULL + rest * 1000000ULL / e;
    return static_cast<long long>(r & 0xFFFFFFFFULL);
}

long long MemorySampler::pagingRate(int in)
{
    // Each direction has its own flag, so the first question about page-ins does not use up the
    // first one about page-outs. That first answer is 0 because there is no earlier sample to
    // compare with yet.
    int& first = in ? firstIn : firstOut;
    if (first) {
        first = 0;
        return 0;
    }
    const MemorySample& c = current();
    const MemorySample& p = previous();
    // Both slots must be valid, so one failed sample gives 0 while it is the current one and again
    // while it is the previous one. Asking twice without a new sample gives the same rate again.
    if (c.valid != 0 || p.valid != 0)
        return 0;
    if (in)
        dprintfx(0x20000, 0, "%s: seconds_incr=%d\n", "uint64_t calc_pages_paged_in()",
                 static_cast<int>(c.atSec - p.atSec));
    long long r = rate(in ? c.pagesIn : c.pagesOut, in ? p.pagesIn : p.pagesOut, c.atSec, c.atUsec, p.atSec, p.atUsec);
    if (in)
        dprintfx(0x20000, 0, "virt_mem: Pages paged in from paging space per second = %u\n",
                 static_cast<unsigned>(r));
    else
        dprintfx(0x20000, 0, "virt_mem: Pages paged out to paging space per second = %u\n",
                 static_cast<unsigned>(r));
    return r;
}

long long MemorySampler::pagesPagedIn() { return pagingRate(1); }
long long MemorySampler::pagesPagedOut() { return pagingRate(0); }

double get_linux_load_avg()
{
    std::string text;
    if (!KernelRoot::read("/proc/loadavg", text))
        return -1.0;
    double a, b, c;
    // The line must carry all three averages to be accepted, though only the first, the one-minute
    // average, is returned. -1.0 stands for a failure.
    if (sscanf(text.c_str(), "%lf %lf %lf", &a, &b, &c) != 3)
        return -1.0;
    return a;
}

double calc_load_avg() { return get_linux_load_avg(); }

long long get_fs_freeblocks(const char* path)
{
    struct statvfs st;
    if (path == nullptr || path[0] == '\0' || statvfs(path, &st) != 0)
        return -1;
    // f_bavail counts the blocks open to unprivileged users in units of f_frsize, so the product
    // is in bytes and the result in KB. With 1000 blocks of 4096 bytes it is 4000.
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize) / 1024;
}

// A file system that can't be examined counts as having 50000 KB free, so calcDisk() then reports
// 50000 - 512 = 49488.
long long free_fs_blocks(const char* path)
{
    long long kb = get_fs_freeblocks(path);
    return kb < 0 ? 50000 : kb;
}

int eval_mach_operating_system()
{
    std::string name;
    // uname() is asked only when the file can't be read. The name from the file is cut at the
    // first white space, because its line end would make the comparison with "Linux" fail.
    if (KernelRoot::read("/proc/sys/kernel/ostype", name)) {
        size_t end = name.find_first_of(" \t\r\n");
        if (end != std::string::npos)
            name.erase(end);
    } else {
        struct utsname u;
        if (uname(&u) == 0)
            name = u.sysname;
    }
    return name == "Linux" ? 1 : 0;
}

int ConfigTimeStamp = 0;
int StartdMicroSecTime = 0;

// Both globals come from one reading of the clock, so they belong together. evaluateConfig()
// copies them into the record but doesn't refresh them, so this has to run before it for a new
// time to show.
void CalculateTime()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    ConfigTimeStamp = static_cast<int>(now.tv_sec);
    StartdMicroSecTime = static_cast<int>(now.tv_usec);
}

// ------------------------------------------------------- the machine record

const int StartdMachine::fixedUpdateSet[41] = {
    25003, 25006, 25010, 25012, 25014, 25016, 25029, 25031, 25033, 25034, 25035, 25037, 25041, 25054,
    25056, 25059, 25074, 25083, 25086, 25087, 25088, 25089, 25090, 25091, 25098, 25099, 25116, 25117,
    25118, 25119, 25120, 25132, 25134, 25135, 25136, 25137, 25138, 25149, 25150, 25157, 25159};

StartdMachine::StartdMachine() : KwMachine(), changeBits(CHANGE_BITS) { construct(); }

StartdMachine::StartdMachine(const string& n) : KwMachine(), changeBits(CHANGE_BITS)
{
    construct();
    init(n);
}

// Shared by both constructors. The bits are cleared before setChangebits() marks the fixed set,
// and set_level() comes last so that a mark it makes is not wiped again.
void StartdMachine::construct()
{
    firstEvaluation = 1;
    lastXEventTime = 0;
    idleSeconds = 86400;
    idleComputedAt = static_cast<int>(::time(nullptr));
    // Starting at true agrees with startValue(), which answers 1 when no START expression is set.
    lastStartResult = 1;
    smt_orig_state = SMT_NOT_SUPPORTED;
    startExpr = nullptr;
    // A null entry means that no expression is configured, which evaluatePolicy() answers with 0.
    for (EXPR*& e : policyExprs)
        e = nullptr;
    changeBits.reset();
    setChangebits();
    set_level(string(kw_release_level()));
}

StartdMachine::~StartdMachine() {}

Machine* StartdMachine::createStartdMachine() { return new StartdMachine(); }

namespace {
// Used only for the log texts. The value is read without holding the lock, so it may have changed
// by the time it is printed.
int lock_value(Semaphore& s) { return s.internal() ? s.internal()->value.load() : 0; }
}  // namespace

void StartdMachine::writeLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock Machine %s for write, value = %d\n", fn, name.chars(),
             lock_value(machineLock));
    machineLock.p();
    dprintfx(D_LOCKING, 0, "%s : Got Machine write lock, value = %d\n", fn, lock_value(machineLock));
}

void StartdMachine::readLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock Machine %s for read, value = %d\n", fn, name.chars(),
             lock_value(machineLock));
    machineLock.pr();
    dprintfx(D_LOCKING, 0, "%s : Got Machine read lock, value = %d\n", fn, lock_value(machineLock));
}

// Releases both kinds of hold: the p() of writeLock() and the pr() of readLock() end with the same
// v().
void StartdMachine::releaseLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Releasing lock on Machine %s , value = %d\n", fn, name.chars(), lock_value(machineLock));
    machineLock.v();
}

// Maps a member code to its bit: 25001 is bit 0 and 25003 is bit 2. Codes outside the range
// covered by CHANGE_BITS are ignored, so the member behind such a code is never sent on account of
// a change.
void StartdMachine::setChangebit(int code)
{
    int bit = code - 25001;
    if (bit >= 0 && bit < CHANGE_BITS)
        changeBits.set(bit);
}

// Marks the members of the fixed set whether or not they changed. It only adds marks, so bits
// already set stay.
void StartdMachine::setChangebits()
{
    for (int code : fixedUpdateSet)
        setChangebit(code);
}

void StartdMachine::displayChangebits()
{
    std::string text = "StartdMachine: Changed members: ";
    for (int i = 0; i < CHANGE_BITS; ++i) {
        if (!changeBits.test(i))
            continue;
        text += specification_name(static_cast<KW_Specification>(25001 + i));
        text += " ";
    }
    dprintfx(D_ALWAYS, 0, "%s\n", text.c_str());
}

// The reverse of setChangebit(): output_vector() gives the bit numbers and adding 25001 turns them
// back into member codes.
SimpleVector<int> StartdMachine::changedCodes() const
{
    SimpleVector<int> bits(0, 16);
    changeBits.output_vector(bits);
    SimpleVector<int> codes(0, 16);
    for (int i = 0; i < bits.size(); ++i)
        codes.insert(bits[i] + 25001);
    return codes;
}

// The base class is asked first, so the cases here apply only to members it returns nothing for. A
// null result means that neither knows the member.
Element* StartdMachine::fetch(KW_Specification spec)
{
    Element* e = KwMachine::fetch(spec);
    if (e != nullptr)
        return e;
    switch (static_cast<int>(spec)) {
    case KWS_MACHINE_RDMA_COUNT:
        return Element::allocate_int(rdma_count);
    case KWS_MACHINE_SHARED_MODEL_MEMBER:
    case 25162:
        // Members of the shared model this daemon does not fill: zero.
        return Element::allocate_int(0);
    default:
        return nullptr;
    }
}

int StartdMachine::decode(KW_Specification spec, KwStream& s)
{
    Startd* d = Startd::theStartd;
    // The daemon's own record is filled from local measurements, and data arriving in a stream
    // must not overwrite it. Other machine objects decode normally.
    if (d == nullptr || d->machine() != this)
        return KwMachine::decode(spec, s);
    // The member is still decoded, into a throwaway record, so that the stream moves past it and
    // the members behind it can be read. The reference keeps the record alive during decode(), and
    // rel_ref() gives it up afterwards.
    KwMachine* scratch = new KwMachine();
    scratch->get_ref("StartdMachine::decode");
    int rc = scratch->decode(spec, s);
    scratch->rel_ref("StartdMachine::decode");
    return rc;
}

// Any route but the update route gets the base class's full encoding. On the update route the
// marked members go out in ascending code order, and the first failure returns 0 with part of the
// data already routed. The marks are not cleared here.
int StartdMachine::encode(KwStream& s)
{
    if (s.routeFlag() != static_cast<unsigned int>(UPDATE_ROUTE))
        return KwMachine::encode(s);
    for (int i = 0; i < CHANGE_BITS; ++i) {
        if (!changeBits.test(i))
            continue;
        int code = 25001 + i;
        int ok;
        // The SMT members follow for every peer that knows them.
        if ((code == 25162 || code == KWS_MACHINE_SMT_STATE) && s.peerVersion() >= 140)
            continue;
        if (code == KWS_MACHINE_CPU_LIST || code == KWS_MACHINE_MCM_LIST || code == KWS_MACHINE_PROCESSOR_CORES) {
            // The topology managers travel as records; a machine without
            // the manager sends nothing.
            Context* mgr = code == KWS_MACHINE_CPU_LIST   ? static_cast<Context*>(cpuMgr())
                           : code == KWS_MACHINE_MCM_LIST ? static_cast<Context*>(mcmMgr())
                                                          : static_cast<Context*>(pcoreMgr());
            if (mgr == nullptr)
                continue;
            int n = code;
            Element* const e = mgr;
            if (!s.route(n) || !s.route(e))
                return 0;
            continue;
        }
        if (code == KWS_MACHINE_RUNPOLICY) {
            // The run policy travels as a record (its classes, their marks
            // and the starters in use); without a policy nothing is sent.
            if (currentRunpolicy == nullptr)
                continue;
            int n = code;
            Element* const e = currentRunpolicy;
            ok = s.route(n) && s.route(e);
        } else if (code == KWS_MACHINE_ADAPTERS) {
            // The adapter list travels whole: its count, then each adapter.
            ok = route_variable(s, static_cast<KW_Specification>(code));
            UiList<KwAdapter>::cursor_t cur = nullptr;
            // The test of ok inside the loop condition ends the walk at the first adapter that
            // fails to route.
            while (KwAdapter* a = ok ? adapters().next(cur) : nullptr) {
                Element* const e = a;
                ok = s.route(e);
            }
        } else {
            ok = route_variable(s, static_cast<KW_Specification>(code));
        }
        if (!ok)
            return 0;
    }
    if (s.peerVersion() >= 140) {
        for (int code : {25162, 25163}) {
            int ok = route_variable(s, static_cast<KW_Specification>(code));
            if (!ok) {
                dprintfx(D_ALWAYS | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                         dprintf_command(), specification_name(static_cast<KW_Specification>(code)),
                         static_cast<long>(code), "virtual int StartdMachine::encode(KwStream&)");
                return 0;
            }
            dprintfx(0x400, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                     specification_name(static_cast<KW_Specification>(code)), static_cast<long>(code),
                     "virtual int StartdMachine::encode(KwStream&)");
        }
    }
    return 1;
}

// -------- setters --------
void StartdMachine::set_cpus(int n) { setIfChanged(cpus, n, KWS_MACHINE_CPUS); }
void StartdMachine::set_custom_metric(int n) { setIfChanged(custom_metric, n, KWS_MACHINE_CUSTOM_METRIC); }
void StartdMachine::set_disk(long long n) { setIfChanged(disk, n, KWS_MACHINE_DISK); }
// The amount arrives in KB and is stored in MB. Rounding comes before setIfChanged(), so 2048 KB
// and 2100 KB both reach it as 2.
void StartdMachine::set_free_real_memory(long long kb)
{
    setIfChanged(free_real_memory, kb_to_mb(kb), KWS_MACHINE_FREE_REAL_MEMORY);
}
void StartdMachine::set_large_page_size(long long n) { setIfChanged(large_page_size, n, KWS_MACHINE_LARGE_PAGE_SIZE); }
void StartdMachine::set_large_page_count(long long n)
{
    setIfChanged(large_page_count, n, KWS_MACHINE_LARGE_PAGE_COUNT);
}
void StartdMachine::set_large_page_free(long long n) { setIfChanged(large_page_free, n, KWS_MACHINE_LARGE_PAGE_FREE); }
void StartdMachine::set_large_page_real_memory(long long n)
{
    setIfChanged(large_page_real_memory, n, KWS_MACHINE_LARGE_PAGE_REAL_MEMORY);
}
void StartdMachine::set_total_real_memory(long long n)
{
    setIfChanged(total_real_memory, n, KWS_MACHINE_TOTAL_REAL_MEMORY);
}
void StartdMachine::set_load_average(double d) { setIfChanged(load_average, d, KWS_MACHINE_LOAD_AVERAGE); }
void StartdMachine::set_machine_speed(double d) { setIfChanged(machine_speed, d, KWS_MACHINE_MACHINE_SPEED); }
void StartdMachine::set_master_node_exclusive(int n)
{
    setIfChanged(master_node_exclusive, n, KWS_MACHINE_MASTER_NODE_EXCLUSIVE);
}
void StartdMachine::set_mach_operating_system(int n)
{
    setIfChanged(mach_operating_system, n, KWS_MACHINE_MACH_OPERATING_SYSTEM);
}
void StartdMachine::set_pages_freed(long long n) { setIfChanged(pages_freed, n, KWS_MACHINE_PAGES_FREED); }
void StartdMachine::set_pages_paged_in(long long n) { setIfChanged(pages_paged_in, n, KWS_MACHINE_PAGES_PAGED_IN); }
void StartdMachine::set_pages_paged_out(long long n)
{
    setIfChanged(pages_paged_out, n, KWS_MACHINE_PAGES_PAGED_OUT);
}
void StartdMachine::set_pages_scanned(long long n) { setIfChanged(pages_scanned, n, KWS_MACHINE_PAGES_SCANNED); }
void StartdMachine::set_real_memory(long long n) { setIfChanged(real_memory, n, KWS_MACHINE_REAL_MEMORY); }
void StartdMachine::set_swap_space(long long n) { setIfChanged(swap_space, n, KWS_MACHINE_SWAP_SPACE); }
void StartdMachine::set_startd_configtime(int n)
{
    setIfChanged(startd_configtime, n, KWS_MACHINE_STARTD_CONFIGTIME);
}
void StartdMachine::set_startd_microsec_time(int n)
{
    setIfChanged(startd_microsec_time, n, KWS_MACHINE_STARTD_MICROSEC_TIME);
}
void StartdMachine::set_startd_enteredstate(int n)
{
    setIfChanged(startd_enteredstate, n, KWS_MACHINE_STARTD_ENTEREDSTATE);
}
void StartdMachine::set_startd_running(int n) { setIfChanged(startd_running, n, KWS_MACHINE_STARTD_RUNNING); }
void StartdMachine::set_startd_ckptversion(int n)
{
    setIfChanged(startd_ckptversion, n, KWS_MACHINE_STARTD_CKPTVERSION);
}
void StartdMachine::set_keyboard_idle(int n) { setIfChanged(keyboard_idle, n, KWS_MACHINE_KEYBOARD_IDLE); }
void StartdMachine::set_tmp(long long n) { setIfChanged(tmp, n, KWS_MACHINE_TMP); }
// Keeps a running mean in which the newest value weighs half: with 4.0 stored and 2.0 arriving the
// result is 3.0. The first value is taken as it is. A result that is not positive or not a number
// is stored as 0.0, so the next value starts the mean afresh. The member is marked even if its
// value stays the same.
void StartdMachine::set_hierarchical_level_delay(double d)
{
    double v = hierarchical_level_delay > 0.0 ? (hierarchical_level_delay + d) / 2.0 : d;
    hierarchical_level_delay = (v > 0.0 && !std::isnan(v)) ? v : 0.0;
    setChangebit(KWS_MACHINE_HIERARCHICAL_LEVEL_DELAY);
}
// The member is marked even when the pointer is the same as before, since the classes and counters
// inside the policy can differ without it.
void StartdMachine::setCurrentRunpolicy(KwRunpolicy* p)
{
    KwMachine::setCurrentRunpolicy(p);
    if (p != nullptr)
        dprintfx(0x100000, 0, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                 "virtual void StartdMachine::setCurrentRunpolicy(KwRunpolicy*)", p->max_starters, p->startersUsed);
    setChangebit(KWS_MACHINE_RUNPOLICY);
}
void StartdMachine::set_architecture(const string& a) { setIfChanged(architecture, a, KWS_MACHINE_ARCHITECTURE); }
void StartdMachine::set_opsys(const string& o) { setIfChanged(opsys, o, KWS_MACHINE_OPSYS); }
void StartdMachine::set_subnet(const string& s) { setIfChanged(subnet, s, KWS_MACHINE_SUBNET); }
void StartdMachine::set_startd_state(const string& s) { setIfChanged(startd_state, s, KWS_MACHINE_STARTD_STATE); }
void StartdMachine::set_startd_kwversion(const string& s)
{
    setIfChanged(startd_kwversion, s, KWS_MACHINE_STARTD_KWVERSION);
}
void StartdMachine::set_level(const string& l) { setIfChanged(level, l, KWS_MACHINE_LEVEL); }
void StartdMachine::set_schedd_runs_here(int n) { setIfChanged(schedd_runs_here, n, KWS_MACHINE_SCHEDD_RUNS_HERE); }
void StartdMachine::set_startd_runs_here(int n) { setIfChanged(startd_runs_here, n, KWS_MACHINE_STARTD_RUNS_HERE); }

// -------- sampling --------

void StartdMachine::memoryRealVirtual()
{
    sampler.sample();
    set_swap_space(sampler.freeSwapKb());
    set_pages_paged_in(sampler.pagesPagedIn());
    set_pages_paged_out(sampler.pagesPagedOut());
    set_pages_freed(0);
    set_pages_scanned(0);
    set_free_real_memory(sampler.freeRealKb());
    set_large_page_free(0);
}

void StartdMachine::reset()
{
    sampler.sample();
    long long mb = sampler.totalConfigRealMb();
    // An unknown memory size reads as 0 MB and is replaced by 16, so the record never shows a
    // machine without memory. The total set at the end uses the same rule.
    set_real_memory(mb > 0 ? mb : 16);
    if (get_host_entry() && addressCount() > 0) {
        std::string a = addresses()[0].chars();
        // The subnet is the first address without its last dotted part, so a.b.c.d gives a.b.c. An
        // address without a dot is used whole, and when the host can't be resolved the subnet
        // stays as it was.
        size_t dot = a.rfind('.');
        set_subnet(string(dot == std::string::npos ? a.c_str() : a.substr(0, dot).c_str()));
    } else {
        dprintfx(D_ALWAYS, 0, "StartdMachine: Couldn't resolve hostname %s.\n", name.chars());
    }
    if (custom_metric == 0)
        set_custom_metric(1);
    idleSeconds = 86400;
    idleComputedAt = static_cast<int>(::time(nullptr));
    // The two devices whose use counts as a person at the machine (names
    // under /dev/; empty: none).
    firstDevice = ConfigStore::instance().get_string("KEYBOARD_DEVICE").c_str();
    secondDevice = ConfigStore::instance().get_string("MOUSE_DEVICE").c_str();
    set_swap_space(sampler.freeSwapKb());
    // Each sampler answers 0 to its first question in each direction, so when none came before,
    // these two calls store 0 and later ones give real rates.
    set_pages_paged_in(sampler.pagesPagedIn());
    set_pages_paged_out(sampler.pagesPagedOut());
    set_pages_freed(0);
    set_pages_scanned(0);
    set_free_real_memory(sampler.freeRealKb());
    set_large_page_size(0);
    set_large_page_count(0);
    set_large_page_free(0);
    set_large_page_real_memory(0);
    set_total_real_memory(mb > 0 ? mb : 16);
}

// Gives 1 or 0 for the START expression and -1 when it can't be evaluated. No expression counts as
// true. evaluateStart() passes a null step, so the expression is then judged for the machine
// alone, while jobMatch() judges it for one step.
int StartdMachine::startValue(Step* step)
{
    if (startExpr == nullptr)
        return 1;
    int result = 1;
    if (evaluate_bool(startExpr, &result, step, this, nullptr) != 0)
        return -1;
    return result ? 1 : 0;
}

int StartdMachine::evaluateStart() { return startValue(nullptr); }

void StartdMachine::drain_class(const SimpleVector<string>& names)
{
    dprintfx(D_ALWAYS, 0, "Got DRAIN_CLASS command.\n");
    markClasses(names, 1);
}

void StartdMachine::resume_class(const SimpleVector<string>& names)
{
    dprintfx(D_ALWAYS, 0, "Got RESUMECLASS command.\n");
    markClasses(names, 0);
}

// Sets or clears the draining flag on the named classes under the write lock. Names the policy
// doesn't know are passed over, and an empty list does nothing at all, not even an update.
void StartdMachine::markClasses(const SimpleVector<string>& names, int drain)
{
    if (names.size() == 0)
        return;
    writeLock(__PRETTY_FUNCTION__);
    KwRunpolicy* p = currentRunpolicy;
    if (p != nullptr) {
        // Only the first name is compared with this word; if it matches, every class of the policy
        // is marked and the other names are ignored.
        const int all = strcmp(names[0].chars(), "avaduzozes") == 0;
        auto mark = [drain](KwRunclass* rc) {
            if (rc == nullptr)
                return;
            if (drain)
                rc->flags |= KwRunclass::DRAINING;
            else
                rc->flags &= ~KwRunclass::DRAINING;
        };
        if (all) {
            for (int i = 0; i < p->classCount(); ++i)
                mark(p->runclass(i));
        } else {
            for (int i = 0; i < names.size(); ++i)
                mark(p->get_runclass(names[i].chars()));
        }
        dprintfx(0x100000, 0, "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                 drain ? "StartdMachine::drain_class" : "StartdMachine::resume_class", p->max_starters,
                 p->startersUsed);
    }
    setChangebit(KWS_MACHINE_RUNPOLICY);
    releaseLock(__PRETTY_FUNCTION__);
    // The update is asked for after the lock is released, so it does not run inside this method's
    // hold on the machine.
    if (Startd* d = Startd::theStartd)
        d->earlyUpdate();
}

const char* StartdMachine::policyName(int which)
{
    static const char* const names[POLICY_COUNT] = {"SUSPEND", "CONTINUE", "VACATE", "KILL"};
    return which >= 0 && which < POLICY_COUNT ? names[which] : "";
}

// Evaluates one of the four control expressions for a step: 1 for true, 0 for false or not
// configured, -1 for an index out of range or an expression that can't be evaluated. The result
// starts at false, unlike startValue(), so a missing expression never suspends or kills a step.
int StartdMachine::evaluatePolicy(int which, Step* step)
{
    if (which < 0 || which >= POLICY_COUNT)
        return -1;
    int rc = 0;
    if (policyExprs[which] != nullptr) {
        int result = 0;
        rc = evaluate_bool(policyExprs[which], &result, step, this, nullptr) != 0 ? -1 : (result ? 1 : 0);
    }
    return rc;
}

// A step may start only on a clear true. False and an evaluation error both refuse it and differ
// only in the log text.
int StartdMachine::jobMatch(Step* step)
{
    int r = startValue(step);
    if (r > 0)
        return 1;
    const char* id = step != nullptr ? step->id().chars() : "";
    if (r < 0)
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", id);
    else
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s \"START\" expression returns FALSE.\n", id);
    return 0;
}

// Refreshes the load figures and returns 1 when the START result calls for an update ahead of
// time. The figures are stored before the expression is evaluated, since it is evaluated against
// this machine and should see the new ones.
int StartdMachine::evaluateLoad(const char* executeDir)
{
    int early = 0;
    // Memory and paging are sampled on the first pass and while the state text is exactly "Idle";
    // in other states this method leaves those members alone.
    if (firstEvaluation || startd_state == "Idle") {
        sampler.sample();
        set_swap_space(sampler.freeSwapKb());
        set_pages_paged_in(sampler.pagesPagedIn());
        set_pages_paged_out(sampler.pagesPagedOut());
        set_pages_freed(0);
        set_pages_scanned(0);
        set_free_real_memory(sampler.freeRealKb());
        set_large_page_free(0);
    }
    if (executeDir != nullptr && executeDir[0] != '\0')
        set_disk(calcDisk(executeDir));
    set_tmp(calcDisk("/tmp"));
    set_keyboard_idle(userIdleTime());
    set_load_average(calc_load_avg());
    set_mach_operating_system(eval_mach_operating_system());
    // The first pass only gathers figures. While updates are suppressed lastStartResult isn't
    // touched, so a change in that time is still noticed on the first pass after it.
    if (!firstEvaluation && !update_suppressed) {
        int r = evaluateStart();
        if (r < 0) {
            dprintfx(0x20000, 0, "Can't evaluate START expression, forcing an update");
            // lastStartResult keeps its value here, so each further pass that fails to evaluate
            // the expression asks for an update again.
            early = 1;
        } else if (r != lastStartResult) {
            dprintfx(0x20000, 0, "START expression evaluation changes from %s to %s\n",
                     lastStartResult ? "TRUE" : "FALSE", r ? "TRUE" : "FALSE");
            lastStartResult = r;
            early = 1;
        }
    }
    firstEvaluation = 0;
    return early;
}

long long StartdMachine::calcDisk(const char* path) { return free_fs_blocks(path) - 512; }

// The machine's own state word is written first and the same string then goes to the starter
// table, so the order matters for the final text.
void StartdMachine::stateText(string& out)
{
    out = "";
    getStateInfo(out);
    if (Startd* d = Startd::theStartd)
        d->starter_table.getGlobalStateInfo(out);
}

// Brings the configured and counted members up to date in one hold of the write lock, so a reader
// under the read lock sees them change together. Without a daemon object it still works, with
// speed 1.0, no reservations and no known jobs.
void StartdMachine::evaluateConfig()
{
    static const char* const fn = "void StartdMachine::evaluateConfig()";
    Startd* d = Startd::theStartd;
    CollectJobkeys jobs;
    if (d != nullptr) {
        d->starter_table.display_table();
        // The job keys are collected before the lock is taken and used further down, where
        // getRDMA() needs them.
        d->starter_table.traverse(jobs);
    }
    // The custom metric program runs before the machine lock is taken, for
    // at most one polling interval.
    std::string metricCommand = ConfigStore::instance().get_string("CUSTOM_METRIC_COMMAND");
    // A negative value means no result, either because no command is configured or because
    // forkCustomMetric() gave none, and the stored metric is then kept.
    int metric = -1;
    if (!metricCommand.empty()) {
        int limitMs = d != nullptr ? d->context_timer.interval.load() : 0;
        metric = forkCustomMetric(metricCommand.c_str(), limitMs);
    }
    writeLock(__PRETTY_FUNCTION__);
    if (metric >= 0)
        set_custom_metric(metric);
    set_startd_kwversion(string(DAEMON_VERSION));
    set_startd_ckptversion(2);
    set_startd_configtime(ConfigTimeStamp);
    set_startd_microsec_time(StartdMicroSecTime);
    // Support types 0 and 1 count the available CPUs; the others the
    // processors online.
    if (static_cast<unsigned int>(rset_support_type) <= 1) {
        evaluateCPU();
        set_cpus(cpuMgr() != nullptr ? cpuMgr()->availCpusBArray().ones() : 0);
    } else {
        set_cpus(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    }
    set_machine_speed(d != nullptr ? d->getMachineSpeed() : 1.0);
    setIfChanged(reservation_permitted, d != nullptr ? d->getReservationPermitted() : 0,
                 static_cast<int>(KWS_MACHINE_RESERVATION_PERMITTED));
    string state;
    stateText(state);
    set_startd_state(state);
    dprintfx(0x20000, 0, "%s: set state to %s\n", fn, state.chars());
    set_startd_running(currentRunpolicy ? currentRunpolicy->startersUsed : 0);
    evaluateSwitch();
    dprintfx(0x20000, 0, "%s: Checking for RDMA resource. %d known jobs\n", fn, jobs.keys.size());
    // The old count is kept aside before getRDMA() runs, so the comparison is with the value from
    // before the call.
    const int rdma = rdma_count;
    const int inUse = getRDMA(jobs.keys);
    if (inUse != rdma) {
        rdma_count = inUse;
        setChangebit(KWS_MACHINE_RDMA_COUNT);
    }
    if (rset_support_type == RSET_MCM_AFFINITY) {
        evaluateMCM();
        // The CPUs of a node without memory left the available set in the
        // walk of the nodes: the count goes with the set it is sent beside.
        if (cpuMgr() != nullptr)
            set_cpus(cpuMgr()->availCpusBArray().ones());
        // The cores come after the modules for the same reason: StartdLinuxPCore::evaluate() masks
        // a core's CPUs with the available set, which must have settled by then.
        evaluatePCore();
    }
    evaluateSMT();
    releaseLock(__PRETTY_FUNCTION__);
}

const char* const StartdMachine::DAEMON_VERSION = "3.5.1.7";

// Sets the state text the same way evaluateConfig() does and also stamps the time the state was
// entered, which evaluateConfig() leaves untouched.
void StartdMachine::initState()
{
    writeLock(__PRETTY_FUNCTION__);
    string state;
    stateText(state);
    set_startd_state(state);
    dprintfx(0x20000, 0, "StartdMachine: set state to %s\n", state.chars());
    set_startd_enteredstate(static_cast<int>(::time(nullptr)));
    releaseLock(__PRETTY_FUNCTION__);
}

// The order of the tests decides: a policy that allows no starters, or no policy at all, gives
// "None" whatever is in use. With a maximum of 4, none in use gives "Idle", 3 give "Running" and 4
// or more give "Busy". evaluateLoad() compares the stored text with "Idle", so the spelling
// matters.
void StartdMachine::getStateInfo(string& out)
{
    int maxStarters = currentRunpolicy ? currentRunpolicy->max_starters : 0;
    int used = currentRunpolicy ? currentRunpolicy->startersUsed : 0;
    if (maxStarters == 0)
        out = "None";
    else if (used < 1)
        out = "Idle";
    else if (maxStarters <= used)
        out = "Busy";
    else
        out = "Running";
}
