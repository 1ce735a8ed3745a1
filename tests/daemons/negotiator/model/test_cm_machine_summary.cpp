// The canonical summaries a machine group compares: equal for machines
// configured alike whatever the order of their lists, with the few items
// that do not count left out, and cached until discarded.
#include <gtest/gtest.h>

#include "machine_group_objects.h"
#include "model/cm_step.h"
#include "server_path_fixture.h"
#include "records/machine/kw_runclass.h"

namespace {

class MachineSummary : public ServerPathFixture {
protected:
    MachineSummary() : ServerPathFixture("vorax-machine-summary") {}
    void TearDown() override
    {
        for (cmMachine* m : made)
            m->rel_ref("test");
        ServerPathFixture::TearDown();
    }
    cmMachine* machine(const char* name, std::initializer_list<const char*> classes = {"c1"})
    {
        cmMachine* m = machine_with_classes(name, classes, 2);
        made.push_back(m);
        return m;
    }
    std::vector<cmMachine*> made;
};

TEST_F(MachineSummary, ListsInAnotherOrderGiveEqualSummaries)
{
    cmMachine* a = machine("sum.a", {"c1", "c2"});
    cmMachine* b = machine("sum.b", {"c2", "c1"});
    add_resources(a, {{"ConsumableMemory", 4096}, {"ConsumableCpus", 8}, {"RDMA", 4}});
    add_resources(b, {{"ConsumableCpus", 8}, {"ConsumableMemory", 4096}});
    a->addAdapter(plain_adapter("en0"));
    a->addAdapter(plain_adapter("eth1"));
    b->addAdapter(plain_adapter("eth1"));
    b->addAdapter(plain_adapter("en0"));
    set_features(a, {"gpu", "fast"});
    set_features(b, {"fast", "gpu"});
    set_pools(a, {3, 1});
    set_pools(b, {1, 3});

    EXPECT_EQ(a->getRunclassSummary(), b->getRunclassSummary());
    EXPECT_EQ(a->getResourceListSummary(), b->getResourceListSummary());
    EXPECT_EQ(a->getAdapterSummary(), b->getAdapterSummary());
    EXPECT_EQ(a->getFeatureListSummary(), b->getFeatureListSummary());
    EXPECT_EQ(a->getPoolListSummary(), b->getPoolListSummary());

    // "RDMA" never counts; the others with their totals.
    const ResourceListSummary_t& rl = a->getResourceListSummary();
    EXPECT_EQ(rl.size(), 2u);
    EXPECT_EQ(rl.count("RDMA"), 0u);
    EXPECT_EQ(rl.at("ConsumableCpus"), 8u);
    EXPECT_EQ(a->getPoolListSummary(), (PoolListSummary_t{1, 3}));
    EXPECT_EQ(a->getFeatureListSummary(), (FeatureListSummary_t{"fast", "gpu"}));
    EXPECT_EQ(a->getAdapterSummary().nonSwitchAdapters, (std::vector<std::string>{"en0", "eth1"}));
}

TEST_F(MachineSummary, RunClassesAndSwitchFabrics)
{
    // No run policy: nothing to summarise. Two classes of one name: the
    // later one's values.
    cmMachine* none = machine("sum.none");
    none->currentRunpolicy = nullptr;
    EXPECT_TRUE(none->getRunclassSummary().empty());

    cmMachine* twice = machine("sum.twice", {"c1", "c1"});
    twice->currentRunpolicy->runclasses[1]->maxStarters = 7;
    twice->currentRunpolicy->runclasses[1]->flags = 0x2;
    EXPECT_EQ(twice->getRunclassSummary().size(), 1u);
    EXPECT_EQ(twice->getRunclassSummary().at("c1"), std::make_pair(0x2, 7));

    // Three switch adapters on network 5, two ready; those an adapter
    // manager holds count as free-standing ones do.
    cmMachine* free = machine("sum.free");
    free->addAdapter(switch_adapter("sn0", 5, 1));
    free->addAdapter(switch_adapter("sn1", 5, 0));
    free->addAdapter(switch_adapter("sn2", 5, 1));
    cmMachine* held = machine("sum.held");
    KwAdapterManager* mgr = new KwAdapterManager();
    mgr->name = "aggr0";
    mgr->addMember(switch_adapter("sn0", 5, 1));
    mgr->addMember(switch_adapter("sn1", 5, 0));
    held->addAdapter(mgr);
    held->addAdapter(switch_adapter("sn2", 5, 1));
    const AdapterSummary_t& f = free->getAdapterSummary();
    ASSERT_EQ(f.switchFabrics.size(), 1u);
    EXPECT_EQ(f.switchFabrics.at(5), std::make_pair(2, 1));
    EXPECT_TRUE(f.nonSwitchAdapters.empty());
    EXPECT_EQ(held->getAdapterSummary(), f);
}

// An adapter that answers to one kind only, whatever it is.
class AdapterOfKind : public KwAdapter {
public:
    AdapterOfKind(const char* n, int k) : kind(k) { name = n; }
    int isType(int k) const override { return k == kind; }

private:
    int kind;
};

// Entries that break what the machine record promises (an empty run class
// entry, an adapter of the manager or the switch kind that is neither) are
// logged and left out of the summary; the machine's other entries count.
TEST_F(MachineSummary, BrokenEntriesAreLoggedAndLeftOut)
{
    cmMachine* m = machine("sum.broken", {"c1", "c2"});
    KwRunclass* kept = m->currentRunpolicy->runclasses[1];
    m->currentRunpolicy->runclasses[1] = nullptr;
    EXPECT_EQ(m->getRunclassSummary().size(), 1u);
    m->currentRunpolicy->runclasses[1] = kept;
    m->addAdapter(new AdapterOfKind("fake.mgr", KWT_ADAPTER_MANAGER));
    m->addAdapter(new AdapterOfKind("fake.sw", KWT_SWITCH_ADAPTER));
    m->addAdapter(plain_adapter("en0"));
    m->addAdapter(switch_adapter("sn0", 5, 1));
    const AdapterSummary_t& a = m->getAdapterSummary();
    EXPECT_EQ(a.nonSwitchAdapters, (std::vector<std::string>{"en0"}));
    ASSERT_EQ(a.switchFabrics.size(), 1u);
    EXPECT_EQ(a.switchFabrics.at(5), std::make_pair(1, 0));
    const std::string text = log->text();
    for (const char* what : {"rc != __null", "adpMgr != __null", "swa != __null"})
        EXPECT_NE(text.find(std::string("cm/cmMachine: ") + what + " does not hold on machine sum.broken"),
                  std::string::npos)
            << what << text;
}

TEST_F(MachineSummary, ModulesAreOrderedByCpusThenPorts)
{
    cmMachine* a = machine("sum.mcm.a");
    cmMachine* b = machine("sum.mcm.b");
    cmMachine* c = machine("sum.mcm.c");
    add_mcms(a, {4, 2, 0});
    add_mcms(b, {0, 4, 2});
    add_mcms(c, {3, 3});     // the same CPUs, spread otherwise
    const McmMgrSummary_t& s = a->getMcmMgrSummary();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].numCpus, 0);
    EXPECT_EQ(s[1].numCpus, 2);
    EXPECT_EQ(s[2].numCpus, 4);
    EXPECT_TRUE(s[0].netPorts.empty());
    EXPECT_EQ(b->getMcmMgrSummary(), s);
    EXPECT_NE(c->getMcmMgrSummary(), s);

    // Record order: CPUs first, then the ports entry by entry, a prefix
    // before a longer map.
    KwMcmSummary x, y;
    x.numCpus = y.numCpus = 2;
    x.netPorts[1] = 1;
    y.netPorts[1] = 1;
    y.netPorts[2] = 1;
    EXPECT_TRUE(x < y);
    EXPECT_FALSE(y < x);
    y.numCpus = 1;
    EXPECT_TRUE(y < x);
    // A machine without a module manager has none.
    EXPECT_TRUE(machine("sum.mcm.none")->getMcmMgrSummary().empty());
}

