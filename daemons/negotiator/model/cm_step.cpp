/*
 * Keeps the books of one job step in the negotiator: what it charges to machines, CPUs and
 * cluster, which job key it holds, when it should end and which orders are on their way for it.
 * increment_count takes the charges and decrement_count gives them back, with realResourcesCharged
 * making either a no-op when repeated. Both walk the machine lists of the step's nodes, so those
 * lists must stay unchanged between the two calls. dispatched swaps job keys through the shared
 * pool, and the end-time methods work from the wall clock limit in values held to 32 bits. The
 * free compare functions give queues and trees their orders, and terminate moves the step to its
 * pending state before sending the order.
 */
#include "model/cm_step.h"

#include "hexaspan/cm_qx_partition.h"

#include "records/machine/virtual_spaces.h"

#include "foundation/concurrency/thread.h"
#include "foundation/wire/kw_protocol.h"
#include "kwapi/trans/trans_action.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "cm/cm.h"
#include "records/job/consumable_resolver.h"
#include "model/job_keys.h"
#include "trans/outbound_step_trans_action.h"
#include "scheduler/scheduler.h"
#include "scheduler/top_dog.h"
#include "model/cm_machine.h"
#include "foundation/wire/bit_array.h"
#include "model/user_rec.h"
#include "foundation/objects/attributed_list.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "model/record_text.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/job/step_vars.h"
#include "foundation/log/kw_debug.h"

namespace {

// Reduces a text comparison, which may answer with any magnitude, to exactly -1, 0 or 1.
int sign_of(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The pool key of a stored key, and the prefix naming a shifted one.
int pool_key(const cmStep* s, const char*& prefix)
{
    prefix = "";
    // Undoes the shift createJobKey applies to a scale-across step: pool key 0x12 is stored as
    // 0x120000 and comes back as 0x12. The unsigned cast keeps the sign bit from spreading, so a
    // stored 0x80010000 gives 0x8001. A stored key with an empty high half is taken as unshifted
    // and returned whole.
    if (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS) {
        int shifted = static_cast<int>(static_cast<unsigned int>(s->jobKey) >> 16);
        if (shifted != 0) {
            prefix = "Adjusted ";
            return shifted;
        }
    }
    return s->jobKey;
}

JobKeyPool& pool()
{
    // Stands in while no pool is active, so callers need no null check. It is built on the first
    // call and lives until the process ends.
    static JobKeyPool fallback;
    return JobKeyPool::active ? *JobKeyPool::active : fallback;
}

}  // namespace

cmStep::cmStep()
    : user_rec(nullptr), group_rec(nullptr), class_rec(nullptr), uclass_rec(nullptr), gclass_rec(nullptr), step_stamp(0.0),
      deferred_until(0), expected_end_time(0), soft_limit_end_time(0), soft_limit_reached(0),
      admit_date(0), fastPath(0), last_dispatch_time(0), dependencyDecidable(1), realResourcesCharged(0),
      cmFlags(0), step_sequence(0), receivedCompletionCode(0), holdAndVacate(0), restoreMark(0), onIdlePath(0), onRunningPath(0),
      queued_state(-1), filedMachine(nullptr), waitingQueueLock(1, 0), preemptWaitListCurrent(0), waitingToStart(0), map_length(-1),
      map_time(0), recreate_step_vector(0), max_cluster_tasks(0), bounded_cluster_tasks(0),
      max_cluster_tasks_virtual(0), machine_usable(0), run_mach_count(0), machineArrayMissing(0), activeTransactionsLock(1, 0),
      _scale_across_lock(1, 0), _scale_across_step_data(nullptr)
{
}

// Lets the transaction running on the current thread decide whether the step may be routed. With
// no thread object or no transaction the answer is 1.
int cmStep::enableRoute()
{
    Thread* self = Thread::origin_thread ? Thread::origin_thread->current_thread() : nullptr;
    TransAction* t = self ? self->transaction() : nullptr;
    return t ? t->enableRoute(this) : 1;
}

// Delegates first, so every field has its start value by the time setId runs.
cmStep::cmStep(const char* i) : cmStep() { setId(string(i)); }

cmStep::~cmStep()
{
    deleteScaleAcrossStepData();
    dprintfx(D_FULLDEBUG | 0x8000, 0, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this),
             id().chars());
    // A job key still held goes back while the daemon's pool is there.
    if (jobKey != -1 && cm::thecm != nullptr)
        dispatched(0);
    // The step owns its vectors. transformStep leaves null entries behind, which delete accepts.
    for (BitVector* v : step_vector)
        delete v;
    qxPartition(nullptr);
}

// Gives the class name under which initiators are counted on a machine. increment_count and
// decrement_count each ask for it afresh, so the counts balance only if the step's class is the
// same at both times. The text belongs to the step variables; the caller must not free it.
const char* cmStep::className() const
{
    StepVars* v = stepVars();
    if (v != nullptr && !v->jobClass.empty())
        return v->jobClass.chars();
    return "No_Class";
}

// Answers -1 for every form of "no limit": no step variables, a negative value, or one whose low
// 32 bits are all ones, such as 4294967295. Other values come back in full width, and
// expectedWallClockRemaining does the clamping.
long long cmStep::hardWallClockLimit() const
{
    StepVars* v = stepVars();
    if (v == nullptr)
        return -1;
    long long h = v->wallClockLimit->hard;
    // Narrowed to 32 bits, -1 means not specified.
    if (static_cast<int>(h) == -1 || h < 0)
        return -1;
    return h;
}

namespace {

// Calls f(node, machine, tasks) for every machine of every node of the
// step, in node order and, within a node, in the order of its machine list.
template <class F>
void each_node_machine_of(cmStep& s, F f)
{
    // The task number is the node's initiator count times the instances placed on the machine: 4
    // initiators and a count of 2 give 8. A machine without a usage attribute counts as one
    // instance. A machine that serves two nodes is visited twice, which is why the charging code
    // keeps a set of those already seen.
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s.nodes.next(nc)) {
        int per = n->initiatorCount(0);
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m != nullptr)
                f(*n, *m, per * (a->attribute ? a->attribute->count : 1));
        }
    }
}

