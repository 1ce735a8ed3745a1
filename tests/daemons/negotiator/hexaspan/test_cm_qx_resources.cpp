// The three resource layers of the machine-line model: a trial's
// requirements, their application to the real and planning layers, the
// cleaning before a reload; the reservation counts of reserved partitions
// and the include marks of the reservation being scheduled.
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "reservations/cm_reservation.h"

namespace {

// Each component keeps a requirement, a real amount and one planning amount per space. A trial
// collects requirements from partitions and then applies them to one of the other two layers; the
// tests read the components after each move.
class QxResources : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        // Amounts keep one value per planning space the table holds when
        // they are made.
        virtual_spaces().setCount(4);
        ASSERT_EQ(load(QxDescriptionBuilder(2, 1, 1), m), 0);
    }
    void TearDown() override {
        // Drops the references the last trial still holds on its partitions, even when a test
        // stopped early.
        m.initializeRequirementsOnResources(nullptr);
        QxModelTest::TearDown();
    }
    // Looks in R000 alone; tests that need a card of R100 call nodeCard themselves.
    cmQxNodeCard* nc(const char* id) { return nodeCard(m, "R000", id); }
    // The index follows the names, so 0 is J00 and 1 is J01.
    cmQxIONode* io(const char* card, int j) { return nc(card)->ionodes[j]; }
    cmQxMachine m;
};

