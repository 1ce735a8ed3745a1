// What the adapters count for the steps that use them: a switch adapter's
// windows per task on its network and fabric, a plain adapter's shared and
// not-shared uses; the bookings in the plan and their windows, the charge
// to the real amounts and its release; and a machine report that keeps
// the adapter objects, and so their counts, of the adapters it names again.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "foundation/wire/kw_stream.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"

namespace {

KwSwitchAdapter* switch_adapter(const char* name, unsigned long long net, std::initializer_list<int> windows)
{
    KwSwitchAdapter* a = new KwSwitchAdapter();
    a->get_ref("test");
    a->init(string(name));
    a->network_type = "switch";
    a->networkId = net;
    a->ready = 1;
    for (int w : windows)
        a->windowIds.insert(w);
    a->windowCount = a->windowIds.size();
    return a;
}

Node* node_of(int tasks)
{
    Node* n = new Node();
    n->get_ref("test");
    n->minInstances = n->maxInstances = 1;
    Task* t = new Task();
    t->numTasks = tasks;
    n->addTask(t);
    return n;
}

struct Reqs {
    UiList<AdapterReq> list;
    AdapterReq* add(const char* net, int subsystem, int sharing, int instances = 1)
    {
        AdapterReq* r = new AdapterReq(string(net), string("MPI"), subsystem, sharing, instances, 1);
        r->get_ref("test");
        list.insert_last(r);
        return r;
    }
    ~Reqs()
    {
        while (AdapterReq* r = list.delete_first())
            r->rel_ref("test");
    }
};

// canService for the node with the requirements, the requirements reset.
int serve(KwAdapter& a, Reqs& reqs, Node* n, int when, KwAdapter_Allocation::Table* table = nullptr)
{
    UiList<AdapterReq>::cursor_t cur = nullptr;
    while (AdapterReq* r = reqs.list.next(cur))
        r->satisfied = 0;
    KwAdapter_Allocation* aa = KwAdapter_Allocation::createAdapterAllocation(&a, table);
    aa->askFor(&reqs.list, n->initiatorCount(0));
    string why;
    const int k = a.canService(n, aa, 1, when, &why);
    delete aa;
    return k;
}

class AdapterCounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        virtual_spaces().startCycle(1000);
        KwSwitchAdapter::_use_fabric_global = 0;
    }
    void TearDown() override { KwSwitchAdapter::_use_fabric_global = 0; }
};

