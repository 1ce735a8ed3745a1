// The regrouping after an execution daemon report: a machine stays in its
// group, joins the first matching one or founds its own (its emptied old
// group under the next number), and the table lists exactly the groups
// that have members.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include "cm/cm_machine_group.h"
#include "kwapi/config/config_store.h"
#include "machine_group_objects.h"
#include "scheduler/hard.h"
#include "model/cm_step.h"
#include "server_path_fixture.h"

namespace {

typedef Hashtable<int, cmMachineGroup*, hashfunction<int>, std::equal_to<int> > GroupTable;

class HardGrouping : public ServerPathFixture {
protected:
    HardGrouping() : ServerPathFixture("vorax-hard-grouping") {}
    void SetUp() override
    {
        ServerPathFixture::SetUp();
        std::string path = make_temp_file("vorax-grouping-config");
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\n"; }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
    }
    void TearDown() override
    {
        daemon_object().releaseMachineGroups();
        for (cmMachine* m : made)
            m->rel_ref("test");
        ServerPathFixture::TearDown();
    }
    cmMachine* machine(const char* name, long long memory = 8192)
    {
        cmMachine* m = machine_with_classes(name, {"c1"}, 2);
        m->cpus = 4;
        m->real_memory = memory;
        made.push_back(m);
        return m;
    }
    // The ids in the table, and whether the group is listed under its id.
    std::set<int> ids()
    {
        std::set<int> out;
        GroupTable& t = daemon_object().machineGroups;
        for (GroupTable::iterator it = t.begin(); it != t.end(); ++it) {
            EXPECT_EQ(it.key(), it.value()->id());
            out.insert(it.key());
        }
        return out;
    }
    void load(const std::string& settings)
    {
        std::string path = make_temp_file("vorax-grouping-config");
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\n" << settings; }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
    }
    std::vector<cmMachine*> made;
    Hard h;
};

TEST_F(HardGrouping, AlikeMachinesShareAGroupAndAChangedOneMoves)
{
    cmMachine* a = machine("hg.a");
    cmMachine* b = machine("hg.b");
    h.groupMachine(a);
    h.groupMachine(b);
    cmMachineGroup* g = a->getMachineGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(b->getMachineGroup(), g);
    EXPECT_EQ(g->memberCount(), 2);
    const int n = g->id();
    EXPECT_EQ(ids(), std::set<int>{n});
    // Summaries are freed at the end of each regrouping.
    EXPECT_FALSE(a->p_rlSummary || b->p_flSummary);

    // Nothing compared changed: it stays and is no longer pending.
    g->lock("test");
    g->setPending(b);
    g->unlock("test");
    h.groupMachine(b);
    EXPECT_EQ(b->getMachineGroup(), g);
    EXPECT_FALSE(g->isPending(b));

    // One of two members changes its memory: it founds the next group,
    // the old one keeps its number and its other member.
    b->real_memory = 16384;
    h.groupMachine(b);
    cmMachineGroup* g2 = b->getMachineGroup();
    ASSERT_NE(g2, nullptr);
    EXPECT_NE(g2, g);
    EXPECT_EQ(g->id(), n);
    EXPECT_EQ(g2->id(), n + 1);
    EXPECT_EQ(g->memberCount(), 1);
    EXPECT_EQ(ids(), (std::set<int>{n, n + 1}));
}

// Every machine carries the cluster's enforcement settings, so two
// machines differ in them only across a change of the configuration: a
// group founded under enforcement takes a machine of the same make once
// resources are no longer enforced, and refuses one whose settings differ
// while they are.
TEST_F(HardGrouping, EnforcementSettingsCountOnlyWhileResourcesAreEnforced)
{
    load("RESOURCES_ENFORCED = true\nSCHEDULE_BY_RESOURCES = ConsumableCpus\n");
    cmMachine* a = machine("hg.enf.a");
    h.groupMachine(a);
    cmMachineGroup* g = a->getMachineGroup();
    ASSERT_NE(g, nullptr);

    load("");
    cmMachine* b = machine("hg.enf.b");
    EXPECT_FALSE(b->enforceResources() || b->enforceCpu());
    h.groupMachine(b);
    EXPECT_EQ(b->getMachineGroup(), g);
    EXPECT_EQ(g->memberCount(), 2);

    load("RESOURCES_ENFORCED = true\nSCHEDULE_BY_RESOURCES = ConsumableMemory\n");
    cmMachine* c = machine("hg.enf.c");
    size_t before = log->text().size();
    h.groupMachine(c);
    ASSERT_NE(c->getMachineGroup(), nullptr);
    EXPECT_NE(c->getMachineGroup(), g);
    EXPECT_NE(log->text().find("CMP_MACH_ATTR(\"enforceCpu()\"),\t[0] vs. [1],\trc = 1.", before), std::string::npos)
        << log->text().substr(before);
    EXPECT_EQ(g->memberCount(), 2);
    load("");
}

TEST_F(HardGrouping, TheOnlyMemberThatChangesReusesOrLeavesItsGroup)
{
    cmMachine* a = machine("hg.only.a");
    cmMachine* c = machine("hg.only.c", 16384);
    h.groupMachine(a);
    h.groupMachine(c);
    cmMachineGroup* ga = a->getMachineGroup();
    cmMachineGroup* gc = c->getMachineGroup();
    ASSERT_NE(ga, gc);
    const int first = ga->id();
    const int second = gc->id();

    // a changes and matches nothing: the same object under the next
    // number, listed under that number only.
    a->real_memory = 4096;
    h.groupMachine(a);
    EXPECT_EQ(a->getMachineGroup(), ga);
    EXPECT_EQ(ga->id(), second + 1);
    EXPECT_EQ(ids(), (std::set<int>{second, second + 1}));
    EXPECT_EQ(ids().count(first), 0u);

    // a now matches c's group: it joins, its emptied group leaves the
    // table and is freed.
    const std::string gone = ga->groupName();
    a->real_memory = 16384;
    h.groupMachine(a);
    EXPECT_EQ(a->getMachineGroup(), gc);
    EXPECT_EQ(gc->memberCount(), 2);
    EXPECT_EQ(ids(), std::set<int>{second});
    EXPECT_NE(log->text().find("destroy cmMachineGroup " + gone), std::string::npos);
}

TEST_F(HardGrouping, TheDaemonLetsEveryGroupGoAndAHeldOneLastsUntilItsHolderLetsGo)
{
    cmMachine* a = machine("hg.rel.a");
    cmMachine* b = machine("hg.rel.b");
    cmMachine* c = machine("hg.rel.c", 16384);
    const int refs = a->display_ref();
    for (cmMachine* m : {a, b, c})
        h.groupMachine(m);
    cmMachineGroup* gab = a->getMachineGroup();
    cmMachineGroup* gc = c->getMachineGroup();
    ASSERT_TRUE(gab != nullptr && gc != nullptr && gab != gc);
    EXPECT_EQ(a->display_ref(), refs + 1);
    const std::string gone = gab->groupName();
    const std::string held = gc->groupName();
    // A caller (a map being built) still holds c's group.
    gc->get_ref("test");

    daemon_object().releaseMachineGroups();
    EXPECT_TRUE(ids().empty());
    for (cmMachine* m : {a, b, c}) {
        EXPECT_EQ(m->getMachineGroup(), nullptr) << m->name.chars();
        EXPECT_EQ(m->display_ref(), refs) << m->name.chars();
    }
    EXPECT_NE(log->text().find("destroy cmMachineGroup " + gone), std::string::npos);
    EXPECT_EQ(log->text().find("destroy cmMachineGroup " + held), std::string::npos);
    EXPECT_EQ(gc->memberCount(), 0);
    EXPECT_EQ(gc->rel_ref("test"), 0);
    EXPECT_NE(log->text().find("destroy cmMachineGroup " + held), std::string::npos);

    // The machines group again from an empty table.
    h.groupMachine(a);
    EXPECT_EQ(ids().size(), 1u);
}

TEST_F(HardGrouping, TwoMatchingMachinesRegroupedAtOnceEndInOneGroup)
{
    // Each round two fresh machines alike to each other and to nothing
    // listed are regrouped from two threads released together.
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        const long long memory = 100000 + round;
        std::string n1 = "hg.race" + std::to_string(round) + ".a";
        std::string n2 = "hg.race" + std::to_string(round) + ".b";
        cmMachine* a = machine(n1.c_str(), memory);
        cmMachine* b = machine(n2.c_str(), memory);
        std::atomic<int> ready(0);
        auto regroup = [&](cmMachine* m) {
            ready++;
            for (int spin = 0; ready.load() < 2 && spin < 100000000; spin++) {
            }
            h.groupMachine(m);
        };
        std::thread ta(regroup, a);
        std::thread tb(regroup, b);
        ta.join();
        tb.join();
        ASSERT_NE(a->getMachineGroup(), nullptr);
        EXPECT_EQ(a->getMachineGroup(), b->getMachineGroup());
        EXPECT_EQ(a->getMachineGroup()->memberCount(), 2);
    }
    EXPECT_EQ(ids().size(), 20u);
}

}  // namespace
