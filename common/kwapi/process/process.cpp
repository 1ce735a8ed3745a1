/*
 * Starts child processes, delivers exit status and resource usage to their Process handles, and
 * signals children that have not been reaped. start() forks under the manager's table lock and
 * enters the pid there; the child reports a failed set-up step through a pipe that a successful
 * exec closes. SIGCHLD writes a byte to a second pipe, which wakes the reaper thread or whoever
 * polls notifyFd(). reap() then collects ended children, takes them off the table and calls
 * reaped() on each handle, which marks it finished, posts its event and calls terminated().
 */
#include "kwapi/process/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/process/kw_user.h"
#include "kwapi/process/proc_stat.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/wire/file_desc.h"
#include "records/job/status.h"

// ---- ArgList ----

ArgList::ArgList() : args(nullptr), used(0), cap(0) {
    // A single null slot makes the empty list a valid argv from the start.
    args = (char**)calloc(1, sizeof(char*));
    if (args) cap = 1;
}

ArgList::~ArgList() { clear(); free(args); }

void ArgList::clear() {
    for (int i = 0; i < used; i++) free(args[i]);
    used = 0;
    if (args) args[0] = nullptr;
}

int ArgList::add(const char* text, int len) {
    if (!text || !args) return -1;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    // Room is needed for the new word and the closing null. With cap 1 and used 0, 2 > 1 grows the
    // array to 6 slots, which hold five words before the next growth.
    if (used + 2 > cap) {
        int ncap = cap * 2 + 4;
        char** na = (char**)realloc(args, sizeof(char*) * (size_t)ncap);
        if (!na) return -1;
        // Stored at once because realloc has released the old block; if the malloc below fails,
        // the list has more room but the same words.
        args = na;
        cap = ncap;
    }
    char* s = (char*)malloc(n + 1);
    if (!s) return -1;
    memcpy(s, text, n);
    s[n] = '\0';
    args[used++] = s;
    args[used] = nullptr;
    return 0;
}

// Splits at blanks and tabs only; quotes have no meaning. The words are appended to those already
// held, and the result counts this line's alone. After a failure the words added so far remain.
int ArgList::make(const char* line) {
    if (!line) return -1;
    int words = 0;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        const char* w = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        if (add(w, (int)(p - w)) != 0) return -1;
        words++;
    }
    return words;
}

// ---- process manager ----

namespace {
// File-level because the signal handler has no object to work from. Both ends are non-blocking: a
// full pipe cannot stall the handler, and the byte it then drops is not missed, since those
// waiting already wake the reader.
int sigchldPipe[2] = {-1, -1};

void onSigchld(int) {
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // put back.
    int e = errno;
    if (sigchldPipe[1] >= 0) {
        char c = 'c';
        ssize_t rc = write(sigchldPipe[1], &c, 1);
        (void)rc;
    }
    errno = e;
}
}  // namespace

struct ProcessMgr::Impl {
    // Guards the table and the reaper's state. Where both locks are needed, dispatch is taken
    // before mu; reap() lets mu go before it takes dispatch.
    std::mutex mu;
    std::condition_variable cv;
    std::map<pid_t, Process*> procs;
    std::thread* reaper = nullptr;
    // Held while reaped() runs, and by a Process's destructor, so a handle
    // is never destroyed in the middle of its own notification.
    std::recursive_mutex dispatch;
    std::once_flag handlerOnce;
    std::atomic<int> initialised{0};
    // The reaper's end: asked for, and done.
    std::atomic<int> reaperStop{0};
    int reaperRunning = 0;
};

namespace {
// The manager whose reaper runs.
ProcessMgr* g_reaper_owner = nullptr;
// Set only in the reaper's own thread, so that endReaper() called there does not wait for itself.
thread_local int t_reaper_thread = 0;
}  // namespace

