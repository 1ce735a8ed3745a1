// Attributed lists: the resuming circular find, the pairs' references,
// both stream forms, and the small containers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "objects_fixture.h"

namespace {

// Exercises attributed lists, which pair an object with an attribute, against records kept in a
// process-wide registry. The fixture registers m1 to m3 with one reference each, so a list's own
// references show up as a second count and never delete a registered record. Stream tests encode a
// sender into a memory buffer, decode the same bytes into a separate receiver, and compare the
// result as text. The fixture's live counts after each test catch a reference that was not given
// back. The small container tests at the end need no registry and run without the fixture.
typedef AttributedList<RegRec, Attr> Pairs;

// Walks the list from a null cursor and renders each pair as name:object value/attribute value, so
// m2 with value 7 and attribute 20 gives "m2:7/20". List order is kept, which lets a test check
// position as well as content.
std::vector<std::string> pairs(Pairs& l) {
    std::vector<std::string> out;
    Pairs::cursor_t cur = nullptr;
    Pairs::AttributedAssociation* a;
    while ((a = l.associations.next(cur)) != nullptr)
        out.push_back(std::string(a->object->name.chars()) + ":" + std::to_string(a->object->value) + "/" +
                      std::to_string(a->attribute->value));
    return out;
}

// The attribute starts with no holder. The association it is added to takes the first reference,
// so it goes away with that association unless the test takes a reference too.
Attr* attr(int v) {
    Attr* a = new Attr();
    a->value = v;
    return a;
}

class AttributedListTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestTypes();
        for (const char* n : {"m1", "m2", "m3"}) {
            RegRec* r = new RegRec(n, 0);
            r->get_ref("registry");
            RegRec::registry()[n] = r;
        }
    }
    // Once the registry's references are released nothing may hold a record or an attribute, so a
    // list that keeps one reference too many fails here.
    void TearDown() override {
        for (auto& kv : RegRec::registry())
            kv.second->rel_ref("registry");
        RegRec::registry().clear();
        EXPECT_EQ(Rec::live(), 0);
        EXPECT_EQ(Attr::live(), 0);
    }
    // Ask only for names SetUp registered: the index operator would add a null entry for another
    // name, and TearDown calls through every entry.
    RegRec* m(const char* n) { return RegRec::registry()[n]; }
};

}  // namespace

TEST_F(AttributedListTest, FindResumesItsCursorCircularly) {
    Pairs l;
    Pairs::cursor_t cur = nullptr;
    // It shares m1's name and value, so the lookups below can miss it only because find goes by
    // identity.
    RegRec stranger("m1", 0);   // equal by value, another object
    EXPECT_EQ(l.find(*m("m1"), cur), 0);   // empty list
    EXPECT_EQ(cur, nullptr);
    l.add(*m("m1"), attr(1), cur);
    // One association: a miss leaves the cursor where it was.
    Pairs::cursor_t onA = cur;
    EXPECT_EQ(l.find(stranger, cur), 0);
    EXPECT_EQ(cur, onA);
    l.add(*m("m2"), attr(2), cur);
    l.add(*m("m3"), attr(3), cur);
    // Taken from the list's links, not from a lookup, so the check does not depend on the find it
    // is testing.
    Pairs::cursor_t onB = l.associations.first->next;
    // From B, A is found after visiting C and wrapping.
    cur = onB;
    EXPECT_EQ(l.find(*m("m1"), cur), 1);
    EXPECT_EQ(cur->elem->attribute->value, 1);
    // Successive lookups in list order resume where the last stopped.
    EXPECT_EQ(l.find(*m("m2"), cur), 1);
    EXPECT_EQ(cur, onB);
    EXPECT_EQ(l.find(*m("m3"), cur), 1);
    EXPECT_EQ(cur, l.associations.last);
    // A miss visits every association and comes back to its start.
    EXPECT_EQ(l.find(stranger, cur), 0);
    EXPECT_EQ(cur, l.associations.last);
    // A null cursor starts at the first association.
    cur = nullptr;
    EXPECT_EQ(l.find(*m("m1"), cur), 1);
    EXPECT_EQ(cur, l.associations.first);
}

TEST_F(AttributedListTest, AssociationsHoldOneReferenceEach) {
    Attr* a = attr(5);
    {
        Pairs l;
        Pairs::cursor_t cur = nullptr;
        // The test's own reference keeps the attribute alive after the list is gone, so its count
        // can still be read below.
        a->get_ref("test");
        l.add(*m("m1"), a, cur);
        // One reference is the registry's and one is the association's.
        EXPECT_EQ(m("m1")->display_ref(), 2);
        EXPECT_EQ(a->display_ref(), 2);
    }
    // Destroying the list gives back just the association's reference on each side.
    EXPECT_EQ(m("m1")->display_ref(), 1);
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("test");
}

