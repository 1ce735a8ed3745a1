// The execution daemon's record of its own machine: the members it samples
// from the kernel (memory, paging, disks, load), the change bits that make
// the update to the central manager carry only what changed, and the
// questions the daemon asks of its run policy (START, the state word).
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_MACHINE_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_MACHINE_H

#include <string>
#include <cstdint>

#include "foundation/concurrency/semaphore.h"
#include "foundation/wire/bit_array.h"
#include "records/machine/kw_machine.h"

class Step;
struct EXPR;

// One memory and paging sample of the kernel files (below the kernel root).
struct MemorySample {
    long long totalRealKb = 0;
    long long freeRealKb = 0;
    long long totalSwapKb = 0;
    long long freeSwapKb = 0;
    unsigned long long pagesIn = 0;    // pswpin of /proc/vmstat
    unsigned long long pagesOut = 0;   // pswpout
    long long atSec = 0;               // monotonic clock
    long long atUsec = 0;
    int valid = 0;                     // 0 complete, -1 being taken or failed
};

// The two samples (current and previous) and the paging-rate rules.
class MemorySampler {
public:
    // Takes a sample unless the current one is less than half a second old
    // (on the monotonic clock). 0 taken or not due, -1 on failure.
    int sample();
    // Same, at a given monotonic time (tests).
    int sampleAt(long long sec, long long usec);

    const MemorySample& current() const { return samples[cur]; }
    const MemorySample& previous() const { return samples[1 - cur]; }

    // Kilobytes (0 when the sample is invalid or the value negative).
    long long totalRealKb() const;
    long long freeRealKb() const;
    long long totalSwapKb() const;
    long long freeSwapKb() const;
    // Megabytes, raised by one when the remainder exceeds 511 KB.
    long long totalConfigRealMb() const;

    // Pages per second between the two samples; the first request of each
    // direction gives 0; a clock that went backwards gives -1.
    long long pagesPagedIn();
    long long pagesPagedOut();

    // The rate of count pages over the time between two stamps (the rule of
    // the paging rates, also used by tests).
    static long long rate(unsigned long long later, unsigned long long earlier, long long sec1, long long usec1,
                          long long sec0, long long usec0);

private:
    long long pagingRate(int in);

    MemorySample samples[2];
    int cur = 0;
    int firstIn = 1;
    int firstOut = 1;
};

// Megabytes of a kilobyte count: /1024, raised by one when the remainder
// exceeds 511; 0 for 0 or less.
long long kb_to_mb(long long kb);
// The one-minute load average of /proc/loadavg (below the kernel root),
// -1.0 when it cannot be read.
double get_linux_load_avg();
// The load average the machine reports: get_linux_load_avg().
double calc_load_avg();
// Free kilobytes of the file system holding path, -1 when it cannot be
// queried.
long long get_fs_freeblocks(const char* path);
// Free kilobytes of the file system holding path; 50000 when unknown.
long long free_fs_blocks(const char* path);
// The operating-system code of the machine: 1 for Linux, 0 for any other
// kernel. The kernel's name is read from /proc/sys/kernel/ostype below the
// kernel root, else from uname.
int eval_mach_operating_system();

// The configuration time stamp: the seconds and microseconds of the last
// change of the configuration or of a class's draining mark, which the
// configuration evaluation stores in the record (25083, 25149).
extern int ConfigTimeStamp;
extern int StartdMicroSecTime;
// Sets both to the time of day.
void CalculateTime();

class StartdMachine : public KwMachine {
public:
    enum { CHANGE_BITS = 166, UPDATE_ROUTE = 0x43000014 };

    StartdMachine();
    explicit StartdMachine(const string& name);
    ~StartdMachine() override;

    static Machine* createStartdMachine();

    const char* type_name() const override { return "StartdMachine"; }

