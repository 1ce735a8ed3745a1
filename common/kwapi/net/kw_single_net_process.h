// The single-threaded process skeleton (the step starter).
//
// SingleThread::dispatcher is one event loop that serves everything the
// process does: descriptors registered with register_fd (each registration
// is good for one readiness: the callback runs once and registers again if
// it wants more), one-shot timers, the signals registered with
// register_signal_handler (delivered through a self-pipe, so a handler runs
// in the loop and never inside the signal) and the reaping of children
// (SIGCHLD wakes the loop, which has the process manager reap and so runs
// each child's terminated() in the loop). Nothing runs at the same time.
//
// KwSingleNetProcess runs the hooks of a single-threaded process in this
// order: initialize, config, init_userid, init_log, set_sigs, startThreads
// (which ends in the dispatcher); main returns the status that exit() or
// stop() left.
#ifndef VORAX_KWAPI_NET_KW_SINGLE_NET_PROCESS_H
#define VORAX_KWAPI_NET_KW_SINGLE_NET_PROCESS_H

#include <csignal>
#include <map>
#include <vector>

#include "kwapi/net/net_process.h"

class SingleThread {
public:
    typedef void (*FdCallback)(void* arg);
    typedef void (*TimerCallback)(void* arg);
    typedef void (*SignalHandler)(int sig);

    static SingleThread& instance();

    // Calls cb(arg) once, in the loop, when fd is readable (or at its end
    // or error). A second registration of the same descriptor replaces the
    // first. 0, or -1 for a negative descriptor.
    int register_fd(int fd, FdCallback cb, void* arg);
    void unregister_fd(int fd);
    int fd_registered(int fd) const;

    // One-shot timer: cb(arg) after ms milliseconds. The timer's id (> 0).
    int add_timer(int ms, TimerCallback cb, void* arg);
    // 1 when the timer was armed, 0 otherwise.
    int cancel_timer(int id);
    int timer_armed(int id) const;

    // Has the loop call handler(sig) after sig arrives. 0, or -1.
    int register_signal_handler(int sig, SignalHandler handler);

    // Runs until stop(); returns the stop status.
    int dispatcher();
    // Serves at most one round of events, waiting at most timeoutMs
    // (-1 without limit). The number of callbacks run.
    int run_once(int timeoutMs);
    void stop(int status);
    int stopped() const { return stopRequested; }

    // Forgets every registration (tests; a forked child).
    void reset();

private:
    SingleThread();
    static void onSignal(int sig);
    void ensurePipe();
    void drainSignals();

    struct Watch { FdCallback cb; void* arg; };
    struct TimerEntry { long long due; TimerCallback cb; void* arg; };
    std::map<int, Watch> watches;
    std::map<int, TimerEntry> timers;
    std::map<int, SignalHandler> handlers;
    int nextTimer;
    int stopRequested;
    int stopStatus;
    int sigPipe[2];
};

class KwSingleNetProcess : public KwNetProcess {
public:
    KwSingleNetProcess();
    ~KwSingleNetProcess() override;

    int main(int argc, char** argv) override;
    // Ends the loop with the status; main returns it.
    void shutdown() override;
    // The single-threaded process's own hook (no log file of its own, only
    // init_log); KwNetProcess's init_printer(mode) stays in scope beside it.
    using KwNetProcess::init_printer;
    virtual int init_printer() { return init_log(); }

    // Trampolines for SingleThread::register_signal_handler: each calls
    // the process's hook of that signal.
    static void sigHandler(int sig);

protected:
    int loopStatus;
};

#endif
