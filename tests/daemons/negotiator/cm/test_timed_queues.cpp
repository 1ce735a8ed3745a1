// Timed step queues: the inactive-job queue's next interval, its handling
// of due jobs in one queues-lock bracket, the expiry of a reject record and
// the wall-clock limit orders to the step's first machine.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <string>
#include <vector>

#include "model/class_rec.h"
#include "model/group_rec.h"
#include "cm/timed_queues.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "foundation/concurrency/timer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/trans/step_limit_outbound_transaction.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/node_machine_usage.h"

namespace {

long fake_now = 1700000000;
void fake_tod(struct timeval* tv)
{
    tv->tv_sec = fake_now;
    tv->tv_usec = 250;
}

class FakeHost : public QueueHost {
public:
    Semaphore lock{1, 0};
    int posts = 0;
    int queueLocks = 0;
    std::vector<std::string> terminated;
    Semaphore* watched = nullptr;       // a queue's own lock
    std::vector<std::string> watchedStates;
    Semaphore& queuesLock() override {
        queueLocks++;
        if (watched) watchedStates.push_back(watched->state());
        return lock;
    }
    void postNegotiationEvent() override { posts++; }
    int start = 0;
    int startTime() override { return start; }
    cmStep* findStep(const char*) override { return nullptr; }
    std::vector<std::string> filed;
    void add_to_user(cmStep* s) override { filed.push_back(std::string("user ") + s->id().chars()); }
    void enqueue_step(cmStep* s) override
    {
        filed.push_back(std::string("queue ") + s->id().chars());
        stepLockStates.push_back(s->stepLock.state());
    }
    void dequeue_step(cmStep* s) override { stepLockStates.push_back(s->stepLock.state()); }
    // The step's lock state whenever the step is taken off or filed on queues.
    std::vector<std::string> stepLockStates;
};

struct CmTimedQueues : ::testing::Test {
    FakeHost host;
    void SetUp() override {
        QueueHost::active = &host;
        host.start = static_cast<int>(fake_now - 100);
        Timer::set_tod_source(fake_tod);
    }
    void TearDown() override {
        Timer::set_tod_source(nullptr);
        QueueHost::active = nullptr;
    }
};

TEST(CmInactiveQueueInterval, RoundsToTheFirstEntryOrOneDay)
{
    const int now = 1000;
    struct { int has; int ahead; int ms; } cases[] = {
        {1, 10, 10000},
        {1, 86400, 86400000},
        {1, 86401, 86400000},
        {0, 0, 86400000},
    };
    for (auto& c : cases)
        EXPECT_EQ(InactiveQueue::next_interval(c.has, now + c.ahead, now), c.ms) << c.ahead;
}

TEST_F(CmTimedQueues, DueJobsGoInOneBracketAndTheIntervalFollowsTheNextJob)
{
    InactiveQueue q;
    // The test runs the action itself: the queue's timer stays off, or a
    // dequeue of a due entry would arm it and its thread would run the
    // action too, in a second bracket, while this one has let go of the
    // queue's lock.
    q.update_interval(0);
    q.delay = 100;
    cmJob a("a"), b("b"), c("c"), later("later");
    // The job index's reference, which the queue's action leans on.
    for (cmJob* j : {&a, &b, &c, &later}) j->get_ref("test");
    for (cmJob* j : {&a, &b, &c}) EXPECT_EQ(q.enqueue(j), 1);
    fake_now += 50;
    EXPECT_EQ(q.enqueue(&later), 1);      // due 50 seconds after the others
    fake_now += 60;                       // a, b and c are due; later in 40 s

    q.lock.p();
    q.IntervalAction();
    int next = q.interval.load();
    Context* left = q.first_entry();
    q.lock.v();

    EXPECT_EQ(host.queueLocks, 2);   // one bracket: taken once, released once
    EXPECT_EQ(left, &later);
    EXPECT_EQ(next, 40000);
    q.dequeue(&later);
}

TEST_F(CmTimedQueues, AnEmptyInactiveQueueWaitsADayWithoutTheQueuesLock)
{
    InactiveQueue q;
    q.lock.p();
    q.IntervalAction();
    q.lock.v();
    EXPECT_EQ(host.queueLocks, 0);
    EXPECT_EQ(q.interval.load(), 86400000);
}

TEST_F(CmTimedQueues, AnExpiredRejectionMarksAnIdleStepForRescan)
{
    RejectQueue q;
    q.delay = 30;
    ClassRec cls("small");
    cmMachine m("node1");
    cmStep* idle = new cmStep("host.1.0");
    idle->get_ref("test");
    idle->class_rec = &cls;
    RejectedStepMach* r = new RejectedStepMach(idle, &m);
    r->get_ref("test");
    EXPECT_FALSE(idle->rejectList);       // no list before the first rejection
    idle->rejections().insert_first(r);
    idle->rejections().insert_last(r);    // listed twice: both links go
    ASSERT_EQ(q.enqueue(r), 1);
    EXPECT_EQ(r->stampSec, fake_now + 30);

    fake_now += 31;
    EXPECT_EQ(q.process(r), 0);
    EXPECT_EQ(q.first_entry(), nullptr);
    UiList<RejectedStepMach>::cursor_t cur = nullptr;
    EXPECT_EQ(idle->nextRejection(cur), nullptr);
    EXPECT_FALSE(idle->rejectList);       // the emptied list went with its last link
    EXPECT_TRUE(cls.flags & ClassRec::CLASS_RESCAN);
    EXPECT_DOUBLE_EQ(idle->step_stamp, 131.0 * 1000000.0 + 250);
    EXPECT_EQ(host.posts, 1);

    // A step that is not idle gets neither mark nor cycle request.
    ClassRec other("other");
    cmStep* running = new cmStep("host.2.0");
    running->get_ref("test");
    running->changeState(Step::RUNNING);
    running->class_rec = &other;
    RejectedStepMach* r2 = new RejectedStepMach(running, &m);
    r2->get_ref("test");
    ASSERT_EQ(q.enqueue(r2), 1);
    q.process(r2);
    EXPECT_FALSE(other.flags & ClassRec::CLASS_RESCAN);
    EXPECT_EQ(host.posts, 1);

    r->rel_ref("test");
    r2->rel_ref("test");
    idle->rel_ref("test");
    running->rel_ref("test");
}

TEST_F(CmTimedQueues, ADeferredStepBecomesIdleAndIsFiledAgain)
{
    DeferredQueue q;
    ClassRec cls("small");
    AuxClassRec uclass(&cls, step_prio_compare), gclass(&cls, step_prio_compare);
    cmStep* s = new cmStep("host.5.0");
    s->get_ref("test");
    s->changeState(Step::DEFERRED);
    s->stepFlags = STEP_MAXQUEUED_USER | STEP_MAXQUEUED_CLASS | Step::USER_HOLD;
    s->uclass_rec = &uclass;
    s->gclass_rec = &gclass;
    uclass.addNotQueued(s);
    gclass.addNotQueued(s);
    s->deferred_until = static_cast<int>(fake_now + 5);
    ASSERT_EQ(q.enqueue(s), 1);

    fake_now += 6;
    EXPECT_EQ(q.process(s), 0);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->previousState(), Step::DEFERRED);
    EXPECT_EQ(s->stepFlags, static_cast<unsigned int>(Step::USER_HOLD));
    EXPECT_TRUE(uclass.notQueued().empty());
    EXPECT_TRUE(gclass.notQueued().empty());
    EXPECT_EQ(host.filed, (std::vector<std::string>{"user host.5.0", "queue host.5.0"}));
    EXPECT_EQ(host.posts, 1);