    // With the update route word only the marked members go out.
    int encode(KwStream& s) override;
    // A job that names this daemon's own machine carries what its job
    // queue daemon knows of it: that is read off and dropped, so that the
    // record (its run policy above all) stays the one this daemon keeps
    // from the kernel and its configuration, and no decoding thread
    // changes it under a thread that encodes it. Other machines decode as
    // usual.
    int decode(KW_Specification spec, KwStream& s) override;
    Element* fetch(KW_Specification spec) override;
    using KwMachine::fetch;

    // -------- setters: an unchanged value marks nothing --------
    void set_cpus(int n) override;
    void set_custom_metric(int n) override;
    void set_disk(long long n) override;
    void set_free_real_memory(long long kb) override;   // kilobytes in, megabytes kept
    void set_large_page_size(long long n) override;
    void set_large_page_count(long long n) override;
    void set_large_page_free(long long n) override;
    void set_large_page_real_memory(long long n) override;
    void set_total_real_memory(long long n) override;
    void set_load_average(double d) override;
    void set_machine_speed(double d) override;
    void set_master_node_exclusive(int n) override;
    void set_mach_operating_system(int n) override;
    void set_pages_freed(long long n) override;
    void set_pages_paged_in(long long n) override;
    void set_pages_paged_out(long long n) override;
    void set_pages_scanned(long long n) override;
    void set_real_memory(long long n) override;
    void set_swap_space(long long n) override;
    void set_startd_configtime(int n) override;
    void set_startd_microsec_time(int n) override;
    void set_startd_enteredstate(int n) override;
    void set_startd_running(int n) override;
    void set_startd_ckptversion(int n) override;
    void set_keyboard_idle(int n) override;
    void set_tmp(long long n) override;
    void set_hierarchical_level_delay(double d) override;   // smoothed; marks on every call
    void setCurrentRunpolicy(KwRunpolicy* p) override;
    void set_architecture(const string& a) override;
    void set_opsys(const string& o) override;
    void set_subnet(const string& s) override;
    void set_startd_state(const string& s) override;
    void set_startd_kwversion(const string& s) override;
    void set_level(const string& l) override;
    void set_schedd_runs_here(int n) override;
    void set_startd_runs_here(int n) override;

    // -------- change bits --------
    void setChangebit(int code);
    // The fixed update set of 41 members.
    void setChangebits();
    void resetChangebits() { changeBits.reset(); }
    // Logs the names of the marked members.
    void displayChangebits();
    int isChanged(int code) const { return changeBits.test(code - 25001); }
    // The marked codes, in order.
    SimpleVector<int> changedCodes() const;
    static const int fixedUpdateSet[41];

    // -------- sampling --------
    // First samples at start-up (memory, subnet, custom metric, idle time).
    void reset();
    // Each poll: disks, idle time, load, operating system, START. 1 when an
    // early update to the central manager is due.
    int evaluateLoad(const char* executeDir);
    // Memory and paging.
    void memoryRealVirtual();
    // Free kilobytes of the file system holding path, less 512.
    static long long calcDisk(const char* path);

