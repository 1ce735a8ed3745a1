// The hold-and-defer negotiation: each machine of the server path, in
// MACHPRIO order, picks the best waiting step of its classes. A parallel
// step gathers its machines one at a time: below its minimum it waits on
// the assigned queue (which gives them back after the parallel hold), from
// its minimum up to its maximum on the minimum path, and it starts when it
// reaches its maximum or when a negotiation finds nothing more to place.
//
// Stamps spare the work of testing unchanged pairs again: a run-class
// record scanned without result is not walked until its class changes or,
// when a step had to be deferred, the rescan interval has passed; a step
// stamped before that scan is bypassed.
#include "cm/cm.h"

#include <sys/time.h>
#include <algorithm>
#include <ctime>

#include "foundation/concurrency/timer.h"
#include "kwapi/expr/kw_expr_context.h"
#include "model/class_rec.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/machine/node_machine_usage.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_support.h"

namespace {

const char* const kNegotiate = "void cm::do_negotiations()";
const char* const kMachs = "int cm::negotiate_machs(const std::vector<cmMachine*>&, Vector<cmMachine*>*, int)";
const char* const kSteps = "int cm::negotiate_steps(Machine_Allocation*, RunClassRec*, ...)";
const char* const kAssign = "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";

// The steps of a tree in its order, each referenced.
void file_in_order(cmStep* s, void* out, void*)
{
    s->get_ref(kNegotiate);
    static_cast<std::vector<cmStep*>*>(out)->push_back(s);
}

// The machine's trace of a step: its header and skip lines, and the
// closing words of a skip line that has no header of its own.
const unsigned int kLook = D_PROC;
const unsigned int kLookMore = D_PROC | D_NOHEADER;

// The reasons of the scheduler's checks as skip lines of the trace: one
// line per reason, the last closed by " - step skipped".
void log_skipped(const string& why)
{
    const std::string text = why.chars();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool last = end == std::string::npos || end + 1 >= text.size();
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const char* tab = (!line.empty() && line[0] == '\t') ? "" : "\t";
        if (last) {
            dprintfx(kLook, 0, "%s%s", tab, line.c_str());
            dprintfx(kLookMore, 0, " - step skipped\n");
        } else
            dprintfx(kLook, 0, "%s%s\n", tab, line.c_str());
        at = end + 1;
    }
}

bool rejected_by(cmStep* s, cmMachine* m)
{
    UiList<RejectedStepMach>::cursor_t cur = nullptr;
    while (RejectedStepMach* r = s->nextRejection(cur))
        if (r->machine == m)
            return true;
    return false;
}

// The job queue daemon's, the user's and the group's running steps
// against their limits (below 0: none). The step keeps the mark of the
// limit it met, or none.
bool quota_reached(Scheduler* sched, cmStep* s)
{
    const unsigned int marks = static_cast<unsigned int>(Scheduler::SCHEDD_MAXJOBS) | Scheduler::USER_MAXJOBS |
                               Scheduler::GROUP_MAXJOBS;
    auto mark = [s, marks](unsigned int bit) { s->stepFlags = (s->stepFlags & ~marks) | bit; };
    if (cmMachine* schedd = cm::thecm != nullptr ? cm::thecm->scheddMachine(s) : nullptr) {
        const int limit = schedd->max_jobs_scheduled;
        const int scheduled = sched != nullptr ? sched->usageOf(s).schedd.steps : 0;
        const bool full = limit >= 0 && scheduled >= limit;
        if (full) {
            dprintfx(kLook, 0, "\tSchedd on machine %s running %d steps with maximum", schedd->name.chars(), scheduled);
            dprintfx(kLookMore, 0, " of %d; step skipped\n", limit);
        }
        schedd->rel_ref(kSteps);
        if (full) {
            mark(static_cast<unsigned int>(Scheduler::SCHEDD_MAXJOBS));
            return true;
        }
    }
    const Scheduler::StepRecords recs = Scheduler::recordsOf(s);
    const Scheduler::Limits limits = Scheduler::limitsOf(s);
    struct Test {
        const char* format;
        const char* name;
        ResourceAmount<int>* steps;
        int limit;
        unsigned int bit;
    };
    const Test tests[] = {
        {"\tUser %s running %d real steps, %d virtual steps with maximum of %d;", recs.user ? recs.user->name : nullptr, recs.user ? &recs.user->steps_running : nullptr,
         limits.userMaxjobs, Scheduler::USER_MAXJOBS},
        {"\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", recs.group ? recs.group->name : nullptr, recs.group ? &recs.group->steps_running : nullptr,
         limits.groupMaxjobs, Scheduler::GROUP_MAXJOBS},
    };
    for (const Test& t : tests) {
        if (t.steps == nullptr || t.limit < 0 || t.steps->getVirtual() < t.limit)
            continue;
        dprintfx(kLook, 0, t.format, t.name,
                 t.steps->getReal(), t.steps->getVirtual(), t.limit);
        dprintfx(kLookMore, 0, " step skipped\n");
        mark(t.bit);
        return true;
    }
    mark(0);
    return false;
}

}  // namespace

