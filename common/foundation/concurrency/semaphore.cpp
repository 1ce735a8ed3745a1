// Read/write locks and counting semaphores.
#include "foundation/concurrency/semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <memory>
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

// The kernel's wait on a word: the thread sleeps while the word holds the
// expected value, until a wake on that word (or a signal) ends the sleep.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a futex word must be a plain int");
void word_wait(std::atomic<int>& word, int expected)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void word_wake(std::atomic<int>& word, int how_many)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

// A mutex in one word (0 free, 1 held, 2 held with sleepers), for a lock's
// bookkeeping: every step carries locks that are made when first taken, and
// std::mutex with std::condition_variable would cost 88 bytes of each. The
// holder wakes one sleeper on unlock when there may be one. A thread-checking
// build is told of it as of any mutex.
class WordMutex {
public:
    WordMutex() = default;
    WordMutex(const WordMutex&) = delete;
    WordMutex& operator=(const WordMutex&) = delete;
#ifdef KW_TSAN_LOCKS
    ~WordMutex() { __tsan_mutex_destroy(this, 0); }
#endif

    void lock()
    {
#ifdef KW_TSAN_LOCKS
        __tsan_mutex_pre_lock(this, 0);
#endif
        int c = 0;
        if (!word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
            while (c != 0) {
                word_wait(word_, 2);
                c = word_.exchange(2, std::memory_order_acquire);
            }
        }
#ifdef KW_TSAN_LOCKS
        __tsan_mutex_post_lock(this, 0, 0);
#endif
    }

    void unlock()
    {
#ifdef KW_TSAN_LOCKS
        __tsan_mutex_pre_unlock(this, 0);
#endif
        if (word_.fetch_sub(1, std::memory_order_release) != 1) {
            word_.store(0, std::memory_order_release);
            word_wake(word_, 1);
        }
#ifdef KW_TSAN_LOCKS
        __tsan_mutex_post_unlock(this, 0);
#endif
    }

private:
    std::atomic<int> word_{0};
};

// A condition in one word: a count of notifications (in steps of two)
// and, in the lowest bit, whether a waiter may sleep on it. A waiter sets
// the bit and reads the word with the mutex held and sleeps only while it
// has not changed since, so a notification made under the mutex, or after
// the change it announces was made under it, is never missed. A
// notification finding the bit clear has nobody to wake and makes no
// system call: every release of a lock notifies, and most find no waiter.
// Waiters check their condition again on every wake.
class WordCondition {
public:
    template <class Pred>
    void wait(std::unique_lock<WordMutex>& lk, Pred ready)
    {
        while (!ready()) {
            int seen = seq_.fetch_or(1, std::memory_order_seq_cst) | 1;
            lk.unlock();
            word_wait(seq_, seen);
            lk.lock();
        }
    }
    // One waiter is woken; the others may still sleep, so the bit stays.
    void notify_one()
    {
        int old = seq_.load(std::memory_order_seq_cst);
        if ((old & 1) == 0) return;
        seq_.fetch_add(2, std::memory_order_seq_cst);
        word_wake(seq_, 1);
    }
    // Every waiter is woken: one that has to wait again sets the bit again.
    void notify_all()
    {
        int old = seq_.load(std::memory_order_seq_cst);
        while ((old & 1) != 0) {
            if (seq_.compare_exchange_weak(old, (old + 2) & ~1, std::memory_order_seq_cst)) {
                word_wake(seq_, INT_MAX);
                return;
            }
        }
    }

private:
    std::atomic<int> seq_{0};
};

// The threads holding a share of a lock, one entry per share held, in no
// order. A lock mostly has one share at a time: the first entry is kept in
// place, the rest in a list made when a second share is first held. A thread
// is never null, so an empty first place means no shares.
class Shares {
public:
    bool empty() const { return first_ == nullptr; }
    size_t size() const { return first_ == nullptr ? 0 : 1 + (rest_ ? rest_->size() : 0); }
    bool holds(const Thread* t) const { return count(t) > 0; }
    size_t count(const Thread* t) const
    {
        size_t n = first_ == t ? 1 : 0;
        if (rest_)
            for (const Thread* r : *rest_) n += r == t ? 1 : 0;
        return first_ == nullptr ? 0 : n;
    }
    void add(Thread* t)
    {
        if (first_ == nullptr) {
            first_ = t;
            return;
        }
        if (!rest_) rest_.reset(new std::vector<Thread*>);
        rest_->push_back(t);
    }
    // Removes one of t's shares; false when it holds none.
    bool remove(const Thread* t)
    {
        if (first_ == nullptr) return false;
        if (first_ == t) {
            first_ = nullptr;
            if (rest_ && !rest_->empty()) {
                first_ = rest_->back();
                rest_->pop_back();
            }
            return true;
        }
        if (!rest_) return false;
        for (Thread*& r : *rest_) {
            if (r != t) continue;
            r = rest_->back();
            rest_->pop_back();
            return true;
        }
        return false;
    }
    void clear()
    {
        first_ = nullptr;
        if (rest_) rest_->clear();
    }

private:
    Thread* first_ = nullptr;
    std::unique_ptr<std::vector<Thread*>> rest_;
};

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

