// The attribute forms of the machine-side records held fixed: for each
// record with set values, the bytes of its stream form, what fetch answers
// for every number around its items, and what insert makes of values of
// each kind. Each form is kept as its size and a 64-bit FNV-1a hash; a
// change of any byte, any answer or any stored value shows here.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/objects/machine_specs.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "records/machine/adapter_req.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/qx_partition.h"

namespace {

// Running hash and byte count over whatever is added. Only the joined bytes count, not where one
// add ends and the next begins: adding "a" then "b" gives the same result as adding "ab". Callers
// that build text therefore put their own separators, such as ":" and ";", into it.
struct Digest {
    uint64_t h = 1469598103934665603ULL;
    size_t n = 0;
    void add(const void* p, size_t len) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < len; ++i) {
            h ^= b[i];
            h *= 1099511628211ULL;
        }
        n += len;
    }
    void add(const std::string& s) { add(s.data(), s.size()); }
    std::string text() const {
        char buf[64];
        // The size is decimal and the hash is padded to 16 hex digits, the layout of the strings
        // in kForms, such as "48:dc875d826a6ca26a". The longest result, 20 digits, a colon and 16
        // digits, fits the buffer.
        snprintf(buf, sizeof buf, "%zu:%016llx", n, static_cast<unsigned long long>(h));
        return buf;
    }
};

// "<type>[/<item type>x<count>]=<text>" of an element, or "-" for none.
std::string describe(Element* e) {
    if (!e) return "-";
    std::string out = std::to_string(e->type());
    // Item type and count are part of the text because the values alone do not settle them: an
    // array of the text "5" and an array of the integer 5 could print alike.
    if (ArrayElement* a = dynamic_cast<ArrayElement*>(e))
        out += "/" + std::to_string(a->elementType()) + "x" + std::to_string(a->count());
    string t;
    out += "=";
    out += e->to_string(t).chars();
    return out;
}

// Digest of the bytes a record routes into an encoding stream. On failure the returned words can
// match no size and hash pair, so the caller's comparison fails with a readable reason.
std::string encoded(Context* c) {
    datum d = {nullptr, 0};
    Digest g;
    {
        // The stream lives in its own block, so it is destroyed before d is read and hashed.
        KwStream s(&d, XDR_ENCODE);
        // A const pointer cannot bind to an Element*&, the kind of argument the decoding calls
        // further down pass, so this call cannot replace the pointer.
        Element* const e = c;
        if (!s.route(e)) return "encode failed";
    }
    g.add(d.dptr, d.dsize);
    // The buffer the stream left in d belongs to the caller and is released with free, as after
    // every round trip below.
    free(d.dptr);
    return g.text();
}

// The numbers each probe walks: every item number of the machine side and
// a few on each side of each group.
std::vector<int> probeNumbers() {
    std::vector<int> v;
    // Both ends of each pair are included, which makes 1196 numbers in total. They are walked in
    // ascending order, and the digests depend on that order; widening a range changes a kept form
    // only if some record answers for one of the added numbers.
    const int ranges[][2] = {{17030, 17090}, {25000, 25170}, {26000, 26120}, {27000, 27220},
                             {28000, 28310}, {29000, 29310}};
    for (auto& r : ranges)
        for (int n = r[0]; n <= r[1]; ++n) v.push_back(n);
    return v;
}

// Digest of one "number:description;" entry for each probe number that gets an answer. Numbers
// without an answer leave no trace, so a number that starts or stops answering changes the size as
// well as the hash.
std::string fetched(Context* c) {
    Digest g;
    for (int n : probeNumbers()) {
        Element* e = c->fetch(ms_spec(n));
        if (!e) continue;
        g.add(std::to_string(n) + ":" + describe(e) + ";");
        // What fetch answers is the caller's to release.
        e->deallocate();
    }
    return g.text();
}

