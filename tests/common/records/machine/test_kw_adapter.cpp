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
    r->rcxtBlocks = 8;

    // Two tasks booked in the plan: windows 4 and 9, each with half the
    // memory and the requirement's rCxt blocks; the plan is full, the real
    // amounts untouched.
    sw->cacheUsableWindows(1);
    KwAdapterUsage* u0 = sw->book(*r, nmu, 0, 0, nullptr);
    KwAdapterUsage* u1 = sw->book(*r, nmu, 1, 0, nullptr);
    ASSERT_NE(u0, nullptr);
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(u0->window, 4);
    EXPECT_EQ(u1->window, 9);
    EXPECT_EQ(u0->memory64, 500u);
    EXPECT_EQ(u0->rcxtBlocks, 8);
    EXPECT_EQ(u1->rcxtBlocks, 8);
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
// A usage a suspension gave back: it held window 4 of a switch adapter
// (windows 4 and 9, the member of a manager) and released it; another
// usage of window 4 is at hand.
struct GivenBackWindow {
    GivenBackWindow()
    {
        sw = switch_adapter("sn0", 7, {4, 9});
        mgr = new KwAdapterManager();
        mgr->get_ref("test");
        mgr->init(string("mgr"));
        mgr->addMember(sw);
        mine = new KwAdapterUsage();
        mine->get_ref(nullptr);
        mine->adapterName = "sn0";
        mine->window = mine->window2 = 4;
        sw->charge(mine);
        sw->release(mine);
        other = new KwAdapterUsage();
        other->get_ref(nullptr);
        other->window = other->window2 = 4;
    }
    ~GivenBackWindow()
    {
        sw->release(mine);
        sw->release(other);
        mine->rel_ref(nullptr);
        other->rel_ref(nullptr);
        mgr->rel_ref("test");
        sw->rel_ref("test");
    }
    // The adapter reports window 9 and those given only.
    void reportOnly(std::initializer_list<int> more)
    {
        sw->windowIds.clear();
        sw->windowIds.insert(9);
        for (int w : more)
            sw->windowIds.insert(w);
    }
    KwAdapter& asked(bool throughManager) { return throughManager ? static_cast<KwAdapter&>(*mgr) : *sw; }
    KwSwitchAdapter* sw;
    KwAdapterManager* mgr;
    KwAdapterUsage* mine;
    KwAdapterUsage* other;
};

// A plain adapter with another usage, shared or not, and a usage of the
// step, shared or not.
struct PlainUse {
    PlainUse(bool otherNotShared, bool mineNotShared)
    {
        en = new KwAdapter();
        en->get_ref("test");
        en->init(string("en0"));
        other = new KwAdapterUsage();
        other->get_ref(nullptr);
        other->exclusive = otherNotShared;
        mine = new KwAdapterUsage();
        mine->get_ref(nullptr);
        mine->exclusive = mineNotShared;
    }
    ~PlainUse()
    {
        en->resetRequirements();
        en->release(mine);
        en->release(other);
        mine->rel_ref(nullptr);
        other->rel_ref(nullptr);
        en->rel_ref("test");
    }
    KwAdapter* en;
    KwAdapterUsage* other;
    KwAdapterUsage* mine;
};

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
        GivenBackWindow g;
        KwSwitchAdapter* sw = g.sw;
        KwAdapterUsage *mine = g.mine, *other = g.other;
        ASSERT_EQ(sw->heldWindows.count(4), 0u);
        if (r.otherHoldsIt)
            sw->charge(other);
        if (r.windowGone)
            g.reportOnly({11});
        const int usedBefore = sw->windows_used.getReal();
        KwAdapter& asked = g.asked(r.throughManager);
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
        PlainUse p(r.heldNotShared, r.restoredNotShared);
        if (r.heldNotShared || r.heldShared)
            p.en->charge(p.other);
        const int usesBefore = p.en->useCount();
        EXPECT_EQ(p.en->restoreWindows(p.mine), r.restored);
        EXPECT_EQ(p.en->useCount(), usesBefore + r.restored);
    }
}

