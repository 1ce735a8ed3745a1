// Locks and counting semaphores.
//
// A Semaphore built with count 1 is the system's read/write lock: readers
// share it (pr), a writer excludes everybody (p), and a reader that may need
// to write takes a promotable share (pr_promote) and later turns it into the
// write lock (promote); demote turns the write lock back into a shared one.
// v releases what the calling thread holds, v(thread) what the given thread
// holds. A Semaphore built with any other count is a counting semaphore: p
// waits until the count is above 0 and takes one, v gives one back (a
// count-0 semaphore is a signal that a waiter takes with p after someone
// releases it with v).
//
// Results: 1 when done, -1 when the operation does not apply (releasing a
// lock the thread does not hold, promoting without a promotable share, a
// read operation on a counting semaphore). A thread that asks for a lock it
// already holds for write, or for the write lock or a promotable share
// while it holds a share, would wait for itself forever: that is fatal. A
// thread that holds a share may take a further plain share, even past a
// waiting writer. Waiting writers go before new readers.
//
// While an operation has to wait, the calling thread gives up its share of
// the process-wide thread control and takes it back before returning.
//
// A lock's workings are made the first time it is used (most locks that
// records carry are never taken), without a lock or a wait, as first_use
// makes an object; until then it is unlocked. A counting semaphore's are
// made with it. The workings wait on futex words, not on a std::mutex and a
// std::condition_variable, to keep a made lock small.
#ifndef VORAX_FOUNDATION_CONCURRENCY_SEMAPHORE_H
#define VORAX_FOUNDATION_CONCURRENCY_SEMAPHORE_H

#include <atomic>

class Thread;

// Something that can be posted ready (a timer that runs out posts it).
class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() {}
    virtual void post_ready() = 0;
};

// The implementation behind a Semaphore.
class SemInternal {
public:
    virtual ~SemInternal() {}
    virtual int p() = 0;
    virtual int pr() = 0;
    virtual int v() = 0;
    virtual int v(Thread* holder) = 0;
    virtual int pr_promote() = 0;
    virtual int promote() = 0;
    virtual int demote() = 0;

    // Text of the current state: "Unlocked", "Locked Exclusive",
    // "Shared Lock", "Promotable Shared Lock" for a lock; "Unlocked" (count
    // above 0) or "Locked" for a counting semaphore. A snapshot.
    const char* state() const;

    // Lock: 1 when free, 0 when held (for write or shared). Counting
    // semaphore: the count.
    std::atomic<int> value;
    // Threads holding a share (read or promotable read) of the lock.
    std::atomic<int> reader_count;

protected:
    SemInternal(int v, int kind) : value(v), reader_count(0), kind_(kind) {}
    // 0 lock, 1 counting semaphore; further state bits for the text.
    int kind_;
    std::atomic<int> exclusive_{0};
    std::atomic<int> promotable_{0};
};

class Semaphore : public SynchronizationEvent {
public:
    enum sem_type { SEM_DEFAULT = 0 };

    // count 1: read/write lock; any other count: counting semaphore. The
    // second argument is reserved (0).
    Semaphore(int count = 1, int reserved = 0, sem_type type = SEM_DEFAULT);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Releases the semaphore (its own v).
    void post_ready() override;
    virtual int p();
    virtual int pr();
    virtual int v();
    virtual int v(Thread* holder);
    virtual int pr_promote();
    virtual int promote();
    virtual int demote();

    // The implementation (a lock's made now when it has none).
    SemInternal* internal() const;
    // Whether the implementation has been made (by a first use).
    bool made() const { return implementation.load(std::memory_order_acquire) != nullptr; }
    // The implementation's state text and count of shared holders.
    const char* state() const;
    int shared_locks() const;

protected:
    mutable std::atomic<SemInternal*> implementation;
};

// Traced lock operations. When D_LOCKING is on they bracket the operation
// with the lock-trace lines, naming the caller (its full signature) and the
// lock; the state text and shared count are read before the operation in the
// "Attempting" and "Releasing" lines and after it in the "Got" lines.
int traced_write_lock(Semaphore& sem, const char* caller, const char* name);
int traced_read_lock(Semaphore& sem, const char* caller, const char* name);
int traced_release(Semaphore& sem, const char* caller, const char* name);

// A lock held for a scope through the traced operations: the constructor
// takes it (for write when write is set, else for read), release() or the
// end of the scope gives it back. caller and name are kept, not copied.
class TracedHold {
public:
    TracedHold(Semaphore& sem, int write, const char* caller, const char* name);
    ~TracedHold();
    TracedHold(const TracedHold&) = delete;
    TracedHold& operator=(const TracedHold&) = delete;
    // Gives the lock back now (once; the end of the scope then does nothing).
    void release();

private:
    Semaphore& sem_;
    const char* caller_;
    const char* name_;
    int held_;
};

#define KW_WRITE_LOCK(sem, name) traced_write_lock((sem), __PRETTY_FUNCTION__, (name))
#define KW_READ_LOCK(sem, name) traced_read_lock((sem), __PRETTY_FUNCTION__, (name))
#define KW_RELEASE_LOCK(sem, name) traced_release((sem), __PRETTY_FUNCTION__, (name))

#endif
