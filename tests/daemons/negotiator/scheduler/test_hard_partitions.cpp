// The backfill planner's machine-line branches over the line's model: a
// booked step takes its placement's partition and the partitions in its
// way and gives the partition back when unbooked; a pass inside a
// reservation marks the reservation's partition as what its steps may use.
#include <gtest/gtest.h>

#include "hexaspan/qx_planner_fixture.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "scheduler/accumulator.h"

namespace {

class HardPartitions : public QxPlannerTest {};

TEST_F(HardPartitions, ABookedStepHoldsItsPlacementsPartitionUntilUnbooked) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    cmStep* s = new cmStep("hp.1.0");
    s->get_ref("test");
    s->stepVars(new StepVars());
    s->mode = Step::HEXASPAN;
    cmQxPartition* p = wholePartition(m, "PB", {"R000"});
    // A reusable partition of ours weighs on R000: it is in the way.
    pm->getPartition(string("PO"));
    bp(m, "R000")->partitionId = "PO";
    bp(m, "R000")->reuseWeight = 2;
    p->reuse_weight_vector.push_back(2);

    Accumulator acc(1);
    acc.setPartition(p);
    hard->virtual_assign_single_step(s, &acc);
    EXPECT_EQ(s->qxPartition(), p);
    EXPECT_STREQ(s->partitionId.chars(), "PB");
    EXPECT_EQ(s->qxPartitionAssigned, 1);
    EXPECT_EQ(log.count("KW: QX: Step hp.1.0: assigned partition PB"), 1);
    ASSERT_EQ(s->qxInterferingPartitions.size(), 1u);
    EXPECT_STREQ(s->qxInterferingPartitions[0].chars(), "PO");

    hard->virtual_unassign_single_step(s);
    EXPECT_EQ(s->qxPartition(), nullptr);
    EXPECT_TRUE(s->partitionId.empty());
    EXPECT_EQ(s->qxPartitionAssigned, 0);

    // A placement without its partition is an integrity error; nothing is
    // assigned.
    Accumulator none(1);
    hard->virtual_assign_single_step(s, &none);
    EXPECT_EQ(log.count("Accumulator object for HexaspanOne step hp.1.0 does not contain a pointer to partition"), 1);
    EXPECT_EQ(s->qxPartition(), nullptr);
    acc.setPartition(nullptr);
    s->rel_ref("test");
    p->rel_ref(nullptr);
}

TEST_F(HardPartitions, APassInsideAReservationMarksItsPartitionIncluded) {
    cmQxPartition* p = wholePartition(m, "PI", {"R100"});
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = "hp.r.1";
    BTreeManager<cmStep, cmStep> empty(step_compare);
    long deadline = 0;
    // Without a partition the marks stay as they are.
    bp(m, "R000")->reservationIncluded = true;
    hard->do_dispatching(empty, deadline, r);
    EXPECT_TRUE(bp(m, "R000")->reservationIncluded);
    r->setReservationQxPartition(p);
    hard->do_dispatching(empty, deadline, r);
    EXPECT_FALSE(bp(m, "R000")->reservationIncluded) << "reset first";
    EXPECT_TRUE(bp(m, "R100")->reservationIncluded);
    r->rel_ref("test");
    p->rel_ref(nullptr);
}

}  // namespace
