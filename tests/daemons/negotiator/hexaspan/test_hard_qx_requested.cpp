// The scheduler's choice among trial partitions, and its placement of a
// step on the partition the step names.
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

using qxsim::Partition;

// Checks two decisions of the scheduler: which of several trial partitions a search keeps, and
// whether a step may run on a partition it names. SetUp loads a 2x2x1 machine and builds a job of
// user alice with one step, while the refusal texts are collected through the shared
// QxReasons::list. Partitions are reference counted, so the tests and TearDown release what they
// take, and several checks read the counts to see who still holds an object.
class QxRequested : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 2, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
        job = new cmJob("qx.7");
        job->get_ref("test");
        Credential* cr = new Credential();
        cr->uname = "alice";
        job->credential(*cr);
        step = new cmStep("qx.7.0");
        step->stepVars(new StepVars);
        // The class record is a member of the fixture, so it outlives the job released in
        // TearDown.
        step->class_rec = &cls;
        job->addStep(step);
        QxReasons::list = &reasons;
    }
    void TearDown() override {
        QxReasons::list = nullptr;
        // The accumulator lets go of its partition before the fixture's own references are
        // dropped, and the partition manager goes last.
        acc.setPartition(nullptr);
        for (cmQxPartition* p : made) p->rel_ref(nullptr);
        job->rel_ref("test");
        pm.reset();
        QxModelTest::TearDown();
    }
    // A partition of the database read by name, as the driver does.
    cmQxPartition* requested(const Partition& record) {
        QxDescriptionBuilder::writePartitions(files->state, {record});
        cmQxPartition* p = new cmQxPartition(&m);
        p->get_ref(nullptr);
        // The id must be set before loadResources, as it is what the record is looked up by.
        p->id = record.id.c_str();
        EXPECT_EQ(p->loadResources(), 0);
        made.push_back(p);
        return p;
    }
    // The text must match in full, with its final newline. Reasons pile up over the calls of a
    // test, so a match says that the reason was given at some point, not by the last call.
    bool has(const std::string& text) const {
        for (const string& r : reasons)
            if (text == r.chars()) return true;
        return false;
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    ClassRec cls{"c1"};
    cmJob* job = nullptr;
    cmStep* step = nullptr;
    Accumulator acc{1};
    Hard hard;
    std::vector<string> reasons;
    std::vector<cmQxPartition*> made;
};

TEST_F(QxRequested, TrialPartitionsKeepTheLeastDisturbing) {
    // Each trial starts with one reference, which the comparison takes over: it stays with the
    // best, or is released when the trial loses.
    auto trial = [&](std::vector<int> weights) {
        cmQxPartition* p = new cmQxPartition(&m);
        p->get_ref(nullptr);
        p->reuse_weight_vector = weights;
        return p;
    };
    // Reuse off: the first acceptable one, whatever it disturbs.
    cmQxPartition* best = nullptr;
    cmQxPartition* first = trial({5});
    // True tells the search to stop. With reuse off, even a weight of 5 is good enough.
    EXPECT_TRUE(hard.evaluate_and_compare_hexaspanone_solutions(first, best, "schedule_hexaspanone_by_shape"));
    EXPECT_EQ(best, first);
    best->rel_ref(nullptr);

    configure("MACHINE_LINE_PARTITION_REUSE = true");
    LogCapture log(D_FULLDEBUG);
    best = nullptr;
    cmQxPartition* a = trial({3});
    a->get_ref(nullptr);   // the test's own, to see the search's go
    // With reuse on, a trial that disturbs something becomes the best so far, but false keeps the
    // search going for a better one.
    EXPECT_FALSE(hard.evaluate_and_compare_hexaspanone_solutions(a, best, "by_shape"));
    EXPECT_EQ(best, a);
    cmQxPartition* tie = trial({3});
    tie->get_ref(nullptr);
    // The call clears the pointer it is given when the trial loses, so a second variable is passed
    // and tie still reaches the object.
    cmQxPartition* offered = tie;
    EXPECT_FALSE(hard.evaluate_and_compare_hexaspanone_solutions(offered, best, "by_shape"));
    EXPECT_EQ(best, a) << "a tie keeps the earlier";
    EXPECT_EQ(offered, nullptr);
    // Down from two to one: the search's reference is gone and the test's own remains.
    EXPECT_EQ(tie->display_ref(), 1);
    EXPECT_EQ(log.count("QX: by_shape: cur reuse_weight_vector {3},|W2|=0,|W1|=0 not pref. to prev"), 1);
    cmQxPartition* better = trial({1});
    // Weight 1 beats 3, so the former best is released, which leaves a with the test's reference
    // alone.
    EXPECT_FALSE(hard.evaluate_and_compare_hexaspanone_solutions(better, best, "by_shape"));
    EXPECT_EQ(best, better);
    EXPECT_EQ(a->display_ref(), 1);
    cmQxPartition* clean = trial({});
    // An empty weight vector disturbs nothing and cannot be beaten, so the search may end here.
    // The trial called better is not read after this, because the test holds no reference of its
    // own to it.
    EXPECT_TRUE(hard.evaluate_and_compare_hexaspanone_solutions(clean, best, "by_shape"));
    EXPECT_EQ(best, clean);
    best->rel_ref(nullptr);
    a->rel_ref(nullptr);
    tie->rel_ref(nullptr);
}

