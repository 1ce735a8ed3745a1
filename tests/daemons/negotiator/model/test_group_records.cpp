// Group records: check_maxqueued_group settles one not-queued step per pass
// while the group, the user and the class-user record have room, and the
// lines each pass writes of a step it counts as dependent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/class_rec.h"
#include "model/group_rec.h"
#include "cm/timed_queues.h"
#include "model/user_rec.h"
#include "model/cm_step.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "log_capture.h"

namespace {

// Drives the maxqueued passes over hand-built records and checks which steps are admitted, in what
// order, and what the counters, flags and log show afterwards. The fixture installs a recording
// host as QueueHost::active; its notQueued links a step to a user, a group and a class and puts it
// on two not-queued lists. A pass hands an admitted step to addmax_step, where the host notes its
// id before the base class does its own work. Tests that build steps delete the group's class
// records themselves at the end.
class RecordingHost : public QueueHost {
public:
    Semaphore lock{1, 0};
    std::vector<std::string> admitted;
    Semaphore& queuesLock() override { return lock; }
    void postNegotiationEvent() override {}
    int startTime() override { return 0; }
    void addmax_step(cmStep* s) override {
        admitted.push_back(s->id().chars());
        QueueHost::addmax_step(s);
    }
};

struct CmGroups : ::testing::Test {
    // Members are destroyed in reverse order, so the user and class records outlive the steps that
    // point to them.
    RecordingHost host;
    UserRec user{"alice"};
    ClassRec small{"small"}, large{"large"};
    std::vector<std::unique_ptr<cmStep>> steps;
    std::vector<std::unique_ptr<AuxClassRec>> uclasses;

    // The active host is a global pointer to a fixture member; TearDown clears it so that it never
    // outlasts the host.
    void SetUp() override { QueueHost::active = &host; }
    void TearDown() override { QueueHost::active = nullptr; }

