// The planner's n-ary search over monotone ranges: it finds the lowest
// feasible index, asks only about indices of its range in ascending order,
// and answers negative when no index is feasible.
#include "foundation/containers/n_search.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feasible from index first on (never when first is past the range).
class Threshold : public nSearchSpace {
public:
    Threshold(int f, int lo, int hi) : first(f), begin(lo), end(hi) {}
    int lowestCandidate(const std::vector<int>& c) override
    {
        questions++;
        for (size_t i = 0; i < c.size(); i++) {
            EXPECT_GE(c[i], begin);
            EXPECT_LE(c[i], end);
            if (i > 0) {
                EXPECT_LT(c[i - 1], c[i]);
            }
        }
        for (size_t i = 0; i < c.size(); i++)
            if (c[i] >= first) return static_cast<int>(i);
        return -1;
    }
    int first, begin, end, questions = 0;
};

TEST(NSearch, FindsTheLowestFeasibleIndexOfMonotoneRanges)
{
    struct Row {
        int begin, end, n, first, expected;
    } rows[] = {
        {0, 0, 4, 0, 0},       // one index, feasible
        {0, 0, 4, 1, -1},      // one index, not feasible
        {0, 9, 4, 0, 0},
        {0, 9, 4, 9, 9},
        {0, 9, 4, 10, -1},
        {0, 99, 4, 37, 37},
        {5, 17, 4, 6, 6},
        {3, 1000, 4, 999, 999},
        {0, 99, 1, 50, 50},    // n below 2 counts as 2
        {4, 3, 4, 0, -1},      // empty range
    };
    for (const Row& r : rows) {
        Threshold t(r.first, r.begin, r.end);
        EXPECT_EQ(n_search(r.begin, r.end, r.n, &t), r.expected)
            << r.begin << ".." << r.end << " from " << r.first;
    }
    EXPECT_EQ(n_search(0, 9, 4, nullptr), -1);
}

TEST(NSearch, AsksFewQuestionsOfALargeRange)
{
    Threshold t(613, 0, 1023);
    EXPECT_EQ(n_search(0, 1023, 4, &t), 613);
    EXPECT_LE(t.questions, 6) << "each question narrows the range to a quarter";
}

}  // namespace
