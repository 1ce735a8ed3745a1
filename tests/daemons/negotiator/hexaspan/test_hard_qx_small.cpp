// Small partitions: the sizes of node cards, quarters and half cards, the
// refusals, and the halves of node cards held by reservations.
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "records/job/step_vars.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

// Places partitions smaller than a base partition on a machine that has only R000, and reads the
// chosen node cards and I/O nodes from the accumulator. With a single base partition, draining or
// reserving a piece of it leaves no other to fall back on, so the refusals and detours can be
// seen. The reasons list collects across calls and is cleared before the checks that need texts
// from one call alone.
class QxSmall : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(QxDescriptionBuilder(1, 1, 1), m), 0);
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
    // Needs a placed partition in the accumulator. Names come in the partition's own order, so
    // comparing the vectors checks the order as well.
    std::vector<std::string> cards() const {
        std::vector<std::string> out;
        for (cmQxNodeCard* nc : acc.partition->nodeCards) out.push_back(nc->id.chars());
        return out;
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    ClassRec cls{"c1"};
    cmStep* step = nullptr;
    Accumulator acc{1};
    Hard hard;
    std::vector<string> reasons;
};

TEST_F(QxSmall, EachSizeTakesItsNodeCards) {
    LogCapture log(D_ALWAYS);
    // 48 lies between two valid sizes and 512 is already a whole base partition. Both are reported
    // in the log and leave no reason for the step.
    for (int size : {48, 512}) EXPECT_EQ(hard.schedule_hexaspanone_by_small(step, size, &acc, 0), -1);
    EXPECT_EQ(log.count("valid sizes are 16, 32, 64, 128 or 256 only"), 2);
    EXPECT_TRUE(reasons.empty());
    step->stepVars()->qxConnection = QX_TORUS;
    EXPECT_EQ(hard.schedule_hexaspanone_by_small(step, 32, &acc, 0), -1);
    EXPECT_TRUE(has("qx_connection=TORUS not supported for small partitions.\n"));
    step->stepVars()->qxConnection = QX_PREFER_TORUS;

    // A node card counts for 32 c-nodes: 256 / 32 = 8 cards, 64 / 32 = 2. 16 is half a card, so it
    // names N00 and also the one I/O node that marks the half.
    struct Row {
        int size;
        std::vector<std::string> cards;
        int ionodes;
    } rows[] = {
        {256, {"N00", "N01", "N02", "N03", "N04", "N05", "N06", "N07"}, 0},
        {128, {"N00", "N01", "N02", "N03"}, 0},
        {64, {"N00", "N01"}, 0},
        {32, {"N00"}, 0},
        {16, {"N00"}, 1},
    };
    // Nothing is booted or reserved between the rows, so each search begins again at N00.
    for (const Row& r : rows) {
        ASSERT_EQ(hard.schedule_hexaspanone_by_small(step, r.size, &acc, 0), 0) << r.size;
        EXPECT_EQ(cards(), r.cards) << r.size;
        EXPECT_EQ(static_cast<int>(acc.partition->ionodes.size()), r.ionodes);
        EXPECT_EQ(acc.partition->size, r.size);
        EXPECT_EQ(acc.partition->connection, QX_MESH);
        EXPECT_TRUE(acc.partition->ownPartition) << "defaults given";
        EXPECT_EQ(acc.partition->small, 1);
    }
    bp(m, "R000")->onDrain = true;
    reasons.clear();
    EXPECT_EQ(hard.schedule_hexaspanone_by_small(step, 32, &acc, 0), -1);
    EXPECT_TRUE(has("BP \"R000\" is on drain list.\n"));
    EXPECT_TRUE(has("All BPs are busy and/or drained.\n"));
}

TEST_F(QxSmall, HalvesOfNodeCardsHeldByAReservationAreRefused) {
    // A 16-c-node reservation holds half of N00 and its I/O node J00.
    cmQxNodeCard* n00 = nodeCard(m, "R000", "N00");
    n00->reservedPart.setReal(1);
    n00->ionodes[0]->reserved.setReal(1);
    // Each of these sizes needs whole cards, so a half-reserved N00 is lost to them. Even 256,
    // which took N00 to N07 above, must be met with cards that leave N00 out.
    for (int size : {32, 64, 128, 256}) {
        reasons.clear();
        ASSERT_EQ(hard.schedule_hexaspanone_by_small(step, size, &acc, 0), 0) << size;
        for (const std::string& c : cards()) EXPECT_NE(c, "N00") << size;
        EXPECT_TRUE(has("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is set aside for advance reservation.\n"))
            << size;
    }
    reasons.clear();
    ASSERT_EQ(hard.schedule_hexaspanone_by_small(step, 16, &acc, 0), 0);
    EXPECT_EQ(cards(), (std::vector<std::string>{"N00"}));
    EXPECT_EQ(acc.partition->ionodes[0]->id, "J01") << "the other half";
    EXPECT_TRUE(has("IONode \"J00\" of NC \"N00\" is set aside for advance reservation.\n"));

    // The reservation's own bound step fits inside it: the card partly
    // included, its I/O node included.
    n00->reservedPart.setReal(0);
    n00->ionodes[0]->reserved.setReal(0);
    // Inclusion is marked at each level: the I/O node in full, the card and the base partition in
    // part, because only half of N00 belongs to the reservation.
    n00->reservationIncludedPart = true;
    n00->ionodes[0]->reservationIncluded = true;
    bp(m, "R000")->reservationIncludedPart = true;
    // With a reservation id the step is held to the included components, and the refusal changes
    // from "set aside" to "not part of".
    step->reservation_id = "res.1";
    reasons.clear();
    ASSERT_EQ(hard.schedule_hexaspanone_by_small(step, 16, &acc, 0), 0);
    EXPECT_EQ(acc.partition->ionodes[0]->id, "J00");
    // 32 c-nodes need the whole of N00, but only the half with J00 is included.
    EXPECT_EQ(hard.schedule_hexaspanone_by_small(step, 32, &acc, 0), -1);
    EXPECT_TRUE(has("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is not part of advance reservation.\n"));
}

}  // namespace