    // A not-queued step of the group in a class, held back by the group.
    cmStep* notQueued(GroupRec& g, ClassRec& cls, const char* id, int prio, unsigned int flags = STEP_MAXQUEUED_GROUP) {
        // The fixture owns the step. Growing the vector moves only the unique_ptrs, so pointers
        // returned earlier stay valid.
        steps.emplace_back(new cmStep(id));
        cmStep* s = steps.back().get();
        s->q_sysprio = prio;
        s->stepFlags = flags;
        s->user_rec = &user;
        s->group_rec = &g;
        s->class_rec = &cls;
        // A new class-user record for each step, even for the same user and class: limits and
        // counts set on one never affect another step.
        uclasses.emplace_back(new AuxClassRec(&cls, step_prio_compare));
        s->uclass_rec = uclasses.back().get();
        s->uclass_rec->addNotQueued(s);
        s->gclass_rec = g.get_gclass(&cls);
        s->gclass_rec->addNotQueued(s);
        return s;
    }
    // Call this after the last pass over the group: the steps still hold gclass_rec pointers to
    // the records deleted here.
    static void dropClassRecords(GroupRec& g) {
        for (auto& e : g.gclasses) delete e.second;
        g.gclasses.clear();
    }
};

// The passes compare 9 with 5, then 7 with 5, so both large steps go first. Two queued steps meet
// the limit of 2, and s.1 and s.2 stay behind.
TEST_F(CmGroups, OneStepPerPassInPriorityOrderUntilTheGroupIsFull)
{
    GroupLimits l;
    l.maxqueued = 2;
    GroupRec g("staff", l);
    notQueued(g, small, "s.1", 5);
    notQueued(g, small, "s.2", 1);
    notQueued(g, large, "l.1", 9);
    notQueued(g, large, "l.2", 7);
    g.check_maxqueued_group();
    // Each pass takes the best first step of each class record and admits
    // the one with the higher priority.
    EXPECT_EQ(host.admitted, (std::vector<std::string>{"l.1", "l.2"}));
    EXPECT_EQ(g.steps_queued, 2);
    EXPECT_TRUE(g.flags & GroupRec::GROUP_FULL);
    dropClassRecords(g);
}

TEST_F(CmGroups, NoLimitsAdmitEveryStepWithAReasonBit)
{
    GroupRec g("staff", GroupLimits());
    notQueued(g, small, "s.1", 5);
    notQueued(g, large, "l.1", 9);
    notQueued(g, large, "l.2", 1, 0);     // no reason bit: never admitted here
    g.check_maxqueued_group();
    EXPECT_EQ(host.admitted, (std::vector<std::string>{"l.1", "s.1"}));
    // l.2 is still waiting, yet the flag stays clear: it tells of the limit, not of steps left
    // over.
    EXPECT_FALSE(g.flags & GroupRec::GROUP_FULL);
    dropClassRecords(g);
}

// Zero is a real limit, unlike the default of no limit: a group with nothing queued is already
// full.
TEST_F(CmGroups, MaxQueuedZeroAdmitsNothing)
{
    GroupLimits l;
    l.maxqueued = 0;
    GroupRec g("staff", l);
    notQueued(g, small, "s.1", 5);
    g.check_maxqueued_group();
    EXPECT_TRUE(host.admitted.empty());
    EXPECT_TRUE(g.flags & GroupRec::GROUP_FULL);
    dropClassRecords(g);
}

TEST_F(CmGroups, AFullUserOrClassUserRecordHoldsItsStepBack)
{
    GroupRec g("staff", GroupLimits());
    user.max_steps_queued = 1;
    user.steps_queued = 1;
    notQueued(g, small, "s.1", 5);
    g.check_maxqueued_group();
    EXPECT_TRUE(host.admitted.empty());
    EXPECT_TRUE(user.flags & UserRec::USER_FULL);

    // -1 lifts the user's limit although steps_queued is still 1, so the idle limit of 0 on the
    // class-user record is what holds the step in the second pass.
    user.max_steps_queued = -1;
    cmStep* s = steps.back().get();
    s->uclass_rec->max_steps_idle = 0;
    g.check_maxqueued_group();
    EXPECT_TRUE(host.admitted.empty());
    dropClassRecords(g);
}

TEST_F(CmGroups, AnUndecidableDependencyIsCountedAsQueuedAndDependent)
{
    GroupLimits l;
    l.maxqueued = 3;
    GroupRec g("staff", l);
    cmStep* dep = notQueued(g, small, "s.1", 5, STEP_MAXQUEUED_GROUP | STEP_DEPENDENCY);
    dep->dependencyDecidable = 0;
    notQueued(g, large, "l.1", 1);
    g.check_maxqueued_group();
    // s.1 first (higher priority): counted, not admitted; then l.1 admitted.
    EXPECT_EQ(host.admitted, (std::vector<std::string>{"l.1"}));
    EXPECT_EQ(dep->stepFlags & STEP_NOT_QUEUED_REASONS, 0u);
    EXPECT_EQ(user.dependent_steps_queued, 1);
    EXPECT_EQ(g.dependent_steps_queued, 1);
    // Only s.1 is counted here, since l.1 has a class-user record of its own.
    EXPECT_EQ(dep->uclass_rec->steps_queued, 1);
    EXPECT_EQ(dep->uclass_rec->dependent_steps_queued, 1);
    // The undecided s.1 and the admitted l.1 both count, which leaves the group one below its
    // limit of 3.
    EXPECT_EQ(g.steps_queued, 2);
    dropClassRecords(g);
}

// A step whose dependency cannot be decided yet is counted queued and
// dependent by every pass; the group's pass logs each count it raises,
// the class-user record's pass only that the dependency is undecided.
TEST_F(CmGroups, EachPassLogsTheCountsOfAnUndecidedStepItsOwnWay)
{
    // Four lines are two counts, queued and dependent, each raised for the user and for the group.
    struct Row {
        bool groupPass;
        int countLines;
    } rows[] = {{true, 4}, {false, 0}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.groupPass);
        GroupRec g("staff", GroupLimits());
        const std::string id = "d." + std::to_string(++n);
        // Only the user's reason bit is set; the group's pass takes up the step all the same.
        cmStep* dep = notQueued(g, small, id.c_str(), 5, STEP_MAXQUEUED_USER | STEP_DEPENDENCY);
        dep->dependencyDecidable = 0;
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_QUEUE);
        if (r.groupPass)
            g.check_maxqueued_group();
        else
            dep->uclass_rec->check_maxqueued();
        EXPECT_TRUE(host.admitted.empty());
        EXPECT_EQ(dep->uclass_rec->dependent_steps_queued, 1);
        EXPECT_EQ(log.count("Step " + id + " dependency cannot be evaluated yet.\n"), 1);
        EXPECT_EQ(log.count("user alice steps_queued incremented to") +
                      log.count("user alice dependent_steps_queued incremented to") +
                      log.count("group staff steps_queued incremented to") +
                      log.count("group staff dependent_steps_queued incremented to"),
                  r.countLines);
        // The user record is shared by both rows, while the group and the class-user record are
        // new in each, so only the user's counts need resetting.
        user.steps_queued = user.dependent_steps_queued = 0;
        dropClassRecords(g);
    }
}

// Dependent steps are part of steps_queued, neither subtracted nor added again: 3 queued with 2
// dependent fills a limit of 3, while 2 queued with 2 dependent does not.
TEST_F(CmGroups, TheFinalTestCountsDependentSteps)
{
    GroupLimits l;
    l.maxqueued = 3;
    GroupRec g("staff", l);
    g.steps_queued = 3;
    g.dependent_steps_queued = 2;
    g.check_maxqueued_group();
    EXPECT_TRUE(g.flags & GroupRec::GROUP_FULL);

    GroupRec roomy("roomy", l);
    roomy.steps_queued = 2;
    roomy.dependent_steps_queued = 2;
    // The flag starts out set, so the pass has to clear it and not merely leave it alone.
    roomy.flags = GroupRec::GROUP_FULL;
    roomy.check_maxqueued_group();
    EXPECT_FALSE(roomy.flags & GroupRec::GROUP_FULL);
}

}  // namespace