// A module's ports are its switch adapters counted by network, each logged
// as it is counted; two machines whose modules hang the same networks off
// the same CPU counts summarize alike, another spread does not.
TEST_F(MachineSummary, AModulesPortsCountItsSwitchAdaptersByNetwork)
{
    auto build = [&](const char* name, std::vector<int> modules) {
        cmMachine* m = machine(name);
        add_mcms(m, {2, 2});
        int i = 0;
        for (int id : modules) {
            KwSwitchAdapter* a = switch_adapter(("sn" + std::to_string(i++)).c_str(), id == 0 ? 7 : 8, 1);
            a->mcmId = id;
            m->addAdapter(a);
        }
        m->initAdapters();
        return m;
    };
    cmMachine* a = build("sum.port.a", {0, 0, 1});
    const McmMgrSummary_t& s = a->getMcmMgrSummary();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].netPorts, (std::map<unsigned long long, int>{{7, 2}}));
    EXPECT_EQ(s[1].netPorts, (std::map<unsigned long long, int>{{8, 1}}));
    const std::string text = log->text();
    for (const char* line : {"\tKwMcmSummary m1 <numCpus, netId, numPorts> = <2, 7, 1>, adpName = sn0\n",
                             "\tKwMcmSummary m1 <numCpus, netId, numPorts> = <2, 7, 2>, adpName = sn1\n",
                             "\tKwMcmSummary m1 <numCpus, netId, numPorts> = <2, 8, 1>, adpName = sn2\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(build("sum.port.b", {0, 1, 0})->getMcmMgrSummary(), s);
    EXPECT_NE(build("sum.port.c", {0, 1, 1})->getMcmMgrSummary(), s);
}

TEST_F(MachineSummary, SummariesStayUntilDiscardedWhichResetsStartAndSiblings)
{
    cmMachine* m = machine("sum.cache");
    set_features(m, {"a"});
    const FeatureListSummary_t* first = &m->getFeatureListSummary();
    set_features(m, {"b"});
    EXPECT_EQ(&m->getFeatureListSummary(), first);
    EXPECT_EQ(m->getFeatureListSummary(), (FeatureListSummary_t{"a"}));

    m->currentRunpolicy->expressions.insert(string("START = (LoadAvg < 2)"));
    EXPECT_STREQ(m->getSTARTExpr().chars(), "(LoadAvg < 2)");
    // No core manager: -1; a manager without cores: 0.
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), -1);
    m->createTopologyManagers();
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), 0);

    m->doAllSummary();
    EXPECT_TRUE(m->p_rlSummary && m->p_adpSummary && m->p_mcmMgrSummary && m->p_flSummary && m->p_plSummary &&
                m->p_runclassSummary);
    m->cleanAllSummary();
    EXPECT_FALSE(m->p_flSummary || m->p_rlSummary || m->p_runclassSummary);
    EXPECT_EQ(m->pcoreSiblingCnt, -1);
    EXPECT_EQ(m->startExprText.length(), 0);
    EXPECT_EQ(m->getFeatureListSummary(), (FeatureListSummary_t{"b"}));
    EXPECT_NE(log->text().find("clean FeatureListSummary "), std::string::npos);

    // Without a run policy the START text is empty, the cache too.
    m->currentRunpolicy = nullptr;
    EXPECT_EQ(m->getSTARTExpr().length(), 0);
}

