// The tree of a step's allocated hosts with their states, as the
// hierarchical fan-out reaches them.
#ifndef VORAX_COMMANDS_KWQ_LISTING_HOST_TREE_H
#define VORAX_COMMANDS_KWQ_LISTING_HOST_TREE_H

#include <vector>

#include "listing/kwq_step.h"

// The machines of the step being listed, in the order of its machine
// list, and the fan-out of its tree.
extern std::vector<const _kwq_mach*> step_all_machines;
extern int hic_fan_out;

// Prints the machine at index and, in preorder, its children index + k *
// stride for k = 1 .. hic_fan_out. The root line names the cluster when
// one is given.
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster);

#endif
