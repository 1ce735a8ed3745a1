// The daemon's cluster attribute: its form on the job queue file and in a
// job query reply, its keyed access and the reordering of its machines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/objects/kw_specification.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/status.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "step/kv_cluster_attribute.h"
#include "log_capture.h"

namespace {

// Each call hands its caller a reference, which the tests give back with rel_ref("test"). A record
// that is not a KwMachine comes back as null.
KwMachine* machine(const char* name) { return dynamic_cast<KwMachine*>(Machine::get_machine(name)); }

// Adds a machine with a status in the given state.
void addMachine(KvClusterAttribute& a, KwMachine* m, int state)
{
    // The new status is handed over to the list with its machine; nothing here deletes it.
    Status* s = new Status();
    s->state(state);
    UiList<AttributedList<KwMachine, Status>::AttributedAssociation>::cursor_t cur = nullptr;
    a.machines().add(*m, s, cur);
}

std::vector<std::string> names(KvClusterAttribute& a)
{
    std::vector<std::string> out;
    // A null cursor starts the walk at the first entry. Each entry becomes name=state with the
    // state as a number, so a RUNNING ca0 reads "ca0=4".
    UiList<AttributedList<KwMachine, Status>::AttributedAssociation>::cursor_t cur = nullptr;
    for (auto* x = a.machines().associations.next(cur); x; x = a.machines().associations.next(cur))
        out.push_back(std::string(x->object->name.chars()) + "=" + std::to_string(x->attribute->state()));
    return out;
}

// Encoded on a stream of that route and decoded back into a new element.
KvClusterAttribute* roundTrip(KvClusterAttribute& a, unsigned int route)
{
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        // The route decides which items are written, so it is set before anything is routed, and
        // the decoder below gets the same one.
        enc.setRouteFlag(route);
        Element* out = &a;
        if (!enc.route(static_cast<Element* const&>(out))) return nullptr;
    }
    KwStream dec(&d, XDR_DECODE);
    dec.setRouteFlag(route);
    Element* in = nullptr;
    int ok = Element::route_decode(dec, in);
    // The encoded bytes are gone before the caller looks at the result, so whatever it reads
    // there, such as the job map, must be the element's own copy.
    free(d.dptr);
    if (!ok) return nullptr;
    KvClusterAttribute* back = dynamic_cast<KvClusterAttribute*>(in);
    // This reference is the caller's, to be given back with rel_ref("test").
    if (back) back->get_ref("test");
    return back;
}