ProcessMgr::ProcessMgr() : impl(new Impl) {
    if (pipe2(sigchldPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        sigchldPipe[0] = sigchldPipe[1] = -1;
    }
}

ProcessMgr::~ProcessMgr() { delete impl; }

void ProcessMgr::init() {
    std::call_once(impl->handlerOnce, [this] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onSigchld;
        sigemptyset(&sa.sa_mask);
        // SA_NOCLDSTOP leaves out signals for children that merely stop, and SA_RESTART lets
        // interrupted system calls resume where the kernel supports it.
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigaction(SIGCHLD, &sa, nullptr);
        impl->initialised = 1;
    });
}

void ProcessMgr::lock() { init(); }

int ProcessMgr::initialized() const { return impl->initialised; }

ProcessMgr* ProcessMgr::instance() {
    // Not deleted at exit, so handles destroyed late, with other static objects, still find the
    // manager.
    static ProcessMgr* mgr = new ProcessMgr();
    return mgr;
}

int ProcessMgr::notifyFd() const {
    const_cast<ProcessMgr*>(this)->init();
    return sigchldPipe[0];
}

int ProcessMgr::startReaper() {
    init();
    std::lock_guard<std::mutex> g(impl->mu);
    if (impl->reaper || Thread::process_ending()) return 0;
    Thread::note_library_thread();
    Thread::at_end_threads(&ProcessMgr::endReaper);
    g_reaper_owner = this;
    // Set here under mu and not in the thread, so an endReaper() that comes before the thread has
    // run still waits for it.
    impl->reaperRunning = 1;
    impl->reaper = new std::thread([this] {
        t_reaper_thread = 1;
        while (!impl->reaperStop.load()) {
            // If the pipe could not be made, the descriptor is -1, which poll ignores; the thread
            // then simply reaps once a second.
            struct pollfd p = {sigchldPipe[0], POLLIN, 0};
            (void)poll(&p, 1, 1000);
            char junk[64];
            // Drained before reap(), not after: a child that ends in between leaves a new byte,
            // and the next poll returns at once.
            while (sigchldPipe[0] >= 0 && read(sigchldPipe[0], junk, sizeof junk) > 0) {
            }
            reap();
        }
        std::lock_guard<std::mutex> g(impl->mu);
        impl->reaperRunning = 0;
        impl->cv.notify_all();
    });
    // Nobody joins the thread; endReaper() waits on cv instead, which allows a time limit.
    impl->reaper->detach();
    return 0;
}

void ProcessMgr::endReaper() {
    ProcessMgr* m = g_reaper_owner;
    if (m == nullptr || t_reaper_thread) return;
    m->impl->reaperStop = 1;
    onSigchld(SIGCHLD);   // wakes its wait
    std::unique_lock<std::mutex> g(m->impl->mu);
    m->impl->cv.wait_for(g, std::chrono::milliseconds(Thread::END_WAIT_MS),
                         [m] { return m->impl->reaperRunning == 0; });
}

// Works in two stages. Statuses are taken and handles leave the table under mu; the handles are
// told after mu is free, because terminated() may start another child, which locks mu again, and
// mu is not recursive. Returns the number of handles told.
int ProcessMgr::reap() {
    std::vector<std::pair<Process*, std::pair<int, struct rusage>>> ended;
    {
        std::lock_guard<std::mutex> g(impl->mu);
        for (;;) {
            int st = 0;
            struct rusage ru;
            memset(&ru, 0, sizeof ru);
            // Waits for any child of the process, also those started without a Process. Their
            // status is only logged, so a waitpid for one of them elsewhere may find it gone.
            pid_t p = wait4(-1, &st, WNOHANG, &ru);
            if (p <= 0) break;
            auto it = impl->procs.find(p);
            if (it == impl->procs.end()) {
                dprintfx(D_PROC, 0, "Reaped child %d with status %#x (no handle).\n", (int)p, st);
                continue;
            }
            ended.push_back({it->second, {st, ru}});
            impl->procs.erase(it);
        }
    }
    {
        // A handle deleted from its own terminated() enters remove() on this thread and locks
        // dispatch again, hence the recursive mutex.
        std::lock_guard<std::recursive_mutex> d(impl->dispatch);
        for (auto& e : ended) e.first->reaped(e.second.first, e.second.second);
    }
    if (!ended.empty()) {
        // finished is set without mu held. Taking mu before the notify means a waiter that has
        // just found done() false is already asleep and gets the wake-up.
        std::lock_guard<std::mutex> g(impl->mu);
        impl->cv.notify_all();
    }
    return (int)ended.size();
}

