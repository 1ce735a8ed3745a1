// Threads, the running-thread count and the process-wide thread control.
#include "foundation/concurrency/thread.h"

#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/concurrency/interval_timer.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"

namespace {

// A thread started through Thread::start, or one the library adopted.
class KnownThread : public Thread {
public:
    KnownThread(int number, const char* name) { set_identity(number, name); }
};

// The origin thread: the process's thread machinery.
class OriginThread : public Thread {
public:
    constexpr OriginThread() {}
};

// The origin object is never destroyed: a thread still running while the
// process's static objects go asks it who it is.
union OriginStorage {
    constexpr OriginStorage() : origin() {}
    ~OriginStorage() {}
    OriginThread origin;
};
OriginStorage g_origin_storage;
OriginThread& g_origin = g_origin_storage.origin;

// The process-wide thread control token.
#if defined(__SANITIZE_THREAD__)
#define KW_TSAN_CONTROL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KW_TSAN_CONTROL 1
#endif
#endif
#ifdef KW_TSAN_CONTROL
// A thread-checking build keeps the token as a flag under a mutex that is
// held only while the flag changes. Holders give the token up whenever they
// wait for a lock, so taking it while holding a lock cannot deadlock; held
// as a plain mutex, the checker would take every such order for a cycle.
class ControlToken {
public:
    void lock()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return !held; });
        held = true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> g(m);
            held = false;
        }
        cv.notify_one();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
};
// The token is never destroyed: queue and timer threads may still give it
// up while the process exits and its static objects go.
ControlToken& control_token()
{
    static ControlToken* token = new ControlToken;
    return *token;
}
#else
std::mutex& control_token()
{
    static std::mutex* token = new std::mutex;
    return *token;
}
#endif

thread_local Thread* t_current = nullptr;

// Threads waiting for the control, and the grants of the control so far
// (for synchronize).
std::atomic<int> g_control_waiting{0};
std::atomic<unsigned long> g_control_grants{0};

// Registered signal handlers, and the signal thread of the thread
// machinery: the signal itself only writes its number to a pipe.
const int kMaxSignal = 65;
std::atomic<Thread::SignalHandler> g_handlers[kMaxSignal];
std::once_flag g_signal_thread_once;
int g_signal_pipe[2] = {-1, -1};

// Whether that signal thread runs (it ends on the byte 0 that the
// process's end writes), and the thread's own mark.
struct SignalThreadState {
    std::mutex m;
    std::condition_variable ended;
    bool running = false;

    static SignalThreadState& get()
    {
        static SignalThreadState* s = new SignalThreadState;   // lives to the end
        return *s;
    }
};
thread_local int t_signal_thread = 0;

// The process's end: begun once; the upper layers' enders.
std::atomic<int> g_ending{0};
struct EndRegistry {
    std::mutex m;
    std::vector<Thread::ThreadEnder> enders;

    static EndRegistry& get()
    {
        static EndRegistry* r = new EndRegistry;   // lives to the end
        return *r;
    }
};
std::once_flag g_at_exit_once;
pid_t g_at_exit_pid = 0;

void end_threads_at_exit()
{
    // A child that calls exit() has none of its parent's threads.
    if (getpid() == g_at_exit_pid) Thread::end_threads();
}

void note_signal(int sig)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_signal_pipe[1] >= 0) {
        ssize_t r = ::write(g_signal_pipe[1], &b, 1);
        (void)r;
    }
    errno = saved;
}

void signal_thread_loop()
{
    // The thread takes no signals itself: every handler runs here, in turn.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    t_signal_thread = 1;
    for (;;) {
        unsigned char b = 0;
        ssize_t r = ::read(g_signal_pipe[0], &b, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || b == 0) break;
        Thread::run_signal_handler(b);
    }
    SignalThreadState& st = SignalThreadState::get();
    std::lock_guard<std::mutex> g(st.m);
    st.running = false;
    st.ended.notify_all();
}