TEST(KvClusterAttribute, JobQueueKeepsEverythingTheQueryOnlyTheMachines)
{
    KvClusterAttribute::registerAllocator();
    KvClusterAttribute* a = static_cast<KvClusterAttribute*>(KvClusterAttribute::createNew());
    a->get_ref("test");
    KwMachine* m0 = machine("ca0");
    KwMachine* m1 = machine("ca1");
    addMachine(*a, m0, Status::RUNNING);
    addMachine(*a, m1, Status::STARTING);
    // The state goes in under the step's key but is fetched further down under the attribute's own
    // key.
    a->insert(KWS_STEP_STATE, Element::allocate_int(3));
    a->insert(KWS_CLUSTER_ATTRIBUTE_DISPATCH_TIME, Element::allocate_int(777));
    // The map is four bytes without a terminator, so the check below builds its string with an
    // explicit length.
    a->_job_map_buffer = new datum{static_cast<char*>(malloc(4)), 4};
    memcpy(a->_job_map_buffer->dptr, "jmap", 4);

    // The routes are, in order, the job queue file, a job query and the negotiator's SendAllJobs.
    // On the last one an element still arrives, but with zero fields and no machines.
    struct {
        unsigned int route;
        int state, dispatch, hasMap;
        std::vector<std::string> machines;
    } cases[] = {
        {0x26000000u, 3, 777, 1, {"ca0=4", "ca1=2"}},
        {0x2100001fu, 0, 0, 0, {"ca0=4", "ca1=2"}},
        {0x23000019u, 0, 0, 0, {}},
    };
    for (auto& c : cases) {
        KvClusterAttribute* back = roundTrip(*a, c.route);
        ASSERT_NE(back, nullptr) << std::hex << c.route;
        EXPECT_EQ(back->_state, c.state) << std::hex << c.route;
        EXPECT_EQ(back->_dispatch_time, c.dispatch) << std::hex << c.route;
        EXPECT_EQ(back->_cred_map_buffer, nullptr);
        // This check must be fatal, because the next one dereferences the buffer.
        ASSERT_EQ(back->_job_map_buffer != nullptr, c.hasMap != 0) << std::hex << c.route;
        if (c.hasMap) {
            EXPECT_EQ(std::string(back->_job_map_buffer->dptr, 4), "jmap");
        }
        EXPECT_EQ(names(*back), c.machines) << std::hex << c.route;
        back->rel_ref("test");
    }

    // Keyed access: the state is read under its own key only; an unknown
    // key gives nothing; an attribute never matches and keys as 0.
    Element* e = a->fetch(KWS_CLUSTER_ATTRIBUTE_STATE);
    int v = -1;
    ASSERT_TRUE(e && e->to_int(v));
    EXPECT_EQ(v, 3);
    // A fetched element belongs to the caller, who deallocates it.
    e->deallocate();
    EXPECT_EQ(a->fetch(KWS_STEP_STATE), nullptr);
    // The job map was set above, so null means that its key cannot be fetched, not that the map is
    // absent.
    EXPECT_EQ(a->fetch(KWS_CLUSTER_ATTRIBUTE_JOB_MAP), nullptr);
    Element* k = a->key();
    // v still holds 3 from the state, so reading 0 proves that the key wrote it.
    ASSERT_TRUE(k && k->to_int(v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(a->matches(k), 0);
    k->deallocate();
    a->rel_ref("test");
    m0->rel_ref("test");
    m1->rel_ref("test");
}

TEST(KvClusterAttribute, MoveMachineToFrontKeepsItsStatus)
{
    // This attribute lives on the stack, so its reference is never given back: releasing the last
    // one destroys the object.
    KvClusterAttribute a;
    a.get_ref("test");
    KwMachine* ms[] = {machine("cb0"), machine("cb1"), machine("cb2"), machine("cb3")};
    // States 1 to 3 tag the first three machines, so a status that parts from its machine shows
    // up. cb3 stays outside the set.
    for (int i = 0; i < 3; i++) addMachine(a, ms[i], i + 1);
    // The rows build on each other. Moving cb2 to the front of cb0, cb1, cb2 gives cb2, cb0, cb1:
    // the others shift back in order, where a swap would give cb2, cb1, cb0.
    struct {
        int which;
        int found;
        std::vector<std::string> order;
    } cases[] = {
        {0, 1, {"cb0=1", "cb1=2", "cb2=3"}},   // already first
        {2, 1, {"cb2=3", "cb0=1", "cb1=2"}},
        {1, 1, {"cb1=2", "cb2=3", "cb0=1"}},
        {3, 0, {"cb1=2", "cb2=3", "cb0=1"}},   // not in the set
    };
    for (auto& c : cases) {
        EXPECT_EQ(a.moveMachineToFront(ms[c.which]), c.found) << c.which;
        EXPECT_EQ(names(a), c.order) << c.which;
    }
    KvClusterAttribute empty;
    empty.get_ref("test");
    EXPECT_EQ(empty.moveMachineToFront(ms[0]), 0);
    for (KwMachine* m : ms) m->rel_ref("test");
}

}  // namespace

// The attribute holds its cluster by a reference of its own, changed only
// through mCluster and given back when the attribute goes.
TEST(KvClusterAttribute, ItsClusterIsHeldByAReferenceOfItsOwn)
{
    KwMCluster* east = new KwMCluster;
    KwMCluster* west = new KwMCluster;
    east->get_ref("test");
    west->get_ref("test");
    KvClusterAttribute* a = new KvClusterAttribute();
    a->get_ref("test");
    EXPECT_EQ(a->_mcluster, nullptr);
    a->mCluster(east);
    // One reference is the test's own and the other the attribute's.
    EXPECT_EQ(east->display_ref(), 2);
    a->mCluster(west);
    EXPECT_EQ(east->display_ref(), 1);
    EXPECT_EQ(west->display_ref(), 2);
    a->mCluster(nullptr);
    EXPECT_EQ(a->_mcluster, nullptr);
    EXPECT_EQ(west->display_ref(), 1);
    // A cluster is set again so that the attribute still holds one when it goes.
    a->mCluster(east);
    a->rel_ref("test");
    // The test's own reference keeps east alive, so its count can still be read here.
    EXPECT_EQ(east->display_ref(), 1);
    east->rel_ref("test");
    west->rel_ref("test");
}

namespace {

datum* buffer(const char* text)
{
    datum* d = new datum;
    // The size leaves out the terminator: "job" gives 3 bytes.
    d->dsize = static_cast<unsigned int>(std::strlen(text));
    d->dptr = static_cast<char*>(std::malloc(d->dsize));
    std::memcpy(d->dptr, text, d->dsize);
    return d;
}

// Each map buffer the attribute still holds is freed with its line.
TEST(KvClusterAttribute, TheMapBuffersItHoldsAreFreedWithTheirLines)
{
    struct Row {
        bool job, cred;
    } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Row& r : rows) {
        // The capture starts before the release that writes the lines, and a new one for each row
        // keeps the counts apart.
        LogCapture log(D_DAEMON);
        KvClusterAttribute* a = new KvClusterAttribute();
        a->get_ref("test");
        if (r.job) a->_job_map_buffer = buffer("job");
        if (r.cred) a->_cred_map_buffer = buffer("cred");
        a->rel_ref("test");
        EXPECT_EQ(log.count("SA: Freeing job map buffer.\n"), r.job ? 1 : 0);
        EXPECT_EQ(log.count("SA: Freeing cred map buffer.\n"), r.cred ? 1 : 0);
    }
}

}  // namespace
