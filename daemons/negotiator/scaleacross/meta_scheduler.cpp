/*
 * Splits one job step over several clusters, working from the offers they made. schedule_step
 * picks a method: packing, blocks of fixed size, or whole nodes. Each sorts the offers by total
 * tasks, largest first, and takes clusters until the step fits; the block and node methods then
 * try later clusters in place of chosen ones for a better fit. Offers are only read. New shares
 * are held by one reference each until appendSolution passes them to the result or release drops
 * them, so a path that leaves a method with shares in hand must do one of the two. A failed
 * attempt adds nothing to the result.
 */
#include "scaleacross/meta_scheduler.h"

#include <algorithm>

#include "scaleacross/meta_resource_allocation.h"
#include "scheduler/scheduler.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "foundation/log/kw_debug.h"

namespace {

// The flag words of the placements: decisions and per-cluster detail.
const unsigned int kDecisions = D_NEGOTIATE;
const unsigned int kDetail = D_FULLDEBUG;

// The vector counts no references itself. Offers from sortedOffers are borrowed and must not go to
// release, while the records made by shareFor carry one reference that release gives back.
typedef std::vector<MetaResourceAllocation*> Shares;

// The offers, largest total of tasks first.
Shares sortedOffers(MetaScheduler::Allocations& offers)
{
    Shares sorted;
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    while (MetaResourceAllocation* r = offers.list.next(cur))
        sorted.push_back(r);
    // The sort is stable, so offers with equal totals stay in list order and the same input gives
    // the same split.
    std::stable_sort(sorted.begin(), sorted.end(), [](MetaResourceAllocation* a, MetaResourceAllocation* b) {
        return a->computeTotalTasks() > b->computeTotalTasks();
    });
    return sorted;
}

// The node-set entries of a record, in list order.
std::vector<TaskNodeAllocation*> entriesOf(MetaResourceAllocation* r)
{
    // The vector is a separate list of pointers, so a caller can reorder it without touching the
    // record. The entries still belong to the record and live only as long as it does.
    std::vector<TaskNodeAllocation*> out;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    while (TaskAllocation* a = r->_task_allocations.list.next(cur))
        if (TaskNodeAllocation* t = dynamic_cast<TaskNodeAllocation*>(a))
            out.push_back(t);
    return out;
}

// A new share for the cluster of the offer, held by the caller.
MetaResourceAllocation* shareFor(MetaResourceAllocation* offer)
{
    MetaResourceAllocation* r = new MetaResourceAllocation();
    // This is the reference that release drops later. The offsets and the name are taken from the
    // offer, so the share starts when the offer would have.
    r->get_ref(__PRETTY_FUNCTION__);
    r->_cluster_name = offer->_cluster_name;
    r->_start_time_delta = offer->_start_time_delta;
    r->_index_start_time_delta = offer->_index_start_time_delta;
    return r;
}

// Entries are not merged: a node set can appear several times in one share, with different task
// counts. The node set id must be the one from the offer, since trim finds the machines by it.
TaskNodeAllocation* addEntry(MetaResourceAllocation* r, int nodes, int tasks, int nodeSet)
{
    TaskNodeAllocation* t = new TaskNodeAllocation();
    t->_node_count = nodes;
    t->_tasks_per_node = tasks;
    t->_node_set_id = nodeSet;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    r->_task_allocations.insert_last(t, cur);
    return t;
}

// Clearing the vector keeps a second call from dropping the same references again and leaves it
// empty for reuse.
void release(Shares& shares)
{
    for (MetaResourceAllocation* r : shares)
        r->rel_ref(__PRETTY_FUNCTION__);
    shares.clear();
}

// Lists each share as the solution and hands it to the result list.
void appendSolution(Shares& shares, MetaScheduler::Allocations& result)
{
    for (MetaResourceAllocation* r : shares) {
        MetaScheduler::dprintf_MetaResourceAllocation(kDecisions, r, "solution ");
        UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
        result.insert_last(r, cur);
    }
    // The caller's references go only after the last share is in the result list. The vector is
    // empty afterwards.
    release(shares);
}

// Formats one explanation line and appends it to the text.
template <typename... A>
void explain(string& text, const char* fmt, A... args)
{
    string line;
    dprintfToBuf(line, D_NOHEADER, fmt, args...);
    text += line;
}

// The step's node requirements, or none when their number lies outside
// lowest..highest.
std::vector<Node*> requirements(cmStep* step, int lowest, int highest)
{
    std::vector<Node*> out;
    UiList<Node>::cursor_t cur = nullptr;
    while (Node* n = step->nodes.next(cur))
        out.push_back(n);
    // Too few and too many requirements give the same empty answer, on which the callers return
    // false without adding a reason.
    if ((int)out.size() < lowest || (int)out.size() > highest)
        out.clear();
    return out;
}

}  // namespace

