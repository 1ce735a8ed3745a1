// Routable vectors: the stream form, decode semantics and hostile counts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "foundation/wire/kw_stream.h"

namespace {

// The buffer is released with free, so whatever fills d must take it from malloc. Pass it by
// reference: a copy would free the same buffer twice.
struct OwnedDatum {
    datum d{nullptr, 0};
    ~OwnedDatum() { std::free(d.dptr); }
};

// Reads the stream form as big-endian 4-byte words, so ff ff ff fc gives -4. One to three bytes
// left at the end are ignored.
std::vector<int> wordsOf(const datum& d)
{
    std::vector<int> w;
    for (int at = 0; at + 4 <= d.dsize; at += 4) {
        uint32_t be;
        std::memcpy(&be, d.dptr + at, 4);
        w.push_back((int)ntohl(be));
    }
    return w;
}

void fillWords(OwnedDatum& od, const std::vector<uint32_t>& words)
{
    std::free(od.d.dptr);
    od.d.dsize = (int)(words.size() * 4);
    // The extra byte keeps the request above zero for an empty list, where malloc may otherwise
    // return null. It is not counted in dsize.
    od.d.dptr = static_cast<char*>(std::malloc(words.size() * 4 + 1));
    for (size_t k = 0; k < words.size(); k++) {
        uint32_t be = htonl(words[k]);
        std::memcpy(od.d.dptr + 4 * k, &be, 4);
    }
}

// A failed ASSERT_TRUE returns from this helper alone; the calling test goes on and compares
// whatever out then holds.
template <class V>
void encode(V& v, OwnedDatum& out)
{
    KwStream s(&out.d, XDR_ENCODE);
    ASSERT_TRUE(s.route(v));
}

// An element kind that routes itself and counts its constructions, standing
// for bit arrays and other self-routing elements.
struct SelfRouted {
    // Counts default constructions across all vectors, not copies, so a test sets it to zero just
    // before the step it measures.
    static long made;
    int value;
    SelfRouted() : value(-1) { made++; }
    int route(KwStream& s) { return xdr_int(s.xdr(), &value) ? 1 : 0; }
};
long SelfRouted::made = 0;

// Exposes the capacity of a vector.
template <class T>
struct Peek : Vector<T> {
    // The member lives in a base that depends on T, so it is not found without this->.
    int cap() const { return this->capacity; }
    int grow() const { return this->growBy; }
};

} // namespace

TEST(KwVector, EmptyVectorIsCountAndIncrementOnly)
{
    Vector<int> v(0, 5);
    OwnedDatum out;
    encode(v, out);
    EXPECT_EQ(wordsOf(out.d), (std::vector<int>{0, 5}));
}

// The increment is written even though it is no element: two elements make four words, 16 bytes.
TEST(KwVector, FormIsCountGrowByThenElements)
{
    Vector<int> v(0, 7);
    v.insert(3);
    v.insert(-4);
    OwnedDatum out;
    encode(v, out);
    EXPECT_EQ(wordsOf(out.d), (std::vector<int>{2, 7, 3, -4}));
    EXPECT_EQ(v.size(), 2);   // encoding never changes the vector
}

