// Read/write locks and counting semaphores.
#include "foundation/concurrency/semaphore.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/concurrency/first_use.h"
#include "foundation/concurrency/thread.h"

#if defined(__SANITIZE_THREAD__)
#define KW_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KW_TSAN_LOCKS 1
#endif
#endif
#ifdef KW_TSAN_LOCKS
#include <sanitizer/tsan_interface.h>
#endif

static Thread* running() { return Thread::origin_thread->current_thread(); }

const char* SemInternal::state() const
{
    if (kind_ == 1) return value.load() > 0 ? "Unlocked" : "Locked";
    if (exclusive_.load()) return "Locked Exclusive";
    if (reader_count.load() > 0) return promotable_.load() ? "Promotable Shared Lock" : "Shared Lock";
    return "Unlocked";
}

namespace {

// What a thread-checking build is told of a read/write lock. The lock's own
// mutex is held only for its bookkeeping, so without this the checker
// would see neither who holds the lock nor the order in which threads take
// locks. Every call is made without that mutex: the lock is reported taken
// once the thread holds it and given back before the thread lets it go.
// Elsewhere all of it compiles to nothing.
class LockReport {
public:
#ifdef KW_TSAN_LOCKS
    LockReport() : tag(new char) {}
    // The tag of a lock released for another thread is left behind (see
    // handed_over), not freed: a waiter may still name it.
    ~LockReport() { delete tag.load(); }
    // Before a wait: the lock-order check, so that a thread about to wait
    // for ever is reported first.
    void asking(bool read)
    {
        unsigned f = read ? __tsan_mutex_read_lock : 0;
        __tsan_mutex_pre_lock(tag.load(), f);
        __tsan_mutex_post_lock(tag.load(), f | __tsan_mutex_try_lock_failed, 0);
    }
    void taken(bool read)
    {
        unsigned f = read ? __tsan_mutex_read_lock : 0;
        __tsan_mutex_pre_lock(tag.load(), f);
        __tsan_mutex_post_lock(tag.load(), f, 0);
    }
    void giving_back(bool read)
    {
        unsigned f = read ? __tsan_mutex_read_lock : 0;
        __tsan_mutex_pre_unlock(tag.load(), f);
        __tsan_mutex_post_unlock(tag.load(), f);
    }
    // Released on behalf of another thread: the checker cannot move the
    // hold between threads, so the lock goes on under a fresh tag.
    void handed_over() { tag.store(new char); }

private:
    std::atomic<char*> tag;
#else
    void asking(bool) {}
    void taken(bool) {}
    void giving_back(bool) {}
    void handed_over() {}
#endif
};

// The read/write lock (count 1).
class SemLock : public SemInternal {
public:
    SemLock() : SemInternal(1, 0) {}

    int p() override
    {
        Thread* me = running();
        report.asking(false);
        std::unique_lock<std::mutex> lk(m);
        if (writer == me || holds_share(me))
            fatal("for write", me);
        auto ready = [&] { return writer == nullptr && readers.empty(); };
        int had = 0;
        if (!ready()) {
            ++writers_waiting;
            had = wait(lk, ready);
            --writers_waiting;
        }
        writer = me;
        publish();
        return finish(lk, had, false);
    }

    int pr() override
    {
        Thread* me = running();
        report.asking(true);
        std::unique_lock<std::mutex> lk(m);
        if (writer == me) fatal("for read", me);
        // A thread that holds a share already is let in past waiting
        // writers: it would otherwise wait for itself.
        bool nested = holds_share(me);
        auto ready = [&] { return writer == nullptr && (writers_waiting == 0 || nested); };
        int had = ready() ? 0 : wait(lk, ready);
        readers.push_back(me);
        publish();
        return finish(lk, had, true);
    }

    int pr_promote() override
    {
        Thread* me = running();
        report.asking(true);
        std::unique_lock<std::mutex> lk(m);
        if (writer == me || holds_share(me)) fatal("for promotable read", me);
        auto ready = [&] { return writer == nullptr && promoter == nullptr && writers_waiting == 0; };
        int had = ready() ? 0 : wait(lk, ready);
        readers.push_back(me);
        promoter = me;
        publish();
        return finish(lk, had, true);
    }