    // Taken out meanwhile: nothing changes, but the cycle is still asked for.
    EXPECT_EQ(q.process(s), 0);
    EXPECT_EQ(host.filed.size(), 2u);
    EXPECT_EQ(host.posts, 2);
    s->rel_ref("test");
}

// The timer machinery runs a queue's action with the queue's own lock
// held; every action hands its due entries to process without it, so that
// process can take the queues lock, which comes first.
TEST_F(CmTimedQueues, DueEntriesAreProcessedWithoutTheQueuesOwnLock)
{
    ClassRec cls("small");
    AuxClassRec uclass(&cls, step_prio_compare), gclass(&cls, step_prio_compare);
    DeferredQueue deferred;
    deferred.update_interval(0);   // the test runs the actions itself
    cmStep* s = new cmStep("host.8.0");
    s->get_ref("test");
    s->changeState(Step::DEFERRED);
    s->uclass_rec = &uclass;
    s->gclass_rec = &gclass;
    uclass.addNotQueued(s);
    gclass.addNotQueued(s);
    s->deferred_until = static_cast<int>(fake_now + 1);
    ASSERT_EQ(deferred.enqueue(s), 1);

    InactiveQueue inactive;
    inactive.update_interval(0);
    inactive.delay = 1;
    cmJob job("host.9");
    job.get_ref("test");   // the job index's reference
    ASSERT_EQ(inactive.enqueue(&job), 1);

    fake_now += 5;
    for (TimeDelayQueue* q : {static_cast<TimeDelayQueue*>(&deferred), static_cast<TimeDelayQueue*>(&inactive)}) {
        host.watched = &q->lock;
        host.watchedStates.clear();
        q->lock.p();
        q->IntervalAction();
        q->lock.v();
        // When the queues lock is asked for (the first of its two calls).
        ASSERT_FALSE(host.watchedStates.empty());
        EXPECT_EQ(host.watchedStates[0], "Unlocked");
        EXPECT_EQ(q->first_entry(), nullptr);
    }
    host.watched = nullptr;
    EXPECT_EQ(s->state(), Step::IDLE);
    s->rel_ref("test");
}

