// How many tasks of a node the consumable resources allow. A node asks, per
// task, an amount of each resource its tasks name (the largest amount any
// of its tasks asks); a machine holds its consumable resources, the cluster
// its floating ones. The answer is the smallest, over the resources the node
// asks, of the free amount divided by the per-task amount: free now (over
// the current range of planning spaces) in RESOLVE_NOW, the configured
// total in RESOLVE_CONFIGURED. A node that asks nothing, or a resource the
// holder does not have, leaves the count at 2147483647 (the resource is not
// consumable there). Nothing is kept between calls: every answer is
// computed afresh from the amounts as they stand.
#ifndef VORAX_RECORDS_JOB_CONSUMABLE_RESOLVER_H
#define VORAX_RECORDS_JOB_CONSUMABLE_RESOLVER_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/containers/kw_string.h"

class KwMachine;
class Node;

class ConsumableResolver {
public:
    enum { RESOLVE_NOW = 0, RESOLVE_CONFIGURED = 1 };

    // The node's per-task requirements, by resource name.
    static std::vector<std::pair<std::string, long long> > perTaskRequirements(Node* n);
    // Calls f(name, amount) for every positive resource amount a task of
    // the node asks, task by task, in the order the tasks name them.
    static void forEachTaskResource(Node* n, const std::function<void(const string&, long long)>& f);
    // Tasks of the node the machine's consumable resources allow; with no
    // machine, the cluster's floating resources (none are kept in this
    // release, so 2147483647).
    static int resolveHowManyResources(Node* n, int mode, KwMachine* m);
    // 0 when the machine's free resources cover tasks tasks of the node,
    // -1 when one resource falls short.
    static int resolveResources(Node* n, int mode, KwMachine* m, int tasks);
};

#endif
