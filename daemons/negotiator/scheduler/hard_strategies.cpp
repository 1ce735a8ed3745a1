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
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "records/job/job.h"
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

std::vector<int> Hard::deal_blocks(const std::vector<int>& slots, int tasks, int factor, int limit,
                                   const BlockTrace* trace, bool scaleAcross)
{
    std::vector<int> given(slots.size(), 0);
    if (factor <= 0)
        return given;
    int block = factor, remainder = tasks % factor, workers = tasks, placed = 0;
    bool remainderMode = false;
    for (int blocks = 1; blocks > 0;) {
        blocks = 0;
        for (size_t i = 0; i < slots.size() && workers > 0 && !(remainderMode && blocks > 0); i++) {
            if (block > workers)
                block = workers;
            if (trace != nullptr && trace->consider)
                trace->consider(i, given[i], placed, block, remainder);
            const int room = std::min(slots[i] - given[i], limit - placed);
            if (room < block)
                continue;
            int n = block;
            const bool last = remainder == block;
            if (last) {
                n = remainder;
                remainder = 0;
            }
            given[i] += n;
            placed += n;
            workers -= n;
            blocks++;
            if (trace != nullptr && trace->assigned)
                trace->assigned(i, n, last, given[i], workers);
        }
        // A scale-across step's share may stop short of the step: when no
        // full block fits any more, its remainder block is tried alone.
        if (blocks == 0 && scaleAcross && !remainderMode && remainder > 0 && remainder < block) {
            dprintfx(D_NEGOTIATE, 0, "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
            block = remainder;
            remainderMode = true;
            blocks = 1;
        } else if (remainderMode) {
            blocks = 0;
        }
    }
    return given;
}

int Hard::collect_task_slots(cmStep* s, Accumulator* acc, int whatfor, const char* fn, const char* how,
                             std::vector<Machine_Allocation*>& allocations, std::vector<int>& slots)
{
    Node* node = s->firstNode();
    std::vector<cmMachine*> machines;
    placement_machines(whatfor, machines);
    preempted_first(machines);
    const HeldReservation bound = placementReservation(s, whatfor);
    string where;
    where.sprintf("schedule_by_%s", how);
    // Packing tests every machine against the reservations first, a
    // machine reused from an earlier fabric attempt too; blocking leaves
    // that test to the deal of its blocks.
    const bool packing = strcmp(how, "packing") == 0;
    for (cmMachine* m : machines) {
        const int mn = m->machine_number;
        const bool usable = !s->step_vector.empty() && s->step_vector[0]->test(mn);
        if (!usable && !(packing && whatfor != 1))
            continue;
        TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        StepScheduleResult::setupMachineScheduleResult(m->name.chars());
        const bool refused = (packing && whatfor != 1 && reservationRefusesMachine(s, m, nullptr, where.chars())) ||
                             !usable || firmBindingRefusesMachine(s, m, bound.get(), where.chars());
        const int r = refused ? -1 : reuse_check(s, acc, 0, m);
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
            if (rc == 0) {
                if (packing)
                    TRACE(D_NEGOTIATE, D_RESERVATION_HI,
                          "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task slots, %d max "
                          "cluster tasks, %d accumulated tasks.\n",
                          m->name.chars(), mn, free, s->max_cluster_tasks_virtual, acc->taskCount());
                else
                    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                          m->name.chars(), mn, free);
                StepScheduleResult::storeMachineTasksMet(free);
            }
            if (rc == 0 && free > 0) {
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
        // A deal of blocks tells its own blocks as it makes them.
        if (strcmp(how, "packing") == 0)
            TRACE(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                  a->machine->name.chars(), a->machine->machine_number, given[i], requested - placed,
                  std::min(requested, s->max_cluster_tasks_virtual) - placed);
    }
    allocations.clear();
    acc->master = 0;
    acc->worker = requested - placed;
    acc->traverseMachineAllocations([](Machine_Allocation& a) { a.scrubUsages(); });
    const bool packing = strcmp(how, "packing") == 0;
    TRACE(D_NEGOTIATE | D_FULLDEBUG, 0,
          packing ? "schedule_by_packing: Step %s can start %d tasks, still needed %d\n"
                  : "schedule_by_blocking: Step %s can start %d tasks, needed %d\n",
          s->id().chars(), placed, requested);
    if (acc->worker == 0)
        return 0;
    StepScheduleResult::storeGlobalScheduleResult(
        StepScheduleResult::NOT_ENOUGH_RESOURCES,
        packing ? "Not enough %s to start step %s completely, available = %d, needed = %d\n"
                : "Not enough %s to start the complete step %s, available = %d, needed = %d\n",
        "satisfied task instances", s->id().chars(), placed, requested);
    const bool reusable = acc->reusable[0] != nullptr && acc->reusable[0]->ones() > 0;
    TRACE(D_NEGOTIATE, 0,
          packing ? "by_packing: Node %d has %s reusable machines, requires 1 as minimal.\n"
                  : "by_blocking: Node %d has %s reusable machines, requires 1 as minimal.\n",
          0, reusable ? "  " : "NO");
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
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_packing: Entered\n");
    const int requested = task_count_node(s, "packing");
    if (requested < 0) {
        dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_packing: Exiting(%d)\n", __LINE__);
        return -1;
    }
    std::vector<Machine_Allocation*> allocations;
    std::vector<int> slots;
    collect_task_slots(s, acc, whatfor, fn, "packing", allocations, slots);
    const std::vector<int> given = pack_tasks(slots, requested, s->max_cluster_tasks_virtual);
    const int r = place_tasks(s, acc, fn, "packing", allocations, given, requested);
    if (r != 0) {
        string line("Not enough resources to run all tasks.\n");
        add_reason(reasons, line);
        TRACE(D_NEGOTIATE, 0, "%s", line.chars());
    }
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_packing: Exiting(%d)\n", __LINE__);
    return r;
}

int Hard::schedule_by_blocking(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, long long unsigned int, int)";
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_blocking: Entered\n");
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
        dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_blocking: Exiting(%d)\n", __LINE__);
        return -1;
    }
    const int requested = task_count_node(s, "blocking");
    if (requested < 0) {
        dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_blocking: Exiting(%d)\n", __LINE__);
        return -1;
    }
    TRACE(D_NEGOTIATE, 0, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
          s->id().chars(), factor, requested, requested % factor);
    std::vector<Machine_Allocation*> allocations;
    std::vector<int> slots;
    collect_task_slots(s, acc, whatfor, fn, "blocking", allocations, slots);
    // The blocks go only to machines the reservations leave to the step:
    // a machine a reservation would overlap, or one outside a firmly bound
    // step's reservation, takes none (a machine reused from an earlier
    // fabric attempt skipped those checks in the collection).
    if (whatfor != 1) {
        const HeldReservation bound = placementReservation(s, whatfor);
        for (size_t i = 0; i < allocations.size(); i++) {
            cmMachine* m = allocations[i]->machine;
            TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
            m->cmLock.pr();
            TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
            if (reservationRefusesMachine(s, m, bound.get(), "schedule_by_blocking"))
                slots[i] = 0;
            m->cmLock.v();
            TRACE(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
        }
    }
    BlockTrace trace;
    // The traces run after this block: what they name lives as long as
    // the call.
    const string id = s->id();
    if (tracing()) {
        trace.consider = [&](size_t i, int given, int placed, int block, int remainder) {
            const cmMachine* m = allocations[i]->machine;
            dprintfx(D_NEGOTIATE, 0,
                     "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
                     "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, "
                     "tasks_assigned_on_cluster = %d, blocking_factor = %d, remainder = %d\n",
                     m->name.chars(), m->machine_number, slots[i], s->max_cluster_tasks, s->max_cluster_tasks_virtual,
                     given, acc->taskCount() + placed, block, remainder);
        };
        trace.assigned = [&](size_t i, int n, bool remainder, int total, int workers) {
            const cmMachine* m = allocations[i]->machine;
            if (remainder)
                dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                         n, m->name.chars(), m->machine_number);
            if (total == n)
                dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                         n, id.chars(), m->name.chars());
            else
                dprintfx(D_NEGOTIATE, 0,
                         "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                         n, id.chars(), m->name.chars());
            dprintfx(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                     m->name.chars(), m->machine_number, n, total, workers);
        };
    }
    const bool scaleAcross = (s->stepVarsFlags() & StepVars::SCALE_ACROSS) != 0;
    const std::vector<int> given =
        deal_blocks(slots, requested, factor, s->max_cluster_tasks_virtual, &trace, scaleAcross);
    const int r = place_tasks(s, acc, fn, "blocking", allocations, given, requested);
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_blocking: Exiting(%d)\n", __LINE__);
    return r;
}

