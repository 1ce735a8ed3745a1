// The machine line in the preemption tracker and the job-start collection:
// a step's chosen partition tested against what the line's model holds, a
// step waiting for the partitions in its way, and the requirement, planning
// and real layers moving its partition with its machines.
#include <gtest/gtest.h>

#include "hexaspan/qx_planner_fixture.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_vars.h"
#include "records/machine/virtual_spaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

// The tests drive process-wide objects (the daemon object, the virtual space table and the
// preemption collection), so SetUp puts them in a known state for each test. Steps made through
// lineStep are collected here and released in TearDown.
class PreemptPartitions : public QxPlannerTest {
protected:
    void SetUp() override {
        QxPlannerTest::SetUp();
        daemon_object().qxPartitionManager = pm.get();
        VirtualSpaceTable& vs = virtual_spaces();
        // One planning space with the range 0 to 0, so getVirtual(0) is the planned figure the
        // tests read.
        vs.setCount(1);
        vs.setCurrentRange(0, 0);
        coll = JobStartPreemptCollection::theInstance();
    }
    void TearDown() override {
        for (cmStep* s : steps) {
            // Each step lets go of its partition and then of its "test" reference while the
            // partition manager is still installed; the manager pointer is cleared only after the
            // loop.
            s->qxPartition(nullptr);
            s->rel_ref("test");
        }
        daemon_object().qxPartitionManager = nullptr;
        QxPlannerTest::TearDown();
    }
    // Builds a step in HEXASPAN mode, which places it on the machine line, with p as its chosen
    // partition. The fixture owns the step's "test" reference; callers still release the reference
    // they hold on p themselves.
    cmStep* lineStep(const char* id, cmQxPartition* p) {
        cmStep* s = new cmStep(id);
        s->get_ref("test");
        s->stepVars(new StepVars());
        s->mode = Step::HEXASPAN;
        // Static because the steps keep its address: one record serves them all and outlives each
        // of them.
        static ClassRec lineClass("ppc");
        s->class_rec = &lineClass;
        s->qxPartition(p);
        steps.push_back(s);
        return s;
    }
    // The partition's components held in the real layer, as a running
    // step's partition is.
    void hold(cmQxPartition* p) {
        // The real layer is charged from the requirement layer, so the requirement is first
        // started for p and raised by it. The closing call with a null partition starts the
        // requirement over, so p's need is not carried into the test that follows.
        m.initializeRequirementsOnResources(p);
        m.increaseRequirementsOnResourcesBy(p);
        m.decreaseRealResourcesByRequirements(nullptr, p);
        m.initializeRequirementsOnResources(nullptr);
    }
    JobStartPreemptCollection* coll = nullptr;
    std::vector<cmStep*> steps;
};

TEST_F(PreemptPartitions, AChosenPartitionIsTestedAgainstTheLinesModel) {
    LogCapture log(D_NEGOTIATE);
    cmQxPartition* running = wholePartition(m, "PR", {"R000"});
    hold(running);
    struct Row {
        const char* what;
        const char* bp;
        bool onLine;
        bool fits;
    } rows[] = {
        {"a free base partition", "R100", true, true},
        {"the base partition of a running step's partition", "R000", true, false},
        {"a step off the line is not tested on partitions", "R000", false, true},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        cmQxPartition* p = wholePartition(m, ("PT" + std::to_string(n)).c_str(), {r.bp});
        // The counter moves on only here, after the partition name has used it, so PT0 goes with
        // pp.0.0, PT1 with pp.1.0 and PT2 with pp.2.0.
        cmStep* s = lineStep(("pp." + std::to_string(n++) + ".0").c_str(), p);
        // The third row asks for the same held R000 as the second and differs only in mode, so its
        // fit shows that the partition was not looked at.
        if (!r.onLine) s->mode = Step::SERIAL;
        EXPECT_EQ(hard->test_schedule_with_requirements(s, PRT::TERMINATE), r.fits) << text(log);
        // The message ties a refusal to the line's resources: exactly one for the row that does
        // not fit, none for the rows that do.
        EXPECT_EQ(log.count("PMPT LOG QX: test_schedule_with_requirements() - HexaspanOne resources overbooked"),
                  r.fits ? 0 : 1);
        p->rel_ref(nullptr);
    }
    running->rel_ref(nullptr);
}

