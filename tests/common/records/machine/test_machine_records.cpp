// Stream forms of the machine records through memory streams: machine with
// adapters and resources, adapter kinds, requirements; and decodes of
// damaged or hostile input fail cleanly.
#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_resource.h"
#include "foundation/objects/machine_specs.h"
#include "foundation/wire/kw_stream.h"

namespace {

// Encodes one record element into a datum; decodes it into a new element.
struct Wire {
    // Starts empty; the encode in put leaves its buffer here for get to read, and the destructor
    // frees it.
    datum d = {nullptr, 0};
    ~Wire() { free(d.dptr); }
    int put(Element* e) {
        KwStream s(&d, XDR_ENCODE);
        // route gets a const pointer to encode from, while get hands it a plain one that the
        // decode fills in.
        Element* const c = e;
        return s.route(c);
    }
    // Reads the bytes that put left in d, so put has to run first; a failed decode comes back as
    // null.
    Element* get() {
        KwStream s(&d, XDR_DECODE);
        Element* e = nullptr;
        if (!s.route(e)) return nullptr;
        return e;
    }
};

template <class C>
C* roundTrip(Context* in) {
    // w frees the encoded bytes on return, so the caller compares a record that has outlived its
    // wire form.
    Wire w;
    if (!w.put(in)) return nullptr;
    Element* e = w.get();
    // The cast gives null when the decode made nothing or another class, so one null check in the
    // caller covers a failed encode, a failed decode and a wrong type.
    C* c = dynamic_cast<C*>(e);
    // This reference belongs to the caller, who must drop it with rel_ref.
    if (c) c->get_ref("test");
    return c;
}

TEST(MachineRecords, MachineRoundTripCarriesMembersAdaptersAndResources) {
    KwMachine* m = new KwMachine;
    m->get_ref("test");
    m->init(string("rt-node.example.com"));
    m->set_architecture(string("x86_64"));
    m->set_cpus(16);
    // 5000000000 needs more than 32 bits: cut to 32 it would come back as 705032704.
    m->set_disk(5000000000LL);
    // 1.25, like the 0.25 below, is an exact binary fraction, so an unchanged round trip gives
    // back an equal double.
    m->set_load_average(1.25);
    m->set_opsys(string("Linux"));
    m->append_feature(string("gpu"));
    m->append_feature(string("ssd"));
    m->append_pool(3);
    m->append_pool(7);
    m->append_step(string("s1.0"));
    m->set_real_memory(65536);
    m->set_hierarchical_level_delay(0.25);
    m->set_startd_state(string("Idle"));
    m->set_startd_kwversion(string("5.1.0"));
    m->set_total_real_memory(1LL << 40);
    m->set_level(string("level-2"));
    m->get_reservation_list()->insert(string("r1.3.r"));

    KwSwitchAdapter* sw = new KwSwitchAdapter;
    sw->init(string("ib0"));
    sw->network_type = "sn_single";
    // All eight bytes differ, so swapped halves or a reversed byte order would show in the
    // comparison.
    sw->networkId = 0x1122334455667788ULL;
    sw->windowIds.insert(4);
    sw->windowIds.insert(9);
    // The order of the addAdapter calls matters: the checks below expect the switch adapter, the
    // manager and the plain adapter in this order.
    m->addAdapter(sw);
    KwAdapterManager* mgr = new KwAdapterManager;
    mgr->init(string("aggr0"));
    KwSwitchAdapter* member = new KwSwitchAdapter;
    member->init(string("ib1"));
    member->networkId = 42;
    // ib1 belongs to the manager alone, so the machine counts three adapters, not four, and ib1
    // has to travel inside the manager's own form.
    mgr->addMember(member);
    m->addAdapter(mgr);
    KwAdapter* eth = new KwAdapter;
    eth->init(string("eth0"));
    eth->interfaceName = "eth0";
    eth->interfaceAddress = "10.0.0.5";
    m->addAdapter(eth);

    KwResource* r = new KwResource(string("ConsumableMemory"), 1ULL << 36);
    // The use is booked under a step name; after the decode both the peak and that step's amount
    // must read 1024.
    r->consume(1024, string("job.1.0"));
    m->addResource(r);

    KwMachine* back = roundTrip<KwMachine>(m);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name.chars(), "rt-node.example.com");
    EXPECT_STREQ(back->architecture.chars(), "x86_64");
    EXPECT_EQ(back->cpus, 16);
    EXPECT_EQ(back->disk, 5000000000LL);
    EXPECT_DOUBLE_EQ(back->load_average, 1.25);
    EXPECT_STREQ(back->opsys.chars(), "Linux");
    // The list sizes are asserted, not just expected, because indexing a list that came back short
    // would be invalid.
    ASSERT_EQ(back->featureList.size(), 2);
    EXPECT_STREQ(back->featureList[1].chars(), "ssd");
    ASSERT_EQ(back->poolList.size(), 2);
    EXPECT_EQ(back->poolList[1], 7);
    ASSERT_EQ(back->stepList.size(), 1);
    EXPECT_EQ(back->real_memory, 65536);
    EXPECT_DOUBLE_EQ(back->hierarchical_level_delay, 0.25);
    EXPECT_STREQ(back->startd_state.chars(), "Idle");
    EXPECT_STREQ(back->startd_kwversion.chars(), "5.1.0");
    EXPECT_EQ(back->total_real_memory, 1LL << 40);
    EXPECT_STREQ(back->level.chars(), "level-2");
    ASSERT_EQ(back->get_reservation_list()->size(), 1);
    // smt_state is not set above, so it is compared with the sender's value and not with a
    // literal.
    EXPECT_EQ(back->smt_state, m->smt_state);

