// The inventories of consumable resources, adapters and classes written to
// the log at the start of a cycle: their exact lines, the scheduled-by
// marker, over-booked resources and the categories that switch them off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/cm.h"
#include "log_capture.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "scheduler/scheduler.h"

namespace {

// The one cm is made on the first call and never deleted, so classes a test adds stay in classpath
// for the tests that run after it in the same process. Expected line counts must therefore come
// from classpath.size(), not from a fixed number.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The inventory functions called here are static and take no cluster, so the fixture puts its own
// cluster behind KwConfig::this_cluster for the length of each test.
class SchedulerInventory : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = KwConfig::this_cluster;
        KwConfig::this_cluster = &cluster;
        // Spelled in lower case on purpose: the line expected for ConsumableCpus has no marker, so
        // the name is matched without regard to case. Tapes and ConsumableMemory are left out and
        // get "(NOT scheduling by)".
        cluster.scheduleByResources.insert(string("consumablecpus"));
        cluster.scheduleByResources.insert(string("Licences"));
        KwResource* licences = new KwResource(string("Licences"), 10);
        // 4 of 10 held gives "avail=6, total=10" and a second line naming the holder, "c1.1.0:4".
        // Tapes, which no step holds, gets one line only.
        licences->consume(4, string("c1.1.0"));
        cluster.addResource(licences);
        cluster.addResource(new KwResource(string("Tapes"), 2));

        m = new cmMachine("inv.m");
        m->get_ref("test");
        KwResource* cpus = new KwResource(string("ConsumableCpus"), 8);
        cpus->consume(3, string("c1.2.0"));
        m->addResource(cpus);
        // More in use than there is: nothing is free.
        KwResource* mem = new KwResource(string("ConsumableMemory"), 100);
        // 150 held of 100 must show avail=0, not -50, while the holder line keeps the true
        // 150/100.
        mem->consume(150, string("c1.3.0"));
        m->addResource(mem);
    }
    void TearDown() override
    {
        m->rel_ref("test");
        // The cluster is a member and dies with the fixture, so the global pointer must be put
        // back here or it would dangle.
        KwConfig::this_cluster = saved;
    }
    KwCluster cluster;
    KwCluster* saved = nullptr;
    cmMachine* m = nullptr;
};

TEST_F(SchedulerInventory, ClusterAndMachineResourceLines)
{
    LogCapture log(D_FULLDEBUG, D_RESOURCE_HI);
    Scheduler::consumableResourceInventoryForCluster();
    Scheduler::consumableResourceInventoryForMachine(m);
    std::vector<std::string> want = {
        "CONS| Consumable Resource inventory for cluster:\n",
        "CONS| \tLicences:  avail=6, total=10  \n",
        "CONS| Licences(4/10) c1.1.0:4\n",
        "CONS| \tTapes:  avail=2, total=2 (NOT scheduling by)\n",
        "CONS| Consumable Resource inventory for machine inv.m: \n",
        "CONS| \tConsumableCpus:  avail=5, total=8  \n",
        "CONS| ConsumableCpus(3/8) c1.2.0:3\n",
        "CONS| \tConsumableMemory:  avail=0, total=100 (NOT scheduling by)\n",
        "CONS| ConsumableMemory(150/100) c1.3.0:150\n",
    };
    // The whole capture is compared, so an extra line or a changed order fails too.
    EXPECT_EQ(log.lines(), want);
}

TEST_F(SchedulerInventory, NothingWhenItsCategoriesAreOff)
{
    daemon_object().do_get_class("inv_small");
    struct Case {
        // The two masks given to LogCapture; the counts that follow are the matching lines
        // expected from one cluster print and one machine print together.
        unsigned int low, high;
        int cons, always, classes, adapters;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {D_NEGOTIATE, 0, 0, 1, 1, 0},        // the class lines, without the resources
        {D_ADAPTER, 0, 0, 0, 0, 1},
        {D_LOCKING | D_QUEUE, D_FAIRSHARE_HI, 0, 0, 0, 0},
        {0, D_RESOURCE_HI, 9, 1, 0, 0},        // the cluster's 4 lines, the machine's 5
    };
    // Added once, before the loop, so that the list size is 1 in each case.
    KwAdapter* en0 = new KwAdapter();
    en0->name = "en0";
    m->addAdapter(en0);
    for (const Case& c : cases) {
        // A new capture for each case, so the counts start from zero.
        LogCapture log(c.low, c.high);
        Scheduler::printResourceInventoryForCluster();
        Scheduler::printResourceInventoryForMachine(m);
        std::string what = std::to_string(c.low) + "/" + std::to_string(c.high);
        EXPECT_EQ(log.count("CONS|"), c.cons) << what;
        EXPECT_EQ(log.count("KW: Resource inventory: \n"), c.always) << what;
        EXPECT_EQ(log.count("Class (inv_small)"), c.classes) << what;
        EXPECT_EQ(log.count("adapter list size is 1\n"), c.adapters) << what;
    }
}