TEST_F(PreemptPartitions, TheLayersMoveAStepsPartitionWithItsMachines) {
    cmQxPartition* p = wholePartition(m, "PL", {"R100"});
    cmStep* s = lineStep("pp.9.0", p);
    // The collection's lock is held across the whole run of tracker calls and released once the
    // real layer is charged.
    coll->lock.p();
    PRT::initializeRequirementsOnResources(s, 0);
    PRT::increaseRequirementsOnResourcesBy(s, PRT::TERMINATE);
    // Planning takes the requirement built by the two calls above and touches only the virtual
    // layer: R100 reads 1 in space 0 while its real count stays 0.
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    EXPECT_EQ(bp(m, "R100")->exclusive.getVirtual(0), 1) << "planned";
    EXPECT_EQ(bp(m, "R100")->exclusive.getReal(), 0);
    PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    EXPECT_EQ(bp(m, "R100")->exclusive.getVirtual(0), 0) << "given back";
    // The requirement is built afresh for the step before it is charged to the real layer.
    PRT::initializeRequirementsOnResources(s, 0);
    PRT::increaseRequirementsOnResourcesBy(s, PRT::TERMINATE);
    PRT::decreaseRealResourcesByRequirements(s, PRT::TERMINATE);
    EXPECT_EQ(bp(m, "R100")->exclusive.getReal(), 1) << "charged";
    coll->lock.v();

    // A new planning space starts as the real layer.
    virtual_spaces().setCount(2);
    PRT::initializeVirtualResourcesFromVirtualSpace(1);
    // Nothing was planned in space 1; its 1 comes from the real charge made above.
    EXPECT_EQ(bp(m, "R100")->exclusive.getVirtual(1), 1);
    p->rel_ref(nullptr);
}

TEST_F(PreemptPartitions, AStepWaitsForThePartitionsInItsWayToBecomeFree) {
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    cmQxPartition* mine = wholePartition(m, "PM", {"R000"});
    cmStep* s = lineStep("pp.20.0", mine);
    // A booted partition of the scheduler's in the way, and a name the
    // manager does not know.
    cmQxPartition* inWay = pm->getPartition(string("PW"));
    inWay->state = QX_PARTITION_READY;
    inWay->ownPartition = true;
    // PX is never fetched from the manager. The expected message names PW straight after its
    // heading, and the step becomes independent once PW alone is free, so an unknown name does not
    // hold a start back.
    s->qxInterferingPartitions = {string("PW"), string("PX")};
    coll->lock.p();
    std::vector<cmStep*> none, noneIndirect;
    // Both lists of steps to wait for are empty, which leaves the partitions as the only reason
    // for the step not to be dispatched.
    coll->addStartingCMStep(s, none, noneIndirect);
    EXPECT_EQ(s->waitingToStart, 1) << "not dispatched";
    StartingList::iterator at = coll->findStartingStep(s);
    // An assertion rather than an expectation, because the iterator is dereferenced below.
    ASSERT_NE(at, coll->startingList.end());
    string messages;
    s->getMessages(messages);
    EXPECT_NE(std::string(messages.chars()).find("Step waiting on following partitions to become FREE:\nPW\n"),
              std::string::npos)
        << messages.chars();
    EXPECT_FALSE(inWay->reuseAllowed) << "freed";
    EXPECT_FALSE((*at)->isIndependentDirectly()) << "PW is not free yet";
    // The test plays the part of the machine here: asking for PW to be freed did not make the step
    // independent, only the change of state does.
    inWay->state = QX_PARTITION_FREE;
    EXPECT_TRUE((*at)->isIndependentDirectly());
    // Both calls need the starting entry, so the virtual resources are given back before the entry
    // leaves the list.
    PRT::increaseVirtualResourcesWithLockingByExtra(*at, nullptr);
    coll->removeStartingCMStep(*at, at);
    coll->lock.v();
    mine->rel_ref(nullptr);
}

// Reuse alone does not decide: type 0 is kept when reuse is on, while type 2 is freed under the
// same setting.
TEST_F(PreemptPartitions, AnEndedStepsPartitionIsFreedUnlessKeptForReuse) {
    struct Row {
        const char* what;
        const char* reuse;
        int type;          // the step's requested partition type
        bool freed;        // destroyed and on the terminating-and-available list
    } rows[] = {
        {"without reuse", "", 0, true},
        {"with reuse: kept booted", "MACHINE_LINE_PARTITION_REUSE = true\n", 0, false},
        {"with reuse, an HTC type", "MACHINE_LINE_PARTITION_REUSE = true\n", 2, true},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        configure(r.reuse);
        const string id(("PE" + std::to_string(n)).c_str());
        cmQxPartition* p = pm->getPartition(id);
        p->state = QX_PARTITION_READY;
        p->ownPartition = true;
        // Each row gets its own partition and step, PE0 with pp.30.0 up to PE2 with pp.32.0, so an
        // entry left on the manager's list by an earlier row cannot answer for a later one.
        cmStep* s = lineStep(("pp." + std::to_string(30 + n++) + ".0").c_str(), p);
        s->stepVars()->qxPartitionType = r.type;
        s->qxInterferingPartitions = {string("PWAY")};
        coll->lock.p();
        coll->terminateSuccessEventHandler(s);
        coll->lock.v();
        // The partition in the step's way is expected on the list in every row, whether or not the
        // step's own partition is kept.
        EXPECT_TRUE(pm->isOnTerminatingAndAvailablePartitions(string("PWAY")));
        EXPECT_EQ(pm->isOnTerminatingAndAvailablePartitions(id), r.freed);
        EXPECT_EQ(!p->reuseAllowed, r.freed) << "destroyPartition clears reuse";
    }
}

}  // namespace
