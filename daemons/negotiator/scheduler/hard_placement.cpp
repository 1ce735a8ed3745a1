// The backfill decision for one step: the start class check, the placement
// node by node on the machines of the server path, the virtual assignment
// of a step to a planning space and the check of what it was given.
#include "scheduler/hard.h"

#include <strings.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "hexaspan/cm_qx_partition.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/node.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "reservations/cm_reservation.h"
#include "scheduler/accumulator.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/scheduler_support.h"

using namespace scheduler_support;

// Looked up once per class and configuration generation: every machine
// check asks for it.
const StartClassRule* scheduler_support::start_class_rule(const char* cls)
{
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<StartClassRule>> rules;
    static int generation = -1;
    ConfigStore& cs = ConfigStore::instance();
    std::lock_guard<std::mutex> g(guard);
    if (generation != cs.generation()) {
        rules.clear();
        generation = cs.generation();
    }
    auto it = rules.find(cls);
    if (it == rules.end())
        it = rules.emplace(cls, std::unique_ptr<StartClassRule>(cs.getCMStartclass(cls))).first;
    return it->second.get();
}

int Hard::checkStartClass(cmStep* s, bool flag)
{
    int r = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m == nullptr)
                break;
            r = checkStartClass(s, m, flag);
            if (r < 0)
                return r;
        }
    }
    return r;
}

int Hard::checkStartClass(cmStep* s, cmMachine* m, bool flag)
{
    string reason;
    if (checkStartClass(s, m, reason, flag) == 0)
        return 0;
    add_reason(reasons, reason);
    dprintfx(D_NEGOTIATE, 0, "%s", reason.chars());
    return -1;
}