// Values of every kind an insert may be handed.
std::vector<Element*> probeValues() {
    // Builds ten new elements on each call, since insert uses up what it is given. The position in
    // this list is the k written into the insert and decode digests, so reordering the list or
    // adding to it changes those forms for the records in kForms.
    Vector<string> texts;
    texts.insert(string("a"));
    texts.insert(string("b"));
    Vector<int> ints;
    ints.insert(1);
    ints.insert(-2);
    Vector<string> digits;
    digits.insert(string("12"));
    digits.insert(string("34"));
    Vector<string> none;
    return {Element::allocate_int(7),
            Element::allocate_int(-1),
            Element::allocate_int64(1LL << 40),
            Element::allocate_float(2.75),
            Element::allocate_string(string("s")),
            Element::allocate_string(string("99")),
            Element::allocate_array(KWT_STRING, &texts),
            Element::allocate_array(KWT_INTEGER, &ints),
            Element::allocate_array(KWT_STRING, &digits),
            Element::allocate_array(KWT_STRING, &none)};
}

// The numbers fetch answers for on a record from make().
std::vector<int> itemNumbers(const std::function<Context*()>& make) {
    // make() returns a newly built record. The reference taken here keeps it alive through the
    // probes, and the matching rel_ref lets it go.
    Context* first = make();
    first->get_ref("test");
    std::vector<int> numbers;
    for (int n : probeNumbers()) {
        Element* e = first->fetch(ms_spec(n));
        if (e) numbers.push_back(n);
        if (e) e->deallocate();
    }
    first->rel_ref("test");
    return numbers;
}

// For each number fetch answers and each probe value: the insert's result
// and what fetch answers afterwards, on a fresh record each time.
std::string inserted(const std::function<Context*()>& make) {
    // Each entry reads "number/k:result:description;". A refused value shows as result 0 with the
    // old field value behind it, so the digest covers both the refusal and the fact that the field
    // kept its content.
    Digest g;
    for (int n : itemNumbers(make)) {
        std::vector<Element*> values = probeValues();
        for (size_t k = 0; k < values.size(); ++k) {
            // An insert changes the record, so reusing one would make each answer depend on the
            // values tried before it.
            Context* c = make();
            c->get_ref("test");
            // The value now belongs to insert, whether it is accepted or refused, so it is not
            // deallocated here. decoded() below differs: encoding leaves the value with the
            // caller.
            int rc = c->insert(ms_spec(n), values[k]);
            Element* after = c->fetch(ms_spec(n));
            g.add(std::to_string(n) + "/" + std::to_string(k) + ":" + std::to_string(rc) + ":" +
                  describe(after) + ";");
            if (after) after->deallocate();
            c->rel_ref("test");
        }
    }
    return g.text();
}

Context* adapterReq() {
    AdapterReq* r = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::NOT_SHARED, 2,
                                   AdapterReq::HIGH);
    r->comm = "comm0";
    return r;
}

Context* clusterInfo() {
    ClusterInfo* c = new ClusterInfo;
    c->scheduling_cluster = "east";
    c->submitting_cluster = "west";
    c->sending_cluster = "north";
    c->requested_cluster = "south";
    c->cmd_cluster = "cmdc";
    c->cmd_host = "cmdh";
    c->jobid_schedd = "jqd1";
    c->schedd_host = "jqd2";
    c->submitting_user = "ann";
    c->metric_request = 1;
    // A negative number, so the kept forms cover the sign as well.
    c->transfer_request = -3;
    c->requested_clusters.insert(string("a"));
    c->requested_clusters.insert(string("b"));
    c->outbound_schedds.insert(string("o1"));
    c->schedd_history.insert(string("h1"));
    return c;
}

// Sets the fields common to the adapter kinds. It takes the base type, so plain adapters, switch
// adapters and the adapter manager can share it.
void fillAdapter(KwAdapter* a, const char* n) {
    a->init(string(n));
    a->network_type = "ethernet";
    a->interfaceName = "if-" + string(n);
    a->interfaceAddress = "10.0.0.9";
    a->netmask = "255.0.0.0";
    a->commInterface = "comm";
    // The highest and lowest of the 64 bits are set. Cut to 32 bits this would become 1, and read
    // as signed it would be negative, so either change would show.
    a->memory = 0x8000000000000001ULL;
}