    ASSERT_EQ(back->adapterCount(), 3);
    // A null cursor starts the walk and each next call moves it on, so a0, a1 and a2 follow the
    // order of insertion.
    UiList<KwAdapter>::cursor_t cur = nullptr;
    KwAdapter* a0 = back->adapters().next(cur);
    KwAdapter* a1 = back->adapters().next(cur);
    KwAdapter* a2 = back->adapters().next(cur);
    // The cast to the derived class shows that the decode rebuilt the right kind of adapter and
    // not just its base.
    KwSwitchAdapter* sw2 = dynamic_cast<KwSwitchAdapter*>(a0);
    ASSERT_NE(sw2, nullptr);
    EXPECT_EQ(sw2->networkId, 0x1122334455667788ULL);
    EXPECT_STREQ(sw2->networkType().chars(), "sn_single");
    ASSERT_EQ(sw2->windowIds.size(), 2);
    EXPECT_EQ(sw2->windowIds[1], 9);
    KwAdapterManager* mgr2 = dynamic_cast<KwAdapterManager*>(a1);
    ASSERT_NE(mgr2, nullptr);
    // A manager answers to its own type and also to the wider non-physical one.
    EXPECT_TRUE(mgr2->isType(KWT_ADAPTER_MANAGER));
    EXPECT_TRUE(mgr2->isType(KWT_NON_PHYSICAL_ADAPTER));
    ASSERT_EQ(mgr2->memberCount(), 1);
    ASSERT_NE(mgr2->memberByNetworkId(42), nullptr);
    EXPECT_STREQ(a2->adapterName().chars(), "eth0");
    // The lookup by interface name must return the very object in the list, not a copy.
    EXPECT_EQ(back->get_adapter_by_ifname(string("eth0")), a2);
    EXPECT_STREQ(a2->interfaceAddress.chars(), "10.0.0.5");

    KwResource* r2 = back->findResource("ConsumableMemory");
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->total, 1ULL << 36);
    EXPECT_EQ(r2->get_max_used(), 1024u);
    EXPECT_EQ(r2->amountUsedByStep(string("job.1.0")), 1024u);
    EXPECT_EQ(back->getResource("ConsumableMemory", 0), r2);

    back->rel_ref("test");
    m->rel_ref("test");
}

// What one task of a usage holds: every entry of the usage, shared over
// its tasks and rounded down; nothing for no task or another usage.
TEST(MachineRecords, ATaskHoldsAnEvenShareOfItsUsage) {
    KwResource r(string("licence"), 100);
    r.consume(10, string("job.1.0"));
    r.consume(5, string("job.1.0"));
    r.consume(7, string("job.2.0"));
    // job.1.0 holds 10 + 5 = 15 and the 7 of job.2.0 stays out of it: one task gets 15, four get
    // 15 / 4 = 3 each, sixteen get 0. Task counts of 0 and -2 give 0 rather than a division, and
    // job.3.0 has consumed nothing.
    struct Row {
        const char* usage;
        int tasks;
        unsigned long long each;
    } rows[] = {{"job.1.0", 1, 15}, {"job.1.0", 4, 3}, {"job.1.0", 16, 0},
                {"job.1.0", 0, 0},  {"job.1.0", -2, 0}, {"job.3.0", 2, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.usage) + " over " + std::to_string(row.tasks));
        EXPECT_EQ(r.amountUsedByTask(string(row.usage), row.tasks), row.each);
    }
}

