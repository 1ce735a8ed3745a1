// Time-delay queues on a settable clock: entries leave in order when due,
// process runs without the queue's lock, the timer follows the earliest
// entry, and destruction waits for a running action.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/objects/context.h"
#include "foundation/concurrency/timer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/time_delay_queue.h"
#include "wait_for.h"

namespace {

std::atomic<long> g_now{1000};
void fake_tod(struct timeval* tv)
{
    tv->tv_sec = g_now.load();
    tv->tv_usec = 0;
}

// An entry; its owner's reference keeps it alive unless a test lets go.
struct Item : public Context {
    Item(int s, int i, std::atomic<int>* gone = nullptr) : stamp(s), id(i), deleted(gone) { get_ref("owner"); }
    ~Item() override
    {
        if (deleted) ++*deleted;
    }
    int stamp;
    int id;
    std::atomic<int>* deleted;
};
Context* ctx(Item* i) { return i; }
Item* item(Context* c) { return static_cast<Item*>(c); }
Item* item(void* c) { return static_cast<Item*>(static_cast<Context*>(c)); }

// Stamp ascending, then identifier.
int item_compare(void* a, void* b)
{
    Item* x = item(a);
    Item* y = item(b);
    if (x->stamp != y->stamp) return x->stamp < y->stamp ? -1 : 1;
    return x->id < y->id ? -1 : (x->id > y->id ? 1 : 0);
}

class TestQueue : public TimeDelayQueue {
public:
    TestQueue() : TimeDelayQueue(item_compare) {}
    ~TestQueue() override
    {
        update_interval(0);
        wait_till_inactive();
    }

    void set_timestamp(Context* e) override
    {
        ++stampings;
        if (stamp_self) item(e)->stamp = Timer::now() + delay;
    }
    int get_timestamp(Context* e) override { return item(e)->stamp; }
    int process(Context* e) override
    {
        ++entered;
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back(item(e)->id);
            lock_state_in_process.push_back(lock.state());
            references_in_process.push_back(e->display_ref());
        }
        if (owner_lock) owner_lock->p();
        while (hold.load()) std::this_thread::yield();
        if (take_out) taken_out.push_back(dequeue(e));
        if (owner_lock) owner_lock->v();
        return 0;
    }

    std::vector<int> processed()
    {
        std::lock_guard<std::mutex> g(m);
        return order;
    }

    int stamp_self = 0;
    int take_out = 1;
    Semaphore* owner_lock = nullptr;
    std::atomic<int> stampings{0};
    std::atomic<int> entered{0};
    std::atomic<int> hold{0};
    std::mutex m;
    std::vector<int> order;
    std::vector<std::string> lock_state_in_process;
    std::vector<int> references_in_process;
    std::vector<int> taken_out;
};

class TimeDelayQueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        Timer::set_tod_source(fake_tod);
    }
    void TearDown() override { Timer::set_tod_source(nullptr); }

    static std::vector<int> ids(TimeDelayQueue& q)
    {
        std::vector<int> out;
        q.scan([](Context* e, void* a, void*) { static_cast<std::vector<int>*>(a)->push_back(item(e)->id); return 0; },
               &out, nullptr);
        return out;
    }
};