void ProcessMgr::forkLock() {
    // Puts the SIGCHLD handler in place before the child exists; mu then stays locked until
    // forkUnlock().
    lock();
    impl->mu.lock();
}
void ProcessMgr::forkUnlock() {
    impl->mu.unlock();
    unlock();
}
// Takes no lock itself: start() calls it between forkLock() and forkUnlock().
void ProcessMgr::add(Process* p) { impl->procs[p->getpid()] = p; }

int ProcessMgr::signalChild(Process* p, int sig, int group) {
    // reap() waits for a child and takes it off the table under this same
    // lock, so a child still listed here has not been waited for: its pid
    // is still its own.
    std::lock_guard<std::mutex> g(impl->mu);
    const pid_t pid = p->getpid();
    auto it = impl->procs.find(pid);
    if (it == impl->procs.end() || it->second != p) { errno = ESRCH; return -1; }
    // The group is signalled only when the child leads it. Child 500 in group 500 gets kill(-500);
    // in group 400, which may be the caller's own, it gets kill(500).
    return ::kill(group && getpgid(pid) == pid ? -pid : pid, sig);
}

int ProcessMgr::signalDescendant(Process* p, pid_t target, int sig, int group) {
    std::lock_guard<std::mutex> g(impl->mu);
    const pid_t pid = p->getpid();
    auto it = impl->procs.find(pid);
    // Targets of 1 and below are refused: 1 is init, and kill() reads 0 and negative numbers as
    // groups.
    if (it == impl->procs.end() || it->second != p || target <= 1) { errno = ESRCH; return -1; }
    if (target == pid) return ::kill(group && getpgid(pid) == pid ? -pid : pid, sig);
    const int fd = (int)syscall(SYS_pidfd_open, target, 0);
    if (fd < 0) return -1;
    // The parents are read while target is held: should it end and its
    // pid be taken meanwhile, the signal through the pidfd fails.
    int below = 0;
    pid_t at = target;
    // Climbs the parents until pid is met. For child 500 and target 520, whose parent 510 is a
    // child of 500, the second turn sets below. Reaching pid 1, an unreadable stat file or 64
    // levels counts as no descendant.
    for (int depth = 0; depth < 64 && at > 1 && !below; depth++) {
        _ProcInfo info;
        if (!readProcessStat(at, info)) break;
        below = info.ppid == pid;
        at = info.ppid;
    }
    int rc = -1;
    if (!below) {
        errno = ESRCH;
    } else if (group && getpgid(target) == target) {
        // A group's id stays its leader's while the leader lives: the
        // leader is looked at through the pidfd first.
        rc = (int)syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0 ? ::kill(-target, sig) : -1;
    } else {
        rc = (int)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    }
    // close() may change errno, which the caller needs from the signal call.
    const int e = errno;
    close(fd);
    errno = e;
    return rc;
}

void ProcessMgr::remove(Process* p) {
    std::lock_guard<std::recursive_mutex> d(impl->dispatch);
    std::lock_guard<std::mutex> g(impl->mu);
    // Compares handles instead of looking up the pid, since the number of a reaped child may by
    // now belong to another handle's child.
    for (auto it = impl->procs.begin(); it != impl->procs.end(); ++it)
        if (it->second == p) { impl->procs.erase(it); break; }
}

