// The messages between negotiators on the wire: every class travels in a
// list and comes back as the same class with the same fields; the peer's
// version decides the list's reference flag (100 on) and the scheduling
// aid's flags (181 on); a wrapper without a message, an assignment without
// an allocation and a nested code of another class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "scale_across_records.h"
#include "scaleacross/meta_data.h"
#include "records/machine/kw_cluster.h"

using namespace sa_records;

namespace {

typedef ContextList<MetaData> MetaList;

std::string ints(const Vector<int>& v)
{
    std::string s = "[";
    for (int i = 0; i < v.size(); i++)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

std::string allocation(MetaResourceAllocation* a)
{
    if (a == nullptr)
        return "none";
    std::string s = std::to_string(a->_start_time_delta) + "/" + std::to_string(a->_index_start_time_delta);
    // Node sets are read by index until nodeSet gives null. share(300, 2, 4) prints as "300/300
    // 2x4@4": both deltas, then two nodes with four tasks each in node set 4.
    for (int k = 0; TaskNodeAllocation* t = a->nodeSet(k); k++)
        s += " " + std::to_string(t->_node_count) + "x" + std::to_string(t->_tasks_per_node) + "@" +
             std::to_string(t->_node_set_id);
    return s;
}

// The class and the fields of a message, nested ones included.
std::string describe(MetaData* m)
{
    if (m == nullptr)
        return "-";
    std::string s = std::string(m->type_name()) + "(" + m->_step_id.chars() + ")";
    // These checks are independent of each other. A class without one, such as
    // MetaOrderSynchronize, is compared by type name and step id alone, so a new field goes
    // unchecked until it is printed here.
    if (auto* w = dynamic_cast<MetaOrderForScheduling*>(m))
        s += "{" + describe(w->_meta_data) + "}";
    if (auto* w = dynamic_cast<MetaResponseForScheduling*>(m))
        s += "{" + describe(w->_meta_data) + "}";
    if (auto* a = dynamic_cast<MetaOrderAssignResources*>(m))
        s += " alloc " + allocation(a->_meta_resource_allocation);
    if (auto* st = dynamic_cast<MetaOrderStartStep*>(m))
        s += " at " + std::to_string(st->_dispatch_time);
    if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
        s += " try " + ints(o->_proposed_start_time_deltas);
    if (auto* o = dynamic_cast<MetaOrderSchedulingAid*>(m))
        s += " prior " + std::to_string(o->_time_delta_to_prior_T_NOW);
    if (auto* r = dynamic_cast<MetaResponseMaxSubStep*>(m)) {
        UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
        while (MetaResourceAllocation* a = r->_max_sub_steps.list.next(cur))
            s += " offer " + allocation(a);
    }
    if (auto* r = dynamic_cast<MetaResponseSchedulingAid*>(m))
        s += " consume " + ints(r->_resource_consume_time_deltas) + " release " +
             ints(r->_resource_release_time_deltas) + " flags " + std::to_string(r->_flags);
    return s;
}

std::vector<std::string> describe(MetaList& l)
{
    std::vector<std::string> out;
    MetaList::cursor_t cur = nullptr;
    while (MetaData* m = l.list.next(cur))
        out.push_back(describe(m));
    return out;
}

// Appends the message (the list takes its reference) and gives it back.
template <class T>
T* add(MetaList& l, T* m, const char* step = "c1.1.0")
{
    m->_step_id = step;
    MetaList::cursor_t cur = nullptr;
    l.insert_last(m, cur);
    return m;
}

// The one delta fills both delta fields, and tasks serves as the tasks per node and as the node
// set id.
MetaResourceAllocation* share(int delta, int nodes, int tasks)
{
    MetaResourceAllocation* a = new MetaResourceAllocation();
    a->_start_time_delta = a->_index_start_time_delta = delta;
    nodeSet(*a, nodes, tasks, tasks);
    return a;
}

// Only the wrapper passes through add and gets the step id c1.1.0. The nested message keeps the id
// it was built with, which is why an assignment prints as
// "MetaOrderForScheduling(c1.1.0){MetaOrderAssignResources() ...}".
template <class W>
W* wrap(MetaList& l, MetaData* inner)
{
    W* w = add(l, new W());
    w->setMetaData(inner);
    return w;
}

// One message of every class, the nested ones inside wrappers.
void fill(MetaList& l)
{
    // The order matters to the version test, which expects 15 messages and looks up index 3 (the
    // assignment) and index 13 (the scheduling aid). A message added in the middle shifts both.
    add(l, new MetaData(), "");
    add(l, new MetaOrder());
    add(l, new MetaResponse());
    auto* assign = new MetaOrderAssignResources();
    // Without an allocation the round trip would not give equal text: a null one prints as "none"
    // here but comes back as an empty "0/0".
    assign->setAllocation(share(300, 2, 4));
    wrap<MetaOrderForScheduling>(l, assign);
    wrap<MetaOrderForScheduling>(l, nullptr);
    auto* start = new MetaOrderStartStep();
    start->_dispatch_time = 1700000000;
    wrap<MetaOrderForScheduling>(l, start);
    auto* max = new MetaOrderScheduleMaxSubStep();
    max->_proposed_start_time_deltas.insert(300);
    max->_proposed_start_time_deltas.insert(600);
    wrap<MetaOrderForScheduling>(l, max);
    auto* aid = new MetaOrderSchedulingAid();
    aid->_time_delta_to_prior_T_NOW = 120;
    wrap<MetaOrderForScheduling>(l, aid);
    add(l, new MetaOrderUnassignResources());
    add(l, new MetaOrderSynchronize(), "");
    add(l, new MetaOrderUnSynchronize(), "");
    add(l, new MetaResponseStepArrived());
    auto* offers = new MetaResponseMaxSubStep();
    for (MetaResourceAllocation* a : {share(0, 1, 4), share(300, 2, 4)}) {
        UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
        offers->_max_sub_steps.insert_last(a, cur);
    }
    wrap<MetaResponseForScheduling>(l, offers);
    auto* help = new MetaResponseSchedulingAid();
    help->_resource_consume_time_deltas.insert(60);
    help->_resource_release_time_deltas.insert(30);
    help->_resource_release_time_deltas.insert(90);
    help->_flags = MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED;
    wrap<MetaResponseForScheduling>(l, help);
    add(l, new MetaResponseSynchronize(), "");
}

class MetaMessages : public ::testing::Test {
protected:
    // This runs before each test of the fixture, so registering the allocators again in the same
    // process has to be harmless.
    void SetUp() override { register_meta_allocators(); }
};

TEST_F(MetaMessages, AnEmptyListCarriesTheReferenceFlagFromVersion100On)
{
    MetaList l;
    // A list without elements takes three integers for peer 99 and four for peer 100; the extra
    // one is the reference flag. The reader below must be given the version the bytes were written
    // for.
    EXPECT_EQ(asInts(written([&](KwStream& s) { return l.routeFastPath(s); }, 99)).size(), 3u);
    std::vector<unsigned char> bytes = written([&](KwStream& s) { return l.routeFastPath(s); }, 100);
    EXPECT_EQ(asInts(bytes).size(), 4u);
    MetaList got;
    EXPECT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }, 100), 1);
    EXPECT_EQ(got.list.count, 0);
}