// The receiver starts with m1:0/1 and m2:0/2 and is sent m2:7/20 and m3:8/30. Mode 0 replaces the
// contents, mode 1 updates matches and adds the rest, mode 2 updates matches only, and mode 3
// appends without matching. In mode 3 both m2 pairs show value 7 because they share the registered
// record, while the older pair keeps its attribute 2.
TEST_F(AttributedListTest, FormsAcrossVersionsAndModes) {
    struct Case {
        int fast;
        int peer;
        int mode;
        std::vector<std::string> after;
    } cases[] = {
        {0, 193, 0, {"m2:7/20", "m3:8/30"}},
        {0, 193, 1, {"m1:0/1", "m2:7/20", "m3:8/30"}},
        {0, 99, 2, {"m1:0/1", "m2:7/20"}},
        {0, 99, 3, {"m1:0/1", "m2:7/2", "m2:7/20", "m3:8/30"}},
        {1, 193, 0, {"m2:7/20", "m3:8/30"}},
        {1, 99, 1, {"m1:0/1", "m2:7/20", "m3:8/30"}},
        {1, 193, 2, {"m1:0/1", "m2:7/20"}},
        {1, 0, 3, {"m1:0/1", "m2:7/2", "m2:7/20", "m3:8/30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fast ? "fast" : "regular") + " peer " + std::to_string(c.peer) + " mode " +
                     std::to_string(c.mode));
        // The sender's objects are its own copies, named like the
        // receiver's registered ones.
        AttributedSet<RegRec, Attr> sender;
        RegRec* s2 = new RegRec("m2", 7);
        RegRec* s3 = new RegRec("m3", 8);
        RegRec* hidden = new RegRec("m1", 9);
        // An unrouted object is left out of the stream, so 9 and 90 must never appear and the
        // receiver's m1 stays 0/1 wherever it survives.
        hidden->routed = 0;
        Pairs::cursor_t cur = nullptr;
        sender.add(*s2, attr(20), cur);
        sender.add(*hidden, attr(90), cur);
        sender.add(*s3, attr(30), cur);

        Pairs receiver;
        // Cleared so that the check for 1 after the read proves that the flag arrived from a peer
        // that sends it.
        receiver.sharedObjects = 0;
        receiver.add(*m("m1"), attr(1), cur);
        receiver.add(*m("m2"), attr(2), cur);

        MemoryBuffer b;
        {
            KwStream s(&b.d, XDR_ENCODE);
            s.setPeerVersion(c.peer);
            s.listUpdateMode = c.mode;
            ASSERT_TRUE(c.fast ? sender.routeFastPath(s) : sender.route(s));
            EXPECT_EQ(s.sharedObjects, 2);
        }
        {
            KwStream s(&b.d, XDR_DECODE);
            s.setPeerVersion(c.peer);
            // No case uses 5, so it shows who set the mode last: the regular reader puts the
            // caller's value back, the fast one leaves the mode it received.
            s.listUpdateMode = 5;
            // Old peers do not send the shared flag: the receiver keeps 0
            // and cannot make objects from keys, so it is set here.
            if (c.peer > 0 && c.peer < 100)
                receiver.sharedObjects = 1;
            ASSERT_TRUE(c.fast ? receiver.routeFastPath(s) : receiver.route(s));
            EXPECT_EQ(receiver.sharedObjects, 1);
            EXPECT_EQ(s.listUpdateMode, c.fast ? c.mode : 5);
        }
        EXPECT_EQ(pairs(receiver), c.after);
        // Decoding wrote 7 and 8 into the registered records, which outlive this receiver. Without
        // the reset the next case could pass on values left from this one.
        for (const char* n : {"m1", "m2", "m3"})
            m(n)->value = 0;
    }
}

TEST_F(AttributedListTest, UnknownKeyWithoutRegistryFails) {
    // Regular form, shared objects: a key nobody registered.
    AttributedSet<RegRec, Attr> sender;
    // The association holds the only reference, so the record goes with the sender.
    RegRec* x = new RegRec("unknown", 1);
    Pairs::cursor_t cur = nullptr;
    sender.add(*x, attr(1), cur);
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        s.listUpdateMode = 1;
        ASSERT_TRUE(sender.route(s));
    }
    Pairs receiver;
    KwStream s(&b.d, XDR_DECODE);
    EXPECT_EQ(receiver.route(s), 0);
    // The failed read must not leave a half-built pair behind.
    EXPECT_EQ(receiver.associations.count, 0);
}

