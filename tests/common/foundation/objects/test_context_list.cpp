// Context lists: ownership rules, flag attributes, and both stream forms,
// including a table of round trips through a socket pair between a peer
// at an old protocol version and one at ours.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "objects_fixture.h"
#include "foundation/wire/file_desc.h"

namespace {

typedef ContextList<Rec> RecList;

std::vector<unsigned char> intElement(int v) { return ints({29, v}); }
std::vector<unsigned char> endMarker() {
    std::vector<unsigned char> b = ints({55, 21});
    const char* t = ENDOFCONTEXTLIST;
    b.insert(b.end(), t, t + 21);
    b.insert(b.end(), 3, 0);
    return b;
}
std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::string> names(RecList& l) {
    std::vector<std::string> out;
    RecList::cursor_t cur = nullptr;
    Rec* r;
    while ((r = l.list.next(cur)) != nullptr)
        out.push_back(std::string(r->name.chars()) + "=" + std::to_string(r->value));
    return out;
}

void add(RecList& l, Rec* r) {
    RecList::cursor_t cur = nullptr;
    l.insert_last(r, cur);
}

// Encodes the list in the regular or the fast form for a peer at version.
std::vector<unsigned char> encodeList(RecList& l, int peer, int fast, int mode = 1) {
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        s.setPeerVersion(peer);
        s.listUpdateMode = mode;
        EXPECT_TRUE(fast ? l.routeFastPath(s) : l.route(s));
    }
    return std::vector<unsigned char>((unsigned char*)b.d.dptr, (unsigned char*)b.d.dptr + b.d.dsize);
}

class ContextListTest : public ::testing::Test {
protected:
    void SetUp() override { registerTestTypes(); }
    void TearDown() override { EXPECT_EQ(Rec::live(), 0); }
};

}  // namespace

TEST_F(ContextListTest, FlagAttributes) {
    LogCapture log(0, 0);
    RecList l;
    EXPECT_EQ(l.insert(KWS_CONTEXT_LIST_OWNS, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.ownsElements, 1);
    Element* e = l.fetch(KWS_CONTEXT_LIST_OWNS);
    int v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1);
    e->deallocate();
    EXPECT_EQ(l.insert(KWS_CONTEXT_LIST_LOCATE, Element::allocate_string("x")), 1);   // no integer: kept
    EXPECT_EQ(l.locateElements, 0);
    EXPECT_EQ(l.insert(KWS_CONTEXT_LIST_UPDATE_MODE, Element::allocate_int(3)), 1);
    EXPECT_EQ(l.insert((KW_Specification)4711, Element::allocate_int(3)), 1);
    EXPECT_EQ(log.count("2539-592"), 2);
    EXPECT_EQ(l.fetch(KWS_CONTEXT_LIST_ELEMENTS), nullptr);
    EXPECT_EQ(log.count("2539-591"), 1);
}

TEST_F(ContextListTest, InsertingTheSequenceAborts) {
    RecList l;
    EXPECT_DEATH(l.insert(KWS_CONTEXT_LIST_ELEMENTS, Element::allocate_int(0)), "");
}

TEST_F(ContextListTest, RemovalByFlags) {
    // Owning list: elements only the list holds go away.
    {
        RecList l;
        l.ownsElements = 1;
        add(l, new Rec("a", 1));
        add(l, new Rec("b", 2));
        l.clearList();
        EXPECT_EQ(Rec::live(), 0);
    }
    // Counting, not owning: one reference fewer each.
    Rec* held = new Rec("h", 0);
    held->get_ref("test");
    {
        RecList l;
        add(l, held);
        add(l, new Rec("free", 0));
        EXPECT_EQ(held->display_ref(), 2);
    }   // the destructor disposes as clearList does
    EXPECT_EQ(held->display_ref(), 1);
    EXPECT_EQ(Rec::live(), 1);
    // destroy on an owning list never deletes.
    {
        RecList l;
        l.ownsElements = 1;
        add(l, held);
        RecList::cursor_t cur = nullptr;
        l.destroy(cur);
        EXPECT_EQ(held->display_ref(), 1);
        EXPECT_EQ(l.list.count, 0);
    }
    // An owning list never deletes an element somebody else holds.
    {
        RecList l;
        l.ownsElements = 1;
        add(l, held);
        l.clearList();
        EXPECT_EQ(Rec::live(), 1);
        EXPECT_EQ(held->display_ref(), 1);
        l.countsReferences = false;
        RecList::cursor_t cur = nullptr;
        l.list.insert_last(held, cur);
        l.clearList();
        EXPECT_EQ(Rec::live(), 1);
    }
    held->rel_ref("test");
}