TEST(MachineRecords, RequirementsRoundTrip) {
    AdapterReq* req = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US,
                                     AdapterReq::NOT_SHARED, 2, AdapterReq::HIGH);
    req->get_ref("test");
    AdapterReq* back = roundTrip<AdapterReq>(req);
    ASSERT_NE(back, nullptr);
    string f1, f2;
    // This line also fills f1, which the next check reads, so the two must stay in this order.
    EXPECT_STREQ(back->format(f2).chars(), req->format(f1).chars());
    // The instance count comes last in the text, although the constructor takes it before the
    // priority HIGH.
    EXPECT_STREQ(f1.chars(), "sn_single,MPI,US,NOT_SHARED,HIGH,instances=2");
    EXPECT_TRUE(back->isUS());
    back->rel_ref("test");
    req->rel_ref("test");

    KwResourceReq* rr = new KwResourceReq(string("ConsumableCpus"), 4, 3);
    rr->get_ref("test");
    // The id is set after construction and has to arrive with the name and the count.
    rr->set_mpl_id(2);
    KwResourceReq* rb = roundTrip<KwResourceReq>(rr);
    ASSERT_NE(rb, nullptr);
    EXPECT_STREQ(rb->name.chars(), "ConsumableCpus");
    EXPECT_EQ(rb->count, 4u);
    EXPECT_EQ(rb->mpl_id(), 2);
    rb->rel_ref("test");
    rr->rel_ref("test");
}

TEST(MachineRecords, ListSettersAndEdgeCases) {
    KwMachine* mp = new KwMachine;
    mp->get_ref("test");
    KwMachine& m = *mp;
    EXPECT_EQ(m.append_feature(string("gpu")), 0);   // new: no stanza code installed
    EXPECT_EQ(m.append_feature(string("gpu")), 1);   // already there once
    EXPECT_EQ(m.featureList.size(), 1);
    // Pools behave like features: a number already in the list is not added again.
    m.append_pool(3);
    m.append_pool(3);
    EXPECT_EQ(m.poolList.size(), 1);
    // Steps are kept as often as they are appended, unlike features and pools.
    m.append_step(string("a"));
    m.append_step(string("a"));
    EXPECT_EQ(m.stepList.size(), 2);
    // A null list empties the steps; it is not ignored.
    m.set_step_list(nullptr);
    EXPECT_EQ(m.stepList.size(), 0);

    SimpleVector<string> names;
    names.insert(string("x"));
    names.insert(string("y"));
    Element* list = Element::allocate_array(KWT_STRING, &names);
    // The set replaces what was there, so gpu goes and x and y remain.
    m.set_feature_list(list);
    EXPECT_EQ(m.featureList.size(), 2);
    // Appending a whole list does not drop duplicates as append_feature does: x and y come in
    // again and 2 becomes 4.
    m.append_feature_list(list);
    EXPECT_EQ(m.featureList.size(), 4);
    // list was usable again after set_feature_list, so the setters do not take it over; the test
    // releases it once, after the last use.
    list->deallocate();

    // Zero, negative and NaN delays are all stored as 0. NaN needs care in the setter: each
    // ordered comparison with it is false, so a bare test for d < 0 would let it through.
    for (double d : {-1.5, 0.0, std::nan("")}) {
        m.set_hierarchical_level_delay(d);
        EXPECT_EQ(m.hierarchical_level_delay, 0.0);
    }
    m.set_hierarchical_level_delay(0.25);
    EXPECT_EQ(m.hierarchical_level_delay, 0.25);

    EXPECT_EQ(m.reInit(), 0);   // no default machine yet
    EXPECT_FALSE(m.default_is_initialized());
    mp->rel_ref("test");
}

