// Child processes: Process (one child) and ProcessMgr (forks, reaps).
//
// Conventions:
// - A program is always run from a path and an argument vector; nothing
//   is ever joined into a command line for a shell, so blanks, quotes, ";",
//   "$(...)" and the like in an argument reach the program unchanged.
// - Everything that may allocate or read files (user and group lookups,
//   building argv and envp) happens in the parent before fork; the child
//   only calls async-signal-safe system calls: it sets up its descriptors,
//   resets signal handling, switches identity (setgroups, setgid, setuid,
//   in that order, each checked, and afterwards verified), changes
//   directory and execs. A daemon thread never changes its own uid.
// - A failure in the child before the program runs (identity switch,
//   directory, exec) is reported back through a close-on-exec pipe, so the
//   spawn call itself fails with that errno.
// - Children are reaped by the process manager only (waitpid on every
//   child, SIGCHLD wakes it), so children whose handle never waits are
//   reaped too. The wait status and resource usage are kept in the
//   Process; its event is posted and terminated() runs on the reaping
//   thread.
#ifndef VORAX_KWAPI_PROCESS_PROCESS_H
#define VORAX_KWAPI_PROCESS_PROCESS_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

class string;
class FileDesc;
class SynchronizationEvent;

// An argument vector under construction. The vector is null-terminated.
class ArgList {
public:
    ArgList();
    ~ArgList();
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;

    // Appends len characters of text (len < 0: the whole text). 0, or -1.
    int add(const char* text, int len = -1);
    // Splits line at blanks and tabs and appends the words (no quoting and
    // no other interpretation). The number of words, or -1.
    int make(const char* line);
    void clear();
    int count() const { return used; }
    char* const* argv() const { return args; }

private:
    char** args;
    int used;
    int cap;
};

class Process {
public:
    Process();
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // -1 before the fork (and after a failed one).
    pid_t getpid() const { return pid; }

    // The three descriptors the child gets as 0, 1 and 2 (-1: inherit this
    // process's own; every other descriptor is closed in the child).
    // Returns 0 when the program runs, -1 with errno when the fork, the
    // preparation in the child or the exec failed. event (may be null) is
    // posted when the child has been reaped.
    int spawnv(SynchronizationEvent* event, const int fds[3], const char* path, char* const argv[]);
    int spawnve(SynchronizationEvent* event, const int fds[3], const char* path, char* const argv[],
                char* const envp[]);
    // Arguments as a list ending with a null pointer (argv[0] first).
    int spawnl(SynchronizationEvent* event, const int fds[3], const char* path, const char* arg0, ...);
    // Runs the program with three pipes: pipes[0] writes its standard
    // input, pipes[1] reads its standard output, pipes[2] its standard
    // error (FileDesc objects owned by the caller). 0, or non-zero with errno.
    int open(SynchronizationEvent* event, FileDesc* pipes[3], const char* path, char* const argv[]);

    // Collects what the child wrote on the descriptor (its standard-error
    // pipe) until the end of file, appending it to text; at most
    // REPORT_STDERR_MAX bytes are kept (the rest is read and dropped).
    // With log non-zero every line is also logged as "<label>: <line>",
    // control characters shown as "?". The number of bytes read, or -1
    // when the read failed (what came before is kept).
    enum { REPORT_STDERR_MAX = 65536 };
    int reportStdErr(FileDesc* fd, const char* label, int log, string& text);

    // Sends sig to the child. 0, or -1 with errno (ESRCH once reaped: the
    // process manager has waited for it, and its pid may be another
    // process's already; see ProcessMgr::signalChild).
    int kill(int sig);
    // The same to the child's process group when the child leads one, else
    // to the child: a group's id is its leader's pid, which no other
    // process or group takes while the leader is unreaped.
    int killGroup(int sig);
    // Sends sig to target only while it is this child or one of its
    // descendants (to its process group when group is non-zero and target
    // leads one): for a pid this process did not fork and only heard of.
    // The look up the parents and the signal hold target by a pidfd, and
    // this child is unreaped meanwhile, so neither pid can be another
    // process's. 0, or -1 with errno (ESRCH: not, or no longer, below this
    // child).
    int killDescendant(pid_t target, int sig, int group);
    // Waits until the child has been reaped; timeoutMs < 0 waits without
    // limit. 1 reaped, 0 timed out, -1 no child. A holder of the thread
    // control gives it up while it waits (ProcessMgr::waitAndReap) and
    // holds it again on return.
    int wait_for_child(int timeoutMs = -1);

    // After reaping: the raw wait status and the child's resource usage.
    int done() const;
    int waitStatus() const { return status; }
    const struct rusage& usage() const { return ru; }

    // ---- the identity the child runs as ----
    // Looks the user up now (in the calling thread) and makes the child
    // switch to it: supplementary groups of the user (with gid), gid, uid.
    // gid < 0 takes the user's login group. 0, or -1 (unknown user).
    int setUser(const char* user, gid_t gid = (gid_t)-1);
    // The same from numbers (groups: the user's groups if name is given,
    // else gid alone).
    int setIds(uid_t uid, gid_t gid, const char* name);
    // Directory the child changes to before the exec (null: none).
    void setDirectory(const char* dir);
    // Resource limit the child sets before the exec.
    int setLimit(int resource, rlim_t soft, rlim_t hard);