TEST_F(ContextListTest, EmptyListBytesByPeerVersion) {
    RecList l;
    l.locateElements = 1;
    std::vector<unsigned char> common = cat({ints({5003}), intElement(0), ints({5002}), intElement(1), ints({5001}),
                                             endMarker()});
    std::vector<unsigned char> head = ints({17, 17}), tail = ints({4001});
    EXPECT_EQ(encodeList(l, 99, 0), cat({head, common, tail}));
    EXPECT_EQ(encodeList(l, 100, 0), cat({head, ints({5004}), intElement(1), common, tail}));
    // A peer whose version has not been learnt counts as new.
    EXPECT_EQ(encodeList(l, 0, 0), cat({head, ints({5004}), intElement(1), common, tail}));
    EXPECT_EQ(encodeList(l, 99, 1), ints({0, 1, 0}));
    EXPECT_EQ(encodeList(l, 193, 1), ints({1, 0, 1, 0}));
}

TEST_F(ContextListTest, OverridesAndUnroutedElements) {
    RecList l;
    Rec* hidden = new Rec("hidden", 1);
    hidden->routed = 0;
    add(l, hidden);
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        s.locateOverride = 1;
        s.ownsOverride = 0;
        l.ownsElements = 1;
        EXPECT_TRUE(l.route(s));
        EXPECT_EQ(s.locateOverride, 1);   // put back
    }
    std::vector<unsigned char> got((unsigned char*)b.d.dptr, (unsigned char*)b.d.dptr + b.d.dsize);
    EXPECT_EQ(got, cat({ints({17, 17, 5004}), intElement(1), ints({5003}), intElement(0), ints({5002}),
                        intElement(0), ints({5001}), endMarker(), ints({4001})}));
}

TEST_F(ContextListTest, EndMarkerEndsTheSequenceAndIntegerKeysDoNot) {
    // Sequence: key 7 (integer), a record, then the end marker, then junk.
    Rec r("x", 3);
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        int n = 5001;
        s.route(n);
        Element* k = Element::allocate_int(7);
        s.route(k);
        k->deallocate();
        r.route(s);
        Element* end = Element::allocate_string(ENDOFCONTEXTLIST);
        s.route(end);
        end->deallocate();
        int junk = 12345;
        s.route(junk);
    }
    RecList l;
    KwStream s(&b.d, XDR_DECODE);
    s.listUpdateMode = 3;
    int n = 0;
    ASSERT_TRUE(s.route(n));
    EXPECT_EQ(l.decode(KWS_CONTEXT_LIST_ELEMENTS, s), 1);
    EXPECT_EQ(names(l), std::vector<std::string>({"x=3"}));
    int junk = 0;
    EXPECT_TRUE(s.route(junk));
    EXPECT_EQ(junk, 12345);
}

TEST_F(ContextListTest, ElementOfAnotherTypeFailsTheRead) {
    RecList l;
    add(l, new Rec("a", 1));
    std::vector<unsigned char> bytes = encodeList(l, 193, 0, 3);
    datum d{(char*)bytes.data(), (int)bytes.size()};
    KwStream s(&d, XDR_DECODE);
    ContextList<RegRec> other;   // a plain Rec is not a RegRec
    EXPECT_EQ(other.route(s), 0);
    EXPECT_EQ(other.list.count, 0);
    EXPECT_EQ(Rec::live(), 1);
}