TEST_F(MetaMessages, EveryClassComesBackAsItWentForEachPeerVersion)
{
    MetaList sent;
    fill(sent);
    // The text is taken before the first send, and the same list is then sent four times, so a
    // send that altered a message would show in that round or a later one.
    std::vector<std::string> want = describe(sent);
    ASSERT_EQ(want.size(), 15u);
    // The versions lie on either side of the two limits: 99 and 100 for the reference flag, 180
    // and 181 for the scheduling aid's flags.
    for (int peer : {99, 100, 180, 181}) {
        std::vector<unsigned char> bytes = written([&](KwStream& s) { return sent.routeFastPath(s); }, peer);
        MetaList got;
        ASSERT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }, peer), 1) << peer;
        std::vector<std::string> expected = want;
        // Works on this round's copy, so want stays whole for the next peer. The text must contain
        // "flags 1", which fill's TOP_DOG_LIMIT_REACHED yields; otherwise find gives npos and
        // replace throws.
        if (peer < 181)   // the scheduling aid's flags stay behind
            expected[13].replace(expected[13].find("flags 1"), 7, "flags 0");
        EXPECT_EQ(describe(got), expected) << peer;
        // Received messages come from nowhere until the transport says.
        MetaList::cursor_t cur = nullptr;
        while (MetaData* m = got.list.next(cur))
            EXPECT_EQ(m->_source_cluster, nullptr);
    }
    // Comparing sent with received text would also pass if describe printed too little on both
    // sides, so two results are pinned as literals.
    EXPECT_EQ(want[0], "MetaData()");
    EXPECT_EQ(want[3], "MetaOrderForScheduling(c1.1.0){MetaOrderAssignResources() alloc 300/300 2x4@4}");
}

