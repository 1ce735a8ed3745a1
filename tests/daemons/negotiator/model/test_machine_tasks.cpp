// The map's figures by machine number: entered and absent numbers, and
// copies (a step's map taken from the one its shape kept) that share the
// figures until one side changes them.
#include <gtest/gtest.h>

#include "model/machine_tasks.h"

namespace {

int figure(const MachineTasks& t, int mn)
{
    const int* v = t.find(mn);
    return v != nullptr ? *v : -100;
}

}  // namespace

TEST(MachineTasks, ACopyKeepsItsFiguresWhicheverSideChangesLater)
{
    MachineTasks none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.find(0), nullptr);

    MachineTasks kept;
    kept.reserve(4);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept.find(2), nullptr);   // room, nothing entered
    kept[2] = 5;
    kept[3] = -1;

    MachineTasks step = kept;
    EXPECT_EQ(figure(step, 2), 5);
    step[2] = 7;                        // the step's own figure from now on
    step[6] = 1;                        // past the shared room
    EXPECT_EQ(figure(kept, 2), 5);
    EXPECT_EQ(kept.find(6), nullptr);
    kept[3] = 4;                        // and the kept side changes alone
    EXPECT_EQ(figure(step, 3), -1);
    EXPECT_EQ(figure(kept, 3), 4);

    MachineTasks other = step;
    other.reserve(10);
    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(figure(step, 2), 7);
    EXPECT_EQ(step.find(9), nullptr);
    EXPECT_EQ(figure(step, 6), 1);

    // Read through operator[], an absent number is entered as 0 on that
    // side only.
    MachineTasks reader = kept;
    EXPECT_EQ(reader[1], 0);
    EXPECT_EQ(figure(reader, 1), 0);
    EXPECT_EQ(kept.find(1), nullptr);
}