void MetaScheduler::dprintf_MetaResourceAllocation(long long flags, MetaResourceAllocation* r, const char* prefix)
{
    // The flags carry two words: the low 32 bits become the first argument of the log call and the
    // high 32 bits the second.
    for (TaskNodeAllocation* t : entriesOf(r))
        dprintfx((unsigned int)flags, (unsigned int)(flags >> 32), "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n",
                 prefix, t->_node_count, t->_tasks_per_node, t->_node_set_id, r->_cluster_name.chars());
}

bool MetaScheduler::schedule_step(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched)
{
    dprintfx(D_ALWAYS, 0, "SA: MetaScheduler::schedule_step()\n");
    StepVars* v = step->stepVars();
    const int blocking = v != nullptr ? v->blocking : 0;
    // Blocking 1 selects packing, any other value but 0 selects blocks of fixed size, and 0 or a
    // step without StepVars goes on to placement by nodes.
    if (blocking == 1)
        return schedule_by_packing(step, offers, result, sched);
    if (blocking != 0)
        return schedule_by_blocking(step, offers, result, sched);
    // If a step has both a task geometry and a host list, the message names the task geometry.
    const char* keyword = step->taskGeometryCount > 0 ? "task_geometry" : step->hostList.size() > 0 ? "hostfile" : nullptr;
    if (keyword == nullptr)
        return schedule_by_nodes(step, offers, result, sched);
    // Nothing places a host list or a task geometry across clusters: the
    // step is not started on an empty split.
    string text;
    dprintfToBuf(text, D_NOHEADER, 2, 223,
                 "%1$s: 2512-092 Scale-across scheduling is not supported on jobs when \"%2$s\" is specified.\n",
                 dprintf_command(), keyword);
    dprintfx(kDecisions, 0, "SA: no solution found; %s", text.chars());
    sched.add_reason(sched.reasons, text);
    return false;
}

// s1 counts nodes that fit the first requirement, s2 those that fit only the second. The first
// needs at least n1min, and what it has beyond that may fill up the second. For s1=10, s2=2,
// n1min=4, n1max=6 and n2=3 the test is 10 >= 4 and 2 + 6 >= 3, so the split is accepted. On
// false, assigned and leftover keep their old values.
bool MetaScheduler::check_schedule_by_nodes(int s1, int s2, int n1min, int n1max, int n2, int& assigned, int& leftover)
{
    if (s1 < n1min || s2 + (s1 - n1min) < n2)
        return false;
    // x is the surplus of second-only nodes, y what the second requirement still lacks, and z the
    // first-type nodes left when n1max and y are covered. In the example above x=0, y=1 and
    // z=10-6-1=3, which gives 9 nodes assigned and 3 left over.
    const int x = std::max(0, s2 - n2);
    const int y = std::max(0, n2 - s2);
    const int z = std::max(0, s1 - n1max - y);
    assigned = s1 + s2 - x - z;
    leftover = x + z;
    return true;
}