// The same without the node.
template <class F>
void each_node_machine(cmStep& s, F f)
{
    each_node_machine_of(s, [&](Node&, cmMachine& m, int n) { f(m, n); });
}

}  // namespace

void cmStep::sizeMachineArray()
{
    long long slots = 0;
    UiList<Node>::cursor_t nc = nullptr;
    // A node with zero or negative maxInstances adds nothing, so it cannot lower the room asked
    // for by the others.
    while (Node* n = nodes.next(nc))
        slots += n->maxInstances > 0 ? n->maxInstances : 0;
    run_mach.clear();
    run_mach_count = 0;
    machineArrayMissing = 0;
    // Every slot is empty until a machine is charged, and each charge grows
    // the array when it is short: the array is only made to know that it
    // can be (a step that waits holds none), and is given back at once.
    try {
        std::vector<cmMachine*> room;
        // reserve throws std::length_error for an impossible size and std::bad_alloc when memory
        // is short; both are std::exception, so either one ends in machineArrayMissing and not in
        // an escape to the caller.
        room.reserve(static_cast<size_t>(slots));
    } catch (const std::exception&) {
        dprintfx(D_ALWAYS, 0, "Insufficient storage for run_mach array of %lld nodes.\n", slots);
        machineArrayMissing = 1;
    }
}

// Fills tg_node_order with node positions, the largest initiator count first, by repeated
// selection. Counts 2, 5, 5 give the order 1, 2, 0: the strict comparison leaves equal counts in
// node order.
void cmStep::order_task_geometry_nodes()
{
    std::vector<int> work;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.next(nc))
        work.push_back(n->initiatorCount(0));
    const int count = static_cast<int>(work.size());
    tg_node_order.assign(count, 0);
    for (int k = 0; k < count; k++) {
        int best = 0;
        for (int j = 1; j < count; j++)
            if (work[j] > work[best])
                best = j;
        tg_node_order[k] = best;
        // Marks the node as taken. This relies on real counts being zero or more, so that a taken
        // node loses to every one still waiting.
        work[best] = -1;
    }
    string line = "Ordering:\n";
    for (int i : tg_node_order) {
        string one;
        one.sprintf("%d ", i);
        line += one;
    }
    line += "\n End ordering.\n";
    dprintfx(D_NEGOTIATE, 0, "%s", line.chars());
}

// Charges the machine for one node's tasks, under the step's id; decrement_count later releases by
// that same id. Increment_count calls it with the machine locked. A requirement the machine does
// not have, or has as another resource type, is passed over without an error.
void cmStep::consumeResources(KwMachine& m, Node& n, int tasks)
{
    if (tasks <= 0)
        return;
    for (const auto& req : ConsumableResolver::perTaskRequirements(&n)) {
        KwResource* r = m.findResource(req.first.c_str());
        if (r == nullptr || r->_resource_type != KwResource::RESOURCE_CONSUMABLE)
            continue;
        // Both factors are widened before the multiplication, so the product is formed in unsigned
        // long long: 2000 per task for 3 tasks charges 6000.
        r->consume(static_cast<unsigned long long>(req.second) * static_cast<unsigned long long>(tasks), id());
    }
}

// The cluster counterpart of consumeResources: it takes the floating requirements and leaves the
// consumable ones to the machines. Without a configured cluster nothing is charged.
void cmStep::consumeFloatingResources(Node& n, int tasks)
{
    KwCluster* c = KwConfig::this_cluster;
    if (c == nullptr || tasks <= 0)
        return;
    for (const auto& req : ConsumableResolver::perTaskRequirements(&n)) {
        KwResource* r = c->findResource(req.first.c_str());
        if (r != nullptr && r->_resource_type == KwResource::RESOURCE_FLOATING)
            r->consume(static_cast<unsigned long long>(req.second) * static_cast<unsigned long long>(tasks), id());
    }
}