// A queue's own lock comes before a step's lock: code may take a step's
// lock while it holds a queue's lock, so the actions never ask for a
// queue's lock (their own or another queue's) while they hold a step's.
TEST_F(CmTimedQueues, ActionsTakeNoQueueLockUnderAStepLock)
{
    cmStep* s = new cmStep("host.10.0");
    s->get_ref("test");
    // Not due: the queues' own timers stay out of the way of the direct calls.
    AssignedQueue assigned;
    assigned.delay = 3600;
    WallClockHardQueue hard;
    s->expected_end_time = static_cast<int>(fake_now + 3600);
    for (TimeDelayQueue* q : {static_cast<TimeDelayQueue*>(&assigned), static_cast<TimeDelayQueue*>(&hard)}) {
        ASSERT_EQ(q->enqueue(s), 1);
        // The documented order, taken once, lets a thread checker see any
        // action that takes them the other way round.
        q->lock.p();
        s->writeLock("test");
        s->unlock("test");
        q->lock.v();
        EXPECT_EQ(q->process(s), 0);
        EXPECT_EQ(q->first_entry(), nullptr);
    }
    // The assigned step left its queues and was filed again without its lock.
    EXPECT_EQ(host.stepLockStates, (std::vector<std::string>{"Unlocked", "Unlocked"}));
    EXPECT_EQ(std::string(s->stepLock.state()), "Unlocked");
    s->rel_ref("test");
}

// The limit orders the queues hand to the machines' execution daemons:
// "machine type step", with the step's lock state at the hand-over.
std::vector<std::string> limit_orders;
int take_limit_order(cmMachine& m, OutboundTransAction* t)
{
    t->get_ref(nullptr);
    if (auto* o = dynamic_cast<StepLimitOutboundTransaction*>(t))
        limit_orders.push_back(std::string(m.name.chars()) + " " + std::to_string(o->limitType) + " " +
                               o->stepId.chars());
    else
        limit_orders.push_back("other " + std::to_string(t->getCommandCode()));
    t->rel_ref(nullptr);
    return 1;
}

// A running step with both limits whose first node has no machine; its
// second node runs on n2 and n3. Scale-across when asked.
struct LimitedStep {
    cmMachine* n2 = new cmMachine("n2");
    cmMachine* n3 = new cmMachine("n3");
    cmStep* s = new cmStep("host.20.0");
    explicit LimitedStep(bool scaleAcross)
    {
        n2->get_ref("test");
        n3->get_ref("test");
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->wallClockLimit.make().hard = 3600;
        v->wallClockLimit.make().soft = 1800;
        v->flags = scaleAcross ? STEPVARS_SCALE_ACROSS : 0;
        s->stepVars(v);
        s->addNode(new Node());
        Node* used = new Node();
        used->addMachine(*n2)->count = 1;
        used->addMachine(*n3)->count = 1;
        s->addNode(used);
        s->changeState(Step::RUNNING);
        s->soft_limit_end_time = static_cast<int>(fake_now + 1800);
        s->expected_end_time = static_cast<int>(fake_now + 3600);
    }
    ~LimitedStep()
    {
        s->removeMachines();
        s->rel_ref("test");
        n2->rel_ref("test");
        n3->rel_ref("test");
    }
};

struct CmWallClockQueues : CmTimedQueues {
    KwCluster* cluster = nullptr;
    KwCluster* saved = nullptr;
    void SetUp() override
    {
        CmTimedQueues::SetUp();
        limit_orders.clear();
        cmMachine::orderSink = take_limit_order;
        saved = KwConfig::this_cluster;
    }
    void TearDown() override
    {
        KwConfig::this_cluster = saved;
        if (cluster != nullptr) {
            cluster->setLocalMCluster(nullptr);
            cluster->rel_ref("test");
        }
        cmMachine::orderSink = nullptr;
        CmTimedQueues::TearDown();
    }
    // This central manager as a multicluster member, the scale-across main
    // cluster or not.
    void multicluster(bool main)
    {
        cluster = new KwCluster();
        cluster->get_ref("test");
        cluster->multiclusterIndicator = 1;
        cluster->scale_across_enabled = 1;
        KwMCluster* mc = new KwMCluster();
        mc->setFlags(main ? KwMCluster::SCALE_ACROSS_MAIN : KwMCluster::SCALE_ACROSS_LOCAL);
        cluster->setLocalMCluster(mc);
        KwConfig::this_cluster = cluster;
    }
};

