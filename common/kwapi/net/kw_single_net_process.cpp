/*
 * Runs timers, signal handlers, child reaping and descriptor callbacks from one poll loop, so they
 * share the maps without locks. run_once fires the due timers, then polls the signal pipe, the
 * child notify descriptor and the watches. stop only sets a flag: run_once tests it between
 * callbacks and dispatcher before each round. KwSingleNetProcess::main sets up the process and
 * returns early on a nonzero result from initialize or config.
 */
#include "kwapi/net/kw_single_net_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "kwapi/process/process.h"

namespace {

long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The write end of the pipe, kept where the static onSignal can reach it without going through the
// instance; -1 until ensurePipe succeeds.
int g_sigWrite = -1;

}  // namespace

SingleThread& SingleThread::instance()
{
    static SingleThread* one = new SingleThread();
    return *one;
}

SingleThread::SingleThread() : nextTimer(1), stopRequested(0), stopStatus(0)
{
    sigPipe[0] = sigPipe[1] = -1;
}

void SingleThread::ensurePipe()
{
    if (sigPipe[0] >= 0)
        return;
    // Non-blocking matters at both ends: drainSignals reads until the pipe is empty without
    // hanging, and a full pipe cannot block onSignal.
    if (pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) == 0)
        g_sigWrite = sigPipe[1];
}

void SingleThread::onSignal(int sig)
{
    // write may change errno, and the interrupted code may be about to test its own value.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_sigWrite >= 0) {
        ssize_t n = write(g_sigWrite, &b, 1);
        (void)n;
    }
    errno = saved;
}

int SingleThread::register_fd(int fd, FdCallback cb, void* arg)
{
    if (fd < 0 || !cb)
        return -1;
    watches[fd] = Watch{cb, arg};
    return 0;
}

void SingleThread::unregister_fd(int fd)
{
    watches.erase(fd);
}

int SingleThread::fd_registered(int fd) const
{
    return watches.count(fd) ? 1 : 0;
}

int SingleThread::add_timer(int ms, TimerCallback cb, void* arg)
{
    if (ms < 0)
        ms = 0;
    int id = nextTimer++;
    timers[id] = TimerEntry{monotonic_ms() + ms, cb, arg};
    return id;
}

int SingleThread::cancel_timer(int id)
{
    return timers.erase(id) ? 1 : 0;
}

int SingleThread::timer_armed(int id) const
{
    return timers.count(id) ? 1 : 0;
}

int SingleThread::register_signal_handler(int sig, SignalHandler handler)
{
    // The pipe has to exist before sigaction installs onSignal, or an early signal would find no
    // descriptor to write to.
    ensurePipe();
    if (sigPipe[0] < 0)
        return -1;
    handlers[sig] = handler;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

void SingleThread::drainSignals()
{
    unsigned char buf[64];
    for (;;) {
        ssize_t n = read(sigPipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && !stopRequested; ++i) {
            auto it = handlers.find(buf[i]);
            if (it != handlers.end() && it->second)
                it->second(buf[i]);
        }
    }
}

int SingleThread::run_once(int timeoutMs)
{
    ensurePipe();
    int ran = 0;
    long long now = monotonic_ms();
    // Timers that are due run first, in the order of their due time.
    for (;;) {
        // Timer ids start at 1, so 0 can mean that none is due. The map is searched afresh after
        // each callback, which may have added or cancelled timers; on equal due times the lower id
        // wins.
        int dueId = 0;
        long long dueAt = 0;
        for (auto& t : timers) {
            if (t.second.due <= now && (dueId == 0 || t.second.due < dueAt)) {
                dueId = t.first;
                dueAt = t.second.due;
            }
        }
        if (dueId == 0 || stopRequested)
            break;
        // The entry is copied and erased before the call, so the callback can arm a new timer and
        // sees its own id as no longer armed.
        TimerEntry e = timers[dueId];
        timers.erase(dueId);
        e.cb(e.arg);
        ++ran;
    }
    if (stopRequested)
        return ran;
    int wait = timeoutMs;
    now = monotonic_ms();
    for (auto& t : timers) {
        long long left = t.second.due - now;
        if (left < 0)
            left = 0;
        // The nearest timer shortens the wait: with no limit (-1) and timers 200 and 50 ms away,
        // poll waits 50; with a limit of 30 it waits 30.
        if (wait < 0 || left < wait)
            wait = static_cast<int>(left);
    }
    // Once a timer has run, poll only looks at what is ready, so the caller gets its count without
    // delay.
    if (ran > 0)
        wait = 0;
    std::vector<struct pollfd> fds;
    fds.push_back({sigPipe[0], POLLIN, 0});
    int childFd = ProcessMgr::instance()->notifyFd();
    if (childFd >= 0)
        fds.push_back({childFd, POLLIN, 0});
    // Slot 0 is the signal pipe and slot 1 the child descriptor if there is one, so the watches
    // begin at 1 or 2.
    size_t firstWatch = fds.size();
    for (auto& w : watches)
        fds.push_back({w.first, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), wait);
    if (n <= 0)
        return ran;
    if (fds[0].revents)
        drainSignals();
    if (childFd >= 0 && fds[1].revents && !stopRequested) {
        char buf[64];
        while (read(childFd, buf, sizeof buf) > 0) {
        }
        ran += ProcessMgr::instance()->reap();
    }
    for (size_t i = firstWatch; i < fds.size() && !stopRequested; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            continue;
        auto it = watches.find(fds[i].fd);
        if (it == watches.end())
            continue;   // unregistered by an earlier callback of this round
        // Erasing before the call lets a registration made inside the callback survive for the
        // next round.
        Watch w = it->second;
        watches.erase(it);
        w.cb(w.arg);
        ++ran;
    }
    return ran;
}

int SingleThread::dispatcher()
{
    while (!stopRequested)
        run_once(-1);
    return stopStatus;
}

void SingleThread::stop(int status)
{
    stopStatus = status;
    stopRequested = 1;
}

void SingleThread::reset()
{
    watches.clear();
    timers.clear();
    stopRequested = 0;
    stopStatus = 0;
}

// ---------------------------------------------------------------------

KwSingleNetProcess::KwSingleNetProcess() : loopStatus(0) {}

KwSingleNetProcess::~KwSingleNetProcess() {}

int KwSingleNetProcess::main(int argc, char** argv)
{
    // Set before any hook runs, because sigHandler finds the process through this pointer.
    theNetProcess = this;
    int rc = initialize(argc, argv);
    if (rc != 0)
        return rc;
    rc = config();
    if (rc != 0)
        return rc;
    init_userid();
    init_printer();
    set_sigs();
    startThreads();
    return loopStatus;
}

void KwSingleNetProcess::shutdown()
{
    SingleThread::instance().stop(loopStatus);
}

void KwSingleNetProcess::sigHandler(int sig)
{
    // The cast gives null when no process is set or it is of another kind; the signal is then
    // ignored.
    KwNetProcess* p = dynamic_cast<KwNetProcess*>(NetProcess::theNetProcess);
    if (!p)
        return;
    switch (sig) {
    case SIGHUP: p->handleSighup(); break;
    case SIGINT: p->handleSigint(); break;
    case SIGQUIT: p->handleSigquit(); break;
    case SIGTERM: p->handleSigterm(); break;
    case SIGTSTP: p->handleSigtstp(); break;
    case SIGUSR1: p->handleSigusr1(); break;
    case SIGUSR2: p->handleSigusr2(); break;
    case SIGCONT: p->handleSigcont(); break;
    case SIGPIPE: p->handleSigpipe(); break;
    default: break;
    }
}
