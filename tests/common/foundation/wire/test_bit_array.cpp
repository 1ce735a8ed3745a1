// Bit sets: operations, growth of BitVector, and the stream form with its
// bounds.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "foundation/wire/bit_array.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/kw_stream.h"

namespace {

TEST(BitArray, SetTestCombineAndText) {
    BitArray a(40, 0), b(40, 0);
    EXPECT_EQ(a.size(), 40);
    EXPECT_EQ(a.set(0), 1);
    a.set(1);
    a.set(2);
    a.set(35);
    EXPECT_EQ(a.set(40), 0);   // out of range
    EXPECT_EQ(a.test(40), 0);
    EXPECT_EQ(a.test(-1), 0);
    // Bits 0, 1, 2 and 35 remain; the refused set(40) added nothing.
    EXPECT_EQ(a.ones(), 4);
    string t;
    EXPECT_STREQ(a.toString(t).chars(), "0-2,35");

    b.set(2);
    b.set(39);
    // a holds {0,1,2,35} and b holds {2,39}: they share one bit, and the union has five.
    EXPECT_EQ((a & b).ones(), 1);
    EXPECT_EQ((a | b).ones(), 5);
    // 40 - 4 = 36: the complement must not count spare bits beyond the size.
    EXPECT_EQ((~a).ones(), 36);
    EXPECT_EQ((~a).size(), 40);
    EXPECT_TRUE(a == BitArray(a));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(BitArray(3, 0) == BitArray(4, 0));

    BitArray full(32, 1);
    EXPECT_EQ(full.ones(), 32);
    // Growing from 32 to 34 crosses a 32-bit word, and the two added bits arrive clear.
    full.resize(34, 0);
    EXPECT_EQ(full.ones(), 32);
    full.resize(3);
    EXPECT_EQ(full.ones(), 3);
    EXPECT_EQ(full.firstSet(1), 1);
}

TEST(BitVector, SettingBeyondTheSizeExtendsIt) {
    BitVector v(10);
    EXPECT_EQ(v.set(100), 1);
    // The size becomes the index plus one. Neither test(1000) nor set(-1) changes it, as the last
    // check shows.
    EXPECT_EQ(v.size(), 101);
    EXPECT_EQ(v.test(100), 1);
    EXPECT_EQ(v.test(1000), 0);
    EXPECT_EQ(v.set(-1), 0);
    v.set(3);
    SimpleVector<int> out;
    EXPECT_EQ(v.output_vector(out), 2);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 100);
    v.clear(3);
    EXPECT_EQ(v.ones(), 1);
    v.reset();
    EXPECT_EQ(v.ones(), 0);
    EXPECT_EQ(v.size(), 101);
}

// Encodes into a datum and decodes back.
template <class T>
int roundTrip(T& in, T& out) {
    // The encoder allocates the buffer behind dptr; it is freed here whether or not encoding or
    // decoding succeeds.
    datum d = {nullptr, 0};
    int ok;
    {
        // The inner block ends the encoder before the datum is read back.
        KwStream enc(&d, XDR_ENCODE);
        ok = in.route(enc);
    }
    if (ok) {
        KwStream dec(&d, XDR_DECODE);
        ok = out.route(dec);
    }
    free(d.dptr);
    return ok;
}

TEST(BitArray, RoundTripsAloneAndInAVector) {
    // 70 bits take three 32-bit words, and bits 0, 33 and 69 put one in each.
    BitArray a(70, 0), back;
    a.set(0);
    a.set(33);
    a.set(69);
    ASSERT_EQ(roundTrip(a, back), 1);
    EXPECT_TRUE(back == a);

    Vector<BitArray> v, w;
    // Assigning through an index extends the empty vector.
    v[0] = a;
    v[1] = BitArray(5, 1);
    ASSERT_EQ(roundTrip(v, w), 1);
    ASSERT_EQ(w.size(), 2);
    EXPECT_TRUE(w[0] == a);
    EXPECT_EQ(w[1].ones(), 5);

    // 65519 = 2047 * 32 + 15, so the last word is only partly used.
    BitVector bv(65519), bw;
    bv.set(65518);
    ASSERT_EQ(roundTrip(bv, bw), 1);
    EXPECT_EQ(bw.size(), 65519);
    EXPECT_EQ(bw.test(65518), 1);
}

TEST(BitArray, DecodeRefusesBadSizes) {
    for (int n : {-1, BitArray::maxRoutedBits + 1, 0x7fffffff}) {
        int wire = static_cast<int>(htonl(static_cast<unsigned int>(n)));
        datum d;
        d.dptr = static_cast<char*>(malloc(4));
        std::memcpy(d.dptr, &wire, 4);
        d.dsize = 4;
        // Starts with eight bits so that a refused decode can be seen to keep the old size.
        BitArray b(8, 1);
        {
            KwStream dec(&d, XDR_DECODE);
            EXPECT_EQ(b.route(dec), 0) << n;
        }
        EXPECT_EQ(b.size(), 8);   // unchanged
        free(d.dptr);
    }
    // A size that promises more words than the stream holds fails too.
    int wire = static_cast<int>(htonl(64u));
    // 64 bits need two words, but after the four size bytes only one word follows.
    datum d;
    d.dptr = static_cast<char*>(malloc(8));
    std::memcpy(d.dptr, &wire, 4);
    std::memset(d.dptr + 4, 0xff, 4);
    d.dsize = 8;
    BitArray b;
    {
        KwStream dec(&d, XDR_DECODE);
        EXPECT_EQ(b.route(dec), 0);
    }
    EXPECT_EQ(b.size(), 0);
    free(d.dptr);
}

}  // namespace