// Returns the concrete type because addMember and addAdapter are handed it directly; kForms wraps
// it in a lambda that casts to Context*.
KwSwitchAdapter* switchAdapter(const char* n, unsigned long long id) {
    KwSwitchAdapter* a = new KwSwitchAdapter;
    fillAdapter(a, n);
    a->networkId = id;
    a->lid = 12;
    a->windowCount = 3;
    a->windowIds.insert(4);
    a->windowIds.insert(-9);
    a->ready = 1;
    return a;
}

Context* plainAdapter() {
    KwAdapter* a = new KwAdapter;
    fillAdapter(a, "eth0");
    return a;
}

Context* adapterManager() {
    KwAdapterManager* m = new KwAdapterManager;
    fillAdapter(m, "aggr0");
    m->addMember(switchAdapter("ib1", 42));
    m->addMember(switchAdapter("ib2", 43));
    return m;
}

Context* mcluster() {
    KwMCluster* c = new KwMCluster;
    c->name = "mc1";
    c->setFlags(5);
    c->cmName = "cm.example";
    c->inbound_hosts.insert(string("in1"));
    c->outbound_hosts.insert(string("out1"));
    c->outbound_hosts.insert(string("out2"));
    c->ssl = 1;
    return c;
}

Context* mclusterUsage() {
    KwMClusterUsage* u = new KwMClusterUsage;
    u->inbound_hosts.insert(string("h1"));
    return u;
}

Context* cluster() {
    KwCluster* c = new KwCluster;
    c->name = "local";
    c->multiclusterIndicator = 1;
    Vector<unsigned long long> ids;
    ids.insert(7);
    // The largest unsigned 64-bit value, which would print as -1 if it passed through a signed
    // type.
    ids.insert(18446744073709551615ULL);
    c->setNetworkIds(ids);
    c->schedulerType = 2;
    c->preemptionSupport = 1;
    return c;
}

Context* resource() {
    // 1ULL << 36 is 68719476736, more than 32 bits can hold.
    KwResource* r = new KwResource(string("ConsumableMemory"), 1ULL << 36);
    r->flags = 3;
    r->consume(1024, string("job.1.0"));
    r->consume(10, string("job.2.0"));
    return r;
}

Context* resourceReq() {
    KwResourceReq* r = new KwResourceReq(string("ConsumableCpus"), 4, 3);
    // The refused 5000 in TolerantRulesOfTheMachineSide expects fetch to go on answering this 2,
    // so the two must change together.
    r->set_mpl_id(2);
    return r;
}

Context* adapterUsage() {
    KwAdapterUsage* u = new KwAdapterUsage;
    u->instance = 1;
    u->adapterName = "ib0";
    u->protocol = "MPI";
    u->commMode = KwAdapterUsage::MODE_IP;
    u->exclusive = 1;
    u->interfaceAddress = "10.2.0.1";
    u->netmask = "255.255.0.0";
    u->window = 17;
    u->window2 = 18;
    // This is 4294967280, above the largest signed 32-bit value. The oversized-amount case in
    // TolerantRulesOfTheMachineSide expects exactly this number to remain.
    u->memory32 = 0xfffffff0u;
    u->memory64 = 1ULL << 33;
    u->networkId = 99;
    u->rcxtBlocks = 6;
    return u;
}

Context* nodeMachineUsage() {
    NodeMachineUsage* u = new NodeMachineUsage;
    u->count = 2;
    u->address = "10.1.0.7";
    u->netmask = "255.255.0.0";
    u->virtualIp = "10.9.9.9";
    u->virtualNodeName = "vn";
    BitArray cpus(8, 0);
    cpus.set(1);
    cpus.set(2);
    CpuUsage* cu = new CpuUsage(cpus);
    SimpleVector<int> mcms;
    mcms.insert(0);
    cu->addMcmIds(mcms);
    u->addCpuUsage(cu);
    // Drops this function's hold on the CPU usage once u has been given it. Done before
    // addCpuUsage, this could destroy the object while it is still needed.
    cu->rel_ref(nullptr);
    KwAdapter* a = new KwAdapter;
    a->init(string("ib0"));
    KwAdapterUsage* au = new KwAdapterUsage;
    au->adapterName = "ib0";
    au->window = 3;
    u->addAdapter(*a, au);
    return u;
}

