// A scale-across step's exchange state: the posts by state, the state
// lines, the pending test and the time-out, the wait (a timer that is not
// armed ends it at once), the message queue and the projection of a
// cluster's allocation onto candidate start deltas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "scale_across_records.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/scale_across_step_data.h"

using namespace sa_records;

namespace {

using ScaleAcross::ArrivalState;

// Hands back a cluster with one reference, which the caller must release with rel_ref("test"). The
// display_ref() checks below count from that 1.
KwMCluster* cluster(const char* name)
{
    KwMCluster* c = new KwMCluster();
    c->name = name;
    c->get_ref("test");
    return c;
}

// states keeps working through pointers to the lock, the event and the timer, so they are declared
// before it: they are built first and destroyed last.
struct Table {
    Semaphore lock{1, 0};
    Event event;
    Timer timer;
    ScaleAcrossClusterStates states{&lock, &event, &timer, string("s1")};
};

// Each row runs one call on a fresh table. post() moves an entry to RECEIVED from SENT and also
// from TIMEOUT, so a late answer still counts; postRetry() and postFailure() act on SENT alone,
// giving NOT_SENT and TIMEOUT. A call that changes nothing, even one with a null cluster, still
// posts the event once.
TEST(ScaleAcrossClusterStates, PostsChangeTheEntryByItsStateAndAlwaysWake)
{
    using namespace ScaleAcross;
    // The markers are negative so that from >= 0 picks out the rows that start with a real arrival
    // state.
    enum { NONE = -1, NO_ENTRY = -2, UNCHANGED = -3 };
    struct Row {
        const char* op;
        int from;           // NONE: no cluster; NO_ENTRY: a cluster without entry
        int to;             // UNCHANGED: the entry stays as it was
        const char* line;
    } rows[] = {
        {"post", NONE, UNCHANGED, "SA: post(), wake up s1"},
        {"post", NO_ENTRY, UNCHANGED,
         "SA: post(), wake up s1, cluster state NOT_FOUND is not STATE_SENT or STATE_TIMEOUT."},
        {"post", NOT_SENT, UNCHANGED,
         "SA: post(), wake up s1, cluster state NOT_SENT is not STATE_SENT or STATE_TIMEOUT."},
        {"post", SENT, RECEIVED, "SA: post(), wake up s1"},
        {"post", RECEIVED, UNCHANGED,
         "SA: post(), wake up s1, cluster state RECEIVED is not STATE_SENT or STATE_TIMEOUT."},
        {"post", TIMEOUT, RECEIVED, "SA: post(), wake up s1 after timeout"},
        {"postRetry", NONE, UNCHANGED, "SA: postRetry(), wake up s1"},
        {"postRetry", NO_ENTRY, UNCHANGED, "SA: postRetry(), wake up s1, cluster state NOT_FOUND is not"},
        {"postRetry", NOT_SENT, UNCHANGED, "SA: postRetry(), wake up s1, cluster state NOT_SENT is not"},
        {"postRetry", SENT, NOT_SENT, "SA: postRetry(), wake up s1"},
        {"postRetry", RECEIVED, UNCHANGED, "SA: postRetry(), wake up s1, cluster state RECEIVED is not"},
        {"postRetry", TIMEOUT, UNCHANGED, "SA: postRetry(), wake up s1, cluster state TIMEOUT is not"},
        {"postFailure", NONE, UNCHANGED, "SA: postFailure(), wake up s1"},
        {"postFailure", NO_ENTRY, UNCHANGED, "SA: postFailure(), wake up s1, cluster state NOT_FOUND is not"},
        {"postFailure", NOT_SENT, UNCHANGED, "SA: postFailure(), wake up s1, cluster state NOT_SENT is not"},
        {"postFailure", SENT, TIMEOUT, "SA: postFailure(), wake up s1"},
        {"postFailure", RECEIVED, UNCHANGED, "SA: postFailure(), wake up s1, cluster state RECEIVED is not"},
        {"postFailure", TIMEOUT, UNCHANGED, "SA: postFailure(), wake up s1, cluster state TIMEOUT is not"},
    };
    for (const Row& r : rows) {
        Table t;
        KwMCluster* a = cluster("A");
        if (r.from >= 0)
            t.states.state(a, (ArrivalState)r.from);
        KwMCluster* target = r.from == NONE ? nullptr : a;
        // Capture starts after the entry has been set up, since that call logs a state line of its
        // own, which would upset the count of state changes below.
        LogCapture log(D_FULLDEBUG);
        std::string op = r.op;
        if (op == "post")
            t.states.post(target);
        else if (op == "postRetry")
            t.states.postRetry(target);
        else
            t.states.postFailure(target);
        std::string what = op + " from " + std::to_string(r.from);
        EXPECT_EQ(log.count(r.line), 1) << what;
        // With an entry, the expected state is to, or from when the row says UNCHANGED:
        // postFailure on SENT gives TIMEOUT, on RECEIVED it leaves RECEIVED. Without an entry the
        // lookup must still say NOT_FOUND, which shows that a post does not create one.
        EXPECT_EQ(t.states.stateOf(a), r.from >= 0 ? (ArrivalState)(r.to == UNCHANGED ? r.from : r.to) : NOT_FOUND)
            << what;
        const bool changed = r.from >= 0 && r.to != UNCHANGED;
        EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(s1, A)"), changed ? 1 : 0) << what;
        EXPECT_EQ(t.event.posted.load(), 1) << what;
        a->rel_ref("test");
    }
}

TEST(ScaleAcrossClusterStates, StateLinesPendingAndTimeout)
{
    Table t;
    KwMCluster* a = cluster("A");
    KwMCluster* b = cluster("B");
    EXPECT_FALSE(t.states.isPending());
    {
        LogCapture log(D_FULLDEBUG);
        t.states.state(a, ScaleAcross::NOT_SENT);
        t.states.state(a, ScaleAcross::NOT_SENT);
        t.states.state(b, ScaleAcross::SENT);
        EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(s1, A) NOT_FOUND->NOT_SENT"), 1);
        EXPECT_EQ(log.count("state(s1, A)"), 1) << "NOT_SENT to NOT_SENT is not logged";
    }
    // One reference is the test's and one the entry's. state() was called twice for this cluster,
    // so setting an existing entry again must not take another.
    EXPECT_EQ(a->display_ref(), 2) << "the entry holds the cluster";
    EXPECT_TRUE(t.states.isPending());
    // Only b was SENT, so only b turns to TIMEOUT. The table is then no longer pending although a
    // is still NOT_SENT: an order that was never sent has no answer to wait for.
    t.states.timeout();
    EXPECT_EQ(t.states.stateOf(b), ScaleAcross::TIMEOUT);
    EXPECT_EQ(t.states.stateOf(a), ScaleAcross::NOT_SENT);
    EXPECT_FALSE(t.states.isPending());
    t.states.clear();
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");
    b->rel_ref("test");
}

// Nothing posts the event and the timer was never enabled, so a wait() that really slept here
// would hang the test.
TEST(ScaleAcrossClusterStates, AWaitWithoutAnArmedTimerEndsAtOnceAsATimeOut)
{
    Table t;
    LogCapture log(D_FULLDEBUG);
    // The timer fired long ago (or never ran): nothing is left to post.
    t.states.wait();
    EXPECT_EQ(log.count("SA: wait(), waiting for a post() to s1. Will timeout in 0 seconds."), 1);
    EXPECT_EQ(log.count("SA: wait(), woke up s1"), 1);
    EXPECT_FALSE(t.timer.armed());

}

TEST(ScaleAcrossClusterStates, TwoAnswersBeforeTheWaitWakeItOnceAndBothAreKept)
{
    Table t;
    KwMCluster* a = cluster("A");
    KwMCluster* b = cluster("B");
    t.states.state(a, ScaleAcross::SENT);
    t.states.state(b, ScaleAcross::SENT);
    // The timer has to be armed, or wait() would return at once without needing the answers. It is
    // set long enough that finding it still armed afterwards shows the posts ended the wait.
    t.timer.enable(60000, &t.event);
    t.states.post(a);
    t.states.post(b);
    t.states.wait();
    // Woken by the answers, not by the timer; no second wake-up is left.
    EXPECT_TRUE(t.timer.armed());
    EXPECT_EQ(t.event.posted.load(), 0);
    EXPECT_EQ(t.states.stateOf(a), ScaleAcross::RECEIVED);
    EXPECT_EQ(t.states.stateOf(b), ScaleAcross::RECEIVED);
    EXPECT_FALSE(t.states.isPending());
    // The cleared mark lets the next answer wake the next wait.
    t.states.post(nullptr);
    EXPECT_EQ(t.event.posted.load(), 1);
    t.states.wait();
    EXPECT_TRUE(t.timer.armed());
    EXPECT_EQ(t.event.posted.load(), 0);
    // The timer was given the address of t.event, so it is stopped before the table goes out of
    // scope.
    t.timer.cancel();
    t.states.clear();
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(ScaleAcrossStepData, TheStepOwnsItsDataAndTheQueuePopsOldestFirst)
{
    cmStep* s = new cmStep("c1.1.0");
    s->get_ref("test");
    s->stepVars(new StepVars());
    s->initializeScaleAcrossStepData();
    // Without the SCALE_ACROSS flag the call creates nothing and the pointer stays null; the same
    // call after the flag is set creates the data.
    EXPECT_EQ(s->_scale_across_step_data, nullptr) << "not a scale-across step";
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    ASSERT_NE(s->_scale_across_step_data, nullptr);
    ScaleAcrossStepData& d = s->getScaleAcross();
    EXPECT_STREQ(d._distribution_states._name.chars(), "c1.1.0");
    // The exchange states borrow the step's own lock, so the data must not outlive the step.
    EXPECT_EQ(d._order_states._lock, &s->_scale_across_lock);
    EXPECT_EQ(d.popMetaData(d._order_states), nullptr);
    MetaData* first = new MetaResponseStepArrived();
    MetaData* second = new MetaResponseSynchronize();
    d.queueMetaData(first);
    d.queueMetaData(second);
    MetaData* got = d.popMetaData(d._order_states);
    EXPECT_EQ(got, first);
    // The test took no reference of its own on the message: popMetaData() hands one over, and the
    // caller has to release it. second stays queued on purpose, so that the step is destroyed with
    // a queue that is not empty.
    got->rel_ref("test");
    KwMCluster* a = cluster("A");
    d._distribution_states.state(a, ScaleAcross::RECEIVED);
    s->rel_ref("test");   // the data goes with the step: the queue and the entry too
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");
}

// Turns the cluster's projection into one number per delta: 1 where the slot points to this very
// allocation, 0 where it does not.
std::vector<int> projected(ScaleAcrossClusterResources& r, KwMCluster* c, MetaResourceAllocation* a)
{
    std::vector<int> slots;
    ClusterMetaResourceAllocations* e = r.entryFor(c);
    for (MetaResourceAllocation* p : e->_projected)
        slots.push_back(p == a ? 1 : 0);
    return slots;
}

// An allocation offered for delta 10 also holds for another delta if no release lies between the
// two starts and no consumption between the two ends, an end being the delta plus the duration of
// 100. The deltas 19 and 20 sit on either side of the release at 20 to pin down that boundary.
TEST(ScaleAcrossClusterResources, AnAllocationIsValidBetweenTheSameReleasesAndConsumptions)
{
    KwMCluster* a = cluster("A");
    std::vector<int> deltas{0, 5, 10, 19, 20, 30};
    MetaResourceAllocation* alloc = new MetaResourceAllocation();
    alloc->get_ref("test");
    alloc->_start_time_delta = 10;
    {
        ScaleAcrossClusterResources r;
        LogCapture log(D_FULLDEBUG);
        r.projectMetaResourceAllocation(a, alloc, deltas, 100);
        EXPECT_EQ(projected(r, a, alloc), (std::vector<int>{1, 1, 1, 1, 1, 1})) << "no aid: every delta";
        EXPECT_EQ(log.count("SA: projecting MetaResourceAllocation at    10 for cluster A"), 1);
        // The test's own reference plus one for each of the six filled slots. The resources give
        // the six back when the block ends, which leaves 1.
        EXPECT_EQ(alloc->display_ref(), 7);
    }
    EXPECT_EQ(alloc->display_ref(), 1);
    // With releases at 5 and 20 the start may lie in [5, 20), which keeps 5, 10 and 19. A
    // consumption at 115 then rules out 19, which would end at 119, while 5 and 10 end at 105 and
    // 110. One at 90 comes before even the earliest end, 0 + 100, so it separates nothing.
    struct Row {
        const char* what;
        std::vector<int> release, consume;
        std::vector<int> slots;
    } rows[] = {
        {"starts between the releases at 5 and 20", {5, 20}, {}, {0, 1, 1, 1, 0, 0}},
        {"a consumption at 115 ends it from 15 on", {5, 20}, {115}, {0, 1, 1, 0, 0, 0}},
        {"a consumption before the end does not", {}, {90}, {1, 1, 1, 1, 1, 1}},
    };
    for (const Row& row : rows) {
        ScaleAcrossClusterResources r;
        MetaResponseSchedulingAid* aid = new MetaResponseSchedulingAid();
        aid->get_ref("test");
        for (int v : row.release)
            aid->_resource_release_time_deltas.insert(v);
        for (int v : row.consume)
            aid->_resource_consume_time_deltas.insert(v);
        // The aid must be in place before the projection, which reads its deltas. entryFor()
        // supplies an entry here although these resources have not met the cluster before.
        r.entryFor(a)->_scheduling_aid = aid;   // the entry gives it back
        r.projectMetaResourceAllocation(a, alloc, deltas, 100);
        EXPECT_EQ(projected(r, a, alloc), row.slots) << row.what;
    }
    // Each row's resources are gone by now, so a count above 1 would mean that a projected slot
    // kept its reference.
    EXPECT_EQ(alloc->display_ref(), 1);
    alloc->rel_ref("test");
    a->rel_ref("test");
}

}  // namespace