// The soft limit comes first: one soft order to the first machine and the
// mark; the step stays in the hard queue and gets the hard order when that
// limit runs out. A step already out of a queue gets nothing.
TEST_F(CmWallClockQueues, SoftThenHardOrderGoToTheFirstMachine)
{
    LimitedStep st(false);
    WallClockSoftQueue soft;
    WallClockHardQueue hard;
    ASSERT_EQ(soft.enqueue(st.s), 1);
    ASSERT_EQ(hard.enqueue(st.s), 1);

    EXPECT_EQ(soft.process(st.s), 0);
    EXPECT_EQ(limit_orders, (std::vector<std::string>{"n2 3 host.20.0"}));
    EXPECT_EQ(st.s->soft_limit_reached, 1);
    EXPECT_EQ(soft.first_entry(), nullptr);
    EXPECT_EQ(hard.first_entry(), st.s);

    EXPECT_EQ(hard.process(st.s), 0);
    EXPECT_EQ(limit_orders, (std::vector<std::string>{"n2 3 host.20.0", "n2 2 host.20.0"}));
    EXPECT_EQ(hard.first_entry(), nullptr);
    EXPECT_EQ(st.s->state(), Step::RUNNING);
    EXPECT_EQ(std::string(st.s->stepLock.state()), "Unlocked");

    // Taken out meanwhile (the step ended): nothing more is sent.
    st.s->soft_limit_reached = 0;
    EXPECT_EQ(soft.process(st.s), 0);
    EXPECT_EQ(hard.process(st.s), 0);
    EXPECT_EQ(limit_orders.size(), 2u);
    EXPECT_EQ(st.s->soft_limit_reached, 0);
}

// A soft limit equal to the hard one (a single wall_clock_limit value):
// only the hard order goes out, so the step ends on its hard limit.
TEST_F(CmWallClockQueues, ASoftLimitAtTheHardLimitIsNotOrdered)
{
    LimitedStep st(false);
    st.s->stepVars()->wallClockLimit.make().soft = 3600;
    st.s->soft_limit_end_time = st.s->expected_end_time;
    WallClockSoftQueue soft;
    WallClockHardQueue hard;
    ASSERT_EQ(soft.enqueue(st.s), 1);
    ASSERT_EQ(hard.enqueue(st.s), 1);
    EXPECT_EQ(soft.process(st.s), 0);
    EXPECT_TRUE(limit_orders.empty());
    EXPECT_EQ(st.s->soft_limit_reached, 1);
    EXPECT_EQ(hard.process(st.s), 0);
    EXPECT_EQ(limit_orders, (std::vector<std::string>{"n2 2 host.20.0"}));
}

// The scale-across main cluster sends no order for a scale-across step,
// yet marks its soft limit; a local cluster, a step that is not
// scale-across and a cluster outside a multicluster set send it.
TEST_F(CmWallClockQueues, TheScaleAcrossMainClusterSendsNothingForAScaleAcrossStep)
{
    struct Case {
        const char* name;
        int multicluster;   // 0 none, 1 main, 2 local
        bool scaleAcross;
        size_t orders;
    } cases[] = {
        {"main cluster, scale-across step", 1, true, 0},
        {"main cluster, ordinary step", 1, false, 2},
        {"local cluster, scale-across step", 2, true, 2},
        {"no multicluster, scale-across flag", 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limit_orders.clear();
        if (c.multicluster)
            multicluster(c.multicluster == 1);
        {
            LimitedStep st(c.scaleAcross);
            WallClockSoftQueue soft;
            WallClockHardQueue hard;
            ASSERT_EQ(soft.enqueue(st.s), 1);
            ASSERT_EQ(hard.enqueue(st.s), 1);
            soft.process(st.s);
            hard.process(st.s);
            EXPECT_EQ(limit_orders.size(), c.orders);
            EXPECT_EQ(st.s->soft_limit_reached, 1);
            EXPECT_EQ(soft.first_entry(), nullptr);
            EXPECT_EQ(hard.first_entry(), nullptr);
        }
        KwConfig::this_cluster = saved;
        if (cluster != nullptr) {
            cluster->setLocalMCluster(nullptr);
            cluster->rel_ref("test");
            cluster = nullptr;
        }
    }
}

}  // namespace