    int promote() override
    {
        Thread* me = running();
        std::unique_lock<std::mutex> lk(m);
        if (promoter != me) return -1;
        // Further shares of its own would be left behind by the write lock.
        if (std::count(readers.begin(), readers.end(), me) != 1) return -1;
        auto ready = [&] { return readers.size() == 1; };
        int had = 0;
        if (!ready()) {
            ++writers_waiting;
            had = wait(lk, ready);
            --writers_waiting;
        }
        readers.clear();
        promoter = nullptr;
        writer = me;
        publish();
        lk.unlock();
        // Nobody else holds it meanwhile: the share goes, the write lock comes.
        report.giving_back(true);
        report.taken(false);
        Thread::resume_control(had);
        return 1;
    }

    int demote() override
    {
        Thread* me = running();
        std::unique_lock<std::mutex> lk(m);
        if (writer != me) return -1;
#ifdef KW_TSAN_LOCKS
        // Reported before readers may come in; the thread holds it throughout.
        lk.unlock();
        report.giving_back(false);
        report.taken(true);
        lk.lock();
#endif
        writer = nullptr;
        readers.push_back(me);
        publish();
        cv.notify_all();
        return 1;
    }

    int v() override { return release(running()); }
    int v(Thread* holder) override { return release(holder != nullptr ? holder : running()); }

private:
    std::mutex m;
    std::condition_variable cv;
    Thread* writer = nullptr;
    Thread* promoter = nullptr;
    std::vector<Thread*> readers;   // one element per share held
    int writers_waiting = 0;
    LockReport report;

    bool holds_share(Thread* t) const
    {
        return std::find(readers.begin(), readers.end(), t) != readers.end();
    }

    // The snapshot others read without the mutex. Only the figures that
    // changed are stored, each released after the state it describes: an
    // operation changes two at most.
    void publish()
    {
        set(value, writer == nullptr && readers.empty() ? 1 : 0);
        set(reader_count, static_cast<int>(readers.size()));
        set(exclusive_, writer != nullptr);
        set(promotable_, promoter != nullptr);
    }
    static void set(std::atomic<int>& figure, int now)
    {
        if (figure.load(std::memory_order_relaxed) != now)
            figure.store(now, std::memory_order_release);
    }

    // Waits for the condition with the thread control given up; returns
    // whether the thread held the control.
    template <class Pred>
    int wait(std::unique_lock<std::mutex>& lk, Pred ready)
    {
        int had = Thread::suspend_control();
        cv.wait(lk, ready);
        return had;
    }

    // The operation is done: the control is taken back (when it was given
    // up for a wait) without holding the lock's own mutex. Holders of the
    // control that want this lock wait for it without the control, so
    // taking the control while holding the lock cannot deadlock.
    int finish(std::unique_lock<std::mutex>& lk, int had, bool read)
    {
        lk.unlock();
        report.taken(read);
        Thread::resume_control(had);
        return 1;
    }

    [[noreturn]] void fatal(const char* how, Thread* me)
    {
        const char* st = state();
        m.unlock();
        KWEXCEPT("LOCK: thread %d (%s) asks for a lock %s that it already holds (state = %s); it would wait for itself",
                 me->number(), me->name(), how, st);
    }

    int release(Thread* t)
    {
#ifdef KW_TSAN_LOCKS
        // Reported before the lock is let go, which needs to know how the
        // thread holds it; only the holder itself lets its hold go, except
        // for a release on behalf of another thread.
        {
            std::unique_lock<std::mutex> look(m);
            bool write = writer == t, share = !write && holds_share(t);
            look.unlock();
            if (t != running()) {
                if (write || share) report.handed_over();
            } else if (write || share) {
                report.giving_back(share);
            }
        }
#endif
        std::unique_lock<std::mutex> lk(m);
        if (writer == t) {
            writer = nullptr;
        } else {
            auto it = std::find(readers.begin(), readers.end(), t);
            if (it == readers.end()) {
                const char* st = state();
                lk.unlock();
                dprintfx(D_ALWAYS, 0,
                         "LOCK: release refused: thread %d (%s) does not hold the lock (state = %s)\n",
                         t->number(), t->name(), st);
                return -1;
            }
            readers.erase(it);
            if (promoter == t && !holds_share(t)) promoter = nullptr;
        }
        publish();
        cv.notify_all();
        return 1;
    }
};

// The counting semaphore (any other count).
class SemCount : public SemInternal {
public:
    explicit SemCount(int count) : SemInternal(count, 1) {}

