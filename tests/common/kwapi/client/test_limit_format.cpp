// One side of a limit, amounts of bytes, usage times and the time texts
// of the listings.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kwapi/client/limit_format.h"

namespace {

// Runs the limit and byte formatters through one table of function pointers, so a formatter of the
// same signature needs only a row, then checks the time texts one by one. The text compared is
// read through the returned reference.
TEST(LimitFormat, OneSideOfALimit)
{
    struct Case {
        string& (*format)(string&, long long);
        long long value;
        const char* expect;
    };
    const Case cases[] = {
        {FormatTimeLimit, 600, "00:10:00 (600 seconds)"}, {FormatTimeLimit, -1, "unlimited"},
        {FormatTimeLimit, LLONG_MAX, "unlimited"},        {FormatByteLimit, 1536, "1.5 kb"},
        {FormatByteLimit, 1LL << 30, "1 gb"},             {FormatUnitLimit, 12, "12"},
        {FormatUnitLimit, -1, "unlimited"},               {AbbreviatedByteFormat2, 0, "0 b"},
        {AbbreviatedByteFormat2, 2048, "2 kb"},           {AbbreviatedByteFormat2, -3, "undefined"},
    };
    for (const Case& c : cases) {
        string out;
        EXPECT_STREQ(c.format(out, c.value).chars(), c.expect) << c.value;
    }
}

TEST(LimitFormat, UsageTimesAndDates)
{
    string out;
    EXPECT_STREQ(format_time(out, 4.1).chars(), "00:00:04");
    // 90061 is 86400 + 3600 + 60 + 1: one day, then 01:01:01.
    EXPECT_STREQ(format_time(out, 90061).chars(), "1+01:01:01");
    char buf[64];
    EXPECT_STREQ(NLS_Time_r(0, buf, sizeof buf), "UNKNOWN");
    std::string when = NLS_Time_r(1700000000, buf, sizeof buf);
    // Only the length is compared, so the test holds whatever zone the text is written in.
    EXPECT_EQ(when.size(), 24u) << when;
}

}  // namespace