// A holder's share given back in the plan (a victim being suspended or
// ended) frees its window for a plan booking, which its test then finds
// fitting; kept in the requirement layer, or taken back into the plan,
// the holder refuses the booking's window again. Once the holder has
// released it, the booking's charge holds the window.
TEST_F(AdapterCounts, APlanBookingTakesTheWindowOfAHolderThePlanCountsAsGone)
{
    KwSwitchAdapter* sw = switch_adapter("sn0", 7, {4});
    NodeMachineUsage* nmu = new NodeMachineUsage();
    nmu->get_ref("test");
    Reqs reqs;
    AdapterReq* r = reqs.add("sn_single", AdapterReq::US, AdapterReq::SHARED);
    KwAdapterUsage* holder = new KwAdapterUsage();
    holder->get_ref(nullptr);
    holder->window = holder->window2 = 4;
    sw->charge(holder);
    auto move = [&](bool giveBack) {
        sw->resetRequirements();
        sw->addRequirement(*holder);
        if (giveBack)
            sw->giveBackVirtual();
        else
            sw->takeVirtual();
        sw->resetRequirements();
    };
    string why;
    EXPECT_EQ(sw->book(*r, nmu, 0, 0, &why), nullptr);
    EXPECT_NE(std::string(why.chars()).find("no usable window left"), std::string::npos);

    move(true);
    KwAdapterUsage* u = sw->book(*r, nmu, 0, 0, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->window, 4);
    EXPECT_EQ(sw->windows_used.getVirtual(), 1);
    EXPECT_EQ(sw->testUsage(u), 1);
    // The holder kept beside the booking wants the window.
    sw->resetRequirements();
    sw->addRequirement(*holder);
    EXPECT_EQ(sw->testUsage(u), 0);
    sw->resetRequirements();
    // Its share back in the plan, it holds the window there again.
    move(false);
    EXPECT_EQ(sw->testUsage(u), 0);
    move(true);
    EXPECT_EQ(sw->testUsage(u), 1);
    // A new plan knows nothing of the give-back.
    KwSwitchAdapter* next = switch_adapter("sn1", 7, {4});
    KwAdapterUsage* nextHolder = new KwAdapterUsage();
    nextHolder->get_ref(nullptr);
    nextHolder->window = nextHolder->window2 = 4;
    next->charge(nextHolder);
    next->resetRequirements();
    next->addRequirement(*nextHolder);
    next->giveBackVirtual();
    next->resetRequirements();
    next->resetVirtual(0);
    EXPECT_EQ(next->book(*r, nmu, 1, 0, nullptr), nullptr);
    next->release(nextHolder);
    nextHolder->rel_ref(nullptr);

    sw->release(holder);
    EXPECT_TRUE(sw->heldWindows.empty());
    sw->charge(u);
    EXPECT_EQ(u->window, 4);
    EXPECT_EQ(sw->heldWindows[4], u);
    EXPECT_EQ(sw->windows_used.getReal(), 1);
    sw->release(u);
    holder->rel_ref(nullptr);
    nmu->rel_ref("test");
    next->rel_ref("test");
    sw->rel_ref("test");
}

