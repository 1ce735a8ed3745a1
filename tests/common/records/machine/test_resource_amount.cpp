// Resource amounts over the planning spaces: fit tests, bounds over a
// range, the real and virtual layers, requirements, the clamped unsigned
// decrease and the text form.
#include <gtest/gtest.h>

#include "records/machine/resource_amount.h"
#include "records/machine/virtual_spaces.h"

namespace {

typedef ResourceAmountUnsigned<unsigned long long, long long> U64Amount;

// Three spaces V0..V2 in slots 0..2 (or a given order), range first..last.
class ResourceAmountTest : public ::testing::Test {
protected:
    void SetUp() override { use(3, 0, 2); }
    void TearDown() override { virtual_spaces().reset(); }
    void use(int count, int first, int last) {
        VirtualSpaceTable& t = virtual_spaces();
        t.reset();
        t.setCount(count);
        for (int p = 0; p < count; ++p) t.setSlot(p, p);
        t.setCurrentRange(first, last);
    }
    template <class A>
    void fill(A& a, std::initializer_list<long long> values) {
        int p = 0;
        for (long long v : values) {
            a.increaseVirtual(static_cast<decltype(a.getReal())>(v), p, p);
            ++p;
        }
    }
};

TEST_F(ResourceAmountTest, FitTestFailsAtTheFirstPositionThatDoesNotFit) {
    // Used amounts 2, 5, 3; request 1 within bound 5 fails at V1.
    ResourceAmount<int> a(AMOUNT_USED);
    fill(a, {2, 5, 3});
    int failed = -2;
    EXPECT_FALSE(a.testVirtual(1, 5, failed));
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(a.testVirtual(1, 5));
    EXPECT_TRUE(a.testVirtual(0, 5, failed));
    EXPECT_EQ(failed, -1);

    // Free amounts: 4, 1, 3 with request 1 and bound 0 fails where 1 is left.
    ResourceAmount<int> f(AMOUNT_AVAILABLE);
    fill(f, {4, 1, 3});
    EXPECT_FALSE(f.testVirtual(2, 0, failed));
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(f.testVirtual(1, 0, failed));
}

TEST_F(ResourceAmountTest, FitTestOverOneSpaceTestsOnlyThatSpace) {
    ResourceAmount<int> a(AMOUNT_USED);
    fill(a, {9, 2, 9});
    virtual_spaces().setCurrentRange(1, 1);
    int failed = -2;
    EXPECT_TRUE(a.testVirtual(3, 5, failed));
    EXPECT_EQ(failed, -1);
    EXPECT_FALSE(a.testVirtual(4, 5, failed));
    EXPECT_EQ(failed, 1);
}

TEST_F(ResourceAmountTest, BoundOverARange) {
    ResourceAmount<int> avail(AMOUNT_AVAILABLE), used(AMOUNT_USED);
    fill(avail, {4, 1, 3});
    fill(used, {4, 1, 3});
    EXPECT_EQ(avail.getVirtual(0, 2), 1);
    EXPECT_EQ(used.getVirtual(0, 2), 4);
    EXPECT_EQ(used.getVirtual(2, 0), 3);   // last < first: the amount at first
    EXPECT_EQ(avail.getVirtual(), 1);      // the current range
    virtual_spaces().setCurrentRange(2, 2);
    EXPECT_EQ(avail.getVirtual(), 3);
}

TEST_F(ResourceAmountTest, SpacesAreReadThroughTheTimeOrder) {
    // Slots in time order 0, 2, 1: position 1 lives in slot 2.
    virtual_spaces().setSlot(1, 2);
    virtual_spaces().setSlot(2, 1);
    ResourceAmount<int> a(AMOUNT_USED);
    a.increaseVirtual(7, 1, 1);
    EXPECT_EQ(a.getVirtual(1), 7);
    EXPECT_EQ(a.getVirtual(2), 0);
    // A new space starts as a copy of the one before it in time.
    a.resetVirtual(2);
    EXPECT_EQ(a.getVirtual(2), 7);
    a.setReal(4, -1);
    a.resetVirtual(0);
    EXPECT_EQ(a.getVirtual(0), 4);
}

TEST_F(ResourceAmountTest, RealChangesReachTheSpacesUpToTheRangeEnd) {
    virtual_spaces().setCurrentRange(0, 1);
    ResourceAmount<int> a(AMOUNT_USED);
    a.setReal(7, -1);   // only the real amount
    EXPECT_EQ(a.getReal(), 7);
    EXPECT_EQ(a.getVirtual(0), 0);
    a.increaseReal(2);
    EXPECT_EQ(a.getReal(), 9);
    EXPECT_EQ(a.getVirtual(0), 2);
    EXPECT_EQ(a.getVirtual(1), 2);
    EXPECT_EQ(a.getVirtual(2), 0);
}

TEST_F(ResourceAmountTest, UnsignedDecreaseIsClampedAtTheRealAmount) {
    U64Amount a;
    a.setReal(3);   // real 3, V0..V2 3
    a.increaseVirtual(10, 1, 1);
    a.decreaseReal(5);   // one-argument form reaches the clamped one
    EXPECT_EQ(a.getReal(), 0u);
    EXPECT_EQ(a.getVirtual(0), 0u);
    EXPECT_EQ(a.getVirtual(1), 10u);
    EXPECT_EQ(a.getVirtual(2), 0u);

    // The requirement operations go through the clamped form as well.
    a.setReal(1);
    a.increaseRequirement(4);
    a.increaseRealResourcesByRequirements();   // used: decrease by 4, clamped to 1
    EXPECT_EQ(a.getReal(), 0u);
}

TEST_F(ResourceAmountTest, NegativeRequirementsCountAsZero) {
    U64Amount u;
    u.increaseRequirement(2);
    u.decreaseRequirement(5);
    EXPECT_EQ(u.getBoundedAmountRequirement(), 0u);
    EXPECT_EQ(u.getAmountRequirement(), static_cast<unsigned long long>(-3LL));
    u.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(u.getVirtual(0), 0u);

    ResourceAmount<int> i(AMOUNT_AVAILABLE);
    i.decreaseRequirement(2);
    EXPECT_EQ(i.getBoundedAmountRequirement(), 0);
    i.increaseRequirement(5);
    i.decreaseVirtualResourcesByRequirements();   // free amount: minus 3
    EXPECT_EQ(i.getVirtual(0), -3);
    EXPECT_EQ(i.getVirtual(2), -3);
    i.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(i.getVirtual(1), 0);
}

TEST_F(ResourceAmountTest, TextFormListsSlotsInTimeOrder) {
    virtual_spaces().setSlot(1, 2);
    virtual_spaces().setSlot(2, 1);
    ResourceAmount<int> a(AMOUNT_USED);
    a.setReal(4, -1);
    a.increaseRequirement(1);
    a.increaseVirtual(4, 0, 0);
    a.increaseVirtual(2, 2, 2);   // slot 1
    a.increaseVirtual(3, 1, 1);   // slot 2
    string s = a;
    EXPECT_STREQ(s.chars(), "cVS:0 Real:4 Req:1 V0:4 V2:3 V1:2");

    U64Amount big;
    big.setReal(5000000000ULL, -1);
    big.increaseRequirement(1ULL << 40);
    string b = big;
    EXPECT_STREQ(b.chars(), "cVS:0 Real:5000000000 Req:1099511627776 V0:0 V2:0 V1:0");
}

TEST_F(ResourceAmountTest, EmptyTableStillKeepsSlotZero) {
    use(0, 0, 0);
    ResourceAmount<int> a(AMOUNT_USED);
    EXPECT_EQ(a.getVirtual(0), 0);
    string s = a;
    EXPECT_STREQ(s.chars(), "cVS:0 Real:0 Req:0");
}

TEST_F(ResourceAmountTest, AmountsSurviveGrowthOfAVectorOfAmounts) {
    SimpleVector<ResourceAmount<int> > v(0, 1);
    v[0].setAmountConnotation(AMOUNT_AVAILABLE);
    v[0].setReal(6);
    v[0].increaseRequirement(2);
    v[5].setReal(1);   // grows the array; element 0 is carried over
    EXPECT_EQ(v[0].getReal(), 6);
    EXPECT_EQ(v[0].getVirtual(2), 6);
    EXPECT_EQ(v[0].getAmountRequirement(), 2);
    EXPECT_EQ(v[0].amountConnotation(), AMOUNT_AVAILABLE);
    EXPECT_EQ(v[3].amountConnotation(), AMOUNT_USED);
}

}  // namespace
