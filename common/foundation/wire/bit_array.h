// Bit sets. BitArray is a resizable bit array (CPU sets, machine-group
// bits) that routes itself through its first virtual operation, so a
// Vector<BitArray> can route its elements. BitVector is a bit map indexed
// by a number (job keys, machine change bits, usable machines by machine
// number); setting a bit beyond its size extends it.
#ifndef VORAX_FOUNDATION_WIRE_BIT_ARRAY_H
#define VORAX_FOUNDATION_WIRE_BIT_ARRAY_H

class KwStream;
class string;
template <class T> class SimpleVector;

class BitArray {
public:
    // size bits, each set when fill is non-zero.
    BitArray(int size = 0, int fill = 0);
    BitArray(const BitArray& o);
    BitArray& operator=(const BitArray& o);

    // Stream form: the bit count, then the 32-bit words (lowest bits
    // first). A decoded count beyond maxRoutedBits or below 0 fails.
    virtual int route(KwStream& s);
    virtual ~BitArray();

    int size() const { return nbits; }
    // New bits take the value of fill; a negative size is refused (0).
    int resize(int size, int fill = 0);

    // Out-of-range indexes: set/reset do nothing and answer 0; test answers 0.
    int set(int i);
    int reset(int i);
    int test(int i) const;
    int operator[](int i) const { return test(i); }
    void setAll(int value);

    int ones() const;               // number of set bits
    int firstSet(int from = 0) const;   // index of the first set bit >= from, or -1

    // Combine bit by bit; the result has this array's size (missing bits
    // of the other read as 0).
    BitArray& operator&=(const BitArray& o);
    BitArray& operator|=(const BitArray& o);
    BitArray operator&(const BitArray& o) const;
    BitArray operator|(const BitArray& o) const;
    BitArray operator~() const;
    // Same size and same bits.
    bool operator==(const BitArray& o) const;
    bool operator!=(const BitArray& o) const { return !(*this == o); }

    // "0-3,7" style list of the set bits; empty when none.
    string& toString(string& out) const;

    static const int maxRoutedBits = 1 << 20;

private:
    int words() const { return (nbits + 31) / 32; }
    void clearTail();

    int nbits;
    unsigned int* bits;
};

class BitVector {
public:
    explicit BitVector(int size = 0) : arr(size, 0) {}

    int size() const { return arr.size(); }
    // set grows the vector to cover i; a negative index is refused (0).
    int set(int i);
    int clear(int i) { return arr.reset(i); }
    int test(int i) const { return arr.test(i); }
    int operator[](int i) const { return arr.test(i); }
    void reset() { arr.setAll(0); }     // every bit clear, size kept
    int ones() const { return arr.ones(); }
    int firstSet(int from = 0) const { return arr.firstSet(from); }
    // Appends the indexes of the set bits, in order, to out; answers how
    // many it appended.
    int output_vector(SimpleVector<int>& out) const;
    string& toString(string& out) const { return arr.toString(out); }
    bool operator==(const BitVector& o) const { return arr == o.arr; }

    int route(KwStream& s) { return arr.route(s); }
    const BitArray& bitArray() const { return arr; }

private:
    BitArray arr;
};

#endif
