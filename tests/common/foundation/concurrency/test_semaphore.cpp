// Locks: traced lines, made on first use, read/write exclusion, promotion,
// release for another thread, counting semaphores and the thread control
// during waits.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/thread.h"
#include "log_capture.h"
#include "foundation/concurrency/semaphore.h"
#include "wait_for.h"

namespace {

TEST(SemaphoreTrace, LinesCarryCallerNameStateAndShareCount)
{
    LogCapture log(D_LOCKING);
    Semaphore sem(1, 0, Semaphore::SEM_DEFAULT);

    traced_write_lock(sem, "void Owner::update()", "Update Queues");
    traced_release(sem, "void Owner::update()", "Update Queues");
    traced_read_lock(sem, "int Owner::look() const", "protocol lock");
    traced_release(sem, "int Owner::look() const", "protocol lock");

    std::vector<std::string> expected = {
        "LOCK: (void Owner::update()) Attempting to lock Update Queues for write.  Current state is Unlocked, 0 shared locks\n",
        "void Owner::update() : Got Update Queues write lock.  state = Locked Exclusive, 0 shared locks\n",
        "LOCK: (void Owner::update()) Releasing lock on Update Queues.  state = Locked Exclusive, 0 shared locks\n",
        "LOCK: (int Owner::look() const) Attempting to lock protocol lock for read.  Current state is Unlocked, 0 shared locks\n",
        "int Owner::look() const : Got protocol lock read lock.  state = Shared Lock, 1 shared locks\n",
        "LOCK: (int Owner::look() const) Releasing lock on protocol lock.  state = Shared Lock, 1 shared locks\n",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_STREQ(sem.state(), "Unlocked");
}

TEST(SemaphoreTrace, MacrosNameTheEnclosingFunction)
{
    LogCapture log(D_LOCKING);
    Semaphore sem;
    struct Local {
        static void take(Semaphore& s) { KW_WRITE_LOCK(s, "job lock"); KW_RELEASE_LOCK(s, "job lock"); }
    };
    Local::take(sem);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_NE(log.lines()[0].find("LOCK: (static void {anonymous}::SemaphoreTrace_MacrosNameTheEnclosingFunction_Test::TestBody()::Local::take(Semaphore&)) Attempting to lock job lock for write."),
              std::string::npos)
        << log.lines()[0];
}

TEST(SemaphoreTrace, NothingWithoutTheLockingFlag)
{
    LogCapture log(D_FULLDEBUG);
    Semaphore sem;
    traced_write_lock(sem, "f", "l");
    traced_release(sem, "f", "l");
    traced_read_lock(sem, "f", "l");
    traced_release(sem, "f", "l");
    EXPECT_TRUE(log.lines().empty());
}

TEST(SemaphoreTrace, SharedCountSeenByASecondReader)
{
    LogCapture log(D_LOCKING);
    Semaphore sem;
    sem.pr();
    std::thread t([&] { traced_read_lock(sem, "g", "classpath"); traced_release(sem, "g", "classpath"); });
    t.join();
    sem.v();
    std::vector<std::string> l = log.lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "LOCK: (g) Attempting to lock classpath for read.  Current state is Shared Lock, 1 shared locks\n");
    EXPECT_EQ(l[1], "g : Got classpath read lock.  state = Shared Lock, 2 shared locks\n");
    EXPECT_EQ(l[2], "LOCK: (g) Releasing lock on classpath.  state = Shared Lock, 2 shared locks\n");
}

TEST(SemaphoreLock, StateTextsAndValue)
{
    Semaphore sem;
    SemInternal* in = sem.internal();
    EXPECT_STREQ(in->state(), "Unlocked");
    EXPECT_EQ(in->value.load(), 1);
    sem.p();
    EXPECT_STREQ(in->state(), "Locked Exclusive");
    EXPECT_EQ(in->value.load(), 0);
    sem.demote();
    EXPECT_STREQ(in->state(), "Shared Lock");
    EXPECT_EQ(in->reader_count.load(), 1);
    sem.v();
    sem.pr_promote();
    EXPECT_STREQ(in->state(), "Promotable Shared Lock");
    sem.promote();
    EXPECT_STREQ(in->state(), "Locked Exclusive");
    EXPECT_EQ(in->reader_count.load(), 0);
    sem.v();
    EXPECT_STREQ(in->state(), "Unlocked");
    EXPECT_EQ(in->value.load(), 1);
}

// A lock's workings are made on first use: one never used reads as
// unlocked and goes without them; threads that all use it first at the same
// moment share one lock, which lets one writer in at a time.
TEST(SemaphoreLock, MadeOnFirstUseByRacingThreadsAlike)
{
    {
        Semaphore unused(1, 0, Semaphore::SEM_DEFAULT);
        EXPECT_STREQ(unused.state(), "Unlocked");
        EXPECT_EQ(unused.shared_locks(), 0);
    }
    Semaphore sem(1, 0, Semaphore::SEM_DEFAULT);
    std::atomic<int> go{0}, inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 500; ++i) {
                sem.p();
                int now = ++inside;
                if (now > most.load()) most = now;
                --inside;
                sem.v();
            }
        });
    go = 1;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_STREQ(sem.state(), "Unlocked");
}

