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
        QxReasons::list = nullptr;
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
    ASSERT_EQ(bySize(20), 0);
    EXPECT_EQ(acc.partition->size, 64);
}

TEST_F(QxShape, ShapesAreRefusedOrSearchedTorusFirst) {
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
    EXPECT_EQ(acc.partition->connection, QX_TORUS);
    EXPECT_EQ(log.count("conn=MESH)"), 0) << "a torus found, mesh is not tried";
    EXPECT_EQ(acc.partition->shape, Size3D(2, 1, 1));
}

}  // namespace