TEST(KwVector, DecodeReplacesContentsAndTakesTheIncrement)
{
    struct Case {
        const char* name;
        int before;
        std::vector<uint32_t> wire;
        int size;
        int grow;
    } cases[] = {
        {"count 3 into a vector of 10", 10, {3, 9, 11, 12, 13}, 3, 9},
        {"count 0 empties", 10, {0, 2}, 0, 2},
        {"count 0 into an empty vector", 0, {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peek<int> v;
        for (int k = 0; k < c.before; k++) v.insert(100 + k);
        OwnedDatum in;
        fillWords(in, c.wire);
        KwStream s(&in.d, XDR_DECODE);
        ASSERT_TRUE(v.route(s));
        EXPECT_EQ(v.size(), c.size);
        // The ten slots held before do not survive: a count of 3 leaves a capacity of 3, not 10
        // and not a multiple of the increment 9.
        EXPECT_EQ(v.cap(), c.size);
        EXPECT_EQ(v.grow(), c.grow);
        if (c.size > 0) {
            EXPECT_EQ(v[0], 11);
            EXPECT_EQ(v[2], 13);
        }
        OwnedDatum back;
        encode(v, back);
        // Encoding again must give the very words received, which also shows that the received
        // increment replaced the vector's own.
        EXPECT_EQ(wordsOf(back.d), std::vector<int>(c.wire.begin(), c.wire.end()));
    }
}

TEST(KwVector, ReceivedIncrementZeroCannotGrow)
{
    Vector<int> v;
    OwnedDatum in;
    fillWords(in, {2, 0, 5, 6});
    KwStream s(&in.d, XDR_DECODE);
    ASSERT_TRUE(v.route(s));
    // Size and capacity are both 2 after decoding, so {5, 6} becomes {5, 7}. The value returned
    // matches the size, not the index 1 that was written.
    EXPECT_EQ(v.insert(7), 2);   // full, may not grow: the last slot is overwritten
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v[1], 7);
}

TEST(KwVector, NegativeCountFailsBeforeReadingTheIncrement)
{
    Vector<int> v;
    v.insert(1);
    OwnedDatum in;
    // The first word is -1 as a signed count. The element inserted above is gone after the failure
    // as well, so a failed decode does not bring back the old contents.
    fillWords(in, {0xffffffffu, 5, 77});
    KwStream s(&in.d, XDR_DECODE);
    EXPECT_FALSE(v.route(s));
    EXPECT_EQ(v.size(), 0);
    int next = 0;
    ASSERT_TRUE(s.route(next));
    EXPECT_EQ(next, 5);   // the increment was left unread
}

TEST(KwVector, HostileCountsCostNoLargeAllocation)
{
    struct Case {
        const char* name;
        uint32_t count;
    } cases[] = {
        {"above the bound", (uint32_t)KW_MAX_WIRE_COUNT + 1},
        {"INT_MAX", 0x7fffffffu},
        {"at the bound, two elements present", (uint32_t)KW_MAX_WIRE_COUNT},
        {"ten million, two elements present", 10000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector<SelfRouted> v;
        OwnedDatum in;
        // Whatever the count claims, just two elements, 1 and 2, follow the increment 5.
        fillWords(in, {c.count, 5, 1, 2});
        KwStream s(&in.d, XDR_DECODE);
        // Set to zero after v is made and before decoding, so the limit checked below covers the
        // slots built for the claimed count.
        SelfRouted::made = 0;
        EXPECT_FALSE(v.route(s));
        EXPECT_EQ(v.size(), 0);
        EXPECT_LE(SelfRouted::made, (long)kwVectorEagerSlots);
        // Indexing slot 0 of the emptied vector creates it, which is why the size is then 1.
        v[0].value = 3;   // still a usable vector
        EXPECT_EQ(v.size(), 1);
    }
}

TEST(KwVector, LargeVectorRoundTripsWithCapacityExactlyTheCount)
{
    // More than three times the slots made up front, so the decoder has to enlarge the vector on
    // the way and still end with a capacity of exactly n.
    const int n = 3 * kwVectorEagerSlots + 17;   // grows while decoding
    Vector<int> v(0, 100);
    for (int k = 0; k < n; k++) v.insert(k * 3);
    OwnedDatum out;
    encode(v, out);
    Peek<int> w;
    KwStream s(&out.d, XDR_DECODE);
    ASSERT_TRUE(w.route(s));
    ASSERT_EQ(w.size(), n);
    EXPECT_EQ(w.cap(), n);
    EXPECT_EQ(w.grow(), 100);
    for (int k = 0; k < n; k += 997) EXPECT_EQ(w[k], k * 3);
    // Steps of 997 can miss the last element, so it is checked by itself.
    EXPECT_EQ(w[n - 1], (n - 1) * 3);
}

TEST(KwVector, SelfRoutingAndNestedElements)
{
    Vector<SelfRouted> v;
    v[0].value = 10;
    v[1].value = 20;
    Vector<Vector<string> > nested;
    nested[0].insert("a");
    nested[1].insert("b");
    nested[1].insert("c");
    OwnedDatum out;
    {
        // Both vectors go into one stream with nothing between them: the second decodes properly
        // if the first took exactly its own words. The block ends this stream before the data is
        // read back.
        KwStream s(&out.d, XDR_ENCODE);
        ASSERT_TRUE(s.route(v));
        ASSERT_TRUE(s.route(nested));
    }
    Vector<SelfRouted> v2;
    Vector<Vector<string> > nested2;
    KwStream s(&out.d, XDR_DECODE);
    ASSERT_TRUE(s.route(v2));
    ASSERT_TRUE(s.route(nested2));
    ASSERT_EQ(v2.size(), 2);
    EXPECT_EQ(v2[1].value, 20);
    ASSERT_EQ(nested2.size(), 2);
    ASSERT_EQ(nested2[1].size(), 2);
    EXPECT_STREQ(nested2[1][1].chars(), "c");
}

// The first string, length 1 and the padded letter a, decodes well; the second fails. The good one
// is dropped too, so no partly filled vector is left.
TEST(KwVector, ElementFailureLeavesTheVectorEmpty)
{
    Vector<string> v;
    OwnedDatum in;
    // two strings promised, the second claims 1000 bytes that are not there
    fillWords(in, {2, 5, 1, 0x61000000u, 1000});
    KwStream s(&in.d, XDR_DECODE);
    EXPECT_FALSE(v.route(s));
    EXPECT_EQ(v.size(), 0);
}

TEST(KwVector, PlainSimpleVectorContributesNothing)
{
    SimpleVector<int> plain;
    plain.insert(1);
    OwnedDatum out;
    KwStream s(&out.d, XDR_ENCODE);
    // Routed through the base type, a plain vector reports success yet writes not even a count, so
    // its element 1 is not sent.
    GenericVector& g = plain;
    EXPECT_TRUE(s.route(g));
    EXPECT_EQ(out.d.dsize, 0);
}
