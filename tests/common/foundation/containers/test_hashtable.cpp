/*
 * Pins down the hash table's observable behaviour: hash values, prime bucket counts, growth
 * points, visiting order, key comparison, removal and who owns pointer values. Several tests
 * expect exact bucket numbers, worked out as the hash modulo the bucket count, so a change to the
 * hash, the prime list or the threshold rule shows up here. A default table starts with 19
 * buckets. The tests share no state and may run in any order.
 */
#include "foundation/containers/hashtable.h"
#include "foundation/containers/kw_string.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <set>
#include <string>

TEST(Hashtable, StringHash)
{
    struct Case { const char* text; unsigned int hash; };
    const Case cases[] = {
        {"", 0u},
        {"a", 97u},
        {"abc", 3014u},                     // (97 * 5 + 98) * 5 + 99
        {"\xff", 255u},                     // bytes count as unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kwStringHash(c.text), c.hash) << c.text;
        EXPECT_EQ(hashfunction<string>()(string(c.text)), c.hash) << c.text;
    }
    // a long text wraps at 32 bits
    unsigned long long wide = 0;
    // Repeats the step hash * 5 + byte in a wider type and masks it, to get the value that 32-bit
    // unsigned arithmetic must wrap to.
    for (int i = 0; i < 16; i++)
        wide = (wide * 5 + 'z') & 0xffffffffull;
    EXPECT_EQ(kwStringHash("zzzzzzzzzzzzzzzz"), static_cast<unsigned int>(wide));
    EXPECT_EQ(kwStringHash(nullptr), 0u);
    EXPECT_EQ(hashfunction<int>()(-1), 0xffffffffu);
}

TEST(Hashtable, BucketCountsFromPrimes)
{
    struct Case { unsigned long long n; unsigned int prime; };
    // Each count is rounded up to the next prime in the list, so 19 stays 19 but 20 becomes 53. A
    // result of 0 means no prime is large enough; a table asked for that many buckets throws
    // bad_alloc, as with 900000000 below.
    const Case cases[] = {
        {0, 19}, {19, 19}, {20, 53}, {383, 383}, {384, 743},
        {805306457ull, 805306457u}, {805306458ull, 0},   // past the largest array
    };
    for (const Case& c : cases)
        EXPECT_EQ(hashPrimeAtLeast(c.n), c.prime) << c.n;

    Hashtable<int, int> small(20);
    EXPECT_EQ(small.bucketCount(), 53u);
    EXPECT_EQ(small.growThreshold(), 39u);
    EXPECT_THROW((Hashtable<int, int>(900000000)), std::bad_alloc);
}

TEST(Hashtable, GrowthPoints)
{
    Hashtable<int, int> t;
    EXPECT_EQ(t.bucketCount(), 19u);
    EXPECT_EQ(t.growThreshold(), 14u);
    // (the insert that makes the n-th entry, bucket count after it, threshold)
    struct Step { unsigned int entry, buckets, threshold; };
    // The threshold is three quarters of the bucket count, rounded down: 19 * 3 / 4 = 14 and 53 *
    // 3 / 4 = 39. The insert that reaches it grows the table, so 13 entries leave 19 buckets and
    // the 14th gives 53.
    const Step steps[] = {
        {13, 19, 14},
        {14, 53, 39},
        {38, 53, 39},
        {39, 151, 113},
        {113, 383, 287},
        {287, 743, 557},
        {557, 1583, 1187},
        {1187, 3191, 2393},
    };
    unsigned int inserted = 0;
    for (const Step& s : steps) {
        while (inserted < s.entry) {
            t.insert(static_cast<int>(inserted), static_cast<int>(inserted) * 2);
            inserted++;
        }
        EXPECT_EQ(t.size(), s.entry);
        EXPECT_EQ(t.bucketCount(), s.buckets) << "after entry " << s.entry;
        EXPECT_EQ(t.growThreshold(), s.threshold) << "after entry " << s.entry;
    }
    for (unsigned int k = 0; k < inserted; k++) {
        auto it = t.find(static_cast<int>(k));
        ASSERT_NE(it, t.end());
        EXPECT_EQ(it.value(), static_cast<int>(k) * 2);
    }
}

TEST(Hashtable, ReplacingStillGrowsAtThreshold)
{
    Hashtable<int, int> t;
    for (int k = 0; k < 13; k++)
        t.insert(k, k);
    EXPECT_EQ(t.bucketCount(), 19u);
    // Key 5 is already there, yet the insert counts as a possible 14th entry (13 + 1 = 14), so the
    // table grows while its size stays 13.
    t.insert(5, 500);
    EXPECT_EQ(t.size(), 13u);
    EXPECT_EQ(t.bucketCount(), 53u);
    EXPECT_EQ(t.find(5).value(), 500);
}