void cm::do_negotiations()
{
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    traced_write_lock(serverpathLock, kNegotiate, "serverpath");
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", "do_negotiations");
    queues_lock(kNegotiate);
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", "do_negotiations");
    struct timeval begin;
    gettimeofday(&begin, nullptr);
    const long now = time(nullptr);

    // The server path does not change under its write lock, which the
    // negotiation holds: its MACHPRIO order is taken once for both passes.
    std::vector<cmMachine*> machines;
    serverpath.scan(&scheduler_support::list_machine_into, &machines, nullptr);
    for (cmMachine* m : machines) {
        const char* name = m->name.chars();
        m->writeLock(kNegotiate);
        for (auto& entry : m->runclasses) {
            RunClassRec& r = entry.second;
            if (r.run_stamp == 0)
                continue;
            ClassRec* cls = do_get_class(r.name.c_str());
            if (r.defer_stamp != 0 && now - r.defer_stamp > rescanQueueInterval) {
                dprintfx(D_NEGOTIATE, 0, "Machine %s class %s defer time passed, will rescan all steps\n", name,
                         r.name.c_str());
                r.run_stamp = 0;
                r.defer_stamp = 0;
                r.flags &= ~ClassRec::CLASS_RESCAN;
            } else if (cls != nullptr && (cls->flags & ClassRec::CLASS_RESCAN)) {
                r.flags |= ClassRec::CLASS_RESCAN;
            }
        }
        Scheduler::consumableResourceInventoryForMachine(m);
        m->writeUnlock(kNegotiate);
    }
    for (auto& c : classpath)
        c.second->flags &= ~ClassRec::CLASS_RESCAN;
    Scheduler::consumableResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, 0, "Count of available servers is %d\n", serverpath.count());

    // The running steps and tasks the quotas count.
    if (scheduler != nullptr)
        scheduler->countUsage();

    Vector<cmMachine*> started_machines(0, 5);
    int chose = negotiate_machs(machines, &started_machines, 1);
    chose |= negotiate_machs(machines, &started_machines, 0);
    if (started_machines.size() > 0) {
        adjust_loadavg_machs(&started_machines, nullptr);
        started_machines.clear();
    }
    if (chose) {
        dprintfx(D_NEGOTIATE, 0, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        postEvent(1);
    } else {
        // Nothing more could be placed: the steps that hold at least their
        // minimum start with the machines they have.
        std::vector<cmStep*> ready;
        minimumpath.scan(&file_in_order, &ready, nullptr);
        for (cmStep* s : ready) {
            dequeue_minimum(s);
            dprintfx(D_NEGOTIATE, 0, "Step %s starts with the %d machines it holds.\n", s->id().chars(),
                     s->run_mach_count);
            start_step(s);
            s->rel_ref(kNegotiate);
        }
    }
    traced_release(serverpathLock, kNegotiate, "serverpath");
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
    negotiationRequested = 0;
    queues_unlock(kNegotiate);
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", "do_negotiations");
    struct timeval end;
    gettimeofday(&end, nullptr);
    double took = (end.tv_sec - begin.tv_sec) + (end.tv_usec - begin.tv_usec) / 1e6;
    dispatchingTime += took;
    dprintfx(D_FULLDEBUG, 0, "Do_negotiations time = %f seconds, cumulative = %f\n", took, dispatchingTime);
}

