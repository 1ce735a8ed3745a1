// Elements: defaults of the root, the value kinds, their wire form, and
// the bounds every decode applies to what a peer sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <regex>
#include <vector>

#include "foundation/wire/vector.h"
#include "objects_fixture.h"

namespace {

// Encodes with fn into a fresh buffer.
template <class F>
std::vector<unsigned char> encodeWith(F fn) {
    // The buffer is declared outside the inner block so that it outlives the stream that writes
    // into it.
    MemoryBuffer b;
    {
        // The stream ends with this block, before the buffer's pointer and size are read, so
        // anything it does on destruction is already reflected in b.d.
        KwStream s(&b.d, XDR_ENCODE);
        EXPECT_TRUE(fn(s));
    }
    // The bytes are copied out by pointer range, so the result does not depend on b once the
    // function returns.
    return std::vector<unsigned char>((unsigned char*)b.d.dptr, (unsigned char*)b.d.dptr + b.d.dsize);
}

// Decodes one element from raw bytes; null when the decode fails.
Element* decodeBytes(const std::vector<unsigned char>& bytes, int* rc = nullptr) {
    // The datum points straight into the vector's storage, so the vector must stay alive and
    // unchanged while the stream reads. An empty vector gives size 0, which is how the "empty
    // input" case gets here.
    datum d{(char*)bytes.data(), (int)bytes.size()};
    KwStream s(&d, XDR_DECODE);
    // A null slot asks route_decode to create the element itself. Passing a non-null slot makes it
    // fill the held element instead, which DecodeIntoHeldElementOnlyWhenKindsAgree covers.
    Element* e = nullptr;
    int ok = Element::route_decode(s, e);
    if (rc)
        *rc = ok;
    if (!ok) {
        // Checked here so that every failing decode through this helper also proves that no
        // half-built element is handed back.
        EXPECT_EQ(e, nullptr);
    }
    return e;
}

// The smallest concrete element: it supplies only the destructor, type, route and clear, so the
// other calls made on it in RootDefaults are answered by Element itself.
class Plain : public Element {
public:
    // The count is never reset, so a test has to compare it with a value taken beforehand rather
    // than with a fixed number.
    static int& deleted() {
        static int n = 0;
        return n;
    }
    ~Plain() override { deleted()++; }
    KW_Type type() const override { return KWT_INTEGER; }
    int route(KwStream&) override { return 0; }
    void clear() override {}
};

}  // namespace

TEST(Element, RootDefaults) {
    // It must come from the heap, because deallocate() below destroys the object; the test never
    // deletes it itself.
    Plain* p = new Plain();
    string s("x");
    int i = 7;
    long long ll = 7;
    double f = 7;
    EXPECT_EQ(p->sub_type(), KWT_INTEGER);
    EXPECT_STREQ(p->type_name(), "Integer");
    EXPECT_STREQ(p->to_string(s).chars(), "");
    EXPECT_EQ(p->to_int(i), 0);
    EXPECT_EQ(p->to_int64(ll), 0);
    EXPECT_EQ(p->to_float(f), 0);
    // A refused conversion returns 0 and leaves the caller's variable alone: i still holds the 7
    // it started with.
    EXPECT_EQ(i, 7);
    EXPECT_EQ(p->unary_minus(), nullptr);
    EXPECT_EQ(p->arithmetic(p, (Operator)0), nullptr);
    // The root's copy hands back the same object, so there is still just one object to release.
    // StringElement differs, as ValueConversions shows.
    EXPECT_EQ(p->copy(), p);
    int before = Plain::deleted();
    p->deallocate();
    EXPECT_EQ(Plain::deleted(), before + 1);
}