// Charges the step's whole placement once; a call on a step already charged returns at once. The
// recount argument adds log lines and changes no count.
void cmStep::increment_count(int recount)
{
    static const char* const fn = "void cmStep::increment_count()";
    if (realResourcesCharged)
        return;
    if (recount) {
        dprintfx(D_ALWAYS, 0, "BF PR: increment_count(%s)\n", id().chars());
        dprintfx(D_ALWAYS, 0, "BF PR: node_count = %d\n", nodes.count);
    }
    const char* cls = className();
    // Becomes 0 or 1, so it can be added to a machine's exclusive_use here and subtracted in
    // decrement_count without a branch.
    int exclusive = nodeUsage == NOT_SHARED || nodeUsage == SLICE_NOT_SHARED;
    // The machine array holds each machine of the step once per instance
    // placed there, in node and machine-list order; it grows when the
    // step's nodes use more machines than it has slots for.
    run_mach_count = 0;
    std::set<cmMachine*> seen;
    std::map<Node*, int> nodeTasks;
    each_node_machine_of(*this, [&](Node& node, cmMachine& m, int n) {
        m.lockMachine(fn);
        if (recount)
            dprintfx(D_ALWAYS, 0, "BF PR: increment_count(%s) machine=%s\n", id().chars(), m.name.chars());
        // Runs on every visit, so a machine that serves two nodes with 4 and 8 tasks is charged 12
        // in two parts. decrement_count releases in the same parts.
        m.chargeInitiators(cls, n);
        // A not-shared step uses a machine exclusively once, however many
        // of its nodes are there.
        if (seen.insert(&m).second)
            m.exclusive_use += exclusive;
        dprintfx(D_NEGOTIATE, 0,
                 "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                 id().chars(), n, m.name.chars(), static_cast<int>(m.exclusive_use));
        consumeResources(m, node, n);
        if (NodeMachineUsage* u = node.machineUsage(m))
            dprintfx(D_NEGOTIATE, 0,
                     "Increment_count:step %s uses adapters, adapterReqCount is %d adapterCount is %d  \n",
                     id().chars(), adapterReqs.count, u->adapterUsages.associations.count);
        chargeAdapters(m);
        // Gathers a node's tasks over all its machines: 4 on one and 8 on another make a single
        // floating charge for 12 after the walk.
        nodeTasks[&node] += n;
        dprintfx(D_NEGOTIATE, D_RESOURCE_HI, "CONS %s: Resources decreased on machine %s for step %s\n", fn,
                 m.name.chars(), id().chars());
        m.unlockMachine(fn);
        if (run_mach_count >= static_cast<int>(run_mach.size()))
            run_mach.resize(run_mach_count + 1, nullptr);
        // The same machine may fill several slots. Only the first run_mach_count entries belong to
        // this charge, since the vector is never shrunk here.
        run_mach[run_mach_count++] = &m;
    });
    // The cluster's floating resources, after the last machine lock: each
    // node's requirement for all its tasks, given back by decrement_count.
    for (const auto& nt : nodeTasks)
        consumeFloatingResources(*nt.first, nt.second);
    takeCpus(fn);
    // Set once all charges are in place, because decrement_count takes this mark as proof that
    // there is something to give back.
    realResourcesCharged = 1;
    // A counted step of the machine line holds its partition assignment
    // (a restarted negotiator links it to its partition again by it).
    if (mode == Step::HEXASPAN)
        qxPartitionAssigned = 1;
}

// Fills two parallel vectors, one entry in each per visit, so equal positions belong together. A
// machine used by two nodes appears twice, each time with that node's tasks; callers wanting a
// total must add them up.
void cmStep::machineTasks(Vector<cmMachine*>& machines, Vector<int>& tasks)
{
    each_node_machine(*this, [&](cmMachine& m, int n) {
        machines.insert(&m);
        tasks.insert(n);
    });
}

// The first machine in node order, or null when no node has one. No reference is taken on it here.
cmMachine* cmStep::firstMachine()
{
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.next(nc)) {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            if (cmMachine* m = dynamic_cast<cmMachine*>(a->object))
                return m;
    }
    return nullptr;
}

bool cmStep::usesMachine(const cmMachine* m)
{
    bool found = false;
    // The walk has no early exit, so the flag is only ever raised and later machines cannot clear
    // it.
    each_node_machine(*this, [&](cmMachine& used, int) { found = found || &used == m; });
    return m != nullptr && found;
}

bool cmStep::usesMachine(BTreeManager<cmMachine, cmMachine>& machines)
{
    // The path carries the position in the tree from locate_first to each locate_next, so the
    // whole walk must use this one object.
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    for (cmMachine* m = static_cast<cmMachine*>(machines.path.locate_first(p)); m != nullptr;
         m = static_cast<cmMachine*>(machines.path.locate_next(p)))
        if (usesMachine(m))
            return true;
    return false;
}

// Answers whether the step uses one of the named machines. A name that is not known is logged and
// skipped, so one bad name does not hide a match further on.
bool cmStep::usesMachine(Vector<string>& names)
{
    static const char* const fn = "bool cmStep::usesMachine(Vector<string>&)";
    for (int i = 0; i < names.size(); i++) {
        Machine* m = Machine::find_machine(names[i].chars());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Machine %s was not found.\n", fn, names[i].chars());
            continue;
        }
        const bool used = usesMachine(dynamic_cast<cmMachine*>(m));
        // Given back before the result is acted on, so neither the early return nor the next turn
        // of the loop leaves a reference behind. The pointer served only for an identity
        // comparison.
        m->rel_ref(fn);
        if (used)
            return true;
    }
    return false;
}

// A step without step variables reads as having no flags, so the key code treats it as an ordinary
// step with an unshifted key.
int cmStep::stepVarsFlags() const
{
    StepVars* v = stepVars();
    return v ? static_cast<int>(v->flags) : 0;
}

void cmStep::updateOldestKWVersion()
{
    // The lowest version among the machines of this start, not of an
    // earlier one: a step once placed on an older machine may start on
    // newer ones later.
    oldestVersion = KW_PROTOCOL_VERSION;
    // The search starts from this daemon's own version, so the result never lies above it: with an
    // own version of 10 and machines at 12 and 8 it ends at 8. With no machines the own version
    // stands.
    MachineCursor cur = nullptr;
    for (KwMachine* m = getFirstMachine(cur); m != nullptr; m = getNextMachine(cur)) {
        const int version = m->getLastKnownVersion();
        if (oldestVersion > version) {
            dprintfx(D_NEGOTIATE, 0,
                     "The Oldest KW version of Step is %d  and the KW verison  on the machine (%s) assigned to Step "
                     "is %d.\n",
                     oldestVersion, m->name.chars(), version);
            oldestVersion = version;
        }
    }
}