int Hard::checkStartClass(cmStep* s, cmMachine* m, string& reason, bool flag)
{
    const char* cls = s->className();
    // Tasks running are read in the current planning space; the
    // requirement layer counts only for the preemption trial.
    auto req = [flag](MachineCount& a) { return flag ? a.getAmountRequirement() : 0; };
    MachineCount none;
    auto record = [&](const std::string& x, int& found) -> MachineCount& {
        auto it = m->runclasses.find(x);
        found = it != m->runclasses.end();
        return found ? it->second.count : none;
    };
    const StartClassRule* own = start_class_rule(cls);
    if (own) {
        for (size_t i = 0; i < own->names.size(); i++) {
            const std::string& name = own->names[i];
            int limit = own->limits[i];
            int found = 0;
            if (name == "avaduzozes") {
                int excluded = 0;
                for (const std::string& x : own->excluded) {
                    MachineCount& c = record(x, found);
                    if (found)
                        excluded += c.getVirtual();
                }
                const int total = m->tasks_running.getVirtual();
                const int r = req(m->tasks_running);
                if (limit <= total + r - excluded) {
                    reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for \"avaduzozes\". Total tasks running = %d, req = %d.\n",
                                   s->id().chars(), m->name.chars(), cls, limit, total - excluded, r);
                    return -1;
                }
                continue;
            }
            MachineCount& c = record(name, found);
            if (!found)
                continue;
            const int n = c.getVirtual();
            const int r = req(c);
            if (limit <= n + r) {
                reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                               s->id().chars(), m->name.chars(), cls, limit, name.c_str(), name.c_str(), n, r);
                return -1;
            }
        }
    }
    const StartClassRule* all = start_class_rule("avaduzozes");
    if (all) {
        for (size_t i = 0; i < all->names.size(); i++) {
            const std::string& name = all->names[i];
            if (name == cls)
                continue;
            int found = 0;
            MachineCount& c = record(name, found);
            if (!found)
                continue;
            const int n = c.getVirtual();
            const int r = req(c);
            if (all->limits[i] <= n + r) {
                reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[\"avaduzozes\"] constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                               s->id().chars(), m->name.chars(), all->limits[i], name.c_str(), name.c_str(), n, r);
                return -1;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- placement by nodes

namespace {

int node_count(cmStep* s) { return s->nodeCount(); }

}  // namespace

int Hard::reuse_check(cmStep* s, Accumulator* acc, int n, cmMachine* m)
{
    const int mn = m->machine_number;
    BitVector* history = acc->checkHistory[n];
    const bool unusable = acc->unusable != nullptr && acc->unusable->test(mn);
    const bool checked = history != nullptr && history->test(mn);
    const bool reusable = acc->reusable[n] != nullptr && acc->reusable[n]->test(mn);
    TRACE(D_FULLDEBUG, 0,
          "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for step %s\n", mn,
          m->name.chars(), n, n, unusable ? 'X' : '-', checked ? 'X' : '-', reusable ? 'X' : '-', s->id().chars());
    if (unusable)
        return -2;
    if (!checked) {
        if (history != nullptr) {
            history->set(mn);
            TRACE(D_NEGOTIATE, 0, "Machine %s is marked checked for step %s\n", m->name.chars(), s->id().chars());
        }
        return 0;
    }
    return reusable ? 1 : -1;
}

int Hard::minimum_nodes(cmStep* s, Accumulator* acc)
{
    UiList<Node>::cursor_t nc = nullptr;
    int n = 0;
    while (Node* node = s->nodes.next(nc)) {
        if (acc->run_list[n].count < node->minInstances)
            return -1;
        n++;
    }
    return 0;
}

int Hard::preference_nodes(cmStep* s, Accumulator* acc, int whatfor)
{
    static const char* const fn = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";
    TRACE(D_NEGOTIATE, 0, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", s->id().chars(), node_count(s));
    // First every node up to its minimum, then up to its maximum.
    for (int pass = 0; pass < 2; pass++) {
        UiList<Node>::cursor_t nc = nullptr;
        int n = 0;
        while (Node* node = s->nodes.next(nc)) {
            const int want = pass == 0 ? node->minInstances : node->maxInstances;
            const int per = node->initiatorCount(0);
            TRACE(D_NEGOTIATE, 0,
                  "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
                  "cm_step->theNode(%d)->minInstances()=%d\n",
                  s->id().chars(), n, acc->non_pref_list[n].count, n, acc->run_list[n].count, n, node->minInstances);
            while (acc->run_list[n].count < want && acc->non_pref_list[n].count > 0) {
                if ((whatfor == 1 || pass == 1) && acc->taskCount() + per > s->max_cluster_tasks_virtual) {
                    TRACE(D_NEGOTIATE, D_RESERVATION_HI,
                          "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).\n",
                          acc->taskCount() + per, s->max_cluster_tasks_virtual);
                    break;
                }
                Machine_Allocation* a = acc->non_pref_list[n].delete_first();
                acc->run_list[n].insert_last(a);
                acc->incrementTaskCount(per);
                acc->worker--;
                // A machine parked for several nodes serves one of them.
                for (int k = 0; k < acc->max_nodes; k++)
                    if (k != n)
                        drop_machine(acc->non_pref_list[k], a->machine, fn);
            }
            n++;
        }
    }
    return minimum_nodes(s, acc);
}

Hard::ShortMarks& Hard::shortOfStartersFor(bool dataStage, int inits)
{
    ShortOfStarters& k = shortOfStarters;
    const VirtualSpaceTable& vs = virtual_spaces();
    const unsigned long room = MachineCount::roomChanges.load(std::memory_order_relaxed);
    const unsigned long map = cmMachine::mapInputChanges.load(std::memory_order_relaxed);
    bool same = k.roomChanges == room && k.mapChanges == map && k.first == vs.currentFirst && k.last == vs.currentLast;
    for (int p = vs.currentFirst, i = 0; same && p <= vs.currentLast; p++, i++)
        same = i < static_cast<int>(k.slots.size()) && k.slots[i] == vs.slot(p);
    if (!same) {
        k.machines.clear();
        k.roomChanges = room;
        k.mapChanges = map;
        k.first = vs.currentFirst;
        k.last = vs.currentLast;
        k.slots.clear();
        for (int p = vs.currentFirst; p <= vs.currentLast; p++)
            k.slots.push_back(vs.slot(p));
    }
    return k.machines[std::make_pair(dataStage, inits)];
}

int Hard::schedule_by_nodes(cmStep* s, Accumulator* acc, unsigned long long, int whatfor)
{
    static const char* const fn = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, long long unsigned int, int)";
    TRACE(0, D_PERF_DETAIL_HI, "schedule_by_nodes: Entered\n");
    const int nodes = node_count(s);
    std::vector<Node*> list;
    UiList<Node>::cursor_t nc = nullptr;
    int workers = 0, needed = 0;
    while (Node* n = s->nodes.next(nc)) {
        list.push_back(n);
        workers += n->maxInstances;
        needed += n->minInstances;
    }
    acc->master = class_needs_master(s) ? 1 : 0;
    acc->worker = workers - acc->master;
    int nodesToGo = nodes;
    string line;

    // Early capacity test over the union of the nodes' maps (one node's
    // map is its own union).
    int available = 0;
    if (nodes == 1 && !s->step_vector.empty()) {
        available = s->step_vector[0]->ones();
    } else {
        BitVector all(NumberOfBits);
        for (int n = 0; n < nodes && n < static_cast<int>(s->step_vector.size()); n++) {
            SimpleVector<int> set;
            s->step_vector[n]->output_vector(set);
            for (int i = 0; i < set.size(); i++)
                all.set(set[i]);
        }
        available = all.ones();
    }
    if (available < needed) {
        StepScheduleResult::storeGlobalScheduleResult(StepScheduleResult::NOT_ENOUGH_RESOURCES,
                                                      "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                                      "machines", s->id().chars(), available, needed);
        line.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", s->id().chars(),
                     available, needed);
        add_reason(reasons, line);
        TRACE(D_NEGOTIATE, 0, "schedule_by_nodes: %s", line.chars());
        if (!(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS)) {
            TRACE(0, D_PERF_DETAIL_HI, "schedule_by_nodes: Exiting(%d)\n", __LINE__);
            return -1;
        }
    }
    const bool dataStage = is_data_stage(s->className());
    const char* prefs = list.empty() ? "" : list[0]->preferences.chars();
    while (*prefs == ' ' || *prefs == '\t')
        prefs++;
    const bool affinityPreferred = affinity_preferred(s);

    // The cycle holds "serverpath" for write, so no machine leaves the
    // path (which holds a reference on each) while it is walked. With no
    // planned preemption the walk goes down the index itself and stops
    // where the step is placed; otherwise it walks a copy with the
    // machines of planned preemptions first (the vector is the
    // scheduler's, kept for the next walk's copy).
    cm* const daemon = cm::thecm;
    BTreeManager<cmMachine, cmMachine>* const index =
        serverpathHeld && daemon != nullptr && machines_with_planned_preemptions() == 0
            ? (whatfor == 1 ? &daemon->RESserverpath : &daemon->serverpath)
            : nullptr;
    BTreeManager<cmMachine, cmMachine>::Path walkPath(0, 5);
    std::vector<cmMachine*>& machines = walkMachines;
    machines.clear();
    if (index == nullptr) {
        placement_machines(whatfor, machines);
        preempted_first(machines);
    }
    bool placed = false, limitReached = false;
    // The reservation a firmly bound step may use the machines of.
    const HeldReservation bound = placementReservation(s, whatfor);
    // A first walk over one node passes the machines this cycle found
    // short of starters for the step's shape: each would be refused there
    // before anything else of the walk changed (the task limit tested
    // first still holds).
    const int firstInits = nodes == 1 ? list[0]->initiatorCount(0) : 0;
    ShortMarks* shortMarks = nullptr;
    if (quietPlacement && whatfor != 1 && nodes == 1 && serverpathHeld)
        shortMarks = &shortOfStartersFor(dataStage, firstInits);
    std::vector<unsigned char>* shortMachines = shortMarks != nullptr ? &shortMarks->marks : nullptr;
    auto isMarked = [&](const cmMachine* m) {
        const size_t mn = static_cast<size_t>(m->machine_number);
        return mn < shortMachines->size() && (*shortMachines)[mn];
    };
    // A marked machine is passed while the task limit leaves room for the
    // first node's starters. Down the server path the walk starts after
    // the path's leading marked machines, which it would pass one by one
    // with nothing placed yet, and counts them anew as it goes.
    BTree* const tree = index != nullptr ? index->path.tree : nullptr;
    auto limitLeavesRoom = [&] {
        return static_cast<long long>(acc->taskCount()) + firstInits <= s->max_cluster_tasks_virtual;
    };
    const bool passMarked = shortMachines != nullptr && limitLeavesRoom();
    int lead = 0;   // the path's first machines the walk met marked, all of them
    bool counting = false;
    unsigned long walkVersion = 0;
    if (passMarked && tree != nullptr) {
        walkVersion = tree->version;
        lead = tree->leadingKept(shortMarks->leadVersion, shortMarks->lead);
        shortMarks->lead = lead;
        shortMarks->leadVersion = walkVersion;
        counting = true;
    }
    const int firstAt = lead;
    auto countLead = [&](const cmMachine* m) {
        if (counting && walkPath[0].index == lead && isMarked(m))
            lead++;
        else
            counting = false;
    };
    size_t walked = 0;
    auto nextMachine = [&](bool first) -> cmMachine* {
        if (index != nullptr)
            return static_cast<cmMachine*>(first ? index->path.locate_at(walkPath, firstAt)
                                                 : index->path.locate_next(walkPath));
        return walked < machines.size() ? machines[walked++] : nullptr;
    };
    for (cmMachine* m = nextMachine(true); m != nullptr; m = nextMachine(false)) {
        if (placed || limitReached)
            break;
        if (passMarked && isMarked(m) && limitLeavesRoom()) {
            countLead(m);
            continue;
        }
        TRACE(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, m->name.chars());
        m->cmLock.pr();
        TRACE(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, m->name.chars());
        if (!quietPlacement)
            StepScheduleResult::setupMachineScheduleResult(m->name.chars());
        const int exclusive = (m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
        TRACE(D_NEGOTIATE, 0, "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                 s->id().chars(), m->name.chars(), acc->master, acc->worker, m->virtuallyPreemptedStepCount);
        bool role = exclusive ? acc->master > 0 : acc->worker > 0;
        bool done = (whatfor != 1 && reservationRefusesMachine(s, m, bound.get(), "schedule_by_nodes")) || !role ||
                    !m->startdUp();
        for (int n = 0; n < nodes && !done; n++) {
            Node* node = list[n];
            if (acc->run_list[n].count == node->maxInstances) {
                TRACE(D_NEGOTIATE, 0, "schedule_by_nodes: runlist %d = max instance %d, skip\n", acc->run_list[n].count,
                         acc->run_list[n].count);
                continue;
            }
            if (exclusive && n > 0)
                break;
            if (n < static_cast<int>(s->step_vector.size()) && !s->step_vector[n]->test(m->machine_number))
                continue;
            int r = reuse_check(s, acc, n, m);
            if (r == -2)
                break;
            if (r == -1)
                continue;
            TRACE(D_NEGOTIATE, 0, "Machine %d is in [%d] bit map for step %s\n", m->machine_number, n, s->id().chars());
            const int per = node->initiatorCount(0);
            const long long t = static_cast<long long>(acc->taskCount()) + per;
            if (t > s->max_cluster_tasks_virtual) {
                if (node->minInstances != node->maxInstances) {
                    limitReached = true;
                    break;
                }
                TRACE(D_NEGOTIATE, D_RESERVATION_HI, "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                         static_cast<int>(t), s->max_cluster_tasks_virtual);
                if (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS) {
                    TRACE(D_NEGOTIATE, D_RESERVATION_HI, " Try next type of node for scale-across step.\n");
                    continue;
                }
                // A node of a fixed machine count over the step's task
                // limit gives the machine up; the step's limits are the
                // user's to set, never a reason to stop the daemon.
                TRACE(D_NEGOTIATE, D_RESERVATION_HI, " Break.\n");
                line.sprintf("Step %s cannot use machine %s: its tasks would exceed the %d tasks the step may have now.\n",
                             s->id().chars(), m->name.chars(), s->max_cluster_tasks_virtual);
                add_reason(reasons, line);
                break;
            }
            // The full walk refuses the machine too; with one node nothing
            // else follows from the refusal on the first fabric.
            if (quietPlacement && whatfor != 1 && r == 0 && starters_short(dataStage, per, m)) {
                if (shortMachines != nullptr && m->machine_number >= 0) {
                    const size_t mn = static_cast<size_t>(m->machine_number);
                    if (mn >= shortMachines->size())
                        shortMachines->resize(mn + 1);
                    (*shortMachines)[mn] = 1;
                }
                continue;
            }
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref(fn);
            int rc = whatfor == 1 ? 0 : check_resources(s, node, a, r == 1, reasons);
            if (rc == 0 || rc == 1) {
                TRACE(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", m->name.chars(), s->id().chars());
                if (acc->reusable[n] != nullptr)
                    acc->reusable[n]->set(m->machine_number);
            } else if (rc == -2 && acc->unusable != nullptr) {
                acc->unusable->set(m->machine_number);
            }
            if (rc != 0) {
                a->rel_ref(fn);
                if (!quietPlacement)
                    StepScheduleResult::storeMachineTasksMet(0);
                if (rc == -2)
                    break;
                continue;
            }
            TRACE(D_NEGOTIATE, 0, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->machine_number,
                     s->id().chars(), n, acc->master, acc->worker);
            if (*prefs != '\0' || affinityPreferred) {
                int preferred = 1;
                if (*prefs != '\0') {
                    preferred = preferred_machine(s, m, prefs);
                    TRACE(D_NEGOTIATE, 0, "Step %s has preferences %s, i = %d \n", s->id().chars(), prefs, preferred);
                }
                // A machine that met the affinity only by spreading more
                // than one task over its modules is kept for the top-up.
                if (affinityPreferred && a->pref_level < -1) {
                    TRACE(D_NEGOTIATE, 0, "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n",
                          s->id().chars(), a->pref_level);
                    preferred = 0;
                }
                if (!preferred && !exclusive) {
                    acc->non_pref_list[n].insert_last(a);
                    continue;
                }
            }
            if (!quietPlacement)
                StepScheduleResult::storeMachineTasksMet(per);
            if (exclusive) {
                acc->run_list[n].insert_first(a);
                acc->master--;
            } else {
                acc->run_list[n].insert_last(a);
                acc->incrementTaskCount(per);
                acc->worker--;
            }
            for (int k = 0; k < n; k++)
                drop_machine(acc->non_pref_list[k], m, fn);
            if (acc->run_list[n].count >= node->maxInstances)
                nodesToGo--;
            if (acc->master == 0 && nodesToGo == 0)
                placed = true;
            done = true;
        }
        m->cmLock.v();
        TRACE(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name.chars());
        countLead(m);
    }
    if (tree != nullptr && passMarked && tree->version == walkVersion)
        shortMarks->lead = lead;
    // Without preferences the nodes' minimums decide; with them the
    // machines parked as not preferred top the nodes up.
    if (!placed && acc->master == 0) {
        if (*prefs == '\0' && !affinityPreferred) {
            placed = minimum_nodes(s, acc) == 0;
        } else {
            TRACE(0, D_RESERVATION_HI, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n",
                  s->id().chars(), whatfor);
            placed = preference_nodes(s, acc, whatfor) == 0;
        }
    }
    // A step of the machine line needs its partition as well.
    bool partitionShort = false;
    if (placed && s->mode == Step::HEXASPAN && schedule_hexaspanone(s, acc, whatfor) == -1) {
        TRACE(D_NEGOTIATE, 0, "QX: not enough hexaspanone resources for step %s\n", s->id().chars());
        placed = false;
        partitionShort = true;
    }
    // A partition made up for the step is named now.
    if (placed && s->mode == Step::HEXASPAN && acc->partition != nullptr && acc->partition->id.empty()) {
        char* id = generatePartitionID();
        acc->partition->id = id;
        free(id);
    }
    if (placed) {
        TRACE(0, D_PERF_DETAIL_HI, "schedule_by_nodes: Exiting(%d)\n", __LINE__);
        return 0;
    }
    // The machines gathered against the nodes' minimums: the step's
    // result and, unless the partition fell short, its reason.
    int got = 0;
    for (int n = 0; n < nodes; n++)
        got += acc->run_list[n].count;
    StepScheduleResult::storeGlobalScheduleResult(StepScheduleResult::NOT_ENOUGH_RESOURCES,
                                                  "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "machines", s->id().chars(), got, needed);
    if (!partitionShort) {
        line.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", s->id().chars(), got,
                     needed);
        add_reason(reasons, line);
        TRACE(D_NEGOTIATE, 0, "Hard::schedule_by_nodes: %s", line.chars());
    }
    // Another fabric may help only when every node still has enough
    // machines whose fabric-independent checks passed.
    int retry = 1;
    for (int n = 0; n < nodes; n++) {
        const int have = acc->reusable[n] == nullptr ? 0 : acc->reusable[n]->ones();
        TRACE(D_NEGOTIATE, 0, "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n", n, have,
              list[n]->minInstances);
        if (have < list[n]->minInstances) {
            TRACE(D_NEGOTIATE | D_NOHEADER, 0, "\tNo need to try next fabric.\n");
            retry = -1;
            break;
        }
    }
    TRACE(0, D_PERF_DETAIL_HI, "schedule_by_nodes: Exiting(%d)\n", __LINE__);
    return retry;
}

Accumulator* Hard::schedule_step(cmStep* s, int whatfor)
{
    if (s->stepVarsFlags() & StepVars::COSCHEDULE)
        return schedule_coscheduled_set(s, whatfor);
    dprintfx(0, D_PERF_HI, "schedule_step: Entered\n");
    if (whatfor == 1) {
        Accumulator* acc = do_schedule_step(s, whatfor);
        dprintfx(0, D_PERF_HI, "schedule_step: Exiting(%d)\n", __LINE__);
        return acc;
    }
    // A placement for now or for a planning space holds over every space
    // the step's run would meet: the reservation windows it meets enter
    // the plan first, and the top dogs planned there count.
    VirtualSpaceTable& vs = virtual_spaces();
    const int savedLast = vs.currentLast;
    calculateInterfereTime(s, 0);
    if (vs.count() == 1) {
        Accumulator* acc = do_schedule_step(s, whatfor);
        dprintfx(0, D_PERF_HI, "schedule_step: Exiting(%d)\n", __LINE__);
        return acc;
    }
    vs.setCurrentRange(vs.currentFirst, computeLastInterferingVirtualSpace(s));
    Accumulator* acc = do_schedule_step(s, whatfor);
    vs.setCurrentRange(vs.currentFirst, savedLast);
    dprintfx(0, D_PERF_HI, "schedule_step: Exiting(%d)\n", __LINE__);
    return acc;
}

Accumulator* Hard::schedule_coscheduled_set(cmStep* s, int whatfor)
{
    dprintfx(0, D_PERF_HI, "schedule_step: Entered\n");
    VirtualSpaceTable& vs = virtual_spaces();
    const int savedLast = vs.currentLast;
    // A suspended set is tested where it stands; an idle one is booked
    // member by member so that the next members are placed around it.
    const bool preempted = s->state() == Step::PREEMPTED;
    const PreemptResourcesTracker::_backfill_preempt_method method =
        preempted ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    const bool assign = !preempted;
    const std::vector<cmStep*> members = s->coscheduledSet();
    // A suspended set resumes where it stands, whole: every member has
    // given its share back, and the set is tried at once (its members
    // keep their places in the records' counts, which booking them in turn
    // would count twice). Each member gets an accumulator without
    // machines.
    if (preempted) {
        Accumulator* head = nullptr;
        if (whatfor != 1) {
            calculateInterfereTime(s, 0);
            vs.setCurrentRange(vs.currentFirst, computeLastInterferingVirtualSpace(s));
        }
        if (preempted_step_may_resume(s) && preempted_step_fits(s)) {
            for (size_t i = members.size(); i-- > 0;) {
                Accumulator* a = new Accumulator(1);
                a->next_accumulator = head;
                head = a;
            }
        } else {
            clear_reasons();
            add_reason(reasons, string(COSCHEDULED_SET_NOT_PLACED));
            reason_text();
        }
        vs.setCurrentRange(vs.currentFirst, savedLast);
        dprintfx(0, D_PERF_HI, "schedule_step: Exiting(%d)\n", __LINE__);
        return head;
    }
    // The interference window of a member; a placement for a reservation
    // keeps the range it was given.
    auto member_range = [&](cmStep* m) {
        if (whatfor == 1)
            return;
        vs.setCurrentRange(vs.currentFirst, computeLastInterferingVirtualSpace(m));
    };
    // One step lock at a time: the caller holds none, and each member is
    // locked in turn for promotable read while it is placed and while its
    // share moves (its booking takes the write lock itself).
    static const char* const fn = "Accumulator* Hard::schedule_step(cmStep*, int)";
    Accumulator* head = nullptr;
    Accumulator* tail = nullptr;
    std::vector<cmStep*> booked;
    bool failed = false;
    for (size_t i = 0; i < members.size(); i++) {
        cmStep* m = members[i];
        dprintfx(D_NEGOTIATE, 0, "schedule_step: looking at coschedule step %s\n", m->id().chars());
        m->promotableReadLock(fn);
        if (whatfor != 1)
            calculateInterfereTime(m, 0);
        member_range(m);
        Accumulator* a = do_schedule_step(m, whatfor);
        m->unlock(fn);
        if (a == nullptr) {
            dprintfx(D_NEGOTIATE, 0, "schedule_step: coschedule step %s can not be scheduled\n", m->id().chars());
            failed = true;
            break;
        }
        if (head == nullptr)
            head = a;
        else
            tail->next_accumulator = a;
        tail = a;
        if (i + 1 == members.size())
            break;   // the last member is not booked
        // The booking counts the member's adapter usages (uses, windows,
        // window memory) in the planning spaces itself; the tracker takes
        // the rest of its share (machines, tasks, CPUs, consumables,
        // records), so that each is counted once.
        if (assign)
            virtual_assign_single_step(m, a);
        m->promotableReadLock(fn);
        const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(m);
        PreemptResourcesTracker::decreaseVirtualResourcesBy(m, method, false, assign);
        PreemptResourcesTracker::unlockMachinesOfStep(locked);
        m->unlock(fn);
        booked.push_back(m);
    }
    // Every booking of the pass is taken back, whatever its outcome: the
    // tracker's share while the member is still booked (so it leaves out
    // the same adapter usages), then the booking over its own range, the
    // member's lock promoted to write around it.
    for (cmStep* m : booked) {
        m->promotableReadLock(fn);
        member_range(m);
        const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(m);
        PreemptResourcesTracker::increaseVirtualResourcesBy(m, method, false, assign);
        PreemptResourcesTracker::unlockMachinesOfStep(locked);
        if (assign) {
            const int last = vs.currentLast;
            vs.setCurrentRange(vs.currentFirst, computeLastInterferingVirtualSpace(m));
            m->promoteLock(fn);
            virtual_unassign_single_step(m);
            m->demoteLock(fn);
            vs.setCurrentRange(vs.currentFirst, last);
        }
        m->unlock(fn);
    }
    if (failed) {
        clear_reasons();
        add_reason(reasons, string(COSCHEDULED_SET_NOT_PLACED));
        reason_text();
        delete head;
        head = nullptr;
    }
    vs.setCurrentRange(vs.currentFirst, savedLast);
    dprintfx(0, D_PERF_HI, "schedule_step: Exiting(%d)\n", __LINE__);
    return head;
}

Accumulator* Hard::schedule_step_for_cycle(cmStep* s)
{
    StepVars* v = s->stepVars();
    const bool byNodeCount = (v == nullptr || v->blocking == StepVars::BLOCKING_UNSPECIFIED) &&
                             s->hostList.size() == 0 && s->taskGeometryCount <= 0;
    if (!byNodeCount || s->nodeCount() != 1 || s->adapterReqs.count > 0 || (s->stepVarsFlags() & StepVars::COSCHEDULE) || tracing() ||
        reason_text().length() > 0)
        return schedule_step(s, 0);
    StepScheduleResult* result = StepScheduleResult::_current_schedule_result;
    const size_t results = result != nullptr ? result->machines.size() : 0;
    const unsigned long long counter = fabricCounter;
    // A failed first walk is walked again in full, which makes its reasons
    // and result anew.
    quietPlacement = true;
    refusalsMadeAgain = true;
    Accumulator* acc = schedule_step(s, 0);
    quietPlacement = false;
    refusalsMadeAgain = false;
    if (acc != nullptr)
        return acc;
    fabricCounter = counter;
    clear_reasons();
    if (result != nullptr && result == StepScheduleResult::_current_schedule_result)
        result->machines.resize(results);
    return schedule_step(s, 0);
}

Accumulator* Hard::do_schedule_step(cmStep* s, int whatfor)
{
    TraceScope scope(*this);
    // The reasons gathered are written into the list as the placement ends.
    struct WriteReasons {
        Scheduler& sched;
        ~WriteReasons() { sched.reason_text(); }
    } writeReasons{*this};
    static const char* const fn = "Accumulator* Hard::do_schedule_step(cmStep*, int)";
    dprintfx(0, D_PERF_HI, "do_schedule_step: Entered\n");
    planningStateHeld(fn);
    // A Preempted step resumes where it stands: no machines are chosen.
    if (s->state() == Step::PREEMPTED)
        return preempted_step_may_resume(s) && preempted_step_fits(s) ? new Accumulator(1) : nullptr;
    if (!stepWCLLessThanReservationDuration(s, 0)) {
        dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    StepVars* v = s->stepVars();
    const int blocking = v ? v->blocking : 0;
    if (whatfor == 1) {
        s->max_cluster_tasks_virtual = s->max_cluster_tasks;
    } else {
        // Only a whole-machine "not_shared" step needs idle machines: a
        // "slice_not_shared" one shares its machines with steps of its job.
        if (blocking == 0 && s->nodeUsage == Step::NOT_SHARED) {
            int needed = 0;
            UiList<Node>::cursor_t nc = nullptr;
            while (Node* n = s->nodes.next(nc))
                needed += n->minInstances;
            int available = idle_machines.getVirtual();
            if (needed > available && !(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS)) {
                StepScheduleResult::storeGlobalScheduleResult(StepScheduleResult::NOT_ENOUGH_RESOURCES,
                                                              "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                              "idle machines", s->id().chars(), available, needed);
                string line;
                line.sprintf("Not enough %s to start step %s which specified \"node_usage = not_shared\", available = %d, needed = %d\n",
                             "idle machines", s->id().chars(), available, needed);
                add_reason(reasons, line);
                dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", line.chars());
                dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
                return nullptr;
            }
        }
        int maxNodes = INT_MAX, maxTasks = INT_MAX;
        if (globalResource_check(s, maxNodes, maxTasks, reasons)) {
            dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
            return nullptr;
        }
        s->max_cluster_tasks_virtual = std::min(s->max_cluster_tasks, maxTasks);
    }
    // Each placement resolves the cluster's consumable resources afresh:
    // no node's requirements are left over from an earlier step.
    resolution_cluster().initResolveResources();
    Vector<unsigned long long> ids(0, 5);
    if (KwConfig::this_cluster != nullptr)
        KwConfig::this_cluster->get_networkid_list_copy(ids);
    const int fabrics = ids.size();
    dprintfx(D_NEGOTIATE, 0, "schedule_step:: num_fabrics = %d.\n", fabrics);
    // A step that requires a fabric (a user-space requirement) makes one
    // attempt per network id, or one when a requirement names "sn_all"
    // first; any other step makes one.
    int attempts = 1;
    if (s->requiresFabric()) {
        attempts = fabrics;
        UiList<AdapterReq>::cursor_t ac = nullptr;
        while (AdapterReq* a = s->adapterReqs.next(ac)) {
            if (strcmpx(a->name.chars(), "sn_all") != 0)
                break;
            attempts = 1;
        }
    }
    const unsigned long long counter = fabricCounter++;
    if (attempts < 1) {
        dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    int total = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        total += n->maxInstances * std::max(1, n->initiatorCount(0));
    total = std::max(total, s->nodeCount());
    Accumulator* previous = nullptr;
    for (int k = 0; k < attempts; k++) {
        Accumulator* acc = new (std::nothrow) Accumulator(total);
        if (acc == nullptr)
            KWEXCEPT("No storage for an Accumulator.");
        for (int n = 0; n < s->nodeCount(); n++) {
            if (previous != nullptr) {
                acc->checkHistory[n] = previous->checkHistory[n];
                acc->reusable[n] = previous->reusable[n];
                previous->checkHistory[n] = previous->reusable[n] = nullptr;
                dprintfx(D_FULLDEBUG, 0,
                         "%s: inherit machine resource check state for Node %d: checkHistory[%d], reusable[%d]\n", fn,
                         n, acc->checkHistory[n] ? acc->checkHistory[n]->ones() : 0,
                         acc->reusable[n] ? acc->reusable[n]->ones() : 0);
            } else {
                acc->checkHistory[n] = new (std::nothrow) BitVector(NumberOfBits);
                if (acc->checkHistory[n] == nullptr)
                    KWEXCEPT("No storage for an BitVector checkHistory[%d].", n);
                acc->reusable[n] = new (std::nothrow) BitVector(NumberOfBits);
                if (acc->reusable[n] == nullptr)
                    KWEXCEPT("No storage for an BitVector reusable[%d].", n);
            }
        }
        if (previous != nullptr) {
            acc->unusable = previous->unusable;
            previous->unusable = nullptr;
            dprintfx(D_FULLDEBUG, 0, "%s: inherit machine resource check state: unusable[%d]\n", fn,
                     acc->unusable ? acc->unusable->ones() : 0);
            delete previous;
            previous = nullptr;
        } else {
            acc->unusable = new (std::nothrow) BitVector(NumberOfBits);
            if (acc->unusable == nullptr)
                KWEXCEPT("No storage for an BitVector unusable.");
        }
        unsigned long long fabric = fabrics > 0 ? ids[static_cast<int>((counter + k) % static_cast<unsigned long long>(attempts))] : 0;
        acc->fabric = fabric;
        KwSwitchAdapter::_use_fabric_global = fabric;
        dprintfx(D_NEGOTIATE, 0, "Attempting fabric number %llu [%d] for step %s.\n", fabric, k, s->id().chars());
        int r;
        if (blocking == 0 && s->hostList.size() == 0 && s->taskGeometryCount > 0) {
            r = schedule_by_task_geometry(s, acc, fabric, whatfor);
        } else if (blocking == 0 && s->hostList.size() > 0) {
            r = schedule_by_hostlist(s, acc, fabric, whatfor);
        } else if (blocking == StepVars::BLOCKING_UNLIMITED) {
            r = schedule_by_packing(s, acc, fabric, whatfor);
        } else if (blocking != StepVars::BLOCKING_UNSPECIFIED) {
            r = schedule_by_blocking(s, acc, fabric, whatfor);
        } else {
            r = schedule_by_nodes(s, acc, fabric, whatfor);
        }
        dprintfx(D_FULLDEBUG, 0, "%s: schedule_by_XXX returns %d.\n", fn, r);
        if (r == 0) {
            const VirtualSpaceTable& vs = virtual_spaces();
            if (whatfor == 1)
                dprintfx(D_NEGOTIATE, D_RESERVATION_HI,
                         "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n",
                         s->id().chars());
            else if (vs.currentFirst == 0) {
                dprintfx(D_NEGOTIATE, 0, "Step %s can start NOW, virtual space V%d..%d\n", s->id().chars(),
                         vs.currentFirst, vs.currentLast);
                s->clearMessages();
            } else
                dprintfx(D_NEGOTIATE, 0, "Step %s can start in FUTURE, V%d..%d\n", s->id().chars(), vs.currentFirst,
                         vs.currentLast);
            dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
            return acc;
        }
        if (quietPlacement) {
            // The full walk decides the rest.
            delete acc;
            dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
            return nullptr;
        }
        dprintfx(D_NEGOTIATE, 0, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n", fn,
                 s->id().chars(), virtual_spaces().currentFirst, acc->taskCount());
        // A scale-across step takes what this cluster can hold: the
        // placement tells how many of its tasks that is.
        if ((s->stepVarsFlags() & StepVars::SCALE_ACROSS) && acc->taskCount() >= 1) {
            dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
            return acc;
        }
        if (r == 1) {
            previous = acc;
            continue;
        }
        delete acc;
        dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    delete previous;
    dprintfx(0, D_PERF_HI, "do_schedule_step: Exiting(%d)\n", __LINE__);
    return nullptr;
}

void Hard::virtual_assign_step(cmStep* s, Accumulator* acc)
{
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE)) {
        virtual_assign_single_step(s, acc);
        return;
    }
    // Each member with its own accumulator of the chain, in the job's
    // order; a chain shorter than the set books the members it reaches.
    for (cmStep* m : s->coscheduledSet()) {
        if (acc == nullptr) {
            dprintfx(D_ALWAYS, 0, "BF PR: virtual_assign_step(%s): no placement for coschedule step %s; it is not booked.\n",
                     s->id().chars(), m->id().chars());
            continue;
        }
        virtual_assign_single_step(m, acc);
        acc = acc->next_accumulator;
    }
}

void Hard::virtual_assign_single_step(cmStep* s, Accumulator* acc)
{
    static const char* const fn = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
    dprintfx(0, D_PERF_DETAIL_HI, "virtual_assign_single_step: Entered\n");
    planningStateHeld(fn);
    dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_assign_single_step(%s)\n", s->id().chars());
    VirtualSpaceTable& vs = virtual_spaces();
    const int savedLast = vs.currentLast;
    vs.setCurrentRange(vs.currentFirst, computeLastInterferingVirtualSpace(s));
    KwSwitchAdapter::_use_fabric_global = acc->fabric;
    // The booking replaces the step's node usages and machine list, which
    // a job query may be writing under the step's read lock: the step's
    // write lock is held for it. The solution's distinct machines are
    // each locked once (a machine in two nodes' run lists too), in
    // machine-number order, after the step lock.
    s->writeLock(fn);
    std::map<int, cmMachine*> distinct;
    for (UiList<Machine_Allocation>& list : acc->run_list) {
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        for (Machine_Allocation* a = list.next(cur); a != nullptr; a = list.next(cur))
            if (a->machine != nullptr)
                distinct[a->machine->machine_number] = a->machine;
    }
    for (auto& e : distinct) {
        dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", fn, e.second->name.chars());
        e.second->writeLock(fn);
        dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", fn, e.second->name.chars());
    }
    // Each node's machines with their instances (a machine that two nodes
    // use carries both shares).
    UiList<Node>::cursor_t nc = nullptr;
    size_t n = 0;
    while (Node* node = s->nodes.next(nc)) {
        if (n >= acc->run_list.size())
            break;
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[n].next(cur); a != nullptr; a = acc->run_list[n].next(cur)) {
            if (a->machine == nullptr)
                continue;
            // As many instances as the allocation places there (a placement
            // by tasks puts several on one machine).
            const int instances = std::max(1, a->num_tasks);
            NodeMachineUsage* u = node->machineUsage(*a->machine);
            if (u == nullptr) {
                u = node->addMachine(*a->machine);
                if (u)
                    u->count = instances;
            } else {
                u->count += instances;
            }
            virtual_assign_cpus_adps(u, a, 0, -1);
            book_instances(s, node, a, u, instances, acc);
        }
        n++;
    }
    s->refreshMachineList();
    for (auto& e : distinct) {
        e.second->writeUnlock(fn);
        dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, e.second->name.chars());
    }
    if (s->mode == Step::HEXASPAN)
        assign_placed_partition(s, acc, fn);
    s->unlock(fn);
    dprintfx(D_FULLDEBUG, 0, "%s: step %s takes %d machines.\n", fn, s->id().chars(), static_cast<int>(distinct.size()));
    vs.setCurrentRange(vs.currentFirst, savedLast);
    dprintfx(0, D_PERF_DETAIL_HI, "virtual_assign_single_step: Exiting(%d)\n", __LINE__);
}

void Hard::virtual_unassign_step(cmStep* s)
{
    static const char* const fn = "void Hard::virtual_unassign_step(cmStep*)";
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE)) {
        virtual_unassign_single_step(s);
        return;
    }
    // One step lock at a time: the caller's is given up while the members
    // are unbooked, each under its own write lock, and taken again.
    s->unlock(fn);
    for (cmStep* m : s->coscheduledSet()) {
        m->writeLock(fn);
        virtual_unassign_single_step(m);
        m->unlock(fn);
    }
    s->writeToDemoteLock(fn);
}

void Hard::virtual_unassign_single_step(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_unassign_step(%s)\n", s->id().chars());
    if (s->realResourcesCharged)
        return;
    // Whatever is recorded under the step on its machines goes with the
    // plan, under the machines' locks (a report rewrites a machine's
    // resources and adapters under its lock); the caller holds the step's
    // write lock, which comes before them.
    if (KwCluster* cluster = KwConfig::this_cluster) {
        UiList<KwResource>::cursor_t rc = nullptr;
        while (KwResource* r = cluster->floatingResources().next(rc))
            r->deleteUsage(s->id());
    }
    const std::vector<cmMachine*> machines = PreemptResourcesTracker::machinesOf(s);
    PreemptResourcesTracker::lockMachinesOf(machines);
    for (cmMachine* m : machines) {
        UiList<KwResource>::cursor_t rc = nullptr;
        for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc))
            r->deleteUsage(s->id());
    }
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            if (a->attribute != nullptr)
                a->attribute->unassignAffinityUsages();
    }
    virtual_free_res_adapters(s);
    PreemptResourcesTracker::unlockMachinesOf(machines);
    s->removeMachines();
    s->refreshMachineList();
    if (s->mode == Step::HEXASPAN && s->qxPartition() != nullptr) {
        s->qxPartition(nullptr);
        s->partitionId = "";
        s->qxPartitionAssigned = 0;
    }
}

void Hard::assign_placed_partition(cmStep* s, Accumulator* acc, const char* fn)
{
    cmQxPartition* p = acc->partition;
    if (p == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "QX: ERROR in %s: Accumulator object for HexaspanOne step %s does not contain a pointer to partition. "
                 "Data integrity error.\n",
                 fn, s->id().chars());
        return;
    }
    s->partitionId = p->id;
    s->qxPartition(p);
    s->qxPartitionAssigned = 1;
    dprintfx(D_ALWAYS, 0, "KW: QX: Step %s: assigned partition %s\n", s->id().chars(), p->id.chars());
    if (!p->reuse_weight_vector.empty())
        p->get_interfering_partitions(s->qxInterferingPartitions);
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage* nmu, Machine_Allocation* ma, int first, int count)
{
    if (nmu == nullptr || ma == nullptr)
        return;
    const int have = static_cast<int>(ma->cpu_usages.size());
    const int from = std::max(0, first);
    const int to = count < 0 ? have : std::min(have, from + count);
    for (int i = from; i < to; i++)
        nmu->addCpuUsage(ma->cpu_usages[i]);
    cmMachine* m = ma->machine;
    for (KwAdapterUsage* u : ma->adapter_usages) {
        KwAdapter* ad = nullptr;
        if (m != nullptr) {
            UiList<KwAdapter>::cursor_t cur = nullptr;
            while ((ad = m->adapters().next(cur)) != nullptr && ad->adapterName() != u->adapterName) {
            }
        }
        if (ad == nullptr) {
            dprintfx(D_ALWAYS, 0, "virtual_assign_cpus_adps: machine %s has no adapter %s for the usage; it is left out.\n",
                     m ? m->name.chars() : "", u->adapterName.chars());
            continue;
        }
        nmu->addAdapter(*ad, u);
    }
}

void Hard::book_instances(cmStep* s, Node* n, Machine_Allocation* a, NodeMachineUsage* u, int instances,
                          Accumulator* acc)
{
    if (u == nullptr || u->adapterBookingExempt)
        return;
    a->machine->cacheUsableWindows(1);
    for (int j = 0; j < instances; j++)
        virtual_assign_adapters(s, n, a, u, acc->taskCount(), acc->fabric);
}

void Hard::virtual_assign_adapters(cmStep* s, Node* n, Machine_Allocation* a, NodeMachineUsage* u, int taskCount,
                                   unsigned long long)
{
    cmMachine* m = a->machine;
    dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_assign_adapters(): step %s on machine %s task_count = %d\n",
             s->id().chars(), m->name.chars(), taskCount);
    const int tasks = std::max(1, n->initiatorCount(0));
    if (s->adapterReqs.count == 0) {
        if (s->mode != Step::PARALLEL) {
            dprintfx(0, D_PERF_DETAIL_HI, "virtual_assign_adapters: Exiting(%d)\n", __LINE__);
            return;
        }
        string ifname = m->name;
        if (s->hostList.size() > 0) {
            int index = 0;
            UiList<Node>::cursor_t nc = nullptr;
            for (Node* x = s->nodes.next(nc); x != nullptr && x != n; x = s->nodes.next(nc))
                index++;
            if (n->hostIndex < 0 || n->hostIndex >= s->hostList.size()) {
                dprintfx(D_ALWAYS, 0, "Node %d of step %s names host list entry %d of %d.\n", index, s->id().chars(),
                         n->hostIndex, s->hostList.size());
                dprintfx(0, D_PERF_DETAIL_HI, "virtual_assign_adapters: Exiting(%d)\n", __LINE__);
                return;
            }
            ifname = s->hostList[n->hostIndex];
        }
        KwAdapter* ad = m->get_adapter_by_ifname(ifname);
        if (ad == nullptr) {
            dprintfx(0, D_PERF_DETAIL_HI, "virtual_assign_adapters: Exiting(%d)\n", __LINE__);
            return;
        }
        AdapterReq r(ad->adapterName(), string("NOT SPECIFIED"), AdapterReq::IP, AdapterReq::SHARED, 1, 0);
        for (int t = 0; t < tasks; t++) {
            string why;
            if (ad->book(r, u, t, 0, &why) == nullptr) {
                dprintfx(D_ALWAYS, 0, "%s\n", why.chars());
                break;
            }
        }
        dprintfx(D_FULLDEBUG, 0, "Adapter req't generated for step %s; adding adapter, Shared, IP, protocol %s, tasks %d\n",
                 s->id().chars(), r.protocol.chars(), tasks);
        dprintfx(0, D_PERF_DETAIL_HI, "virtual_assign_adapters: Exiting(%d)\n", __LINE__);
        return;
    }
    book_node_adapters(s, a, u, tasks, 0);
    dprintfx(0, D_PERF_DETAIL_HI, "virtual_assign_adapters: Exiting(%d)\n", __LINE__);
}

void Hard::virtual_free_res_adapters(cmStep* s)
{
    dprintfx(0, D_PERF_HI, "virtual_free_res_adapters: Entered\n");
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        auto& ml = n->machineList();
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        while (auto* ma = ml.associations.next(mc)) {
            if (ma->object == nullptr)
                break;
            NodeMachineUsage* u = ma->attribute;
            if (u == nullptr || u->marker != 0)
                continue;
            UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
            while (auto* aa = u->adapterUsages.associations.next(ac))
                if (aa->object != nullptr)
                    aa->object->unbook(aa->attribute);
        }
    }
    dprintfx(0, D_PERF_HI, "virtual_free_res_adapters: Exiting(%d)\n", __LINE__);
}

