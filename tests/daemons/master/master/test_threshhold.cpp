// The crossing rule of the file-system thresholds: once below the low mark,
// once above the high mark, never at a mark, at full 64-bit width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/threshhold.h"

namespace {

// The base class decides when a mark is crossed; this subclass only writes down the calls it gets,
// in one string, so a case checks their order as well as their number.
class Recording : public Threshhold {
public:
    Recording(long long low, long long high) : Threshhold("File System Size", "B", low, high, nullptr) {}
    // The text given to check() is kept here, which shows that it reaches the action unchanged.
    void lowAction(const std::string& d) override { actions += "L(" + d + ")"; }
    void highAction(const std::string&) override { actions += "H"; }
    std::string actions;
};

TEST(Threshhold, EachCrossingActsOnceAndAMarkItselfNever)
{
    // A 64-bit constant keeps products such as 4 * G (4294967296) from overflowing a 32-bit int.
    const long long G = 1LL << 30;
    struct Case {
        const char* why;
        long long low, high;
        std::vector<long long> passes;
        const char* actions;
    } cases[] = {
        {"at the low mark nothing, one below once, further passes below nothing", 100, 200, {100, 99, 50, 99}, "L"},
        {"staying at the low mark nothing at all", 100, 200, {100, 100}, ""},
        {"down to the low mark after a recovery nothing", 100, 200, {99, 201, 100}, "LH"},
        {"up to the high mark after a fall nothing", 100, 200, {99, 200, 200}, "L"},
        {"back at exactly the high mark nothing, one above once", 100, 200, {99, 200, 201, 300}, "LH"},
        {"between the marks after a fall nothing is undone", 100, 200, {99, 150, 150}, "L"},
        {"a second fall after the recovery acts again", 100, 200, {99, 201, 99}, "LHL"},
        {"below the low mark at the first pass acts at once", 100, 200, {10}, "L"},
        {"5 GiB low mark: 6 GiB then 4 GiB", 5 * G, 6 * G, {6 * G, 4 * G}, "L"},
        {"marks past 32 bits compare whole: 4 GiB + 1 is above 4 GiB", 4 * G, 4 * G, {4 * G - 1, 4 * G, 4 * G + 1}, "LH"},
        {"-1 -1 is never reached", -1, -1, {0, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case needs an object of its own, because what a pass does depends on the passes
        // before it.
        Recording t(c.low, c.high);
        std::string want;
        for (long long v : c.passes) t.check(v, "D");
        // The short form is spelled out as recorded: "LHL" becomes "L(D)HL(D)".
        for (const char* a = c.actions; *a; a++) want += *a == 'L' ? "L(D)" : "H";
        EXPECT_EQ(t.actions, want);
        // The last value is stored even by a pass that triggers no action.
        EXPECT_EQ(t.current, c.passes.back());
    }
}

}  // namespace