// Draws a key from the pool and returns the stored form of it. A mapped scale-across step, or a
// pool that answers with a negative number, gives -1 and leaves jobKey untouched. A key already
// held is overwritten, so dispatched returns the old one first.
int cmStep::createJobKey()
{
    static const char* const fn = "int cmStep::createJobKey()";
    if (stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED)
        return -1;
    int key = pool().createJobKey();
    if (key < 0)
        return -1;
    dprintfx(D_FULLDEBUG, 0, "%s: Job Key %x is obtained for step %s.\n", fn, key, id().chars());
    const char* prefix = "";
    if (stepVarsFlags() & STEPVARS_SCALE_ACROSS) {
        // The scale-across form puts the pool key in the high half: 0x12 becomes 0x120000.
        // Shifting as unsigned avoids signed overflow for keys from 0x8000 up. pool_key reverses
        // it.
        jobKey = static_cast<int>(static_cast<unsigned int>(key) << 16);
        prefix = "Adjusted ";
    } else {
        jobKey = key;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: %sJob Key %x assigned to step %s.\n", fn, prefix, jobKey, id().chars());
    // The accounting key is made once and outlives the job key, so a step dispatched again keeps
    // its first one. It must follow the assignment of jobKey, from which createAcctKey takes its
    // low word.
    if (accountingKey == 0) {
        createAcctKey();
        dprintfx(D_FULLDEBUG, 0, "Accounting Key %llu assigned to step %s.\n", accountingKey, id().chars());
    }
    return jobKey;
}

// Hands the key back to the pool in its unshifted form. With no key held it does nothing, so it
// may be called twice.
void cmStep::returnJobKey()
{
    static const char* const fn = "void cmStep::returnJobKey()";
    if (jobKey == -1)
        return;
    const char* prefix;
    int key = pool_key(this, prefix);
    dprintfx(D_FULLDEBUG, 0, "%s: %sJob Key %x is removed from step %s.\n", fn, prefix, jobKey, id().chars());
    dprintfx(D_FULLDEBUG, 0, "%s: Job Key %x is returned for re-use.\n", fn, key);
    pool().returnJobKey(this, key);
    // Cleared last, since pool_key and the log lines above still read the stored key.
    jobKey = -1;
}

// Tells the pool that a key the step already has is taken, so that it is not handed out again. The
// step itself is unchanged. Mapped scale-across steps are left out, as createJobKey draws no key
// for them.
void cmStep::recordJobKey()
{
    static const char* const fn = "void cmStep::recordJobKey()";
    if (jobKey == -1 || (stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED))
        return;
    const char* prefix;
    int key = pool_key(this, prefix);
    dprintfx(D_FULLDEBUG, 0, "%s: %sJob Key %x was previously assigned to step %s.\n", fn, prefix, jobKey,
             id().chars());
    dprintfx(D_FULLDEBUG, 0, "%s: Job Key %x is recorded as in-use for step %s.\n", fn, key, id().chars());
    pool().recordJobKey(this, key);
}

// Starts a dispatch at the given time, or withdraws one when the time is 0. A withdrawal returns
// the key and zeroes dispatchTime but keeps last_dispatch_time, so the last real start is still
// known.
void cmStep::dispatched(long when)
{
    // The old key goes back before a new one is drawn; otherwise createJobKey would overwrite it
    // and the pool would count it as used from then on.
    if (jobKey != -1)
        returnJobKey();
    dispatchTime = static_cast<int>(when);
    if (when != 0) {
        last_dispatch_time = when;
        createJobKey();
    }
}

void cmStep::createAcctKey()
{
    // High word the job's submission time, ORed with the sign extension of
    // the key; low word the key.
    unsigned int low = static_cast<unsigned int>(jobKey);
    // A step without a job uses time 0. For a submission time of 0x5F000000 and key 0x12 the
    // result is 0x5F00000000000012; a key with its top bit set turns the whole high word to ones.
    int submitted = job() ? job()->queueTime : 0;
    unsigned int high = static_cast<unsigned int>(submitted) | (jobKey < 0 ? 0xffffffffu : 0u);
    accountingKey = (static_cast<unsigned long long>(high) << 32) | low;
}

// Reverses increment_count by walking the same node and machine lists. Initiators and adapters go
// back on each visit, as they were charged, while exclusive use and resources held by name go back
// once per machine.
void cmStep::decrement_count()
{
    static const char* const fn = "void cmStep::decrement_count()";
    if (!realResourcesCharged) {
        dprintfx(D_FULLDEBUG, 0, "%s: Step %s does not consume real resources. No action taken.\n", fn, id().chars());
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn,
             id().chars());
    // The mark is cleared first: a second release finds nothing to do. The
    // machine locks come after the step's, one at a time.
    realResourcesCharged = 0;
    const char* cls = className();
    int exclusive = nodeUsage == NOT_SHARED || nodeUsage == SLICE_NOT_SHARED;
    // A suspended step gave its initiators back when it was preempted
    // (preempt_used_resources): only what it still holds by name goes. The
    // mark goes with the counts, so that a later start and preemption of
    // the step give back again.
    const int released = resourcesReleased;
    resourcesReleased = 0;
    std::set<cmMachine*> seen;
    each_node_machine(*this, [&](cmMachine& m, int n) {
        m.lockMachine(fn);
        // insert reports true only on the first visit to a machine, which keeps a step with two
        // nodes there from lowering exclusive_use twice.
        const bool first = seen.insert(&m).second;
        if (!released) {
            m.releaseInitiators(cls, n);
            dprintfx(D_NEGOTIATE, 0,
                     "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n", fn,
                     m.name.chars(), m.get_runclass(cls).count.getReal(), m.tasks_running.getReal(),
                     m.steps_running.getReal());
            if (first)
                m.exclusive_use -= exclusive;
        }
        dprintfx(D_NEGOTIATE, 0, "%s: machine %s: exclusive use is %d\n", fn, m.name.chars(),
                 static_cast<int>(m.exclusive_use));
        releaseAdapters(m);
        // The consumable resources the step holds there, by its id.
        if (first) {
            // Releases by step id, so one call covers what several nodes of the step consumed on
            // this machine.
            m.releaseResources(id(), KwResource::RESOURCE_CONSUMABLE);
            dprintfx(D_NEGOTIATE, 0, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", fn,
                     id().chars(), stateName(), mplID());
            m.scrubResourceList();
        }
        m.unlockMachine(fn);
        dprintfx(D_FULLDEBUG, 0, "%s: Step %s gives back %d initiators of class %s on %s.\n", fn, id().chars(), n,
                 cls, m.name.chars());
    });
    giveBackCpus(fn);
    // What a suspension gave back is not taken again.
    adaptersReleased = 0;
    releasedResources.clear();
    // The cluster's floating resources, after the last machine lock.
    if (KwCluster* c = KwConfig::this_cluster) {
        c->releaseResources(id(), KwResource::RESOURCE_FLOATING);
        c->scrubResourceList();
    }
    // The main cluster of a scale-across set counts such a step's tasks on
    // every cluster; a suspended one gave them back already.
    if (!released)
        giveBackScaleAcrossTasks();
    for (int i = 0; i < run_mach_count && i < static_cast<int>(run_mach.size()); i++)
        run_mach[i] = nullptr;
    // A step of the machine line lets its partition go.
    if (mode == Step::HEXASPAN) {
        // The link runs both ways, so both ends are cut; otherwise the partition would go on
        // pointing at a step that no longer runs there.
        if (cmQxPartition* p = qxPartition()) {
            p->step = nullptr;
            qxPartition(nullptr);
        }
        dprintfx(D_NEGOTIATE, 0, "cmStep::decrement_count: step %s in %s: qxStepSize=%d is to be reset to 0\n",
                 id().chars(), stateName(), partitionSize);
        resetQxStepData();
        qx_resources_held = 0;
        qxPartitionAssigned = 0;
    }
}

// Empties every node's machine list. decrement_count finds what to release through these lists, so
// a charged step must be uncharged before this runs.
void cmStep::removeMachines()
{
    UiList<Node>::cursor_t cur = nullptr;
    while (Node* n = nodes.next(cur))
        n->machineList().clearList();
}

void cmStep::transformStep()
{
    // Node and geometry counts are noted before restoreStepToIdle, which may change both; the
    // comparison below needs the old values.
    const int n0 = nodeCount();
    const int g0 = taskGeometryCount;
    restoreStepToIdle(false);
    const int n1 = nodeCount();
    // The vectors stay valid when the node count is the same and no task geometry was lost. A step
    // that keeps 4 nodes but drops from a geometry count of 4 to 0 still has its vectors
    // discarded.
    if (n1 == n0 && (g0 <= 0 || taskGeometryCount > 0))
        return;
    dprintfx(D_ALWAYS, 0, "Step %s node count modified when step returned to IDLE, new node count = %d.\n",
             id().chars(), n1);
    for (int i = 0; i < n0 && i < static_cast<int>(step_vector.size()); i++) {
        // With a task geometry in force only the first vector is discarded; otherwise one for each
        // of the old nodes, as far as the vector reaches.
        if (i == 1 && taskGeometryCount > 0)
            break;
        delete step_vector[i];
        step_vector[i] = nullptr;
    }
    map_length = 0;
    map_time = 0;
}

// The list is made on first use, so a step that was never rejected carries none. The reference is
// good only until dropRejection removes the last entry.
UiList<RejectedStepMach>& cmStep::rejections()
{
    if (!rejectList)
        rejectList.reset(new UiList<RejectedStepMach>());
    return *rejectList;
}

void cmStep::dropRejection(UiList<RejectedStepMach>::cursor_t& cur)
{
    if (!rejectList)
        return;
    rejectList->delete_next(cur);
    if (rejectList->count == 0) {
        // The emptied list is freed, and the caller's cursor is set to null because it would
        // otherwise refer into it. A loop that goes on must fetch the list again.
        rejectList.reset();
        cur = nullptr;
    }
}

// Holds a reference on the step for as long as the entry lives, given back by the destructor. The
// machine is kept as a plain pointer with no reference taken.
RejectedStepMach::RejectedStepMach(cmStep* s, cmMachine* m) : step(s), machine(m), stampSec(0), stampUsec(0)
{
    if (step)
        step->get_ref("RejectedStepMach::RejectedStepMach(cmStep*, cmMachine*)");
}

RejectedStepMach::~RejectedStepMach()
{
    if (step)
        step->rel_ref("RejectedStepMach::~RejectedStepMach()");
}

// ---- orders ----

int step_id_compare(void* step, void* key)
{
    // Compares a step with a bare id text, in the same order step_compare uses between two steps,
    // so a tree built with one can be searched with the other. A null key counts as the empty
    // text.
    const cmStep* s = static_cast<const cmStep*>(step);
    const char* k = static_cast<const char*>(key);
    return sign_of(strcmpx(s->id().chars(), k ? k : ""));
}

// Orders by id text. The date orders below fall back on it, so two steps with equal times still
// have a fixed place.
int step_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    return sign_of(strcmpx(x->id().chars(), y->id().chars()));
}