// A peer sending an owns flag of 1 cannot make the receiver delete the
// process's registered objects; a located element is the registered one.
TEST_F(ContextListTest, LocatedElementsAreNeverDeleted) {
    RegRec* known = new RegRec("c1", 0);
    known->get_ref("registry");
    RegRec::registry()["c1"] = known;

    ContextList<RegRec> sender;
    sender.ownsElements = 1;
    sender.locateElements = 1;
    RegRec* copy = new RegRec("c1", 77);
    ContextList<RegRec>::cursor_t cur = nullptr;
    sender.insert_last(copy, cur);

    for (int fast = 0; fast < 2; fast++) {
        MemoryBuffer b;
        {
            KwStream s(&b.d, XDR_ENCODE);
            s.listUpdateMode = 1;
            ASSERT_TRUE(fast ? sender.routeFastPath(s) : sender.route(s));
        }
        ContextList<RegRec> receiver;
        {
            KwStream s(&b.d, XDR_DECODE);
            ASSERT_TRUE(fast ? receiver.routeFastPath(s) : receiver.route(s));
        }
        EXPECT_EQ(receiver.ownsElements, 1);
        EXPECT_EQ(receiver.locateElements, 1);
        ASSERT_EQ(receiver.list.count, 1);
        EXPECT_EQ(receiver.list.first->elem, known);
        EXPECT_EQ(known->value, 77);
        EXPECT_EQ(known->display_ref(), 2);   // the registry's and the list's
        receiver.clearList();
        EXPECT_EQ(known->display_ref(), 1);
        known->value = 0;
    }
    RegRec::registry().clear();
    known->rel_ref("registry");
}

TEST_F(ContextListTest, ElementsMadeFromKeys) {
    ContextList<MadeRec> sender, receiver;
    MadeRec* m = new MadeRec();
    m->name = "k";
    m->value = 5;
    ContextList<MadeRec>::cursor_t cur = nullptr;
    sender.insert_last(m, cur);
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        s.listUpdateMode = 1;
        ASSERT_TRUE(sender.route(s));
    }
    KwStream s(&b.d, XDR_DECODE);
    // No allocator is registered for MadeRec: the element comes from its key.
    ASSERT_TRUE(receiver.route(s));
    ASSERT_EQ(receiver.list.count, 1);
    EXPECT_EQ(receiver.list.first->elem->value, 5);
}

TEST_F(ContextListTest, NestedListSendsItsOwnLocateFlag) {
    // A list inside a record: the outer stream's locate override does not
    // reach it, the owns override does.
    class Holder : public Rec {
    public:
        KW_Type sub_type() const override { return REC_TYPE; }
        int encode(KwStream& s) override {
            int n = 9010;
            return s.route(n) && inner.route(s);
        }
        RecList inner;
    };
    Holder h;
    h.inner.locateElements = 1;
    h.inner.ownsElements = 1;
    RecList outer;
    add(outer, &h);
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        s.locateOverride = 0;
        s.ownsOverride = 0;
        ASSERT_TRUE(outer.route(s));
    }
    std::vector<unsigned char> got((unsigned char*)b.d.dptr, (unsigned char*)b.d.dptr + b.d.dsize);
    std::vector<unsigned char> inner = cat({ints({17, 17, 5004}), intElement(1), ints({5003}), intElement(0)});
    std::vector<unsigned char> outerHead = cat({ints({17, 17, 5004}), intElement(0), ints({5003}), intElement(0)});
    EXPECT_TRUE(std::equal(outerHead.begin(), outerHead.end(), got.begin()));
    EXPECT_NE(std::search(got.begin(), got.end(), inner.begin(), inner.end()), got.end());
    outer.list.delete_first();
    h.referenceCount = 0;
}

