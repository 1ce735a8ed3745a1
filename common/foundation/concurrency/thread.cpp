// Threads, the running-thread count and the process-wide thread control.
#include "foundation/concurrency/thread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

OriginThread g_origin;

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
ControlToken& control_token()
{
    static ControlToken token;
    return token;
}
#else
std::mutex g_control;
std::mutex& control_token() { return g_control; }
#endif

thread_local Thread* t_current = nullptr;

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
    control_token().lock();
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
