// The partitions the negotiator knows by name, and the names of those on
// their way to becoming free (the terminating-and-available list).
#include "log_capture.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"

#include <gtest/gtest.h>

namespace {

// The manager registers itself with the machine when it is built. findPartition looks a name up
// without creating anything, while getPartition creates the partition on a miss and returns the
// same object on the next call.
TEST(QxPartitionManager, TheIndexMakesFindsAndRemovesPartitionsByName) {
    cmQxMachine m;
    cmQxPartitionManager pm(&m);
    EXPECT_EQ(m.partitionManager, &pm);
    EXPECT_EQ(pm.findPartition(string("P1")), nullptr);
    cmQxPartition* p = pm.getPartition(string("P1"));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->id.chars(), "P1");
    EXPECT_EQ(p->machine, &m);
    // The single reference belongs to the index. getPartition takes none for its caller, so a
    // pointer meant to outlive removal needs its own get_ref.
    EXPECT_EQ(p->display_ref(), 1);
    EXPECT_EQ(pm.getPartition(string("P1")), p);
    EXPECT_EQ(pm.partitions.size(), 1u);
    // A step's reference keeps the object after it leaves the index.
    p->get_ref(nullptr);
    EXPECT_EQ(pm.removePartition(string("P9")), 0);
    // The result is the number removed. The count goes from 2 to 1 as the index lets go, and the
    // rel_ref below drops the last reference.
    EXPECT_EQ(pm.removePartition(string("P1")), 1);
    EXPECT_EQ(pm.findPartition(string("P1")), nullptr);
    EXPECT_EQ(p->display_ref(), 1);
    p->rel_ref(nullptr);
}

// Adding takes a name as it comes, refusing just empty and repeated ones;
// reinitTerminatingAndAvailablePartitions later looks each name up and drops those that are free,
// unknown to the index or already reusable.
TEST(QxPartitionManager, TheTerminatingAndAvailableListKeepsOnlyPartitionsOnTheirWayToFree) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    cmQxMachine m;
    cmQxPartitionManager pm(&m);
    pm.addTerminatingAndAvailablePartition(string(""));
    EXPECT_TRUE(pm.terminatingAndAvailablePartitions.empty());
    EXPECT_EQ(log.count("QX: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list"), 1);
    struct Row {
        const char* id;
        bool indexed;
        int state;
        bool own;
        const char* job;
        int type;
        bool kept;
    } rows[] = {
        {"free", true, QX_PARTITION_FREE, true, "", 0, false},
        {"gone", false, QX_PARTITION_READY, true, "", 0, false},
        {"reusable", true, QX_PARTITION_READY, true, "", 0, false},
        {"busy", true, QX_PARTITION_BUSY, true, "", 0, true},
        {"withJob", true, QX_PARTITION_READY, true, "job.1", 0, true},
        {"htc", true, QX_PARTITION_READY, true, "", QX_HTC_SMP, true},
        {"theirs", true, QX_PARTITION_READY, false, "", 0, true},
    };
    for (const Row& r : rows) {
        // "gone" never enters the index, yet its name is still put on the list.
        if (r.indexed) {
            cmQxPartition* p = pm.getPartition(string(r.id));
            p->state = r.state;
            p->ownPartition = r.own;
            p->externalJobId = r.job;
            p->partitionType = r.type;
        }
        pm.addTerminatingAndAvailablePartition(string(r.id));
    }
    pm.addTerminatingAndAvailablePartition(string("busy"));
    EXPECT_EQ(log.count("QX: partition \"busy\" is already on terminatingAndAvailablePartitions list"), 1);
    EXPECT_TRUE(pm.findPartition(string("reusable"))->isReusable());
    pm.reinitTerminatingAndAvailablePartitions();
    std::vector<std::string> kept;
    for (const string& n : pm.terminatingAndAvailablePartitions) kept.push_back(n.chars());
    // Seven names went in and three are removed, so four stay, in the order they were added.
    EXPECT_EQ(kept, (std::vector<std::string>{"busy", "withJob", "htc", "theirs"}));
    EXPECT_EQ(log.count("removed from terminatingAndAvailablePartitions list"), 3);
    std::vector<string> l;
    // The second insertion finds "a" and leaves the vector alone.
    for (int i = 0; i < 2; i++) cmQxPartitionManager::insert_unique(string("a"), l);
    EXPECT_EQ(l.size(), 1u);
}

}  // namespace