void ProcessMgr::waitAndReap(int timeoutMs) { waitAndReap(timeoutMs, nullptr); }

void ProcessMgr::waitAndReap(int timeoutMs, const Process* p) {
    {
        // The wait gives the thread control up: the table it looks at is
        // guarded by the manager's own lock, and a child may run for
        // minutes. The control is taken back (after that lock is let go)
        // before reap(), whose terminated() calls and event posts touch
        // their owners' state.
        ControlGivenUp off;
        std::unique_lock<std::mutex> l(impl->mu);
        // With a handle, the wait ends early once another thread's reap() has finished it; an end
        // that happened before the wait began is seen too, since the condition is tested first.
        if (p)
            impl->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [p] { return p->done() != 0; });
        else
            impl->cv.wait_for(l, std::chrono::milliseconds(timeoutMs));
    }
    reap();
}

// ---- Process ----

struct Process::Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    // An owned malloc'ed array, filled before the fork because a child of a threaded process must
    // not do group lookups.
    gid_t* groups = nullptr;
    int ngroups = 0;
    string name;
    ~Identity() { free(groups); }
};

namespace {

// Indexed by the ST_ values below, so both lists must keep the same order; exec_failure() also
// compares these texts.
const char* const childSteps[] = {"fork", "dup2", "setrlimit", "setgroups", "setgid", "setuid",
                                  "identity check", "chdir", "initialize", "exec"};
enum { ST_FORK, ST_DUP, ST_LIMIT, ST_SETGROUPS, ST_SETGID, ST_SETUID, ST_VERIFY, ST_CHDIR, ST_INIT, ST_EXEC };

// Sends the error and the step to start(), with EIO in place of a zero error. _exit skips the exit
// handlers and stdio buffers inherited from the parent, which would otherwise run or be flushed
// twice.
[[noreturn]] void childFail(int fd, int step, int err) {
    int msg[2] = {err ? err : EIO, step};
    ssize_t rc = write(fd, msg, sizeof msg);
    (void)rc;
    _exit(127);
}

void closeFrom(int lo, int hi) {
#ifdef SYS_close_range
    if (lo <= hi && syscall(SYS_close_range, (unsigned)lo, (unsigned)hi, 0) == 0) return;
#endif
    struct rlimit rl;
    int top = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
        top = (int)rl.rlim_cur;
    // Callers pass 0x7fffffff for "to the end"; with a soft limit of 1024 the loop stops at 1024
    // instead of making two billion calls.
    if (hi > top) hi = top;
    for (int fd = lo; fd <= hi; fd++) close(fd);
}
}  // namespace

Process::Process()
    : pid(-1), status(0), finished(0), event(nullptr), ident(nullptr), directory(nullptr), nlimits(0),
      lastPath(nullptr) {
    memset(&ru, 0, sizeof ru);
    ProcessMgr::instance();
}

Process::~Process() {
    // A child still running is not stopped; it only leaves the table, and its end is later logged
    // as having no handle.
    if (pid > 0) ProcessMgr::instance()->remove(this);
    delete ident;
    free(directory);
}

int Process::done() const {
    // Pairs with the release store in reaped(): a thread that reads 1 here also sees the status
    // and usage stored before it.
    return __atomic_load_n(&finished, __ATOMIC_ACQUIRE);
}

int Process::setUser(const char* user, gid_t gid) {
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    if (getpwnam_kw(user, &pw, &buf, &size) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 12, "%1$s: 2512-981 The user %2$s is not known on this machine.\n",
                 dprintf_command(), user ? user : "");
        free(buf);
        return -1;
    }
    uid_t uid = pw.pw_uid;
    // A gid of -1 stands for the login group of the password entry.
    gid_t g = gid == (gid_t)-1 ? pw.pw_gid : gid;
    free(buf);
    return setIds(uid, g, user);
}