TEST(SemaphoreLock, ReadersShareWritersExclude)
{
    Semaphore sem;
    sem.pr();
    std::atomic<int> second_reader{0};
    std::thread r([&] { sem.pr(); second_reader = 1; sem.v(); });
    r.join();
    EXPECT_EQ(second_reader.load(), 1);   // two readers at once

    std::atomic<int> writer_in{0};
    std::thread w([&] { sem.p(); writer_in = 1; sem.v(); });
    settle();
    EXPECT_EQ(writer_in.load(), 0);       // a reader keeps the writer out
    sem.v();
    w.join();
    EXPECT_EQ(writer_in.load(), 1);

    sem.p();
    std::atomic<int> reader_in{0};
    std::thread r2([&] { sem.pr(); reader_in = 1; sem.v(); });
    settle();
    EXPECT_EQ(reader_in.load(), 0);       // the writer keeps the reader out
    sem.v();
    r2.join();
    EXPECT_EQ(reader_in.load(), 1);
}

// Runs op on a new thread that holds the thread control; returns once op
// is blocked (a blocked operation gives the control up, so taking it here
// shows that op waits). The thread gives the control up when op is done.
std::thread start_blocked(std::function<void()> op)
{
    std::atomic<int>* started = new std::atomic<int>(0);
    std::thread t([op, started] {
        Thread::gainControl();
        *started = 1;
        op();
        Thread::loseControl();
    });
    while (started->load() == 0) std::this_thread::yield();
    Thread::gainControl();
    Thread::loseControl();
    delete started;
    return t;
}

TEST(SemaphoreLock, WaitingWriterGoesBeforeNewReaders)
{
    Semaphore sem;
    sem.pr();
    std::atomic<int> order{0}, writer_at{0}, reader_at{0};
    std::thread w = start_blocked([&] { sem.p(); writer_at = ++order; sem.v(); });
    std::thread r = start_blocked([&] { sem.pr(); reader_at = ++order; sem.v(); });
    EXPECT_EQ(order.load(), 0);
    sem.v();
    w.join();
    r.join();
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);
}

TEST(SemaphoreLock, NestedReadPassesAWaitingWriter)
{
    // A reader taking a second share while a writer waits would otherwise
    // wait for itself.
    Semaphore sem;
    sem.pr();
    std::thread w([&] { sem.p(); sem.v(); });
    settle();
    EXPECT_EQ(sem.pr(), 1);
    sem.v();
    sem.v();
    w.join();
    EXPECT_STREQ(sem.state(), "Unlocked");
}

TEST(SemaphoreLock, PromoteWaitsForOtherReadersThenExcludes)
{
    Semaphore sem;
    ASSERT_EQ(sem.pr_promote(), 1);
    std::atomic<int> reader_holds{0}, release_reader{0};
    std::thread r([&] {
        sem.pr();
        reader_holds = 1;
        while (!release_reader) std::this_thread::yield();
        sem.v();
    });
    ASSERT_TRUE(wait_for([&] { return reader_holds.load() == 1; }));
    EXPECT_EQ(sem.shared_locks(), 2);

    // The promotion waits on this thread until the other reader has gone.
    std::atomic<int> promoted{0};
    std::thread releaser([&] { settle(); EXPECT_EQ(promoted.load(), 0); release_reader = 1; });
    EXPECT_EQ(sem.promote(), 1);
    promoted = 1;
    releaser.join();
    r.join();
    EXPECT_STREQ(sem.state(), "Locked Exclusive");

    // While promoted, a reader waits; demote lets it in.
    std::atomic<int> late_reader{0};
    std::thread r3([&] { sem.pr(); late_reader = 1; sem.v(); });
    settle();
    EXPECT_EQ(late_reader.load(), 0);
    EXPECT_EQ(sem.demote(), 1);
    r3.join();
    EXPECT_EQ(late_reader.load(), 1);
    sem.v();
    EXPECT_STREQ(sem.state(), "Unlocked");
}

