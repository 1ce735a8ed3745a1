// The backfill planner's booking of a machine-line step over the line's
// model: the step takes its placement's partition and the partitions in
// its way, and gives the partition back when unbooked.
#include <gtest/gtest.h>

#include "hexaspan/qx_planner_fixture.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/virtual_spaces.h"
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
    EXPECT_STREQ(s->qxPartitionId.chars(), "PB");
    EXPECT_EQ(s->qxPartitionAssigned, 1);
    EXPECT_EQ(log.count("KW: QX: Step hp.1.0: assigned partition PB"), 1);
    ASSERT_EQ(s->qxInterferingPartitions.size(), 1u);
    EXPECT_STREQ(s->qxInterferingPartitions[0].chars(), "PO");

    hard->virtual_unassign_single_step(s);
    EXPECT_EQ(s->qxPartition(), nullptr);
    EXPECT_TRUE(s->qxPartitionId.empty());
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

}  // namespace