int Process::setIds(uid_t uid, gid_t gid, const char* name) {
    Identity* id = new Identity;
    id->uid = uid;
    id->gid = gid;
    id->name = name ? name : "";
    if (name && *name) {
        id->ngroups = kw_getUserGroups(name, gid, &id->groups);
        if (id->ngroups < 0) { delete id; return -1; }
    } else {
        // Without a name the list holds gid alone, so the child does not keep the parent's
        // supplementary groups.
        id->groups = (gid_t*)malloc(sizeof(gid_t));
        if (!id->groups) { delete id; return -1; }
        id->groups[0] = gid;
        id->ngroups = 1;
    }
    // The old identity goes only when the new one is complete; a failure above leaves it in force.
    delete ident;
    ident = id;
    return 0;
}

void Process::setDirectory(const char* dir) {
    free(directory);
    directory = dir ? strdup(dir) : nullptr;
}

int Process::setLimit(int resource, rlim_t soft, rlim_t hard) {
    if (nlimits >= (int)(sizeof limits / sizeof limits[0])) return -1;
    limits[nlimits++] = Limit{resource, soft, hard};
    return 0;
}

// Returns only when the exec fails. path is used as given, with no PATH search, and a null envp
// passes on the current environment.
int Process::execIt(const char* path, char* const argv[], char* const envp[]) {
    if (envp) return execve(path, argv, envp);
    return execv(path, argv);
}

void Process::init_failure(int err) {
    dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 10, "%1$s: 2512-979 Cannot start %2$s: %3$s failed, errno = %4$d [%5$s].\n",
             dprintf_command(), lastPath ? lastPath : "a child process", "fork", err, strerror(err));
}

void Process::exec_failure(int err, const char* step) {
    // The identity steps get their own message, which names the user and the ids.
    if (ident && (!strcmp(step, "setgroups") || !strcmp(step, "setgid") || !strcmp(step, "setuid") ||
                  !strcmp(step, "identity check"))) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 9,
                 "%1$s: 2512-978 Cannot switch to user %2$s (uid %3$d, gid %4$d): %5$s failed, errno = %6$d [%7$s].\n",
                 dprintf_command(), ident->name.chars(), (int)ident->uid, (int)ident->gid, step, err,
                 strerror(err));
        return;
    }
    dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 10, "%1$s: 2512-979 Cannot start %2$s: %3$s failed, errno = %4$d [%5$s].\n",
             dprintf_command(), lastPath ? lastPath : "a child process", step, err, strerror(err));
}

// Runs in the child. An entry of -1 in want leaves that standard descriptor as inherited.
void Process::set_up_fds(const int want[3], int reportFd) {
    int moved[3] = {-1, -1, -1};
    // Copies go to 3 or above first, so no source is overwritten before use: for {1, 0, -1}, a
    // direct dup2(1, 0) would destroy the old 0 that 1 still needs. dup2 then clears close-on-exec
    // on the final descriptors.
    for (int i = 0; i < 3; i++)
        if (want[i] >= 0 && (moved[i] = fcntl(want[i], F_DUPFD_CLOEXEC, 3)) < 0)
            childFail(reportFd, ST_DUP, errno);
    for (int i = 0; i < 3; i++)
        if (moved[i] >= 0 && dup2(moved[i], i) < 0) childFail(reportFd, ST_DUP, errno);
    // Everything but the report pipe is closed: with reportFd 7, first 3 to 6, then 8 upwards.
    if (reportFd > 3) closeFrom(3, reportFd - 1);
    closeFrom(reportFd + 1, 0x7fffffff);
}

