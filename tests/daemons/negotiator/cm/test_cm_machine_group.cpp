// Machine groups: the founding machine's snapshot, the three tests that
// decide whether another machine matches (each stopping at the first
// difference, in the order the log shows), membership with its bits and
// counts, the member walk and the references that keep a group alive.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <unistd.h>

#include "cm/cm_machine_group.h"
#include "kwapi/config/config_store.h"
#include "machine_group_objects.h"
#include "model/cm_step.h"
#include "server_path_fixture.h"
#include "admin_config.h"

namespace {

void load_config(const std::string& settings, const std::string& admin = "")
{
    load_admin_config("SCHEDULER_TYPE = BACKFILL\n" + settings, admin);
}

class MachineGroup : public ServerPathFixture {
protected:
    MachineGroup() : ServerPathFixture("vorax-machine-group") {}
    void TearDown() override
    {
        for (cmMachineGroup* g : groups) {
            cmMachineGroup::Iterator it;
            std::vector<cmMachine*> members;
            for (cmMachine* m = g->getFirstMachine(it); m != nullptr; m = g->getNextMachine(it))
                members.push_back(m);
            for (cmMachine* m : members)
                g->delMachine(m);
            g->rel_ref("test");
        }
        for (cmMachine* m : made)
            m->rel_ref("test");
        ServerPathFixture::TearDown();
    }
    cmMachine* machine(const char* name)
    {
        cmMachine* m = machine_with_classes(name, {"c1"}, 2);
        m->cpus = 4;
        m->real_memory = 8192;
        m->machine_speed = 1.5;
        m->opsys = "Linux";
        m->architecture = "x86_64";
        m->startd_state = "Idle";
        set_features(m, {"f1", "f2"});
        made.push_back(m);
        return m;
    }
    // A group founded by m, with m its first member.
    cmMachineGroup* founded(cmMachine* m)
    {
        cmMachineGroup* g = new cmMachineGroup();
        g->get_ref("test");
        g->init(*m);
        g->addMachine(m);
        groups.push_back(g);
        return g;
    }
    std::vector<cmMachine*> made;
    std::vector<cmMachineGroup*> groups;
};

TEST_F(MachineGroup, InitNumbersNamesAndTakesTheSummariesOver)
{
    load_config("");
    cmMachineGroup::nameCount = 1;
    cmMachine* m = machine("grp.init");
    cmMachineGroup* g = new cmMachineGroup();
    g->get_ref("test");
    groups.push_back(g);
    EXPECT_STREQ(g->groupName(), "UNKNOWN");
    g->init(*m);
    EXPECT_EQ(g->id(), 1);
    char expect[64];
    snprintf(expect, sizeof expect, "machGroup_1[%p]", static_cast<void*>(g));
    EXPECT_STREQ(g->groupName(), expect);
    // The founder is not a member yet, and holds no summaries any more.
    EXPECT_FALSE(g->isGrouped(m));
    EXPECT_FALSE(m->p_rlSummary || m->p_adpSummary || m->p_mcmMgrSummary || m->p_flSummary || m->p_plSummary ||
                 m->p_runclassSummary);
    EXPECT_EQ(g->getFeatureListSummary(), (FeatureListSummary_t{"f1", "f2"}));
    // Initialised again when empty: the next number and a new name.
    g->init(*m);
    EXPECT_EQ(g->id(), 2);
    EXPECT_NE(std::string(g->groupName()).find("machGroup_2["), std::string::npos);
}

TEST_F(MachineGroup, TestsStopAtTheFirstDifferenceInTheirOrder)
{
    load_config("");
    cmMachine* founder = machine("grp.founder");
    add_mcms(founder, {2, 2});
    cmMachineGroup* g = founded(founder);

    struct Row {
        const char* what;
        void (*change)(cmMachine*);
        bool dynamicPasses;
        bool staticPasses;
        const char* firstDifference;   // "" when none is logged
    } rows[] = {
        {"alike, lists in another order", [](cmMachine* m) { set_features(m, {"f2", "f1"}); }, true, true, ""},
        {"more memory", [](cmMachine* m) { m->real_memory = 16384; }, true, false,
         "CMP_MACH_ATTR(\"get_real_memory()\"),\t[16384] vs. [8192],\trc = 1."},
        {"memory and CPUs: the CPUs come first",
         [](cmMachine* m) { m->real_memory = 1; m->cpus = 8; }, true, false,
         "CMP_MACH_ATTR(\"get_cpus()\"),\t[8] vs. [4],\trc = 1."},
        {"the CPUs spread otherwise over the modules",
         [](cmMachine* m) {
             m->mcmMgr()->mcms().delete_first()->rel_ref(nullptr);
             m->mcmMgr()->mcms().delete_first()->rel_ref(nullptr);
             add_mcms(m, {3, 1});
         },
         true, false, "CMP_MACH_SUMM(\"getMcmMgrSummary()\"),\trc = 1."},
        {"speed a last bit apart",
         [](cmMachine* m) { m->machine_speed = std::nextafter(1.5, 2.0); }, true, false,
         "CMP_MACH_ATTR(\"get_machine_speed()\"),\t[1.5000000000000002] vs. [1.5],\trc = 1."},
        {"unordered speed", [](cmMachine* m) { m->machine_speed = std::nan(""); }, true, false,
         "CMP_MACH_ATTR(\"get_machine_speed()\")"},
        {"a switch adapter not ready",
         [](cmMachine* m) { m->addAdapter(switch_adapter("sn0", 5, 0)); }, false, true,
         "CMP_MACH_SUMM(\"getAdapterSummary()\"),\trc = 1."},
        {"more starters", [](cmMachine* m) { m->currentRunpolicy->runclasses[0]->maxStarters = 3; }, false, true,
         "CMP_MACH_SUMM(\"getRunclassSummary()\"),\trc = 1."},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = "grp.t" + std::to_string(n++);
        cmMachine* m = machine(name.c_str());
        add_mcms(m, {2, 2});
        r.change(m);
        size_t before = log->text().size();
        EXPECT_EQ(g->isGroupable_dynamic(m), r.dynamicPasses);
        EXPECT_EQ(g->isGroupable_static(m), r.staticPasses);
        std::string lines = log->text().substr(before);
        if (*r.firstDifference) {
            EXPECT_NE(lines.find(r.firstDifference), std::string::npos) << lines;
            EXPECT_EQ(lines.find("CMP_MACH"), lines.find(r.firstDifference)) << lines;
        } else {
            EXPECT_EQ(lines.find("CMP_MACH"), std::string::npos) << lines;
        }
        EXPECT_EQ(g->canGroup(m), r.dynamicPasses && r.staticPasses);
        m->cleanAllSummary();
    }
}

TEST_F(MachineGroup, AMachineWithoutRunPolicyMatchesNoGroupAndIsNotExclusive)
{
    load_config("", "grp.x: type = machine\n\tmachine_mode = exclusive\n"
                    "grp.nopolicy: type = machine\n\tmachine_mode = exclusive\n");
    cmMachine* founder = machine("grp.x");
    ASSERT_TRUE(founder->isExclusive());
    cmMachineGroup* g = founded(founder);
    cmMachine* m = machine("grp.nopolicy");
    m->currentRunpolicy = nullptr;
    // Not exclusive (no policy to say so), and no group takes it; the
    // tests name no difference for the missing policy.
    EXPECT_FALSE(m->isExclusive());
    size_t before = log->text().size();
    EXPECT_FALSE(g->isGroupable_dynamic(m));
    EXPECT_FALSE(g->isGroupable_static(m));
    EXPECT_FALSE(g->canGroup(m));
    EXPECT_EQ(log->text().substr(before).find("CMP_MACH"), std::string::npos);
    // It founds a group of its own, which keeps the unset policy values.
    cmMachineGroup* own = founded(m);
    EXPECT_EQ(own->memberCount(), 1);
    EXPECT_EQ(own->exclusiveCount(), 0);
    EXPECT_NE(log->text().find("add machine, [\"grp.nopolicy\":S] to   group"), std::string::npos);
}

TEST_F(MachineGroup, EnforcementCountsOnlyWhenResourcesAreEnforced)
{
    load_config("");
    cmMachine* a = machine("grp.enf.a");
    cmMachineGroup* g = founded(a);
    cmMachine* b = machine("grp.enf.b");
    EXPECT_TRUE(g->isGroupable_config(b));
    // The group keeps the settings of its founding: enforced now, the
    // machine's settings differ from the snapshot.
    load_config("RESOURCES_ENFORCED = true\nSCHEDULE_BY_RESOURCES = consumablecpus ConsumableMemory\n");
    EXPECT_TRUE(b->enforceCpu());
    EXPECT_TRUE(b->enforceMemory());
    EXPECT_FALSE(b->enforceVMemory());
    EXPECT_FALSE(g->isGroupable_config(b));
    EXPECT_NE(log->text().find("CMP_MACH_ATTR(\"enforceResources()\"),\t[1] vs. [0],\trc = 1."), std::string::npos);
    load_config("");
}

// A group whose last reference goes while it still lists a member removes
// the member as delMachine does: its line with the lowered counts, the
// member's group link and the group's reference on it.
TEST_F(MachineGroup, ADestroyedGroupRemovesTheMembersItStillLists)
{
    load_config("");
    cmMachine* m = machine("grp.left");
    const int refs = m->display_ref();
    cmMachineGroup* g = new cmMachineGroup();
    g->get_ref("test");
    g->init(*m);
    g->addMachine(m);
    ASSERT_EQ(m->display_ref(), refs + 1);
    const std::string name = g->groupName();
    size_t before = log->text().size();
    // The test's reference and, in place of the member, one more.
    g->rel_ref("test");
    g->rel_ref("test");
    const std::string text = log->text().substr(before);
    size_t del = text.find("del machine, [\"grp.left\":S] from group, [\"" + name + "\":0:0]\n");
    EXPECT_NE(del, std::string::npos) << text;
    EXPECT_NE(text.find("destroy cmMachineGroup " + name + "\n", del == std::string::npos ? 0 : del), std::string::npos)
        << text;
    EXPECT_EQ(m->getMachineGroup(), nullptr);
    EXPECT_EQ(m->display_ref(), refs);
}

TEST_F(MachineGroup, MembershipBitsCountsAndTheWalk)
{
    load_config("", "grp.e: type = machine\n\tmachine_mode = exclusive\n");
    cmMachine* s = machine("grp.s");
    cmMachine* e = machine("grp.e");
    cmMachineGroup* g = founded(s);
    cmMachineGroup::Iterator it;
    g->addMachine(e);
    g->addMachine(e);
    EXPECT_EQ(g->memberCount(), 2);
    EXPECT_EQ(g->exclusiveCount(), 1);
    EXPECT_EQ(e->getMachineGroup(), g);
    EXPECT_NE(log->text().find("add machine, [\"grp.e\":E] to   group, [\"" + std::string(g->groupName()) + "\":2:1]"),
              std::string::npos);

    // A reconfiguration that makes the member shared before it leaves
    // does not unbalance the count of exclusive members.
    load_config("");
    EXPECT_FALSE(e->isExclusive());
    g->delMachine(e);
    EXPECT_EQ(g->exclusiveCount(), 0);
    g->addMachine(e);
    EXPECT_EQ(g->exclusiveCount(), 0);

    // A pending member is still walked; isPending tells it apart.
    g->setPending(e);
    int walked = 0;
    for (cmMachine* m = g->getFirstMachine(it); m != nullptr; m = g->getNextMachine(it), walked++)
        EXPECT_EQ(g->isPending(m), m == e);
    EXPECT_EQ(walked, 2);

    // Leaving clears the pending bit: back again, it is not pending.
    g->delMachine(e);
    EXPECT_EQ(g->memberCount(), 1);
    EXPECT_EQ(g->exclusiveCount(), 0);
    EXPECT_EQ(e->getMachineGroup(), nullptr);
    EXPECT_FALSE(g->isGrouped(e));
    g->delMachine(e);
    EXPECT_EQ(g->memberCount(), 1);
    g->addMachine(e);
    EXPECT_FALSE(g->isPending(e));
    g->delMachine(e);

    // A group whose last member left lives while someone holds it.
    g->get_ref("held");
    g->delMachine(s);
    EXPECT_EQ(g->memberCount(), 0);
    EXPECT_EQ(g->getFirstMachine(it), nullptr);
    EXPECT_EQ(g->display_ref(), 2);
    g->rel_ref("held");
}

}  // namespace
