// One daemon the master supervises: the child process, its parameters,
// its restart count and its supervising thread.
//
// A DaemonProcess is shared by reference count between the master's daemon
// table, its supervising thread and a pass that stops it. The supervising
// thread spawns the program from an argument vector (never a shell), waits
// for the child's end, mails an obituary on a first death and spawns it
// again until the daemon is told to stop or dies more often than its
// restart limit allows.
#ifndef VORAX_DAEMONS_MASTER_MASTER_DAEMON_PROCESS_H
#define VORAX_DAEMONS_MASTER_MASTER_DAEMON_PROCESS_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/process/process.h"

class Master;

// The end of a child, as the process manager posts it.
class DaemonEvent : public SynchronizationEvent {
public:
    DaemonEvent() : posted(1), code(0) {}
    // Posts code 0 unless posted already.
    void post_ready() override { post(0); }
    void post(int c);
    // Marks the event not posted (posting it first when it was not, so an
    // earlier waiter is released).
    void reset();
    // Waits until posted; the posted code.
    int wait();
    // Waits at most ms; 1 posted, 0 not yet.
    int wait_for(int ms);
    int isPosted();

private:
    std::mutex mtx;
    std::condition_variable cv;
    int posted;
    int code;
};

class DaemonProcess : public Process {
public:
    // Why supervision ended.
    enum daemon_term_rc { TERM_STOPPED = 0, TERM_SPAWN_FAILED = 1, TERM_RESTART_LIMIT = 2 };

    explicit DaemonProcess(int index);
    ~DaemonProcess() override;

    // A new object of the daemon's kind (reference count 0) for a daemon
    // index of the master's table (Master::daemon_index), or null for an
    // index outside 0 to 4.
    static DaemonProcess* allocateDaemonProcess(int index);

    // 1 good, -1 bad (0 for the monitor program where others are bad).
    virtual int validate();
    // Spawns the program; the result of the spawn (negative on failure).
    virtual int spawn();
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref();
    // Reads the name, program, log, core directory, communication
    // directory and restart limit.
    virtual void configParms();
    // Called once when supervision ends.
    virtual void endDaemon(int rc);

    // The argument vector of spawn (argv[0] first).
    virtual std::vector<std::string> commandLine() const;

    void startDaemonThread();
    void terminateDaemon();
    void reconfigDaemon();
    void decrementRestartCount();
    // Waits until the child of a stopped daemon has ended.
    void waitTerminated() { terminatedEvent.wait(); }

    int index() const { return kind; }
    int restarts();

    string name;
    string program;
    string logFile;
    string coreDir;
    std::mutex refLock;
    int refCount;
    std::mutex daemonLock;
    DaemonEvent terminatedEvent;
    string commDir;
    int restartLimit;
    int keepRunning;
    int restartCount;

    // The environment every daemon is given (set by the master once).
    static std::vector<std::string> environment;

protected:
    void exec_failure(int err, const char* step) override;
    // The keyword prefix of the daemon's settings ("NEGOTIATOR", ...).
    virtual const char* keyword() const;
    int runDaemon();
    static void startDaemon(DaemonProcess* self);

    int kind;
};

// The daemons of the table. Each reads its parameters under its own
// keyword prefix (keyword()) through the base's configParms.
class CMProcess : public DaemonProcess {
public:
    CMProcess();
};

class ScheddProcess : public DaemonProcess {
public:
    ScheddProcess();
};

class StartdProcess : public DaemonProcess {
public:
    StartdProcess();
    void configParms() override;
    int validate() override;
    std::vector<std::string> commandLine() const override;
    int drainedStart;
};

class KbddProcess : public DaemonProcess {
public:
    KbddProcess();
};

class GSmonitorProcess : public DaemonProcess {
public:
    GSmonitorProcess();
    int validate() override;
    void endDaemon(int rc) override;
};

// The starter program: not a daemon of the table; it is only validated
// with the execution daemon.
class StarterProcess : public DaemonProcess {
public:
    StarterProcess();
};

// The daemon's name: its argv[0] and its label in logs and mail (the
// daemon indices, then 5 for the starter program).
const char* daemon_name(int index);

// The rule that combines validation results: while the running result is
// 1 it takes the next; once 0 only a negative one replaces it.
inline int combine_validation(int running, int next)
{
    if (running == 1) return next;
    if (running == 0) return next < 0 ? next : 0;
    return running;
}

#endif