    // -------- questions --------
    // "None", "Idle", "Busy" or "Running" from the run policy's starters.
    void getStateInfo(string& out);
    // The daemon's version text that every update carries (the level is
    // the build's release text).
    static const char* const DAEMON_VERSION;
    // Before each update: the members derived from the configuration and
    // the starters (versions, the configuration time stamp, CPUs online,
    // speed, the state word, the starters in use). Takes the machine lock.
    void evaluateConfig();
    // Seconds since /dev/<name> (below the kernel root) was last used; 0
    // as its access time when it can't be examined.
    static int ttyIdleTime(const std::string& name);
    // The user idle time: the least of the login terminals' and the two
    // devices' idle times, the seconds since the keyboard-idle daemon's
    // latest notice and the stored idle seconds grown by the time passed;
    // stored as the idle seconds. 2147483647, the stored value kept, when
    // the login records can't be read.
    int userIdleTime();
    // Runs the custom metric command (split at blanks) and answers its exit
    // code; 1 when it can't be split or started, ends by a signal, or runs
    // past limitMs (its process group is then killed).
    static int forkCustomMetric(const char* command, int limitMs);
    // Refreshes each switch adapter; the adapter list is marked changed
    // when one changed. Run with the machine lock held for write.
    void evaluateSwitch();
    // -------- processor topology and SMT (startd_machine_topology.cpp) --------
    // Each asks its manager (made on first use) and marks the member when
    // it changed: 25155, 25156, 25164. Run with the machine lock held. The
    // MCM evaluation then has each switch adapter take the id of its
    // device's module (marking the adapter list, 25003, when one changed).
    int evaluateCPU();
    int evaluateMCM();
    int evaluatePCore();
    // The node's SMT state from the kernel files into *state; always 0.
    int buildSmtOrigState(SmtStateType* state);
    // Notices an SMT change made outside the daemon (logged, recorded,
    // 25163 marked); a machine without SMT support is not read again.
    void evaluateSMT();
    // The SMT state found at start-up, which steps' ends restore.
    int smt_orig_state;

    // The state word and the time the machine entered it, once per reading
    // of the configuration. Takes the machine lock.
    void initState();
    // The machine's own state word followed by the starter table's part.
    void stateText(string& out);
    // The START expression of the machine (null: TRUE), owned by the daemon.
    void setStartExpr(EXPR* e) { startExpr = e; }
    // Evaluates START with the machine alone: 1 true, 0 false, -1 cannot.
    int evaluateStart();
    // Whether START lets the step start here, with the step's attributes
    // looked up first, then this machine's: 1 it may; 0 when START is false
    // or cannot be evaluated (logged). Run with the machine lock held.
    int jobMatch(Step* step);
    // The master's drain and resume of classes: every run class when the
    // first name is "avaduzozes", else each named class the run policy
    // knows (others are passed over), marked draining or cleared, under the
    // machine lock; the machine's classes are reported at the next poll,
    // which is brought forward. An empty list does nothing.
    void drain_class(const SimpleVector<string>& names);
    void resume_class(const SimpleVector<string>& names);

    // The run policy's expressions on running steps, set with START.
    enum { POLICY_SUSPEND = 0, POLICY_CONTINUE = 1, POLICY_VACATE = 2, POLICY_KILL = 3, POLICY_COUNT = 4 };
    // "SUSPEND", "CONTINUE", "VACATE", "KILL".
    static const char* policyName(int which);
    // Owned by the daemon; set under the machine lock.
    void setPolicyExpr(int which, EXPR* e) { policyExprs[which] = e; }
    // The expression for the step, its attributes looked up first, then
    // this machine's: 1 true, 0 false (none is false), -1 when it cannot
    // be evaluated. Run with the machine lock held (taken before the
    // step's lock, as everywhere).
    int evaluatePolicy(int which, Step* step);

    Semaphore machineLock;   // "Machine"
    // The machine lock taken for write or read and released, each traced
    // (D_LOCKING) with the caller's signature fn and the machine's name.
    void writeLock(const char* fn);
    void readLock(const char* fn);
    void releaseLock(const char* fn);
    string firstDevice, secondDevice;
    int firstEvaluation;
    int lastXEventTime;
    int idleSeconds;
    int idleComputedAt;
    int lastStartResult;
    BitVector changeBits;
    MemorySampler sampler;

private:
    void construct();
    void markClasses(const SimpleVector<string>& names, int drain);
    // START for the step (null: the machine alone): 1 true, 0 false, -1
    // when it cannot be evaluated. No START is true.
    int startValue(Step* step);
    template <class T>
    void setIfChanged(T& member, const T& value, int code)
    {
        if (member == value)
            return;
        member = value;
        setChangebit(code);
    }
    EXPR* startExpr;
    EXPR* policyExprs[POLICY_COUNT];
};

#endif
