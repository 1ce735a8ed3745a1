// The used-CPU sets in the scheduler's layers: which layers each operation
// reaches, growth, and a new space copied from the one before it.
#include <gtest/gtest.h>

#include "foundation/containers/kw_string.h"
#include "records/machine/resource_amount_discrete.h"

namespace {

BitArray set_of(std::initializer_list<int> cpus)
{
    BitArray b(0, 0);
    for (int c : cpus) {
        if (c >= b.size())
            b.resize(c + 1, 0);
        b.set(c);
    }
    return b;
}

std::string text(const BitArray& b)
{
    string s;
    b.toString(s);
    return s.chars();
}

class UsedCpuLayers : public ::testing::Test {
protected:
    void SetUp() override
    {
        virtual_spaces().reset();
        virtual_spaces().setCount(4);
        virtual_spaces().setCurrentRange(2, 3);
    }
    void TearDown() override { virtual_spaces().reset(); }
};

TEST_F(UsedCpuLayers, EachOperationReachesItsLayers)
{
    ResourceAmountDiscrete a;
    a.increaseRequirement(set_of({1, 2}));
    // Virtual: V2 and V3 only.
    a.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(text(a.virtualAt(0)), "");
    EXPECT_EQ(text(a.virtualAt(1)), "");
    EXPECT_EQ(text(a.virtualAt(2)), "1-2");
    EXPECT_EQ(text(a.virtualAt(3)), "1-2");
    EXPECT_EQ(text(a.real()), "");
    a.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(text(a.usedInRange(4)), "");
    // Real: the real set and V0 .. V3.
    a.decreaseRealResourcesByRequirements();
    EXPECT_EQ(text(a.real()), "1-2");
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(text(a.virtualAt(p)), "1-2") << p;
    a.increaseRealResourcesByRequirements();
    EXPECT_EQ(text(a.real()), "");
    EXPECT_EQ(text(a.virtualAt(0)), "");
    // The requirement alone moves with the requirement operations.
    a.decreaseRequirement(set_of({2}));
    EXPECT_EQ(text(a.requirement()), "1");
    a.resetRequirement();
    EXPECT_EQ(text(a.requirement()), "");
}

TEST_F(UsedCpuLayers, AUsageLongerThanTheSetsGrowsThemAndNewSpacesCopyTheOneBefore)
{
    ResourceAmountDiscrete a;
    a.grow(4);
    a.decreaseReal(set_of({9}));
    EXPECT_EQ(a.real().size(), 10);
    EXPECT_EQ(a.requirement().size(), 10);
    EXPECT_EQ(text(a.real()), "9");
    EXPECT_EQ(text(a.virtualAt(3)), "9");
    // V0 from the real set; V1 from V0 after V0 changed in the plan.
    a.increaseRequirement(set_of({3}));
    virtual_spaces().setCurrentRange(0, 0);
    a.decreaseVirtualResourcesByRequirements();
    a.resetVirtual(1);
    EXPECT_EQ(text(a.virtualAt(1)), "3,9");
    a.resetVirtual(0);
    EXPECT_EQ(text(a.virtualAt(0)), "9");
    a.increaseReal(set_of({9}));
    EXPECT_EQ(text(a.real()), "");
    a.clear();
    EXPECT_EQ(text(a.virtualAt(1)), "");
}

}  // namespace
