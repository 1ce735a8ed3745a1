#include "foundation/containers/simple_vector.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/kw_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// Exposes the array's fields so tests can check capacity and the array.
template <class T>
struct Probe : public SimpleVector<T> {
    Probe(int initialCapacity = 0, int growBy = 5) : SimpleVector<T>(initialCapacity, growBy) {}
    int cap() const { return this->capacity; }
    int increment() const { return this->growBy; }
    const T* array() const { return this->data; }
    const SimpleVector<T>& ro() const { return *this; }
};

template <class T>
Probe<T> filled(std::initializer_list<T> values, int initialCapacity = 0, int growBy = 5) {
    Probe<T> v(initialCapacity, growBy);
    for (const T& x : values)
        v.insert(x);
    return v;
}

template <class T>
std::vector<T> contents(const SimpleVector<T>& v) {
    std::vector<T> out;
    for (int i = 0; i < v.size(); i++)
        out.push_back(v[i]);
    return out;
}

}  // namespace

TEST(SimpleVector, GrowingAccessAddsIncrementBeyondIndex)
{
    struct Case { int initialCapacity, growBy, index, capacity, size; };
    const Case cases[] = {
        {0, 5, 0, 5, 1},     // first write allocates index + growBy slots
        {0, 5, 7, 12, 8},    // a far write covers every slot below it
        {4, 3, 2, 4, 3},     // inside the capacity: no growth
        {4, 3, 4, 7, 5},     // at the capacity: grows
        {2, 3, 9, 12, 10},
    };
    for (const Case& c : cases) {
        Probe<int> v(c.initialCapacity, c.growBy);
        v[c.index] = 42;
        EXPECT_EQ(v.cap(), c.capacity) << "index " << c.index;
        EXPECT_EQ(v.size(), c.size) << "index " << c.index;
        EXPECT_EQ(v.ro()[c.index], 42);
    }
}

// A list that knows its length takes exactly that many slots; one that
// has them already keeps its array; writes past them grow as before.
TEST(SimpleVector, ReserveExactlyTakesNoGrowthSlots)
{
    struct Case { int initialCapacity, reserve, capacity, rc; };
    const Case cases[] = {
        {0, 1, 1, 0},     // one decoded text: one slot, not 1 + growBy
        {0, 3, 3, 0},
        {4, 2, 4, 0},     // room already: the array stays
        {2, 0, 2, 0},
        {0, -1, 0, -1},   // refused
    };
    for (const Case& c : cases) {
        Probe<string> v(c.initialCapacity, 5);
        EXPECT_EQ(c.rc, v.reserveExactly(c.reserve)) << "reserve " << c.reserve;
        EXPECT_EQ(c.capacity, v.cap()) << "reserve " << c.reserve;
        EXPECT_EQ(0, v.size());
    }
    Probe<string> v = filled<string>({"a", "b"}, 0, 5);
    v.reserveExactly(9);
    EXPECT_EQ(9, v.cap());
    EXPECT_EQ(2, v.size());   // the elements stay
    EXPECT_STREQ("b", v.ro()[1].chars());
    Probe<int> one;
    one.reserveExactly(1);
    one.insert(7);
    EXPECT_EQ(1, one.cap());
    one.insert(8);            // past it: index + growBy
    EXPECT_EQ(6, one.cap());
    EXPECT_EQ(8, one.ro()[1]);
}

TEST(SimpleVector, SuccessiveWritesReallocateOncePerIncrement)
{
    Probe<int> v;
    v[0] = 1;
    EXPECT_EQ(v.cap(), 5);
    EXPECT_EQ(v.size(), 1);
    v[5] = 6;
    EXPECT_EQ(v.cap(), 10);
    EXPECT_EQ(v.size(), 6);
    EXPECT_EQ(v.ro()[0], 1);

    Probe<int> appended;
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(appended.insert(i * 10), i);
    EXPECT_EQ(appended.cap(), 15);
    EXPECT_EQ(appended.size(), 11);
    EXPECT_EQ(appended.ro()[10], 100);
}