int Process::start(SynchronizationEvent* ev, const int fds[3], const char* path, char* const argv[],
                   char* const envp[], int execute) {
    // A handle can be used again once its previous child has been reaped.
    if (pid > 0 && !done()) { errno = EBUSY; return -1; }
    if (execute && (!path || !argv || !argv[0])) { errno = EINVAL; return -1; }
    ProcessMgr* mgr = ProcessMgr::instance();
    lastPath = path;
    int errPipe[2];
    // Close-on-exec is what signals success: the exec closes the child's write end and the parent
    // reads end of file.
    if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
    event = ev;
    status = 0;
    __atomic_store_n(&finished, 0, __ATOMIC_RELEASE);
    memset(&ru, 0, sizeof ru);
    int want[3] = {fds ? fds[0] : -1, fds ? fds[1] : -1, fds ? fds[2] : -1};
    pid_t child;
    {
        // The manager cannot reap between the fork and add(), so no child
        // ends unnoticed.
        mgr->forkLock();
        // Every signal is blocked across the fork: the child must not run
        // the parent's handlers, nor take a signal's default action before
        // its program can handle it (a stop signal would leave it stopped).
        sigset_t all, parentMask, childMask;
        sigfillset(&all);
        startMask(&childMask);
        pthread_sigmask(SIG_SETMASK, &all, &parentMask);
        child = fork();
        if (child == 0) {
            // ---- the child: async-signal-safe calls only ----
            int w = errPipe[1];
            struct sigaction dfl;
            memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            // The handlers are reset while all signals are still blocked; only then is the child's
            // mask set.
            for (int s = 1; s < NSIG; s++)
                if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
            sigprocmask(SIG_SETMASK, &childMask, nullptr);
            set_up_fds(want, w);
            // Limits come before the identity change, while the child still has the parent's
            // privileges, which raising a hard limit needs.
            for (int i = 0; i < nlimits; i++) {
                struct rlimit rl = {limits[i].soft, limits[i].hard};
                if (setrlimit(limits[i].resource, &rl) != 0) childFail(w, ST_LIMIT, errno);
            }
            if (ident) {
                bool same = getuid() == ident->uid && geteuid() == ident->uid &&
                            getgid() == ident->gid && getegid() == ident->gid;
                if (!same || geteuid() == 0) {
                    // The order is fixed: groups, then gid, then uid, because setuid gives up the
                    // privilege the other two need.
                    if (setgroups((size_t)ident->ngroups, ident->groups) != 0) {
                        if (!(same && errno == EPERM)) childFail(w, ST_SETGROUPS, errno);
                    }
                    if (setgid(ident->gid) != 0) childFail(w, ST_SETGID, errno);
                    if (setuid(ident->uid) != 0) childFail(w, ST_SETUID, errno);
                }
                // Verify: real and effective ids are the user's, and a
                // process that was root cannot get root back.
                if (getuid() != ident->uid || geteuid() != ident->uid || getgid() != ident->gid ||
                    getegid() != ident->gid)
                    childFail(w, ST_VERIFY, EPERM);
                if (ident->uid != 0 && setuid(0) == 0) childFail(w, ST_VERIFY, EPERM);
            }
            // Comes after the identity change, so the user's own permissions decide whether the
            // directory can be entered.
            if (directory && chdir(directory) != 0) childFail(w, ST_CHDIR, errno);
            int irc = initialize();
            if (irc != 0) childFail(w, ST_INIT, irc);
            if (!execute) {
                // No exec will close the pipe here, so this close tells the parent that the start
                // succeeded. Only the low 8 bits of child_main()'s result are passed on: 256 ends
                // as 0.
                close(w);
                _exit(child_main() & 0xff);
            }
            execIt(path, argv, envp);
            childFail(w, ST_EXEC, errno);
        }
        pthread_sigmask(SIG_SETMASK, &parentMask, nullptr);
        if (child > 0) {
            pid = child;
            mgr->add(this);
        }
        mgr->forkUnlock();
    }
    if (child < 0) {
        int e = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        pid = -1;
        init_failure(e);
        lastPath = nullptr;
        errno = e;
        return -1;
    }
    // The parent's own write end must go first, or the read below would never see end of file.
    close(errPipe[1]);
    int msg[2];
    size_t got = 0;
    // Ends with 0 bytes when the child got through its set-up, or with both integers when a step
    // failed.
    while (got < sizeof msg) {
        ssize_t n = read(errPipe[0], (char*)msg + got, sizeof msg - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(errPipe[0]);
    if (got == sizeof msg) {
        int e = msg[0];
        int step = msg[1] >= 0 && msg[1] <= ST_EXEC ? msg[1] : ST_EXEC;
        exec_failure(e, childSteps[step]);
        lastPath = nullptr;
        // The child is already exiting with 127. Reaping it here leaves the handle finished and
        // ready for another start; errno is set afterwards because the wait may change it.
        wait_for_child(-1);
        errno = e;
        return -1;
    }
    lastPath = nullptr;
    return 0;
}

int Process::spawnve(SynchronizationEvent* ev, const int fds[3], const char* path, char* const argv[],
                     char* const envp[]) {
    return start(ev, fds, path, argv, envp, 1);
}

int Process::spawnv(SynchronizationEvent* ev, const int fds[3], const char* path, char* const argv[]) {
    return start(ev, fds, path, argv, nullptr, 1);
}

// The arguments must end with a null char pointer. The copies in args need to last only until
// start() returns, as the child has its own memory.
int Process::spawnl(SynchronizationEvent* ev, const int fds[3], const char* path, const char* arg0, ...) {
    ArgList args;
    va_list ap;
    va_start(ap, arg0);
    for (const char* a = arg0; a; a = va_arg(ap, const char*))
        if (args.add(a) != 0) { va_end(ap); errno = ENOMEM; return -1; }
    va_end(ap);
    return start(ev, fds, path, args.argv(), nullptr, 1);
}

int Process::forkOnly(SynchronizationEvent* ev) { return start(ev, nullptr, nullptr, nullptr, nullptr, 0); }

int Process::forkOnly(SynchronizationEvent* ev, const int fds[3]) {
    return start(ev, fds, nullptr, nullptr, nullptr, 0);
}

// Returns the error number, not -1, on failure. If start() fails, pipes is set to nulls; if a pipe
// cannot be made, it is left untouched.
int Process::open(SynchronizationEvent* ev, FileDesc* pipes[3], const char* path, char* const argv[]) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return errno ? errno : -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        close(in[0]); close(in[1]);
        errno = e;
        return e ? e : -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        errno = e;
        return e ? e : -1;
    }
    int fds[3] = {in[0], out[1], err[1]};
    int rc = start(ev, fds, path, argv, nullptr, 1);
    int e = errno;
    // The child has its own copies of these ends. If the parent kept out[1] or err[1], its reads
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]); close(out[0]); close(err[0]);
        pipes[0] = pipes[1] = pipes[2] = nullptr;
        errno = e;
        return e ? e : -1;
    }
    pipes[0] = new FileDesc(in[1]);
    pipes[1] = new FileDesc(out[0]);
    pipes[2] = new FileDesc(err[0]);
    return 0;
}

