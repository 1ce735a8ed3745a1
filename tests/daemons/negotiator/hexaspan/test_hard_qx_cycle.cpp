// The machine line's picture at the start of a dispatching cycle, in an
// in-process negotiator over our simulated control system: steps linked
// again to this cycle's partitions and jobs, partitions freed without
// reuse, and the fair-share c-node count.
#include "fairshare/cm_fair_share.h"
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "scheduler/hard.h"
#include "server_path_fixture.h"

namespace {

using qxsim::Partition;

// Runs the scheduler's preparation of a cycle against a loaded 2x2x1 machine and checks what it
// leaves in the steps, the partition manager, the simulated database and the c-node count. SetUp
// hands the daemon object plain pointers to the fixture's machine, manager and partition manager,
// and the step helper puts steps on the daemon's global path. The daemon object is shared state,
// so TearDown takes the steps and pointers out again before the fixture's objects go.
class QxCycle : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        cm& d = daemon_object();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 2, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
        d.qxManager = &manager;
        d.qxMachineModel = &m;
        d.qxPartitionManager = pm.get();
    }
    void TearDown() override {
        cm& d = daemon_object();
        // Each step drops its partition while the partition manager still exists. The id is read
        // for the dequeue before the reference is released, since the release may destroy the
        // step.
        for (cmStep* s : steps) {
            s->qxPartition(nullptr);
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            s->rel_ref("test");
        }
        // The daemon's pointers are cleared before the partition manager is deleted, so that none
        // is left dangling.
        d.qxManager = nullptr;
        d.qxMachineModel = nullptr;
        d.qxPartitionManager = nullptr;
        pm.reset();
        QxModelTest::TearDown();
    }
    cmStep* step(const char* id, const char* partition) {
        cmStep* s = new cmStep(id);
        // This reference is the fixture's own and is paired with the release in TearDown, so a
        // test can read the step whatever the cycle does with it.
        s->get_ref("test");
        s->mode = Step::HEXASPAN;
        s->partitionId = partition;
        s->qxPartitionAssigned = 1;
        daemon_object().global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        steps.push_back(s);
        return s;
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    Hard hard;
    std::vector<cmStep*> steps;
};

TEST_F(QxCycle, StepsAreLinkedAgainAndUnusedPartitionsFreed) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Partition running = QxDescriptionBuilder::partition("KW1", 4, {"R000"});
    running.description = "Vorlane Partition";
    Partition idle = QxDescriptionBuilder::partition("KW2", 2, {"R100"});
    idle.description = "Vorlane Partition";
    QxDescriptionBuilder::writePartitions(files->state, {running, idle});
    QxDescriptionBuilder::writeJobs(files->state, {qxsim::Job{"a.1.0", "KW1", 2, 41}});
    cmStep* a = step("a.1.0", "KW1");
    // KW9 is in neither the database nor the job list, so this step cannot be linked.
    cmStep* gone = step("b.1.0", "KW9");
    cmStep* planned = step("c.1.0", "");
    // A partition object without an id, on a step that names none: there is nothing to look up in
    // the database, so the cycle must leave the link alone.
    cmQxPartition* plan = new cmQxPartition(&m);
    planned->qxPartition(plan);
    // The count is a static that outlives a test, so it is zeroed to show that the value read
    // later comes from this call.
    cmFairShare::number_of_QX_cnodes = 0;

    hard.initializeHexaspanOneResources(nullptr);
    ASSERT_NE(a->qxPartition(), nullptr) << text(log);
    EXPECT_STREQ(a->qxPartition()->id.chars(), "KW1");
    // The link has to hold in both directions, from step to partition and back.
    EXPECT_EQ(a->qxPartition()->step, a);
    EXPECT_EQ(a->partitionState, QX_PARTITION_BUSY);
    // The number comes from the job record written above for a.1.0.
    EXPECT_EQ(a->partitionDbJobId, 41);
    EXPECT_EQ(a->partitionJobState, QX_JOB_RUNNING);
    EXPECT_EQ(gone->qxPartition(), nullptr);
    EXPECT_EQ(log.count("cannot load step's b.1.0 partition KW9. Maybe it is not in database."), 1);
    EXPECT_EQ(log.count("QX: partition KW9 was not found in database."), 1);
    EXPECT_NE(pm->findPartition(string("KW9")), nullptr) << "the entry made for the name stays";
    EXPECT_EQ(planned->qxPartition(), plan) << "a planned partition stays linked";

    // Reuse is off: the booted idle partition of ours is freed and on its
    // way to free.
    EXPECT_TRUE(pm->isOnTerminatingAndAvailablePartitions(string("KW2")));
    std::vector<Partition> db;
    {
        // The lock covers the read alone and is released at the end of the block, before the next
        // cycle works on the same directory.
        qxsim::DirectoryLock held(files->state);
        ASSERT_EQ(qxsim::read_partitions(files->state, db), "");
    }
    ASSERT_EQ(db.size(), 2u);
    EXPECT_NE(db[1].state, qxsim::P_READY);
    EXPECT_EQ(db[0].state, qxsim::P_BUSY) << "the running step's partition is not touched";
    // All 2 x 2 x 1 base partitions count, 2048 c-nodes, although KW1 is busy on one of them.
    EXPECT_EQ(cmFairShare::number_of_QX_cnodes, 4 * 512);

    // The next cycle links the step to the new object of its partition.
    cmQxPartition* before = a->qxPartition();
    // The extra reference keeps the old object alive over the next cycle. Otherwise its address
    // could be given to the new object, and the comparison would fail although the step was linked
    // again.
    before->get_ref(nullptr);
    hard.initializeHexaspanOneResources(nullptr);
    EXPECT_NE(a->qxPartition(), before);
    EXPECT_STREQ(a->qxPartition()->id.chars(), "KW1");
    before->rel_ref(nullptr);
}

TEST_F(QxCycle, WithoutTheManagerOnlyTheCountIsKept) {
    LogCapture log(D_ALWAYS, D_PERF_DETAIL_HI);
    daemon_object().qxManager = nullptr;
    cmFairShare::number_of_QX_cnodes = 0;
    hard.initializeHexaspanOneResources(nullptr);
    EXPECT_EQ(log.count("QX: ERROR - HexaspanOne is enabled but not configured properly."), 1);
    // The call gives up before its entry message, yet the count below is still set, from the
    // machine model that remains in place.
    EXPECT_EQ(log.count("initializeHexaspanOneResources: Entered"), 0);
    EXPECT_EQ(cmFairShare::number_of_QX_cnodes, 4 * 512);
    // Without the line configured nothing at all.
    configure("MACHINE_LINE_SUPPORT = false");
    log.clear();
    // Zeroed again, so that a count still at 0 shows the call did not touch it.
    cmFairShare::number_of_QX_cnodes = 0;
    hard.initializeHexaspanOneResources(nullptr);
    EXPECT_EQ(cmFairShare::number_of_QX_cnodes, 0);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
