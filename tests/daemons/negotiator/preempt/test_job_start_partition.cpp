// The start of a step of the machine line on the partition placed for it,
// in an in-process negotiator over our simulated control system: a new
// partition is defined, booted and given its users, and the step carries
// it; a failed boot sends the step back to be placed with the reason among
// its messages; the scheduler's partitions in the way are deleted first.
#include <memory>
#include <string>
#include <vector>

#include "../hexaspan/qx_model_fixture.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "scheduler/hard.h"
#include "scheduler/hold_and_defer.h"
#include "foundation/wire/all_commands.h"
#include "trans/outbound_step_trans_action.h"
#include "server_path_fixture.h"

namespace {

using qxsim::Forced;
using qxsim::Partition;

// The codes of the orders given to the job queue daemon (then dropped).
std::vector<int> orders_seen;
int note_order(cmMachine&, OutboundTransAction* t)
{
    orders_seen.push_back(t->getCommandCode());
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

class StartOnPartition : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 2, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
        hard.qxPartitionManager = pm.get();
        cm& d = daemon_object();
        saved = d.scheduler;
        d.scheduler = &hard;
        job = new cmJob("qx.start.7");
        job->get_ref("test");
        Credential* cr = new Credential();
        cr->uname = "alice";
        job->credential(*cr);
        step = new cmStep("qx.start.7.0");
        step->mode = Step::HEXASPAN;
        step->stepVars(new StepVars);
        step->class_rec = &cls;
        job->addStep(step);
    }
    void TearDown() override {
        step->qxPartition(nullptr);
        job->rel_ref("test");
        daemon_object().scheduler = saved;
        hard.qxPartitionManager = nullptr;
        pm.reset();
        QxModelTest::TearDown();
    }
    // A partition the scheduler made up over whole base partitions, placed
    // for the step as the booking leaves it.
    cmQxPartition* placed(const std::vector<const char*>& bps) {
        cmQxPartition* p = wholePartition(m, "", bps);
        p->setDefaultParameters();
        step->qxPartition(p);
        step->qxPartitionAssigned = 1;
        p->rel_ref(nullptr);
        return p;
    }
    bool start() {
        return JobStartPreemptCollection::theInstance()->prepareStartPartition(step, "test start");
    }
    std::string messages() {
        string text;
        step->getMessages(text);
        return text.chars();
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    Hard hard;
    Scheduler* saved = nullptr;
    ClassRec cls{"c1"};
    cmJob* job = nullptr;
    cmStep* step = nullptr;
};

TEST_F(StartOnPartition, ANewPartitionIsDefinedBootedGivenItsOwnerAndCarriedByTheStep) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    cmQxPartition* p = placed({"R000", "R100"});
    ASSERT_TRUE(start()) << text(log);
    std::shared_ptr<Partition> db = inDatabase(p->id.chars());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->description, "Vorlane Partition");
    EXPECT_EQ(db->state, qxsim::P_READY);
    EXPECT_EQ(db->users, std::vector<std::string>{"alice"});
    EXPECT_EQ(p->step, step);
    EXPECT_STREQ(step->partitionId.chars(), p->id.chars());
    EXPECT_EQ(step->partitionSize, 1024);
    EXPECT_EQ(step->partitionShape[0] * step->partitionShape[1] * step->partitionShape[2], 2);
    ASSERT_EQ(step->partitionBPs.size(), 2);
    EXPECT_STREQ(step->partitionBPs[0].chars(), "R000");
    EXPECT_STREQ(step->partitionBPs[1].chars(), "R100");
    EXPECT_EQ(step->partitionType, QX_HPC);
    EXPECT_EQ(messages(), "");
}

// A started step that leaves its machines lets its partition go and
// forgets the partition's items.
TEST_F(StartOnPartition, TheEndOfTheStepLetsThePartitionGo) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    cmQxPartition* p = placed({"R000"});
    ASSERT_TRUE(start()) << text(log);
    p->get_ref(nullptr);
    step->realResourcesCharged = 1;
    step->qx_resources_held = 1;
    step->decrement_count();
    EXPECT_EQ(p->step, nullptr);
    EXPECT_EQ(step->qxPartition(), nullptr);
    EXPECT_STREQ(step->partitionId.chars(), "");
    EXPECT_EQ(step->partitionSize, 0);
    EXPECT_EQ(step->partitionBPs.size(), 0);
    EXPECT_EQ(step->qx_resources_held, 0);
    EXPECT_EQ(log.count("cmStep::decrement_count: step qx.start.7.0 in Idle: qxStepSize=512 is to be reset to 0"), 1)
        << text(log);
    p->rel_ref(nullptr);
}