TEST_F(TimeDelayQueueTest, DueEntriesLeaveInOrderAndLaterOnesWait)
{
    Item a{1003, 1}, b{1001, 2}, c{1002, 3}, d{1001, 0};
    TestQueue q;   // after its entries: it goes first
    for (Item* i : {&a, &b, &c, &d}) EXPECT_EQ(q.enqueue(ctx(i)), 1);
    EXPECT_EQ(ids(q), (std::vector<int>{0, 2, 3, 1}));

    q.wakeup();                       // nothing is due at 1000
    settle(30);
    EXPECT_TRUE(q.processed().empty());

    g_now = 1002;
    q.wakeup();
    ASSERT_TRUE(wait_for([&] { return q.processed().size() == 3; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{0, 2, 3}));   // equal stamps by the tie-break
    EXPECT_EQ(ids(q), (std::vector<int>{1}));

    g_now = 1003;
    q.wakeup();
    ASSERT_TRUE(wait_for([&] { return q.processed().size() == 4; }));
    EXPECT_EQ(ids(q), std::vector<int>{});
}

TEST_F(TimeDelayQueueTest, EnqueueStampsFirstAndRefusesWhatIsThere)
{
    Item a{0, 1};
    Item never{5, 9};
    TestQueue q;   // after its entries: it goes first
    q.stamp_self = 1;
    q.lock.p();
    q.delay = 30;                     // set under the queue's lock, as owners do
    q.lock.v();
    EXPECT_EQ(q.enqueue(ctx(&a)), 1);
    EXPECT_EQ(a.stamp, 1030);
    EXPECT_EQ(q.stampings.load(), 1);
    EXPECT_EQ(q.enqueue(ctx(&a)), 0);   // already queued: not stamped again
    EXPECT_EQ(q.stampings.load(), 1);
    EXPECT_EQ(a.stamp, 1030);
    EXPECT_EQ(q.enqueue(nullptr), 0);

    EXPECT_EQ(q.dequeue(ctx(&a)), 1);
    EXPECT_EQ(q.dequeue(ctx(&a)), 0);
    EXPECT_EQ(q.dequeue(ctx(&never)), 0);
}

TEST_F(TimeDelayQueueTest, DequeueFindsAnEntryWhoseStampChanged)
{
    Item a{1010, 1}, b{1020, 2};
    TestQueue q;   // after its entries: it goes first
    q.enqueue(ctx(&a));
    q.enqueue(ctx(&b));
    a.stamp = 1030;                   // changed in place while queued
    EXPECT_EQ(q.dequeue(ctx(&a)), 1);
    EXPECT_EQ(ids(q), std::vector<int>{2});
}

// Taken out (also after its key moved in place) an entry is filed again
// under its new key, and the timer follows whichever entry is first.
TEST_F(TimeDelayQueueTest, AnEntryTakenOutIsFiledAgainUnderItsNewKey)
{
    Item a{1010, 1}, b{1020, 2};
    TestQueue q;   // after its entries: it goes first
    q.enqueue(ctx(&a));
    q.enqueue(ctx(&b));
    EXPECT_EQ(q.interval.load(), 10000);
    EXPECT_EQ(q.dequeue(ctx(&a)), 1);
    a.stamp = 1030;
    EXPECT_EQ(q.enqueue(ctx(&a)), 1);
    EXPECT_EQ(q.enqueue(ctx(&a)), 0);
    EXPECT_EQ(ids(q), (std::vector<int>{2, 1}));
    EXPECT_EQ(q.interval.load(), 20000);
    b.stamp = 1040;                   // moved in place: dequeue still finds it
    EXPECT_EQ(q.dequeue(ctx(&b)), 1);
    EXPECT_EQ(q.enqueue(ctx(&b)), 1);
    EXPECT_EQ(ids(q), (std::vector<int>{1, 2}));
    EXPECT_EQ(q.interval.load(), 30000);
}

TEST_F(TimeDelayQueueTest, AnEntryDueWhenFiledIsProcessedWithoutAWakeup)
{
    Item a{999, 1};
    TestQueue q;   // after its entries: it goes first
    q.enqueue(ctx(&a));
    ASSERT_TRUE(wait_for([&] { return q.processed().size() == 1; }));
}

TEST_F(TimeDelayQueueTest, AnEntryLetGoWhileWaitingForProcessStaysValid)
{
    // Two entries fall due together. While the first is in process, the
    // owner takes the second out and drops its last reference: the queue's
    // reference keeps it until its own process call has returned.
    std::atomic<int> deleted{0};
    Item a{1000, 1};
    Item* b = new Item(1000, 2, &deleted);
    TestQueue q;   // after its entries: it goes first
    q.update_interval(0);
    q.enqueue(ctx(&a));
    q.enqueue(ctx(b));
    q.hold = 1;
    q.update_interval(1);
    ASSERT_TRUE(wait_for([&] { return q.entered.load() == 1; }));
    EXPECT_EQ(q.dequeue(ctx(b)), 1);
    b->rel_ref("owner");
    EXPECT_EQ(deleted.load(), 0);
    q.hold = 0;
    ASSERT_TRUE(wait_for([&] { return deleted.load() == 1; }));
    std::lock_guard<std::mutex> g(q.m);
    EXPECT_EQ(q.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(q.references_in_process, (std::vector<int>{2, 1}));   // owner + queue; queue alone
    EXPECT_EQ(q.taken_out, (std::vector<int>{1, 0}));               // b was no longer queued
}

TEST_F(TimeDelayQueueTest, ProcessRunsWithoutTheQueueLock)
{
    // The owner holds its own lock (taken before the queue's) and files an
    // entry while the action is in process waiting for that lock. Were the
    // queue's lock held around process, neither could go on.
    Semaphore update_queues;
    Item due{1000, 1}, later{1500, 2};
    TestQueue q;   // after its entries: it goes first
    q.owner_lock = &update_queues;

    update_queues.p();
    q.enqueue(ctx(&due));
    ASSERT_TRUE(wait_for([&] { return q.entered.load() == 1; }));
    std::atomic<int> filed{0};
    std::thread owner([&] { filed = q.enqueue(ctx(&later)); });
    EXPECT_TRUE(wait_for([&] { return filed.load() == 1; }));
    update_queues.v();
    owner.join();
    ASSERT_TRUE(wait_for([&] { return ids(q) == std::vector<int>{2}; }));
    std::lock_guard<std::mutex> g(q.m);
    EXPECT_EQ(q.lock_state_in_process, std::vector<std::string>{"Unlocked"});
}

TEST_F(TimeDelayQueueTest, OneProcessPerDueEntryPerCycle)
{
    // A process that leaves its entry in place gets it again on a later
    // cycle only, not in a loop.
    Item a{1000, 1}, b{1000, 2};
    TestQueue q;   // after its entries: it goes first
    q.take_out = 0;
    q.update_interval(0);       // both are filed before the first cycle
    q.enqueue(ctx(&a));
    q.enqueue(ctx(&b));
    q.update_interval(1);
    ASSERT_TRUE(wait_for([&] { return q.processed().size() >= 2; }));
    settle(100);
    EXPECT_EQ(q.processed(), (std::vector<int>{1, 2}));
    EXPECT_EQ(q.interval.load(), 1000);   // tried again in a second
}

TEST_F(TimeDelayQueueTest, TheTimerFollowsTheEarliestEntry)
{
    Item a{1001, 1}, b{1005, 2}, far{1000 + 200000, 3};
    TestQueue q;   // after its entries: it goes first
    q.enqueue(ctx(&a));
    EXPECT_EQ(q.interval.load(), 1000);
    q.enqueue(ctx(&b));
    EXPECT_EQ(q.interval.load(), 1000);
    g_now = 1001;
    q.wakeup();
    ASSERT_TRUE(wait_for([&] { return q.processed().size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return q.interval.load() == 4000; }));
    q.dequeue(ctx(&b));
    q.enqueue(ctx(&far));
    EXPECT_EQ(q.interval.load(), 86400000);   // at most a day ahead
    q.dequeue(ctx(&far));
    q.wakeup();
    ASSERT_TRUE(wait_for([&] { return q.interval.load() == 0; }));   // empty: idle
}

TEST_F(TimeDelayQueueTest, IntervalZeroStopsTheQueueUntilRestarted)
{
    Item a{1000, 1};
    TestQueue q;   // after its entries: it goes first
    q.update_interval(0);
    q.enqueue(ctx(&a));
    settle(50);
    EXPECT_TRUE(q.processed().empty());
    q.update_interval(1);
    EXPECT_TRUE(wait_for([&] { return q.processed().size() == 1; }));
}

TEST_F(TimeDelayQueueTest, ScanVisitsEveryEntryInOrderWithBothArguments)
{
    Item a{1300, 1}, b{1100, 2}, c{1200, 3};
    TestQueue q;   // after its entries: it goes first
    for (Item* i : {&a, &b, &c}) q.enqueue(ctx(i));
    struct Seen { std::vector<int> ids; int extra = 0; } seen;
    int tag = 7;
    int n = q.scan(
        [](Context* e, void* s, void* t) {
            static_cast<Seen*>(s)->ids.push_back(item(e)->id);
            static_cast<Seen*>(s)->extra = *static_cast<int*>(t);
            return 0;
        },
        &seen, &tag);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(seen.ids, (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(seen.extra, 7);
    q.lock.p();
    EXPECT_EQ(item(q.first_entry())->id, 2);
    q.lock.v();
}

TEST_F(TimeDelayQueueTest, DestructionWaitsForARunningAction)
{
    Item a{1000, 1};
    auto* q = new TestQueue;
    q->hold = 1;
    q->enqueue(ctx(&a));
    ASSERT_TRUE(wait_for([&] { return q->entered.load() == 1; }));
    std::atomic<int> gone{0};
    std::thread killer([&] { delete q; gone = 1; });
    settle();
    EXPECT_EQ(gone.load(), 0);
    q->hold = 0;
    killer.join();
    EXPECT_EQ(gone.load(), 1);
}

}  // namespace