TEST_F(QxRequested, ANamedPartitionIsRefusedWithItsReason) {
    // The partition object is changed in place from here on, one condition at a time. Each
    // condition is undone or satisfied before the next, since an earlier refusal would hide a
    // later one.
    Partition admin = QxDescriptionBuilder::partition("admin", 2, {"R000"});
    admin.owner = "bob";
    cmQxPartition* p = requested(admin);
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), -1);
    EXPECT_TRUE(has("User \"alice\" is not allowed to use requested partition \"admin\".\n"));
    // A reservation's computation does not ask for the owner.
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 1), 0);
    EXPECT_EQ(acc.partition, p);
    // Being on the user list is enough; bob remains the owner.
    p->users.insert(string("alice"));
    p->externalJobId = "ext.1";
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), -1);
    EXPECT_TRUE(has("Requested partition admin is busy running an external job ext.1.\n"));
    p->step = step;
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), 0) << "the job is our step's";
    p->step = nullptr;
    p->externalJobId = "";

    p->ownPartition = true;
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), -1);
    EXPECT_TRUE(has("Explicitly requested reusable partition admin. Not allowed.\n"));
    p->ownPartition = false;
    p->small = 1;
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), -1);
    EXPECT_TRUE(has("Requested small partition \"admin\" has no nodecards assigned.\n"));
    // One nodecard gets past the previous refusal, and the second base partition then breaks the
    // rule that a small partition has exactly one.
    p->nodeCardIds.insert(string("N00"));
    p->bpIds.insert(string("R100"));
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), -1);
    EXPECT_TRUE(has("Requested small partition \"admin\" has 2 BPs assigned (must have 1).\n"));
    // As a full-size partition it may have both base partitions, so the check for usable
    // components is reached.
    p->small = 0;
    // A drained base partition is a component not usable now.
    bp(m, "R000")->onDrain = true;
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), -1);
    EXPECT_TRUE(has("Partition \"admin\" needs component that is not usable at the moment.\n"));
}

TEST_F(QxRequested, AnHTCPartitionIsBootedOnlyForAPlacementThatStartsNow) {
    LogCapture log(D_ALWAYS);
    Partition htc = QxDescriptionBuilder::partition("htc", 0, {"R010"});
    cmQxPartition* p = requested(htc);
    step->stepVars()->qxPartitionType = QX_HTC_VN;
    step->stepVars()->qxUserList.insert(string("ALL"));
    step->stepVars()->qxUserList.insert(string("carol"));
    // Planning a later space, and a reservation's computation: no call on
    // the database, decided as prepared.
    virtual_spaces().setCount(3);
    // Spaces 1 to 2 lie after the current one, so the placement is a plan and nothing may be
    // booted yet.
    virtual_spaces().setCurrentRange(1, 2);
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), 0);
    virtual_spaces().setCurrentRange(0, 0);
    // The range is back at the present space, so here it is the last argument, 1 for a
    // reservation, that holds back the boot.
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 1), 0);
    std::shared_ptr<Partition> db = inDatabase("htc");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->state, qxsim::P_FREE);
    EXPECT_EQ(db->bootOption, "");
    EXPECT_EQ(step->partitionType, 0);

    // Now: type, users (not "ALL"), owner, images, boot.
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), 0) << text(log);
    db = inDatabase("htc");
    // The step's type QX_HTC_VN reaches the database as this boot option.
    EXPECT_EQ(db->bootOption, "v");
    EXPECT_EQ(db->users, (std::vector<std::string>{"carol"}));
    // The job's user becomes the owner, and the step records the partition type only now that the
    // boot has gone through.
    EXPECT_EQ(db->owner, "alice");
    EXPECT_EQ(db->state, qxsim::P_READY);
    EXPECT_EQ(step->partitionType, QX_HTC_VN);
    EXPECT_EQ(acc.partition, p);

    // A failed boot of an administrator's partition keeps its definition.
    QxDescriptionBuilder::writePartitions(files->state, {htc});
    // The record was written back to its unbooted form, so p is read again to match it before the
    // second attempt.
    ASSERT_EQ(p->loadResources(), 0);
    // Makes the simulated control system fail a pm_create_partition call, so that the boot itself
    // is what goes wrong.
    QxDescriptionBuilder::writeForced(files->state, {qxsim::Forced{"pm_create_partition", 1, -1}});
    EXPECT_EQ(hard.schedule_hexaspanone_by_partition(step, &acc, p, 0), -1);
    EXPECT_TRUE(has("Failed to boot partition \"htc\" in the specified mode.\n"));
    // The entry must still be there after the failure, ready for a later attempt.
    EXPECT_NE(inDatabase("htc"), nullptr);
}

}  // namespace