bool MetaScheduler::schedule_by_nodes(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched)
{
    const std::vector<Node*> req = requirements(step, 1, 2);
    if (req.empty())
        return false;
    const int t1 = req[0]->initiatorCount(0), n1min = req[0]->minInstances, n1max = req[0]->maxInstances;
    // With one requirement t2 and n2 stay 0. Nodes with fewer than t1 tasks then still count as
    // second-only, but none is assigned; they only raise the leftover.
    const int t2 = req.size() == 2 ? req[1]->initiatorCount(0) : 0;
    const int n2 = req.size() == 2 ? req[1]->maxInstances : 0;
    dprintfx(kDecisions, 0, "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n", t1,
             n1min, n1max, t2, n2);
    const Shares sorted = sortedOffers(offers);
    const int clusters = (int)sorted.size();
    // Nodes of each cluster for the first requirement, and those fit only
    // for the second.
    auto first = [&](const TaskNodeAllocation* t) { return t->_tasks_per_node >= t1; };
    auto second = [&](const TaskNodeAllocation* t) { return t->_tasks_per_node >= t2 && t->_tasks_per_node < t1; };
    // Both vectors are indexed by position in the sorted offers, as are chosen and used below. A
    // node is tested for the first requirement before the second, so no node is counted in both.
    std::vector<int> c1(clusters, 0), c2(clusters, 0);
    string text;
    for (int i = 0; i < clusters; i++) {
        for (TaskNodeAllocation* t : entriesOf(sorted[i])) {
            if (first(t))
                c1[i] += t->_node_count;
            else if (second(t))
                c2[i] += t->_node_count;
        }
        const char* name = sorted[i]->_cluster_name.chars();
        // Only the log and the explanation skip a cluster without a name; its nodes are already
        // counted.
        if (name[0] == '\0')
            continue;
        dprintfx(kDetail, 0, "SA: cluster[%d] = %2d node for %2d task/node, %2d node for %2d task/node [%s]\n", i, c1[i],
                 t1, c2[i], t2, name);
        explain(text, "\nCluster %s: can provide %d nodes with %d tasks per node", name, c1[i], t1);
        if (req.size() == 2)
            explain(text, ", can provide %d nodes with %d tasks per node", c2[i], t2);
    }
    int s1 = 0, s2 = 0, assigned = 0, leftover = 0, k = 0;
    // Adds clusters in sorted order and stops at the first prefix that is enough. k is then the
    // index of the last cluster needed, and k equal to clusters means that all offers together
    // fall short.
    for (; k < clusters; k++) {
        s1 += c1[k];
        s2 += c2[k];
        if (check_schedule_by_nodes(s1, s2, n1min, n1max, n2, assigned, leftover))
            break;
    }
    if (k == clusters) {
        const int needs[2] = {n1min, n2}, tasks[2] = {t1, t2}, have[2] = {s1, s2};
        for (int j = 0; j < (int)req.size(); j++) {
            explain(text, "\nRequirements of Node Type %d :\n", j);
            explain(text, "   Minimum Instance(s) : %d\n", needs[j]);
            explain(text, "   Number of Initiator(s)/Task(s)  : %d\n", tasks[j]);
            explain(text, "   Number of machine(s) meeting requirements of Node Type %d: %d\n", j, have[j]);
        }
        sched.add_reason(sched.reasons, text);
        dprintfx(kDecisions, 0, "SA: no solution found; n1_total = %d, n2_total = %d\n", s1, s2);
        return false;
    }
    dprintfx(kDecisions, 0, "SA: solution found w/ %d clusters; n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n",
             k + 1, s1, s2, assigned, leftover);
    // A later cluster takes a chosen one's place when it serves at least
    // as many nodes with no more left over.
    std::vector<int> chosen(k + 1);
    // Marks the clusters in use at this moment, so that a later cluster cannot stand in two
    // places. A cluster that is swapped out is freed again.
    std::vector<bool> used(clusters, false);
    for (int p = 0; p <= k; p++)
        used[chosen[p] = p] = true;
    // Starts with the last chosen cluster, the one with the fewest tasks in total. The number of
    // clusters stays at k + 1; only which ones are used can change.
    for (int p = k; p >= 0; p--) {
        for (int q = k + 1; q < clusters; q++) {
            if (used[q])
                continue;
            const int c = chosen[p];
            // The totals are adjusted by the difference of the two clusters rather than summed
            // again. With s1 at 12, replacing a cluster of 6 such nodes by one of 4 gives 10.
            const int ns1 = s1 - c1[c] + c1[q], ns2 = s2 - c2[c] + c2[q];
            int a = 0, l = 0;
            // Equal figures are accepted too, so among equally good clusters the later one in
            // sorted order ends up chosen. The totals and both limits are updated with each swap,
            // and the next candidate has to match the new ones.
            if (!check_schedule_by_nodes(ns1, ns2, n1min, n1max, n2, a, l) || a < assigned || l > leftover)
                continue;
            used[c] = false;
            used[q] = true;
            chosen[p] = q;
            assigned = a;
            leftover = l;
            s1 = ns1;
            s2 = ns2;
            dprintfx(kDetail, 0, "SA: replace cluster %d with %d;     n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n",
                     c, q, s1, s2, assigned, leftover);
        }
    }
    Shares shares;
    for (int c : chosen)
        shares.push_back(shareFor(sorted[c]));
    // The nodes fit only for the second requirement go first, then the
    // first requirement's up to its maximum, their rest to the second.
    int a1 = 0, a2 = 0;
    for (size_t p = 0; p < chosen.size(); p++)
        for (TaskNodeAllocation* t : entriesOf(sorted[chosen[p]]))
            if (second(t)) {
                // a2 runs across all clusters, so the second requirement never gets more than n2
                // nodes in total. With n2=5, entries of 3 and 4 nodes give 3 and 2. Once it is
                // full m is 0 and no entry is added.
                const int m = std::min(t->_node_count, n2 - a2);
                a2 += m;
                if (m > 0)
                    addEntry(shares[p], m, t2, t->_node_set_id);
            }
    for (size_t p = 0; p < chosen.size(); p++)
        for (TaskNodeAllocation* t : entriesOf(sorted[chosen[p]]))
            if (first(t)) {
                const int m1 = std::min(t->_node_count, n1max - a1);
                const int m2 = std::min(t->_node_count - m1, n2 - a2);
                a1 += m1;
                a2 += m2;
                if (m1 > 0)
                    addEntry(shares[p], m1, t1, t->_node_set_id);
                if (m2 > 0)
                    addEntry(shares[p], m2, t2, t->_node_set_id);
            }
    appendSolution(shares, result);
    return true;
}

