// The processor topology of a machine (CPU, MCM and core managers) through
// memory streams: what the execution daemon encodes the negotiator decodes
// to the same sets, the registered classes make the decoded records, and a
// CPU number out of range fails the record.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wire/kw_stream.h"
#include "records/machine/cpu_manager.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/kw_pcore.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/pcore_manager.h"

namespace {

// Encodes the element into a memory buffer and decodes that buffer into a new object. The result
// carries one reference named "test", which the caller must release. Null means that the encoding
// failed, the decoding failed or the decoded object is not a C.
template <class C>
C* roundTrip(Element* in) {
    datum d = {nullptr, 0};
    {
        // The stream lives only in this block, so it is gone before the decoding stream opens on
        // the same buffer.
        KwStream s(&d, XDR_ENCODE);
        Element* const c = in;
        if (!s.route(c)) {
            free(d.dptr);
            return nullptr;
        }
    }
    // Starts null, so the decoder has to make the object itself and choose its class.
    Element* e = nullptr;
    {
        KwStream s(&d, XDR_DECODE);
        if (!s.route(e)) e = nullptr;
    }
    // The buffer goes before the result is used, so the checks see only what the decoded object
    // holds itself.
    free(d.dptr);
    C* c = dynamic_cast<C*>(e);
    if (c) c->get_ref("test");
    return c;
}

// The set starts with 8 bits and grows to number + 1 when a number does not fit: {0, 9} ends with
// 10 bits.
BitArray cpus(std::initializer_list<int> list) {
    BitArray b(8, 0);
    for (int i : list) {
        if (i >= b.size()) b.resize(i + 1, 0);
        b.set(i);
    }
    return b;
}

std::string text(const BitArray& b) {
    string t;
    return b.toString(t).chars();
}

void addMcm(McmManager* m, int id, int physical, const BitArray& set) {
    KwMcm* x = KwMcm::allocate();
    x->mcmId(id);
    x->setPhysicalId(physical);
    x->cpus(set);
    x->get_ref(nullptr);
    m->mcms().insert_last(x);
}

// The allocators are registered for a whole class and outlive a test; passing null to all five
// keeps one test's own classes out of the next.
class Topology : public ::testing::Test {
protected:
    void TearDown() override {
        CpuManager::registerAlloc(nullptr);
        McmManager::registerAlloc(nullptr);
        KwMcm::registerAlloc(nullptr);
        PCoreManager::registerAlloc(nullptr);
        KwPCore::registerAlloc(nullptr);
    }
};

TEST_F(Topology, MachineCarriesItsManagersBothWays) {
    KwMachine* m = new KwMachine();
    m->get_ref("test");
    m->init("topo-node.example.com");
    m->createTopologyManagers();
    // CPU 4 is left out, so the text form must show a gap: "0-3,5-7".
    m->cpuMgr()->availCpusBArray(cpus({0, 1, 2, 3, 5, 6, 7}));
    m->cpuMgr()->cpuLimit(6);
    m->cpuMgr()->cpuListBArray(cpus({1, 2}));
    // Number and physical number are crossed (0 with 1, 1 with 0), so an exchange of the two
    // fields in the stream would show.
    addMcm(m->mcmMgr(), 0, 1, cpus({4, 5, 6, 7}));
    addMcm(m->mcmMgr(), 1, 0, cpus({0, 1, 2, 3}));
    for (int c = 0; c < 2; ++c) {
        KwPCore* p = new KwPCore(c, m);
        p->cpus(c == 0 ? cpus({0, 1, 2, 3}) : cpus({5, 6, 7}));
        p->get_ref(nullptr);
        m->pcoreMgr()->cores().insert_last(p);
    }

    KwMachine* back = roundTrip<KwMachine>(m);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->cpuMgr(), nullptr);
    EXPECT_EQ(text(back->cpuMgr()->availCpusBArray()), "0-3,5-7");
    EXPECT_EQ(back->cpuMgr()->cpuLimit(), 6);
    EXPECT_EQ(text(back->cpuMgr()->cpuListBArray()), "1-2");
    // The managers must point to the decoded machine, not to the one that was encoded.
    EXPECT_EQ(back->cpuMgr()->machine(), back);
    ASSERT_NE(back->mcmMgr(), nullptr);
    ASSERT_EQ(back->mcmMgr()->mcmCount(), 2);
    struct { int id, physical; const char* cpus; } mcms[] = {{0, 1, "4-7"}, {1, 0, "0-3"}};
    for (auto& want : mcms) {
        KwMcm* x = back->mcmMgr()->findMcm(want.id);
        ASSERT_NE(x, nullptr) << want.id;
        EXPECT_EQ(x->getPhysicalId(), want.physical);
        EXPECT_EQ(text(x->cpus()), want.cpus);
        EXPECT_EQ(x->machine(), back);
    }
    ASSERT_NE(back->pcoreMgr(), nullptr);
    ASSERT_EQ(back->pcoreMgr()->coreCount(), 2);
    EXPECT_EQ(text(back->pcoreMgr()->findPCore(0)->cpus()), "0-3");
    EXPECT_EQ(text(back->pcoreMgr()->findPCore(1)->cpus()), "5-7");
    back->rel_ref("test");
    m->rel_ref("test");
}