int cm::negotiate_machs(const std::vector<cmMachine*>& machines, Vector<cmMachine*>* started_machines, int pass)
{
    const double passStamp = stepStamp();
    int result = 0;
    for (cmMachine* m : machines) {
        const char* name = m->name.chars();
        Machine_Allocation* alloc = new Machine_Allocation();
        alloc->get_ref(kMachs);
        alloc->machine = m;
        dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
        m->cmLock.p();
        dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
        cmStep* chosen = nullptr;
        do {
            if (m->stateFlags & cmMachine::SERVERPATH_CHANGE) {
                dprintfx(D_NEGOTIATE, 0, "Machine %s is no longer available.\n", name);
                break;
            }
            if (pass == 1)
                m->stateFlags &= ~cmMachine::ASSIGNED;
            else if (m->stateFlags & cmMachine::ASSIGNED)
                break;
            if (m->steps_running >= m->max_starters + m->dstg_max_starters) {
                dprintfx(D_NEGOTIATE, 0,
                         "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, dstg_max_starters=%d\n",
                         name, m->steps_running.getReal(), m->steps_running.getVirtual(), m->max_starters,
                         m->dstg_max_starters);
                break;
            }
            dprintfx(D_NEGOTIATE, 0, "Looking for step to run on machine %s, pass=%d\n", name, pass);
            for (auto& entry : m->runclasses) {
                RunClassRec& r = entry.second;
                ClassRec* cls = do_get_class(r.name.c_str());
                const int waiting = cls->step_queue.count();
                dprintfx(D_NEGOTIATE, 0, "\tChecking class %s max=%d count=%d steps=%d\n", r.name.c_str(), r.max,
                         r.count.getReal(), waiting);
                if (r.count.getReal() >= r.max) {
                    dprintfx(D_NEGOTIATE, 0, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", r.name.c_str(),
                             r.count.getReal(), r.max);
                    continue;
                }
                if (cls->max_steps_running >= 0 && cls->running_steps >= cls->max_steps_running) {
                    // A class counts its running steps once: the hold-and-defer
                    // cycle plans nothing ahead, so both figures are that count.
                    dprintfx(D_NEGOTIATE, 0, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                             r.name.c_str(), cls->running_steps, cls->running_steps, cls->max_steps_running);
                    continue;
                }
                if (r.run_stamp != 0 && !(r.flags & ClassRec::CLASS_RESCAN))
                    continue;
                const int rc = negotiate_steps(alloc, &r, &cls->step_queue, chosen, pass);
                if (pass == 0 && rc != 1) {
                    if (r.run_stamp == 0)
                        r.defer_stamp = 0;
                    if (rc == -1 && r.defer_stamp == 0)
                        r.defer_stamp = static_cast<int>(time(nullptr));
                    r.flags &= ~ClassRec::CLASS_RESCAN;
                    r.run_stamp = passStamp;
                    dprintfx(D_NEGOTIATE, 0, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", r.run_stamp,
                             r.defer_stamp);
                }
            }
        } while (false);
        if (chosen != nullptr) {
            chosen->get_ref(kMachs);
            chosen->writeLock(kMachs);
            const int startNow = assign_step(alloc, chosen, started_machines);
            chosen->unlock(kMachs);
            if (startNow) {
                // start_step takes the step's lock itself, and the machine's
                // locks are taken under the step's: both are let go first.
                m->cmLock.v();
                dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n",
                         name);
                start_step(chosen);
                dprintfx(D_LOCKING, 0,
                         " LOCK: Requested shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
                m->cmLock.pr();
                dprintfx(D_LOCKING, 0,
                         " LOCK: Acquired shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
            }
            // A start that did not happen (no job queue daemon, or a
            // machine-line step without a partition) asks for no new
            // negotiation: it would only choose the step again at once.
            const bool moved = !startNow || chosen->state() != Step::IDLE;
            chosen->rel_ref(kMachs);
            if (moved)
                result = 1;
        }
        alloc->rel_ref(kMachs);
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
    }
    return result;
}

int cm::negotiate_steps(Machine_Allocation* a, RunClassRec* runclass, BTreeManager<cmStep, cmStep>* step_queue,
                        cmStep*& chosen, int pass)
{
    if (a == nullptr)
        KWEXCEPT("mach_alloc!=__null");
    cmMachine* m = a->machine;
    const char* mname = m->name.chars();
    int result = 0;
    // The caller's Update Queues lock keeps the queue as it is for the
    // walk: nothing here files or takes off a step.
    BTreeManager<cmStep, cmStep>::Path at(0, 5);
    for (cmStep* s = static_cast<cmStep*>(step_queue->path.locate_first(at)); s != nullptr && result != 1;
         s = static_cast<cmStep*>(step_queue->path.locate_next(at))) {
        // Only a step still Idle on a waiting queue is looked at.
        if (s->state() != Step::IDLE || !s->onIdlePath)
            continue;
        s->writeLock(kSteps);
        const char* id = s->id().chars();
        do {
            if (runclass->run_stamp > s->step_stamp) {
                dprintfx(kLook, 0, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", id, mname,
                         runclass->run_stamp, s->step_stamp);
                break;
            }
            dprintfx(kLook, 0, "Machine %s looking at step %s:\n", mname, id);
            if (rejected_by(s, m)) {
                dprintfx(kLook, 0, "\tStep %s was recently rejected by machine %s", id, mname);
                dprintfx(kLookMore, 0, " - step skipped\n");
                break;
            }
            // A step of a job queue daemon marked down waits with the
            // reason; the negotiator goes on.
            if (s->stepFlags & Step::SCHEDD_DOWN_MARK) {
                dprintfx(kLook, 0, "\tSchedd for step %s is not available.", id);
                dprintfx(kLookMore, 0, " - step skipped\n");
                break;
            }
            if (quota_reached(scheduler, s))
                break;
            const int start = evaluate_text_bool("START", m->getSTARTExpr().chars(), s, m, nullptr);
            if (start != 1) {
                dprintfx(kLook, 0, "\tStart expression could not be evaluated or evaluated to FALSE\n");
                result = -1;
                break;
            }
            const int masterOnly = (m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
            if (s->run_mach_count > 0) {
                if (masterOnly) {
                    dprintfx(kLook, 0, "\tSkip master only machine for step with machines assigned\n");
                    break;
                }
                if (s->usesMachine(m)) {
                    dprintfx(kLook, 0, "\tMachine %s already assigned to step %s;", mname, id);
                    dprintfx(kLookMore, 0, " step skipped\n");
                    break;
                }
            } else {
                if (s->mode != Step::PARALLEL && s->mode != Step::PVM && masterOnly) {
                    dprintfx(kLook, 0, "\tThis machine can only be used as a parallel job master\n");
                    break;
                }
                if (!masterOnly && scheduler_support::class_needs_master(s)) {
                    dprintfx(kLook, 0, "\tThis machine is not reserved for master use only, and job requires a master\n");
                    result = -1;
                    break;
                }
            }
            // Sharing, exclusive use, reservations and the machine's own
            // step limit.
            {
                string why;
                if (scheduler_support::machine_unavailable(s, m, why)) {
                    log_skipped(why);
                    break;
                }
            }
            Node* n = s->firstNode();
            if (n == nullptr)
                break;
            if (s->adapterReqs.count > 0 && check_adapter_usage(s, n, a, 0, 2) == 0) {
                dprintfx(kLook, 0, "\tUser space step cannot be assigned, adapter not available.\n");
                result = -1;
                break;
            }
            // The cluster's floating resources, then the machine's
            // consumables: two pools, and the step needs both; what either
            // set aside is given back when one falls short.
            KwCluster& cluster = scheduler_support::resolution_cluster();
            cluster.initializeResourceReqState(n, 0);
            cluster.initResolveResources();
            m->initResolveResources();
            if (cluster.resolveResources(n, KwCluster::RESOLVE_NOW, nullptr, 0, 0) < 0 ||
                cluster.resolveResources(n, KwCluster::RESOLVE_NOW, m, 0, 0) < 0) {
                cluster.undoResolveResources(n, m);
                cluster.undoResolveResources(n, nullptr);
                result = -1;
                break;
            }
            {
                string why;
                if (scheduler_support::image_size_short(
                        s, m, Scheduler::vmImageAlgorithm() == "free_paging_space_plus_free_real_memory", why)) {
                    dprintfx(D_NEGOTIATE, 0, "%s", why.chars());
                    break;
                }
            }
            StepVars* v = s->stepVars();
            const long long disk = v ? v->disk : 0;
            if (m->disk < disk) {
                dprintfx(D_NEGOTIATE, 0, "\tdisk space %lld does not meet required value %lld\n", m->disk, disk);
                break;
            }
            const int req = m->checkStepRequirements(s);
            if (req == Scheduler::MAP_REQ_UNDETERMINED) {
                dprintfx(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s\n", id);
                result = -1;
                break;
            }
            int value = req == 0;
            if (value == 1 && pass != 0 && !n->preferences.empty()) {
                value = evaluate_text_bool("PREFERENCES", n->preferences.chars(), s, m, nullptr);
                if (value < 0) {
                    dprintfx(D_NEGOTIATE, 0, "Step %s has preferences which cannot yet be determined \n", id);
                    value = 0;
                }
            }
            if (value != 1) {
                dprintfx(kLook, 0, "\tRequirements FALSE; step skipped\n");
                break;
            }
            if (chosen == nullptr || step_prio_compare(chosen, s) > 0)
                chosen = s;
            result = 1;
        } while (false);
        s->unlock(kSteps);
    }
    return result;
}

int cm::assign_step(Machine_Allocation* mach_alloc, cmStep* s, Vector<cmMachine*>* started_machines)
{
    if (mach_alloc == nullptr)
        KWEXCEPT("mach_alloc!=__null");
    // The main cluster of a scale-across set runs nothing of its own: its
    // machine is the step's main node, charged nothing.
    const bool main = KwConfig::this_cluster != nullptr && KwConfig::this_cluster->scale_across_enabled &&
                      KwConfig::this_cluster->isScaleAcrossMain();
    cmMachine* m = mach_alloc->machine;
    Node* n = s->firstNode();
    if (n == nullptr)
        return 0;
    // One instance of the node more on the machine (a usage already there
    // counts it too).
    NodeMachineUsage* usage = n->addMachine(*m);
    if (usage != nullptr)
        usage->count += 1;
    m->stateFlags |= cmMachine::ASSIGNED;
    if (s->run_mach_count >= static_cast<int>(s->run_mach.size()))
        s->run_mach.resize(s->run_mach_count + 1, nullptr);
    s->run_mach[s->run_mach_count++] = m;
    const int count = s->run_mach_count;
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0, "Machine %s assigned to step %s as processor %d.\n", m->name.chars(),
             s->id().chars(), count);
    // The machine is charged what the step's release gives back there:
    // the class's initiators for the node's tasks, a step, exclusive use
    // for a not-shared step, and, for a start of the negotiator's own, the
    // consumable resources by the step's id. The caller holds the
    // machine's lock.
    const char* cls = s->className();
    const int tasks = n->initiatorCount(0);
    if (!main) {
        if (m->runclasses.find(cls) == m->runclasses.end())
            KWEXCEPT("Server run class record not found for class %s on machine %s, for step %s", cls,
                     m->name.chars(), s->id().chars());
        // A parallel step that names no adapter talks over the machine's
        // IP adapter its tasks address it by: the node's entry of the
        // step's network names, the machine's name when the step lists
        // none.
        if (s->adapterReqs.count == 0 && s->mode == Step::PARALLEL)
            add_ip_adapter(s, n, m, usage, tasks);
        else if (s->adapterReqs.count > 0)
            assign_step_adapters(mach_alloc, s, n, usage);
        m->chargeInitiators(cls, tasks);
        if (s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED)
            m->exclusive_use += 1;
        const int firstCharge = !s->realResourcesCharged;
        s->realResourcesCharged = 1;
        if (firstCharge && scheduler != nullptr)
            scheduler->addUsage(s);
    }
    if (apiScheduler)
        return 1;
    if (started_machines == nullptr) {
        dprintfx(D_ALWAYS, 0, "Start command in progress when internal scheduler enabled.\n");
        return 1;
    }
    if (!main) {
        // The consumable resources only for a start of the negotiator's own.
        s->consumeResources(*m, *n, tasks);
        s->consumeFloatingResources(*n, tasks);
        dprintfx(D_FULLDEBUG, D_RESOURCE_HI,
                 "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kAssign,
                 m->name.chars(), s->id().chars(), s->stateName(), s->mplID());
    }
    if (s->stepVarsFlags() & StepVars::SCALE_ACROSS) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s, scale across step won't be in assignedqueue.\n", kAssign);
        return 1;
    }
    const int min = n->minInstances < 1 ? 1 : n->minInstances;
    const int max = n->maxInstances < min ? min : n->maxInstances;
    if (max == 1) {
        started_machines->insert(m);
        return 1;
    }
    if (count >= max && min == max) {
        if (!assignedQueue.dequeue(s))
            KWEXCEPT("Step %s not in assigned servers queue.", s->id().chars());
        for (int i = 0; i < count; i++)
            started_machines->insert(s->run_mach[i]);
        return 1;
    }
    if (count >= max) {
        if (!dequeue_minimum(s))
            KWEXCEPT("Step %s not in minimum servers queue.", s->id().chars());
        started_machines->insert(m);
        return 1;
    }
    if (count == min) {
        if (min != 1 && !assignedQueue.dequeue(s))
            KWEXCEPT("Step %s not in assigned servers queue.", s->id().chars());
        if (!enqueue_minimum(s))
            KWEXCEPT("Step %s already in minimum servers queue.", s->id().chars());
        for (int i = 0; i < count; i++)
            started_machines->insert(s->run_mach[i]);
        return 0;
    }
    if (count == 1) {
        if (!assignedQueue.enqueue(s))
            dprintfx(D_ALWAYS, 0, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__,
                     s->id().chars());
        return 0;
    }
    if (count > min)
        started_machines->insert(m);
    return 0;
}

int cm::check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int)
{
    string reports;
    int satisfied = 0;
    const int t = Scheduler::ask_adapters(s, n, a, when, 0, false, reports, satisfied);
    if (t > 0)
        return t;
    cmMachine* m = a->machine;
    dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s cannot service adapter requirements for step.\n",
             s->id().chars(), m->name.chars());
    if (scheduler != nullptr)
        scheduler->add_adapter_reason(m);
    if (!reports.empty())
        dprintfx(D_NEGOTIATE, 0, "%s", reports.chars());
    return 0;
}