Context* size3d() { return new Size3D(2, 3, 4); }

QxPortConnection* portConnection(int to) {
    QxPortConnection* p = new QxPortConnection;
    p->toPort = to;
    // The two ports always differ, for example 5 and 6, so swapping them in the stream or in the
    // item numbers changes a form.
    p->fromPort = to + 1;
    p->partitionId = "P1";
    p->partitionState = QX_PARTITION_BUSY;
    return p;
}

QxSwitch* qxSwitch(const char* id) {
    QxSwitch* sw = new QxSwitch;
    sw->id = id;
    sw->state = 1;
    sw->bpId = "R000";
    sw->dimension = QX_DIM_Y;
    ContextList<QxPortConnection>::cursor_t c = nullptr;
    sw->portConnectionList.insert_last(portConnection(2), c);
    return sw;
}

Context* portConnectionRecord() { return portConnection(5); }
Context* switchRecord() { return qxSwitch("Y_R000"); }

Context* partition() {
    QxPartition* p = new QxPartition;
    p->id = "RMP01";
    p->state = QX_PARTITION_READY;
    p->bpIds.insert(string("R000"));
    p->wireIds.insert(string("W1"));
    p->nodeCardIds.insert(string("N1"));
    p->users.insert(string("bob"));
    p->connection = QX_TORUS;
    p->nodeMode = 1;
    p->owner = "bob";
    // The image names set in this function all differ from one another, so an exchange of two of
    // these fields is visible in the digests.
    p->MloaderImage = "ml";
    p->OstrelImage = "bl";
    p->LinuxImage = "li";
    p->RamDiskImage = "rd";
    p->description = "desc";
    p->small = 1;
    p->size = 1024;
    p->shape = Size3D(1, 2, 1);
    p->ionodeCount = 8;
    p->CnLoadImage = "cn";
    p->IoLoadImage = "io";
    p->ionodeIds.insert(string("J00"));
    p->partitionType = QX_HTC_LINUX_SMP;
    p->linuxSmpMloaderImage = "lml";
    p->linuxSmpCnLoadImage = "lcn";
    p->linuxSmpIoLoadImage = "lio";
    ContextList<QxSwitch>::cursor_t c = nullptr;
    p->switchList.insert_last(qxSwitch("X_R000"), c);
    return p;
}

Context* machine() {
    KwMachine* m = new KwMachine;
    m->init(string("forms.example.com"));
    m->set_architecture(string("x86_64"));
    // The refused text "8" in TolerantRulesOfTheMachineSide expects this 16 to stay in place.
    m->set_cpus(16);
    m->set_disk(5000000000LL);
    // The fractions used in this record (1.25, 2.5, 0.25) are exact in binary, so rounding does
    // not blur the kept bytes and text.
    m->set_load_average(1.25);
    m->set_machine_speed(2.5);
    m->set_opsys(string("Linux"));
    m->append_feature(string("gpu"));
    m->append_pool(3);
    m->append_step(string("s1.0"));
    m->set_real_memory(65536);
    m->set_hierarchical_level_delay(0.25);
    m->set_startd_state(string("Idle"));
    m->set_startd_kwversion(string("5.1.0"));
    m->set_total_real_memory(1LL << 40);
    m->set_level(string("level-2"));
    m->get_reservation_list()->insert(string("r1.3.r"));
    m->addAdapter(switchAdapter("ib0", 0x1122334455667788ULL));
    KwAdapter* eth = new KwAdapter;
    fillAdapter(eth, "eth0");
    m->addAdapter(eth);
    m->addResource(new KwResource(string("ConsumableCpus"), 8));
    return m;
}

