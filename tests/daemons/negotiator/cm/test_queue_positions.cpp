// What the job query refreshes before it answers: the positions of the
// waiting queues marked dirty, and a step's preemption wait list.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cm/cm.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"

namespace {

// Puts steps into the waiting queues of a cm, triggers update_queue_info or a dequeue, and checks
// the code and position left in each step's queue_info. The last test instead drives the
// JobStartPreemptCollection singleton, which fills a step's preemptWaitList from the victims
// registered for it. The cm and its dirty flags outlive each test, so leftover bits would affect a
// later refresh.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The returned step carries one reference taken as "test"; rel_ref("test") gives it back.
cmStep* waiting_step(const char* id, int sysprio)
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    s->q_sysprio = sysprio;
    return s;
}

TEST(QueuePositions, OnlyDirtyQueuesAreRenumberedFromOne)
{
    cm& d = daemon_object();
    std::vector<cmStep*> wait = {waiting_step("h.1.0", 30), waiting_step("h.1.1", 20), waiting_step("h.1.2", 10)};
    for (cmStep* s : wait) d.globalwaitpath.enqueue(s, s);
    cmStep* fast = waiting_step("h.2.0", 5);
    d.fastpath.enqueue(fast, fast);
    // A value no renumbering of this one-step queue could give, so a 99 later proves the queue was
    // skipped.
    fast->queue_info.position = 99;

    // Nothing dirty: nothing changes.
    d.update_queue_info();
    for (cmStep* s : wait) EXPECT_EQ(s->queue_info.position, 0);

    // The global wait queue alone: numbered 1, 2, 3 in queue order with
    // code 2; the fast path keeps its stale position; only bit 2 clears.
    d.mark_queue_dirty(0x2 | 0x1);
    d.update_queue_info();
    std::vector<int> positions;
    for (cmStep* w : wait) {
        EXPECT_EQ(w->queue_info.code, 0x2) << w->id().chars();
        positions.push_back(w->queue_info.position);
    }
    // Sorting checks that the numbers have no gap or duplicate without fixing which step gets
    // which.
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(fast->queue_info.position, 99);
    // 0x3 was marked and the whole word is 0 now, so 0x1 does not stay pending either.
    EXPECT_EQ(d.queue_dirty_flags, 0);

    // A step joins; the next refresh renumbers the whole queue again.
    cmStep* late = waiting_step("h.1.3", 1);
    d.globalwaitpath.enqueue(late, late);
    d.mark_queue_dirty(0x2);
    d.update_queue_info();
    positions.clear();
    for (cmStep* w : wait) positions.push_back(w->queue_info.position);
    positions.push_back(late->queue_info.position);
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4}));

    // 0x4 selects the fast path: its single step goes from 99 to 1 and takes the queue's bit as
    // its code.
    d.mark_queue_dirty(0x4);
    d.update_queue_info();
    EXPECT_EQ(fast->queue_info.position, 1);
    EXPECT_EQ(fast->queue_info.code, 0x4);
}

TEST(QueuePositions, LeavingAWaitingQueueClearsThePositionAndOneWithoutAPositionMakesNoLock)
{
    cm& d = daemon_object();
    // The lock is made on demand, when code or position is nonzero. Row lq.3.0 has position 0 but
    // code 0x4, so it still needs the lock; lq.1.0 has neither and must get through without one.
    struct Row {
        const char* id;
        int code, position;
        bool locks;   // the step's waitingqueue lock is made
    } rows[] = {
        {"lq.1.0", 0, 0, false},   // never numbered: nothing to clear
        {"lq.2.0", 0x4, 3, true},
        {"lq.3.0", 0x4, 0, true},  // a code alone is cleared as well
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        cmStep* s = waiting_step(r.id, 1);
        s->queue_info.code = r.code;
        s->queue_info.position = r.position;
        d.enqueue_fastpath(s);
        d.dequeue_fastpath(s);
        EXPECT_EQ(s->queue_info.code, 0);
        EXPECT_EQ(s->queue_info.position, 0);
        // Read after both calls, so for lq.1.0 neither the enqueue nor the dequeue may have made
        // the lock.
        EXPECT_EQ(s->waitingQueueLock.made(), r.locks);
        s->rel_ref("test");
    }
    d.queue_dirty_flags = 0;
}

TEST(QueuePositions, PreemptWaitListNamesTheVictimsOfAWaitingStart)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    std::vector<cmStep*> steps;
    for (const char* id : {"h.5.0", "h.6.0", "h.3.0", "h.4.1"}) {
        steps.push_back(new cmStep(id));
        steps.back()->get_ref("test");
    }
    cmStep& waiting = *steps[0];
    cmStep& other = *steps[1];
    // A leftover entry, so that the rebuild for a step with no victims has to empty the list and
    // not merely add nothing.
    other.preemptWaitList.insert(string("stale"));
    std::vector<cmStep*> victims = {steps[2], steps[3]}, indirect;
    // Held across adding, building, finding and removing, up to the last look at startingList.
    c->lock.p();
    c->addStartingCMStep(&waiting, victims, indirect);
    EXPECT_EQ(waiting.waitingToStart, 1);

    // The result is the number of names in the list: two direct victims and no indirect ones give
    // 2.
    EXPECT_EQ(c->buildPreemptWaitList(&waiting), 2);
    ASSERT_EQ(waiting.preemptWaitList.size(), 2);
    EXPECT_STREQ(waiting.preemptWaitList[0].chars(), "h.3.0");
    EXPECT_STREQ(waiting.preemptWaitList[1].chars(), "h.4.1");
    EXPECT_EQ(waiting.preemptWaitListCurrent, 1);

    EXPECT_EQ(c->buildPreemptWaitList(&other), 0);
    EXPECT_EQ(other.preemptWaitList.size(), 0);
    // Set to 1 for an empty list too: it says the list has been built, not that it holds names.
    EXPECT_EQ(other.preemptWaitListCurrent, 1);

    // The result of the search is dereferenced, so the step must still be registered. Removal
    // comes before the references are released, since the singleton would otherwise keep an entry
    // for a step that may be gone.
    c->removeStartingCMStep(*c->findStartingStep(&waiting));
    EXPECT_EQ(waiting.waitingToStart, 0);
    EXPECT_TRUE(c->startingList.empty());
    c->lock.v();
    for (cmStep* s : steps)
        s->rel_ref("test");
}

}  // namespace