TEST_F(MetaMessages, AWrapperWithoutAMessageTravelsAsItsStepIdAndZero)
{
    MetaList l;
    wrap<MetaOrderForScheduling>(l, nullptr);
    MetaOrderForScheduling w;
    w._step_id = "s";
    std::vector<int> v = asInts(written([&](KwStream& s) { return w.routeFastPath(s); }));
    // The string's length, its padded bytes, the code 0.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[2], 0);
}

TEST_F(MetaMessages, AnAssignmentWithoutAnAllocationCarriesAnEmptyOne)
{
    MetaList sent;
    // The one case here where the text changes on the way: the sender's "alloc none" arrives as
    // "alloc 0/0" with no node sets.
    wrap<MetaOrderForScheduling>(sent, new MetaOrderAssignResources());
    std::vector<unsigned char> bytes = written([&](KwStream& s) { return sent.routeFastPath(s); });
    MetaList got;
    ASSERT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }), 1);
    EXPECT_EQ(describe(got), (std::vector<std::string>{
                                 "MetaOrderForScheduling(c1.1.0){MetaOrderAssignResources() alloc 0/0}"}));
}

TEST_F(MetaMessages, ANestedCodeThatIsNoPlainMessageIsRefused)
{
    // The code is written where the nested message's code goes.
    struct Row { const char* what; int code; } rows[] = {
        {"an allocation record", 158},
        {"a wrapper in a wrapper", 162},
        {"a code without a class", 159},
        {"a negative code", -4},
    };
    for (const Row& r : rows) {
        MetaOrderForScheduling w;
        w._step_id = "s";
        // Builds the wrapper's record by hand: the base part, the code under test, then another
        // base part, so that the input does not simply end after the code. The const_cast is
        // needed because route takes a non-const reference for both directions; encoding only
        // reads the value.
        std::vector<unsigned char> bytes = written([&](KwStream& s) {
            return w.MetaOrder::routeFastPath(s) && s.route(const_cast<int&>(r.code)) && w.MetaOrder::routeFastPath(s);
        });
        MetaOrderForScheduling got;
        // The receiver starts with a nested message, so the null checked below shows that a
        // refused read also drops what was there before.
        got.setMetaData(new MetaOrderSynchronize());
        LogCapture log(0x83);
        EXPECT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }), 0) << r.what;
        EXPECT_EQ(got._meta_data, nullptr) << r.what;
        EXPECT_EQ(log.count("Failed to route"), 1) << r.what;
    }
}

TEST_F(MetaMessages, AReadLeavesExactlyTheDeltasSentAndRefusesDeltasOutOfRange)
{
    MetaOrderScheduleMaxSubStep sent;
    sent._proposed_start_time_deltas.insert(300);
    MetaOrderScheduleMaxSubStep got;
    // Three old deltas against one sent: a read that appended would leave [1,2,3,300], and one
    // that overwrote in place [300,2,3].
    for (int v : {1, 2, 3})
        got._proposed_start_time_deltas.insert(v);
    std::vector<unsigned char> bytes = written([&](KwStream& s) { return sent.routeFastPath(s); });
    ASSERT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }), 1);
    EXPECT_EQ(ints(got._proposed_start_time_deltas), "[300]");

    // A valid 0 goes ahead of the bad value, so the size of 0 afterwards shows that deltas already
    // read, and those held from an earlier read, are dropped when a later one is refused.
    for (int bad : {-1, 1000000000}) {
        MetaOrderScheduleMaxSubStep out;
        out._proposed_start_time_deltas.insert(0);
        out._proposed_start_time_deltas.insert(bad);
        bytes = written([&](KwStream& s) { return out.routeFastPath(s); });
        LogCapture log(0x83);
        EXPECT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }), 0) << bad;
        EXPECT_EQ(got._proposed_start_time_deltas.size(), 0) << bad;
    }
}

TEST_F(MetaMessages, TheSourceClusterIsHeldAndGivenBack)
{
    KwMCluster* c = new KwMCluster();
    c->get_ref("test");
    MetaResponseStepArrived* m = new MetaResponseStepArrived();
    m->get_ref("test");
    m->setSourceCluster(c);
    // One reference is the test's and one the message's. Releasing the message's last reference
    // destroys it and gives the cluster's back, hence 1 below.
    EXPECT_EQ(c->display_ref(), 2);
    EXPECT_STREQ(m->stepText(), "[dispatch cycle]");
    m->rel_ref("test");
    EXPECT_EQ(c->display_ref(), 1);
    c->rel_ref("test");
}

}  // namespace
