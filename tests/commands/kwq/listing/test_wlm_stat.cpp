// One host's workload statistics block.
#include <gtest/gtest.h>

#include <string>

#include "captured_output.h"
#include "kwapi/client/kw_query.h"
#include "listing/wlm_stat.h"

namespace {

// Fills one host's workload record and compares the printed block byte for byte; the totals beyond
// 32 bits show that large counters come out whole.
TEST(WlmStatListing, HostBlock)
{
    WlmStat w;
    w.cpuSnapshot = 7;
    w.cpuTotal = 123456789012LL;
    w.realSnapshot = 2048;
    w.realHighWater = 4096;
    w.virtualSnapshot = 5000000000LL;
    w.virtualHighWater = 6000000000LL;
    w.largePageSnapshot = 16;
    std::string out = captured_output([&] {
        EXPECT_EQ(DisplayWlmStatInfo("node2", &w), 0);
        // A null record returns -1 and prints nothing: the captured text holds just the first
        // call's block.
        EXPECT_EQ(DisplayWlmStatInfo("node2", nullptr), -1);
    });
    EXPECT_EQ(out,
              "node2:\n"
              "\tResource: CPU\n\t\tsnapshot: 7\n\t\ttotal: 123456789012\n"
              "\tResource: Real Memory\n\t\tsnapshot: 2048\n\t\thigh water: 4096\n"
              "\tResource: Virtual Memory\n\t\tsnapshot: 5000000000\n\t\thigh water: 6000000000\n"
              "\tResource: Large Page Memory\n\t\tsnapshot: 16\n");
}

}  // namespace