void cm::add_ip_adapter(cmStep* s, Node* n, cmMachine* m, NodeMachineUsage* usage, int tasks)
{
    if (s->hostList.size() == 0) {
        s->addIPAdapter(m->name, m, usage, tasks, 0);
        return;
    }
    // A peer's step record may name an entry past the list: the node gets
    // no address there, and the list is never read past its end.
    if (n->hostIndex < 0 || n->hostIndex >= s->hostList.size()) {
        dprintfx(D_ALWAYS, 0, "Node %d of step %s names host list entry %d of %d.\n", 0, s->id().chars(),
                 n->hostIndex, s->hostList.size());
        return;
    }
    s->addIPAdapter(s->hostList[n->hostIndex], m, usage, tasks, 0);
}

void cm::assign_step_adapters(Machine_Allocation* a, cmStep* s, Node* n, NodeMachineUsage* usage)
{
    cmMachine* m = a->machine;
    // The allocation the machine kept may hold the answers of another step
    // it looked at: this step's are asked again.
    if (check_adapter_usage(s, n, a, 0, 2) == 0) {
        dprintfx(D_ALWAYS, 0, "Step %s: the adapters of machine %s no longer serve it; no adapter is booked.\n",
                 s->id().chars(), m->name.chars());
        return;
    }
    m->cacheUsableWindows(1);
    Scheduler::book_node_adapters(s, a, usage, std::max(1, n->initiatorCount(0)), 1);
}