TEST(Element, ValueConversions) {
    Element* i = Element::allocate_int(-5);
    // 1LL << 40 is 1099511627776, far above the largest 32-bit int, so the narrow conversion has
    // to refuse it while the 64-bit one succeeds.
    Element* big = Element::allocate_int64(1LL << 40);
    Element* f = Element::allocate_float(2.75);
    Element* s = Element::allocate_string("abc");
    int iv = 0;
    long long lv = 0;
    double dv = 0;
    string t;
    EXPECT_TRUE(i->to_int(iv));
    EXPECT_EQ(iv, -5);
    EXPECT_STREQ(i->to_string(t).chars(), "-5");
    EXPECT_FALSE(big->to_int(iv));   // does not fit
    EXPECT_TRUE(big->to_int64(lv));
    EXPECT_EQ(lv, 1LL << 40);
    // The fraction is dropped, not rounded: 2.75 becomes 2, where rounding would give 3.
    EXPECT_TRUE(f->to_int(iv));
    EXPECT_EQ(iv, 2);
    EXPECT_TRUE(f->to_float(dv));
    EXPECT_DOUBLE_EQ(dv, 2.75);
    EXPECT_FALSE(s->to_int(iv));
    EXPECT_STREQ(s->to_string(t).chars(), "abc");
    EXPECT_EQ(s->type(), KWT_STRING);
    EXPECT_EQ(i->type(), KWT_INTEGER);
    // A string's copy is a separate object with the same text, so it needs its own deallocate()
    // and joins the release loop below.
    Element* c = s->copy();
    EXPECT_NE(c, s);
    EXPECT_STREQ(c->to_string(t).chars(), "abc");
    for (Element* e : {i, big, f, s, c})
        e->deallocate();
}

TEST(Element, ArraysFromVectors) {
    // The vector starts with no elements and grows as its indexes are written. Only the two
    // written values count, so the array made from it prints as "3 4".
    Vector<int> iv(0, 5);
    iv[0] = 3;
    iv[1] = 4;
    Vector<string> sv(0, 5);
    sv[0] = "a";
    sv[1] = "b";
    Element* ia = Element::allocate_array(KWT_INTEGER, &iv);
    Element* sa = Element::allocate_array(KWT_STRING, &sv);
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(sa, nullptr);
    // The requested type must match the vector's element type; on a mismatch the result is null
    // and there is nothing to release.
    EXPECT_EQ(Element::allocate_array(KWT_FLOAT, &iv), nullptr);
    EXPECT_EQ(Element::allocate_array(KWT_STRING, &iv), nullptr);   // wrong vector kind
    string t;
    EXPECT_STREQ(ia->to_string(t).chars(), "3 4");
    Vector<string> back(0, 5);
    // The strings come back through the same kind of vector, which starts empty and ends with size
    // 2.
    EXPECT_TRUE(sa->to_vector(back));
    ASSERT_EQ(back.size(), 2);
    EXPECT_STREQ(back[1].chars(), "b");
    EXPECT_FALSE(ia->to_vector(back));   // an int array does not fill texts
    ia->deallocate();
    sa->deallocate();
}

// Compares exact bytes. A round trip alone would still pass if the encoder and decoder changed a
// type code together, yet peers would no longer understand the stream.
TEST(ElementWire, FixedTagsOfIntegerAndString) {
    IntElement i(9);
    // An integer is its type code 29 followed by the value, each as one word.
    EXPECT_EQ(encodeWith([&](KwStream& s) { return i.route(s); }), ints({29, 9}));
    StringElement s(string("ab"));
    // A string is its type code 55, the length 2 without padding, and then the characters. XDR
    // fills up to a multiple of four bytes, so "ab" is followed by two zero bytes.
    std::vector<unsigned char> want = ints({55, 2});
    want.insert(want.end(), {'a', 'b', 0, 0});
    EXPECT_EQ(encodeWith([&](KwStream& st) { return s.route(st); }), want);
}

TEST(ElementWire, EveryKindRoundTrips) {
    Vector<string> sv(0, 5);
    sv[0] = "x";
    sv[1] = "";
    sv[2] = "longer text";
    // The values sit at the edges: negative numbers, one that needs more than 32 bits, an empty
    // string, and an array with an empty text between two others, which must not end the array
    // early or vanish.
    std::vector<Element*> in = {Element::allocate_int(-1), Element::allocate_int64(-(1LL << 50)),
                                Element::allocate_float(-0.5), Element::allocate_string(""),
                                Element::allocate_string("hello"), Element::allocate_array(KWT_STRING, &sv)};
    for (Element* e : in) {
        std::vector<unsigned char> bytes = encodeWith([&](KwStream& s) { return s.route(e); });
        Element* out = decodeBytes(bytes);
        ASSERT_NE(out, nullptr) << type_to_string(e->type());
        string a, b;
        EXPECT_EQ(out->type(), e->type());
        // Comparing the text form lets one check serve all kinds. Each conversion gets its own
        // string so that the second cannot overwrite the first.
        EXPECT_STREQ(out->to_string(a).chars(), e->to_string(b).chars());
        out->deallocate();
        e->deallocate();
    }
}