TEST_F(AttributedListTest, FlagAttribute) {
    LogCapture log(D_FULLDEBUG, 0);
    Pairs l;
    EXPECT_EQ(l.insert(KWS_ATTRIBUTED_LIST_SHARED_OBJECTS, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.sharedObjects, 1);
    // The update mode can be inserted but not fetched: the fetch below gives null and is logged.
    EXPECT_EQ(l.insert(KWS_ATTRIBUTED_LIST_UPDATE_MODE, Element::allocate_int(0)), 1);
    Element* e = l.fetch(KWS_ATTRIBUTED_LIST_SHARED_OBJECTS);
    ASSERT_NE(e, nullptr);
    // The fetched element belongs to the caller.
    e->deallocate();
    EXPECT_EQ(l.fetch(KWS_ATTRIBUTED_LIST_UPDATE_MODE), nullptr);
    EXPECT_EQ(log.count("does not recognize specification"), 1);
    EXPECT_EQ(log.count("2539-568"), 1);
    // The function is named as the list's traces name it.
    EXPECT_EQ(log.count(" Element* AttributedList<Object, Attribute>::fetch(KW_Specification) [with Object = RegRec, "
                        "Attribute = Attr] "),
              2);
}

namespace {
// An attribute that keeps the labels of its reference changes.
class LabelledAttr : public Attr {
public:
    // One list shared by all instances, so the labels can still be read after the attribute is
    // deleted; a test has to clear it first.
    static std::vector<std::string>& seen() {
        static std::vector<std::string> v;
        return v;
    }
    // The leading sign tells a reference taken from one given back.
    int get_ref(const char* l) override {
        seen().push_back(std::string("+") + l);
        return Attr::get_ref(l);
    }
    int rel_ref(const char* l) override {
        seen().push_back(std::string("-") + l);
        return Attr::rel_ref(l);
    }
};
}  // namespace

TEST_F(AttributedListTest, AnAssociationsReferencesCarryItsOwnName) {
    LabelledAttr::seen().clear();
    {
        AttributedList<RegRec, LabelledAttr> l;
        AttributedList<RegRec, LabelledAttr>::cursor_t cur = nullptr;
        l.add(*m("m1"), new LabelledAttr(), cur);
    }
    // The list's scope has closed, so exactly one taking and one release are expected, in that
    // order. The whole text is compared, so renaming the class or its template parameters changes
    // these strings.
    EXPECT_EQ(LabelledAttr::seen(),
              (std::vector<std::string>{
                  "+AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&) [with "
                  "Object = RegRec, Attribute = {anonymous}::LabelledAttr]",
                  "-AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation() [with Object = "
                  "RegRec, Attribute = {anonymous}::LabelledAttr]"}));
}

TEST(SmallContainers, SetLeavesObjectsAlone) {
    int a = 1, b = 2;
    {
        Set<int> s;
        // The set stores addresses of locals, so deleting its elements would be an error.
        s.insert_last(&a);
        s.insert_last(&b);
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    MemoryBuffer buf;
    KwStream st(&buf.d, XDR_ENCODE);
    RoutableContainerBase<std::vector<int>, int> r;
    // The base container refuses to route.
    EXPECT_EQ(r.route(st), 0);
}

TEST(SmallContainers, RoutableContainersRoundTrip) {
    RoutableContainer<std::vector<int>, int> ints;
    ints.push_back(4);
    ints.push_back(-2);
    struct Usage {
        int v = 0;
        // One method serves both directions, since the stream's own mode decides whether v is
        // written or read.
        int route(KwStream& s) { return s.route(v); }
    };
    RoutablePtrContainer<std::vector<Usage*>, Usage*> ptrs;
    ptrs.push_back(new Usage{});
    ptrs[0]->v = 9;
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        // The reading side must route the two containers in this same order.
        ASSERT_TRUE(ints.route(s));
        ASSERT_TRUE(ptrs.route(s));
    }
    RoutableContainer<std::vector<int>, int> ints2;
    RoutablePtrContainer<std::vector<Usage*>, Usage*> ptrs2;
    {
        KwStream s(&b.d, XDR_DECODE);
        ASSERT_TRUE(ints2.route(s));
        ASSERT_TRUE(ptrs2.route(s));
    }
    EXPECT_EQ(ints2, std::vector<int>({4, -2}));
    ASSERT_EQ(ptrs2.size(), 1u);
    // A fresh Usage holds 0, so 9 can only have come from the stream.
    EXPECT_EQ(ptrs2[0]->v, 9);
    // A negative count is refused.
    int bad[] = {(int)htonl(0xffffffff)};
    // The buffer holds the count alone, here -1, with no element data after it.
    datum d{(char*)bad, 4};
    KwStream s(&d, XDR_DECODE);
    EXPECT_FALSE(ints2.route(s));
}