// For each number fetch answers and each probe value (and a record where
// a plain value belongs): whether a stream holding only that item decodes,
// and what fetch answers on the decoded record.
std::string decoded(const std::function<Context*()>& make) {
    Digest g;
    Context* model = make();
    model->get_ref("test");
    // The sub type tells the decoder which kind of record to build. It is read from a sample
    // record, which is then no longer needed.
    int subType = model->sub_type();
    model->rel_ref("test");
    for (int n : itemNumbers(make)) {
        std::vector<Element*> values = probeValues();
        // This adds k = 10, a whole record offered where a field expects a plain value. inserted()
        // does not try this one.
        values.push_back(new Size3D(1, 1, 1));
        for (size_t k = 0; k < values.size(); ++k) {
            datum d = {nullptr, 0};
            {
                KwStream s(&d, XDR_ENCODE);
                // The smallest stream of a record, written by hand: context tag, sub type, one
                // item number with its value, then the end marker. The order must match what the
                // decoder reads.
                int tag = KWT_CONTEXT, sub = subType, num = n, end = KWS_END_OF_PAIRS;
                Element* const v = values[k];
                s.route(tag);
                s.route(sub);
                s.route(num);
                s.route(v);
                s.route(end);
            }
            // A record is counted by references, so taking one and releasing it frees it; the
            // other elements are deallocated directly.
            if (Context* c = dynamic_cast<Context*>(values[k])) {
                c->get_ref("test");
                c->rel_ref("test");
            } else {
                values[k]->deallocate();
            }
            // Starts as null, so decoding has to create the record. The fetch below then shows
            // either the decoded item or the value a new record starts with.
            Element* e = nullptr;
            int rc;
            {
                KwStream s(&d, XDR_DECODE);
                rc = s.route(e);
            }
            free(d.dptr);
            // Stays "none" when decoding yields no record, which keeps that outcome apart from
            // "-", a record whose fetch gave no answer.
            std::string text = "none";
            if (Context* c = dynamic_cast<Context*>(e)) {
                c->get_ref("test");
                Element* after = c->fetch(ms_spec(n));
                text = describe(after);
                if (after) after->deallocate();
                c->rel_ref("test");
            } else if (e) {
                e->deallocate();
            }
            g.add(std::to_string(n) + "/" + std::to_string(k) + ":" + std::to_string(rc) + ":" + text + ";");
        }
    }
    return g.text();
}

// One record kind and its four expected digests. make is called many times and has to return a new
// record with the same content each time, or the digests would not be repeatable.
struct Form {
    const char* record;
    Context* (*make)();
    const char* encode;
    const char* fetch;
    const char* insert;
    const char* decode;
};

