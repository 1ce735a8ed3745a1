// The tree of a step's allocated hosts.
#include "listing/host_tree.h"

#include "foundation/log/kw_debug.h"

// Prints the allocated hosts as a tree that exists only as index arithmetic over this flat vector.
// The caller fills the vector and the fan-out, then starts at index 0, which also prints the
// title. The recursion reads both globals at every level, so they must not change until it
// returns.
std::vector<const _kwq_mach*> step_all_machines;
int hic_fan_out = 0;

void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster)
{
    if (index < 0 || index >= static_cast<int>(step_all_machines.size())) return;
    if (index == 0) {
        if (cluster)
            dprintfx(0x83, 0, 14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", cluster);
        else {
            dprintfx(0x83, 0, 14, 774, "Job Step Status on Allocated Hosts \n");
            dprintfx(0x83, 0, 14, 775, "----------------------------------\n\n");
        }
    }
    const _kwq_mach* m = step_all_machines[static_cast<size_t>(index)];
    const char* state = m->state == "SOME_RUNNING" ? "RUNNING" : m->state.c_str();
    dprintfx(0x83, 0, 14, 776, "    %1$s:%2$s\n", m->name.c_str(), state);
    // Bounded by the list: a child index past its end prints nothing.
    for (int k = 1; k <= hic_fan_out; k++) {
        // With fan-out 2 and a first stride of 1, host 0 has children 1 and 2; the stride is then
        // 2, so host 1 has 3 and 5, and host 2 has 4 and 6. The wide type keeps the product from
        // overflowing before the bound is tested.
        long long child = index + static_cast<long long>(k) * stride;
        if (child >= static_cast<long long>(step_all_machines.size())) break;
        DisplayStepHTreePreorder(static_cast<int>(child), depth + 1, stride * hic_fan_out, nullptr);
    }
}
