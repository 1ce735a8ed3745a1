// New partitions of whole base partitions: a c-node count turned into a
// size, shapes tried torus first, one shape over the wirings, and the
// refusals.
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "records/job/step_vars.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

// Asks Hard for new partitions on a 2x2x1 machine and checks both the partition left in the
// accumulator and the texts left in the reasons list. One step, one accumulator and one list serve
// a whole test, so a request field or a reason stays until it is overwritten or cleared. The tests
// enter at different depths: by size, by a single shape, by a list of shapes, and through the
// driver that chooses among name, size and shape.
class QxShape : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 2, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
        hard.qxPartitionManager = pm.get();
        step = new cmStep("s.1.0");
        step->get_ref("test");
        step->stepVars(new StepVars);
        step->class_rec = &cls;
        QxReasons::list = &reasons;
    }
    void TearDown() override {
        // The list pointer is static and outlives the fixture; left set, it would point into a
        // destroyed vector.
        QxReasons::list = nullptr;
        // The accumulator is a member and is destroyed only after TearDown, so it lets go of its
        // partition while the manager still exists.
        acc.setPartition(nullptr);
        step->rel_ref("test");
        pm.reset();
        QxModelTest::TearDown();
    }
    bool has(const std::string& text) const {
        for (const string& r : reasons)
            if (text == r.chars()) return true;
        return false;
    }
    int bySize(int size, int connection = QX_MESH) {
        step->stepVars()->qxSize = size;
        step->stepVars()->qxConnection = connection;
        return hard.schedule_hexaspanone_by_size(step, &acc, 0);
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    ClassRec cls{"c1"};
    cmStep* step = nullptr;
    Accumulator acc{1};
    Hard hard;
    std::vector<string> reasons;
};

TEST_F(QxShape, SizesBecomePartitionsOfTheirAllowedSize) {
    // Up to 256 c-nodes a part of one base partition will do; above that the count goes up to
    // whole base partitions of 512. So 100 becomes 128 and is small, while 600 needs two base
    // partitions and becomes 1024.
    struct Row {
        int size;
        int got;
        int small;
        int bps;
    } rows[] = {{100, 128, 1, 1}, {300, 512, 0, 1}, {600, 1024, 0, 2}, {2048, 2048, 0, 4}};
    for (const Row& r : rows) {
        ASSERT_EQ(bySize(r.size), 0) << r.size;
        EXPECT_EQ(acc.partition->size, r.got) << r.size;
        EXPECT_EQ(acc.partition->small, r.small) << r.size;
        EXPECT_EQ(static_cast<int>(acc.partition->bps.size()), r.bps) << r.size;
        EXPECT_TRUE(acc.partition->id.empty());
        EXPECT_TRUE(acc.partition->ownPartition);
    }
    EXPECT_EQ(static_cast<int>(acc.partition->wires.size()) > 0, true);
    EXPECT_EQ(bySize(3000), -1);
    EXPECT_TRUE(has("request more c-nodes than this machine physically contains (step req 3000, qx has 2048).\n"));
    configure("MACHINE_LINE_MIN_PARTITION_SIZE = 64");
    // 32 would be a valid size for 20 c-nodes, but the configured minimum lifts the result to 64.
    ASSERT_EQ(bySize(20), 0);
    EXPECT_EQ(acc.partition->size, 64);
}

TEST_F(QxShape, ShapesAreRefusedOrSearchedTorusFirst) {
    // Each shape breaks a different rule: 12 is over the side limit of 11, 3 is within it but
    // longer than the machine's 2, and a side of 0 is no shape at all.
    Size3D tooLong(12, 1, 1), wide(3, 1, 1), none(0, 1, 1);
    EXPECT_EQ(hard.schedule_hexaspanone_by_shape(step, tooLong, QX_NAV_CONNECTION, &acc, 0), -1);
    EXPECT_TRUE(has("Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"));
    EXPECT_FALSE(has("Requested connection NAV can not be handled (internal error).\n"))
        << "the side is refused before the connection";
    EXPECT_EQ(hard.schedule_hexaspanone_by_shape(step, wide, QX_MESH, &acc, 0), -1);
    EXPECT_TRUE(has("shape 3x1x1 does not fit machine 2x2x1.\n"));
    EXPECT_EQ(hard.schedule_hexaspanone_by_shape(step, none, QX_MESH, &acc, 0), -1);

    LogCapture log(D_NEGOTIATE);
    std::vector<Size3D> shapes{Size3D(2, 1, 1)};
    step->stepVars()->qxConnection = QX_PREFER_TORUS;
    ASSERT_EQ(hard.schedule_hexaspanone_by_shapes(step, shapes, &acc, 0), 0);
    // The partition records the connection it really got, not the preference the step asked with.
    EXPECT_EQ(acc.partition->connection, QX_TORUS);
    EXPECT_EQ(log.count("conn=MESH)"), 0) << "a torus found, mesh is not tried";
    EXPECT_EQ(acc.partition->shape, Size3D(2, 1, 1));
}

}  // namespace