TEST_F(StartOnPartition, AFailedBootSendsTheStepBackWithTheReasonAndNoDefinitionLeft) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    placed({"R000"});
    QxDescriptionBuilder::writeForced(files->state, {Forced{"pm_create_partition", 1, -1}});
    EXPECT_FALSE(start());
    const std::string shown = messages();
    const size_t at = shown.find("Error booting partition or adding user");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string id = shown.substr(at + 38, 16);
    EXPECT_EQ(id.substr(0, 2), "KW");
    EXPECT_NE(shown.find(id + ". Step returned to idle.\n"), std::string::npos) << shown;
    EXPECT_EQ(log.count("QX: ERROR booting partition or adding user. Step returned back to idle queue"), 1);
    EXPECT_EQ(inDatabase(id), nullptr) << "the definition is gone";
    EXPECT_EQ(log.count("rm_remove_partition failed"), 0) << "removed once";
    EXPECT_EQ(step->qxPartition(), nullptr) << "the plan is removed";
    EXPECT_STREQ(step->partitionId.chars(), "");

    // Placed again once the failure is lifted, it starts.
    step->clearMessages();
    placed({"R000"});
    EXPECT_TRUE(start()) << text(log);
    EXPECT_NE(inDatabase(step->partitionId.chars()), nullptr);
}

TEST_F(StartOnPartition, AnHtcPartitionGetsTheListedUsersButNotAllAndTheOwner) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    StepVars* v = step->stepVars();
    v->qxPartitionType = QX_HTC_SMP;
    v->qxUserList.insert(string("bob"));
    v->qxUserList.insert(string("ALL"));
    v->qxUserList.insert(string("carol"));
    cmQxPartition* p = placed({"R010"});
    ASSERT_TRUE(start()) << text(log);
    std::shared_ptr<Partition> db = inDatabase(p->id.chars());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->users, (std::vector<std::string>{"bob", "carol"}));
    EXPECT_EQ(db->owner, "alice");
    EXPECT_EQ(db->state, qxsim::P_READY);

    // A user the control system refuses before the boot: the definition
    // goes as well.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_add_part_user", 1, QXB_INTERNAL_ERROR}});
    cmQxPartition* other = placed({"R110"});
    other->get_ref(nullptr);
    EXPECT_FALSE(start());
    const std::string id = other->id.chars();
    other->rel_ref(nullptr);
    EXPECT_NE(messages().find("Error booting partition or adding user" + id), std::string::npos) << messages();
    EXPECT_EQ(inDatabase(id), nullptr) << text(log);
}

TEST_F(StartOnPartition, TheSchedulersPartitionsInTheWayAreDeletedFirst) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Partition ours = QxDescriptionBuilder::partition("KWold", 0, {"R110"});
    ours.description = "Vorlane Partition";
    Partition admin = QxDescriptionBuilder::partition("admin", 0, {"R110"});
    QxDescriptionBuilder::writePartitions(files->state, {ours, admin});
    for (const char* name : {"KWold", "admin"}) {
        cmQxPartition* p = pm->getPartition(string(name));
        ASSERT_EQ(p->loadResources(), 0);
        step->qxInterferingPartitions.push_back(string(name));
    }
    placed({"R110"});
    ASSERT_TRUE(start()) << text(log);
    EXPECT_EQ(inDatabase("KWold"), nullptr);
    EXPECT_NE(inDatabase("admin"), nullptr) << "an administrator's partition stays";
    EXPECT_TRUE(step->qxInterferingPartitions.empty());
}

// The API road and hold-and-defer start a step of the machine line through
// the negotiator's start, which prepares its partition as the backfill
// dispatch does (with the negotiator's partition manager): a step without
// a partition is not started and keeps its place; one placed on a
// partition has it defined, booted and given its owner before the order.
TEST_F(StartOnPartition, AStartOutsideTheBackfillDispatchPreparesThePartitionToo) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    cm& d = daemon_object();
    HoldandDefer other;
    d.scheduler = &other;
    hard.qxPartitionManager = nullptr;
    cmQxPartitionManager* savedManager = d.qxPartitionManager;
    d.qxPartitionManager = pm.get();
    job->scheddHost(string("qx.schedd"));
    cmMachine::orderSink = &note_order;
    orders_seen.clear();
    cmMachine* exec = new cmMachine("qx.exec");
    exec->get_ref("test");
    add_node(step, 1);
    auto place = [&] {
        if (step->firstNode()->machineCount() == 0)
            step->firstNode()->addMachine(*exec);
    };

    place();
    d.start_step(step);
    EXPECT_EQ(step->state(), Step::IDLE);
    EXPECT_TRUE(orders_seen.empty());
    EXPECT_EQ(log.count("QX: ERROR in void cm::start_step(cmStep*): hexaspanone step's partition is NULL!"), 1)
        << text(log);

    cmQxPartition* p = placed({"R000", "R100"});
    place();
    d.start_step(step);
    EXPECT_EQ(step->state(), Step::PENDING) << text(log);
    EXPECT_EQ(orders_seen, std::vector<int>{CMD_JobStart});
    std::shared_ptr<Partition> db = inDatabase(p->id.chars());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->state, qxsim::P_READY);
    EXPECT_EQ(db->users, std::vector<std::string>{"alice"});
    EXPECT_STREQ(step->partitionId.chars(), p->id.chars());
    EXPECT_EQ(step->partitionSize, 1024);

    d.dequeue_step(step);
    step->removeMachines();
    exec->rel_ref("test");
    cmMachine::orderSink = nullptr;
    d.qxPartitionManager = savedManager;
    d.scheduler = &hard;
}

}  // namespace
