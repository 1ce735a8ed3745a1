// Booted partitions of the scheduler matched to steps' requests, taken by a
// step without a boot, and weighed by the idle steps that could use them.
#include <cstring>

#include "foundation/objects/btree.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "records/job/step_vars.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

// Drives Hard against a 2x2x1 machine model on which partitions are marked booted by hand. The
// fixture's booted() fills entries held by the partition manager and step() builds the requests.
// One test matches a step with a partition pair by pair and then lets the scheduler choose; the
// other puts steps in a queue, runs the preschedule pass and reads back the weights left on
// partitions and base partitions. The queue is ordered by the ids compared here, so names decide
// which step comes first.
int by_id(void* a, void* b)
{
    return strcmp(static_cast<cmStep*>(a)->id().chars(), static_cast<cmStep*>(b)->id().chars());
}

class QxReusable : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 2, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
        hard.qxPartitionManager = pm.get();
    }
    void TearDown() override {
        for (cmStep* s : steps) {
            // Steps leave the queue before the reference from step() is dropped, since the queue
            // compares them through their ids and must not meet a step that is gone. The loop
            // covers the first test too, which enqueues none.
            queue.dequeue(s);
            s->rel_ref("test");
        }
        pm.reset();
        QxModelTest::TearDown();
    }
    // A booted partition of ours over the base partitions, indexed.
    cmQxPartition* booted(const char* id, std::vector<const char*> bpIds, Size3D shape, int connection = QX_MESH) {
        cmQxPartition* p = pm->getPartition(string(id));
        for (const char* b : bpIds) {
            p->bps.push_back(bp(m, b));
            p->bpIds.insert(string(b));
        }
        p->state = QX_PARTITION_READY;
        p->ownPartition = true;
        p->connection = connection;
        p->shape = shape;
        // 512 c-nodes per base partition, so R000 with R010 gives 1024.
        p->size = 512 * static_cast<int>(bpIds.size());
        return p;
    }
    cmStep* step(const char* id, int size, Size3D shape = Size3D(), int connection = QX_MESH, bool rotate = false) {
        cmStep* s = new cmStep(id);
        s->get_ref("test");
        StepVars* v = new StepVars;
        v->qxSize = size;
        v->qxShape.make() = shape;
        v->qxConnection = connection;
        // The flag is written either way, so a row without rotation does not depend on what a new
        // StepVars holds.
        if (rotate)
            v->flags |= StepVars::ROTATE;
        else
            v->flags &= ~static_cast<unsigned>(StepVars::ROTATE);
        s->stepVars(v);
        s->class_rec = &cls;
        s->mode = Step::HEXASPAN;
        steps.push_back(s);
        return s;
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    ClassRec cls{"c1"};
    Hard hard;
    std::vector<cmStep*> steps;
    BTreeManager<cmStep, cmStep> queue{by_id};
};

TEST_F(QxReusable, ARequestMatchesByItsSizeShapeAndConnection) {
    cmQxPartition* one = booted("one", {"R000"}, Size3D(1, 1, 1));
    cmQxPartition* column = booted("column", {"R000", "R010"}, Size3D(1, 2, 1));
    cmQxPartition* torus = booted("torus", {"R100"}, Size3D(1, 1, 1), QX_TORUS);
    struct Row {
        const char* what;
        cmStep* s;
        cmQxPartition* p;
        int rc;
    } rows[] = {
        {"300 c-nodes take one base partition", step("a.1.0", 300), one, 0},
        {"1024 c-nodes do not fit one", step("b.1.0", 1024), one, -1},
        {"a shape rotated", step("c.1.0", 0, Size3D(2, 1, 1), QX_MESH, true), column, 0},
        {"a shape not rotated", step("d.1.0", 0, Size3D(2, 1, 1)), column, -1},
        {"prefer torus takes a mesh", step("e.1.0", 300, Size3D(), QX_PREFER_TORUS), one, 0},
        {"prefer torus takes a torus", step("f.1.0", 300, Size3D(), QX_PREFER_TORUS), torus, 0},
        {"mesh never takes a torus", step("g.1.0", 300), torus, -1},
        {"a named partition is never reused", step("h.1.0", 0), one, -1},
    };
    // The braced rows are evaluated in order, so the last step made is h.1.0, whose row expects
    // the refusal. For the same reason steps[0] below is a.1.0.
    steps.back()->stepVars()->qxPartitionName = "one";
    for (const Row& r : rows) EXPECT_EQ(hard.check_hexaspanone_reusable_partition(r.s, r.p), r.rc) << r.what;
    one->step = steps[0];
    // The same pair matched in the first row; only the holder has changed, and even the holding
    // step itself gets no match.
    EXPECT_EQ(hard.check_hexaspanone_reusable_partition(steps[0], one), -1) << "held by a step";
    one->step = nullptr;

    // Placed without a boot: a torus first, then what matches.
    Accumulator acc(1);
    EXPECT_EQ(hard.schedule_hexaspanone_by_reusable_partition(steps[0], &acc), 0);
    EXPECT_EQ(acc.partition, one);
    // The largest booted partition has 1024 c-nodes, so 2048 finds nothing to take.
    EXPECT_EQ(hard.schedule_hexaspanone_by_reusable_partition(step("i.1.0", 2048), &acc), -1);
    acc.setPartition(nullptr);
}

TEST_F(QxReusable, IdleStepsWeighThePartitionsTheyCouldTake) {
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
    cmQxPartition* p1 = booted("p1", {"R000"}, Size3D(1, 1, 1));
    cmQxPartition* p2 = booted("p2", {"R100"}, Size3D(1, 1, 1));
    cmQxPartition* p3 = booted("p3", {"R010"}, Size3D(1, 1, 1));
    cmQxPartition* pair = booted("pair", {"R110", "R010"}, Size3D(1, 2, 1), QX_TORUS);
    p3->state = QX_PARTITION_BUSY;   // not reusable this cycle
    cmStep* a = step("a.1.0", 300);
    cmStep* b = step("b.1.0", 300);
    cmStep* c = step("c.1.0", 300);
    cmStep* d = step("d.1.0", 300);
    d->waitingToStart = 1;   // starting: claims nothing
    cmStep* e = step("e.1.0", 0, Size3D(1, 2, 1));
    e->mode = Step::SERIAL;  // not of the line
    for (cmStep* s : steps) ASSERT_TRUE(queue.enqueue(s, s));
    hard.preschedule_hexaspanone_reusable_partitions(queue);
    // a and b claim p1 and p2 in list order, c finds none left.
    std::vector<int> weights{p1->reuseWeight, p2->reuseWeight};
    // The test leaves open which of the two ends with 3 and which with 4, so the weights are
    // compared sorted.
    std::sort(weights.begin(), weights.end());
    EXPECT_EQ(weights, (std::vector<int>{3, 4}));
    EXPECT_EQ(pair->reuseWeight, 2);
    EXPECT_EQ(p3->reuseWeight, 0);
    // R110 lies in pair alone and R000 in p1 alone, so each base partition must show exactly the
    // weight of its one partition.
    EXPECT_EQ(bp(m, "R110")->reuseWeight, 2);
    EXPECT_EQ(bp(m, "R000")->reuseWeight, p1->reuseWeight);
    // p1, p2 and pair count; p3 is busy and drops out.
    EXPECT_EQ(log.count("QX: Reusable partition count = 3"), 1);
    EXPECT_EQ(log.count("preschedule_hexaspanone_reusable_partitions: step = "), 3) << "a, b and c";
    (void)a;
    (void)b;
    (void)c;
}

}  // namespace