int Hard::schedule_by_hostlist(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, long long unsigned int, int)";
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_hostlist: Entered\n");
    // The floating resources for every node together, before any machine.
    KwCluster& cluster = resolution_cluster();
    cluster.initResolveResources();
    int floating = 0;
    {
        UiList<Node>::cursor_t nc = nullptr;
        while (Node* node = s->nodes.next(nc)) {
            cluster.initializeResourceReqState(node, 0);
            floating += cluster.resolveResources(node, KwCluster::RESOLVE_CONFIGURED, nullptr, 0, 0);
        }
    }
    if (floating < 0) {
        string why("Floating consumable resources are not sufficient.\n");
        add_reason(reasons, why);
        dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_hostlist: Exiting(%d)\n", __LINE__);
        return -1;
    }
    std::vector<cmMachine*> path;
    placement_machines(whatfor, path);
    const HeldReservation bound = placementReservation(s, whatfor);
    int unplaced = 0, adapterFailed = 0, i = 0;
    const int entries = s->hostList.size();
    if (s->totalTasks == 0) {
        UiList<Node>::cursor_t tc = nullptr;
        while (Node* node = s->nodes.next(tc))
            s->totalTasks += node->initiatorCount(0);
    }
    TRACE(D_NEGOTIATE, 0, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n", s->nodeCount(),
          s->totalTasks);
    const Job* job = s->job();
    const bool interactive = job != nullptr && job->isInteractive();
    // Once a node failed for what its machine's name decides, the later
    // nodes go no further than the mode test unless their machine was
    // found reusable before.
    bool hostsOk = true;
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
        // The cluster's machine of that name (names and aliases), then
        // the reservation's test, then whether the server path holds it.
        // The reference the lookup gives is held for the node.
        struct Found {
            Machine* machine;
            const char* label;
            ~Found()
            {
                if (machine != nullptr)
                    machine->rel_ref(label);
            }
        } found{Machine::find_machine(name), fn};
        cmMachine* m = dynamic_cast<cmMachine*>(found.machine);
        // A machine the server path holds belongs to the cluster even
        // before the registry lists it.
        for (size_t k = 0; m == nullptr && k < path.size(); k++)
            if (path[k]->nameCompare(name) == 0)
                m = path[k];
        if (m == nullptr) {
            why.sprintf("Machine %s in hostlist is not in the cluster.\n", name);
            add_reason(reasons, why);
            hostsOk = false;
            continue;
        }
        if (firmBindingRefusesMachine(s, m, bound.get(), "schedule_by_hostlist", true)) {
            hostsOk = false;
            continue;
        }
        if (std::find(path.begin(), path.end(), m) == path.end()) {
            why.sprintf("Machine %s in hostlist is unavailable.\n", m->name.chars());
            add_reason(reasons, why);
            hostsOk = false;
            continue;
        }
        TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        StepScheduleResult::setupMachineScheduleResult(m->name.chars());
        TRACE(D_NEGOTIATE, 0, "schedule_by_hostlist:Step %s is looking at Machine %s\n", s->id().chars(),
              m->name.chars());
        const int r = reuse_check(s, acc, i, m);
        bool fits = r >= 0;
        // A machine met for the first time that a reservation would
        // overlap is left for this node.
        if (r == 0 && whatfor != 1 && reservationRefusesMachine(s, m, nullptr, "schedule_by_hostlist")) {
            fits = false;
        } else if (r == 0) {
            const std::string mode = machineMode(m);
            TRACE(D_NEGOTIATE, 0, "schedule_by_hostlist: machine %s mode is %s\n", m->name.chars(), mode.c_str());
            if (interactive && mode == "batch") {
                TRACE(D_NEGOTIATE, 0, "Interactive step %s cannot run on machine %s, machine mode is %s\n",
                      s->id().chars(), m->name.chars(), mode.c_str());
                why.sprintf("Interactive step cannot run on machine %s, machine mode is %s.\n", m->name.chars(),
                            mode.c_str());
                add_reason(reasons, why);
                hostsOk = fits = false;
            } else if (!interactive && mode == "interactive") {
                why.sprintf("Batch step %s cannot run on machine %s, machine mode is %s\n", s->id().chars(),
                            m->name.chars(), mode.c_str());
                add_reason(reasons, why);
                TRACE(D_NEGOTIATE, 0, "%s", why.chars());
                hostsOk = fits = false;
            } else if (!hostsOk) {
                fits = false;
            }
        }
        // A machine met for the first time must be able to meet the step's
        // resource sets and adapters at all; a refusal leaves the node
        // unplaced without marking the machine reusable, so another fabric
        // is not tried for it.
        if (fits && r == 0) {
            Machine_Allocation* probe = new Machine_Allocation();
            probe->machine = m;
            probe->get_ref(fn);
            int t = INT_MAX;
            if (asks_for_rset(m, s) && check_rset_usage(s, node, probe, KwAdapter::WHEN_CAPACITY, t) != 0) {
                dprintfx(D_NEGOTIATE, 0, "MCM check fails in machine %s for step %s\n", m->name.chars(),
                         s->id().chars());
                why.sprintf("Machine %s cannot be used: cannot meet the affinity requirement.\n", m->name.chars());
                add_reason(reasons, why);
                fits = false;
            } else if (s->adapterReqs.count > 0 &&
                       check_adapter_usage(s, node, probe, KwAdapter::WHEN_CAPACITY, 2) == 0) {
                // check_adapter_usage has given the adapter reason.
                dprintfx(D_NEGOTIATE, 0, "Adapter check fails in machine %s for step %s\n", m->name.chars(),
                         s->id().chars());
                fits = false;
            }
            probe->rel_ref(fn);
            if (!fits) {
                m->cmLock.v();
                TRACE(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
                      m->name.chars());
                continue;
            }
        }
        if (fits) {
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref(fn);
            const int rc = whatfor == 1 ? 0 : check_resources(s, node, a, r == 1, reasons);
            if (rc == 0 || rc == 1) {
                TRACE(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", m->name.chars(), s->id().chars());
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
    if (unplaced == 0) {
        dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_hostlist: Exiting(%d)\n", __LINE__);
        return 0;
    }
    TRACE(D_NEGOTIATE, 0,
          "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are not "
          "equal, no need to try next fabric.\n",
          unplaced, adapterFailed);
    dprintfx(0, D_PERF_DETAIL_HI, "schedule_by_hostlist: Exiting(%d)\n", __LINE__);
    return unplaced == adapterFailed ? 1 : -1;
}