// The size helps to read a mismatch: a new size means entries or bytes were added, lost or
// resized, while the same size with another hash means content changed in place. Size3D(2, 3, 4)
// has a fetch form of 33 bytes, three entries of 11: a five-digit number, a colon, a two-digit
// type, "=", one digit and ";".
const Form kForms[] = {
    {"AdapterReq", adapterReq,
     "132:e97b83ea9f4c77d5", "102:036ace717db4de13", "1320:0a2492eb79ecfa0b",
     "1309:3f42dfebe437886a"},
    {"ClusterInfo", clusterInfo,
     "284:b1e963e1dedbfe31", "221:c0328411407bba08", "2848:77f5fa9a67221a26",
     "2796:53fae0b0ff578711"},
    {"KwAdapter", plainAdapter,
     "156:21ae6bf80e2e56e8", "153:6881d79661273189", "1766:d9a4b875e583105a",
     "1471:5e1f4d4ec8334cb2"},
    {"KwSwitchAdapter", [] { return static_cast<Context*>(switchAdapter("ib0", 5)); },
     "244:06efdc34e4ac6752", "229:628ae2b812b814c6", "2749:3c6d484b4cac6531",
     "2566:a9149d5c7ae23b35"},
    {"KwAdapterManager", adapterManager,
     "660:368be5d1bfc7b2da", "166:a4e7feca48a6af68", "1932:4b538b567d1e0e0d",
     "1637:ff81e1ad7151a68e"},
    {"KwMCluster", mcluster,
     "264:14e433757fcaf314", "233:eaf5ed4b8fd04a55", "3091:71fe7873bf3e6d0b",
     "3270:84f1d45457603ea7"},
    {"KwMClusterUsage", mclusterUsage,
     "36:566caa2890997ad1", "18:6d16fedbae6cc554", "239:96f47752717e0ed6",
     "260:0af3ef69f5a27f56"},
    {"KwCluster", cluster,
     "284:288d506a83560b0d", "246:86985671717bf06b", "3253:c131e46ddcd1c20a",
     "3407:73028bfc27b19c65"},
    {"KwResource", resource,
     "180:d53da2f5ffe959ef", "107:a9c438290f60018c", "1230:ed62a2317b1f083d",
     "1062:29400c03aa786ac4"},
    {"KwResourceReq", resourceReq,
     "68:0b5f54d7bd071145", "47:0e08c9fbe2183af6", "578:080b49d50fda0896",
     "514:724aa237fcbb4b7a"},
    {"KwAdapterUsage", adapterUsage,
     "208:f847748e461817c1", "198:f8f810b35b262304", "2473:522d6e7f615c0863",
     "2365:4c15667a6bc66e84"},
    {"NodeMachineUsage", nodeMachineUsage,
     "524:87722192f9b68d64", "91:c5667f1688ac7436", "1105:b9e0111c9875d029",
     "965:d504cb4e09415784"},
    {"Size3D", size3d,
     "48:dc875d826a6ca26a", "33:dbed1024bcac7e41", "453:97f46e1ffbc52a19",
     "501:4b1779b0216076e3"},
    {"QxPortConnection", portConnectionRecord,
     "64:2d84bd79c5f06f40", "45:6ee3b5fab3883f25", "612:9533a1443eb27ef4",
     "659:d0ed151aaa67639c"},
    {"QxSwitch", switchRecord,
     "232:48d3ddd588342a6f", "52:37aa1f770b56ccbd", "668:301c2937cf8a2413",
     "650:d00e5737b79244c7"},
    {"QxPartition", partition,
     "800:708960b6e55271ee", "327:ab3968e4bfb54ede", "4253:ae0cb5ffba0710e3",
     "4365:1c346873e5f4ea8f"},
    {"KwMachine", machine,
     "1360:7df298f8d2ac5659", "732:4e0f8f9509d1a0a1", "9611:40e370e62b33eda9",
     "9989:7190f5087ef7a0b1"},
};

TEST(MachineRecordForms, EncodeFetchAndInsertStayAsTheyAre) {
    for (const Form& f : kForms) {
        // This one record serves the checks that leave it unchanged; the insert and decode checks
        // get the make function and build their own.
        Context* c = f.make();
        c->get_ref("test");
        EXPECT_EQ(encoded(c), f.encode) << f.record << " stream form";
        EXPECT_EQ(fetched(c), f.fetch) << f.record << " fetch answers";
        {
            // A number the record does not know: no answer and no log line
            // (the record's own lock trace aside).
            LogCapture cap(~0u & ~unsigned(D_LOCKING), ~0u);
            // The number 1 lies outside all the probe ranges. The capture must be in place before
            // this call, and its block ends before the later steps, whose log lines do not matter
            // here.
            EXPECT_EQ(c->fetch(ms_spec(1)), nullptr) << f.record;
            EXPECT_EQ(cap.lines().size(), 0u) << f.record;
        }
        c->rel_ref("test");
        EXPECT_EQ(inserted(f.make), f.insert) << f.record << " insert results";
        EXPECT_EQ(decoded(f.make), f.decode) << f.record << " decode results";
    }
}

