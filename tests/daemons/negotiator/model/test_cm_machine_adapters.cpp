// A machine's adapters after its report: every adapter, and every switch
// adapter of an adapter manager, made current; the fabrics of its ready
// switch adapters entered once in the cluster's list; window ids that are
// negative or repeated logged; each multi-chip module given the switch
// adapters whose module id names it. The windows its switch adapters cache
// for a booking, in the space the caller names, and the adapter affinity
// usages a module's adapters offer a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "server_path_fixture.h"

namespace {

KwSwitchAdapter* switch_adapter(const char* name, unsigned long long net, int ready, std::initializer_list<int> windows)
{
    KwSwitchAdapter* a = new KwSwitchAdapter();
    a->get_ref("test");
    a->init(string(name));
    a->network_type = "switch";
    a->networkId = net;
    a->ready = ready;
    for (int w : windows)
        a->windowIds.insert(w);
    a->windowCount = a->windowIds.size();
    return a;
}

class MachineAdapters : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        virtual_spaces().startCycle(1000);
        KwSwitchAdapter::_use_fabric_global = 0;
        saved = KwConfig::this_cluster;
        KwConfig::this_cluster = &cluster;
    }
    void TearDown() override
    {
        KwConfig::this_cluster = saved;
        KwSwitchAdapter::_use_fabric_global = 0;
        for (KwConfig* c : held)
            c->rel_ref("test");
        for (cmMachine* m : machines)
            m->rel_ref("test");
    }
    cmMachine* machine(const std::string& name)
    {
        cmMachine* m = new cmMachine(name.c_str());
        m->get_ref("test");
        machines.push_back(m);
        return m;
    }
    // The adapter given to the machine (which takes its own reference).
    template <class A>
    A* give(cmMachine* m, A* a)
    {
        m->addAdapter(a);
        held.push_back(a);
        return a;
    }
    std::vector<unsigned long long> fabrics()
    {
        Vector<unsigned long long> ids;
        cluster.get_networkid_list_copy(ids);
        std::vector<unsigned long long> out;
        for (int i = 0; i < ids.size(); i++)
            out.push_back(ids[i]);
        std::sort(out.begin(), out.end());
        return out;
    }
    KwCluster cluster;
    KwCluster* saved = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<KwConfig*> held;
};

TEST_F(MachineAdapters, InitAdaptersMakesEveryAdapterCurrentAndEntersTheFabricsOfReadySwitchAdapters)
{
    LogCapture log(0);
    cmMachine* m = machine("adp.init");
    KwAdapterManager* mgr = new KwAdapterManager();
    mgr->get_ref("test");
    mgr->init(string("mgr0"));
    give(m, mgr);
    KwAdapter* en = new KwAdapter();
    en->get_ref("test");
    en->init(string("en0"));
    en->network_type = "ethernet";
    give(m, en);
    struct Row {
        const char* name;
        unsigned long long net;
        int ready;
        std::initializer_list<int> windows;
        bool member;          // of the adapter manager, else the machine's own
        bool entered;         // its fabric in the cluster's list
        const char* warning;  // the line logged for its window ids, or null
    } rows[] = {
        {"sn0", 7, 1, {1, 2}, false, true, nullptr},
        {"sn1", 8, 0, {1, 2}, false, false, nullptr},   // not ready
        {"sn2", 0, 1, {1, 2}, false, false, nullptr},   // no fabric
        {"sn3", 9, 1, {5, 5, -1, 6}, true, true,
         "Machine adp.init: adapter sn3 reports 4 window ids of which 2 are negative or repeated; they are not used."},
        {"sn4", 7, 1, {}, true, true, nullptr},         // a fabric already entered
    };
    std::vector<KwConfig*> all = {mgr, en};
    for (const Row& r : rows) {
        KwSwitchAdapter* sw = switch_adapter(r.name, r.net, r.ready, r.windows);
        if (r.member) {
            mgr->addMember(sw);
            held.push_back(sw);
        } else {
            give(m, sw);
        }
        all.push_back(sw);
    }
    for (KwConfig* c : all)
        c->set_config_count(KwConfig::global_config_count - 1);

    m->initAdapters();
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_TRUE(all[i]->isCurrent()) << "adapter " << i;
    EXPECT_EQ(fabrics(), (std::vector<unsigned long long>{7, 9}));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string mine = std::string("adapter ") + r.name + " reports";
        EXPECT_EQ(log.count(mine), r.warning != nullptr ? 1 : 0);
        if (r.warning != nullptr) {
            EXPECT_EQ(log.count(r.warning), 1);
        }
    }

    // Another report of the machine enters nothing twice.
    m->initAdapters();
    EXPECT_EQ(fabrics(), (std::vector<unsigned long long>{7, 9}));

    // Without a cluster record the adapters are still made current.
    KwConfig::this_cluster = nullptr;
    for (KwConfig* c : all)
        c->set_config_count(KwConfig::global_config_count - 1);
    m->initAdapters();
    for (KwConfig* c : all)
        EXPECT_TRUE(c->isCurrent());
}