int Hard::computeLastInterferingVirtualSpace(cmStep* s)
{
    VirtualSpaceTable& vs = virtual_spaces();
    long long end = static_cast<long long>(vs.startTime(vs.currentFirst)) + s->expectedWallClockRemaining();
    int k = 0;
    while (k < vs.count() && end > vs.startTime(k))
        k++;
    int last = k >= vs.count() ? vs.count() - 1 : (k == 0 ? 0 : k - 1);
    if (last < 0)
        last = 0;
    dprintfx(D_FULLDEBUG, 0, "BF PR: last interfering virtual space for %s end=%lld is V%d..%d\n", s->id().chars(), end,
             vs.currentFirst, last);
    return last;
}

int Hard::verify_assigned_resources(cmStep* s)
{
    return verify_assigned_resources(std::vector<cmStep*>{s});
}

int Hard::verify_assigned_resources(const std::vector<cmStep*>& steps)
{
    static const char* const fn = "int Hard::verify_assigned_resources(cmStep*)";
    dprintfx(0, D_PERF_DETAIL_HI, "verify_assigned_resources: Entered\n");
    // The tasks each distinct machine takes per class, every node's and
    // every step's share together, checked in machine-number order under
    // each machine's lock.
    struct Need {
        cmMachine* machine = nullptr;
        std::map<std::string, std::pair<int, cmStep*>> byClass;   // tasks, the first step of the class
    };
    std::map<int, Need> need;
    for (cmStep* s : steps) {
        Vector<cmMachine*> machines(0, 5);
        Vector<int> tasks(0, 5);
        s->machineTasks(machines, tasks);
        if (machines.size() == 0) {
            dprintfx(0, D_PERF_DETAIL_HI, "verify_assigned_resources: Exiting(%d)\n", __LINE__);
            return 0;
        }
        for (int i = 0; i < machines.size(); i++) {
            Need& e = need[machines[i]->machine_number];
            e.machine = machines[i];
            auto& c = e.byClass[s->className()];
            if (c.second == nullptr)
                c.second = s;
            c.first += tasks[i];
        }
    }
    for (auto& e : need) {
        cmMachine* m = e.second.machine;
        m->lockMachine(fn);
        const bool onPath = (m->stateFlags & cmMachine::ON_SERVERPATH) != 0;
        const int serves = m->startdUp() && onPath;
        const std::pair<int, cmStep*>* shortOf = nullptr;
        const char* shortClass = nullptr;
        int ordinary = 0;
        for (auto& c : e.second.byClass) {
            if (!is_data_stage(c.first.c_str()))
                ordinary += c.second.first;
            if (shortOf == nullptr && (!serves || m->freeInitiators(c.first.c_str()) < c.second.first)) {
                shortOf = &c.second;
                shortClass = c.first.c_str();
            }
        }
        // Steps of several ordinary classes draw on the machine's starters
        // together.
        const int startersLeft = m->max_starters - m->tasks_running;
        m->unlockMachine(fn);
        if (!onPath) {
            dprintfx(D_NEGOTIATE, 0, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                     m->name.chars());
            dprintfx(0, D_PERF_DETAIL_HI, "verify_assigned_resources: Exiting(%d)\n", __LINE__);
            return 0;
        }
        if (shortOf != nullptr) {
            dprintfx(D_NEGOTIATE, 0, "Machine %s no longer has %d free initiators of class %s for step %s.\n", m->name.chars(),
                     shortOf->first, shortClass, shortOf->second->id().chars());
            dprintfx(0, D_PERF_DETAIL_HI, "verify_assigned_resources: Exiting(%d)\n", __LINE__);
            return 0;
        }
        if (e.second.byClass.size() > 1 && startersLeft < ordinary) {
            dprintfx(D_NEGOTIATE, 0, "Machine %s no longer has %d free starters for step %s and the steps started with it.\n",
                     m->name.chars(), ordinary, steps.front()->id().chars());
            dprintfx(0, D_PERF_DETAIL_HI, "verify_assigned_resources: Exiting(%d)\n", __LINE__);
            return 0;
        }
    }
    dprintfx(0, D_PERF_DETAIL_HI, "verify_assigned_resources: Exiting(%d)\n", __LINE__);
    return 1;
}
