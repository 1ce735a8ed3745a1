// Amounts written in the largest unit of 1024 they reach, with and
// without a label.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kwapi/client/scaled_number.h"

namespace {

// Compares the exact texts of ScaledNumber::format(), then the list of unit labels behind them.
TEST(ScaledNumber, AnAmountIsWrittenInItsLargestUnit)
{
    // Two decimals are cut, not rounded, and trailing zeros go: 1025 / 1024 is 1.0009 and gives
    // "1". A negative amount is not scaled, so -5000 stays in the base unit.
    struct Case {
        long long value;
        const char* label;
        const char* expect;
    } cases[] = {
        {0, "B", "0 B"},
        {1000, "B", "1000 B"},
        {1023, "B", "1023 B"},
        {1024, "B", "1 KB"},
        {1536, "B", "1.5 KB"},
        {1025, "B", "1 KB"},                 // 1.0009...: two decimals, cut
        {52428800, "B", "50 MB"},
        {5LL << 30, "B", "5 GB"},
        {(4LL << 30) + (1LL << 29), "B", "4.5 GB"},
        {(1LL << 40) - 1, "B", "1023.99 GB"},   // cut, never rounded up to 1024
        {1LL << 60, "B", "1 EB"},
        {LLONG_MAX, "B", "7.99 EB"},
        {-1, "B", "-1 B"},
        {-5000, "B", "-5000 B"},
        {999, "", "999"},
        {2048, "", "2 K"},
        {3LL << 20, "", "3 M"},
    };
    // With an empty label the unit letter stands alone, and an amount below 1024 ends without a
    // trailing blank.
    for (const Case& c : cases)
        EXPECT_EQ(ScaledNumber(c.value, c.label).format(), c.expect) << c.value << " " << c.label;
}

TEST(ScaledNumber, TheUnitLabelsAreBuiltOnTheLabel)
{
    EXPECT_EQ(ScaledNumber::createUnitLabels("B"),
              (std::vector<std::string>{"B", "KB", "MB", "GB", "TB", "PB", "EB"}));
    EXPECT_EQ(ScaledNumber::createUnitLabels(""), (std::vector<std::string>{"", "K", "M", "G", "T", "P", "E"}));
}

}  // namespace