namespace {

// A node-set entry being filled: its nodes, the tasks given to each so
// far, and the offer entry whose tasks per node bound them.
struct Dealt {
    // The nodes of one entry have all been given the same number of tasks. When only some of them
    // get more, the entry is split in two, so the node counts of a cluster still add up to its
    // offer.
    int nodes;
    int given;
    const TaskNodeAllocation* offer;
};

}  // namespace

// chosen holds indexes into sorted. Shares are made only after all tasks are dealt out, so on
// false out is unchanged and the caller has nothing to release.
bool MetaScheduler::assign_schedule_by_blocking(int tasks, int factor, MetaResourceAllocation** sorted, const int* chosen,
                                                int nchosen, Shares& out)
{
    dprintfx(kDetail, 0, "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n",
             tasks, factor);
    if (factor <= 0)
        return false;
    std::vector<std::vector<Dealt>> work(nchosen);
    for (int p = 0; p < nchosen; p++)
        for (TaskNodeAllocation* t : entriesOf(sorted[chosen[p]]))
            work[p].push_back(Dealt{t->_node_count, 0, t});
    // For 10 tasks in blocks of 4 this gives 2 blocks and a remainder of 2. Against an offer of 3
    // nodes with 8 tasks each, two nodes take a block and are split off, then one of these takes
    // the remainder as well. The result is one node with 4 tasks, one with 6, and one left unused.
    int blocks = tasks / factor, remainder = tasks % factor;
    dprintfx(kDetail, 0, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
    // One block per node and pass, clusters in order; a node too full for
    // a block takes the remainder when it is met.
    for (bool changed = true; changed && (blocks > 0 || remainder > 0);) {
        changed = false;
        for (int p = 0; p < nchosen && (blocks > 0 || remainder > 0); p++) {
            const char* name = sorted[chosen[p]]->_cluster_name.chars();
            // The size is read again each time, so an entry split off during this pass is visited
            // too. This is how the remainder can land on a node that has just received a block.
            for (size_t i = 0; i < work[p].size() && (blocks > 0 || remainder > 0); i++) {
                Dealt& e = work[p][i];
                // Room left on each node of the entry: the tasks per node of the offer less what
                // has been given so far.
                const int free = e.offer->_tasks_per_node - e.given;
                int n = 0, add = 0;
                if (blocks > 0 && free >= factor) {
                    // Each node of the entry gets one block, or only as many nodes as there are
                    // blocks left. Four nodes with 3 blocks left means three nodes take a block
                    // and one stays behind.
                    n = std::min(e.nodes, blocks);
                    blocks -= n;
                    add = factor;
                } else if (remainder > 0 && free >= remainder) {
                    // The remainder is smaller than a block and goes to a single node as a whole.
                    // While blocks are left, a node with room for a full block takes a block
                    // first.
                    n = 1;
                    add = remainder;
                    remainder = 0;
                } else {
                    continue;
                }
                changed = true;
                size_t to = i;
                if (n < e.nodes) {
                    e.nodes -= n;
                    dprintfx(kDetail, 0, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s] split\n",
                             e.nodes, e.given, e.offer->_node_set_id, name);
                    // The split-off part starts with the tasks given so far; the new ones are
                    // added below, leaving the nodes that stay behind unchanged.
                    work[p].push_back(Dealt{n, e.given, e.offer});
                    to = work[p].size() - 1;
                }
                // The append may have moved the vector's storage, which makes the reference e
                // invalid. The entry is therefore looked up again by index.
                Dealt& r = work[p][to];
                r.given += add;
                dprintfx(kDetail, 0, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s]\n", r.nodes,
                         r.given, r.offer->_node_set_id, name);
            }
        }
        dprintfx(kDetail, 0, "SA: blocks_to_assign = %d, remainder = %d\n", blocks, remainder);
    }
    if (blocks > 0 || remainder > 0) {
        dprintfx(kDetail, 0, "SA: no solution found.\n");
        return false;
    }
    dprintfx(kDetail, 0, "SA: solution found.\n");
    for (int p = 0; p < nchosen; p++) {
        MetaResourceAllocation* share = nullptr;
        for (const Dealt& e : work[p]) {
            // Nodes that got no tasks are left out, and a cluster with no tasks at all gets no
            // share. The solution can thus hold fewer shares than chosen clusters.
            if (e.given <= 0)
                continue;
            if (share == nullptr)
                out.push_back(share = shareFor(sorted[chosen[p]]));
            addEntry(share, e.nodes, e.given, e.offer->_node_set_id);
        }
    }
    return true;
}