void start_signal_thread()
{
    std::call_once(g_signal_thread_once, [] {
        if (Thread::process_ending() || pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
        Thread::note_library_thread();
        SignalThreadState::get().running = true;
        std::thread(signal_thread_loop).detach();
    });
}

// Ends the signal thread, if one runs: a handler under way finishes first.
void end_signal_thread()
{
    if (g_signal_pipe[1] < 0 || t_signal_thread) return;
    unsigned char end = 0;
    ssize_t r = ::write(g_signal_pipe[1], &end, 1);
    (void)r;
    SignalThreadState& st = SignalThreadState::get();
    std::unique_lock<std::mutex> g(st.m);
    st.ended.wait_for(g, std::chrono::milliseconds(Thread::END_WAIT_MS), [&st] { return !st.running; });
}

int takeable_signal(int sig)
{
    return sig > 0 && sig < kMaxSignal && sig != SIGKILL && sig != SIGSTOP && sig != SIGSEGV && sig != SIGBUS &&
           sig != SIGFPE && sig != SIGILL;
}

// Adopted threads' objects are deleted when the thread ends.
struct AdoptedHolder {
    Thread* thread = nullptr;
    ~AdoptedHolder()
    {
        if (thread == nullptr) return;
        Thread::loseControl();
        if (t_current == thread) t_current = nullptr;
        delete thread;
    }
};
thread_local AdoptedHolder t_adopted;

struct StartBlock {
    void (*entry1)(void*);
    void (*entry2)(void*, void*);
    void* arg1;
    void* arg2;
    int flag;
    Thread* thread;
};

}  // namespace

// The active-thread list: threads started through start() still running.
struct ThreadRegistry {
    std::mutex lock;
    std::vector<Thread*> active;
    int next_number = 1;

    static ThreadRegistry& get()
    {
        static ThreadRegistry* r = new ThreadRegistry;   // lives to the end
        return *r;
    }
};

Thread* Thread::origin_thread = &g_origin;
ThreadAttrs Thread::default_attrs;

void Thread::set_identity(int number, const char* name)
{
    number_ = number;
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
}

Thread* Thread::current_thread()
{
    if (t_current != nullptr) return t_current;
    ThreadRegistry& r = ThreadRegistry::get();
    int number;
    {
        std::lock_guard<std::mutex> g(r.lock);
        number = r.next_number++;
    }
    t_adopted.thread = new KnownThread(number, "adopted");
    t_current = t_adopted.thread;
    return t_current;
}

static void* thread_trampoline(void* p)
{
    StartBlock* b = static_cast<StartBlock*>(p);
    Thread* self = b->thread;
    t_current = self;
    if (b->flag == 1) Thread::gainControl();
    if (b->entry1 != nullptr)
        b->entry1(b->arg1);
    else
        b->entry2(b->arg1, b->arg2);
    Thread::loseControl();
    ThreadRegistry& r = ThreadRegistry::get();
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.active.erase(std::remove(r.active.begin(), r.active.end(), self), r.active.end());
    }
    t_current = nullptr;
    delete self;
    delete b;
    return nullptr;
}

static int create_thread(ThreadAttrs& attrs, StartBlock* b, const char* name)
{
    ThreadRegistry& r = ThreadRegistry::get();
    int number;
    Thread* t;
    {
        std::lock_guard<std::mutex> g(r.lock);
        number = r.next_number++;
        t = new KnownThread(number, name);
        r.active.push_back(t);
    }
    b->thread = t;

    pthread_attr_t pa;
    int rc = pthread_attr_init(&pa);
    if (rc == 0) rc = pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && attrs.stack_size != 0) rc = pthread_attr_setstacksize(&pa, attrs.stack_size);
    pthread_t tid;
    if (rc == 0) rc = pthread_create(&tid, &pa, thread_trampoline, b);
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.active.erase(std::remove(r.active.begin(), r.active.end(), t), r.active.end());
        }
        delete t;
        delete b;
        return -rc;
    }
    return number;
}

int Thread::create(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int flag, const char* name)
{
    if (entry == nullptr) return -EINVAL;
    return create_thread(attrs, new StartBlock{entry, nullptr, arg, nullptr, flag, nullptr}, name);
}

int Thread::create(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2,
                   int flag, const char* name)
{
    if (entry == nullptr) return -EINVAL;
    return create_thread(attrs, new StartBlock{nullptr, entry, arg1, arg2, flag, nullptr}, name);
}

static int log_start(const char* signature, int r)
{
    if (r >= 0) {
        if (dprintf_flag_is_set(D_THREAD, 0))
            dprintfx(D_ALWAYS, 0, "%s: Allocated new thread, running thread count = %d\n", signature,
                     Thread::running_thread_count());
    } else if (r != -99) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 signature, Thread::running_thread_count(), std::strerror(-r));
    }
    return r;
}