// One table over the two forms, the two directions between an old peer
// (version 99, no locate flag) and ours, the update modes 0 to 3 and the
// owns flag the sender puts on the wire.
TEST_F(ContextListTest, SocketPairRoundTripsAcrossVersionsModesAndOwnsFlag) {
    // writerPeer: the version the sending stream holds for its peer (an old
    // program writes the old form, as ours does for a peer below 100);
    // readerPeer: the version the receiving stream holds for the sender
    // (an old program reads the old form, as ours does from such a peer).
    struct Peer {
        const char* name;
        int writerPeer;
        int readerPeer;
        int locateTravels;
    } peers[] = {{"old to ours", 99, 99, 0},
                 {"ours to old", 99, 99, 0},
                 {"ours to ours", 193, 193, 1},
                 {"ours to a peer not yet learnt", 0, 193, 1}};
    struct Expect {
        int mode;
        std::vector<std::string> after;
    } expects[] = {
        {0, {"b=20", "c=30"}},
        {1, {"a=1", "b=20", "c=30"}},
        {2, {"a=1", "b=20"}},
        {3, {"a=1", "b=2", "b=20", "c=30"}},
    };
    for (int fast = 0; fast < 2; fast++)
        for (const Peer& p : peers)
            for (const Expect& x : expects)
                for (int owns = 0; owns < 2; owns++) {
                    SCOPED_TRACE(std::string(fast ? "fast " : "regular ") + p.name + " mode " +
                                 std::to_string(x.mode) + " owns " + std::to_string(owns));
                    int fds[2];
                    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
                    KwStream out(new FileDesc(fds[0]), XDR_ENCODE);
                    KwStream in(new FileDesc(fds[1]), XDR_DECODE);
                    // Each stream knows the other side's version.
                    out.setPeerVersion(p.writerPeer);
                    in.setPeerVersion(p.readerPeer);

                    RecList sender;
                    sender.ownsElements = owns;
                    sender.locateElements = 1;
                    add(sender, new Rec("b", 20));
                    add(sender, new Rec("c", 30));
                    Rec* hidden = new Rec("h", 99);
                    hidden->routed = 0;
                    add(sender, hidden);

                    RecList receiver;
                    receiver.locateElements = 0;
                    Rec* a = new Rec("a", 1);
                    Rec* b = new Rec("b", 2);
                    a->get_ref("test holder");   // a holder outside the list
                    add(receiver, a);
                    add(receiver, b);
                    int bBefore = Rec::live();

                    out.listUpdateMode = x.mode;
                    ASSERT_TRUE(fast ? sender.routeFastPath(out) : sender.route(out));
                    ASSERT_TRUE(out.endofrecord(TRUE));
                    in.listUpdateMode = 7;
                    ASSERT_TRUE(fast ? receiver.routeFastPath(in) : receiver.route(in));
                    in.skiprecord();

                    EXPECT_EQ(names(receiver), x.after);
                    EXPECT_EQ(receiver.ownsElements, owns);
                    // The locate flag travels only when neither side is old.
                    EXPECT_EQ(receiver.locateElements, p.locateTravels);
                    // The regular reader restores the caller's mode; the fast
                    // reader leaves the received one.
                    EXPECT_EQ(in.listUpdateMode, fast ? x.mode : 7);
                    if (x.mode == 0) {
                        // Replaced: the held element lost the list's reference
                        // only, whatever the owns flag said.
                        EXPECT_EQ(a->display_ref(), 1);
                        EXPECT_EQ(Rec::live(), bBefore - 1 + 2);
                    } else {
                        EXPECT_EQ(a->display_ref(), 2);
                    }
                    receiver.clearList();
                    a->rel_ref("test holder");
                }
}

TEST_F(ContextListTest, ModeTwoDestroysUnmatchedAndBadModeFails) {
    RecList sender;
    add(sender, new Rec("new", 1));
    std::vector<unsigned char> bytes = encodeList(sender, 193, 0, 2);
    RecList receiver;
    {
        datum d{(char*)bytes.data(), (int)bytes.size()};
        KwStream s(&d, XDR_DECODE);
        EXPECT_TRUE(receiver.route(s));
        EXPECT_EQ(receiver.list.count, 0);
        EXPECT_EQ(Rec::live(), 1);   // only the sender's
    }
    // A mode item that is not an integer fails the read.
    std::vector<unsigned char> bad = cat({ints({17, 17, 5002, 55, 1, 0x61000000}), ints({4001})});
    datum d{(char*)bad.data(), (int)bad.size()};
    KwStream s(&d, XDR_DECODE);
    EXPECT_EQ(receiver.route(s), 0);
    // A fast form naming an unregistered type fails cleanly.
    std::vector<unsigned char> fast = cat({ints({1, 0, 1, 1}), ints({29, 0}), ints({555})});
    datum fd{(char*)fast.data(), (int)fast.size()};
    KwStream fs(&fd, XDR_DECODE);
    EXPECT_EQ(receiver.routeFastPath(fs), 0);
    // A huge count reads no further than the data.
    std::vector<unsigned char> huge = ints({1, 0, 1, 0x7fffffff});
    datum hd{(char*)huge.data(), (int)huge.size()};
    KwStream hs(&hd, XDR_DECODE);
    EXPECT_EQ(receiver.routeFastPath(hs), 0);
}