TEST_F(MachineSummary, AdapterStateSeesWindowCountAndConnectivity)
{
    cmMachine* m = machine("sum.windows");
    KwSwitchAdapter* a = switch_adapter("sn0", 5, 1);
    a->windowCount = 4;
    for (int w = 0; w < 4; w++)
        a->windowIds.insert(w);
    m->addAdapter(a);
    cmMachine::AdapterState before(a, m);
    EXPECT_FALSE(before.changed());
    a->windowIds.clear();
    a->windowIds.insert(0);
    EXPECT_TRUE(before.changed());
    cmMachine::AdapterState again(a, m);
    a->windowCount = 8;
    EXPECT_TRUE(again.changed());
    EXPECT_NE(log->text().find("Adapter window count of sn0 on sum.windows has changed from 4 to 8"),
              std::string::npos);
    EXPECT_NE(log->text().find("Adapter window connectivity of sn0 on sum.windows has changed from 1.000000 to 0.250000"),
              std::string::npos);
}

// The reservations that hold a machine are the negotiator's, not what
// its daemon's record carried: none are kept in this release.
TEST_F(MachineSummary, TheReservationListIsTheNegotiatorsOwn)
{
    cmMachine* m = machine("sum.reservations");
    m->reservationList.insert(string("from.the.wire.r1"));
    Element* e = m->fetch(KWS_MACHINE_RESERVATION_LIST);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->type(), KWT_ARRAY);
    EXPECT_EQ(static_cast<ArrayElement*>(e)->count(), 0);
    e->deallocate();
    Element* cpus = m->fetch(KWS_MACHINE_CPUS);
    ASSERT_NE(cpus, nullptr);
    cpus->deallocate();
}

}  // namespace
