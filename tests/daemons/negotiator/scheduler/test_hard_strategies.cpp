// The two distributions of a placement by tasks over the candidates' free
// task slots (in the order the server path meets them): packing fills the
// machines with most room first, blocking deals whole blocks round-robin
// with the remainder block last.
#include <gtest/gtest.h>

#include <vector>

#include "scheduler/hard.h"

namespace {

TEST(HardStrategies, PackingFillsTheMachinesWithMostFreeSlotsFirst)
{
    struct Row {
        const char* what;
        std::vector<int> slots;
        int tasks, quota;
        std::vector<int> given;
    } rows[] = {
        {"8/4/8, 10 tasks: A 8, C 2", {8, 4, 8}, 10, 10, {8, 0, 2}},
        {"the quota stops the fill", {8, 8}, 10, 6, {6, 0}},
        {"equal slots keep their order", {4, 4}, 6, 100, {4, 2}},
        {"not enough room", {2, 1}, 10, 10, {2, 1}},
        {"no candidates", {}, 10, 10, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Hard::pack_tasks(r.slots, r.tasks, r.quota), r.given) << r.what;
}

TEST(HardStrategies, BlockingDealsWholeBlocksAndTheRemainderLast)
{
    struct Row {
        const char* what;
        std::vector<int> slots;
        int tasks, factor, limit;
        std::vector<int> given;
    } rows[] = {
        {"10 tasks of 4 on 8/8: 4+2 and 4", {8, 8}, 10, 4, 100, {6, 4}},
        {"12 tasks of 4 on 10: the third block does not fit", {10}, 12, 4, 100, {8}},
        {"10 tasks of 4 on 6: the remainder is never tried", {6}, 10, 4, 100, {4}},
        {"the cluster limit takes one block", {8, 8}, 10, 4, 4, {4, 0}},
        {"the remainder goes to the first machine with room for it", {4, 4, 2}, 10, 4, 100, {4, 4, 2}},
        {"a factor of 0 places nothing", {8}, 10, 0, 100, {0}},
        {"a negative factor places nothing", {8}, 10, -3, 100, {0}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Hard::deal_blocks(r.slots, r.tasks, r.factor, r.limit), r.given) << r.what;
}

// A scale-across step takes what its cluster can give: when no full block
// fits any more, its remainder block alone is tried, once.
TEST(HardStrategies, AScaleAcrossStepTriesItsRemainderBlockWhenNoFullBlockFits)
{
    struct Row {
        const char* what;
        std::vector<int> slots;
        int tasks, factor, limit;
        std::vector<int> scaleAcross, plain;
    } rows[] = {
        {"10 tasks of 4 on 6: a block and the remainder", {6}, 10, 4, 100, {6}, {4}},
        {"no full block anywhere: the remainder alone", {3}, 10, 4, 100, {2}, {0}},
        {"the remainder goes to one machine only", {2, 2}, 6, 4, 100, {2, 0}, {0, 0}},
        {"the cluster limit holds in remainder mode too", {6}, 10, 4, 5, {4}, {4}},
        {"no remainder: nothing more to try", {6}, 12, 4, 100, {4}, {4}},
        {"everything fits: the ordinary deal", {8, 8}, 10, 4, 100, {6, 4}, {6, 4}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Hard::deal_blocks(r.slots, r.tasks, r.factor, r.limit, nullptr, true), r.scaleAcross) << r.what;
        EXPECT_EQ(Hard::deal_blocks(r.slots, r.tasks, r.factor, r.limit, nullptr, false), r.plain) << r.what;
    }
}

}  // namespace