TEST(SimpleVector, ReadingThroughGrowingAccessExtendsSize)
{
    Probe<int> v(10, 5);
    EXPECT_EQ(v.size(), 0);
    (void)v[3];
    EXPECT_EQ(v.size(), 4);
    EXPECT_EQ(v.cap(), 10);
}

TEST(SimpleVector, NewSlotsAreZeroAndObjectSlotsDefault)
{
    Probe<int*> pointers;
    pointers[6] = nullptr;
    for (int i = 0; i < pointers.cap(); i++)
        EXPECT_EQ(pointers.ro()[i], nullptr);

    Probe<string> names;
    names[7] = "last";
    EXPECT_EQ(names.cap(), 12);
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(names.ro()[i].chars(), "");
    EXPECT_STREQ(names.ro()[7].chars(), "last");
}

TEST(SimpleVector, ResizeResults)
{
    Probe<int> v(0, 5);
    EXPECT_EQ(v.resize(-1), -1);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.array(), nullptr);

    EXPECT_EQ(v.resize(3), 3);      // grows to 3 + 5
    EXPECT_EQ(v.cap(), 8);
    EXPECT_EQ(v.resize(8), 8);      // exactly the capacity grows too
    EXPECT_EQ(v.cap(), 13);
    EXPECT_EQ(v.size(), 8);
}

TEST(SimpleVector, ShrinkingKeepsStaleSlotsInView)
{
    Probe<int> v = filled<int>({10, 20, 30, 40});
    EXPECT_EQ(v.resize(1), 1);
    EXPECT_EQ(v.size(), 1);
    // read-only access between the size and the capacity sees the old slot
    EXPECT_EQ(v.ro()[2], 30);
    // at or past the capacity it yields slot 0
    EXPECT_EQ(v.ro()[v.cap()], 10);
    EXPECT_EQ(v.ro()[-1], 10);
    EXPECT_EQ(v.resize(3), 3);
    EXPECT_EQ(v.ro()[1], 20);
    EXPECT_EQ(v.ro()[2], 30);
}

TEST(SimpleVector, NoGrowthWhenIncrementBelowOne)
{
    for (int growBy : {0, -2}) {
        Probe<int> v(4, growBy);
        for (int i = 0; i < 4; i++)
            v.insert(i + 1);
        EXPECT_EQ(v.insert(99), 4) << "growBy " << growBy;
        EXPECT_EQ(v.size(), 4);
        EXPECT_EQ(v.cap(), 4);
        EXPECT_EQ(v.ro()[3], 99);       // the last slot was overwritten
        EXPECT_EQ(v.resize(4), -1);
        EXPECT_EQ(v.resize(9), -1);
        EXPECT_EQ(v.size(), 4);
        v[10] = 7;                      // refused growth yields the last slot
        EXPECT_EQ(v.ro()[3], 7);
        EXPECT_EQ(v.size(), 4);
    }
}

TEST(SimpleVector, NegativeIndexYieldsSlotZero)
{
    Probe<int> v = filled<int>({5, 6});
    v[-1] = 50;
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.ro()[0], 50);
}

// A vector without an array has no slot 0 and no last slot: the accessors
// hand out a scratch slot holding a default value instead of a null slot.
TEST(SimpleVector, VectorWithoutArrayNeverYieldsNullSlot)
{
    Probe<int> empty;
    EXPECT_EQ(empty.ro()[0], 0);
    EXPECT_EQ(empty.ro()[5], 0);
    empty[-1] = 3;
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.array(), nullptr);
    EXPECT_EQ(empty.ro()[0], 0);        // the write did not stick anywhere

    Probe<string> frozen(0, 0);         // may never grow and has no array
    frozen[2] = "lost";
    EXPECT_EQ(frozen.insert(string("also lost")), 0);
    EXPECT_EQ(frozen.size(), 0);
    EXPECT_EQ(frozen.array(), nullptr);
    EXPECT_STREQ(frozen.ro()[0].chars(), "");
}

