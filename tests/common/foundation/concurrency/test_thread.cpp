// Threads: start and its log lines, the running-thread count, the thread
// control and synchronize, the per-thread peer machine and transaction, and
// signals taken through the thread machinery.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "foundation/concurrency/thread.h"
#include "log_capture.h"
#include "wait_for.h"

namespace {

// Log lines of Thread::start open with the full signature of the overload that wrote them, so each
// form needs its own prefix, matched character for character.
const char* kOneSig = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
const char* kTwoSig = "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

// An origin whose create operations answer a fixed result.
class FixedOrigin : public Thread {
public:
    explicit FixedOrigin(int r) : result(r) {}
    // Answers at once without starting a thread or calling the entry, so a test sees only what
    // Thread::start makes of the result.
    int create(ThreadAttrs&, void (*)(void*), void*, int, const char*) override { return result; }
    int create(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, const char*) override { return result; }
    int result;
};

// Puts another origin in place for one scope. The destructor restores the saved one even when a
// failed ASSERT leaves the test early. Declare it after the origin it installs, so that the global
// pointer is put back before that object is destroyed.
struct OriginSwap {
    explicit OriginSwap(Thread* t) : saved(Thread::origin_thread) { Thread::origin_thread = t; }
    ~OriginSwap() { Thread::origin_thread = saved; }
    Thread* saved;
};

void count_up(void* p) { ++*static_cast<std::atomic<int>*>(p); }
// Both casts must match what the caller passed: an atomic sum first, a plain int second. The int
// is read on the new thread, so it has to live until the sum has changed.
void add_to(void* a, void* b) { *static_cast<std::atomic<int>*>(a) += *static_cast<int*>(b); }

TEST(ThreadStart, LogLinesByResult)
{
    struct Case { int result; unsigned int mask; const char* line; };
    // A failed create returns the negated error number, so -11 is reported with the text of error
    // 11. The count of 0 holds only while no started thread is still running.
    const std::string unable11 = std::string(kOneSig) + ": Unable to allocate thread, running thread count = 0.  Reason is " +
                                 std::strerror(11) + "\n";
    const std::string allocated = std::string(kOneSig) + ": Allocated new thread, running thread count = 0\n";
    // The cases keep c_str() pointers into the two strings above, which must stay alive and
    // unchanged until the loop ends.
    const Case cases[] = {
        {5, D_THREAD, allocated.c_str()},   // started, D_THREAD on: one line
        {5, 0, nullptr},                    // started, D_THREAD off: none
        {-99, D_THREAD, nullptr},           // the quiet refusal: none
        {-11, 0, unable11.c_str()},         // any other failure: always
    };
    for (const Case& c : cases) {
        LogCapture log(c.mask);
        FixedOrigin origin(c.result);
        OriginSwap swap(&origin);
        std::atomic<int> n{0};
        // The result comes back unchanged in every case, whether or not a line was logged.
        EXPECT_EQ(Thread::start(Thread::default_attrs, count_up, &n, 0, "t"), c.result);
        std::vector<std::string> l = log.lines();
        if (c.line == nullptr) {
            EXPECT_TRUE(l.empty()) << c.result;
        } else {
            ASSERT_EQ(l.size(), 1u) << c.result;
            EXPECT_EQ(l[0], c.line);
        }
    }
}

TEST(ThreadStart, TwoPointerFormNamesItsOwnSignature)
{
    LogCapture log(0);
    FixedOrigin origin(-12);
    OriginSwap swap(&origin);
    int two = 2;
    std::atomic<int> sum{0};
    EXPECT_EQ(Thread::start(Thread::default_attrs, add_to, &sum, &two, 0, "t2"), -12);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // count and the reason open.
    EXPECT_EQ(log.lines()[0].rfind(std::string(kTwoSig) + ": Unable to allocate thread", 0), 0u);
}

TEST(ThreadStart, RunsTheEntryAndCountsRunningThreads)
{
    LogCapture log(D_THREAD);
    std::atomic<int> n{0};
    std::atomic<int> release{0};
    struct Arg { std::atomic<int>* n; std::atomic<int>* release; std::atomic<Thread*> me{nullptr}; char name[64]; };
    Arg arg{&n, &release, {nullptr}, {}};
    auto entry = [](void* p) {
        Arg* a = static_cast<Arg*>(p);
        // The thread records itself and its name before it raises n, so a test that sees n at 1
        // may read both.
        a->me = Thread::origin_thread->current_thread();
        std::strcpy(a->name, a->me.load()->name());
        ++*a->n;
        // Keeps the thread running while the test looks at the count and at the Thread object
        // behind me.
        wait_for([&] { return a->release->load() == 1; });
    };
    int base = Thread::running_thread_count();
    int r = Thread::start(Thread::default_attrs, entry, &arg, 0, "negotiateThread");
    ASSERT_GE(r, 0);
    ASSERT_TRUE(wait_for([&] { return n.load() == 1; }));
    EXPECT_EQ(Thread::running_thread_count(), base + 1);
    EXPECT_STREQ(arg.name, "negotiateThread");
    // A successful start returns the new thread's number, which is why 0 is accepted as success
    // above.
    EXPECT_EQ(arg.me.load()->number(), r);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Allocated new thread, running thread count = "), std::string::npos);
    release = 1;
    EXPECT_TRUE(wait_for([&] { return Thread::running_thread_count() == base; }));

    int two = 40;
    std::atomic<int> sum{2};
    ASSERT_GE(Thread::start(Thread::default_attrs, add_to, &sum, &two, 0, "adder"), 0);
    // 2 + 40 gives 42. The entry touches neither local after that addition, so the test may end
    // once the sum is seen.
    EXPECT_TRUE(wait_for([&] { return sum.load() == 42; }));
}

TEST(ThreadStart, NullEntryIsRefused)
{
    LogCapture log(0);
    void (*none)(void*) = nullptr;
    EXPECT_LT(Thread::start(Thread::default_attrs, none, nullptr, 0, "x"), 0);
    EXPECT_EQ(log.count("Unable to allocate thread"), 1);
}

TEST(ThreadControl, GainAndLoseAreIdempotentPerThread)
{
    EXPECT_FALSE(Thread::hasControl());
    EXPECT_EQ(Thread::loseControl(), 0);
    EXPECT_EQ(Thread::gainControl(), 1);
    // The return value tells whether anything changed: 1 for a real gain or loss, 0 for a repeat.
    // Gains do not nest, so one loseControl undoes both calls.
    EXPECT_EQ(Thread::gainControl(), 0);
    EXPECT_TRUE(Thread::hasControl());
    EXPECT_EQ(Thread::loseControl(), 1);
    EXPECT_EQ(Thread::loseControl(), 0);
}

TEST(ThreadControl, HoldersAreSerialised)
{
    Thread::gainControl();
    std::atomic<int> other{0};
    std::thread t([&] { Thread::gainControl(); other = 1; Thread::loseControl(); });
    settle();
    EXPECT_EQ(other.load(), 0);
    // Must come before the join, since the other thread cannot end until it gets the control.
    Thread::loseControl();
    t.join();
    EXPECT_EQ(other.load(), 1);
}

TEST(ThreadControl, FlagOneStartsTheThreadHoldingTheControl)
{
    struct Arg { std::atomic<int> held{-1}; std::atomic<int> done{0}; };
    // The flag is also the expected answer: started with 0 the entry finds itself without the
    // control, with 1 it already has it.
    for (int flag : {0, 1}) {
        Arg arg;
        auto entry = [](void* p) {
            Arg* a = static_cast<Arg*>(p);
            a->held = Thread::hasControl();
            // Set last, because the test reads held and lets arg go out of scope once done is 1.
            a->done = 1;
        };
        ASSERT_GE(Thread::start(Thread::default_attrs, entry, &arg, flag, "f"), 0);
        ASSERT_TRUE(wait_for([&] { return arg.done.load() == 1; }));
        EXPECT_EQ(arg.held.load(), flag);
    }
    // The thread gave the control up when it ended.
    EXPECT_EQ(Thread::gainControl(), 1);
    Thread::loseControl();
}

TEST(ThreadMachine, EachThreadHasItsOwnPeerMachine)
{
    // Made-up addresses that are only stored and compared, never dereferenced.
    Machine* a = reinterpret_cast<Machine*>(0x1000);
    Machine* b = reinterpret_cast<Machine*>(0x2000);
    Thread* me = Thread::origin_thread->current_thread();
    EXPECT_EQ(me->machine(), nullptr);
    me->machine(a);
    // Starts as a, not null, so that the null expected later can only come from the other thread's
    // own read.
    Machine* seen = a;
    std::thread t([&] {
        Thread* other = Thread::origin_thread->current_thread();
        seen = other->machine();
        other->machine(b);
    });
    t.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(Thread::origin_thread->current_thread()->machine(), a);
    // This thread's record outlives the test, so the made-up pointer is taken out again.
    me->machine(nullptr);
}

TEST(ThreadControl, SynchronizeLetsTheWaitingHoldersRunFirst)
{
    EXPECT_EQ(Thread::synchronize(), 0) << "without the control it only yields";
    // Static, so that the entry can use it without a capture and still convert to a plain function
    // pointer.
    static std::atomic<int> ran{0};
    ran = 0;
    ASSERT_EQ(Thread::gainControl(), 1);
    auto entry = [](void*) { ran++; };
    // With flag 1 each thread needs the control before its entry runs, so all three queue behind
    // this one.
    for (int i = 0; i < 3; i++) ASSERT_GE(Thread::start(Thread::default_attrs, entry, nullptr, 1, "sync"), 0);
    settle();   // the three now wait for the control this thread holds
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(Thread::synchronize(), 1);
    EXPECT_TRUE(Thread::hasControl());
    // Checked without polling: synchronize returns only after the waiting threads have had their
    // turn and this one holds the control again.
    EXPECT_EQ(ran.load(), 3);
    Thread::loseControl();
}

TEST(ThreadTransaction, EachThreadHasItsOwnTransaction)
{
    TransAction* a = reinterpret_cast<TransAction*>(0x1000);
    Thread* me = Thread::origin_thread->current_thread();
    EXPECT_EQ(me->transaction(), nullptr);
    me->transaction(a);
    // Preset to a non-null value for the same reason as in the peer machine test.
    TransAction* seen = a;
    std::thread t([&] {
        Thread* other = Thread::origin_thread->current_thread();
        seen = other->transaction();
        other->transaction(reinterpret_cast<TransAction*>(0x2000));
    });
    t.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(me->transaction(), a);
    me->transaction(nullptr);
}

// Globals, because a signal handler is a plain function pointer and cannot capture locals.
std::atomic<int> g_signal_seen{0};
std::atomic<bool> g_signal_on_main{false};
pthread_t g_main_thread;

TEST(ThreadSignals, HandlersRunOnTheirOwnThreadAndSetUpKeepsTheProcess)
{
    g_main_thread = pthread_self();
    struct Refused {
        int sig;
        Thread::SignalHandler handler;
    };
    auto handler = [](int sig) {
        // Stored before g_signal_seen, so the thread check is settled once the test sees the
        // signal number.
        g_signal_on_main = pthread_equal(pthread_self(), g_main_thread) != 0;
        g_signal_seen = sig;
    };
    // SIGKILL and SIGSTOP cannot be caught, 0 is no signal and 65 lies above Linux's highest, 64.
    // SIGSEGV and a null handler are refused as well.
    const Refused refused[] = {{SIGKILL, handler}, {SIGSTOP, handler}, {SIGSEGV, handler}, {0, handler},
                               {65, handler},      {SIGUSR2, nullptr}};
    for (const Refused& r : refused) EXPECT_EQ(Thread::register_signal_handler(r.sig, r.handler), -1) << r.sig;
    // The refused null registration left no handler behind, so there is nothing to run and the
    // answer is 0.
    EXPECT_EQ(Thread::run_signal_handler(SIGUSR2), 0);

    ASSERT_EQ(Thread::register_signal_handler(SIGUSR2, handler), 0);
    EXPECT_EQ(Thread::signal_handler(SIGUSR2), handler);
    // raise signals the calling thread, so a handler run inside the signal would see the main
    // thread and set the flag.
    raise(SIGUSR2);
    ASSERT_TRUE(wait_for([] { return g_signal_seen.load() == SIGUSR2; }));
    EXPECT_FALSE(g_signal_on_main.load()) << "the handler runs on the signal thread, not inside the signal";

    // Handed to the origin thread without a handler, SIGPIPE is dropped.
    EXPECT_EQ(Thread::origin_thread->signal_setup(SIGPIPE), 0);
    // The default action of SIGPIPE ends the process, so getting past this line is the check
    // itself.
    raise(SIGPIPE);
    settle();
    EXPECT_EQ(Thread::origin_thread->signal_setup(SIGKILL), -1);
    // With a handler, the set-up keeps it.
    g_signal_seen = 0;
    // The number seen was zeroed first, as the value left from the earlier raise would satisfy the
    // wait at once.
    EXPECT_EQ(Thread::origin_thread->signal_setup(SIGUSR2), 0);
    raise(SIGUSR2);
    EXPECT_TRUE(wait_for([] { return g_signal_seen.load() == SIGUSR2; }));
}

}  // namespace
