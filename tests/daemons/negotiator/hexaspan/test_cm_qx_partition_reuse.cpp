// Reuse of booted partitions: the reusable list and its order, weights on
// components, weight vectors and their ranking, interference, and the
// planning layer's share of reusable partitions.
#include "model/cm_step.h"
#include "qx_model_fixture.h"

namespace {

// Loads a described machine for each test, so that partitions can be built over real components.
// The tests change weights, marks and states directly and then ask the manager or a partition what
// follows from them.
class QxPartitionReuse : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(d, m), 0);
    }
    // Sets the state, ownership and connection that reuse depends on, leaving job, type and
    // permission at their defaults. The index holds the reference, so callers must not release the
    // result.
    cmQxPartition* reusable(cmQxPartitionManager& pm, const char* id, int connection) {
        cmQxPartition* p = pm.getPartition(string(id));
        p->state = QX_PARTITION_READY;
        p->ownPartition = true;
        p->connection = connection;
        return p;
    }
    QxDescriptionBuilder d{2, 2, 1};
    cmQxMachine m;
};

// The list is grouped by connection in place rather than sorted, so the order inside a group may
// differ from the index's.
TEST_F(QxPartitionReuse, TorusPartitionsComeFirstByTheTwoEndedExchange) {
    cmQxPartitionManager pm(&m);
    // The index's order is its own; the list follows whatever it gives.
    std::vector<cmQxPartition*> all;
    for (const char* id : {"MESH1", "TORUS1", "MESH2", "TORUS2"})
        all.push_back(reusable(pm, id, id[0] == 'T' ? QX_TORUS : QX_MESH));
    std::vector<std::string> indexOrder;
    for (auto it = pm.partitions.begin(); it != pm.partitions.end(); ++it) indexOrder.push_back(it.value()->id.chars());
    std::vector<cmQxPartition*> list;
    pm.getReusablePartitions(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]->connection, QX_TORUS);
    EXPECT_EQ(list[1]->connection, QX_TORUS);
    EXPECT_EQ(list[2]->connection, QX_MESH);
    EXPECT_EQ(list[3]->connection, QX_MESH);
    // The exact order can be stated for this one index order. The first mesh from the left, MESH1,
    // changes places with the first torus from the right, TORUS2; TORUS1 and MESH2 then already
    // stand on their proper sides.
    if (indexOrder == std::vector<std::string>{"MESH1", "TORUS1", "MESH2", "TORUS2"}) {
        std::vector<std::string> got;
        for (cmQxPartition* p : list) got.push_back(p->id.chars());
        EXPECT_EQ(got, (std::vector<std::string>{"TORUS2", "TORUS1", "MESH2", "MESH1"}));
    }
    // Not reusable: a job of the control system, a step, HTC, not ours,
    // freed.
    all[0]->externalJobId = "job";
    all[1]->partitionType = QX_HTC_SMP;
    all[2]->ownPartition = false;
    all[3]->reuseAllowed = false;
    list.clear();
    pm.getReusablePartitions(list);
    EXPECT_TRUE(list.empty());
}

