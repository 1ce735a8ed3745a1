// Placement by task geometry: every node of the step is one group of
// tasks and gets exactly one machine, which runs all of the group's tasks.
// The groups are filled in the step's geometry order (more tasks per
// machine first) from the top row down. A machine that fits a row below
// the top row is kept as a candidate for that row; once the top row gets
// its machine the rows below are filled from their candidates without
// walking the machines again.
#include "scheduler/hard.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "cm/cm.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "reservations/cm_reservation.h"
#include "model/slot.h"
#include "records/job/node.h"
#include "records/job/step_schedule_result.h"
#include "scheduler/accumulator.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/scheduler_support.h"

using namespace scheduler_support;

namespace {

// Nodes come out in the step's list order, so the position in this vector is the node index n that
// also indexes run_list, slots and reusable.
std::vector<Node*> step_nodes(cmStep* s)
{
    std::vector<Node*> out;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        out.push_back(n);
    return out;
}

// The node index of each geometry row: the step's order when it covers
// every node, else (a step set up before its nodes were final) made now.
const std::vector<int>& rows_of(cmStep* s)
{
    // A size that differs from the node count means the order is stale. The reference returned is
    // the step's own vector, so making the order again changes what a caller already holds.
    if (static_cast<int>(s->tg_node_order.size()) != s->nodeCount())
        s->order_task_geometry_nodes();
    return s->tg_node_order;
}

// Only the first node's preferences are read, and they stand for the whole step. Leading blanks
// are skipped so that a string of spaces reads as no preference; callers test the first character
// for '\0'.
const char* preferences_of(const std::vector<Node*>& nodes)
{
    const char* p = nodes.empty() ? "" : nodes[0]->preferences.chars();
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

bool is_exclusive(cmMachine* m) { return (m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0; }

// Whether some group already runs on the machine.
bool machine_taken(Accumulator* acc, cmMachine* m)
{
    // The run lists of all rows are searched, not just one, because a machine placed for any group
    // is spent for the others.
    for (auto& l : acc->run_list) {
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        for (Machine_Allocation* a = l.next(cur); a != nullptr; a = l.next(cur))
            if (a->machine == m)
                return true;
    }
    return false;
}

// Takes the machine's candidates out of every row: a machine runs one group.
void forget_candidates(Accumulator* acc, cmMachine* m)
{
    for (size_t n = 0; n < acc->slots.size(); n++) {
        for (Slot* at = acc->slots[n]; at != nullptr;) {
            // The next link is read before the delete, which may take this slot out of the chain.
            // The row's head goes in by address because the slot deleted can be the head itself.
            Slot* next = at->next;
            if (at->machine == m) {
                at->find_delete(&acc->slots[n], m);
                acc->num_slot[n]--;
            }
            at = next;
        }
    }
}

// Drops candidates at the head of the row whose machine already runs a
// group; the head left, or null.
Slot* live_head(Accumulator* acc, int n)
{
    // The head is read again on each pass, after the delete has moved it. Only heads are examined:
    // a taken machine deeper in the row stays, and stays counted in num_slot, until it comes up to
    // the head.
    while (Slot* h = acc->slots[n]) {
        if (!machine_taken(acc, h->machine))
            return h;
        h->find_delete(&acc->slots[n], h->machine);
        acc->num_slot[n]--;
    }
    return nullptr;
}

// The allocation a candidate hands over (its own reference passes to the
// caller), or a new one for its machine.
Machine_Allocation* take_allocation(Slot* h, const char* fn)
{
    // Clearing the slot's pointer moves its reference instead of sharing it. Either way the caller
    // ends up with one reference to put in a list. Call this before forget_candidates, which
    // removes the slot h from its row.
    Machine_Allocation* a = h->allocation;
    h->allocation = nullptr;
    if (a == nullptr) {
        a = new Machine_Allocation();
        a->machine = h->machine;
        a->get_ref(fn);
    }
    return a;
}

}  // namespace

// Offers a machine that fits row seq to that row and then to the rows below it, without checking
// resources again. It goes one row further only while the row already had a head with key 0. If
// row 2 has such a head and row 3 is empty, the machine enters rows 2 and 3 and row 4 is not
// reached.
int Hard::process_secondary_nodes(cmStep* s, Accumulator* acc, Machine_Allocation* a, int prefer, int seq)
{
    static const char* const fn = "int Hard::process_secondary_nodes(cmStep*, Accumulator*, Machine_Allocation*, int, int)";
    TRACE(D_NEGOTIATE, 0, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n",
          s->id().chars(), acc->master, acc->worker, seq, acc->top_row, prefer);
    const std::vector<int>& rows = rows_of(s);
    const int master = class_needs_master(s);
    const int count = static_cast<int>(rows.size());
    for (int r = seq; r < count; r++) {
        const int n = rows[r];
        if (n >= static_cast<int>(acc->slots.size()))
            break;
        // Node 0 of a step that needs a master is filled by an exclusive machine in
        // check_all_nodes, so it gets no candidates here.
        if (n == 0 && master)
            continue;
        // One reference is taken for each slot made, since the same allocation can sit in several
        // rows. The caller still owns its own reference and releases it after the call.
        a->get_ref(fn);
        Slot* slot = new Slot(a->machine->machine_number, a->machine, 0, prefer, a);
        // This must be read before the insert, which puts a slot into an empty row and may change
        // the head.
        const bool stop = acc->slots[n] == nullptr || acc->slots[n]->key != 0;
        slot->order_insert(&acc->slots[n]);
        acc->num_slot[n]++;
        // The bound is the number of rows from the top row to r, both included, as each row above
        // can use up at most one candidate. With top row 1 and r 3 it is 3. The count deleted is
        // taken off num_slot to keep it equal to the row's length.
        const int deleted = acc->slots[n]->within_bound(&acc->slots[n], 1 - acc->top_row + r);
        acc->num_slot[n] -= deleted;
        TRACE(D_NEGOTIATE, 0, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n",
              s->id().chars(), n, deleted, acc->num_slot[n], r + 1, acc->top_row);
        if (stop)
            return 0;
    }
    return 0;
}

// Runs after the top row got its machine and fills the following rows from their candidates until
// one has none to use. top_row then rests on that open row, where the next machine walked can
// match it. Returns 1 only when the master and all nodes are placed.
int Hard::move_top_row_down(cmStep* s, Accumulator* acc, int& nodesToGo)
{
    static const char* const fn = "int Hard::move_top_row_down(cmStep*, Accumulator*, int&)";
    TRACE(D_NEGOTIATE, 0, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", s->id().chars(),
          acc->master, acc->worker, acc->top_row);
    const std::vector<int>& rows = rows_of(s);
    const std::vector<Node*> nodes = step_nodes(s);
    const int master = class_needs_master(s);
    const bool prefs = *preferences_of(nodes) != '\0';
    for (int r = acc->top_row; r < static_cast<int>(rows.size()); r++) {
        const int n = rows[r];
        if (n >= static_cast<int>(nodes.size()) || n >= static_cast<int>(acc->slots.size()))
            return 0;
        // The master's row is stepped over without touching worker or nodesToGo, which change when
        // the exclusive machine is placed. With rows {1, 0, 2}, filling row 0 moves the top row
        // past row 1 straight to row 2.
        if (n == 0 && master) {
            acc->top_row = r + 1;
            continue;
        }
        Slot* h = live_head(acc, n);
        if (h == nullptr || h->key != 0)
            return 0;
        cmMachine* m = h->machine;
        // A machine that is not preferred is parked with its row number instead of placed. top_row
        // does not move, so a preferred machine met later in the walk can still take the row.
        if (prefs && h->prefer == 0) {
            Machine_Allocation* a = take_allocation(h, fn);
            forget_candidates(acc, m);
            acc->non_pref_list[0].insert_last(a);
            acc->non_pref_seq[m->machine_number] = r;
            TRACE(D_NEGOTIATE, 0,
                  "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, more %d, m %d\n",
                  s->id().chars(), m->name.chars(), acc->non_pref_list[0].count, r, n);
            return 0;
        }
        Machine_Allocation* a = take_allocation(h, fn);
        forget_candidates(acc, m);
        acc->run_list[n].insert_last(a);
        acc->incrementTaskCount(nodes[n]->initiatorCount(0));
        // top_row equals r here, because both the skip above and this step leave it at r + 1 for
        // the next pass.
        acc->top_row++;
        acc->worker--;
        nodesToGo--;
        TRACE(D_NEGOTIATE, 0,
              "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, more %d, top row %d\n",
              s->id().chars(), n, acc->master, acc->worker, nodesToGo, r, acc->top_row);
        if (acc->master == 0 && nodesToGo == 0)
            return 1;
    }
    return 0;
}

// Last attempt once the walk has ended without a full placement: preferences are given up, and
// open rows take a remaining candidate first, then a parked machine. Returns 0 when all nodes have
// their machine, else -1; machines placed before a failure stay in the run lists.
int Hard::preference_nodes_for_tg(cmStep* s, Accumulator* acc)
{
    static const char* const fn = "int Hard::preference_nodes_for_tg(cmStep*, Accumulator*)";
    const std::vector<int>& rows = rows_of(s);
    const std::vector<Node*> nodes = step_nodes(s);
    // The count starts again from all nodes, and rows filled during the walk are taken off as the
    // loop meets them.
    int nodesToGo = static_cast<int>(nodes.size());
    bool slotsUsable = true;
    TRACE(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", s->id().chars(), nodesToGo);
    UiList<Machine_Allocation>& parked = acc->non_pref_list[0];
    for (int r = 0; r < static_cast<int>(rows.size()) && nodesToGo > 0; r++) {
        const int n = rows[r];
        if (n >= static_cast<int>(nodes.size()))
            return -1;
        Node* node = nodes[n];
        if (acc->run_list[n].count >= node->minInstances) {
            if (acc->run_list[n].count == node->minInstances)
                nodesToGo--;
            else
                slotsUsable = false;
            continue;
        }
        TRACE(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
              s->id().chars(), r, n, nodesToGo, parked.count);
        // Once a row was left short, lower rows no longer draw on their slots and can take only
        // parked machines.
        Slot* h = slotsUsable ? live_head(acc, n) : nullptr;
        if (h != nullptr && h->key == 0) {
            cmMachine* m = h->machine;
            Machine_Allocation* a = take_allocation(h, fn);
            forget_candidates(acc, m);
            // The same machine may also be parked; its entry goes so that it cannot be handed to a
            // second row.
            drop_machine(parked, m, fn);
            acc->run_list[n].insert_last(a);
            acc->incrementTaskCount(node->initiatorCount(0));
            acc->worker--;
            if (acc->run_list[n].count == node->minInstances)
                nodesToGo--;
            TRACE(D_NEGOTIATE, 0,
                  "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                  s->id().chars(), n, acc->worker, nodesToGo);
            continue;
        }
        if (parked.count == 0)
            return -1;
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        int i = 0;
        for (Machine_Allocation* a = parked.next(cur); a != nullptr; a = parked.next(cur), i++) {
            TRACE(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n",
                  s->id().chars(), parked.count, i, a->machine->name.chars());
            // A parked machine serves its own row or one below, where the geometry order asks for
            // no more tasks per machine. One parked at row 2 is passed over for row 1 but can take
            // row 2 or 3.
            if (acc->non_pref_seq[a->machine->machine_number] > r || machine_taken(acc, a->machine))
                continue;
            // The entry leaves the parked list and its reference goes on to the run list, so none
            // is taken or released. The loop ends right after, and the cursor is not used again.
            parked.delete_next(cur);
            forget_candidates(acc, a->machine);
            acc->run_list[n].insert_last(a);
            acc->incrementTaskCount(node->initiatorCount(0));
            acc->worker--;
            break;
        }
        // A row that found no machine keeps nodesToGo above 0, so the result is -1 even if the
        // rows below get theirs.
        if (acc->run_list[n].count == node->minInstances)
            nodesToGo--;
        else
            slotsUsable = false;
    }
    return nodesToGo == 0 ? 0 : -1;
}

// Tries one machine on the rows from the top down and stops at the first that accepts it: the top
// row takes it at once, a lower row keeps it as a candidate. Returns 1 only when this machine
// completes the step. The caller holds the machine's lock.
int Hard::check_all_nodes(cmStep* s, Accumulator* acc, cmMachine* m, int& nodesToGo, int whatfor)
{
    static const char* const fn = "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)";
    TRACE(D_NEGOTIATE, 0, "Check_all_nodes: Machine %s, step %s, top row %d\n", m->name.chars(), s->id().chars(),
          acc->top_row);
    const std::vector<int>& rows = rows_of(s);
    const std::vector<Node*> nodes = step_nodes(s);
    const int master = class_needs_master(s);
    const char* prefs = preferences_of(nodes);
    int preferred = 0;
    if (*prefs != '\0') {
        preferred = preferred_machine(s, m, prefs);
        dprintfx(D_NEGOTIATE, 0, "Step %s has preferences %s, prefer = %d \n", s->id().chars(), prefs, preferred);
    }
    const bool exclusive = is_exclusive(m);
    const int mn = m->machine_number;
    // The value is the first row the machine qualifies for: 2 skips rows 0 and 1 and tries row 2
    // onward. A negative value, or INT_MAX for a machine number beyond the vector, rules out all
    // rows.
    const int qualified = mn < static_cast<int>(s->node_qualified.size()) ? s->node_qualified[mn] : INT_MAX;
    for (int seq = 0; seq < static_cast<int>(rows.size()); seq++) {
        const int n = rows[seq];
        if (n >= static_cast<int>(nodes.size()))
            break;
        Node* node = nodes[n];
        if (acc->run_list[n].count >= node->maxInstances) {
            TRACE(D_NEGOTIATE, 0, "Check_all_nodes: Runlist for n %d = max instance %d\n", n, node->maxInstances);
            continue;
        }
        // An exclusive machine can serve only node 0, and an ordinary one is kept off node 0 when
        // the class needs a master.
        if (exclusive ? n != 0 : (master && n == 0))
            continue;
        TRACE(D_NEGOTIATE, 0, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", m->name.chars(),
              s->id().chars(), qualified, seq);
        if (qualified < 0 || qualified > seq)
            continue;
        const int r = reuse_check(s, acc, n, m);
        if (r == -2)
            return 0;
        if (r == -1)
            continue;
        TRACE(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n", mn, n,
              s->id().chars(), qualified);
        // This method owns one reference from here on. Each way out below must either pass it to a
        // list or release it.
        Machine_Allocation* a = new Machine_Allocation();
        a->machine = m;
        a->get_ref(fn);
        const int rc = whatfor == 1 ? 0 : check_resources(s, node, a, r == 1, reasons);
        // A result of 1 marks the machine reusable although it is not placed now. These marks
        // later decide between the results 1 and -1 of schedule_by_task_geometry.
        if (rc == 0 || rc == 1) {
            TRACE(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", m->name.chars(), s->id().chars());
            if (acc->reusable[n] != nullptr)
                acc->reusable[n]->set(mn);
        }
        // -2 rules the machine out for the whole step, so the remaining rows are not tried; other
        // failures skip just this row.
        if (rc == -2) {
            a->rel_ref(fn);
            if (acc->unusable != nullptr)
                acc->unusable->set(mn);
            StepScheduleResult::storeMachineTasksMet(0);
            return 0;
        }
        if (rc != 0) {
            a->rel_ref(fn);
            StepScheduleResult::storeMachineTasksMet(0);
            continue;
        }
        TRACE(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
              mn, s->id().chars(), n, acc->master, acc->worker, seq);
        if (seq == acc->top_row || exclusive) {
            if (*prefs != '\0' && !exclusive && !preferred) {
                acc->non_pref_list[0].insert_last(a);
                acc->non_pref_seq[mn] = seq;
                TRACE(D_NEGOTIATE, 0,
                      "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list size %d\n",
                      s->id().chars(), m->name.chars(), seq, acc->non_pref_list[0].count);
                return 0;
            }
            nodesToGo--;
            StepScheduleResult::storeMachineTasksMet(node->initiatorCount(0));
            // The master's machine goes to the front of its run list and leaves top_row and worker
            // alone, so no cascade into lower rows follows it.
            if (exclusive) {
                acc->run_list[n].insert_first(a);
                acc->master--;
            } else {
                acc->run_list[n].insert_last(a);
                acc->incrementTaskCount(node->initiatorCount(0));
                // top_row must move before move_top_row_down is called, which starts filling from
                // it.
                acc->top_row = seq + 1;
                acc->worker--;
            }
            drop_machine(acc->non_pref_list[0], m, fn);
            if (acc->master == 0 && nodesToGo == 0)
                return 1;
            if (exclusive)
                return 0;
            return move_top_row_down(s, acc, nodesToGo);
        }
        process_secondary_nodes(s, acc, a, preferred, seq);
        a->rel_ref(fn);
        return 0;
    }
    return 0;
}

// Returns 0 when the step is placed, 1 when it is not but each node has enough reusable machines,
// and -1 when some node has too few.
int Hard::schedule_by_task_geometry(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, long long unsigned int, int)";
    TRACE(0, D_PERF_DETAIL_HI, "schedule_by_task_geometry: Entered\n");
    const std::vector<int>& rows = rows_of(s);
    const std::vector<Node*> nodes = step_nodes(s);
    const int count = static_cast<int>(nodes.size());
    acc->top_row = 0;
    acc->worker = count;
    // The master is one of the nodes: with 4 nodes, master is 1, worker 3 and nodesToGo 4. If node
    // 0 heads the order, the top row starts at 1; ordinary machines skip node 0, so none could
    // match a top row left there.
    if (class_needs_master(s)) {
        acc->master = 1;
        acc->worker--;
        if (!rows.empty() && rows[0] == 0)
            acc->top_row = 1;
    } else {
        acc->master = 0;
    }
    int nodesToGo = count;
    bool placed = false;
    cm* d = cm::thecm;
    // The cycle holds "serverpath" for write, so no machine leaves the
    // path while it is walked.
    std::vector<cmMachine*> machines;
    const HeldReservation bound = placementReservation(s, whatfor);
    // With no nodes, or fewer run lists than nodes, the machine list stays empty and the walk is
    // skipped, since check_all_nodes indexes run_list by node without a check.
    if (d != nullptr && count > 0 && static_cast<int>(acc->run_list.size()) >= count)
        placement_machines(whatfor, machines);
    // The order matters, because a fitting machine met earlier can take the row before later ones
    // are seen.
    preempted_first(machines);
    for (cmMachine* m : machines) {
        if (placed)
            break;
        TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        StepScheduleResult::setupMachineScheduleResult(m->name.chars());
        TRACE(D_NEGOTIATE, 0,
              "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
              s->id().chars(), m->name.chars(), acc->master, acc->worker, m->virtuallyPreemptedStepCount);
        // A machine is tried only while its role is open: exclusive ones until the master is
        // placed, others while workers are missing. The tests are kept in flags rather than
        // leaving the loop body early, so the lock is released on each pass.
        const bool role = is_exclusive(m) ? acc->master > 0 : acc->worker > 0;
        const bool refused = whatfor != 1 && reservationRefusesMachine(s, m, bound.get(), "schedule_by_task_geometry");
        if (!refused && role && m->startdUp() && !s->step_vector.empty() && s->step_vector[0]->test(m->machine_number))
            placed = check_all_nodes(s, acc, m, nodesToGo, whatfor) == 1;
        m->cmLock.v();
        TRACE(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
    }
    // Parked machines are used only after the whole walk, when no preferred machine can turn up
    // any more, and only if the master is already placed.
    if (!placed && acc->master == 0 && *preferences_of(nodes) != '\0' && preference_nodes_for_tg(s, acc) == 0)
        placed = true;
    if (placed) {
        TRACE(0, D_PERF_DETAIL_HI, "schedule_by_task_geometry: Exiting(%d)\n", __LINE__);
        return 0;
    }
    // A node without a bitmap counts as having 0 reusable machines. If a node wants 1 and has 0,
    // the answer is -1; if all nodes reach their number, the loop ends and the answer is 1.
    for (int i = 0; i < count; i++) {
        const int have = acc->reusable[i] != nullptr ? acc->reusable[i]->ones() : 0;
        TRACE(D_NEGOTIATE, 0, "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", i, have,
              nodes[i]->maxInstances);
        if (have < nodes[i]->maxInstances) {
            TRACE(D_NEGOTIATE | D_NOHEADER, 0, "\tNo need to try next fabric.\n");
            TRACE(0, D_PERF_DETAIL_HI, "schedule_by_task_geometry: Exiting(%d)\n", __LINE__);
            return -1;
        }
    }
    TRACE(0, D_PERF_DETAIL_HI, "schedule_by_task_geometry: Exiting(%d)\n", __LINE__);
    return 1;
}