// The machine has a switch adapter of its own, an adapter manager with one
// and a plain adapter, each switch adapter with windows 4 and 9. After the
// machine's cache the execution daemon's window ids change under it (20
// and 21, as a report would bring them), so the window a booking takes
// shows whether it came from the cache of that space or from a fresh
// reading.
TEST_F(MachineAdapters, CacheUsableWindowsFillsTheCacheOfEverySwitchAdapterForTheSpace)
{
    struct Row {
        const char* what;
        int space;      // the machine's cache
        bool held4;     // a started step holds window 4
        int real;       // the booking after it: real, else in the plan
        int window;     // the window it takes on every switch adapter
    } rows[] = {
        {"the plan's cache, nothing held", 1, false, 0, 4},
        {"the plan's cache leaves the held window out", 1, true, 0, 9},
        {"the real cache serves a real booking", 0, true, 1, 9},
        {"a plan booking after the real cache reads the windows afresh", 0, false, 0, 20},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* m = machine("adp.cache" + std::to_string(n++));
        KwSwitchAdapter* own = switch_adapter("sn0", 7, 1, {4, 9});
        give(m, own);
        KwAdapterManager* mgr = new KwAdapterManager();
        mgr->get_ref("test");
        mgr->init(string("mgr0"));
        give(m, mgr);
        KwSwitchAdapter* member = switch_adapter("sn1", 7, 1, {4, 9});
        mgr->addMember(member);
        held.push_back(member);
        KwAdapter* en = new KwAdapter();
        en->get_ref("test");
        en->init(string("en0"));
        en->network_type = "ethernet";
        give(m, en);
        m->initAdapters();

        NodeMachineUsage* nmu = new NodeMachineUsage();
        nmu->get_ref("test");
        AdapterReq* req = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
        req->get_ref("test");
        for (KwSwitchAdapter* sw : {own, member}) {
            if (r.held4) {
                KwAdapterUsage* u = sw->book(*req, nmu, 0, 1, nullptr);
                ASSERT_NE(u, nullptr);
                ASSERT_EQ(u->window, 4);
            }
        }
        m->cacheUsableWindows(r.space);
        for (KwSwitchAdapter* sw : {own, member}) {
            sw->windowIds.clear();
            sw->windowIds.insert(20);
            sw->windowIds.insert(21);
        }
        for (KwSwitchAdapter* sw : {own, member}) {
            SCOPED_TRACE(sw->adapterName().chars());
            string why;
            KwAdapterUsage* u = sw->book(*req, nmu, 1, r.real, &why);
            ASSERT_NE(u, nullptr) << why.chars();
            EXPECT_EQ(u->window, r.window);
        }
        req->rel_ref("test");
        nmu->rel_ref("test");
    }
}

