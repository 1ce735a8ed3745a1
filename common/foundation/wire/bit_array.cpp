/*
 * Stores bit i in word i / 32 at position i % 32 of an array each BitArray owns. The unused high
 * bits of the last word are kept at zero, because counting, comparing and growing work on whole
 * words and would otherwise pick up stray bits. Operations that could set those bits therefore end
 * by clearing them. BitVector adds growth on set and delegates the rest to its BitArray.
 */
#include "foundation/wire/bit_array.h"

#include <cstring>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/kw_stream.h"

static int popcount32(unsigned int w) { return __builtin_popcount(w); }

BitArray::BitArray(int size, int fill) : nbits(0), bits(nullptr) {
    resize(size < 0 ? 0 : size, fill);
}

BitArray::BitArray(const BitArray& o) : nbits(0), bits(nullptr) { *this = o; }

// The new words are allocated and filled before the old ones are deleted, so a failed allocation
// leaves this array unchanged.
BitArray& BitArray::operator=(const BitArray& o) {
    if (this == &o) return *this;
    unsigned int* copy = nullptr;
    int n = (o.nbits + 31) / 32;
    if (n > 0) {
        copy = new unsigned int[n];
        std::memcpy(copy, o.bits, sizeof(unsigned int) * n);
    }
    delete[] bits;
    bits = copy;
    nbits = o.nbits;
    return *this;
}

BitArray::~BitArray() { delete[] bits; }

// With 40 bits, 40 % 32 is 8 and the last word keeps its low 8 bits (mask 0xff). A multiple of 32
// is skipped: its last word is full, and the mask would come out as 0 and wipe it.
void BitArray::clearTail() {
    if (nbits % 32 != 0) bits[words() - 1] &= (1u << (nbits % 32)) - 1u;
}

int BitArray::resize(int size, int fill) {
    if (size < 0) return 0;
    int oldBits = nbits;
    int oldWords = words();
    int newWords = (size + 31) / 32;
    if (newWords != oldWords) {
        unsigned int* grown = newWords > 0 ? new unsigned int[newWords] : nullptr;
        int keep = oldWords < newWords ? oldWords : newWords;
        if (keep > 0) std::memcpy(grown, bits, sizeof(unsigned int) * keep);
        for (int w = keep; w < newWords; ++w) grown[w] = 0;
        delete[] bits;
        bits = grown;
    }
    nbits = size;
    if (nbits > 0) clearTail();
    // Only bits from the old size on are filled; kept bits stay as they were. Growing from 30 to
    // 40 sets 30 to 39, across two words. Without fill they already read 0.
    if (fill)
        for (int i = oldBits; i < nbits; ++i) bits[i / 32] |= 1u << (i % 32);
    return 1;
}

int BitArray::set(int i) {
    if (i < 0 || i >= nbits) return 0;
    bits[i / 32] |= 1u << (i % 32);
    return 1;
}

int BitArray::reset(int i) {
    if (i < 0 || i >= nbits) return 0;
    bits[i / 32] &= ~(1u << (i % 32));
    return 1;
}

int BitArray::test(int i) const {
    if (i < 0 || i >= nbits) return 0;
    return (bits[i / 32] >> (i % 32)) & 1u;
}

void BitArray::setAll(int value) {
    for (int w = 0; w < words(); ++w) bits[w] = value ? ~0u : 0u;
    if (nbits > 0) clearTail();
}

int BitArray::ones() const {
    int n = 0;
    for (int w = 0; w < words(); ++w) n += popcount32(bits[w]);
    return n;
}

int BitArray::firstSet(int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < nbits; ++i)
        if (test(i)) return i;
    return -1;
}

BitArray& BitArray::operator&=(const BitArray& o) {
    for (int w = 0; w < words(); ++w) bits[w] &= w < o.words() ? o.bits[w] : 0u;
    if (nbits > 0) clearTail();
    return *this;
}

BitArray& BitArray::operator|=(const BitArray& o) {
    for (int w = 0; w < words() && w < o.words(); ++w) bits[w] |= o.bits[w];
    // A longer operand can carry bits past this array's size into the shared last word; they are
    // dropped here.
    if (nbits > 0) clearTail();
    return *this;
}

BitArray BitArray::operator&(const BitArray& o) const { BitArray r(*this); r &= o; return r; }
BitArray BitArray::operator|(const BitArray& o) const { BitArray r(*this); r |= o; return r; }

BitArray BitArray::operator~() const {
    BitArray r(*this);
    for (int w = 0; w < r.words(); ++w) r.bits[w] = ~r.bits[w];
    // Inverting also turned the unused high bits to ones.
    if (r.nbits > 0) r.clearTail();
    return r;
}

bool BitArray::operator==(const BitArray& o) const {
    if (nbits != o.nbits) return false;
    for (int w = 0; w < words(); ++w)
        if (bits[w] != o.bits[w]) return false;
    return true;
}

string& BitArray::toString(string& out) const {
    out = "";
    int i = 0;
    bool firstRange = true;
    // Each pass handles one run of set bits and resumes just after it. Bits 0, 1, 2, 3 and 7 give
    // i = 0, j = 3, then i = j = 7, hence "0-3,7".
    while ((i = firstSet(i)) >= 0) {
        int j = i;
        while (j + 1 < nbits && test(j + 1)) ++j;
        string piece;
        if (j > i) piece.sprintf("%s%d-%d", firstRange ? "" : ",", i, j);
        else piece.sprintf("%s%d", firstRange ? "" : ",", i);
        out += piece;
        firstRange = false;
        i = j + 1;
    }
    return out;
}

int BitVector::set(int i) {
    if (i < 0) return 0;
    // Grows to exactly i + 1 bits: setting 40 in an empty vector makes its size 41.
    if (i >= arr.size()) arr.resize(i + 1, 0);
    return arr.set(i);
}

int BitVector::output_vector(SimpleVector<int>& out) const {
    int n = 0;
    for (int i = arr.firstSet(0); i >= 0; i = arr.firstSet(i + 1)) {
        out.insert(i);
        ++n;
    }
    return n;
}

int BitArray::route(KwStream& s) {
    int n = nbits;
    if (!xdr_int(s.xdr(), &n)) return 0;
    if (s.decoding()) {
        // A received size is bounded before anything is allocated for it.
        if (n < 0 || n > maxRoutedBits) return 0;
        // Decoding goes into a separate array, so a stream that fails midway leaves this one
        // untouched.
        BitArray fresh(n, 0);
        for (int w = 0; w < fresh.words(); ++w)
            if (!xdr_u_int(s.xdr(), &fresh.bits[w])) return 0;
        // The sender may have set bits beyond the count in its last word.
        if (n > 0) fresh.clearTail();
        *this = fresh;
        return 1;
    }
    if (s.encoding()) {
        for (int w = 0; w < words(); ++w)
            if (!xdr_u_int(s.xdr(), &bits[w])) return 0;
    }
    return 1;
}