// The machine side's own rules, spelled out: list fields take any array,
// a number field takes any value with an integer form, and a value a
// record turns down fails an insert but is only skipped when decoded.
TEST(MachineRecordForms, TolerantRulesOfTheMachineSide) {
    Vector<int> ints;
    ints.insert(1);
    ints.insert(-2);
    Vector<string> texts;
    texts.insert(string("a"));
    texts.insert(string("7"));
    // Each case is tried as an insert into a filled record and as the only item of a decoded one.
    // An accepted list replaces the old content: the features go from "gpu" to "1 -2". For a
    // refused value the two outcomes differ: "8" for the CPUs leaves the filled record at 16,
    // while the decoded record, which had the item skipped, shows its starting 0.
    struct Case {
        const char* what;
        Context* (*make)();
        int number;
        // A function rather than an element, because each case needs two: insert consumes the
        // first, and the second is encoded. The lambdas that capture refer to ints and texts
        // above, which must outlive the loop.
        std::function<Element*()> value;
        int insertRc;
        const char* after;   // fetch after the insert
        const char* decoded; // fetch on a record decoded from that one item
    } cases[] = {
        {"integers into a text list", machine, KWS_MACHINE_FEATURES,
         [&] { return Element::allocate_array(KWT_INTEGER, &ints); }, 1, "1 -2", "1 -2"},
        {"texts into an integer list (a text has no integer form)", machine, KWS_MACHINE_POOLS,
         [&] { return Element::allocate_array(KWT_STRING, &texts); }, 1, "", ""},
        {"one number into a text list", mcluster, MS_MCLUSTER_INBOUND_HOSTS,
         [] { return Element::allocate_int(5); }, 1, "5", "5"},
        {"a fraction into a number", machine, KWS_MACHINE_CPUS,
         [] { return Element::allocate_float(2.75); }, 1, "2", "2"},
        {"a text into a number", machine, KWS_MACHINE_CPUS,
         [] { return Element::allocate_string(string("8")); }, 0, "16", "0"},
        {"a planning space beyond the bound", resourceReq, MS_RESOURCE_REQ_MPL,
         [] { return Element::allocate_int(5000); }, 0, "2", "0"},
        {"a 32-bit amount beyond 32 bits", adapterUsage, MS_ADAPTER_USAGE_MEMORY32,
         [] { return Element::allocate_int64(1LL << 40); }, 0, "4294967280", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context* r = c.make();
        r->get_ref("test");
        EXPECT_EQ(r->insert(ms_spec(c.number), c.value()), c.insertRc);
        Element* e = r->fetch(ms_spec(c.number));
        // ASSERT ends the test here, because the next lines use the pointer.
        ASSERT_NE(e, nullptr);
        string t;
        EXPECT_STREQ(e->to_string(t).chars(), c.after);
        e->deallocate();
        // Read before the release below, after which r may be gone.
        int subType = r->sub_type();
        r->rel_ref("test");

        // The same item alone in a received record of that kind.
        datum d = {nullptr, 0};
        {
            KwStream s(&d, XDR_ENCODE);
            int tag = KWT_CONTEXT, sub = subType, num = c.number, end = KWS_END_OF_PAIRS;
            Element* const v = c.value();
            s.route(tag);
            s.route(sub);
            s.route(num);
            s.route(v);
            s.route(end);
            v->deallocate();
        }
        Element* got = nullptr;
        {
            KwStream s(&d, XDR_DECODE);
            // The result is 1 for the refused values too: a skipped item must not fail the whole
            // record, or one odd field would cost the receiver all the others.
            EXPECT_EQ(s.route(got), 1);
        }
        free(d.dptr);
        Context* back = dynamic_cast<Context*>(got);
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        e = back->fetch(ms_spec(c.number));
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->to_string(t).chars(), c.decoded);
        e->deallocate();
        back->rel_ref("test");
    }
}