TEST_F(AdapterCounts, ASwitchAdapterServesOneWindowPerTaskOnItsNetworkAndFabric)
{
    KwSwitchAdapter* sw = switch_adapter("sn0", 7, {4, 9});
    KwAdapter* en = new KwAdapter();
    en->get_ref("test");
    en->init(string("en0"));
    en->network_type = "ethernet";
    Node* two = node_of(2);
    Node* one = node_of(1);
    struct Row {
        const char* what;
        KwAdapter* adapter;
        const char* net;
        int subsystem, sharing, instances;
        Node* node;
        unsigned long long fabric;
        int when, tasks;
    } rows[] = {
        {"two windows, two tasks", sw, "sn_single", AdapterReq::US, AdapterReq::SHARED, 1, two, 0, 0, 2},
        {"by network type", sw, "switch", AdapterReq::US, AdapterReq::SHARED, 1, one, 0, 0, 2},
        // The booking takes a window per task whatever instances the
        // requirement asks: the count must not refuse sooner.
        {"two instances: still a window a task", sw, "sn_single", AdapterReq::US, AdapterReq::SHARED, 2, one, 0, 0, 2},
        {"two instances: a node of two fits", sw, "sn_single", AdapterReq::US, AdapterReq::SHARED, 2, two, 0, 0, 2},
        {"another fabric", sw, "sn_single", AdapterReq::US, AdapterReq::SHARED, 1, one, 8, 0, 0},
        {"the fabric placed on", sw, "sn_single", AdapterReq::US, AdapterReq::SHARED, 1, one, 7, 0, 2},
        {"sn_all: any fabric", sw, "sn_all", AdapterReq::US, AdapterReq::SHARED, 1, one, 8, 0, 2},
        {"the map's capacity: any fabric", sw, "sn_single", AdapterReq::US, AdapterReq::SHARED, 1, one, 8, 1, 2},
        {"IP over a switch adapter: no window", sw, "switch", AdapterReq::IP, AdapterReq::SHARED, 1, two, 0, 0, INT_MAX},
        {"plain, shared", en, "ethernet", AdapterReq::IP, AdapterReq::SHARED, 1, two, 0, 0, INT_MAX},
        {"plain, not shared, unused", en, "ethernet", AdapterReq::IP, AdapterReq::NOT_SHARED, 1, two, 0, 0, INT_MAX},
        {"plain, user space", en, "ethernet", AdapterReq::US, AdapterReq::SHARED, 1, one, 0, 0, 0},
        {"another network", en, "sn_single", AdapterReq::IP, AdapterReq::SHARED, 1, one, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KwSwitchAdapter::_use_fabric_global = r.fabric;
        Reqs reqs;
        reqs.add(r.net, r.subsystem, r.sharing, r.instances);
        EXPECT_EQ(serve(*r.adapter, reqs, r.node, r.when), r.tasks);
    }
    // Two requirements on one adapter share its windows: one task each;
    // for a node of two tasks only the first is taken.
    Reqs both;
    both.add("sn_single", AdapterReq::US, AdapterReq::SHARED);
    AdapterReq* second = both.add("switch", AdapterReq::US, AdapterReq::SHARED);
    EXPECT_EQ(serve(*sw, both, one, 0), 1);
    EXPECT_TRUE(second->satisfied);
    EXPECT_EQ(serve(*sw, both, two, 0), 2);
    EXPECT_FALSE(second->satisfied);
    // A switch adapter that is not ready serves nothing.
    sw->ready = 0;
    Reqs single;
    single.add("sn_single", AdapterReq::US, AdapterReq::SHARED);
    EXPECT_EQ(serve(*sw, single, one, 0), 0);
    for (Context* c : std::initializer_list<Context*>{sw, en, two, one})
        c->rel_ref("test");
}

TEST_F(AdapterCounts, BookingsTakeDistinctWindowsInThePlanAndTheChargeHoldsThemForReal)
{
    KwSwitchAdapter* sw = switch_adapter("sn0", 7, {4, 9});
    sw->memory = 1000;
    NodeMachineUsage* nmu = new NodeMachineUsage();
    nmu->get_ref("test");
    Node* two = node_of(2);
    Reqs reqs;
    AdapterReq* r = reqs.add("sn_single", AdapterReq::US, AdapterReq::SHARED);

    // Two tasks booked in the plan: windows 4 and 9, each with half the
    // memory; the plan is full, the real amounts untouched.
    sw->cacheUsableWindows(1);
    KwAdapterUsage* u0 = sw->book(*r, nmu, 0, 0, nullptr);
    KwAdapterUsage* u1 = sw->book(*r, nmu, 1, 0, nullptr);
    ASSERT_NE(u0, nullptr);
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(u0->window, 4);
    EXPECT_EQ(u1->window, 9);
    EXPECT_EQ(u0->memory64, 500u);
    EXPECT_EQ(nmu->adapterUsageCount(), 2);
    EXPECT_EQ(sw->windows_used.getVirtual(), 2);
    EXPECT_EQ(sw->window_memory.getVirtual(), 1000u);
    EXPECT_EQ(sw->windows_used.getReal(), 0);
    EXPECT_EQ(serve(*sw, reqs, two, 0), 0);
    EXPECT_EQ(serve(*sw, reqs, two, KwAdapter::WHEN_NOW), 2);
    EXPECT_EQ(serve(*sw, reqs, two, KwAdapter::WHEN_CAPACITY), 2);

    // Given back: the plan is empty again; a second give-back does nothing.
    sw->unbook(u1);
    sw->unbook(u1);
    EXPECT_EQ(sw->windows_used.getVirtual(), 1);

    // Charged: out of the plan, into the real amounts, window 4 held. A
    // usage booked on a held window takes another free one when charged.
    sw->charge(u0);
    sw->charge(u0);
    EXPECT_EQ(sw->windows_used.getReal(), 1);
    EXPECT_EQ(sw->windows_used.getVirtual(), 1);
    EXPECT_EQ(sw->use_count.getReal(), 1);
    KwAdapterUsage* late = new KwAdapterUsage();
    late->get_ref(nullptr);
    late->window = 4;
    sw->charge(late);
    EXPECT_EQ(late->window, 9);
    EXPECT_EQ(sw->windows_used.getReal(), 2);
    // Nothing is left for a real booking.
    string why;
    EXPECT_EQ(sw->book(*r, nmu, 2, 1, &why), nullptr);
    EXPECT_NE(std::string(why.chars()).find("no usable window left"), std::string::npos);
    // A started step's usage still fits while it holds its window.
    EXPECT_EQ(sw->canServiceStartedJob(u0, 0, 0), INT_MAX);
    KwAdapterUsage* stranger = new KwAdapterUsage();
    stranger->get_ref(nullptr);
    stranger->window = 9;
    EXPECT_EQ(sw->canServiceStartedJob(stranger, 0, 0), 0);
    stranger->window = 5;
    EXPECT_EQ(sw->canServiceStartedJob(stranger, 0, 0), 0);

    // Released, once.
    sw->release(u0);
    sw->release(u0);
    sw->release(late);
    EXPECT_EQ(sw->windows_used.getReal(), 0);
    EXPECT_EQ(sw->windows_used.getVirtual(), 0);
    EXPECT_EQ(sw->use_count.getReal(), 0);
    EXPECT_TRUE(sw->heldWindows.empty());
    EXPECT_EQ(sw->canServiceStartedJob(stranger, 0, 0), 0);
    stranger->window = 9;
    EXPECT_EQ(sw->canServiceStartedJob(stranger, 0, 0), INT_MAX);

    // A new plan (space 0 opened again) owes the old bookings nothing.
    KwAdapterUsage* u2 = sw->book(*r, nmu, 0, 0, nullptr);
    ASSERT_NE(u2, nullptr);
    sw->resetVirtual(0);
    sw->unbook(u2);
    EXPECT_EQ(sw->windows_used.getVirtual(), 0);
    late->rel_ref(nullptr);
    stranger->rel_ref(nullptr);
    nmu->rel_ref("test");
    two->rel_ref("test");
    sw->rel_ref("test");
}

TEST_F(AdapterCounts, APlainAdapterServesANotSharedRequirementOnlyWhileUnusedAndItsHolderAlone)
{
    KwAdapter* en = new KwAdapter();
    en->get_ref("test");
    en->init(string("en0"));
    en->network_type = "ethernet";
    NodeMachineUsage* nmu = new NodeMachineUsage();
    nmu->get_ref("test");
    Node* one = node_of(1);
    Reqs shared, alone;
    AdapterReq* s = shared.add("ethernet", AdapterReq::IP, AdapterReq::SHARED);
    AdapterReq* x = alone.add("ethernet", AdapterReq::IP, AdapterReq::NOT_SHARED);

    KwAdapterUsage* u = en->book(*s, nmu, 0, 1, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->window, -1);
    EXPECT_EQ(serve(*en, shared, one, KwAdapter::WHEN_NOW), INT_MAX);
    EXPECT_EQ(serve(*en, alone, one, KwAdapter::WHEN_NOW), 0);
    en->release(u);
    EXPECT_EQ(serve(*en, alone, one, KwAdapter::WHEN_NOW), INT_MAX);
    KwAdapterUsage* held = en->book(*x, nmu, 0, 1, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->exclusive, 1);
    EXPECT_EQ(serve(*en, shared, one, KwAdapter::WHEN_NOW), 0);
    en->release(held);
    EXPECT_EQ(serve(*en, shared, one, KwAdapter::WHEN_NOW), INT_MAX);
    nmu->rel_ref("test");
    one->rel_ref("test");
    en->rel_ref("test");
}

TEST_F(AdapterCounts, OddReportsAndStartedUsagesNeverGiveAWindowToTwoTasks)
{
    // A report listing a window twice and a negative one: the adapter uses
    // windows 3 and 5 only, so two tasks fit and never share one.
    KwSwitchAdapter* sw = switch_adapter("sn0", 7, {3, 3, -1, 5});
    sw->ready = 1;
    ASSERT_EQ(sw->usableWindows(), 2);
    Node* two = node_of(2);
    Node* three = node_of(3);
    Reqs reqs;
    AdapterReq* r = reqs.add("sn_single", AdapterReq::US, AdapterReq::SHARED);
    EXPECT_EQ(serve(*sw, reqs, two, KwAdapter::WHEN_NOW), 2);
    EXPECT_EQ(serve(*sw, reqs, three, KwAdapter::WHEN_NOW), 0);
    NodeMachineUsage* nmu = new NodeMachineUsage();
    nmu->get_ref("test");
    KwAdapterUsage* a = sw->book(*r, nmu, 0, 1, nullptr);
    KwAdapterUsage* b = sw->book(*r, nmu, 1, 1, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->window, b->window);
    EXPECT_EQ(sw->book(*r, nmu, 2, 1, nullptr), nullptr);

    // A started step's usage naming a held window, with none free: counted,
    // but the holder keeps the window, and frees it only when it goes.
    KwAdapterUsage* other = new KwAdapterUsage();
    other->get_ref(nullptr);
    other->window = a->window;
    sw->charge(other);
    EXPECT_EQ(sw->windows_used.getReal(), 3);
    EXPECT_EQ(sw->heldWindows[a->window], a);
    sw->release(other);
    EXPECT_EQ(sw->heldWindows[a->window], a);
    EXPECT_EQ(sw->canServiceStartedJob(a, 0, 0), INT_MAX);
    EXPECT_EQ(sw->windows_used.getReal(), 2);
    other->rel_ref(nullptr);

    // A window's memory near the top of 64 bits, asked by a requirement of
    // four instances: a task takes one window and its memory, so the one
    // window serves one task, and the question is answered.
    KwSwitchAdapter* big = switch_adapter("sn1", 7, {1});
    big->memory = ~0ULL - 1;
    Node* one = node_of(1);
    Reqs four;
    four.add("sn_single", AdapterReq::US, AdapterReq::SHARED, 4);
    EXPECT_EQ(serve(*big, four, one, KwAdapter::WHEN_NOW), 1);
    for (Context* c : std::initializer_list<Context*>{nmu, two, three, one, sw, big})
        c->rel_ref("test");
}

// A usage a suspension gave back is taken again only with its own window:
// a free window it keeps, one another usage holds or the adapter no longer
// reports refuses it with nothing changed; an adapter manager routes the
// usage to its member. A plain adapter refuses while a not-shared usage
// holds it, and a not-shared usage while anything uses it.
TEST_F(AdapterCounts, ARestoredUsageTakesBackItsOwnWindowOrIsRefused)
{
    struct Row {
        const char* what;
        bool otherHoldsIt;     // another usage holds window 4 meanwhile
        bool windowGone;       // the adapter reports windows 9 and 11 only
        bool throughManager;
        int restored;
    } rows[] = {
        {"its window is free", false, false, false, 1},
        {"another usage holds its window", true, false, false, 0},
        {"its window is no longer reported", false, true, false, 0},
        {"through the adapter manager", false, false, true, 1},
        {"through the manager, window held", true, false, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KwSwitchAdapter* sw = switch_adapter("sn0", 7, {4, 9});
        KwAdapterManager* mgr = new KwAdapterManager();
        mgr->get_ref("test");
        mgr->init(string("mgr"));
        mgr->addMember(sw);
        KwAdapterUsage* mine = new KwAdapterUsage();
        mine->get_ref(nullptr);
        mine->adapterName = "sn0";
        mine->window = mine->window2 = 4;
        sw->charge(mine);
        sw->release(mine);
        ASSERT_EQ(sw->heldWindows.count(4), 0u);
        KwAdapterUsage* other = new KwAdapterUsage();
        other->get_ref(nullptr);
        other->window = other->window2 = 4;
        if (r.otherHoldsIt)
            sw->charge(other);
        if (r.windowGone) {
            sw->windowIds.clear();
            for (int w : {9, 11})
                sw->windowIds.insert(w);
        }
        const int usedBefore = sw->windows_used.getReal();
        KwAdapter& asked = r.throughManager ? static_cast<KwAdapter&>(*mgr) : *sw;
        EXPECT_EQ(asked.restoreWindows(mine), r.restored);
        EXPECT_EQ(mine->window, 4);
        EXPECT_EQ(mine->charged, r.restored);
        EXPECT_EQ(sw->windows_used.getReal(), usedBefore + r.restored);
        auto held = sw->heldWindows.find(4);
        if (r.restored) {
            EXPECT_TRUE(held != sw->heldWindows.end() && held->second == mine);
        } else if (r.otherHoldsIt) {
            EXPECT_TRUE(held != sw->heldWindows.end() && held->second == other);
        }
        // A charged usage is left as it is.
        if (r.restored) {
            EXPECT_EQ(asked.restoreWindows(mine), 1);
            EXPECT_EQ(sw->windows_used.getReal(), usedBefore + 1);
        }
        sw->release(mine);
        sw->release(other);
        mine->rel_ref(nullptr);
        other->rel_ref(nullptr);
        mgr->rel_ref("test");
        sw->rel_ref("test");
    }

    struct PlainRow {
        const char* what;
        bool heldNotShared, heldShared, restoredNotShared;
        int restored;
    } plain[] = {
        {"shared, unused adapter", false, false, false, 1},
        {"shared beside a shared usage", false, true, false, 1},
        {"shared beside a not-shared usage", true, false, false, 0},
        {"not shared beside a shared usage", false, true, true, 0},
        {"not shared, unused adapter", false, false, true, 1},
    };
    for (const PlainRow& r : plain) {
        SCOPED_TRACE(r.what);
        KwAdapter* en = new KwAdapter();
        en->get_ref("test");
        en->init(string("en0"));
        KwAdapterUsage* other = new KwAdapterUsage();
        other->get_ref(nullptr);
        other->exclusive = r.heldNotShared;
        if (r.heldNotShared || r.heldShared)
            en->charge(other);
        KwAdapterUsage* mine = new KwAdapterUsage();
        mine->get_ref(nullptr);
        mine->exclusive = r.restoredNotShared;
        const int usesBefore = en->useCount();
        EXPECT_EQ(en->restoreWindows(mine), r.restored);
        EXPECT_EQ(en->useCount(), usesBefore + r.restored);
        en->release(mine);
        en->release(other);
        mine->rel_ref(nullptr);
        other->rel_ref(nullptr);
        en->rel_ref("test");
    }
}

TEST(AdapterReports, AReportKeepsTheAdapterObjectsItNamesAgainWithWhatIsCountedOnThem)
{
    KwMachine* m = new KwMachine();
    m->get_ref("test");
    m->init(string("adp-report.example.com"));
    KwSwitchAdapter* sw = switch_adapter("sn0", 7, {4, 9});
    m->addAdapter(sw);
    KwAdapterUsage* u = new KwAdapterUsage();
    u->get_ref(nullptr);
    u->window = 4;
    sw->charge(u);

    // The daemon now reports sn0 with three windows, and a new adapter.
    KwMachine report;
    report.init(string("adp-report.example.com"));
    KwSwitchAdapter* fresh = switch_adapter("sn0", 7, {4, 9, 11});
    report.addAdapter(fresh);
    KwAdapter* en = new KwAdapter();
    en->init(string("en0"));
    report.addAdapter(en);
    datum d = {nullptr, 0};
    {
        KwStream out(&d, XDR_ENCODE);
        Element* const e = &report;
        ASSERT_TRUE(out.route(e));
    }
    {
        KwStream in(&d, XDR_DECODE);
        Element* self = m;
        ASSERT_TRUE(in.route(self));
    }
    free(d.dptr);
    ASSERT_EQ(m->adapterCount(), 2);
    UiList<KwAdapter>::cursor_t cur = nullptr;
    EXPECT_EQ(m->adapters().next(cur), sw);
    EXPECT_EQ(sw->windowIds.size(), 3);
    EXPECT_EQ(sw->windows_used.getReal(), 1);
    EXPECT_EQ(sw->heldWindows.count(4), 1u);
    KwAdapter* second = m->adapters().next(cur);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->adapterName().chars(), "en0");
    sw->release(u);
    u->rel_ref(nullptr);
    fresh->rel_ref("test");
    sw->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