int Process::reportStdErr(FileDesc* fd, const char* label, int log, string& text) {
    if (!fd) {
        errno = EBADF;
        return -1;
    }
    std::string got;
    long long total = 0;
    char buf[4096];
    int rc = 0;
    for (;;) {
        int n = fd->read(buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            rc = -1;
            break;
        }
        total += n;
        // Reading goes on after the limit so the child does not block on a full pipe. With room
        // for 100 more bytes and 4096 read, 100 are kept and 4096 counted.
        size_t room = got.size() < (size_t)REPORT_STDERR_MAX ? (size_t)REPORT_STDERR_MAX - got.size() : 0;
        got.append(buf, (size_t)n < room ? (size_t)n : room);
    }
    // The text is handed on as a C string below, which a zero byte would cut short.
    for (char& c : got)
        if (c == '\0') c = '?';
    text += string(got.c_str());
    if (log && !got.empty()) {
        const char* name = label ? label : "";
        size_t p = 0;
        while (p < got.size()) {
            size_t e = got.find('\n', p);
            if (e == std::string::npos) e = got.size();
            std::string line = got.substr(p, e - p);
            // Control characters from the child must not disturb the log; a tab becomes a blank,
            // others a question mark.
            for (char& c : line)
                if ((unsigned char)c < 0x20 || c == 0x7f) c = c == '\t' ? ' ' : '?';
            dprintfx(D_ALWAYS, 0, "%s: %s\n", name, line.c_str());
            p = e + 1;
        }
    }
    if (rc < 0) return -1;
    return total > 0x7fffffff ? 0x7fffffff : (int)total;
}