unsigned int cmStep::GlobalStepCnt = 0;

// The queue order, where -1 puts the first argument ahead. Steps marked ORDERED come first, then
// those of users marked USER_ORDERED, and only then do numbers count: higher q_sysprio, earlier
// queue date, lower sequence. A step with q_sysprio 50 thus precedes one with 40 even if it was
// queued later.
int step_prio_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    int ox = (x->stepFlags & Step::ORDERED) != 0, oy = (y->stepFlags & Step::ORDERED) != 0;
    if (ox != oy)
        return ox ? -1 : 1;
    int ux = x->user_rec != nullptr && (x->user_rec->flags & UserRec::USER_ORDERED);
    int uy = y->user_rec != nullptr && (y->user_rec->flags & UserRec::USER_ORDERED);
    if (ux != uy)
        return ux ? -1 : 1;
    if (x->q_sysprio != y->q_sysprio)
        return x->q_sysprio > y->q_sysprio ? -1 : 1;
    if (x->queue_date != y->queue_date)
        return x->queue_date < y->queue_date ? -1 : 1;
    if (x->step_sequence != y->step_sequence)
        return x->step_sequence < y->step_sequence ? -1 : 1;
    // There is no fallback on the id here: steps alike in all five points compare as equal.
    return 0;
}

// Differs from step_prio_compare in weighing prio before sysprio and in ending on the step id, so
// different ids never tie. A step without a job counts as queued at time 0 and goes ahead of its
// equals.
int step_uprio_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    int ox = (x->stepFlags & Step::ORDERED) != 0, oy = (y->stepFlags & Step::ORDERED) != 0;
    if (ox != oy)
        return ox ? -1 : 1;
    if (x->prio != y->prio)
        return x->prio > y->prio ? -1 : 1;
    if (x->sysprio != y->sysprio)
        return x->sysprio > y->sysprio ? -1 : 1;
    int qx = x->job() ? x->job()->queueTime : 0, qy = y->job() ? y->job()->queueTime : 0;
    if (qx != qy)
        return qx < qy ? -1 : 1;
    return step_compare(a, b);
}

