// Whether a step can use a partition of the machine line, component by
// component, now or over the planner's range, with the reasons of every
// refusal; the step's qx_requirements over a base partition; and the check
// of a candidate of three wirings.
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "records/job/step_vars.h"

namespace {

// Holds a machine with base partitions R000 and R100, its manager, and one step with a class. The
// helpers build partitions over those components and run the availability test, and the texts it
// reports collect in a vector that the tests compare.
class QxPlacement : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        // The space count is set before loading because the amounts are sized when the components
        // are made.
        virtual_spaces().setCount(4);
        ASSERT_EQ(load(QxDescriptionBuilder(2, 1, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
        step = new cmStep("qx.7.0");
        // The tag given here must be the one used for the release in TearDown.
        step->get_ref("test");
        StepVars* v = new StepVars;
        step->stepVars(v);
        step->class_rec = &cls;
        // The list is a static pointer into this fixture. TearDown sets it to null before the
        // vector goes away, so later tests cannot write into it.
        QxReasons::list = &reasons;
    }
    void TearDown() override {
        QxReasons::list = nullptr;
        step->rel_ref("test");
        // The helpers leave one reference per partition with the fixture, and these are released
        // while the machine still exists.
        for (cmQxPartition* p : made) p->rel_ref(nullptr);
        pm.reset();
        QxModelTest::TearDown();
    }
    // Uses both base partitions and the wire between them, so a fault in any of the three can
    // refuse it.
    cmQxPartition* whole(const char* id, int state = QX_PARTITION_FREE) {
        cmQxPartition* p = wholePartition(m, id, {"R000", "R100"}, {"X_R000.X_R100"});
        p->state = state;
        made.push_back(p);
        return p;
    }
    cmQxPartition* small(const char* id, int size, std::vector<const char*> ionodes = {}) {
        cmQxPartition* p = smallPartition(m, id, "R000", {"N00"}, size, ionodes);
        made.push_back(p);
        return p;
    }
    // Resets the trial's requirements first, so that nothing left from an earlier call counts in
    // this one. Here 0 means usable and 1 refused.
    int test(cmQxPartition* p, bool reuse = false, int reservationMode = 0, bool forReservation = false) {
        m.initializeRequirementsOnResources(p);
        return m.test_schedule_with_requirements(step, p, reuse, reservationMode, forReservation);
    }
    // Compares the complete text, including its closing newline, so a fragment does not match.
    bool has(const std::string& text) const {
        for (const string& r : reasons)
            if (text == r.chars()) return true;
        return false;
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    ClassRec cls{"c1"};
    cmStep* step = nullptr;
    std::vector<string> reasons;
    std::vector<cmQxPartition*> made;
};

// The same occupied space is reported differently depending on where the planning range begins.
TEST_F(QxPlacement, AFreePartitionPassesAndALaterUseIsTheTopDogsOrBusy) {
    cmQxPartition* p = whole("P");
    EXPECT_EQ(test(p), 0);
    EXPECT_TRUE(reasons.empty());
    // One use is put in space 2 alone, leaving spaces 0, 1 and 3 free.
    wire(m, "X_R000.X_R100")->exclusive.increaseVirtual(1, 2, 2);
    struct Row {
        int first, last;
        const char* reason;
    } rows[] = {{0, 3, "Wire \"X_R000.X_R100\" is set aside for top-dog.\n"},
                {1, 3, "Wire \"X_R000.X_R100\" is busy.\n"}};
    // A range from 0 finds the wire free now and taken later, so the top dog is named. A range
    // from 1 does not include the present, and the same use is called busy.
    for (const Row& r : rows) {
        reasons.clear();
        virtual_spaces().setCurrentRange(r.first, r.last);
        EXPECT_EQ(test(p), 1) << r.first;
        // The component's own text comes first and the partition's summary follows, so the order
        // of the list matters here.
        EXPECT_EQ(reasons, (std::vector<string>{string(r.reason),
                                                string("Wire \"X_R000.X_R100\" of Partition \"P\" is not available.\n")}))
            << r.first;
    }
    // A text already in the list is not added again.
    EXPECT_EQ(test(p), 1);
    EXPECT_EQ(reasons.size(), 2u);
    // The partition's own check ignores the wire and looks at the partition's exclusive amount.
    // The range is still 1 to 3, so the use added in space 1 counts, until the argument true
    // leaves that check out.
    EXPECT_EQ(p->test_schedule_with_requirements(false), 0);
    p->exclusive.increaseVirtual(1, 1, 1);
    EXPECT_EQ(p->test_schedule_with_requirements(false), 1);
    EXPECT_TRUE(has("Partition \"P\" is busy.\n"));
    EXPECT_EQ(p->test_schedule_with_requirements(true), 0);
}

// The state is judged before the components, and it also decides whether their use is looked at.
TEST_F(QxPlacement, ThePartitionsStateDecidesWhetherItsOwnUseCounts) {
    // Booted, of the requested type, held by nobody: the components' use
    // does not count, unless it is tried for reuse.
    cmQxPartition* ready = whole("R", QX_PARTITION_READY);
    // This use sits on R000 in space 0, as the booted partition's own use would.
    bp(m, "R000")->exclusive.increaseVirtual(1, 0, 0);
    EXPECT_EQ(test(ready), 0);
    EXPECT_EQ(test(ready, true), 1);
    EXPECT_TRUE(has("BP \"R000\" is busy.\n"));
    bp(m, "R000")->exclusive.decreaseVirtual(1, 0, 0);
    // Of another type: refused without a reason.
    reasons.clear();
    step->stepVars()->qxPartitionType = 0;
    ready->partitionType = QX_HTC_SMP;
    EXPECT_EQ(test(ready), 1);
    EXPECT_TRUE(reasons.empty());
    // Busy: only the scheduler's own (a step on it, or on its way to free).
    cmQxPartition* busy = whole("B", QX_PARTITION_BUSY);
    EXPECT_EQ(test(busy), 1);
    EXPECT_TRUE(has("partition \"B\" is in \"BUSY\" state and step is being scheduled in FUTURE but Vorlane does not own "
                    "this partition so it cannot be used.\n"));
    pm->addTerminatingAndAvailablePartition(string("B"));
    EXPECT_EQ(test(busy), 0);
    // The new id no longer matches the listed name "B", so the pass below rests on the step
    // pointer alone.
    busy->id = "B2";
    busy->step = step;
    EXPECT_EQ(test(busy), 0);
    // The pointer was set by hand without a get_ref, so it is taken back before the step and the
    // partition are released. It also leaves the partition with no owner for the HTC case.
    busy->step = nullptr;
    // An HTC request and a partition that is not free: refused first.
    reasons.clear();
    step->stepVars()->qxPartitionType = QX_HTC_VN;
    EXPECT_EQ(test(busy), 1);
    // The HTC text stands alone although the BUSY state would refuse the partition too, which
    // shows that the test stops at the first of these refusals.
    EXPECT_EQ(reasons, (std::vector<string>{string("partition \"B2\" is NOT in FREE state, so can not be used for HTC mode.\n")}));
    step->stepVars()->qxPartitionType = 0;
    // Error and not-available states are refused; for a reservation, where
    // states are not tested, as a state the test does not take.
    struct Row {
        int state;
        bool forReservation;
        const char* reason;
    } rows[] = {
        {QX_PARTITION_ERROR, false, "partition \"E\" is in \"ERROR\" state so it can not be used.\n"},
        {QX_PARTITION_NAV, false, "partition \"E\" is in \"NAV\" state so it can not be used.\n"},
        {QX_PARTITION_ERROR, true, "partition \"E\" has unrecognizable state 5 and can not be used.\n"},
        {QX_PARTITION_NAV, true, "partition \"E\" has unrecognizable state 6 and can not be used.\n"},
        {42, false, "partition \"E\" has unrecognizable state 42 and can not be used.\n"},
    };
    for (const Row& r : rows) {
        // A new object is made per row under the same id. It does not go through the manager's
        // index, so the rows cannot get each other's state.
        cmQxPartition* e = whole("E", r.state);
        reasons.clear();
        EXPECT_EQ(test(e, false, r.forReservation ? 1 : 0, r.forReservation), 1) << r.state;
        EXPECT_EQ(reasons, (std::vector<string>{string(r.reason)})) << r.state;
    }
}

// What a small partition needs depends on its size: from 32 c-nodes it needs whole node cards, and
// below that just the I/O nodes it lists.
TEST_F(QxPlacement, SmallPartitionsTestTheirNodeCardsAndIONodes) {
    // 32 c-nodes: the node card's steps count, the base partition's do not,
    // the I/O nodes are not looked at.
    cmQxPartition* p32 = small("P32", 32);
    // A step running elsewhere on the base partition must not block a small partition on a node
    // card that is free.
    bp(m, "R000")->stepsRunning.increaseVirtual(1, 0, 0);
    nodeCard(m, "R000", "N00")->ionodes[0]->exclusive.increaseVirtual(1, 0, 0);
    EXPECT_EQ(test(p32), 0);
    // The same kind of count one level down does refuse it, because a partition of 32 takes the
    // card entirely.
    nodeCard(m, "R000", "N00")->stepsRunning.increaseVirtual(1, 0, 0);
    EXPECT_EQ(test(p32), 1);
    EXPECT_TRUE(has("NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is busy.\n"));
    EXPECT_TRUE(has("NodeCard \"N00\" of BP \"R000\" of Partition \"P32\" is not available.\n"));
    // 16 c-nodes: its I/O node used by another partition of 16 refuses it.
    reasons.clear();
    cmQxPartition* p16 = small("P16", 16, {"J00"});
    // J00 is still held from above. The card's running step is also still counted but gives no
    // reason here, since partitions of 16 c-nodes may share a card.
    EXPECT_EQ(test(p16), 1);
    EXPECT_EQ(reasons, (std::vector<string>{string("IONode \"J00\" of NC \"N00\" is busy.\n"),
                                            string("IONode \"R000-N00-J00\" of Partition \"P16\" is not available.\n")}));
    cmQxPartition* other = small("P16b", 16, {"J01"});
    // J01 is free, so the second partition fits on the same card beside the first use.
    EXPECT_EQ(test(other), 0);
}

// Include marks limit a step that has a reservation id; reserved amounts limit one that has none.
TEST_F(QxPlacement, AStepBoundToAReservationUsesOnlyWhatItIncludes) {
    step->reservation_id = "host.3.r";
    cmQxBP* b = bp(m, "R000");
    // The base partition is marked in part and the node card in full, which is enough for a
    // partition lying inside that card.
    b->reservationIncludedPart = true;
    nodeCard(m, "R000", "N00")->reservationInclude(true);
    cmQxPartition* s = small("S", 32);
    EXPECT_EQ(test(s), 0);
    cmQxPartition* p = whole("W");
    // A whole partition needs the full mark on R000, so the partial one does not do.
    EXPECT_EQ(test(p), 1);
    EXPECT_TRUE(has("BP \"R000\" is not included in advance reservation.\n"));
    reasons.clear();
    EXPECT_EQ(test(p, false, 1, true), 0) << "selecting for a reservation ignores the marks";
    // Set aside for another reservation.
    step->reservation_id = "";
    // With the id cleared the step is an ordinary one, and a reserved amount on one of its base
    // partitions now refuses it.
    bp(m, "R100")->reservedWhole.increaseVirtual(1, 0, 0);
    EXPECT_EQ(test(p), 1);
    EXPECT_TRUE(has("BP \"R100\" is set aside for advance reservation.\n"));
}

// Each row breaks one condition on an otherwise usable partition, tests it in both modes and
// repairs it.
TEST_F(QxPlacement, StatesDrainsClassesAndSwitchesOfThePartitionsComponents) {
    cmQxPartition* p = whole("P");
    // For a reservation the states are not tested.
    struct Row {
        const char* what;
        // The callables change the fixture's machine and class by reference, so mend must undo
        // exactly what spoil did or later rows would see two faults.
        std::function<void()> spoil, mend;
        const char* reason;
        bool passesForReservation;
    } rows[] = {
        {"a base partition down", [&] { bp(m, "R100")->state = QX_BP_DOWN; }, [&] { bp(m, "R100")->state = 0; },
         "BP \"R100\" is not UP (state=\"DOWN\").\n", true},
        {"a drained base partition", [&] { bp(m, "R000")->onDrain = true; }, [&] { bp(m, "R000")->onDrain = false; },
         "BP \"R000\" is on drain list.\n", false},
        {"a class that may not use it", [&] { cls.qxBasePartitions = {"R100"}; }, [&] { cls.qxBasePartitions.clear(); },
         "BP \"R000\" cannot be used by job class.\n", false},
        {"a wire down", [&] { wire(m, "X_R000.X_R100")->state = QX_WIRE_DOWN; },
         [&] { wire(m, "X_R000.X_R100")->state = 0; }, "Wire \"X_R000.X_R100\" is not UP (state = DOWN).\n", true},
        {"the switch at a wire's to end down", [&] { m.switchesByName.find(string("X_R100")).value()->state = 1; },
         [&] { m.switchesByName.find(string("X_R100")).value()->state = 0; },
         "Switch \"X_R100\" is not UP (state = DOWN).\n", true},
    };
    for (const Row& r : rows) {
        reasons.clear();
        r.spoil();
        EXPECT_EQ(test(p), 1) << r.what;
        EXPECT_TRUE(has(r.reason)) << r.what;
        // A component that is down may be up again when the reservation starts, so those rows
        // pass. The drain list and the class limit refuse in both modes.
        EXPECT_EQ(test(p, false, 1, true), r.passesForReservation ? 0 : 1) << r.what;
        r.mend();
    }
    // Passing again shows that the repairs left nothing behind.
    EXPECT_EQ(test(p), 0);
    // The drain check of a reusable partition.
    EXPECT_FALSE(p->isOnDrain(nullptr));
    // An empty list sets no limit, but one naming R000 alone shuts out R100, and the partition
    // then counts as drained for this step.
    cls.qxBasePartitions = {"R000"};
    EXPECT_TRUE(p->isOnDrain(step));
    EXPECT_FALSE(p->isOnDrain(nullptr)) << "without a step only the drain marks count";
    cls.qxBasePartitions.clear();
    bp(m, "R100")->onDrain = true;
    EXPECT_TRUE(p->isOnDrain(nullptr));
    bp(m, "R100")->onDrain = false;
}

// The requirement is evaluated against one base partition's values, with 512 as its memory.
TEST_F(QxPlacement, QxRequirementsAreScannedAloneAndAnsweredByTheBasePartition) {
    cmQxBP* b = bp(m, "R000");
    ASSERT_EQ(b->get_real_memory(), 512);
    // A text far longer than any buffer a statement could be built in.
    const std::string longTrue = "Memory >= 1" + std::string(30000, ' ') + "&& Memory < 100000";
    struct Row {
        std::string text;
        bool holds;
    } rows[] = {{"", true},          {"Memory >= 512", true},  {"Memory > 512", false},
                {"(memory == 512)", true}, {"Frobs > 1", false}, {"Memory >=", false},
                {longTrue, true},    {longTrue + " && Memory < 1", false}};
    // An empty requirement holds. Names ignore case, while an unknown name or an unfinished
    // comparison counts as not satisfied. The long text ending in Memory < 1 must fail, which it
    // would not if its tail were cut off.
    for (const Row& r : rows) {
        step->stepVars()->qxRequirements = r.text.c_str();
        EXPECT_EQ(step->qxRequirementsSatisfied(b), r.holds) << r.text.substr(0, 40);
    }
    // A base partition that does not pass refuses the partition.
    step->stepVars()->qxRequirements = "Memory > 1024";
    EXPECT_EQ(test(whole("P")), 1);
    EXPECT_TRUE(has("BP \"R000\" does not pass qx_requirements check.\n"));
}

// Checks one wiring per dimension directly, before a partition object exists for the candidate.
TEST_F(QxPlacement, TheSolutionCheckOfThreeWirings) {
    // The Y and Z wirings cover a single position, so the X wiring alone decides whether the
    // candidate has one base partition or two.
    cmQxWiring& one = m.wirings(QX_MESH, QX_DIM_X, 0)[0];   // position 0 alone
    cmQxWiring& pair = m.wirings(QX_MESH, QX_DIM_X, 1)[0];  // positions 0 and 1
    cmQxWiring& y = m.wirings(QX_MESH, QX_DIM_Y, 0)[0];
    cmQxWiring& z = m.wirings(QX_MESH, QX_DIM_Z, 0)[0];
    cmQxBP* b0 = m.BPs[0];
    cmQxBP* b1 = m.BPs[1];
    const std::string n0 = b0->id.chars(), n1 = b1->id.chars();
    EXPECT_EQ(m.check_solution(one, y, z, step, 0, false), 0);
    // The first and third rows occupy the same space 2. In the range 0 to 3 it lies later and is
    // the top dog's; in the range 2 to 3 it is the first space and counts as busy.
    struct Row {
        const char* what;
        int first, last;
        std::function<void()> spoil;
        std::string reason;
        int reservationMode;
    } rows[] = {
        {"a top dog later", 0, 3, [&] { b0->exclusive.increaseVirtual(1, 2, 2); }, "BP \"" + n0 + "\" is set aside for top-dog.\n", 0},
        {"in use now", 0, 3, [&] { b0->exclusive.increaseVirtual(1, 0, 0); }, "BP \"" + n0 + "\" is busy.\n", 0},
        {"in use in the first space of the range", 2, 3, [&] { b0->exclusive.increaseVirtual(1, 2, 2); },
         "BP \"" + n0 + "\" is busy.\n", 0},
        {"a small partition's base partition", 0, 0, [&] { b0->stepsRunning.increaseVirtual(1, 0, 0); },
         "BP \"" + n0 + "\" is busy.\n", 0},
        {"down, even for a reservation", 0, 0, [&] { b0->state = QX_BP_DOWN; }, "BP \"" + n0 + "\" is not UP (state=\"DOWN\").\n", 1},
    };
    for (const Row& r : rows) {
        // Uses add up across rows, so the spaces, the amounts and the state are put back before
        // the next row spoils something.
        virtual_spaces().reset();
        virtual_spaces().setCount(4);
        virtual_spaces().setCurrentRange(r.first, r.last);
        b0->exclusive.setReal(0, 3);
        b0->stepsRunning.setReal(0, 3);
        b0->state = 0;
        reasons.clear();
        r.spoil();
        // Mode 1 still refuses a base partition that is down, whereas the partition test above
        // lets one pass when selecting for a reservation.
        EXPECT_EQ(m.check_solution(one, y, z, step, r.reservationMode, false), 1) << r.what;
        EXPECT_EQ(reasons, (std::vector<string>{string(r.reason.c_str())})) << r.what;
    }
    b0->exclusive.setReal(0, 3);
    b0->stepsRunning.setReal(0, 3);
    b0->state = 0;
    virtual_spaces().setCurrentRange(0, 0);
    // The wires of the X line; with the split cables, also the cable the
    // wiring does not use.
    reasons.clear();
    EXPECT_EQ(m.check_solution(pair, y, z, step, 0, false), 0);
    std::vector<int> all;
    m.wireOrderWithExtraSplitWires(pair, {0, 1}, all);
    // The result holds the wiring's own wires and one more, placed last, which is why back() gives
    // the unused cable.
    ASSERT_EQ(all.size(), pair.wireIndices.size() + 1);
    cmQxWire* extra = m.wireIndexToWire_X[0][0][all.back()];
    extra->exclusive.increaseVirtual(1, 0, 0);
    EXPECT_EQ(m.check_solution(pair, y, z, step, 0, false), 0);
    // The last argument brings the extra cable into the check, so the same use that was ignored
    // one call earlier now refuses the candidate.
    EXPECT_EQ(m.check_solution(pair, y, z, step, 0, true), 1);
    EXPECT_TRUE(has("Wire \"" + std::string(extra->id.chars()) + "\" is busy.\n"));
    extra->exclusive.decreaseVirtual(1, 0, 0);
    // A wire whose to end is a switch that is down.
    cmQxWire* cable = m.wireIndexToWire_X[0][0][pair.wireIndices[1]];
    // A wire may end at something other than a switch. The cast then gives null, and the assertion
    // stops the test before the pointer is used.
    cmQxSwitch* to = dynamic_cast<cmQxSwitch*>(cable->toComponent);
    ASSERT_NE(to, nullptr);
    to->state = QX_SWITCH_DOWN;
    EXPECT_EQ(m.check_solution(pair, y, z, step, 0, false), 1);
    // The state is written differently here than in the partition test's switch text, so callers
    // cannot match both with one string.
    EXPECT_TRUE(has("Switch \"" + std::string(to->id.chars()) + "\" is not UP (state=\"DOWN\").\n"));
    to->state = 0;
    (void)b1;
    (void)n1;
}

}  // namespace