TEST(MachineRecords, ExpressionVariablesByName) {
    KwMachine* m = new KwMachine;
    m->get_ref("test");
    m->init(string("vars"));
    m->set_load_average(0.5);
    m->set_architecture(string("x86_64"));
    m->append_pool(4);
    // Each name is a variable that fetch computes from the record: a double prints with six
    // decimals, so 0.5 reads 0.500000, and the single pool 4 reads as plain 4.
    struct { const char* name; const char* text; } cases[] = {
        {"LoadAvg", "0.500000"}, {"arch", "x86_64"}, {"MACHINE", "vars"}, {"Pool", "4"},
    };
    for (auto& c : cases) {
        Element* e = m->fetch(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        string t;
        EXPECT_STREQ(e->to_string(t).chars(), c.text) << c.name;
        // Each fetch hands over an element that the caller must deallocate.
        e->deallocate();
    }
    double d = 0;
    Element* e = m->fetch("LoadAvg");
    EXPECT_TRUE(e->to_float(d));
    EXPECT_EQ(d, 0.5);
    e->deallocate();
    // An unknown name gives null, so there is nothing to release here.
    EXPECT_EQ(m->fetch("NoSuchVariable"), nullptr);
    m->rel_ref("test");
}

// Stanza creation counted through the configuration code's hook.
int stanzasMade = 0;
std::vector<KwConfig*> stanzasHeld;   // stands in for the configuration tree holding them
// Ignores the name and the number and makes a new stanza on each call, so the counter shows how
// often the record asked for one. The stanza leaves here with two references.
KwConfig* countStanza(const string&, int) {
    ++stanzasMade;
    KwConfig* c = new KwConfig;
    c->get_ref("stanza");   // the record's own
    stanzasHeld.push_back(c);
    c->get_ref("caller");   // the one handed back
    return c;
}

TEST(MachineRecords, AppendPoolCreatesTheStanzaOnce) {
    // The hook is static and shared by all machines, so it is put back below;
    // ListSettersAndEdgeCases relies on no hook being set when it expects 0 for a new feature.
    KwMachine::StanzaFcn saved = KwMachine::add_stanza_fcn;
    KwMachine::add_stanza_fcn = countStanza;
    KwMachine* m = new KwMachine;
    m->get_ref("test");
    stanzasMade = 0;
    m->append_pool(3);
    m->append_pool(3);
    // The second append finds pool 3 in the list and never reaches the hook.
    EXPECT_EQ(stanzasMade, 1);
    EXPECT_EQ(m->append_feature(string("f")), 1);   // rel_ref leaves the stanza's own
    KwMachine::add_stanza_fcn = saved;
    m->rel_ref("test");
    // Drops the last reference of both stanzas, the one for the pool and the one for the feature,
    // after the machine is gone.
    for (KwConfig* c : stanzasHeld) c->rel_ref("stanza");
    stanzasHeld.clear();
}

// Writes the element tag of a machine record, then the given items.
std::vector<int> machineHeader() { return {KWT_CONTEXT, KWT_MACHINE}; }

// Lays the words out as XDR does, four bytes each with the high byte first, so 8 becomes 00 00 00
// 08, and decodes them as one element. Returns route's result; out may be set even on failure, and
// then the caller has to release it.
int decodeRaw(const std::vector<int>& words, Element*& out) {
    datum d;
    d.dsize = static_cast<int>(words.size() * 4);
    // malloc(0) may return null, so an empty word list still gets one byte.
    d.dptr = static_cast<char*>(malloc(d.dsize ? d.dsize : 1));
    for (size_t i = 0; i < words.size(); ++i) {
        unsigned int w = htonl(static_cast<unsigned int>(words[i]));
        std::memcpy(d.dptr + 4 * i, &w, 4);
    }
    int ok;
    {
        // The stream lives in its own scope so that it is gone before the buffer it reads is
        // freed.
        KwStream s(&d, XDR_DECODE);
        // Starting from null, whatever out holds afterwards was made by this decode.
        out = nullptr;
        ok = s.route(out);
    }
    free(d.dptr);
    return ok;
}

TEST(MachineRecords, HostileCountsFailCleanly) {
    // Each row follows the machine header and is read as item tag, value type, value. The string
    // row gives a length of 1 and one word holding that byte and three of padding. The row with
    // the wrong element is well formed in itself: a complete, empty machine stands where the one
    // adapter should be, so only a check of its type can refuse it.
    struct { const char* what; std::vector<int> items; } cases[] = {
        {"negative adapter count", {KWS_MACHINE_ADAPTERS, KWT_INTEGER, -1, KWS_END_OF_PAIRS}},
        {"huge adapter count", {KWS_MACHINE_ADAPTERS, KWT_INTEGER, 0x7fffffff, KWS_END_OF_PAIRS}},
        {"adapter count beyond the bound", {KWS_MACHINE_ADAPTERS, KWT_INTEGER, KwMachine::MAX_ROUTED_ADAPTERS + 1}},
        {"count given as a string", {KWS_MACHINE_ADAPTERS, KWT_STRING, 1, 0x41000000}},
        {"promised adapters missing", {KWS_MACHINE_ADAPTERS, KWT_INTEGER, 3, KWS_END_OF_PAIRS}},
        {"resource count negative", {MS_MACHINE_RESOURCES, KWT_INTEGER, -5, KWS_END_OF_PAIRS}},
        {"a machine where an adapter belongs",
         {KWS_MACHINE_ADAPTERS, KWT_INTEGER, 1, KWT_CONTEXT, KWT_MACHINE, KWS_END_OF_PAIRS, KWS_END_OF_PAIRS}},
        {"truncated after the number", {KWS_MACHINE_CPUS}},
    };
    for (auto& c : cases) {
        std::vector<int> words = machineHeader();
        words.insert(words.end(), c.items.begin(), c.items.end());
        Element* e = nullptr;
        EXPECT_EQ(decodeRaw(words, e), 0) << c.what;
        // A failed decode may still leave a partly filled record. It holds no reference yet, so
        // taking one and dropping it releases the record.
        if (e) {
            Context* ctx = dynamic_cast<Context*>(e);
            ASSERT_NE(ctx, nullptr);
            ctx->get_ref("test");
            ctx->rel_ref("test");
        }
    }
}

TEST(MachineRecords, RandomDamageNeverCrashes) {
    // A valid machine form with words overwritten at random: every decode
    // either succeeds or fails, and releases what it made.
    KwMachine* m = new KwMachine;
    m->get_ref("test");
    m->init(string("damage"));
    m->append_feature(string("f1"));
    KwSwitchAdapter* sw = new KwSwitchAdapter;
    sw->windowIds.insert(1);
    m->addAdapter(sw);
    m->addResource(new KwResource(string("r"), 10));
    datum d = {nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        Element* const e = m;
        ASSERT_EQ(enc.route(e), 1);
    }
    // From here on only the encoded bytes are used.
    m->rel_ref("test");
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    unsigned int seed = 12345;
    // The form consists of four-byte units, so damage is aimed at whole words: counts, tags,
    // lengths or values.
    int words = d.dsize / 4;
    char* copy = static_cast<char*>(malloc(d.dsize));
    for (int round = 0; round < 400; ++round) {
        // Each round starts from the intact form, so at most three words are damaged at a time and
        // nothing builds up.
        std::memcpy(copy, d.dptr, d.dsize);
        for (int k = 0; k < 3; ++k) {
            int w = static_cast<int>(rand_r(&seed) % words);
            unsigned int v = static_cast<unsigned int>(rand_r(&seed));
            if (round % 2) v = htonl(v % 64);   // small values: plausible counts and tags
            std::memcpy(copy + 4 * w, &v, 4);
        }
        // c only borrows copy, which the next round reuses; it is freed once after the loop.
        datum c = {copy, d.dsize};
        KwStream dec(&c, XDR_DECODE);
        Element* e = nullptr;
        dec.route(e);
        // A Context is released through its reference count, other elements through deallocate.
        // The cast of a null e gives null too, so a decode that made nothing falls through both
        // branches.
        if (Context* ctx = dynamic_cast<Context*>(e)) {
            ctx->get_ref("test");
            ctx->rel_ref("test");
        } else if (e) {
            e->deallocate();
        }
    }
    free(copy);
    free(d.dptr);
}

TEST(MachineRecords, UnknownItemsAreSkipped) {
    // An item this program does not know (a string under 25160) is read and
    // dropped; the known ones still arrive.
    std::vector<int> words = machineHeader();
    // The unknown item is a string of length 2, whose bytes fill one word with two of padding. The
    // decoder must use up the value by its type: otherwise it would take the length or the text
    // for the next tag and lose the cpus item.
    words.insert(words.end(), {25160, KWT_STRING, 2, 0x68690000, KWS_MACHINE_CPUS, KWT_INTEGER, 8,
                               KWS_END_OF_PAIRS});
    Element* e = nullptr;
    ASSERT_EQ(decodeRaw(words, e), 1);
    KwMachine* m = dynamic_cast<KwMachine*>(e);
    ASSERT_NE(m, nullptr);
    m->get_ref("test");
    EXPECT_EQ(m->cpus, 8);
    m->rel_ref("test");
}

}  // namespace