// The read/write lock (count 1). What the checker is told comes in as a
// base, so that it takes no room where it is nothing.
class SemLock : public SemInternal, private LockReport {
public:
    SemLock() : SemInternal(1, 0) {}

    int p() override
    {
        Thread* me = running();
        LockReport::asking(false);
        std::unique_lock<WordMutex> lk(m);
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
        LockReport::asking(true);
        std::unique_lock<WordMutex> lk(m);
        if (writer == me) fatal("for read", me);
        // A thread that holds a share already is let in past waiting
        // writers: it would otherwise wait for itself.
        bool nested = holds_share(me);
        auto ready = [&] { return writer == nullptr && (writers_waiting == 0 || nested); };
        int had = ready() ? 0 : wait(lk, ready);
        readers.add(me);
        publish();
        return finish(lk, had, true);
    }

    int pr_promote() override
    {
        Thread* me = running();
        LockReport::asking(true);
        std::unique_lock<WordMutex> lk(m);
        if (writer == me || holds_share(me)) fatal("for promotable read", me);
        auto ready = [&] { return writer == nullptr && promoter == nullptr && writers_waiting == 0; };
        int had = ready() ? 0 : wait(lk, ready);
        readers.add(me);
        promoter = me;
        publish();
        return finish(lk, had, true);
    }

    int promote() override
    {
        Thread* me = running();
        std::unique_lock<WordMutex> lk(m);
        if (promoter != me) return -1;
        // Further shares of its own would be left behind by the write lock.
        if (readers.count(me) != 1) return -1;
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
        LockReport::giving_back(true);
        LockReport::taken(false);
        Thread::resume_control(had);
        return 1;
    }

    int demote() override
    {
        Thread* me = running();
        std::unique_lock<WordMutex> lk(m);
        if (writer != me) return -1;
#ifdef KW_TSAN_LOCKS
        // Reported before readers may come in; the thread holds it throughout.
        lk.unlock();
        LockReport::giving_back(false);
        LockReport::taken(true);
        lk.lock();
#endif
        writer = nullptr;
        readers.add(me);
        publish();
        cv.notify_all();
        return 1;
    }

    int v() override { return release(running()); }
    int v(Thread* holder) override { return release(holder != nullptr ? holder : running()); }

private:
    WordMutex m;
    WordCondition cv;
    int writers_waiting = 0;
    Thread* writer = nullptr;
    Thread* promoter = nullptr;
    Shares readers;

    bool holds_share(Thread* t) const { return readers.holds(t); }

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
    int wait(std::unique_lock<WordMutex>& lk, Pred ready)
    {
        int had = Thread::suspend_control();
        cv.wait(lk, ready);
        return had;
    }

    // The operation is done: the control is taken back (when it was given
    // up for a wait) without holding the lock's own mutex. Holders of the
    // control that want this lock wait for it without the control, so
    // taking the control while holding the lock cannot deadlock.
    int finish(std::unique_lock<WordMutex>& lk, int had, bool read)
    {
        lk.unlock();
        LockReport::taken(read);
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
            std::unique_lock<WordMutex> look(m);
            bool write = writer == t, share = !write && holds_share(t);
            look.unlock();
            if (t != running()) {
                if (write || share) LockReport::handed_over();
            } else if (write || share) {
                LockReport::giving_back(share);
            }
        }
#endif
        std::unique_lock<WordMutex> lk(m);
        if (writer == t) {
            writer = nullptr;
        } else {
            if (!readers.remove(t)) {
                const char* st = state();
                lk.unlock();
                dprintfx(D_ALWAYS, 0,
                         "LOCK: release refused: thread %d (%s) does not hold the lock (state = %s)\n",
                         t->number(), t->name(), st);
                return -1;
            }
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
        std::unique_lock<WordMutex> lk(m);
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
        std::lock_guard<WordMutex> g(m);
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
    WordMutex m;
    WordCondition cv;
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
