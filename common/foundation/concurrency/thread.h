// Threads and the process-wide thread control.
//
// Thread::origin_thread is the process's thread machinery: it starts
// threads and knows which thread is running. Every thread the library knows
// has a Thread object; threads not started through Thread::start (the main
// thread, for one) get theirs the first time they ask for it.
//
// The thread control is one token for the whole process: a thread that
// holds it (gainControl) runs serialised with the other holders; a thread
// that gives it up (loseControl) runs alongside them. Both are idempotent
// per thread. A holder that has to wait (for a lock, an event, a timer's
// cycle) gives the token up while it waits and takes it back afterwards, so
// a waiting holder never blocks the others.
#ifndef VORAX_FOUNDATION_CONCURRENCY_THREAD_H
#define VORAX_FOUNDATION_CONCURRENCY_THREAD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class Machine;
class TransAction;

class ThreadAttrs {
public:
    constexpr ThreadAttrs() : stack_size(0) {}
    // Stack size in bytes; 0 takes the system's default.
    std::size_t stack_size;
};

class Thread {
public:
    static Thread* origin_thread;
    static ThreadAttrs default_attrs;

    // Start a thread running entry(arg) or entry(arg1, arg2) through the
    // origin thread's create operations. flag 1: the new thread runs its
    // entry holding the thread control; 0: without it. The result is 0 or
    // more (the new thread's number) when the thread was started, otherwise
    // a negative error number; -99 is a refusal that writes no log line.
    static int start(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int flag,
                     const char* name);
    static int start(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2,
                     int flag, const char* name);

    // Threads started through start() that have not yet ended (a snapshot).
    static int running_thread_count();

    // The end of the process. The threads the library starts for its own
    // work (the timer thread, each interval timer's thread, the signal
    // thread of the thread machinery, and those of the upper layers that
    // register an ender: the machine queues' senders, the process reaper)
    // end here, before the process's static objects go: a test program's
    // main calls it once its tests have run, and the first such thread to
    // start has it run at exit() as well (in the process that started it).
    // An action or an exchange under way finishes first. It gives the
    // thread control up while it waits, waits at most about two seconds
    // for each kind of thread, and does its work once; from then on the
    // library starts none of those threads again. A thread still running
    // afterwards (one that did not end in time, or one a program started
    // through start() for work of its own, which the program ends) finds
    // the library's own static state (this machinery, the thread control,
    // the timer thread's tables, the log) alive: it lives to the end of
    // the process.
    static void end_threads();
    // The longest wait of end_threads for one kind of thread.
    enum { END_WAIT_MS = 2000 };
    // Non-zero once end_threads has begun.
    static int process_ending();
    // An upper layer's ender: it stops the layer's threads and waits for
    // them (bounded). Enders run in the reverse order of their
    // registration, after the interval timers' threads have ended and
    // before the timer thread ends.
    typedef void (*ThreadEnder)();
    static void at_end_threads(ThreadEnder ender);
    // Called by the start of a thread of the library's own work: the first
    // call has end_threads run at exit().
    static void note_library_thread();
    // What frees the state a library leaves behind in a thread that used
    // it (TLS: its random generators), named by that library when it is
    // first used, so that a program that never uses it links none of it.
    // A thread of the library's own work that may have used it (a machine
    // queue's sender) calls release_thread_state before it says it has
    // ended; without a name it does nothing.
    typedef void (*StateRelease)();
    static void set_thread_state_release(StateRelease release);
    static void release_thread_state();

    // Take the calling thread's share of the thread control: 1 when taken
    // now, 0 when the thread held it already.
    static int gainControl();
    // Give it up: 1 when given up now, 0 when the thread did not hold it.
    static int loseControl();
    // Non-zero when the calling thread holds the thread control.
    static int hasControl();
    // Lets the threads that wait for the thread control run before the
    // calling holder goes on: it gives the control up, waits until each
    // thread that was waiting for it has had its turn (or gone on waiting
    // for something else; at most about a second), and takes it back. A
    // start-up sequence calls it after starting its threads, so that those
    // that start holding the control are under way first. 1 when the
    // caller held the control, 0 when it did not (it only yields then).
    static int synchronize();