int Process::kill(int sig) {
    // A quick refusal only; signalChild() checks again under the lock, as the child may be reaped
    // in between.
    if (pid <= 0 || done()) { errno = ESRCH; return -1; }
    return ProcessMgr::instance()->signalChild(this, sig);
}

int Process::killGroup(int sig) {
    if (pid <= 0 || done()) { errno = ESRCH; return -1; }
    return ProcessMgr::instance()->signalChild(this, sig, 1);
}

int Process::killDescendant(pid_t target, int sig, int group) {
    if (pid <= 0 || done()) { errno = ESRCH; return -1; }
    return ProcessMgr::instance()->signalDescendant(this, target, sig, group);
}

// Returns 1 when the child has ended, 0 when the time is up and -1 when none was started. A
// negative timeout waits without limit; 0 looks once.
int Process::wait_for_child(int timeoutMs) {
    if (pid <= 0) return -1;
    ProcessMgr* mgr = ProcessMgr::instance();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        mgr->reap();
        if (done()) return 1;
        // The condition variable is notified only by another thread's reap(). Without one, the end
        // is found at the next slice: a timeout of 50 waits about 20, 20 and 10 ms.
        int slice = 20;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return 0;
            if (left < slice) slice = (int)left;
        }
        mgr->waitAndReap(slice, this);
        if (done()) return 1;
    }
}

void Process::reaped(int wstatus, const struct rusage& usage) {
    status = wstatus;
    ru = usage;
    // Finished before the event is posted: a waiter woken by it may start
    // the next child on this handle at once. terminated() comes last: an
    // owner may delete the process from it, so nothing here touches the
    // object afterwards.
    __atomic_store_n(&finished, 1, __ATOMIC_RELEASE);
    if (event) event->post_ready();
    terminated();
}

int kw_run_program(const char* path, char* const argv[], char* const envp[], const char* input,
                   size_t len, int timeoutMs, int* wstatus) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fds[3] = {in[0], devnull, devnull};
    Process p;
    int rc = p.spawnve(nullptr, fds, path, argv, envp);
    int e = errno;
    close(in[0]);
    if (devnull >= 0) close(devnull);
    if (rc != 0) {
        close(in[1]);
        errno = e;
        return -1;
    }
    // A program that stops reading must not raise SIGPIPE in this thread.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const char* q = input;
    size_t left = input ? len : 0;
    while (left > 0) {
        ssize_t n = write(in[1], q, left);
        if (n < 0 && errno == EINTR) continue;
        // A program that closes its input early is no error here; its exit status tells the
        // outcome.
        if (n <= 0) break;
        q += n;
        left -= (size_t)n;
    }
    close(in[1]);
    struct timespec zero = {0, 0};
    // Takes a SIGPIPE left pending by the writes, which would otherwise be delivered when the old
    // mask returns.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (p.wait_for_child(timeoutMs) != 1) {
        // The child is killed and reaped before p goes out of scope, so neither a running program
        // nor a zombie stays behind.
        p.kill(SIGKILL);
        p.wait_for_child(-1);
        errno = ETIMEDOUT;
        return -1;
    }
    if (wstatus) *wstatus = p.waitStatus();
    return 0;
}

void Status::accumRusage(Process* p)
{
    if (p != nullptr)
        accumRusage(p->usage());
}