TEST(SimpleVector, RemovalRejectsBadIndexes)
{
    struct Case { std::vector<int> start; int index; };
    const Case cases[] = {
        {{1, 2, 3}, -1},
        {{1, 2, 3}, 3},
        {{}, 0},
        {{}, -1},
    };
    for (const Case& c : cases) {
        for (int fast = 0; fast < 2; fast++) {
            Probe<int> v;
            for (int x : c.start)
                v.insert(x);
            int r = fast ? v.fast_remove(c.index) : v.remove(c.index);
            EXPECT_EQ(r, -1) << "index " << c.index << " fast " << fast;
            EXPECT_EQ(contents<int>(v), c.start);
        }
    }
}

TEST(SimpleVector, RemoveKeepsOrderFastRemoveFillsFromEnd)
{
    Probe<int> a = filled<int>({1, 2, 3, 4, 5});
    EXPECT_EQ(a.remove(1), 0);
    EXPECT_EQ(contents<int>(a), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(a.ro()[4], 5);            // the vacated slot keeps its content

    Probe<int> b = filled<int>({1, 2, 3, 4, 5});
    EXPECT_EQ(b.fast_remove(1), 0);
    EXPECT_EQ(contents<int>(b), (std::vector<int>{1, 5, 3, 4}));
    EXPECT_EQ(b.fast_remove(3), 0);     // the last element: only the size drops
    EXPECT_EQ(contents<int>(b), (std::vector<int>{1, 5, 3}));
}

TEST(SimpleVector, SortDroppingDuplicatesPutsPointersInAddressOrder)
{
    int cells[3];
    int* A = &cells[0];
    int* B = &cells[1];
    int* C = &cells[2];
    Probe<int*> v = filled<int*>({C, A, C, B});
    v.qsort(1, elementCompare<int*>);
    EXPECT_EQ(contents<int*>(v), (std::vector<int*>{A, B, C}));

    Probe<int*> one = filled<int*>({B});
    one.qsort(1, elementCompare<int*>);
    EXPECT_EQ(one.size(), 1);
    Probe<int*> none;
    none.qsort(1, elementCompare<int*>);
    EXPECT_EQ(none.size(), 0);

    Probe<int> kept = filled<int>({3, 1, 3, 2, 1});
    kept.qsort(0, elementCompare<int>);
    EXPECT_EQ(contents<int>(kept), (std::vector<int>{1, 1, 2, 3, 3}));

    // Without a comparator nothing is sorted nor dropped (and nothing is
    // called through a null pointer).
    Probe<int> plain = filled<int>({3, 3, 1});
    plain.qsort(1, nullptr);
    EXPECT_EQ(contents<int>(plain), (std::vector<int>{3, 3, 1}));
}

// Strings keep a pointer into their own inline buffer: sorting must move
// them by assignment, never bitwise.
TEST(SimpleVector, SortingStringsKeepsThemIntact)
{
    Probe<string> v;
    const char* words[] = {"pear", "apple", "a name longer than the inline buffer", "pear", "fig"};
    for (const char* w : words)
        v.insert(string(w));
    v.qsort(1, elementCompare<string>);
    ASSERT_EQ(v.size(), 4);
    EXPECT_STREQ(v.ro()[0].chars(), "a name longer than the inline buffer");
    EXPECT_STREQ(v.ro()[1].chars(), "apple");
    EXPECT_STREQ(v.ro()[2].chars(), "fig");
    EXPECT_STREQ(v.ro()[3].chars(), "pear");
    v[1] += "s";
    EXPECT_STREQ(v.ro()[1].chars(), "apples");
}

static int sameLength(const string& a, const string& b) { return a.length() == b.length() ? 0 : 1; }

TEST(SimpleVector, FindAndLocate)
{
    Probe<string> names;
    names.insert(string("alpha"));
    names.insert(string("beta"));
    string probe("beta");                       // equal text, another object
    EXPECT_EQ(names.find(probe), 1);
    EXPECT_EQ(names.find(string("gamma")), 0);
    EXPECT_EQ(names.find(string("gamma"), sameLength), 1);   // same length as alpha
    Probe<string> none;
    EXPECT_EQ(none.find(probe), 0);

    Probe<int> v = filled<int>({4, 7, 4, 9});
    EXPECT_EQ(v.locate(4, 0), 0);
    EXPECT_EQ(v.locate(4, 1), 2);
    EXPECT_EQ(v.locate(9, 0), 3);
    EXPECT_EQ(v.locate(5, 0), -1);
    EXPECT_EQ(v.locate(4, 4), -1);      // start at the size
    EXPECT_EQ(v.locate(4, 10), -1);
    EXPECT_EQ(v.locate(7, -3), 1);      // a negative start searches from 0
}

TEST(SimpleVector, IntersectionTest)
{
    Probe<string> mine;
    mine.insert(string("x"));
    mine.insert(string("y"));
    Probe<string> other;
    other.insert(string("z"));
    EXPECT_EQ(mine.find(other), 0);
    other.insert(string("y"));
    EXPECT_EQ(mine.find(other), 1);
    Probe<string> empty;
    EXPECT_EQ(empty.find(other), 0);
}

TEST(SimpleVector, AppendVectorGrowsAtMostOnce)
{
    Probe<string> v;
    v.insert(string("a"));
    Probe<string> other;
    for (const char* s : {"b", "c", "d", "e", "f", "g"})
        other.insert(string(s));
    v.insert(other);
    EXPECT_EQ(v.size(), 7);
    EXPECT_EQ(v.cap(), 1 + 6 - 1 + 5);   // grown once, to the highest index + growBy
    std::vector<std::string> got;
    for (int i = 0; i < v.size(); i++)
        got.push_back(v.ro()[i].chars());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
}

// Appending a vector to itself copies it first, so the growth that moves
// the array cannot make the append read freed slots.
TEST(SimpleVector, AppendToItselfDoublesContents)
{
    Probe<string> v(3, 2);
    v.insert(string("one"));
    v.insert(string("two"));
    v.insert(string("a text long enough to live on the heap"));
    v.insert(v);
    ASSERT_EQ(v.size(), 6);
    const char* want[] = {"one", "two", "a text long enough to live on the heap",
                          "one", "two", "a text long enough to live on the heap"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(v.ro()[i].chars(), want[i]);
}

TEST(SimpleVector, AssignMovesContents)
{
    Probe<int> a = filled<int>({1, 2, 3}, 0, 4);
    Probe<int> b = filled<int>({9}, 0, 7);
    int aCap = a.cap();
    const int* aData = a.array();
    a.assign(&b);
    EXPECT_EQ(contents<int>(b), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(b.cap(), aCap);
    EXPECT_EQ(b.increment(), 4);
    EXPECT_EQ(b.array(), aData);        // no element was copied
    EXPECT_EQ(a.cap(), 0);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.array(), nullptr);
    EXPECT_EQ(a.increment(), 4);

    b.assign(&b);                       // into itself: nothing changes
    EXPECT_EQ(contents<int>(b), (std::vector<int>{1, 2, 3}));
}

TEST(SimpleVector, CopyAndSelfAssignment)
{
    Probe<string> a;
    a.insert(string("first"));
    a.insert(string("second"));
    Probe<string> b(2, 9);
    b.insert(string("old"));
    static_cast<SimpleVector<string>&>(b) = a;
    EXPECT_EQ(b.size(), 2);
    EXPECT_EQ(b.cap(), a.cap());
    EXPECT_EQ(b.increment(), 5);
    b[0] = "changed";
    EXPECT_STREQ(a.ro()[0].chars(), "first");     // deep copy

    SimpleVector<string>& self = a;
    self = a;
    EXPECT_EQ(a.size(), 2);
    EXPECT_STREQ(a.ro()[1].chars(), "second");

    SimpleVector<string> copied(a);
    EXPECT_EQ(copied.size(), 2);
    EXPECT_STREQ(copied[1].chars(), "second");

    Probe<string> empty;
    static_cast<SimpleVector<string>&>(b) = empty;
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(b.array(), nullptr);
}

namespace {
// An element whose copy can be made to fail, to show a failed copy leaves
// the destination as it was.
struct Fragile {
    static int failAfter;   // copies allowed before one throws; -1 never
    int v = 0;
    Fragile() = default;
    Fragile(int x) : v(x) {}
    Fragile& operator=(const Fragile& o) {
        if (failAfter == 0)
            throw std::runtime_error("copy failed");
        if (failAfter > 0)
            failAfter--;
        v = o.v;
        return *this;
    }
};
int Fragile::failAfter = -1;
}  // namespace

TEST(SimpleVector, FailedCopyAssignmentLeavesTargetIntact)
{
    Probe<Fragile> src;
    for (int i = 1; i <= 4; i++)
        src.insert(Fragile(i));
    Probe<Fragile> dst;
    dst.insert(Fragile(100));
    dst.insert(Fragile(200));
    const Fragile* before = dst.array();

    Fragile::failAfter = 2;
    EXPECT_THROW(static_cast<SimpleVector<Fragile>&>(dst) = src, std::runtime_error);
    Fragile::failAfter = -1;
    EXPECT_EQ(dst.size(), 2);
    EXPECT_EQ(dst.array(), before);
    EXPECT_EQ(dst.ro()[0].v, 100);
    EXPECT_EQ(dst.ro()[1].v, 200);

    Fragile::failAfter = 1;
    EXPECT_THROW(dst[40] = Fragile(1), std::runtime_error);   // failed growth
    Fragile::failAfter = -1;
    EXPECT_EQ(dst.size(), 2);
    EXPECT_EQ(dst.array(), before);
}

TEST(SimpleVector, ConvertToStdVector)
{
    Probe<int> empty;
    std::vector<int> out{1, 2, 3};
    convertToStdVector(empty, out);
    EXPECT_TRUE(out.empty());

    Probe<string> names;
    names.insert(string("p"));
    names.insert(string("q"));
    std::vector<string> strings{string("stale")};
    convertToStdVector(names, strings);
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_STREQ(strings[0].chars(), "p");
    EXPECT_STREQ(strings[1].chars(), "q");
}

TEST(SimpleVector, InsertUniqueAppendsOnce)
{
    std::vector<int> v{3};
    insert_unique(5, v);
    insert_unique(5, v);
    insert_unique(3, v);
    EXPECT_EQ(v, (std::vector<int>{3, 5}));
}

TEST(SimpleVector, ClearKeepsIncrement)
{
    Probe<int> v = filled<int>({1, 2}, 0, 3);
    v.clear();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.cap(), 0);
    EXPECT_EQ(v.array(), nullptr);
    EXPECT_EQ(v.increment(), 3);
    v[0] = 1;
    EXPECT_EQ(v.cap(), 3);
}

// A plain vector routed through its untyped base contributes nothing to the
// stream and succeeds.
TEST(SimpleVector, RoutesNothingThroughBase)
{
    Probe<int> v = filled<int>({1, 2, 3});
    datum d{nullptr, 0};
    {
        KwStream s(&d, XDR_ENCODE);
        GenericVector& g = v;
        EXPECT_EQ(g.route(s), 1);
        EXPECT_EQ(g.size(), 3);
    }
    EXPECT_EQ(d.dsize, 0);
    free(d.dptr);
}