TEST(SemaphoreLock, OnlyOnePromotableShareAtATime)
{
    Semaphore sem;
    sem.pr_promote();
    std::atomic<int> second{0};
    std::thread t([&] { sem.pr_promote(); second = 1; sem.v(); });
    settle();
    EXPECT_EQ(second.load(), 0);
    sem.v();
    t.join();
    EXPECT_EQ(second.load(), 1);
}

TEST(SemaphoreLock, MisusesAreRefusedAndLeaveTheLockAsItWas)
{
    LogCapture log(0);
    Semaphore sem;
    struct Case { const char* what; int (*op)(Semaphore&); };
    const Case cases[] = {
        {"release when nothing is held", [](Semaphore& s) { return s.v(); }},
        {"promote without any share", [](Semaphore& s) { return s.promote(); }},
        {"demote without the write lock", [](Semaphore& s) { return s.demote(); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.op(sem), -1) << c.what;
        EXPECT_STREQ(sem.state(), "Unlocked") << c.what;
    }
    sem.pr();
    EXPECT_EQ(sem.promote(), -1);            // a plain share cannot be promoted
    EXPECT_STREQ(sem.state(), "Shared Lock");
    sem.v();

    // Another thread's release does not free this thread's write lock.
    sem.p();
    int rc = 0;
    std::thread t([&] { rc = sem.v(); });
    t.join();
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(sem.state(), "Locked Exclusive");
    sem.v();
    EXPECT_GE(log.count("LOCK: release refused"), 2);
}

TEST(SemaphoreLock, ReleaseOnBehalfOfAnotherThread)
{
    // A lock taken on one thread is released for it by another.
    Semaphore sem;
    std::atomic<Thread*> taker{nullptr};
    std::atomic<int> released{0};
    std::thread t([&] {
        sem.p();
        taker = Thread::origin_thread->current_thread();
        wait_for([&] { return released.load() == 1; });
    });
    ASSERT_TRUE(wait_for([&] { return taker.load() != nullptr; }));
    EXPECT_EQ(sem.v(), -1);                  // this thread holds nothing
    EXPECT_STREQ(sem.state(), "Locked Exclusive");
    EXPECT_EQ(sem.v(taker.load()), 1);
    EXPECT_STREQ(sem.state(), "Unlocked");
    released = 1;
    t.join();
}

// Shares are counted per holder whatever order they are given back in: a
// thread's own nested share, other threads' shares and a share given back on
// a holder's behalf; a writer gets in only once the last one is gone.
TEST(SemaphoreLock, SharesGoBackInAnyOrder)
{
    Semaphore sem;
    std::atomic<Thread*> a{nullptr}, b{nullptr};
    std::atomic<int> a_release{0}, b_done{0};
    sem.pr();
    std::thread ta([&] {
        sem.pr();
        a = Thread::origin_thread->current_thread();
        while (!a_release.load()) std::this_thread::yield();
        sem.v();
    });
    std::thread tb([&] {
        sem.pr();
        b = Thread::origin_thread->current_thread();
        while (!b_done.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(wait_for([&] { return a.load() != nullptr && b.load() != nullptr; }));
    EXPECT_EQ(sem.pr(), 1);                   // a nested share of this thread's own
    EXPECT_EQ(sem.shared_locks(), 4);

    std::atomic<int> writer_in{0};
    std::thread w([&] { sem.p(); writer_in = 1; sem.v(); });
    EXPECT_EQ(sem.v(), 1);                    // this thread's first share
    a_release = 1;
    ta.join();
    EXPECT_EQ(sem.v(b.load()), 1);            // b's, given back for it
    EXPECT_EQ(sem.v(b.load()), -1);           // b holds none now
    EXPECT_EQ(sem.shared_locks(), 1);
    settle();
    EXPECT_EQ(writer_in.load(), 0);           // this thread's nested share remains
    EXPECT_EQ(sem.v(), 1);
    w.join();
    EXPECT_EQ(writer_in.load(), 1);
    EXPECT_EQ(sem.v(), -1);
    EXPECT_STREQ(sem.state(), "Unlocked");
    b_done = 1;
    tb.join();
}

// Readers and writers from many threads at once: a writer is alone, readers
// are never in beside one, and all of it ends unlocked.
TEST(SemaphoreLock, ManyReadersAndWritersKeepExclusion)
{
    Semaphore sem;
    std::atomic<int> readers{0}, writers{0}, faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 4 == 0) {
                    sem.p();
                    if (++writers != 1 || readers.load() != 0) ++faults;
                    --writers;
                    sem.v();
                } else {
                    sem.pr();
                    ++readers;
                    if (writers.load() != 0) ++faults;
                    --readers;
                    sem.v();
                }
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_STREQ(sem.state(), "Unlocked");
    EXPECT_EQ(sem.shared_locks(), 0);
}

// What a lock's workings take from the heap once made, per way of first use.
// Every step carries locks made at arrival, so this is paid per queued step.
TEST(SemaphoreLock, HeapTakenByAMadeLock)
{
    struct Case {
        const char* use;
        void (*first_use)(Semaphore&);
        size_t most_bytes;
    };
    const Case cases[] = {
        {"written", [](Semaphore& s) { s.p(); s.v(); }, 80},
        {"read", [](Semaphore& s) { s.pr(); s.v(); }, 80},
        {"promoted", [](Semaphore& s) { s.pr_promote(); s.promote(); s.v(); }, 80},
        {"looked at", [](Semaphore& s) { s.internal(); }, 80},
    };
    const size_t n = 1000;
    {
        Semaphore warm;   // this thread's record is made here, not below
        warm.p();
        warm.v();
    }
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Semaphore>> locks;
        for (size_t i = 0; i < n; ++i) locks.emplace_back(new Semaphore);
        size_t before = mallinfo2().uordblks;
        for (auto& l : locks) c.first_use(*l);
        size_t taken = mallinfo2().uordblks - before;
        if (taken == 0) GTEST_SKIP() << "the allocator does not report what it hands out";
        EXPECT_LE(taken / n, c.most_bytes) << c.use;
        EXPECT_STREQ(locks.front()->state(), "Unlocked") << c.use;
    }
}

TEST(SemaphoreLockDeathTest, AskingAgainForAHeldWriteLockIsFatal)
{
    Semaphore sem;
    sem.p();
    EXPECT_EXIT(sem.p(), testing::ExitedWithCode(1), "already holds");
    sem.v();
    sem.pr();
    EXPECT_EXIT(sem.p(), testing::ExitedWithCode(1), "already holds");
    sem.v();
}

TEST(SemaphoreCounting, SignalIsTakenAfterItIsGiven)
{
    Semaphore sig(0, 0, Semaphore::SEM_DEFAULT);
    EXPECT_STREQ(sig.state(), "Locked");
    std::atomic<int> got{0};
    std::thread t([&] { sig.p(); got = 1; });
    settle();
    EXPECT_EQ(got.load(), 0);
    sig.post_ready();   // the semaphore's own v
    t.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(sig.internal()->value.load(), 0);

    // Releases made ahead are kept and taken one by one.
    sig.v();
    sig.v();
    EXPECT_EQ(sig.internal()->value.load(), 2);
    EXPECT_STREQ(sig.state(), "Unlocked");
    sig.p();
    sig.p();
    EXPECT_EQ(sig.internal()->value.load(), 0);
    EXPECT_EQ(sig.pr(), -1);   // no shares on a counting semaphore
}

// post_ready releases through the semaphore's own v slot, so a derived
// semaphore sees it; a semaphore left without an implementation object is
// destroyed without calling one.
class CountingV : public Semaphore {
public:
    CountingV() : Semaphore(0, 0, Semaphore::SEM_DEFAULT) {}
    int v() override
    {
        ++releases;
        return Semaphore::v();
    }
    void dropImplementation()
    {
        delete implementation;
        implementation = nullptr;
    }
    int releases = 0;
};

TEST(SemaphoreCounting, PostReadyUsesItsOwnSlotAndAnEmptyImplementationIsSkipped)
{
    CountingV* sem = new CountingV;
    sem->post_ready();
    EXPECT_EQ(sem->releases, 1);
    EXPECT_EQ(sem->internal()->value.load(), 1);
    sem->dropImplementation();
    delete sem;   // must not touch the missing implementation
}

TEST(SemaphoreControl, AWaitingHolderGivesUpTheThreadControl)
{
    // The holder of the thread control waits for a lock whose holder needs
    // the control to finish: without giving the control up while waiting,
    // neither could go on.
    Semaphore sem;
    std::atomic<int> locked{0}, finished{0};
    std::thread holder([&] {
        sem.p();
        locked = 1;
        settle();
        Thread::gainControl();   // needs the control before it can release
        sem.v();
        Thread::loseControl();
        finished = 1;
    });
    ASSERT_TRUE(wait_for([&] { return locked.load() == 1; }));
    Thread::gainControl();
    sem.p();                     // waits without the control
    EXPECT_TRUE(Thread::hasControl());   // and has it back afterwards
    sem.v();
    Thread::loseControl();
    holder.join();
    EXPECT_EQ(finished.load(), 1);
}

}  // namespace