TEST(ElementWire, RecordRoundTripThroughFactory) {
    // The decoder builds a record from its sub-type number, so the test types must be registered
    // before any decode that expects one.
    registerTestTypes();
    Rec r("one", 42);
    std::vector<unsigned char> bytes = encodeWith([&](KwStream& s) { return r.route(s); });
    // 17, sub-type, then (number, element) pairs and 4001.
    std::vector<unsigned char> head(bytes.begin(), bytes.begin() + 8);
    EXPECT_EQ(head, ints({17, 901}));
    std::vector<unsigned char> tail(bytes.end() - 4, bytes.end());
    EXPECT_EQ(tail, ints({4001}));
    Element* out = decodeBytes(bytes);
    ASSERT_NE(out, nullptr);
    // The cast checks that the factory built a Rec, and not merely some element that reports a
    // suitable type.
    Rec* back = dynamic_cast<Rec*>(out);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name.chars(), "one");
    EXPECT_EQ(back->value, 42);
    // The record has to go, because later tests expect Rec::live() to be 0.
    delete back;
}

TEST(ElementWire, DecodeIntoHeldElementOnlyWhenKindsAgree) {
    registerTestTypes();
    Rec src("n", 5);
    std::vector<unsigned char> bytes = encodeWith([&](KwStream& s) { return src.route(s); });
    // The three blocks below share this datum. Each opens a new stream on it and so reads the same
    // record from its start.
    datum d{(char*)bytes.data(), (int)bytes.size()};
    {
        RegRec other("keep", 1);   // sub-type 902, stream says 901
        KwStream s(&d, XDR_DECODE);
        Element* slot = &other;
        EXPECT_EQ(Element::route_decode(s, slot), 0);
        // A refused decode neither replaces the held element nor changes its fields.
        EXPECT_EQ(slot, &other);
        EXPECT_STREQ(other.name.chars(), "keep");
        EXPECT_EQ(other.value, 1);
    }
    {
        Rec mine("old", 0);
        KwStream s(&d, XDR_DECODE);
        Element* slot = &mine;
        EXPECT_EQ(Element::route_decode(s, slot), 1);
        // On success the held object is filled in place: the slot still points to mine, and its
        // value went from 0 to 5.
        EXPECT_EQ(slot, &mine);
        EXPECT_EQ(mine.value, 5);
    }
    {
        IntElement wrong(3);   // an integer where a record comes
        KwStream s(&d, XDR_DECODE);
        Element* slot = &wrong;
        EXPECT_EQ(Element::route_decode(s, slot), 0);
        EXPECT_EQ(wrong.value, 3);
    }
}

// Bytes a bad peer may send: each must fail without allocating for the
// claimed size and without leaving an element behind.
TEST(ElementWire, BadInputFailsCleanly) {
    // Without registration, the cases with sub-type 901 would already fail as unknown types and
    // never reach the truncated or bad items they are meant to test.
    registerTestTypes();
    // Each entry is a list of words with one defect. An array is 182, the element type and the
    // count, so {182, 29, 1000, 1, 2} claims 1000 integers but brings two. A record item is a
    // number followed by a whole element.
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"empty input", {}},
        {"unknown type", ints({4711, 1})},
        {"negative type", ints({-3, 1})},
        {"integer without value", ints({29})},
        {"string longer than the data", ints({55, 1000})},
        {"string of negative length", ints({55, -1})},
        {"string beyond the length bound", ints({55, 0x7fffffff})},
        {"array of negative count", ints({182, 29, -5})},
        {"array of huge count", ints({182, 29, 0x7fffffff})},
        {"array count beyond the data", ints({182, 29, 1000, 1, 2})},
        {"array of bad element type", ints({182, 17, 1, 0})},
        {"unregistered record type", ints({17, 777, 4001})},
        {"record type out of range", ints({17, -1, 4001})},
        {"record without end", ints({17, 901, 9002, 29, 1})},
        {"record item without element", ints({17, 901, 9002})},
        {"record item of bad element", ints({17, 901, 9002, 12345})},
    };
    for (const Case& c : cases) {
        // Starting at -1 makes the 0 below prove that the decode ran and reported failure.
        int rc = -1;
        Element* e = decodeBytes(c.bytes, &rc);
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_EQ(e, nullptr) << c.what;
    }
    // Some cases fail after the record has been created, such as the one that reads 9002 and its
    // integer but finds no end mark. Those records must be destroyed on the way out.
    EXPECT_EQ(Rec::live(), 0);
}

