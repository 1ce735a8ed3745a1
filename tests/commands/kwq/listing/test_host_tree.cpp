// The host tree of a step: preorder of the fan-out tree over the step's
// machines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_output.h"
#include "listing/host_tree.h"

namespace {

std::string tree(int machines, int fanout, const char* cluster)
{
    // The vector gets its full size up front because step_all_machines keeps pointers into it, and
    // a later reallocation would leave them dangling.
    std::vector<_kwq_mach> m(static_cast<size_t>(machines));
    for (int i = 0; i < machines; i++) {
        m[static_cast<size_t>(i)].name = "m" + std::to_string(i);
        // Machine 1 checks that SOME_RUNNING prints as RUNNING, and machine 2 that an empty state
        // leaves nothing after the colon.
        m[static_cast<size_t>(i)].state = i == 1 ? "SOME_RUNNING" : i == 2 ? "" : "Running";
        step_all_machines.push_back(&m[static_cast<size_t>(i)]);
    }
    hic_fan_out = fanout;
    std::string out = captured_output([&] { DisplayStepHTreePreorder(0, 0, 1, cluster); });
    // The global list must be emptied before m goes out of scope, and so that the next call starts
    // from no machines.
    step_all_machines.clear();
    return out;
}

TEST(HostTree, FanOutThreeOverSevenMachines)
{
    // Machine 0 has children 1 to 3, and every other machine i is followed by i + 3, hence 1, 4,
    // then 2, 5, then 3, 6.
    EXPECT_EQ(tree(7, 3, nullptr),
              "Job Step Status on Allocated Hosts \n"
              "----------------------------------\n\n"
              "    m0:Running\n"
              "    m1:RUNNING\n"
              "    m4:Running\n"
              "    m2:\n"
              "    m5:Running\n"
              "    m3:Running\n"
              "    m6:Running\n");
    // Fan-out 2: 0, 1, 3, 5, 2, 4, 6.
    EXPECT_EQ(tree(7, 2, "east"),
              "\nJob Step Status on Allocated Hosts, from cluster east\n"
              "    m0:Running\n    m1:RUNNING\n    m3:Running\n    m5:Running\n    m2:\n    m4:Running\n    m6:Running\n");
    // With fan-out 0 the root has no children, so two of three machines stay unlisted.
    EXPECT_EQ(tree(3, 0, nullptr), "Job Step Status on Allocated Hosts \n----------------------------------\n\n    m0:Running\n");
    EXPECT_EQ(tree(0, 3, nullptr), "");
}

}  // namespace