// A holder the plan counts as gone from a later space (a running step's
// end) frees its window for bookings from that space's time on: one that
// starts there or later takes it and counts it, one that starts earlier
// still finds it held, and a second booking from there finds it taken.
// Taking the share back, the holder's release and a new plan end the mark.
TEST_F(AdapterCounts, AWindowIsFreeInThePlanFromTheSpaceItsHolderIsGone)
{
    VirtualSpaceTable& vs = virtual_spaces();
    vs.setCount(3);
    vs.setStartTime(1, 1600);
    vs.setStartTime(2, 2200);
    vs.setCurrentRange(0, 2);
    KwSwitchAdapter* sw = switch_adapter("sn0", 7, {4});
    NodeMachineUsage* nmu = new NodeMachineUsage();
    nmu->get_ref("test");
    Reqs reqs;
    AdapterReq* r = reqs.add("sn_single", AdapterReq::US, AdapterReq::SHARED);
    KwAdapterUsage* holder = new KwAdapterUsage();
    holder->get_ref(nullptr);
    holder->window = holder->window2 = 4;
    sw->charge(holder);
    auto move = [&](bool giveBack, int from) {
        vs.setCurrentRange(from, 2);
        sw->resetRequirements();
        sw->addRequirement(*holder);
        if (giveBack)
            sw->giveBackVirtual();
        else
            sw->takeVirtual();
        sw->resetRequirements();
    };
    auto book_from = [&](int first) {
        vs.setCurrentRange(first, 2);
        sw->cacheUsableWindows(1);
        return sw->book(*r, nmu, 0, 0, nullptr);
    };
    move(true, 1);
    EXPECT_EQ(sw->windows_used.getVirtual(1), 0);
    EXPECT_EQ(book_from(0), nullptr);
    KwAdapterUsage* u = book_from(1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->window, 4);
    EXPECT_EQ(sw->windows_used.getVirtual(1), 1);
    EXPECT_EQ(sw->windows_used.getVirtual(2), 1);
    EXPECT_EQ(sw->testUsage(u), 1);
    EXPECT_EQ(book_from(2), nullptr);
    sw->unbook(u);

    // A later space frees it too; its share taken back, it is held again.
    move(true, 2);
    move(false, 1);
    EXPECT_EQ(book_from(1), nullptr);
    KwAdapterUsage* later = book_from(2);
    ASSERT_NE(later, nullptr);
    sw->unbook(later);
    move(false, 2);
    EXPECT_TRUE(sw->laterFreedWindows.empty());
    EXPECT_EQ(book_from(2), nullptr);

    // The holder's release, and a new plan, end the mark.
    move(true, 1);
    sw->release(holder);
    EXPECT_TRUE(sw->laterFreedWindows.empty());
    sw->charge(holder);
    move(true, 1);
    sw->resetVirtual(0);
    EXPECT_TRUE(sw->laterFreedWindows.empty());
    sw->release(holder);
    holder->rel_ref(nullptr);
    nmu->rel_ref("test");
    sw->rel_ref("test");
}

// The trial's test of a usage a suspended step gave back: it fits only on
// its own window, free in the plan and wanted by no holder kept; through
// the manager the member of its name answers. A plain adapter keeps its
// not-shared rule over the plan and the requirement layer.
TEST_F(AdapterCounts, TheTrialTestOfAGivenBackUsageWantsItsWindowFree)
{
    struct Row {
        const char* what;
        bool heldByOther, bookedByOther, wantedByHolderKept, reportedNoMore, throughManager;
        int fits;
    } rows[] = {
        {"its window is free", false, false, false, false, false, 1},
        {"another step holds its window", true, false, false, false, false, 0},
        {"a booking of the plan took its window", false, true, false, false, false, 0},
        {"a holder kept in the requirement layer wants it", false, false, true, false, false, 0},
        {"its window is no longer reported", false, false, false, true, false, 0},
        {"through the manager", false, false, false, false, true, 1},
        {"through the manager, window held", true, false, false, false, true, 0},
    };
    Reqs reqs;
    AdapterReq* r = reqs.add("sn_single", AdapterReq::US, AdapterReq::SHARED);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GivenBackWindow g;
        KwSwitchAdapter* sw = g.sw;
        KwAdapterUsage *mine = g.mine, *other = g.other;
        NodeMachineUsage* nmu = new NodeMachineUsage();
        nmu->get_ref("test");
        if (row.heldByOther)
            sw->charge(other);
        if (row.bookedByOther) {
            sw->cacheUsableWindows(1);
            ASSERT_NE(sw->book(*r, nmu, 0, 0, nullptr), nullptr);
        }
        if (row.wantedByHolderKept)
            sw->addRequirement(*other);
        if (row.reportedNoMore)
            g.reportOnly({});
        EXPECT_EQ(g.asked(row.throughManager).testUsage(mine), row.fits);
        sw->resetRequirements();
        sw->resetVirtual(0);
        nmu->rel_ref("test");
    }

    struct PlainRow {
        const char* what;
        bool mineNotShared, otherNotShared, otherKept;   // kept: in the requirement layer, else charged
        int fits;
    } plain[] = {
        {"shared beside a shared use", false, false, false, 1},
        {"shared beside a not-shared holder", false, true, false, 0},
        {"shared beside a not-shared holder kept", false, true, true, 0},
        {"not shared beside a shared use", true, false, false, 0},
        {"not shared beside a shared holder kept", true, false, true, 0},
    };
    for (const PlainRow& row : plain) {
        SCOPED_TRACE(row.what);
        PlainUse p(row.otherNotShared, row.mineNotShared);
        if (row.otherKept)
            p.en->addRequirement(*p.other);
        else
            p.en->charge(p.other);
        EXPECT_EQ(p.en->testUsage(p.mine), row.fits);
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