int job_compare(void* a, void* b)
{
    const cmJob* x = static_cast<const cmJob*>(a);
    const cmJob* y = static_cast<const cmJob*>(b);
    return sign_of(strcmpx(x->id().chars(), y->id().chars()));
}

// The lookup form of job_compare, taking an id text as key; null is read as the empty text.
int job_id_compare(void* job, void* key)
{
    const cmJob* j = static_cast<const cmJob*>(job);
    const char* k = static_cast<const char*>(key);
    return sign_of(strcmpx(j->id().chars(), k ? k : ""));
}

// Earliest removal time first, so the jobs due soonest stand at the front; equal times fall back
// on the job id.
int job_date_compare(void* a, void* b)
{
    const cmJob* x = static_cast<const cmJob*>(a);
    const cmJob* y = static_cast<const cmJob*>(b);
    if (x->removalTime != y->removalTime)
        return x->removalTime < y->removalTime ? -1 : 1;
    return job_compare(a, b);
}

int step_rejected_date_compare(void* a, void* b)
{
    const RejectedStepMach* x = static_cast<const RejectedStepMach*>(a);
    const RejectedStepMach* y = static_cast<const RejectedStepMach*>(b);
    // Whole seconds decide. Rejections within one second are ordered by step id and then by
    // machine name, so one step refused by several machines keeps a separate place for each.
    if (x->stampSec != y->stampSec)
        return x->stampSec < y->stampSec ? -1 : 1;
    int c = step_compare(x->step, y->step);
    if (c != 0)
        return c;
    // An entry without a machine compares as the empty name and so goes ahead of the named ones.
    const char* mx = x->machine ? x->machine->name.chars() : "";
    const char* my = y->machine ? y->machine->name.chars() : "";
    return strcmpx(mx, my);
}

// Orders by the second of assignment, then by step id for steps assigned within the same second.
int step_assigned_date_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    if (x->assigned_stamp.sec != y->assigned_stamp.sec)
        return x->assigned_stamp.sec < y->assigned_stamp.sec ? -1 : 1;
    return step_compare(a, b);
}

int step_date_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    // A new step has deferred_until 0, so steps that were never deferred sort ahead of those
    // waiting for a time.
    if (x->deferred_until != y->deferred_until)
        return x->deferred_until < y->deferred_until ? -1 : 1;
    return step_compare(a, b);
}

int step_wallclock_hard_date_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    // Earliest expected end first. A step whose end was clamped to the largest 32-bit time lands
    // at the back.
    if (x->expected_end_time != y->expected_end_time)
        return x->expected_end_time < y->expected_end_time ? -1 : 1;
    return step_compare(a, b);
}

int step_wallclock_soft_date_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    if (x->soft_limit_end_time != y->soft_limit_end_time)
        return x->soft_limit_end_time < y->soft_limit_end_time ? -1 : 1;
    return step_compare(a, b);
}

// An empty preemptingStep means that a user did the preempting, and such steps go ahead of those
// displaced by another step. Within either group step_prio_compare decides.
int step_preempted_prio_compare(void* a, void* b)
{
    const cmStep* x = static_cast<const cmStep*>(a);
    const cmStep* y = static_cast<const cmStep*>(b);
    dprintfx(D_FULLDEBUG, 0, "%s preemptingStepId is %s\n", x->id().chars(), x->preemptingStep.chars());
    dprintfx(D_FULLDEBUG, 0, "%s preemptingStepId is %s\n", y->id().chars(), y->preemptingStep.chars());
    int ux = x->preemptingStep.empty() ? 1 : 0;
    int uy = y->preemptingStep.empty() ? 1 : 0;
    if (ux && uy) {
        dprintfx(D_FULLDEBUG, 0, "Both steps are user preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (!ux && !uy) {
        dprintfx(D_FULLDEBUG, 0, "Both steps are system preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (ux) {
        dprintfx(D_FULLDEBUG, 0,
                 "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, return -1 from "
                 "step_preempted_prio_compare.\n");
        return -1;
    }
    dprintfx(D_FULLDEBUG, 0,
             "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, return 1 from "
             "step_preempted_prio_compare.\n");
    return 1;
}

int machine_prio_compare(void* a, void* b)
{
    const cmMachine* x = static_cast<const cmMachine*>(a);
    const cmMachine* y = static_cast<const cmMachine*>(b);
    // Higher machprio first, with the name breaking ties. Comparing rather than subtracting keeps
    // extreme values from overflowing.
    if (y->machprio > x->machprio)
        return 1;
    if (x->machprio > y->machprio)
        return -1;
    return sign_of(strcmpx(x->name.chars(), y->name.chars()));
}

int machine_index_compare(void* a, void* b)
{
    int x = static_cast<const cmMachine*>(a)->machine_number, y = static_cast<const cmMachine*>(b)->machine_number;
    // Yields -1, 0 or 1 without a subtraction, which could overflow; the last comparison supplies
    // the 0 or 1.
    return x < y ? -1 : x > y;
}

// Logs before and after taking the lock, so a thread stuck waiting shows in the log as an attempt
// without a matching "Got". The value is read without protection and is 0 when the lock has no
// internal part; it serves the log alone.
void cmStep::writeLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, 0, id().chars(),
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
    stepLock.p();
    dprintfx(D_LOCKING, 0, "%s: Got Step write lock, value = %d\n", fn,
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
}

void cmStep::writeToDemoteLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for write_to_demote, value = %d\n", fn, 0, id().chars(),
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
    // Takes the same exclusive lock as writeLock; only the log text tells that the holder means to
    // call demoteLock later.
    stepLock.p();
    dprintfx(D_LOCKING, 0, "%s: Got demotable step write lock, value = %d\n", fn,
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
}

void cmStep::readLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, 0, id().chars(),
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
    stepLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got Step read lock, value = %d\n", fn,
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
}

// The single way out for readers and writers alike. The log line comes first, so the step is not
// touched after the lock is let go.
void cmStep::unlock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, 0, id().chars(),
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
    stepLock.v();
}