int Thread::start(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int flag, const char* name)
{
    int r = origin_thread->create(attrs, entry, arg, flag, name);
    return log_start("static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)", r);
}

int Thread::start(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2, int flag,
                  const char* name)
{
    int r = origin_thread->create(attrs, entry, arg1, arg2, flag, name);
    return log_start(
        "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)", r);
}

int Thread::process_ending() { return g_ending.load(); }

void Thread::at_end_threads(ThreadEnder ender)
{
    if (ender == nullptr) return;
    EndRegistry& r = EndRegistry::get();
    std::lock_guard<std::mutex> g(r.m);
    if (std::find(r.enders.begin(), r.enders.end(), ender) == r.enders.end()) r.enders.push_back(ender);
}

namespace {
std::atomic<Thread::StateRelease> g_state_release{nullptr};
}  // namespace

void Thread::set_thread_state_release(StateRelease release)
{
    g_state_release.store(release, std::memory_order_release);
}

void Thread::release_thread_state()
{
    if (StateRelease release = g_state_release.load(std::memory_order_acquire)) release();
}

void Thread::note_library_thread()
{
    std::call_once(g_at_exit_once, [] {
        g_at_exit_pid = getpid();
        std::atexit(end_threads_at_exit);
    });
}

void Thread::end_threads()
{
    int expected = 0;
    if (!g_ending.compare_exchange_strong(expected, 1)) return;
    // Nothing here waits with the control held: the threads being ended
    // may need it to finish what they are doing.
    const int had = suspend_control();
    IntervalTimer::end_threads();
    std::vector<ThreadEnder> enders;
    {
        EndRegistry& r = EndRegistry::get();
        std::lock_guard<std::mutex> g(r.m);
        enders = r.enders;
    }
    for (auto it = enders.rbegin(); it != enders.rend(); ++it) (*it)();
    Timer::end_thread();
    end_signal_thread();
    resume_control(had);
}

int Thread::running_thread_count()
{
    ThreadRegistry& r = ThreadRegistry::get();
    std::lock_guard<std::mutex> g(r.lock);
    return static_cast<int>(r.active.size());
}

// The control flag of the running thread. The origin object's own
// current_thread is used, not a replaceable origin, so that a test's
// stand-in origin does not change who holds the control.
static Thread* running_thread() { return g_origin.Thread::current_thread(); }

int Thread::gainControl()
{
    Thread* t = running_thread();
    if (t->holds_control_) return 0;
    g_control_waiting++;
    control_token().lock();
    g_control_waiting--;
    g_control_grants++;
    t->holds_control_ = 1;
    return 1;
}

int Thread::loseControl()
{
    Thread* t = t_current;
    if (t == nullptr || !t->holds_control_) return 0;
    t->holds_control_ = 0;
    control_token().unlock();
    return 1;
}

int Thread::hasControl()
{
    Thread* t = t_current;
    return t != nullptr && t->holds_control_;
}

int Thread::suspend_control() { return loseControl(); }

void Thread::resume_control(int was_held)
{
    if (was_held) gainControl();
}

int Thread::synchronize()
{
    if (!hasControl()) {
        std::this_thread::yield();
        return 0;
    }
    int waiting = g_control_waiting.load();
    unsigned long before = g_control_grants.load();
    loseControl();
    // Bounded: a waiter may have gone on to wait for something else.
    for (int i = 0; i < 100000 && waiting > 0; i++) {
        if (g_control_grants.load() - before >= static_cast<unsigned long>(waiting)) break;
        if (g_control_waiting.load() == 0) break;
        if (i < 1000)
            std::this_thread::yield();
        else
            usleep(10);
    }
    gainControl();
    return 1;
}

int Thread::register_signal_handler(int sig, SignalHandler handler)
{
    if (!takeable_signal(sig) || handler == nullptr) return -1;
    g_handlers[sig].store(handler);
    start_signal_thread();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

Thread::SignalHandler Thread::signal_handler(int sig)
{
    if (sig <= 0 || sig >= kMaxSignal) return nullptr;
    return g_handlers[sig].load();
}

int Thread::run_signal_handler(int sig)
{
    SignalHandler h = signal_handler(sig);
    if (h == nullptr) return 0;
    h(sig);
    return 1;
}

int Thread::signal_setup(int sig)
{
    if (!takeable_signal(sig)) return -1;
    if (signal_handler(sig) != nullptr) return register_signal_handler(sig, signal_handler(sig));
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}