// The size decides which level is taken exclusively and which is merely counted as having a
// running step.
TEST_F(QxResources, EachPartitionRaisesTheRequirementsOfItsComponents) {
    struct Row {
        const char* what;
        std::function<cmQxPartition*(cmQxMachine&)> make;
        int bpExclusive, bpRunning;
        std::vector<int> quarters;          // inUse requirement of the four
        int n00Exclusive, n00Running, j00, j01;
    } rows[] = {
        {"16 c-nodes", [](cmQxMachine& mm) { return smallPartition(mm, "P16", "R000", {"N00"}, 16, {"J00"}); }, 0, 1,
         {1, 0, 0, 0}, 0, 1, 1, 0},
        {"32 c-nodes", [](cmQxMachine& mm) { return smallPartition(mm, "P32", "R000", {"N00"}, 32); }, 0, 1,
         {1, 0, 0, 0}, 1, 1, 0, 0},
        {"128 c-nodes of the second quarter",
         [](cmQxMachine& mm) { return smallPartition(mm, "P128", "R000", {"N04", "N05", "N06", "N07"}, 128); }, 0,
         1, {0, 1, 0, 0}, 0, 0, 0, 0},
        {"256 c-nodes: two quarters",
         [](cmQxMachine& mm) {
             return smallPartition(mm, "P256", "R000", {"N00", "N01", "N02", "N03", "N04", "N05", "N06", "N07"}, 256);
         },
         0, 1, {1, 1, 0, 0}, 1, 1, 0, 0},
        {"two base partitions and their wires",
         [](cmQxMachine& mm) { return wholePartition(mm, "P1024", {"R000", "R100"}, {"X_R000.X_R100"}); }, 1, 1,
         {0, 0, 0, 0}, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        cmQxPartition* p = r.make(m);
        // Starting from an empty trial keeps the amounts of the previous row out of this one.
        ASSERT_EQ(m.initializeRequirementsOnResources(nullptr), 0);
        ASSERT_EQ(m.increaseRequirementsOnResourcesBy(p), 0);
        cmQxBP* b = bp(m, "R000");
        // A whole partition takes the base partition exclusively; a small one leaves that at 0.
        // Both raise stepsRunning, which is how a whole partition can see that small ones are
        // there.
        EXPECT_EQ(b->exclusive.getAmountRequirement(), r.bpExclusive) << r.what;
        EXPECT_EQ(b->stepsRunning.getAmountRequirement(), r.bpRunning) << r.what;
        // A quarter rises by one however many of its cards are used: eight cards, N00 to N07, give
        // {1, 1, 0, 0} and not 4 and 4.
        for (int q = 0; q < 4; q++) EXPECT_EQ(b->quarters[q].inUse.getAmountRequirement(), r.quarters[q]) << r.what << q;
        // At 32 c-nodes the card is taken exclusively and its I/O nodes stay at 0. At 16 the card
        // only counts a step, and the listed I/O node is the exclusive part.
        EXPECT_EQ(nc("N00")->exclusive.getAmountRequirement(), r.n00Exclusive) << r.what;
        EXPECT_EQ(nc("N00")->stepsRunning.getAmountRequirement(), r.n00Running) << r.what;
        EXPECT_EQ(io("N00", 0)->exclusive.getAmountRequirement(), r.j00) << r.what;
        EXPECT_EQ(io("N00", 1)->exclusive.getAmountRequirement(), r.j01) << r.what;
        for (cmQxWire* w : p->wires) EXPECT_EQ(w->exclusive.getAmountRequirement(), 1) << r.what;
        EXPECT_EQ(p->exclusive.getAmountRequirement(), 1) << r.what;
        EXPECT_EQ(m.requirementPartitions.size(), 1u) << r.what;
        // One reference is the test's own and the other is held by the trial's list of partitions.
        EXPECT_EQ(p->display_ref(), 2) << r.what;
        // Taken out again, and the reset drops the trial's reference.
        ASSERT_EQ(m.decreaseRequirementsOnResourcesBy(p), 0);
        EXPECT_EQ(b->stepsRunning.getAmountRequirement(), 0) << r.what;
        ASSERT_EQ(m.initializeRequirementsOnResources(nullptr), 0);
        EXPECT_TRUE(m.requirementPartitions.empty()) << r.what;
        EXPECT_EQ(p->display_ref(), 1) << r.what;
        p->rel_ref(nullptr);
    }
}

// Amounts record use, so "decrease resources" raises them and "increase resources" lowers them.
TEST_F(QxResources, ThePlanningLayerTakesTheRequirementsOfTheRangeAndGivesThemBack) {
    VirtualSpaceTable& vs = virtual_spaces();
    vs.setCount(4);
    // Spaces 0 and 3 lie outside the range and must stay at 0 throughout.
    vs.setCurrentRange(1, 2);
    cmQxPartition* p = wholePartition(m, "P1", {"R000", "R100"}, {"X_R000.X_R100"});
    cmQxPartition* s = smallPartition(m, "P2", "R100", {"N03"}, 32);
    m.initializeRequirementsOnResources(nullptr);
    m.increaseRequirementsOnResourcesBy(p);
    m.increaseRequirementsOnResourcesBy(s);
    m.decreaseVirtualResourcesByRequirements(nullptr);
    cmQxBP* b = bp(m, "R100");
    cmQxNodeCard* n03 = nodeCard(m, "R100", "N03");
    for (int space = 0; space < 4; space++) {
        const int inRange = space >= 1 && space <= 2;
        EXPECT_EQ(b->exclusive.getVirtual(space), inRange) << space;
        // R100 carries both partitions, so its running count is 2, while its exclusive amount is 1
        // because the small partition does not take it whole.
        EXPECT_EQ(b->stepsRunning.getVirtual(space), 2 * inRange) << space;
        EXPECT_EQ(n03->exclusive.getVirtual(space), inRange) << space;
        EXPECT_EQ(p->exclusive.getVirtual(space), inRange) << space;
        EXPECT_EQ(wire(m, "X_R000.X_R100")->exclusive.getVirtual(space), inRange) << space;
    }
    // Planning leaves the real layer alone.
    EXPECT_EQ(b->exclusive.getReal(), 0);
    // The requirements are kept after being applied, so the same amounts can be subtracted again
    // without rebuilding the trial.
    m.increaseVirtualResourcesByRequirements(nullptr);
    for (int space = 0; space < 4; space++) {
        EXPECT_EQ(b->stepsRunning.getVirtual(space), 0) << space;
        EXPECT_EQ(n03->exclusive.getVirtual(space), 0) << space;
        EXPECT_EQ(p->exclusive.getVirtual(space), 0) << space;
    }
    // A new space starts from the one before it.
    m.decreaseVirtualResourcesByRequirements(p);
    m.initializeVirtualResourcesFromVirtualSpace(3);
    EXPECT_EQ(b->exclusive.getVirtual(3), 1);
    p->rel_ref(nullptr);
    s->rel_ref(nullptr);
}

// Applying a trial to the real layer also writes the partition's name and state on its components
// and joins its switch connections to the machine's.
TEST_F(QxResources, TheRealLayerRecordsThePartitionsOnTheirComponentsAndCleaningClearsThem) {
    cmQxPartition* p = wholePartition(m, "P1", {"R000", "R100"}, {"X_R000.X_R100"});
    p->state = QX_PARTITION_READY;
    cmQxPartition* s = smallPartition(m, "P2", "R100", {"N03"}, 32);
    s->state = QX_PARTITION_BUSY;
    // Connections of the partition's switch: one the machine's switch has
    // (by its ports), one it has not.
    cmQxSwitch* machineSwitch = m.switchesByName.find(string("X_R000")).value();
    // This connection starts without a partition id, so the name found on it later must come from
    // the update.
    QxPortConnection* existing = new QxPortConnection;
    existing->toPort = 2;
    existing->fromPort = 0;
    ContextList<QxPortConnection>::cursor_t mc = nullptr;
    machineSwitch->portConnectionList.insert_last(existing, mc);
    QxSwitch* ps = new QxSwitch;
    ps->id = "X_R000";
    // Both connections start at port 0. The one to port 2 matches the existing entry, and the one
    // to port 4 is new, so the machine's switch goes from one entry to two.
    for (int to : {2, 4}) {
        QxPortConnection* c = new QxPortConnection;
        c->toPort = to;
        c->fromPort = 0;
        c->partitionId = "P1";
        c->partitionState = QX_PARTITION_READY;
        ContextList<QxPortConnection>::cursor_t pc = nullptr;
        ps->portConnectionList.insert_last(c, pc);
    }
    ContextList<QxSwitch>::cursor_t sc = nullptr;
    p->switchList.insert_last(ps, sc);
    cmStep* step = new cmStep("qx.1.0");
    step->get_ref("test");
    m.initializeRequirementsOnResources(nullptr);
    m.increaseRequirementsOnResourcesBy(p);
    m.increaseRequirementsOnResourcesBy(s);
    // The second argument names the partition that receives the step, although the amounts of both
    // partitions are applied.
    ASSERT_EQ(m.decreaseRealResourcesByRequirements(step, p), 0);
    EXPECT_EQ(p->step, step);
    EXPECT_EQ(s->step, nullptr) << "only the partition named gets the step";
    EXPECT_EQ(bp(m, "R000")->exclusive.getReal(), 1);
    // P1 adds one for the whole base partition and P2 one for its node card.
    EXPECT_EQ(bp(m, "R100")->stepsRunning.getReal(), 2);
    EXPECT_EQ(nodeCard(m, "R100", "N03")->exclusive.getReal(), 1);
    EXPECT_EQ(p->exclusive.getReal(), 1);
    EXPECT_STREQ(bp(m, "R000")->partitionId.chars(), "P1");
    EXPECT_STREQ(bp(m, "R100")->partitionId.chars(), "P1") << "a small partition names its node cards only";
    EXPECT_STREQ(nodeCard(m, "R100", "N03")->partitionId.chars(), "P2");
    EXPECT_EQ(nodeCard(m, "R100", "N03")->partitionState, QX_PARTITION_BUSY);
    EXPECT_STREQ(wire(m, "X_R000.X_R100")->partitionId.chars(), "P1");
    ASSERT_EQ(machineSwitch->portConnectionList.list.count, 2);
    // The matching connection was updated in place and not added a second time.
    EXPECT_STREQ(existing->partitionId.chars(), "P1");
    // Unlike the planning layer, the real layer ends the trial, so a later return has to collect
    // the requirements again.
    EXPECT_TRUE(m.requirementPartitions.empty());

    // Components lose their amounts, names and states, and switches lose their connections, so the
    // entry made above must not be used after this call.
    ASSERT_EQ(m.cleanPartitionData(), 0);
    for (const char* b : {"R000", "R100"}) {
        cmQxBP* x = bp(m, b);
        EXPECT_EQ(x->exclusive.getReal() + x->stepsRunning.getReal() + x->quarters[0].inUse.getReal(), 0) << b;
        EXPECT_TRUE(x->partitionId.empty()) << b;
        EXPECT_EQ(x->partitionState, QX_PARTITION_FREE) << b;
    }
    EXPECT_EQ(nodeCard(m, "R100", "N03")->exclusive.getReal(), 0);
    EXPECT_TRUE(nodeCard(m, "R100", "N03")->partitionId.empty());
    EXPECT_EQ(wire(m, "X_R000.X_R100")->exclusive.getReal(), 0);
    EXPECT_EQ(machineSwitch->portConnectionList.list.count, 0);
    EXPECT_EQ(p->exclusive.getReal(), 1) << "partitions are not cleaned";
    // Given back to the real layer.
    m.initializeRequirementsOnResources(p);
    // The trial is built again for P1, because the earlier one was emptied when it was applied.
    m.increaseRequirementsOnResourcesBy(p);
    m.increaseRealResourcesByRequirements(p);
    EXPECT_EQ(p->exclusive.getReal(), 0);
    step->rel_ref("test");
    p->rel_ref(nullptr);
    s->rel_ref(nullptr);
}

// Reserved amounts are separate from use. They are derived from the component names and the size
// stored in a partition description, without a trial.
TEST_F(QxResources, AReservedPartitionCountsOnItsComponents) {
    struct Row {
        const char* what;
        // I/O nodes are written with their node card in front, as in "N00-J00", because the J
        // names repeat on each card.
        std::vector<const char*> bps, wires, cards, ionodes;
        int size;
        // Whole and part are counted apart: 512 c-nodes reserve R000 whole; 32 reserve it in part
        // and N00 whole; 16 reserve both in part and J00 itself.
        int bpWhole, bpPart, n00Whole, n00Part, j00, q0, q1, result;
    } rows[] = {
        {"one whole base partition", {"R000"}, {}, {}, {}, 512, 1, 0, 0, 0, 0, 0, 0, 0},
        {"16 c-nodes", {"R000"}, {}, {"N00"}, {"N00-J00"}, 16, 0, 1, 0, 1, 1, 0, 0, 0},
        {"32 c-nodes", {"R000"}, {}, {"N00"}, {}, 32, 0, 1, 1, 0, 0, 0, 0, 0},
        {"128 c-nodes", {"R000"}, {}, {"N00", "N01", "N02", "N03"}, {}, 128, 0, 1, 1, 0, 0, 1, 0, 0},
        {"256 c-nodes: the quarter of the last node card",
         {"R000"}, {}, {"N00", "N01", "N02", "N03", "N04", "N05", "N06", "N07"}, {}, 256, 0, 1, 1, 0, 0, 0, 1, 0},
        {"a wire the model lacks", {"R000"}, {"X_R000.X_R100", "nowhere"}, {}, {}, 512, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    cmQxMachine& fresh = m;
    for (const Row& r : rows) {
        QxPartition* p = new QxPartition;
        // This reference is the test's own and is dropped at the end of the row.
        p->get_ref(nullptr);
        for (const char* b : r.bps) p->bpIds.insert(string(b));
        for (const char* w : r.wires) p->wireIds.insert(string(w));
        for (const char* c : r.cards) p->nodeCardIds.insert(string(c));
        for (const char* i : r.ionodes) p->ionodeIds.insert(string(i));
        p->size = r.size;
        // A new capture per row keeps the error count to this row's call.
        LogCapture log(D_ALWAYS);
        // Wires are handled before base partitions, so an unknown wire returns 1 with R000 still
        // uncounted.
        EXPECT_EQ(fresh.decreaseRealResourcesByReservedPartition(p), r.result) << r.what;
        cmQxBP* b = bp(fresh, "R000");
        EXPECT_EQ(b->reservedWhole.getReal(), r.bpWhole) << r.what;
        EXPECT_EQ(b->reservedPart.getReal(), r.bpPart) << r.what;
        cmQxNodeCard* n00 = nodeCard(fresh, "R000", "N00");
        EXPECT_EQ(n00->reservedWhole.getReal(), r.n00Whole) << r.what;
        EXPECT_EQ(n00->reservedPart.getReal(), r.n00Part) << r.what;
        EXPECT_EQ(n00->ionodes[0]->reserved.getReal(), r.j00) << r.what;
        EXPECT_EQ(n00->ionodes[1]->reserved.getReal(), 0) << r.what;
        EXPECT_EQ(b->quarters[0].reserved.getReal(), r.q0) << r.what;
        EXPECT_EQ(b->quarters[1].reserved.getReal(), r.q1) << r.what;
        if (r.result != 0) {
            EXPECT_EQ(log.count("RES: decreaseRealResourcesByReservedPartition() ERROR: wire \"nowhere\" not found in qx "
                                "machine"),
                      1);
            EXPECT_EQ(wire(fresh, "X_R000.X_R100")->reserved.getReal(), 1) << "the wires before it stay changed";
        }
        // The way back stops at the same unknown wire and returns 1 again, so callers must check
        // both directions.
        EXPECT_EQ(fresh.increaseRealResourcesByReservedPartition(p), r.result) << r.what;
        EXPECT_EQ(b->reservedWhole.getReal() + b->reservedPart.getReal() + n00->reservedWhole.getReal(), 0) << r.what;
        p->rel_ref(nullptr);
    }
    // A null partition is answered with 1 and not followed.
    EXPECT_EQ(m.increaseRealResourcesByReservedPartition(nullptr), 1);
}

// Marks show what belongs to the reservation being scheduled, as opposed to the reserved amounts,
// which count reservations.
TEST_F(QxResources, TheReservationBeingScheduledMarksItsComponentsAsIncluded) {
    cmReservation* res = new cmReservation;
    res->get_ref("test");
    res->id = "host.1.r";
    LogCapture log(D_ALWAYS);
    // Without a partition there is nothing to mark, so the call reports failure and logs the
    // reservation's id.
    EXPECT_EQ(m.addReservationToIncludeResources(res), 1);
    EXPECT_EQ(log.count("invoked with reservation host.1.r which has NULL partition object"), 1);
    // Below one node card: the node card is marked in part, only the
    // listed I/O node included.
    QxPartition* p = new QxPartition;
    p->get_ref(nullptr);
    p->bpIds.insert(string("R000"));
    p->nodeCardIds.insert(string("N02"));
    p->ionodeIds.insert(string("N02-J01"));
    p->size = 16;
    res->setReservationQxPartition(p);
    // The reservation keeps its own reference, so the test can give up its one and the partition
    // is still there for the call below.
    p->rel_ref(nullptr);
    ASSERT_EQ(m.addReservationToIncludeResources(res), 0);
    cmQxBP* b = bp(m, "R000");
    EXPECT_FALSE(b->reservationIncluded);
    // The partial mark passes up the levels: one I/O node of N02 leaves both N02 and R000 marked
    // in part and neither marked in full.
    EXPECT_TRUE(b->reservationIncludedPart);
    EXPECT_FALSE(nc("N02")->reservationIncluded);
    EXPECT_TRUE(nc("N02")->reservationIncludedPart);
    EXPECT_FALSE(io("N02", 0)->reservationIncluded);
    EXPECT_TRUE(io("N02", 1)->reservationIncluded);
    // A whole base partition and its wire: everything of it.
    QxPartition* whole = new QxPartition;
    whole->get_ref(nullptr);
    whole->bpIds.insert(string("R100"));
    whole->wireIds.insert(string("X_R000.X_R100"));
    // Replaces the reservation's partition, so the next call marks R100 and the wire.
    res->setReservationQxPartition(whole);
    whole->rel_ref(nullptr);
    ASSERT_EQ(m.addReservationToIncludeResources(res), 0);
    cmQxBP* b1 = bp(m, "R100");
    EXPECT_TRUE(b1->reservationIncluded);
    // The highest quarter, the highest node card and the second I/O node are checked, to show that
    // the marking reaches the end of each level.
    EXPECT_TRUE(b1->quarters[3].reservationIncluded);
    EXPECT_TRUE(nodeCard(m, "R100", "N15")->reservationIncluded);
    EXPECT_TRUE(nodeCard(m, "R100", "N15")->ionodes[1]->reservationIncluded);
    EXPECT_TRUE(wire(m, "X_R000.X_R100")->reservationIncluded);
    // Cleared: no mark anywhere.
    ASSERT_EQ(m.initializeReservationIncludeResources(), 0);
    for (const char* id : {"R000", "R100"}) {
        cmQxBP* x = bp(m, id);
        EXPECT_FALSE(x->reservationIncluded || x->reservationIncludedPart) << id;
        for (const cmQxQuarter& q : x->quarters) EXPECT_FALSE(q.reservationIncluded) << id;
        // A null cursor starts the walk, and next returns null after the last card.
        UiList<QxNodeCard>::cursor_t c = nullptr;
        while (QxNodeCard* n = x->nodeCardList.list.next(c)) {
            // The list is declared with the base type, but this machine's cards are cmQxNodeCard
            // objects, which the static_cast relies on.
            cmQxNodeCard* card = static_cast<cmQxNodeCard*>(n);
            EXPECT_FALSE(card->reservationIncluded || card->reservationIncludedPart) << card->fullName.chars();
            for (cmQxIONode* i : card->ionodes) EXPECT_FALSE(i->reservationIncluded) << i->fullName.chars();
        }
    }
    EXPECT_FALSE(wire(m, "X_R000.X_R100")->reservationIncluded);
    // The partition is detached before the last reference to the reservation is given up.
    res->setReservationQxPartition(nullptr);
    res->rel_ref("test");
}

}  // namespace