TEST_F(SchedulerInventory, AdaptersThenResourcesAndTheClassLines)
{
    cm& d = daemon_object();
    ClassRec* small = d.do_get_class("inv_small");
    small->num_node_avail.setReal(2);
    small->num_init_avail.setReal(7);

    LogCapture log(D_FULLDEBUG | D_ADAPTER | D_NEGOTIATE, D_RESOURCE_HI);
    // A machine without adapters still lists its resources.
    cmMachine* bare = new cmMachine("inv.bare");
    bare->get_ref("test");
    bare->addResource(new KwResource(string("ConsumableCpus"), 4));
    Scheduler::printResourceInventoryForMachine(bare);
    bare->rel_ref("test");
    // Although D_ADAPTER is on, a machine without adapters writes no "adapter list size" line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"CONS| Consumable Resource inventory for machine inv.bare: \n",
                                                      "CONS| \tConsumableCpus:  avail=4, total=4  \n"}));

    log.clear();
    KwAdapter* en0 = new KwAdapter();
    en0->name = "en0";
    en0->network_type = "ethernet";
    en0->use_count.setReal(2);
    en0->opState = 1;
    m->addAdapter(en0);
    KwSwitchAdapter* sn0 = new KwSwitchAdapter();
    sn0->name = "sn0";
    sn0->network_type = "switch";
    sn0->memory = 1048576;
    // Shown as x=1, apart from the use count, which stays 0 for sn0.
    sn0->exclusive_use.setReal(1);
    // The line shows how many ids there are (windows = 2), not the ids 4 and 5.
    sn0->windowIds.insert(4);
    sn0->windowIds.insert(5);
    m->addAdapter(sn0);
    Scheduler::printResourceInventoryForMachine(m);
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "adapter list size is 2\n");
    EXPECT_EQ(lines[1], "adapter_name en0, type ethernet, use count=2, x=0, isCurrent=1\n");
    EXPECT_EQ(lines[2], "adapter_name sn0, type switch, use count=0, x=1, isCurrent=0, windows = 2, memory = 1048576.\n");
    EXPECT_EQ(lines[3], "CONS| Consumable Resource inventory for machine inv.m: \n");

    log.clear();
    Scheduler::printResourceInventoryForCluster();
    lines = log.lines();
    // Four resource lines, the heading, then one line per class known to the shared cm.
    ASSERT_EQ(lines.size(), 5u + d.classpath.size());
    EXPECT_EQ(lines[0], "CONS| Consumable Resource inventory for cluster:\n");
    EXPECT_EQ(lines[4], "KW: Resource inventory: \n");
    // The place of inv_small depends on which other classes exist, so it is looked for by content
    // and must turn up exactly once.
    int found = 0;
    for (size_t i = 5; i < lines.size(); i++)
        found += lines[i] == "\t\tClass (inv_small):  # of node(s) 2, # of init(s) 7\n";
    EXPECT_EQ(found, 1);
}

// The class lines are written with the class index locked for writing, so
// no class record is added while they are: the lock's trace lines stand
// just before and after them.
TEST_F(SchedulerInventory, TheClassLinesAreWrittenUnderTheClassIndexLock)
{
    cm& d = daemon_object();
    d.do_get_class("inv_small");
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE | D_LOCKING, D_RESOURCE_HI);
    Scheduler::printResourceInventoryForCluster();
    const std::vector<std::string> lines = log.lines();
    const std::string fn = "static void Scheduler::printResourceInventoryForCluster()";
    size_t at = 0;
    // Without the heading, at ends at lines.size() and the assertion below stops the test before
    // anything is indexed.
    while (at < lines.size() && lines[at] != "KW: Resource inventory: \n")
        at++;
    // The last line read is the release, at + 3 + the number of classes. With the heading at 4 and
    // two classes that is index 9, so at least 10 lines are needed.
    ASSERT_LT(at + 3 + d.classpath.size(), lines.size());
    EXPECT_EQ(lines[at + 1], "LOCK: (" + fn + ") Attempting to lock classpath for write.  Current state is Unlocked, 0 shared locks\n");
    // rfind from position 0 tests for a prefix: the state printed after it is left unchecked.
    EXPECT_EQ(lines[at + 2].rfind(fn + " : Got classpath write lock.  state = ", 0), 0u) << lines[at + 2];
    for (size_t i = 0; i < d.classpath.size(); i++)
        EXPECT_EQ(lines[at + 3 + i].rfind("\t\tClass (", 0), 0u) << lines[at + 3 + i];
    EXPECT_EQ(lines[at + 3 + d.classpath.size()].rfind("LOCK: (" + fn + ") Releasing lock on classpath.  state = ", 0), 0u)
        << lines[at + 3 + d.classpath.size()];
    // Released: a class can be added again.
    d.do_get_class("inv_after");
    EXPECT_NE(d.classpath.find("inv_after"), d.classpath.end());
}

}  // namespace