// Weights flow from a partition to its components, then back into the vector of a candidate that
// would use them. The vector and the holders' names are what candidates are compared by.
TEST_F(QxPartitionReuse, WeightsVectorsAndInterference) {
    cmQxPartition* large = wholePartition(m, "L", {"R000", "R100"}, {"X_R000.in"});
    large->reuseWeight = 5;
    // A partition of whole base partitions puts its weight on those and on its wires, and leaves
    // the node cards at 0.
    large->update_reuse_weights();
    EXPECT_EQ(bp(m, "R000")->reuseWeight, 5);
    EXPECT_EQ(wire(m, "X_R000.in")->reuseWeight, 5);
    EXPECT_EQ(nodeCard(m, "R000", "N00")->reuseWeight, 0);
    cmQxPartition* small = smallPartition(m, "S", "R010", {"N00", "N01"}, 64);
    small->reuseWeight = 5;
    // A small partition weighs on its node cards instead. The base partition stays at 0 because
    // other small partitions may share it.
    small->update_reuse_weights();
    EXPECT_EQ(nodeCard(m, "R010", "N01")->reuseWeight, 5);
    EXPECT_EQ(bp(m, "R010")->reuseWeight, 0);

    // A candidate over components of weights 1, 1 and 3.
    bp(m, "R000")->reuseWeight = 1;
    bp(m, "R000")->partitionId = "P";
    bp(m, "R100")->reuseWeight = 3;
    bp(m, "R100")->partitionId = "R";
    wire(m, "X_R000.in")->reuseWeight = 1;
    wire(m, "X_R000.in")->partitionId = "Q";
    large->compute_reuse_weight_vector();
    // Equal weights fold into one entry in ascending order, so 1, 3 and 1 give {1, 3}.
    EXPECT_EQ(large->reuse_weight_vector, (std::vector<int>{1, 3}));
    // The weight-1 count is 2, for holders P and Q. R has weight 3 and enters neither count.
    EXPECT_STREQ(large->reuse_weight_vector_string().chars(), "{1, 3},|W2|=0,|W1|=2");
    std::vector<string> interfering;
    large->get_interfering_partitions(interfering);
    std::vector<std::string> names;
    for (const string& s : interfering) names.push_back(s.chars());
    // Names are gathered from the base partitions first and the wires after them, hence Q at the
    // end.
    EXPECT_EQ(names, (std::vector<std::string>{"P", "R", "Q"}));

    // With no components there is nothing to gather, and no log line about interference is written
    // either.
    cmQxPartition quiet(&m);
    LogCapture log(D_FULLDEBUG);
    interfering.clear();
    quiet.get_interfering_partitions(interfering);
    EXPECT_TRUE(interfering.empty());
    EXPECT_EQ(log.count("interfering"), 0);
    EXPECT_STREQ(quiet.reuse_weight_vector_string().chars(), "{},|W2|=0,|W1|=0");

    struct Row {
        std::vector<int> a, b;
        int a1, a2, b1, b2;
        bool above;
    } rows[] = {
        {{3}, {2}, 0, 0, 0, 0, true},          {{1, 3}, {3}, 0, 0, 0, 0, true},
        {{}, {2}, 0, 0, 0, 0, false},          {{2}, {}, 0, 0, 0, 0, true},
        {{1, 2}, {1, 2}, 5, 0, 0, 1, false},   {{1, 2}, {1, 2}, 0, 1, 5, 0, true},
        {{4}, {4}, 0, 0, 0, 0, false},
    };
    // Vectors are compared from their largest weight down: {1, 3} ties with {3} on 3 and ranks
    // above it by having a weight left. Equal vectors go by the weight-2 count before the weight-1
    // count, so 5 and 0 does not rank above 0 and 1. A full tie gives false, which keeps the
    // comparison strict.
    for (const Row& r : rows) {
        cmQxPartition a(&m), b(&m);
        a.reuse_weight_vector = r.a;
        b.reuse_weight_vector = r.b;
        // The names do not matter here, just how many each list holds.
        for (int i = 0; i < r.a1; i++) a.weight1Partitions.push_back(string(i));
        for (int i = 0; i < r.a2; i++) a.weight2Partitions.push_back(string(i));
        for (int i = 0; i < r.b1; i++) b.weight1Partitions.push_back(string(i));
        for (int i = 0; i < r.b2; i++) b.weight2Partitions.push_back(string(i));
        EXPECT_EQ(a.compare_reuse_weight_vector(&b), r.above) << a.reuse_weight_vector_string().chars() << " vs "
                                                               << b.reuse_weight_vector_string().chars();
    }
    large->rel_ref(nullptr);
    small->rel_ref(nullptr);
}

// The increase and decrease calls must mirror each other, since a partition given to some spaces
// and taken from others would leave the planning amounts wrong.
TEST_F(QxPartitionReuse, ReusablePartitionsReturnToThePlanningLayer) {
    LogCapture log(D_FULLDEBUG);
    cmQxPartitionManager pm(&m);
    // None: nothing is touched.
    pm.increaseVirtualByReusablePartitions();
    EXPECT_EQ(log.count("(reusable"), 0);
    cmQxPartition* a = reusable(pm, "A", QX_MESH);
    a->bps.push_back(bp(m, "R000"));
    cmQxPartition* b = reusable(pm, "B", QX_MESH);
    b->bps.push_back(bp(m, "R100"));
    b->topDogInterference = true;
    // One space: the mark plays no part.
    pm.increaseVirtualByReusablePartitions();
    EXPECT_EQ(log.count("+V(A) (reusable)"), 1);
    EXPECT_EQ(log.count("+V(B) (reusable)"), 1);
    pm.decreaseVirtualByReusablePartitions();
    EXPECT_EQ(log.count("-V(B) (reusable)"), 1);
    // Split: the top dog's interference only in the first space, and the
    // range is given back.
    virtual_spaces().setCount(3);
    // With three spaces the range 0 to 2 can be divided: A is given to all of it, while marked B
    // gets the separate treatment that its log text names.
    virtual_spaces().setCurrentRange(0, 2);
    log.clear();
    pm.increaseVirtualByReusablePartitions();
    EXPECT_EQ(log.count("+V(A) (reusable)"), 1);
    EXPECT_EQ(log.count("+V(B) (reusable, interferes with top-dog)"), 1);
    // The range is shared by all planning code, so a narrowed one left behind would change what
    // the next caller plans over.
    EXPECT_EQ(virtual_spaces().currentLast, 2);
    pm.decreaseVirtualByReusablePartitions();
    EXPECT_EQ(log.count("-V(B) (reusable, interferes with top-dog)"), 1);
    // The top dog's marks follow its interfering list.
    cmStep top("t.1.0");
    // "gone" is not in the index and is passed over. B's mark from above is cleared, so the call
    // rebuilds the marks instead of adding to them.
    top.qxInterferingPartitions = {string("A"), string("gone")};
    pm.setReusablePartitionTopDogInterference(&top);
    EXPECT_TRUE(a->topDogInterference);
    EXPECT_FALSE(b->topDogInterference);
}

}  // namespace