TEST(ElementWire, NestingIsBounded) {
    registerTestTypes();
    // A record whose single attribute is a record, and so on, deeper than
    // any real record nests.
    std::vector<unsigned char> bytes;
    // Each round adds three words, or 12 bytes, and opens one more record, giving 100000 levels in
    // 1.2 million bytes. A decoder that recursed once per level without a limit could exhaust the
    // stack, so returning at all is part of what is tested.
    for (int i = 0; i < 100000; i++) {
        std::vector<unsigned char> h = ints({17, 901, 9003});
        bytes.insert(bytes.end(), h.begin(), h.end());
    }
    int rc = -1;
    Element* e = decodeBytes(bytes, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(Rec::live(), 0);
}

TEST(ElementWire, StreamRoutesElementsBothWays) {
    MemoryBuffer b;
    {
        KwStream s(&b.d, XDR_ENCODE);
        Element* e = Element::allocate_int(12);
        EXPECT_TRUE(s.route(e));
        e->deallocate();
        Element* none = nullptr;
        // A null element cannot be encoded: the stream reports failure instead of dereferencing
        // it.
        EXPECT_FALSE(s.route(none));
    }
    KwStream s(&b.d, XDR_DECODE);
    IntElement target(0);
    // The pointer itself is const, so the stream cannot swap in another element, and the decoded
    // 12 has to land in target.
    Element* const held = &target;
    EXPECT_TRUE(s.route(held));
    EXPECT_EQ(target.value, 12);
}

TEST(Names, TypesAndNumbers) {
    EXPECT_STREQ(type_to_string(KWT_CONTEXT), "Context");
    EXPECT_STREQ(type_to_string(KWT_STRING), "String");
    // An unknown code yields a printable placeholder rather than null, so log code can use the
    // result directly.
    EXPECT_STREQ(type_to_string(99999), "<unknown type>");
    EXPECT_STREQ(specification_name(KWS_FAIRSHARE_TABLE_NAME), "table_name");
    EXPECT_STREQ(specification_name(KWS_TASKNODEALLOCATION_NODE_COUNT), "_node_count");
    EXPECT_STREQ(specification_name(KWS_CONTEXT_LIST_OWNS), "CONTEXT_LIST_OWNS");
    EXPECT_STREQ(specification_name((KW_Specification)1), "<unknown>");
    // Every machine member has a name of its own.
    for (int c = KWS_MACHINE_FIRST; c <= KWS_MACHINE_LAST; c++)
        EXPECT_STRNE(specification_name((KW_Specification)c), "<unknown>") << c;
}

namespace {
// Calls `each` with the prefix, name and number of every enumerator line
// "<prefix>_<NAME> = <number>," of the given source headers, counting
// the lines in `seen`.
void forEachEnumerator(std::initializer_list<const char*> headers, const char* prefixes, int& seen,
                       const std::function<void(const std::string&, const std::string&, int)>& each) {
    // The source tree is located from this file's own path. If that path lacks the directory part,
    // rfind gives npos, substr keeps the whole path, and opening the header fails below.
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/tests/common/foundation/objects/"));
    // The prefixes form an alternation inside one group, so "KWS|JS" matches either one. Only
    // lines with an explicit decimal value and a trailing comma match: "KWS_ABC = 12," yields KWS,
    // ABC and 12, while an enumerator without a value is skipped.
    std::regex line(std::string("^\\s*(") + prefixes + ")_([A-Z0-9_]+)\\s*=\\s*([0-9]+)\\s*,");
    seen = 0;
    for (const char* h : headers) {
        std::ifstream in(root + h);
        // A failed ASSERT leaves only this helper, and the caller goes on with whatever seen has
        // reached.
        ASSERT_TRUE(in.good()) << root + h;
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            if (!std::regex_search(text, m, line))
                continue;
            seen++;
            each(m[1].str(), m[2].str(), std::stoi(m[3].str()));
        }
    }
}
}  // namespace