int cm::check_machine_assigned(Context* step, void* holding_steps, void* machine)
{
    static const char* const fn = "static int cm::check_machine_assigned(Context*, void*, void*)";
    if (step == nullptr || holding_steps == nullptr || machine == nullptr)
        KWEXCEPT("Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(step), holding_steps, machine);
    cmStep* s = static_cast<cmStep*>(step);
    s->readLock(fn);
    if (s->usesMachine(static_cast<cmMachine*>(machine))) {
        s->get_ref(fn);
        static_cast<std::vector<cmStep*>*>(holding_steps)->push_back(s);
    }
    s->unlock(fn);
    return 0;
}

void cm::release_assigned(cmMachine* m)
{
    static const char* const fn = "void cm::release_assigned(cmMachine*)";
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", "cm::release_assigned");
    queues_lock(fn);
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", "cm::release_assigned");
    std::vector<cmStep*> holding_steps;
    assignedQueue.scan(&check_machine_assigned, &holding_steps, m);
    for (cmStep* s : holding_steps) {
        // Under the step's lock, dequeue_step gives back what the step
        // holds, off the assigned queue (whose own lock comes after the
        // step's), and the step is filed again with a fresh stamp.
        s->writeLock(fn);
        dequeue_step(s);
        enqueue_step(s);
        s->step_stamp = stepStamp();
        if (s->class_rec != nullptr)
            s->class_rec->flags |= ClassRec::CLASS_RESCAN;
        dprintfx(D_ALWAYS, 0, "Machine %s left the server path: step %s gives its machines back.\n", m->name.chars(),
                 s->id().chars());
        dprintfx(D_ALWAYS, 0, "Released processors held by step %s\n", s->id().chars());
        s->unlock(fn);
        s->rel_ref(fn);
    }
    queues_unlock(fn);
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", "cm::release_assigned");
}