// A job queue daemon's machine report (route code 0x23) carries that
// daemon's own state and step counts only: the receiver keeps the state,
// load and memory the execution daemon reported.
TEST(MachineRecordForms, AJobQueueDaemonsReportCarriesOnlyItsOwnFields) {
    // Sender and receiver differ in startd_state and load_average, so an overwrite would show, and
    // the receiver is not given the three schedd-side values, so those must come from the stream.
    KwMachine* sender = new KwMachine();
    sender->get_ref("test");
    sender->name = "report.example";
    sender->startd_state = "Idle";
    sender->load_average = 0.5;
    sender->schedd_state = 7;
    sender->idle_steps = 4;
    sender->running_steps = 2;
    KwMachine* receiver = new KwMachine();
    receiver->get_ref("test");
    receiver->name = "report.example";
    receiver->startd_state = "Busy";
    receiver->load_average = 3.25;
    datum d = {nullptr, 0};
    {
        KwStream s(&d, XDR_ENCODE);
        // Set before routing, and to the same value on both streams, since it decides which fields
        // travel; the top byte, 0x23, is the route code.
        s.setRouteFlag(0x23000013u);
        Element* const e = sender;
        ASSERT_EQ(s.route(e), 1);
    }
    {
        KwStream s(&d, XDR_DECODE);
        s.setRouteFlag(0x23000013u);
        // A pointer to an existing record makes the decoder fill that record in place. With null,
        // as in the other decoding tests, it would create a new one, and there would be no earlier
        // values to keep.
        Element* self = receiver;
        EXPECT_EQ(s.route(self), 1);
    }
    free(d.dptr);
    EXPECT_STREQ(receiver->startd_state.chars(), "Busy");
    EXPECT_EQ(receiver->load_average, 3.25);
    EXPECT_EQ(receiver->schedd_state, 7);
    EXPECT_EQ(receiver->idle_steps, 4);
    EXPECT_EQ(receiver->running_steps, 2);
    receiver->rel_ref("test");
    sender->rel_ref("test");
}

// Item numbers from a hostile peer: the extremes of int and the numbers
// just outside each record's range. None names a member: fetch answers
// null, insert refuses (and consumes the value), and a decode reads the
// item and drops it, leaving the record as it was.
TEST(MachineRecordForms, HostileItemNumbersNameNoMember) {
    // The extremes also catch range checks built on subtraction: INT_MIN minus a group's first
    // number does not fit in an int. FIRST itself is member 1, so FIRST + 18 is member 19. Each
    // number is tried on each record in kForms, not just on the kind whose range it borders.
    const int hostile[] = {INT_MIN, INT_MIN + 1, -1, 0, INT_MAX - 1, INT_MAX,
                           MS_CLUSTER_INFO_FIRST - 1, MS_CLUSTER_INFO_FIRST + 15,
                           MS_QX_PARTITION_FIRST - 1, MS_QX_PARTITION_FIRST + 18,   // member 19 does not travel
                           MS_QX_PARTITION_FIRST + 27};
    for (const Form& f : kForms) {
        Context* c = f.make();
        c->get_ref("test");
        // Taken before any of the numbers is tried; the comparison after the loop covers all the
        // refused inserts and decodes together.
        std::string before = encoded(c);
        for (int n : hostile) {
            EXPECT_EQ(c->fetch(ms_spec(n)), nullptr) << f.record << " " << n;
            // Tried with a number and then with a text, so the refusal does not hang on the kind
            // of value. Neither element is released here, because insert consumes it even when it
            // answers 0.
            EXPECT_EQ(c->insert(ms_spec(n), Element::allocate_int(1)), 0) << f.record << " " << n;
            EXPECT_EQ(c->insert(ms_spec(n), Element::allocate_string(string("x"))), 0) << f.record << " " << n;
            datum d = {nullptr, 0};
            {
                KwStream s(&d, XDR_ENCODE);
                int num = n;
                Element* const v = Element::allocate_int(1);
                // Just the number and the value, without record tag or end marker: decode is
                // called directly for a single item, after the caller has read its number.
                ASSERT_TRUE(s.route(num) && s.route(v));
                v->deallocate();
            }
            {
                KwStream s(&d, XDR_DECODE);
                int num = 0;
                ASSERT_TRUE(s.route(num));
                // The answer is 1 although nothing is stored. The value still has to be read off
                // the stream, or the next item of a longer record would be read from the wrong
                // place.
                EXPECT_EQ(c->decode(ms_spec(num), s), 1) << f.record << " " << n;
            }
            free(d.dptr);
        }
        EXPECT_EQ(encoded(c), before) << f.record;
        c->rel_ref("test");
    }
}

}  // namespace