// A module's adapters are those whose module id names it, the members of
// an adapter manager too, in the machine's order; every report links them
// anew, so an adapter that moved leaves its old module, and a module holds
// a reference on each of its adapters only while it lists it.
TEST_F(MachineAdapters, EachModuleIsGivenTheSwitchAdaptersWhoseModuleIdNamesIt)
{
    cmMachine* m = machine("adp.mcm");
    m->createTopologyManagers();
    for (int id : {0, 1}) {
        KwMcm* x = KwMcm::allocate();
        x->mcmId(id);
        x->get_ref(nullptr);
        m->mcmMgr()->mcms().insert_last(x);
    }
    m->mcmMgr()->machine(m);
    KwSwitchAdapter* a = give(m, switch_adapter("sn0", 7, 1, {1}));
    KwSwitchAdapter* b = give(m, switch_adapter("sn1", 7, 1, {1}));
    KwSwitchAdapter* lost = give(m, switch_adapter("sn2", 8, 1, {1}));
    KwAdapterManager* mgr = new KwAdapterManager();
    mgr->get_ref("test");
    mgr->init(string("mgr0"));
    give(m, mgr);
    KwSwitchAdapter* member = switch_adapter("sn3", 9, 1, {1});
    mgr->addMember(member);
    held.push_back(member);
    auto names = [&](int id) {
        std::string out;
        for (KwSwitchAdapter* x : m->mcmMgr()->findMcm(id)->adapters())
            out += (out.empty() ? "" : " ") + std::string(x->adapterName().chars());
        return out;
    };
    a->mcmId = 1;
    b->mcmId = 0;
    lost->mcmId = 5;     // no such module: on none
    member->mcmId = 1;
    const int before = a->display_ref();
    m->initAdapters();
    EXPECT_EQ(names(0), "sn1");
    EXPECT_EQ(names(1), "sn0 sn3");
    EXPECT_EQ(a->display_ref(), before + 1);
    EXPECT_TRUE(member->isCurrent());
    // The next report has sn0 on module 0: it moves there, once.
    a->mcmId = 0;
    m->initAdapters();
    m->initAdapters();
    EXPECT_EQ(names(0), "sn0 sn1");
    EXPECT_EQ(names(1), "sn3");
    EXPECT_EQ(a->display_ref(), before + 1);
    a->mcmId = -1;
    m->initAdapters();
    EXPECT_EQ(names(0), "sn1");
    EXPECT_EQ(a->display_ref(), before);
}

// The affinity usages of a module's adapters: each adapter in turn answers
// for as many tasks as it can serve, up to those wanted, until the answers
// reach what is wanted; a user-space usage names a window of its own. No
// requirement or no adapter answers 0, and so does an adapter that cannot
// serve the requirement.
TEST_F(MachineAdapters, AModulesAdaptersOfferAffinityUsagesUntilTheyReachWhatIsWanted)
{
    cmMachine* m = machine("adp.afnt");
    KwSwitchAdapter* two = give(m, switch_adapter("sn0", 7, 1, {4, 9}));
    KwSwitchAdapter* three = give(m, switch_adapter("sn1", 7, 1, {1, 2, 3}));
    KwSwitchAdapter* down = give(m, switch_adapter("sn2", 7, 0, {5, 6}));
    AdapterReq* us = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
    us->get_ref("test");
    AdapterReq* ip = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::IP, AdapterReq::SHARED, 1, 1);
    ip->get_ref("test");
    struct Row {
        const char* what;
        AdapterReq* req;
        std::list<KwSwitchAdapter*> adapters;
        int wanted;
        int total;
        std::vector<std::string> usages;   // adapter:window of each usage made
    } rows[] = {
        {"no requirement", nullptr, {two, three}, 4, 0, {}},
        {"no adapter", us, {}, 4, 0, {}},
        {"none wanted: the first is asked, then the walk stops", us, {two, three}, 0, 0, {}},
        {"the first is enough", us, {two, three}, 2, 2, {"sn0:4", "sn0:9"}},
        {"the second adds its own up to those wanted", us, {two, three}, 4, 5,
         {"sn0:4", "sn0:9", "sn1:1", "sn1:2", "sn1:3"}},
        {"an adapter that is not ready serves none", us, {down, two}, 1, 1, {"sn0:4"}},
        {"IP takes no window", ip, {two}, 3, 3, {"sn0:-1", "sn0:-1", "sn0:-1"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<KwAdapterUsage*> made;
        EXPECT_EQ(m->checkAffinityAdapterUsage(r.req, r.wanted, made, r.adapters, 0), r.total);
        std::vector<std::string> seen;
        for (KwAdapterUsage* u : made) {
            seen.push_back(std::string(u->adapterName.chars()) + ":" + std::to_string(u->window));
            u->rel_ref("test");
        }
        EXPECT_EQ(seen, r.usages);
    }
    // Nothing is counted on the adapters.
    EXPECT_EQ(two->windows_used.getVirtual(), 0);
    EXPECT_EQ(three->use_count.getVirtual(), 0);
    us->rel_ref("test");
    ip->rel_ref("test");
}

}  // namespace