// Every attribute number that an enumerator names (in any of the three
// headers that hold them) has a name in log lines; the table is generated
// from those headers by common/foundation/objects/gen_spec_names.py.
TEST(Names, EveryEnumeratedNumberHasAName) {
    int seen = 0;
    forEachEnumerator({"/common/foundation/objects/kw_specification.h", "/common/foundation/objects/job_specs.h",
                       "/common/foundation/objects/machine_specs.h"},
                      "KWS|JS", seen, [](const std::string& prefix, const std::string& name, int n) {
                          EXPECT_STRNE(specification_name((KW_Specification)n), "<unknown>")
                              << prefix << "_" << name << " = " << n << ": rerun common/foundation/objects/gen_spec_names.py";
                      });
    // Guards against an empty pass: if the pattern stopped matching the headers, no name would be
    // checked and the loop would still succeed.
    EXPECT_GT(seen, 500);

    // Real names win over numbered placeholders; ranges get member names.
    struct { int number; const char* name; } cases[] = {
        { 25001, "MACHINE_NAME" },          // also KWS_MACHINE_FIRST, _MEMBER_25001
        { 25004, "MACHINE_MEMBER_25004" },  // no better name
        { 25166, "MACHINE_MEMBER_25166" },  // also KWS_MACHINE_LAST
        { 22004, "JOB_CREDENTIAL" },        // job_specs.h
        { 40001, "STEP_NUMBER" },
        { 27201, "CLUSTER_INFO_ITEM_1" },
        { 27215, "CLUSTER_INFO_ITEM_15" },
        { 29027, "QX_PARTITION_MEMBER_27" },
        { 42101, "STEPVARS_MEMBER_1" },
        { 42003, "STEPVARS_CLASS" },
        { 128001, "_dispatch_time" },
        { 27216, "<unknown>" },
        { -1, "<unknown>" },
    };
    for (const auto& c : cases)
        EXPECT_STREQ(specification_name((KW_Specification)c.number), c.name) << c.number;
}

// Every type code that an enumerator names has a type name.
TEST(Names, EveryEnumeratedTypeHasAName) {
    int seen = 0;
    forEachEnumerator({"/common/foundation/objects/kw_type.h", "/common/foundation/objects/job_specs.h"}, "KWT|JT", seen,
                      [](const std::string& prefix, const std::string& name, int n) {
                          EXPECT_STRNE(type_to_string(n), "<unknown type>") << prefix << "_" << name;
                      });
    // As above, the lower bound shows that the headers were really read and matched.
    EXPECT_GT(seen, 100);
    EXPECT_STREQ(type_to_string(321), "KwSwitchTable");
}

TEST(ElementWire, AttributeNumberTraceSwitch) {
    Rec r("t", 1);
    {
        LogCapture log(D_XDR, 0);
        encodeWith([&](KwStream& s) { return r.route(s); });
        EXPECT_EQ(log.count("SDO encode var:"), 0);
        // The switch is static and so shared by all elements. It must go back to 0 below, or later
        // encodes would keep writing trace lines.
        Element::trace_sdo = 1;
        encodeWith([&](KwStream& s) { return r.route(s); });
        Element::trace_sdo = 0;
        // The capture spans both encodes, so a count of exactly 1 means that the first one, with
        // the switch off, added nothing. The test's attribute numbers have no entry in the name
        // table, hence "<unknown>".
        EXPECT_EQ(log.count("SDO encode var: <unknown>(9001)\n"), 1);
        EXPECT_EQ(log.count("SDO encode var: <unknown>(9002)\n"), 1);
    }
}