    int p() override
    {
        std::unique_lock<std::mutex> lk(m);
        if (value.load() <= 0) {
            int had = Thread::suspend_control();
            cv.wait(lk, [&] { return value.load() > 0; });
            value.fetch_sub(1);
            lk.unlock();
            Thread::resume_control(had);
            return 1;
        }
        value.fetch_sub(1);
        return 1;
    }
    int v() override
    {
        std::lock_guard<std::mutex> g(m);
        value.fetch_add(1);
        cv.notify_one();
        return 1;
    }
    int v(Thread*) override { return v(); }
    int pr() override { return -1; }
    int pr_promote() override { return -1; }
    int promote() override { return -1; }
    int demote() override { return -1; }

private:
    std::mutex m;
    std::condition_variable cv;
};

}  // namespace

Semaphore::Semaphore(int count, int, sem_type)
    : implementation(count == 1 ? nullptr : static_cast<SemInternal*>(new SemCount(count)))
{
}

Semaphore::~Semaphore()
{
    delete implementation.load(std::memory_order_acquire);
}

SemInternal* Semaphore::internal() const
{
    return &first_use(implementation, [] { return static_cast<SemInternal*>(new SemLock); });
}

void Semaphore::post_ready() { v(); }
int Semaphore::p() { return internal()->p(); }
int Semaphore::pr() { return internal()->pr(); }
int Semaphore::v() { return internal()->v(); }
int Semaphore::v(Thread* holder) { return internal()->v(holder); }
int Semaphore::pr_promote() { return internal()->pr_promote(); }
int Semaphore::promote() { return internal()->promote(); }
int Semaphore::demote() { return internal()->demote(); }

// A lock never used is unlocked, with no shares.
const char* Semaphore::state() const
{
    const SemInternal* i = implementation.load(std::memory_order_acquire);
    return i != nullptr ? i->state() : "Unlocked";
}
int Semaphore::shared_locks() const
{
    const SemInternal* i = implementation.load(std::memory_order_acquire);
    return i != nullptr ? i->reader_count.load() : 0;
}

int traced_write_lock(Semaphore& sem, const char* caller, const char* name)
{
    if (dprintf_flag_is_set(D_LOCKING, 0))
        dprintfx(D_LOCKING, 0, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
                 caller, name, sem.state(), sem.shared_locks());
    int rc = sem.p();
    if (dprintf_flag_is_set(D_LOCKING, 0))
        dprintfx(D_LOCKING, 0, "%s : Got %s write lock.  state = %s, %d shared locks\n", caller, name,
                 sem.state(), sem.shared_locks());
    return rc;
}

int traced_read_lock(Semaphore& sem, const char* caller, const char* name)
{
    if (dprintf_flag_is_set(D_LOCKING, 0))
        dprintfx(D_LOCKING, 0, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
                 caller, name, sem.state(), sem.shared_locks());
    int rc = sem.pr();
    if (dprintf_flag_is_set(D_LOCKING, 0))
        dprintfx(D_LOCKING, 0, "%s : Got %s read lock.  state = %s, %d shared locks\n", caller, name,
                 sem.state(), sem.shared_locks());
    return rc;
}

int traced_release(Semaphore& sem, const char* caller, const char* name)
{
    if (dprintf_flag_is_set(D_LOCKING, 0))
        dprintfx(D_LOCKING, 0, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", caller, name,
                 sem.state(), sem.shared_locks());
    return sem.v();
}

TracedHold::TracedHold(Semaphore& sem, int write, const char* caller, const char* name)
    : sem_(sem), caller_(caller), name_(name), held_(1)
{
    if (write) traced_write_lock(sem_, caller_, name_);
    else traced_read_lock(sem_, caller_, name_);
}

TracedHold::~TracedHold() { release(); }

void TracedHold::release()
{
    if (!held_) return;
    held_ = 0;
    traced_release(sem_, caller_, name_);
}