// Without createTopologyManagers the pointers must come back null, not as empty managers.
TEST_F(Topology, MachineWithoutManagersDecodesWithout) {
    KwMachine* m = new KwMachine();
    m->get_ref("test");
    m->init("plain-node.example.com");
    KwMachine* back = roundTrip<KwMachine>(m);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->cpuMgr(), nullptr);
    EXPECT_EQ(back->mcmMgr(), nullptr);
    EXPECT_EQ(back->pcoreMgr(), nullptr);
    back->rel_ref("test");
    m->rel_ref("test");
}

// Adds nothing but a type of its own, which is all that dynamic_cast needs to tell who made the
// record.
struct OwnMcm : KwMcm {};
struct OwnMcmManager : McmManager {
    int getDeviceMcmId(const char*) const override { return 7; }
};

TEST_F(Topology, RegisteredClassesMakeTheDecodedRecords) {
    McmManager::registerAlloc([]() -> McmManager* { return new OwnMcmManager; });
    KwMcm::registerAlloc([]() -> KwMcm* { return new OwnMcm; });
    McmManager* m = McmManager::allocate(nullptr);
    m->get_ref("test");
    // CPU 9 lies past the 8 bits a set starts with, so the longer set goes through the stream too.
    addMcm(m, 0, 3, cpus({0, 9}));
    McmManager* back = roundTrip<McmManager>(m);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(dynamic_cast<OwnMcmManager*>(back), nullptr);
    EXPECT_EQ(back->getDeviceMcmId("eth0"), 7);
    ASSERT_EQ(back->mcmCount(), 1);
    EXPECT_NE(dynamic_cast<OwnMcm*>(back->findMcm(0)), nullptr);
    EXPECT_EQ(text(back->findMcm(0)->cpus()), "0,9");
    back->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(Topology, CpuNumberOutOfRangeFailsTheRecord) {
    // A CPU manager whose available set lists one CPU number: n.
    for (int n : {-1, BitArray::maxRoutedBits}) {
        // One pair only: the key of the available CPUs with an integer array of length 1 that
        // holds n, then the end marker.
        std::vector<int> words = {KWT_CONTEXT, KWT_CPU_MANAGER, KWS_CPU_MANAGER_AVAIL_CPUS, KWT_ARRAY, KWT_INTEGER, 1, n,
                                  KWS_END_OF_PAIRS};
        datum d = {static_cast<char*>(malloc(4 * words.size())), static_cast<int>(4 * words.size())};
        for (size_t i = 0; i < words.size(); ++i) {
            // The stream reads big-endian words of four bytes; -1 goes out as four bytes of 0xFF.
            unsigned int w = htonl(static_cast<unsigned int>(words[i]));
            std::memcpy(d.dptr + 4 * i, &w, 4);
        }
        Element* e = nullptr;
        int ok;
        {
            KwStream s(&d, XDR_DECODE);
            ok = s.route(e);
        }
        free(d.dptr);
        EXPECT_FALSE(ok) << n;
        // A failed decode may still leave an object in e; taking a reference and dropping it lets
        // that object go.
        if (Context* c = dynamic_cast<Context*>(e)) {
            c->get_ref(nullptr);
            c->rel_ref(nullptr);
        }
    }
}

}  // namespace
