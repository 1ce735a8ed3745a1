// The keyboard-idle daemon's settings, its strict idle test and the
// cadence of its display set-up attempts.
#include <gtest/gtest.h>

#include <string>

#include "kbdd/kbdd.h"
#include "kbdd/kbdd_linux.h"
#include "log_capture.h"

namespace {

TEST(KbddSettings, WholeNumbersOfAtLeastOneAreTakenAndAnythingElseKeepsTheDefault)
{
    struct Case {
        const char* text;
        int frequency, polls;
        bool invalid;
    } cases[] = {
        {"10", 10, 10, false},
        {"1", 1, 1, false},
        {"", 5, 24, false},            // unset or empty: the default, silently
        {"abc", 5, 24, true},
        {"7s", 5, 24, true},
        {"0", 5, 24, true},            // would disarm the timer / wrap the counter
        {"-3", 5, 24, true},
        {"99999999999", 5, 24, true},  // past int
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(Kbdd::pollingFrequencyFor(c.text), c.frequency);
        EXPECT_EQ(KbddLinux::pollsPerUpdateFor(c.text), c.polls);
        EXPECT_EQ(log.count(std::string("Invalid \"POLLING_FEQUENCY\": ") + c.text + ". Using default."), c.invalid ? 1 : 0);
        EXPECT_EQ(log.count(std::string("Invalid \"POLLS_PER_UPDATE\": ") + c.text + ". Using default."), c.invalid ? 1 : 0);
    }
    // A frequency whose interval in milliseconds would wrap is refused.
    EXPECT_EQ(Kbdd::pollingFrequencyFor("2147484"), 5);
    EXPECT_EQ(Kbdd::pollingFrequencyFor("2147483"), 2147483);
}

TEST(KbddIdle, InputCountsOnlyWhenTheIdleTimeIsBelowTheInterval)
{
    EXPECT_TRUE(KbddLinux::inputWithin(0, 5000));
    EXPECT_TRUE(KbddLinux::inputWithin(4999, 5000));
    EXPECT_FALSE(KbddLinux::inputWithin(5000, 5000)) << "exactly the interval counts as idle";
    EXPECT_FALSE(KbddLinux::inputWithin(2147483647, 5000));
}

TEST(KbddIdle, AnUnusableDisplayIsTriedOnTheFirstPollAndThenEveryPollsPerUpdatePolls)
{
    struct Case {
        int pollsPerRetry, polls;
        const char* due;   // '1' where a poll tries the set-up
    } cases[] = {
        {3, 7, "1001001"},
        {1, 3, "111"},
        {24, 25, "1000000000000000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pollsPerRetry);
        KbddLinux k;
        k.pollsPerRetry = c.pollsPerRetry;
        std::string due;
        for (int i = 0; i < c.polls; i++) due += k.retryDue() ? '1' : '0';
        EXPECT_EQ(due, c.due);
    }
}

}  // namespace
