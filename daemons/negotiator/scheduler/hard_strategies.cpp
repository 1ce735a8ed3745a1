// The placement strategies besides placement by nodes. A step that asks
// for tasks rather than machines: packing (blocking UNLIMITED) fills the
// machines with the most free task slots first; blocking deals the tasks
// out in blocks of the step's factor, one block per machine per sweep, the
// remainder block last. Both work on the step's first node, whose
// instances are its tasks (one task each): a machine's allocation carries
// the instances it takes. A step with a host list: each node on the
// machine its entry names, or the step is not placed.
#include "scheduler/hard.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/machine/machine.h"
#include "records/job/node.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "scheduler/accumulator.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/scheduler_support.h"

using namespace scheduler_support;

std::vector<int> Hard::pack_tasks(const std::vector<int>& slots, int tasks, int quota)
{
    std::vector<int> given(slots.size(), 0);
    std::vector<size_t> order(slots.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // Most free slots first; equal ones in the order they were met.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a] > slots[b]; });
    int left = std::min(tasks, quota);
    for (size_t i : order) {
        if (left <= 0)
            break;
        const int n = std::min(left, slots[i]);
        if (n <= 0)
            continue;
        given[i] = n;
        left -= n;
    }
    return given;
}

std::vector<int> Hard::deal_blocks(const std::vector<int>& slots, int tasks, int factor, int limit)
{
    std::vector<int> given(slots.size(), 0);
    if (factor <= 0)
        return given;
    int block = factor, remainder = tasks % factor, workers = tasks, placed = 0;
    for (int blocks = 1; blocks > 0;) {
        blocks = 0;
        for (size_t i = 0; i < slots.size() && workers > 0; i++) {
            if (block > workers)
                block = workers;
            const int room = std::min(slots[i] - given[i], limit - placed);
            if (room < block)
                continue;
            int n = block;
            if (remainder == block) {
                n = remainder;
                remainder = 0;
            }
            given[i] += n;
            placed += n;
            workers -= n;
            blocks++;
        }
    }
    return given;
}

int Hard::collect_task_slots(cmStep* s, Accumulator* acc, int whatfor, const char* fn, const char* how,
                             std::vector<Machine_Allocation*>& allocations, std::vector<int>& slots)
{
    Node* node = s->firstNode();
    cm* d = cm::thecm;
    std::vector<cmMachine*> machines;
    if (d != nullptr)
        d->serverpath.scan(&list_machine_into, &machines, nullptr);
    const HeldReservation bound = placementReservation(s, whatfor);
    string where;
    where.sprintf("schedule_by_%s", how);
    for (cmMachine* m : machines) {
        const int mn = m->machine_number;
        if (s->step_vector.empty() || !s->step_vector[0]->test(mn))
            continue;
        if (firmBindingRefusesMachine(s, m, bound.get(), where.chars()))
            continue;
        TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        StepScheduleResult::setupMachineScheduleResult(m->name.chars());
        const int r = reuse_check(s, acc, 0, m);
        if (r >= 0) {
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref(fn);
            int free = 0, rc = 0;
            if (whatfor == 1)
                free = std::max(0, s->max_machine_tasks[mn]);
            else
                rc = get_free_machine_slots(s, node, a, free, r == 1, reasons);
            if (rc == 0 || rc == 1) {
                TRACE(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", m->name.chars(), s->id().chars());
                if (acc->reusable[0] != nullptr)
                    acc->reusable[0]->set(mn);
            } else if (rc == -2 && acc->unusable != nullptr) {
                acc->unusable->set(mn);
            }
            if (rc == 0 && free > 0) {
                StepScheduleResult::storeMachineTasksMet(free);
                TRACE(D_NEGOTIATE, 0, "Machine %s [%d] has %d free task slots\n", m->name.chars(), mn, free);
                allocations.push_back(a);
                slots.push_back(free);
            } else {
                a->rel_ref(fn);
            }
        }
        m->cmLock.v();
        TRACE(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
    }
    return static_cast<int>(allocations.size());
}

int Hard::place_tasks(cmStep* s, Accumulator* acc, const char* fn, const char* how,
                      std::vector<Machine_Allocation*>& allocations, const std::vector<int>& given, int requested)
{
    int placed = 0;
    for (size_t i = 0; i < allocations.size(); i++) {
        Machine_Allocation* a = allocations[i];
        if (given[i] <= 0) {
            a->rel_ref(fn);
            continue;
        }
        a->num_tasks = given[i];
        acc->run_list[0].insert_last(a);
        acc->incrementTaskCount(given[i]);
        placed += given[i];
        TRACE(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, tasks remaining = %d\n", a->machine->name.chars(),
              a->machine->machine_number, given[i], requested - placed);
    }
    allocations.clear();
    acc->master = 0;
    acc->worker = requested - placed;
    acc->traverseMachineAllocations([](Machine_Allocation& a) { a.scrubUsages(); });
    const bool packing = strcmp(how, "packing") == 0;
    TRACE(D_NEGOTIATE | D_FULLDEBUG, 0,
          packing ? "schedule_by_%s: Step %s can start %d tasks, still needed %d\n"
                  : "schedule_by_%s: Step %s can start %d tasks, needed %d\n",
          how, s->id().chars(), placed, requested);
    if (acc->worker == 0)
        return 0;
    StepScheduleResult::storeGlobalScheduleResult(
        StepScheduleResult::NOT_ENOUGH_RESOURCES,
        packing ? "Not enough %s to start step %s completely, available = %d, needed = %d\n"
                : "Not enough %s to start the complete step %s, available = %d, needed = %d\n",
        "satisfied task instances", s->id().chars(), placed, requested);
    const bool reusable = acc->reusable[0] != nullptr && acc->reusable[0]->ones() > 0;
    TRACE(D_NEGOTIATE, 0, "by_%s: Node %d has %s reusable machines, requires 1 as minimal.\n", how, 0,
          reusable ? "  " : "NO");
    if (!reusable) {
        TRACE(D_NEGOTIATE | D_NOHEADER, 0, "\tNo need to try next fabric.\n");
        return -1;
    }
    return 1;
}

int Hard::task_count_node(cmStep* s, const char* how)
{
    Node* node = s->firstNode();
    if (node == nullptr)
        return -1;
    const int per = node->initiatorCount(0);
    if (per == 1 && node->maxInstances > 0)
        return node->maxInstances;
    // Any other shape (a peer's record, or a step written before blocked
    // steps had one instance per task) cannot be split over machines: a
    // machine runs whole instances, each with all its tasks.
    string line;
    line.sprintf("Step %s cannot be placed by %s: its first node has %d tasks per instance, and %s needs one task "
                 "per instance.\n",
                 s->id().chars(), how, per, how);
    add_reason(reasons, line);
    dprintfx(D_ALWAYS, 0, "%s", line.chars());
    return -1;
}

int Hard::schedule_by_packing(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_packing(cmStep*, Accumulator*, long long unsigned int, int)";
    const int requested = task_count_node(s, "packing");
    if (requested < 0)
        return -1;
    std::vector<Machine_Allocation*> allocations;
    std::vector<int> slots;
    collect_task_slots(s, acc, whatfor, fn, "packing", allocations, slots);
    const std::vector<int> given = pack_tasks(slots, requested, s->max_cluster_tasks_virtual);
    const int r = place_tasks(s, acc, fn, "packing", allocations, given, requested);
    if (r != 0) {
        string line("Not enough resources to run all tasks.\n");
        add_reason(reasons, line);
    }
    return r;
}

int Hard::schedule_by_blocking(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, long long unsigned int, int)";
    StepVars* v = s->stepVars();
    const int factor = v != nullptr ? v->blockingFactor : 0;
    // A peer's step record may carry any factor: one that cannot divide
    // the tasks into blocks refuses the step.
    if (factor <= 0) {
        string line;
        line.sprintf("Step %s has blocking factor %d; blocking needs a factor of at least 1.\n", s->id().chars(),
                     factor);
        add_reason(reasons, line);
        dprintfx(D_ALWAYS, 0, "%s", line.chars());
        return -1;
    }
    const int requested = task_count_node(s, "blocking");
    if (requested < 0)
        return -1;
    TRACE(D_NEGOTIATE, 0, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
          s->id().chars(), factor, requested, requested % factor);
    std::vector<Machine_Allocation*> allocations;
    std::vector<int> slots;
    collect_task_slots(s, acc, whatfor, fn, "blocking", allocations, slots);
    const std::vector<int> given = deal_blocks(slots, requested, factor, s->max_cluster_tasks_virtual);
    return place_tasks(s, acc, fn, "blocking", allocations, given, requested);
}

int Hard::schedule_by_hostlist(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, long long unsigned int, int)";
    cm* d = cm::thecm;
    std::vector<cmMachine*> path;
    if (d != nullptr)
        d->serverpath.scan(&list_machine_into, &path, nullptr);
    const HeldReservation bound = placementReservation(s, whatfor);
    int unplaced = 0, adapterFailed = 0, i = 0;
    const int entries = s->hostList.size();
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = s->nodes.next(nc); node != nullptr; node = s->nodes.next(nc), i++) {
        unplaced++;
        string why;
        // A peer's step record may carry any index: only an entry of the
        // list names a machine.
        const int h = node->hostIndex;
        if (h < 0 || h >= entries) {
            why.sprintf("Node %d of step %s names host list entry %d of %d.\n", i, s->id().chars(), h, entries);
            add_reason(reasons, why);
            continue;
        }
        const char* name = s->hostList[h].chars();
        TRACE(D_NEGOTIATE, 0, "schedule_by_hostlist:host list index is %i, machine is %s\n", h, name);
        cmMachine* m = nullptr;
        for (cmMachine* candidate : path)
            if (candidate->nameCompare(name) == 0)
                m = candidate;
        if (m == nullptr) {
            Machine* known = Machine::find_machine(name);
            why.sprintf(known != nullptr ? "Machine %s in hostlist is unavailable.\n"
                                         : "Machine %s in hostlist is not in the cluster.\n",
                        name);
            if (known != nullptr)
                known->rel_ref(fn);
            add_reason(reasons, why);
            continue;
        }
        if (firmBindingRefusesMachine(s, m, bound.get(), "schedule_by_hostlist", true))
            continue;
        TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        StepScheduleResult::setupMachineScheduleResult(m->name.chars());
        TRACE(D_NEGOTIATE, 0, "schedule_by_hostlist:Step %s is looking at Machine %s\n", s->id().chars(),
              m->name.chars());
        const int r = reuse_check(s, acc, i, m);
        if (r >= 0) {
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref(fn);
            const int rc = whatfor == 1 ? 0 : check_resources(s, node, a, r == 1, reasons);
            if (rc == 0 || rc == 1) {
                if (acc->reusable[i] != nullptr)
                    acc->reusable[i]->set(m->machine_number);
            } else if (rc == -2 && acc->unusable != nullptr) {
                acc->unusable->set(m->machine_number);
            }
            if (rc == 0) {
                acc->run_list[i].insert_last(a);
                acc->incrementTaskCount(node->initiatorCount(0));
                StepScheduleResult::storeMachineTasksMet(node->initiatorCount(0));
                unplaced--;
            } else {
                if (rc == 1)
                    adapterFailed++;
                a->rel_ref(fn);
            }
        }
        m->cmLock.v();
        TRACE(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
    }
    if (unplaced == 0)
        return 0;
    TRACE(D_NEGOTIATE, 0,
          "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are not "
          "equal, no need to try next fabric.\n",
          unplaced, adapterFailed);
    return unplaced == adapterFailed ? 1 : -1;
}