    // Signals taken through the thread machinery. A registered handler runs
    // on a thread, never inside the signal: on the daemon skeleton's signal
    // thread for the signals that thread takes, else on a signal thread of
    // the thread machinery, started with the first registration. 0 when
    // registered; -1 for a signal that cannot be taken (SIGKILL, SIGSTOP,
    // the synchronous faults, out of range) or a null handler.
    typedef void (*SignalHandler)(int);
    static int register_signal_handler(int sig, SignalHandler handler);
    // Runs the handler registered for sig: 1 when one ran, 0 when none is.
    static int run_signal_handler(int sig);
    static SignalHandler signal_handler(int sig);
    // The origin thread's signal operation: the process takes sig without
    // being ended by it. With a handler registered the handler runs; without
    // one the signal is dropped (every daemon hands SIGPIPE here, so a write
    // to a closed connection reports EPIPE instead). 0, or -1 as above.
    virtual int signal_setup(int sig);

    // The running thread (never null for a thread of this process).
    virtual Thread* current_thread();
    // Thread-creation operations of the origin thread.
    virtual int create(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int flag,
                       const char* name);
    virtual int create(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2,
                       int flag, const char* name);
    virtual ~Thread() {}

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    const char* name() const { return name_; }
    int number() const { return number_; }

    // The peer machine this thread is working for (null when none).
    Machine* machine() const { return machine_.load(); }
    void machine(Machine* m) { machine_.store(m); }

    // The transaction this thread is executing (null when none). The
    // transaction driver sets it around a received transaction's run.
    TransAction* transaction() const { return transaction_.load(); }
    void transaction(TransAction* t) { transaction_.store(t); }

    // Internal: give up the control for a wait; returns whether it was held.
    // resume_control takes it back when it was.
    static int suspend_control();
    static void resume_control(int was_held);

protected:
    constexpr Thread() : number_(-1), name_{}, machine_(nullptr), transaction_(nullptr), holds_control_(0) {}
    void set_identity(int number, const char* name);

private:
    int number_;
    char name_[64];
    std::atomic<Machine*> machine_;
    std::atomic<TransAction*> transaction_;
    int holds_control_;   // touched only by the thread itself
};

// A plain mutex taken the way the library's locks are taken, so that it
// never closes a cycle with the thread control: a free mutex is taken at
// once; a thread that has to wait for it gives the thread control up first
// and takes it back only once it has let the mutex go again (a condition
// wait on it gives the control up as well). When every taker of a mutex
// takes it through this class, no holder of the control ever waits for it.
class ControlFreeLock {
public:
    explicit ControlFreeLock(std::mutex& m) : mutex_(m) { lock(); }
    ~ControlFreeLock()
    {
        if (held_) unlock();
    }
    ControlFreeLock(const ControlFreeLock&) = delete;
    ControlFreeLock& operator=(const ControlFreeLock&) = delete;

    void lock()
    {
        if (!mutex_.try_lock()) {
            gave_up_ = Thread::suspend_control();
            mutex_.lock();
        }
        held_ = true;
    }
    void unlock()
    {
        held_ = false;
        mutex_.unlock();
        if (gave_up_) {
            gave_up_ = 0;
            Thread::resume_control(1);
        }
    }
    // Waits on cv until ready() holds, at most ms milliseconds, with the
    // thread control given up for the rest of the hold; the mutex is held
    // again on return. ready()'s last answer.
    template <class Pred>
    bool wait_for(std::condition_variable& cv, long ms, Pred ready)
    {
        if (!gave_up_) gave_up_ = Thread::suspend_control();
        std::unique_lock<std::mutex> lk(mutex_, std::adopt_lock);
        bool ok = cv.wait_for(lk, std::chrono::milliseconds(ms), ready);
        lk.release();
        return ok;
    }
    // The same without a bound.
    template <class Pred>
    void wait(std::condition_variable& cv, Pred ready)
    {
        if (!gave_up_) gave_up_ = Thread::suspend_control();
        std::unique_lock<std::mutex> lk(mutex_, std::adopt_lock);
        cv.wait(lk, ready);
        lk.release();
    }

private:
    std::mutex& mutex_;
    bool held_ = false;
    int gave_up_ = 0;
};

// Gives the thread control up for a scope around a blocking file operation
// (a sync, a rename, a wait for a file lock) that touches no state the
// control guards, and takes it back at the end of the scope when the
// thread held it, so that one slow disk stops no other holder. Like a
// socket wait, it is safe wherever the locks the caller holds are the
// library's (Semaphore, ControlFreeLock): another holder that asks for one
// of them gives the control up while it waits.
class ControlGivenUp {
public:
    ControlGivenUp() : gave_up_(Thread::suspend_control()) {}
    ~ControlGivenUp() { Thread::resume_control(gave_up_); }
    ControlGivenUp(const ControlGivenUp&) = delete;
    ControlGivenUp& operator=(const ControlGivenUp&) = delete;

private:
    int gave_up_;
};

#endif