void cmStep::promotableReadLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n", fn, 0, id().chars(),
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
    // A read hold taken with the intent to write: promoteLock turns it into the write lock without
    // a gap in which the step is unlocked.
    stepLock.pr_promote();
    dprintfx(D_LOCKING, 0, "%s: Got promotable Step read lock, value = %d\n", fn,
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
}

void cmStep::promoteLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", fn, 0, id().chars(),
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
    stepLock.promote();
    dprintfx(D_LOCKING, 0, "%s: Promoted to Step write lock, value = %d\n", fn,
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
}

void cmStep::demoteLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn, 0, id().chars(),
             stepLock.internal() ? stepLock.internal()->value.load() : 0);
    // Turns the write lock into a read lock in place, so what was just written can still be read
    // under the lock while other readers come in.
    stepLock.demote();
}

// ---------------------------------------------------------------- expected end

namespace {

// Keeps a time within 0 to 2147483647, so it fits the int fields it is stored in. Callers add in
// 64 bits first: 2147483000 plus 1000 comes out as 2147483647 and not as a negative number.
long long clamp_time(long long t) { return t > 2147483647LL ? 2147483647LL : (t < 0 ? 0 : t); }

// Start of the first planning space of the current range.
long long current_start() { return virtual_spaces().startTime(virtual_spaces().currentFirst); }

}  // namespace

// The seconds the step is still expected to need. A preempted step, or one about to resume, needs
// what was left at preemption; any other state counts the full hard limit, not reduced by time
// already run. With an end of 10000, preemption at 9400 and no topDogFudge the answer is 605.
int cmStep::expectedWallClockRemaining() const
{
    long long base;
    if (state() == PREEMPTED || state() == RESUME_PENDING)
        base = static_cast<long long>(expected_end_time) - preemptTime;
    else
        base = hardWallClockLimit();
    // Only the limit uses a negative number to mean "none". For a preempted step a negative base
    // means it was already past its end, and the clamp makes that 0 when the additions do not lift
    // it above.
    if (base < 0 && state() != PREEMPTED && state() != RESUME_PENDING)
        return 2147483647;           // no limit: it may run for ever
    return static_cast<int>(clamp_time(base + 5 + topDogFudge));
}

// For a step without a limit the sum exceeds the range and settles at 2147483647, which callers
// can treat as no end.
long cmStep::expectedEndTime(long t) const
{
    return static_cast<long>(clamp_time(static_cast<long long>(t) + expectedWallClockRemaining()));
}

// Asks whether the step, if started at the current planning space, would be running at some time
// from t1 up to but not including t2. The end is exclusive as well: start 100 with 50 seconds does
// not overlap a region from 150 to 200.
bool cmStep::overlapsTimeRegion(long t1, long t2) const
{
    long long start = current_start();
    if (start >= t2)
        return false;
    return start + expectedWallClockRemaining() > t1;
}

// An end exactly at t counts as in time, which agrees with overlapsTimeRegion: a step ending at
// 150 fits before a region that starts at 150.
bool cmStep::willEndBy(long t) const
{
    return current_start() + expectedWallClockRemaining() <= t;
}

void cmStep::setTopDogData(TopDog* td)
{
    topDogMark = 1;
    // A pointer is kept only to a persistent TopDog; for any other the start time copied below is
    // all that remains.
    topDog = td->persistent ? td : nullptr;
    topDogStartTime = td->getStartTime();
}

void cmStep::clearTopDogData()
{
    // With the mark gone, the next printTopDogData reports the step as a new top dog.
    topDogMark = 0;
    topDog = nullptr;
    topDogStartTime = 0;
}

// Reports how the planned start moved against the one stored in the step, so it must run before
// setTopDogData overwrites topDogStartTime. A stored 1000 and a new 1060 are logged as increased
// by 60 seconds.
void cmStep::printTopDogData(TopDog* td)
{
    if (!dprintf_flag_is_set(D_NEGOTIATE, 0))
        return;
    const long start = td->getStartTime();
    // The calendar text ends in its own newline.
    time_t t = static_cast<time_t>(start);
    char when[64];
    // ctime_r needs 26 bytes, well within the buffer. The fallback also ends in a newline, since
    // the messages below bring none of their own.
    if (ctime_r(&t, when) == nullptr)
        snprintf(when, sizeof when, "%ld\n", start);
    const char* name = id().chars();
    if (!topDogMark)
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s is a new top dog. Start time is %s", name, when);
    else if (start == topDogStartTime)
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, no change in start time. Start time is %s", name, when);
    else if (start > topDogStartTime)
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s",
                 name, static_cast<int>(start - topDogStartTime), when);
    else
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s",
                 name, static_cast<int>(topDogStartTime - start), when);
}

// Moves the expected end by d seconds, which may be negative. The sum is formed in 64 bits and
// clamped, so large shifts stop at 0 or 2147483647 and do not wrap.
void cmStep::adj_expected_end_time(int d)
{
    expected_end_time = static_cast<int>(clamp_time(static_cast<long long>(expected_end_time) + d));
}

void cmStep::adj_soft_limit_end_time(int d)
{
    soft_limit_end_time = static_cast<int>(clamp_time(static_cast<long long>(soft_limit_end_time) + d));
}

// ---------------------------------------------------------------- orders