namespace {

// Requests pile up on one step: size and shape stay set when the name is added, so each stage
// shows what wins over the earlier ones.
TEST_F(QxShape, TheDriverPlacesByNameThenSizeThenShape) {
    ASSERT_EQ(KwConfig::this_cluster->qxActive(), 1);
    StepVars* v = step->stepVars();
    // Nothing asked for.
    EXPECT_EQ(hard.schedule_hexaspanone(step, &acc, 0), -1);
    EXPECT_TRUE(has("Job did not request partition/size/shape\n"));
    // Size and shape: by size alone.
    v->qxSize = 600;
    v->qxShape.make() = Size3D(1, 1, 1);
    ASSERT_EQ(hard.schedule_hexaspanone(step, &acc, 0), 0);
    // The shape 1x1x1 would give 512; 1024 shows that the 600 c-nodes decided.
    EXPECT_EQ(acc.partition->size, 1024);
    // A name wins over both; one the database lacks is refused.
    v->qxPartitionName = "ADM1";
    EXPECT_EQ(hard.schedule_hexaspanone(step, &acc, 0), -1);
    EXPECT_TRUE(has("Requested partition ADM1 not in Tessaly\n"));
    QxDescriptionBuilder::writePartitions(files->state, {QxDescriptionBuilder::partition("ADM1", 0, {"R010"})});
    // The manager's entry is dropped and the accumulator emptied, so the next call has to look the
    // name up afresh.
    pm->removePartition(string("ADM1"));
    acc.setPartition(nullptr);
    ASSERT_EQ(hard.schedule_hexaspanone(step, &acc, 0), 0);
    EXPECT_STREQ(acc.partition->id.chars(), "ADM1");
    // The line inactive: refused without a lock.
    KwConfig::this_cluster->qxActive(0);
    EXPECT_EQ(hard.schedule_hexaspanone(step, &acc, 0), -1);
}

TEST_F(QxShape, APreferTorusStepTakesATorusBeforeAReusableMesh) {
    configure("MACHINE_LINE_PARTITION_REUSE = true");
    // The cluster object is global and the driver refuses requests while this is 0, so the test
    // sets it rather than rely on what ran before.
    KwConfig::this_cluster->qxActive(1);
    cmQxPartition* mesh = pm->getPartition(string("KWMESH"));
    mesh->state = QX_PARTITION_READY;
    mesh->ownPartition = true;
    mesh->connection = QX_MESH;
    mesh->size = 512;
    mesh->bps.push_back(bp(m, "R000"));
    mesh->bpIds.insert(string("R000"));
    // As the cycle leaves it: booted partitions hold their components, the
    // reusable ones are given back in the planning layer.
    pm->setupPartitionData(nullptr);
    pm->increaseVirtualByReusablePartitions();
    StepVars* v = step->stepVars();
    // 300 c-nodes need one base partition, which is just what the booted mesh offers, so size
    // alone would not rule the mesh out.
    v->qxSize = 300;
    v->qxConnection = QX_PREFER_TORUS;
    // A torus of one base partition exists: it is taken, the mesh keeps
    // only the manager's reference.
    ASSERT_EQ(hard.schedule_hexaspanone(step, &acc, 0), 0);
    EXPECT_NE(acc.partition, mesh);
    EXPECT_EQ(mesh->display_ref(), 1);
    // In a reservation's computation no reusable partition is tried.
    acc.setPartition(nullptr);
    // This holds when the call fails as well as when it finds another partition; only success with
    // the mesh breaks it.
    EXPECT_NE(hard.schedule_hexaspanone(step, &acc, 1) == 0 && acc.partition == mesh, true);
}

}  // namespace