    // Spawn kinds: 2 the program is given an environment, 8 fork only.
    enum { SPAWN_ENV = 2, SPAWN_FORK = 8 };
    // Forks without exec: the child runs initialize() and child_main(),
    // then ends with its result. 0 in the parent, -1 on failure.
    int forkOnly(SynchronizationEvent* event);
    // The same with the three descriptors the child gets as 0, 1 and 2
    // (-1: inherit; every other descriptor is closed in the child).
    int forkOnly(SynchronizationEvent* event, const int fds[3]);

    // Called by the process manager when the child has been reaped.
    void reaped(int wstatus, const struct rusage& usage);

protected:
    // Runs in the child just before the exec (async-signal-safe calls
    // only when the parent has threads). Non-zero stops the exec: the
    // spawn fails with that value as errno.
    virtual int initialize() { return 0; }
    // The signals the child starts its program with blocked (none by
    // default). The child runs with every signal blocked from the fork
    // until its signal dispositions are back to their defaults; then its
    // mask becomes this set, which the exec keeps.
    virtual void startMask(sigset_t* mask) { sigemptyset(mask); }
    // The exec itself; the default is execve (execv when envp is null).
    virtual int execIt(const char* path, char* const argv[], char* const envp[]);
    // In the parent: the fork failed (errno).
    virtual void init_failure(int err);
    // In the parent: the child could not be prepared or exec'ed (errno and
    // the step that failed).
    virtual void exec_failure(int err, const char* step);
    // After the reaping, on the reaping thread, once the process is
    // finished and its event posted; the last use of the object by the
    // reaper, so an owner may delete it here.
    virtual void terminated() {}
    // Body of a forkOnly child; its result is the exit status.
    virtual int child_main() { return 0; }
    // In the child (async-signal-safe): the descriptors in want (-1:
    // inherit) become 0, 1 and 2, and every other descriptor except
    // reportFd is closed. A failure is reported through reportFd and ends
    // the child.
    void set_up_fds(const int want[3], int reportFd);

private:
    int start(SynchronizationEvent* event, const int fds[3], const char* path, char* const argv[],
              char* const envp[], int execute);

    pid_t pid;
    int status;
    int finished;
    struct rusage ru;
    SynchronizationEvent* event;
    struct Identity;
    Identity* ident;
    char* directory;
    struct Limit { int resource; rlim_t soft, hard; };
    Limit limits[8];
    int nlimits;
    const char* lastPath;   // the program being started, for messages
};

// The process manager: one per process, created on first use.
//
// Who reaps: a daemon that starts children from many threads (the
// master with its daemons) calls startReaper(), whose thread reaps as
// SIGCHLD arrives (and at least once a second, so a SIGCHLD that another
// part of the program blocks never leaves a child unreaped). A program
// with its own event loop (the starter) never starts it; it watches
// notifyFd() and calls reap() itself. Either way only the manager waits
// for children. The reaper ends with the process's other library threads
// (Thread::end_threads), before the static objects go.
class ProcessMgr {
public:
    static ProcessMgr* instance();
    virtual ~ProcessMgr();

    // ---- hooks, in order ----
    // Installs the SIGCHLD handler once (later calls do nothing).
    virtual void init();
    // Taken around every fork: makes sure init has run.
    virtual void lock();
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // 1 once init has run.
    int initialized() const;

    int startReaper();
    // Descriptor readable after SIGCHLD (read and discard its bytes).
    int notifyFd() const;
    // Reaps every child that has ended; a child the manager does not know
    // is reaped and forgotten. Returns the number reaped.
    int reap();

    // Used by Process: forkLock (which calls lock first) is held across
    // fork and add(p).
    void forkLock();
    void forkUnlock();
    void add(Process* p);
    void remove(Process* p);
    // Sends sig to p's child unless it has been reaped (-1, ESRCH): the
    // test and the signal are made under the lock that reap() holds from
    // its waitpid until the child is off the manager's table, so a pid is
    // never signalled after its child was waited for. The lock is held
    // only across non-blocking calls (the reap's WNOHANG wait, a fork, the
    // signal), never across a blocking wait.
    // With group non-zero the signal goes to the child's group when the
    // child leads one.
    int signalChild(Process* p, int sig, int group = 0);
    // The same for a descendant of p's child (Process::killDescendant).
    int signalDescendant(Process* p, pid_t target, int sig, int group);
    // Waits for SIGCHLD or timeoutMs (bounded), then reaps. The calling
    // thread gives the thread control up for the wait and takes it back
    // before it reaps, so the reaped children's terminated() and event
    // posts run as they would have without the wait.
    void waitAndReap(int timeoutMs);
    // The same, ending early once p has ended: its end is looked at under
    // the lock the reaping thread notifies under, so an end reaped by
    // another thread just before the wait begins is not slept through.
    void waitAndReap(int timeoutMs, const Process* p);

protected:
    ProcessMgr();

private:
    struct Impl;
    Impl* impl;
    // The process's end (Thread::end_threads): the reaper thread ends.
    static void endReaper();
};

// Runs path with argv (and envp, or this process's environment when
// null), writes len bytes of input to its standard input and closes it;
// its standard output and error go to /dev/null. Waits at most timeoutMs
// for it to end (then kills it). 0 when it ran to its end (*wstatus: the
// wait status); -1 with errno when it could not be started or was killed
// for taking too long (ETIMEDOUT).
int kw_run_program(const char* path, char* const argv[], char* const envp[], const char* input,
                   size_t len, int timeoutMs, int* wstatus);

#endif