// Lower is better: the square punishes many tasks on one node, and the division rewards spreading
// over many. Eight tasks on 2 nodes with 4 each weigh 16 / 2 = 8, and on a single node 64. An
// entry without nodes is passed over, as it would divide by zero.
double MetaScheduler::compute_schedule_by_blocking_weight(const Shares& solution)
{
    double weight = 0.0;
    for (MetaResourceAllocation* r : solution)
        for (TaskNodeAllocation* t : entriesOf(r))
            if (t->_node_count > 0)
                weight += (double)(t->_tasks_per_node * t->_tasks_per_node) / t->_node_count;
    return weight;
}

bool MetaScheduler::schedule_by_blocking(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched)
{
    const std::vector<Node*> req = requirements(step, 1, 1);
    if (req.empty())
        return false;
    StepVars* v = step->stepVars();
    const int factor = v != nullptr ? v->blockingFactor : 0;
    const int tasks = req[0]->minInstances;
    dprintfx(kDecisions, 0, "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n", tasks,
             factor);
    if (factor <= 0) {
        // No block size: no count of blocks can be made.
        string text;
        dprintfToBuf(text, D_NOHEADER, "\nblocking_factor = %d: no blocks can be formed\n", factor);
        dprintfx(kDecisions, 0, "SA: no solution found; %s", text.chars());
        sched.add_reason(sched.reasons, text);
        return false;
    }
    // The remainder is less than the block size, so any free block slot can hold it.
    const int full = tasks / factor, remainder = tasks % factor;
    Shares sorted = sortedOffers(offers);
    const int clusters = (int)sorted.size();
    // An entry of 3 nodes with 10 tasks each and a factor of 4 yields 2 * 3 = 6 blocks, and 10 % 4
    // = 2 tasks of room beside them on each node. takesRemainder is only ever set to true, so the
    // caller must pass it in as false. With a remainder of 0 any entry sets it.
    auto blocksOf = [&](MetaResourceAllocation* r, bool& takesRemainder) {
        int b = 0;
        for (TaskNodeAllocation* t : entriesOf(r)) {
            b += (t->_tasks_per_node / factor) * t->_node_count;
            if (t->_tasks_per_node % factor >= remainder)
                takesRemainder = true;
        }
        return b;
    };
    int sum = 0, k = 0;
    bool remOK = false;
    for (; k < clusters; k++) {
        bool rem = false;
        sum += blocksOf(sorted[k], rem);
        // The remainder finds room either beside the full blocks of some node or in a block slot
        // that the full blocks do not need. Once true, remOK stays true for all larger prefixes.
        if (rem || sum > full)
            remOK = true;
        if (sum >= full && remOK)
            break;
    }
    // All offers together are too small, so each cluster's capacity is worked out again for the
    // explanation.
    if (k == clusters) {
        string text;
        for (MetaResourceAllocation* r : sorted) {
            bool rem = false;
            const int b = blocksOf(r, rem);
            explain(text, "\nCluster %s: can run %d full blocks with %d tasks per block", r->_cluster_name.chars(), b,
                    factor);
            if (rem)
                text += ", and the remainder block";
        }
        explain(text, "\nblocks_requested = %d, blocks_available = %d, remainder = %d, remainder_available = %s\n", full,
                sum, remainder, remOK ? "TRUE" : "FALSE");
        dprintfx(kDecisions, 0, "SA: no solution found; %s", text.chars());
        sched.add_reason(sched.reasons, text);
        return false;
    }
    dprintfx(kDecisions, 0, "SA: solution found w/ %d clusters\n", k + 1);
    std::vector<int> chosen(k + 1);
    for (int p = 0; p <= k; p++)
        chosen[p] = p;
    Shares best;
    // The test above only compares capacities. This call does the real dealing and leaves the
    // shares in best, each with one reference.
    if (!assign_schedule_by_blocking(tasks, factor, sorted.data(), chosen.data(), k + 1, best)) {
        dprintfx(D_ALWAYS, 0,
                 "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters found, but "
                 "assign_schedule_by_blocking couldn't find the assignment\n",
                 k + 1);
        return false;
    }
    double weight = compute_schedule_by_blocking_weight(best);
    dprintfx(kDecisions, 0, "SA: solution gives   weight %.2f\n", weight);
    // A later cluster in a chosen one's place is kept when it lowers the
    // weight.
    for (int p = 0; p <= k; p++) {
        for (int q = k + 1; q < clusters; q++) {
            // Skips a later cluster that an earlier swap has already put in use.
            if (std::find(chosen.begin(), chosen.end(), q) != chosen.end())
                continue;
            const int c = chosen[p];
            chosen[p] = q;
            Shares trial;
            if (!assign_schedule_by_blocking(tasks, factor, sorted.data(), chosen.data(), k + 1, trial)) {
                dprintfx(kDecisions, 0, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", c, q);
                // The failed attempt made no shares, so putting the old cluster back is all there
                // is to undo.
                chosen[p] = c;
                continue;
            }
            const double w = compute_schedule_by_blocking_weight(trial);
            dprintfx(kDecisions, 0, "SA: swap(%d, %d) gives weight %.2f\n", c, q, w);
            // Only a strictly lower weight counts, so a tie keeps the cluster already chosen,
            // unlike the swap in schedule_by_nodes.
            if (w < weight) {
                release(best);
                // The old shares are released first, which empties best. After the swap trial is
                // the empty one and goes out of scope holding no references.
                best.swap(trial);
                weight = w;
                dprintfx(kDecisions, 0, "SA: replace cluster %d with %d\n", c, q);
            } else {
                chosen[p] = c;
                release(trial);
            }
        }
    }
    appendSolution(best, result);
    return true;
}

// Fills clusters in sorted order, each node up to its full task count, until no tasks are left. No
// swaps are tried afterwards.
bool MetaScheduler::schedule_by_packing(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched)
{
    const std::vector<Node*> req = requirements(step, 1, 1);
    if (req.empty())
        return false;
    const int tasks = req[0]->maxInstances;
    dprintfx(kDecisions, 0, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %d)\n", tasks);
    const Shares sorted = sortedOffers(offers);
    Shares shares;
    int placed = 0;
    for (size_t c = 0; c < sorted.size() && placed < tasks; c++) {
        std::vector<TaskNodeAllocation*> entries = entriesOf(sorted[c]);
        // Nodes with the most tasks come first, which keeps the number of nodes used in a cluster
        // low.
        std::stable_sort(entries.begin(), entries.end(), [](TaskNodeAllocation* a, TaskNodeAllocation* b) {
            return a->_tasks_per_node > b->_tasks_per_node;
        });
        MetaResourceAllocation* share = shareFor(sorted[c]);
        // Stored before it is filled, so the release at the end covers it if the step does not
        // fit.
        shares.push_back(share);
        const char* name = share->_cluster_name.chars();
        int capacity = 0;
        for (TaskNodeAllocation* t : entries) {
            const int per = t->_tasks_per_node;
            // A positive take means per is above 0, so the divisions below are sound. With 3 nodes
            // of 8 tasks and 20 tasks still to place, take is 20: two whole nodes and a part of 4
            // on the third.
            const int take = std::min(per * t->_node_count, tasks - placed);
            if (take > 0) {
                const int whole = take / per, part = take % per;
                if (whole > 0) {
                    addEntry(share, whole, per, t->_node_set_id);
                    placed += whole * per;
                    dprintfx(kDetail, 0, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n", (int)c,
                             whole, per, t->_node_set_id, name);
                }
                // The part always has a node of its own, as take is at most per times the node
                // count and the whole nodes then use fewer than all of them.
                if (part > 0) {
                    addEntry(share, 1, part, t->_node_set_id);
                    placed += part;
                    dprintfx(kDetail, 0, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n", (int)c,
                             1, part, t->_node_set_id, name);
                }
            }
            // Counts the entry in full even when the tasks ran out before it, so the text gives
            // what the cluster could run rather than what it was assigned.
            capacity += per * t->_node_count;
        }
        string text;
        dprintfToBuf(text, D_NOHEADER, "Cluster %s: can run %d tasks\n", name, capacity);
        // Added for each cluster visited, also when the step is placed in the end.
        sched.add_reason(sched.reasons, text);
    }
    // take never exceeds what is still missing, so placed cannot pass tasks. A lower figure means
    // the offers are used up.
    if (placed == tasks) {
        dprintfx(kDecisions, 0, "SA: solution found w/ %d clusters\n", (int)shares.size());
        appendSolution(shares, result);
        return true;
    }
    // The partial split is dropped as a whole; a step is never started with fewer tasks than it
    // asked for.
    release(shares);
    string text;
    dprintfToBuf(text, D_NOHEADER, "tasks_requested = %d, tasks_available = %d\n", tasks, placed);
    dprintfx(kDecisions, 0, "SA: no solution found: %s", text.chars());
    sched.add_reason(sched.reasons, text);
    return false;
}