TEST(Hashtable, StringKeysCompareByText)
{
    Hashtable<string, int> t;
    t.insert(string("abc"), 1);
    string copy("abc");
    auto it = t.find(copy);
    ASSERT_NE(it, t.end());
    EXPECT_EQ(it.value(), 1);
    EXPECT_EQ(it.bucket, 3014u % 19u);
    it.value() = 7;
    EXPECT_EQ(t.find(string("abc")).value(), 7);
    EXPECT_EQ(t.find(string("abd")), t.end());
    EXPECT_EQ(t.find(string("")), t.end());
}

namespace {
struct FakeAdapter {
    string name;
    explicit FakeAdapter(const char* n) : name(n) {}
    const string& adapterName() const { return name; }
};
}  // namespace

// The adapter hash reads the name through adapterName(); identity decides
// equality. Any class with that member exercises the same code.
TEST(Hashtable, AdaptersWithSameNameStaySeparate)
{
    FakeAdapter first("en0"), second("en0"), other("ib1");
    Hashtable<FakeAdapter*, int, hashfunction<KwAdapter*> > t;
    t.insert(&first, 1);
    t.insert(&second, 2);
    t.insert(&other, 3);
    EXPECT_EQ(t.size(), 3u);
    auto a = t.find(&first);
    auto b = t.find(&second);
    // Equal names hash to one bucket, but the keys are compared as pointers, so both entries stay
    // and keep their own values.
    EXPECT_EQ(a.bucket, b.bucket);
    EXPECT_EQ(a.bucket, kwStringHash("en0") % 19u);
    EXPECT_EQ(a.value(), 1);
    EXPECT_EQ(b.value(), 2);
    EXPECT_EQ(t.find(&other).value(), 3);
}

TEST(Hashtable, RemoveAndAbsentKeys)
{
    Hashtable<int, int> t;
    EXPECT_EQ(t.remove(4), 0);
    t.insert(4, 40);
    t.insert(23, 230);                      // same bucket as 4
    // 99 % 19 is 4 as well, so the search meets the entries 4 and 23 in that bucket and must leave
    // both in place.
    EXPECT_EQ(t.remove(99), 0);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.remove(4), 1);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find(4), t.end());
    EXPECT_EQ(t.find(23).value(), 230);
    EXPECT_EQ(t.bucketCount(), 19u);        // never shrinks
}

TEST(Hashtable, IterationOrder)
{
    Hashtable<int, int> t;
    EXPECT_EQ(t.begin(), t.end());

    // within a bucket by insertion; buckets ascending; the last slot too
    for (int k : {39, 1, 20, 18, 5})
        t.insert(k, k);
    std::vector<int> seen;
    for (auto it = t.begin(); it != t.end(); ++it)
        seen.push_back(it.key());
    // With 19 buckets, 39, 1 and 20 all fall in bucket 1 and keep their insertion order; 5 and 18
    // follow in buckets 5 and 18, the last slot.
    EXPECT_EQ(seen, (std::vector<int>{39, 1, 20, 5, 18}));

    // after growth every entry is visited once, in the new bucket order
    Hashtable<string, int> names;
    std::set<std::string> want;
    for (int i = 0; i < 100; i++) {
        string key;
        key.sprintf("node%03d", i);
        names.insert(key, i);
        want.insert(key.chars());
    }
    EXPECT_EQ(names.bucketCount(), 151u);
    std::set<std::string> got;
    unsigned int lastBucket = 0;
    int visits = 0;
    for (auto it = names.begin(); it != names.end(); ++it) {
        EXPECT_GE(it.bucket, lastBucket);
        EXPECT_EQ(it.bucket, kwStringHash(it.key().chars()) % 151u);
        lastBucket = it.bucket;
        got.insert(it.key().chars());
        visits++;
    }
    // The set would hide an entry visited twice, so the visits are counted too.
    EXPECT_EQ(visits, 100);
    EXPECT_EQ(got, want);
}

TEST(Hashtable, PointerValuesOutliveTable)
{
    // The values point into map nodes, so a table that deleted them in clear() or its destructor
    // would corrupt the heap.
    std::map<int, int> owned{{1, 10}, {2, 20}};
    {
        Hashtable<string, int*> t;
        t.insert(string("one"), &owned[1]);
        t.insert(string("two"), &owned[2]);
        t.clear();
        EXPECT_EQ(t.size(), 0u);
        EXPECT_EQ(t.begin(), t.end());
        t.insert(string("one"), &owned[1]);
    }
    EXPECT_EQ(owned[1], 10);
    EXPECT_EQ(owned[2], 20);

    auto* heap = new int(5);
    {
        Hashtable<int, int*> t;
        t.insert(1, heap);
    }
    EXPECT_EQ(*heap, 5);
    delete heap;
}