void cmStep::enqueued(OutboundTransAction* t)
{
    static const char* const fn = "void cmStep::enqueued(OutboundTransAction*)";
    activeTransactionsLock.p();
    // The list owns one reference per entry. It is taken inside the lock and before the entry is
    // visible, so a dequeued on another thread cannot give it back too early.
    t->get_ref(nullptr);
    activeTransactions.push_back(t);
    activeTransactionsLock.v();
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", fn, t->display_ref());
}

// Only the caller that really removed the entry gives its reference back. A transaction that is
// not listed, for instance because purgeTransActions took it over, is left alone.
void cmStep::dequeued(OutboundTransAction* t)
{
    static const char* const fn = "void cmStep::dequeued(OutboundTransAction*)";
    activeTransactionsLock.p();
    int found = 0;
    for (auto it = activeTransactions.begin(); it != activeTransactions.end(); ++it)
        if (*it == t) {
            activeTransactions.erase(it);
            found = 1;
            break;
        }
    activeTransactionsLock.v();
    if (!found)
        return;
    // Logged before the release, hence the subtraction: after rel_ref the transaction may no
    // longer exist.
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
    t->rel_ref(nullptr);
}

int cmStep::activeTransactionCount()
{
    // The size is a snapshot; it can change as soon as the lock is released.
    activeTransactionsLock.p();
    int n = static_cast<int>(activeTransactions.size());
    activeTransactionsLock.v();
    return n;
}

void cmStep::purgeTransActions()
{
    static const char* const fn = "void cmStep::purgeTransActions()";
    std::vector<OutboundTransAction*> mine;
    activeTransactionsLock.p();
    // The swap moves all entries, with their references, to this call in one short hold of the
    // lock. Each transaction is then purged and released exactly once, even if two threads purge
    // together.
    mine.swap(activeTransactions);
    activeTransactionsLock.v();
    if (mine.empty())
        return;
    dprintfx(D_FULLDEBUG, 0, "Step %s purging %d transactions before terminating.\n", id().chars(),
             static_cast<int>(mine.size()));
    // Outside the lock: a queue's later notice finds nothing listed.
    for (OutboundTransAction* t : mine) {
        t->purge();
        dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
        t->rel_ref(nullptr);
    }
}

// Mode 0 removes the step; every other mode vacates it, with 2 adding a user hold and 3 a system
// hold. Without the daemon object nothing happens at all.
void cmStep::terminate(string& requester, int mode)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    const int dump = mode == 0 && dprintf_flag_is_set(D_QUEUE, 0);
    if (dump) {
        dprintfx(D_QUEUE, 0, "Removing step %s\n", id().chars());
        dprintfx(D_QUEUE, 0, "\n\n");
        dprintfx(D_QUEUE, 0, "Queues before remove\n");
        d->show_queues(this);
    }
    // The step leaves its queue while it still has its old state and is filed again after the
    // change, so that the queue it is taken from and the one it enters each match its state.
    d->dequeue_step(this);
    changeState(mode == 0 ? REMOVE_PENDING : VACATE_PENDING);
    d->enqueue_step(this);
    long now = static_cast<long>(time(nullptr));
    if (mode == 0) {
        d->negotiationRequested = 1;
        if (dump) {
            dprintfx(D_QUEUE, 0, "\n\n");
            dprintfx(D_QUEUE, 0, "Queues after remove\n");
            d->show_queues(this);
            dprintfx(D_QUEUE, 0, "\n\n");
        }
        // Orders still waiting for the step are pointless once it is removed. This comes before
        // the terminate command is created below, which therefore is not among those purged.
        purgeTransActions();
    } else if (mode == 2) {
        stepFlags |= USER_HOLD;
        userHoldStart = static_cast<int>(now);
    } else if (mode == 3) {
        stepFlags |= SYSTEM_HOLD;
        systemHoldStart = static_cast<int>(now);
    }
    cmMachine* m = d->scheddMachine(this);
    // The state change and any hold are already in effect here, so with no schedd machine the step
    // stays pending and only the order is left out.
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: no schedd machine for step %s; the %s order is not sent.\n",
                 "void cmStep::terminate(string&, int)", id().chars(), mode == 0 ? "JOB_REMOVE" : "JOB_VACATE");
        return;
    }
    m->enqueueToSchedd(new JobTerminateCommand(this, mode, requester));
    // Gives back the reference that came with scheddMachine, after the last use of the machine.
    m->rel_ref("void cmStep::terminate(string&, int)");
}

// Appends to the caller's text and returns that same string; nothing already in it is cleared.
// Nodes are numbered from 0 in list order, and each is followed by the usage records of its
// machines.
string& cmStep::format(string& out, const string& indent)
{
    int k = 0;
    UiList<Node>::cursor_t cur = nullptr;
    while (Node* n = nodes.next(cur)) {
        // The node's consumable requirements are those of its tasks, each
        // name once.
        std::set<std::string> reqs;
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc))
            for (int i = 0; i < t->resourceNames.size(); i++)
                reqs.insert(t->resourceNames[i].chars());
        out += indent + ">>>>>>>>>> Node(" + string(k++) + ") <<<<<<<<<<\n";
        out += indent + "\tmaxInstances   = " + string(n->maxInstances) + "\n";
        out += indent + "\tinitiatorCount = " + string(n->initiatorCount(0)) + "\n";
        out += indent + "\tmachineCount = " + string(n->machineCount()) + "\n";
        out += indent + "\ttaskCount = " + string(n->taskCount()) + "\n";
        out += indent + "\tresourceReqCount = " + string(static_cast<int>(reqs.size())) + "\n";
        const string usageIndent = indent + "\t";
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        AttributedList<KwMachine, NodeMachineUsage>& ml = n->machineList();
        while (auto* a = ml.associations.next(mc)) {
            string text;
            // A machine without a usage record adds no text, though machineCount above is printed
            // regardless.
            if (a->attribute != nullptr)
                append_record_text(out, usageIndent, a->attribute->format(text));
        }
    }
    return out;
}
