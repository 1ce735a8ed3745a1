// The map of usable machines: which machines may run each node of a step
// and why the others may not.
#include "scheduler/scheduler.h"

#include <strings.h>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cm/cm.h"
#include "kwapi/config/config_store.h"
#include "kwapi/expr/kw_expr_context.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/consumable_resolver.h"
#include "records/job/node.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scheduler/machine_allocation.h"
#include "cm/cm_machine_group.h"
#include "scheduler/scheduler_support.h"

using namespace scheduler_support;

namespace {

// A line of fixed pieces and figures, written as the printf format of the
// same pieces with "%d" for each figure writes it. The two lines of every
// map (its first and its summary) are made this way: each step's map
// writes them, and the formatter's locks and buffers cost more than the
// map takes from a kept one.
class FiguresLine {
public:
    // Copies what fits and drops the rest without a sign. One byte is kept back for the
    // terminator: with 190 bytes used, a five-letter piece adds one letter and later pieces add
    // nothing.
    FiguresLine& text(const char* piece)
    {
        const size_t n = std::min(std::strlen(piece), sizeof buf - 1 - used);
        std::memcpy(buf + used, piece, n);
        used += n;
        return *this;
    }
    FiguresLine& figure(int v)
    {
        // A figure that does not fit is left out whole, as used moves only on success. A line can
        // therefore lose a number but not show part of one.
        auto r = std::to_chars(buf + used, buf + sizeof buf - 1, v);
        if (r.ec == std::errc())
            used = static_cast<size_t>(r.ptr - buf);
        return *this;
    }
    // The pointer is into this object. The callers build the line as a temporary and copy the text
    // within the same statement; a pointer kept beyond that statement would dangle.
    const char* chars()
    {
        buf[used] = '\0';
        return buf;
    }

private:
    char buf[192];
    size_t used = 0;
};

}  // namespace

// ---------------------------------------------------------------- map of usable machines

std::string Scheduler::machineMode(cmMachine* m)
{
    // The modes of the configuration in force, looked up once per machine
    // and generation: the map evaluates every machine for every step.
    static std::mutex guard;
    // Keyed by machine name. A machine with no stanza or no machine_mode is stored too, with an
    // empty mode, so the configuration is not searched again for it.
    static std::map<std::string, std::string> modes;
    static int generation = -1;
    ConfigStore& cs = ConfigStore::instance();
    std::lock_guard<std::mutex> g(guard);
    // A new configuration generation drops the whole cache, since any stanza may have changed. The
    // test is made under the guard, so two threads cannot clear and fill the map at once.
    if (generation != cs.generation()) {
        modes.clear();
        generation = cs.generation();
    }
    auto it = modes.find(m->name.chars());
    if (it != modes.end())
        return it->second;
    std::string mode;
    if (ConfigStanza* st = cs.find_stanza(m->name.chars(), STANZA_MACHINE)) {
        if (const char* v = st->value("machine_mode"))
            mode = v;
        // Gives back the stanza that find_stanza returned. The text is copied into mode first, as
        // v is not to be used once the stanza is let go.
        st->rel_ref("Scheduler::machineMode");
    }
    modes[m->name.chars()] = mode;
    return mode;
}

// A map is stale when machine numbers were added since it was made, when its vectors were ordered
// afresh, or when the domain changed at or after its time. Equal times count as stale because the
// order of two events within one tick is unknown: a map made at 100 and a change at 100 means a
// new map.
int Scheduler::map_is_stale(cmStep* s) const
{
    cm* d = cm::thecm;
    int machines = d ? d->nextMachineNumber : 0;
    return s->map_length < machines || s->recreate_step_vector > 0 || s->map_time <= domain_changed_time.load();
}

// Records that something the maps read has changed. With a machine, that machine is also stamped,
// so do_create_vector_map clears its bits and evaluates it again; with null only the domain time
// moves. The domain time moves in both cases, which makes maps of that time or earlier stale and
// drops the per-machine answers kept by shape.
void Scheduler::inform_changes(cmMachine* m)
{
    const int now = static_cast<int>(Timer::now());
    domain_changed_time = now;
    cmMachine::mapInputChanged();
    if (m != nullptr)
        m->change_time = now;
    dprintfx(D_FULLDEBUG, 0, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             m ? m->name.chars() : "", now);
}

// Builds the map of one step or, for a coscheduled step, of the coscheduled steps of its job
// together, including the step passed in if it is in the job's list. A step without step variables
// or without a job is mapped alone.
void Scheduler::create_vector_map(cmStep* s)
{
    StepVars* v = s->stepVars();
    Job* j = s->job();
    if (v == nullptr || !(v->flags & StepVars::COSCHEDULE) || j == nullptr) {
        do_create_vector_map(s);
        return;
    }
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* o = j->stepList.steps.next(cur); o != nullptr; o = j->stepList.steps.next(cur)) {
        cmStep* c = dynamic_cast<cmStep*>(o);
        StepVars* ov = c ? c->stepVars() : nullptr;
        // Members of the list that are not cmStep objects, or that are not coscheduled themselves,
        // keep the map they have.
        if (c == nullptr || ov == nullptr || !(ov->flags & StepVars::COSCHEDULE))
            continue;
        do_create_vector_map(c);
    }
}

namespace {

// The node at position i of the step's node list.
Node* node_at(cmStep* s, int i)
{
    // Walks from the head on each call, as the list is reached only through a cursor. Positions
    // count from 0, so position i takes i + 1 steps; a negative i gives null.
    UiList<Node>::cursor_t nc = nullptr;
    Node* n = nullptr;
    for (int k = 0; k <= i; k++)
        n = s->nodes.next(nc);
    return n;
}

// Null for a step with no nodes, which the caller turns into a minimum of 0 tasks per machine.
Node* last_node(cmStep* s)
{
    UiList<Node>::cursor_t nc = nullptr;
    Node* last = nullptr;
    while (Node* n = s->nodes.next(nc))
        last = n;
    return last;
}

// The nodes in task-geometry order: largest nodes (most tasks) first.
std::vector<Node*> geometry_order(cmStep* s)
{
    std::vector<Node*> out;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        out.push_back(n);
    // The sort is stable, so nodes of equal size stay in list order and the rows come out the same
    // on each call. Nodes of 2, 4 and 4 tasks give second, third, first. evaluate_map_machine
    // stores row numbers of this order, and the last row is the smallest group.
    std::stable_sort(out.begin(), out.end(),
                     [](Node* a, Node* b) { return a->initiatorCount(0) > b->initiatorCount(0); });
    return out;
}

// Compares by address and gives the place in list order, which is how step_vector is indexed.
// Returns -1 for a node that is not in the list.
int node_index(cmStep* s, Node* wanted)
{
    UiList<Node>::cursor_t nc = nullptr;
    int i = 0;
    while (Node* n = s->nodes.next(nc)) {
        if (n == wanted)
            return i;
        i++;
    }
    return -1;
}

// Whether an expression text is empty as its evaluation reads it (an
// empty text is met without looking at the machine).
bool blank(const char* t)
{
    // Only spaces and tabs are skipped; a text holding just a newline is not blank.
    if (t == nullptr)
        return true;
    while (*t == ' ' || *t == '\t')
        t++;
    return *t == '\0';
}

}  // namespace

// Answers for one machine, with its cmLock held and its bits cleared by do_create_vector_map. The
// answer goes to max_machine_tasks[mn]: above 0 the tasks the machine can take, below 0 a MAP_
// code for the refusal, 0 when no node fitted but no code applies. Bits are set for the nodes it
// can run. REQUIREMENTS are not looked at here; the caller checks them afterwards.
void Scheduler::evaluate_map_machine(cmStep* s, cmMachine* m, int perMachineMin)
{
    const int mn = m->machine_number;
    const char* cls = s->className();
    StepScheduleResult::setupMachineScheduleResult(m->name.chars());
    // A reference into the step's array, so each early return below leaves its code in place
    // without a further store.
    int& result = s->max_machine_tasks[mn];
    result = 0;
    // mapClass belongs to the scheduler and keeps the lookup key between calls. It is assigned
    // only when the class differs, which spares making a string for each machine of a map.
    if (mapClass != cls)
        mapClass = cls;
    auto rc = m->runclasses.find(mapClass);
    if (rc == m->runclasses.end()) {
        result = MAP_NO_CLASS;
        return;
    }
    std::string mode = machineMode(m);
    TRACE(D_NEGOTIATE, 0, "create_vector_map: pass runclass check\n");
    TRACE(D_NEGOTIATE, 0, "create_vector_map: machine %s mode is %s\n", m->name.chars(), mode.c_str());
    Job* j = s->job();
    int interactive = j != nullptr && j->isInteractive();
    // Only the two exact words refuse a job: "interactive" turns away batch jobs and "batch" turns
    // away interactive ones. Any other mode, the empty one included, takes both.
    if ((!interactive && mode == "interactive") || (interactive && mode == "batch")) {
        result = MAP_MODE;
        return;
    }
    TRACE(D_NEGOTIATE, 0, "create_vector_map: pass machine mode check\n");
    KwCluster& cluster = resolution_cluster();
    cluster.initializeResourceReqState(s->firstNode(), 0);
    // The first node stands for the step: its requirements alone give the task count that bounds
    // the nodes in the loop below. The request state is initialised just before, so the count does
    // not start from what an earlier machine or step left there.
    int resources = cluster.resolveHowManyResources(s->firstNode(), KwCluster::RESOLVE_CONFIGURED, m, 0, 0);
    if (resources < perMachineMin) {
        result = MAP_CONSUMABLES;
        return;
    }
    int dstg = strcasecmp(cls, "data_stage") == 0;
    int maxStarters = dstg ? m->dstg_max_starters : m->max_starters;
    // A negative setting means no bound. INT_MAX lets it drop out of the minimum taken below.
    if (maxStarters < 0)
        maxStarters = INT_MAX;
    int initiators = rc->second.max;
    if (initiators < perMachineMin) {
        result = MAP_INITIATORS;
        return;
    }
    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n",
             m->name.chars(), maxStarters, cls, initiators);
    // The most tasks the machine can take, whatever the node. Resources for 8, 4 initiators and
    // unbounded starters give 4. Resources and initiators were held against the minimum above with
    // codes of their own; a low starter bound has none and shows as nodes that do not fit, ending
    // in a result of 0.
    int limit = std::min(resources, std::min(initiators, maxStarters));

    const bool geo = s->taskGeometryCount > 0;
    const int count = s->nodeCount();
    std::vector<Node*> order = geo ? geometry_order(s) : std::vector<Node*>();
    const RSetReq& rset = std::as_const(*s).rsetReq();   // reading makes no request
    const int rsetType = rset.requestType;
    // True only when neither the machine nor the step asks for an rset or task affinity. The check
    // is then skipped and affinityTasks stays at INT_MAX, which means no bound.
    const int noRset = m->rset_support_type == RSET_NONE && rsetType == RSET_NONE && !rset.taskAffinity;
    // Both start at 0 so that a machine on which no node gets through the loop ends with 0 tasks.
    int affinityTasks = 0, adapterTasks = 0;
    // An ordinary step tries its nodes in list order and can set a bit for each. A geometry step
    // tries them largest first and stops at the first that fits.
    for (int seq = 0; seq < count; seq++) {
        Node* n = geo ? order[seq] : node_at(s, seq);
        if (n == nullptr)
            break;
        // For a geometry step seq is the row in size order and index the place in the list, and
        // the two can differ. The vectors and the test for the last node go by index.
        const int index = node_index(s, n);
        const bool isLast = index == count - 1;
        // With a host list a node may run only on the host it points to. A node whose index is
        // outside the list matches no machine.
        if (s->hostList.size() > 0) {
            int h = n->hostIndex;
            if (h < 0 || h >= s->hostList.size() || m->nameCompare(s->hostList[h].chars()) != 0)
                continue;
        }
        int per = n->initiatorCount(0);
        if (per > limit)
            continue;
        TRACE(D_NEGOTIATE, 0, "passed checking max count,consumable resource and MAX_STARTERS\n");
        affinityTasks = INT_MAX;
        if (!noRset) {
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref("evaluate_map_machine");
            int code = check_rset_usage(s, n, a, 1, affinityTasks);
            a->rel_ref("evaluate_map_machine");
            // A failed check refuses the machine only at the last node of the list; at an earlier
            // node it just keeps that node's bit clear. Code -1 goes on to the next node and -2
            // gives up on the nodes that remain.
            if (code != 0 && isLast)
                result = MAP_AFFINITY;
            if (code == -1)
                continue;
            if (code == -2)
                break;
        }
        // When needsSniAffinity() holds, the adapter figure is the affinity figure just found, and
        // no separate adapter check is made.
        if (rset.needsSniAffinity()) {
            adapterTasks = affinityTasks;
        } else if (s->adapterReqs.count == 0) {
            // Nothing for the adapters to serve.
            adapterTasks = INT_MAX;
        } else {
            Machine_Allocation* a = new Machine_Allocation();
            a->machine = m;
            a->get_ref("evaluate_map_machine");
            int t = check_adapter_usage(s, n, a, 1, 2);
            a->rel_ref("evaluate_map_machine");
            // As with affinity, a count of 0 skips the node, and becomes the machine's refusal
            // only at the last node of the list.
            if (t == 0) {
                if (isLast)
                    result = MAP_ADAPTER;
                continue;
            }
            TRACE(D_NEGOTIATE, 0, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", m->name.chars(), t);
            adapterTasks = t;
        }
        // The checks count instances of the node, and the result is in tasks: 3 instances of 4
        // tasks give 12. The product is made in long long because INT_MAX stands for no bound and
        // would overflow an int when multiplied. For a step of several nodes, the figures of a
        // later node replace those of an earlier one.
        affinityTasks = clamp_int(static_cast<long long>(affinityTasks) * per);
        adapterTasks = clamp_int(static_cast<long long>(adapterTasks) * per);
        TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapterTasks);
        if (!geo) {
            s->step_vector[index]->set(mn);
            continue;
        }
        // A geometry step has a single vector, entry 0, which says that the machine can run some
        // group. node_qualified says which one: the first row that fits. With groups of 4, 2 and 1
        // tasks and a limit of 2, row 0 is passed over and 1 is stored.
        s->step_vector[0]->set(mn);
        if (static_cast<int>(s->node_qualified.size()) <= mn)
            s->node_qualified.resize(mn + 1, -1);
        s->node_qualified[mn] = seq;
        TRACE(D_NEGOTIATE, 0, "Step %s seq = %d, n = %d, machine index = %d\n", s->id().chars(), seq, index, mn);
        break;
    }
    // A refusal found in the loop must stay as it is; the minimum below would replace its code
    // with a task count.
    if (result < 0)
        return;
    // Without an rset or affinity request from the step, the affinity figure is left out of the
    // minimum, even if the machine's own support type caused the check to run.
    if (rsetType == RSET_NONE && !rset.taskAffinity)
        result = std::min(adapterTasks, limit);
    else
        result = std::min(limit, std::min(affinityTasks, adapterTasks));
}

// Makes a key from the things about a step that evaluate_map_machine reads, so steps with equal
// keys can share answers for a machine. A batch step of class "long" with nodes of 2 and 4 tasks
// and one cpu per task gives "long\nb 2 4\ncpu=1". If the evaluation comes to read anything more
// of the step, it must go into the key or be excluded below.
std::string Scheduler::map_shape(cmStep* s)
{
    const int count = s->nodeCount();
    const RSetReq& rset = std::as_const(*s).rsetReq();
    // An empty key means that the answers are not shared. Geometry, host lists, affinity and
    // adapters depend on more than the key holds. The bound of 64 nodes comes from ShapeEntry's
    // nodes mask, which has one bit for each node.
    if (s->taskGeometryCount > 0 || s->hostList.size() > 0 || rset.requestType != RSET_NONE || rset.taskAffinity ||
        s->adapterReqs.count > 0 || count <= 0 || count > 64)
        return std::string();
    Job* j = s->job();
    std::string key = s->className();
    key += (j != nullptr && j->isInteractive()) ? "\ni" : "\nb";
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        key += ' ';
        key += std::to_string(n->initiatorCount(0));
    }
    // The first node is enough here, since the evaluation also resolves resources for that node
    // alone.
    for (const auto& req : ConsumableResolver::perTaskRequirements(s->firstNode())) {
        key += '\n';
        key += req.first;
        key += '=';
        key += std::to_string(req.second);
    }
    return key;
}

// Builds or refreshes the step's map in stages: vectors long enough for the machine numbers, the
// totals needed, then either a cleared map, when the cluster is too small, or a walk of the
// machines that answers for each and copies answers within machine groups. It fills
// max_machine_tasks, step_vector, machine_usable and static_reasons, and stamps map_time, which
// map_is_stale reads later.
void Scheduler::do_create_vector_map(cmStep* s)
{
    TraceScope scope(*this);
    static const char* const fn = "void Scheduler::do_create_vector_map(cmStep*)";
    cm* d = cm::thecm;
    const bool geo = s->taskGeometryCount > 0;
    // A machine serves a geometry step when it can run its smallest
    // group: the group of the last row of the geometry order.
    Node* last = last_node(s);
    if (geo && last != nullptr)
        last = geometry_order(s).back();
    const int perMachineMin = last ? last->initiatorCount(0) : 0;
    // Cleared before the scale-across test, so on such a cluster the step is left with no usable
    // machine while the rest of its map stays untouched.
    s->machine_usable = 0;
    if (KwConfig::this_cluster != nullptr && KwConfig::this_cluster->isScaleAcrossMain())
        return;
    TRACE(0, D_PERF_HI, "do_create_vector_map: Entered\n");
    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Create_vector_map is called for step %s\n", s->id().chars());

    // Bit vectors. Every vector covers every machine number in use: a
    // vector shorter than that (made before another step raised the
    // length) is made afresh with the others.
    const int machineNumber = d ? d->nextMachineNumber : 0;
    // A geometry step needs one vector however many nodes it has, because the row that fits is
    // kept in node_qualified.
    const int entries = geo ? 1 : s->nodeCount();
    bool create = false;
    bool shortVector = false;
    for (BitVector* v : s->step_vector)
        if (v == nullptr || v->size() < machineNumber)
            shortVector = true;
    if (s->step_vector.empty() || s->step_vector[0] == nullptr) {
        create = true;
    } else if (entries > static_cast<int>(s->step_vector.size())) {
        TRACE(D_FULLDEBUG, 0, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                 static_cast<int>(s->step_vector.size()), entries);
        create = true;
    } else if (s->recreate_step_vector > 0 || NumberOfBits < machineNumber || shortVector) {
        TRACE(D_FULLDEBUG, 0, "create_vector_map: recreate_step_vector = %d\n", s->recreate_step_vector);
        create = true;
    }
    if (create) {
        int pathCount = d ? d->serverpath.count() : 0;
        TRACE(D_FULLDEBUG, 0, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 pathCount, machineNumber, NumberOfBits);
        // The length grows by 32 until it is above the machine number, not merely equal to it: 64
        // numbers in use with 64 bits go to 96. NumberOfBits belongs to the scheduler, so vectors
        // made later for other steps get this length as well.
        while (machineNumber >= NumberOfBits)
            NumberOfBits += 32;
        // The step owns its vectors, so the old ones are deleted before the pointers are
        // overwritten. Entries may be null, which delete accepts.
        for (BitVector* v : s->step_vector)
            delete v;
        // At least one vector is made even for a step with no nodes, so entry 0 can be relied on.
        s->step_vector.assign(std::max(entries, 1), nullptr);
        for (BitVector*& v : s->step_vector)
            v = new BitVector(NumberOfBits);
    }
    s->map_length = machineNumber;
    // Must be read before max_machine_tasks is filled below, or no step would count as being
    // mapped for the first time.
    const bool firstMap = s->max_machine_tasks.empty();

    // Step totals.
    if (s->adapterReqs.count > 0)
        TRACE(D_NEGOTIATE, 0, "Step %s has adapter req't; count is %d\n", s->id().chars(), s->adapterReqs.count);
    // Instances times tasks, summed over the nodes: 3 instances of 4 tasks and 1 of 2 give 14. The
    // sum is kept in long long and clamped only where it is printed.
    long long minTotal = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        minTotal += static_cast<long long>(n->minInstances) * n->initiatorCount(0);
    string line;
    s->static_reasons = "";
    s->static_reasons += FiguresLine()
                             .text("Minimum initiators needed: ")
                             .figure(perMachineMin)
                             .text(" per machine, ")
                             .figure(clamp_int(minTotal))
                             .text(" total.\n")
                             .chars();
    s->max_cluster_tasks = s->bounded_cluster_tasks = getMaxTasksPossibleOnCluster(s);
    TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
             s->id().chars(), clamp_int(minTotal), s->max_cluster_tasks);
    // Taken before any machine is read. A change reported during the walk then has a time at or
    // after map_time, and map_is_stale sees the map as old.
    const int now = static_cast<int>(Timer::now());

    std::vector<cmMachine*> machines;
    // When the server path is not already held, the scan uses take_machine_into and the machines
    // are released at the end of this method. When it is held they are only listed. The flag is
    // read once, so that taking and releasing agree.
    const bool referenced = !serverpathHeld;
    auto scanPath = [&]() {
        if (d == nullptr)
            return;
        machines.reserve(d->serverpath.count());
        d->serverpath.scan(referenced ? &take_machine_into : &list_machine_into, &machines, nullptr);
    };

    bool tooSmall = s->max_cluster_tasks < minTotal;
    // A scale-across step is still mapped when this cluster can run part of it. With a possible
    // count of 0 there is no part to map, and the step goes the short way below.
    if (tooSmall && s->max_cluster_tasks > 0 && (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS)) {
        TRACE(D_NEGOTIATE, 0, "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, we are still trying to create the vector_map since it's a scale across step.\n",
                 s->id().chars());
        tooSmall = false;
    }
    if (tooSmall) {
        TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will not be created.\n",
                 s->id().chars());
        s->max_machine_tasks.reserve(machineNumber);
        s->static_reasons += "The total resources in the cluster is not enough to run this step.\n";
        s->setMessages(s->static_reasons);
        // The vectors may be kept from an earlier map, so old bits are cleared; otherwise machines
        // of that map would still look usable.
        for (BitVector* v : s->step_vector)
            v->reset();
        scanPath();
        if (geo)
            for (cmMachine* m : machines) {
                if (static_cast<int>(s->node_qualified.size()) <= m->machine_number)
                    s->node_qualified.resize(m->machine_number + 1, -1);
                s->node_qualified[m->machine_number] = -1;
            }
        // The refusal counts as a finished map. It is not worked out again until map_is_stale
        // finds a change.
        s->map_time = now;
    } else {
        // What the map reads, counted before it is read: a change while
        // the machines are walked keeps the map from serving another step.
        const unsigned long changes = cmMachine::mapInputChanges.load();
        const int domainChanged = domain_changed_time.load();
        const int pathCount = d != nullptr ? d->serverpath.count() : 0;
        // Machine loop.
        BitVector covered(NumberOfBits);
        // Indexed by the negated code, so -1 to -9 use entries 1 to 9. A new code below -9 needs a
        // longer array, a wider test where the codes are counted, and a place in order.
        int counts[10] = {0};
        int undetermined = 0;
        // A copy to another member reads that machine only through the
        // nodes' REQUIREMENTS: without any, its lock is not taken.
        bool requirements = false;
        UiList<Node>::cursor_t rc = nullptr;
        while (Node* n = s->nodes.next(rc))
            requirements = requirements || !blank(n->requirements.chars());
        long long total = 0;
        static const int order[] = {-1, -2, -3, -5, -6, -7, -8, -9};
        const char* cls = s->className();
        Job* j = s->job();
        const bool interactive = j != nullptr && j->isInteractive();
        ShapeResults* shaped = nullptr;
        const std::string shape = map_shape(s);
        if (!shape.empty()) {
            // The store is emptied only when a new shape would take it past its bound; a shape
            // already there is still found. The clearing comes before shaped is set, as it would
            // leave that pointer dangling.
            if (shapeResults.size() >= MAX_SHAPES && shapeResults.find(shape) == shapeResults.end())
                shapeResults.clear();
            shaped = &shapeResults[shape];
            const int generation = ConfigStore::instance().generation();
            // Answers depend on the configuration through machineMode, so a new generation drops
            // both the per-machine answers and the whole map.
            if (shaped->generation != generation) {
                shaped->byMachine.clear();
                shaped->whole.valid = false;
                shaped->generation = generation;
            }
        }
        // A step's first map with nothing per machine to evaluate but its
        // shape's answers (no REQUIREMENTS) and no trace to write.
        const bool wholeMap = shaped != nullptr && create && firstMap && !requirements && !tracing();
        KeptMap* keptMap = wholeMap ? &shaped->whole : nullptr;
        // A kept whole map serves only if nothing it was built from has moved: the change count,
        // domain time, machine numbers, server path count and vector length must all be equal. The
        // machine list then stays empty, so the loop below does nothing and no references are
        // taken; the summary is still written, from the usable count and total restored here.
        if (keptMap != nullptr && keptMap->valid && keptMap->changes == changes && keptMap->domainChanged == domainChanged &&
            keptMap->machineNumber == machineNumber && keptMap->pathCount == pathCount && keptMap->bits == NumberOfBits &&
            keptMap->vectors.size() == s->step_vector.size()) {
            s->max_machine_tasks = keptMap->tasks;
            for (size_t i = 0; i < keptMap->vectors.size(); i++)
                *s->step_vector[i] = keptMap->vectors[i];
            s->machine_usable = keptMap->usable;
            total = keptMap->total;
        } else {
            s->max_machine_tasks.reserve(machineNumber);
            scanPath();
        }
        // The machines of this build: a group member off the server path
        // (marked down, a move pending) takes no copy.
        BitVector onPath(NumberOfBits);
        for (cmMachine* m : machines)
            if (m->machine_number < NumberOfBits)
                onPath.set(m->machine_number);
        bool refused = false, pending = false;
        for (cmMachine* m : machines) {
            const int mn = m->machine_number;
            // The machine got its answer as a member of an earlier machine's group. This is tested
            // before its lock is taken.
            if (covered.test(mn))
                continue;
            // Held through the evaluation and the group lookup, and released in the target loop,
            // where m is the first entry. The other members are locked only after that, so this
            // method does not hold two machine locks at once.
            m->cmLock.pr();
            TRACE(D_NEGOTIATE | D_FULLDEBUG, 0, "create_vector_map is looking at machine %s.\n", m->name.chars());
            bool evaluate = false;
            // The machine changed at or after the last map, so its bits and geometry row are
            // dropped and it is evaluated again.
            if (m->timeStamp >= s->map_time || m->change_time >= s->map_time) {
                if (geo && static_cast<int>(s->node_qualified.size()) > mn)
                    s->node_qualified[mn] = -1;
                for (BitVector* v : s->step_vector)
                    v->clear(mn);
                evaluate = true;
            } else {
                // An unchanged machine keeps its earlier answer unless the vectors are new or it
                // had 0 tasks. A kept answer is still counted below, because the usable count and
                // total start from 0 in each build.
                evaluate = create || s->recreate_step_vector != 0 || s->max_machine_tasks[mn] == 0;
            }
            if (evaluate) {
                ShapeEntry* kept = nullptr;
                if (shaped != nullptr) {
                    if (static_cast<int>(shaped->byMachine.size()) <= mn)
                        shaped->byMachine.resize(mn + 1);
                    kept = &shaped->byMachine[mn];
                    // An answer of the shape holds only if it is later than the last change to the
                    // machine and to the domain. One made at 100 is dropped by a change at 100 and
                    // stands if the change was at 99. A time of 0 marks an entry that holds no
                    // answer.
                    if (kept->at == 0 || kept->at <= m->timeStamp || kept->at <= m->change_time ||
                        kept->at <= domain_changed_time.load())
                        kept->at = 0;
                }
                for (BitVector* v : s->step_vector)
                    v->clear(mn);
                if (kept != nullptr && kept->at != 0) {
                    // evaluate_map_machine opens with this call, so a reused answer makes it too;
                    // storeMachineTasksMet is called further down in either case.
                    StepScheduleResult::setupMachineScheduleResult(m->name.chars());
                    s->max_machine_tasks[mn] = kept->result;
                    for (int i = 0; i < static_cast<int>(s->step_vector.size()); i++)
                        if (kept->nodes & (1ULL << i))
                            s->step_vector[i]->set(mn);
                } else {
                    evaluate_map_machine(s, m, perMachineMin);
                    if (kept != nullptr) {
                        // Stamped with the time the build began, so that a change during it makes
                        // the answer too old to reuse. It is stored before REQUIREMENTS are
                        // checked: these are not in the shape's key and are checked for each step
                        // on its own.
                        kept->at = now;
                        kept->result = s->max_machine_tasks[mn];
                        kept->nodes = 0;
                        for (int i = 0; i < static_cast<int>(s->step_vector.size()); i++)
                            if (s->step_vector[i]->test(mn))
                                kept->nodes |= 1ULL << i;
                    }
                }
            }
            // Targets: m, then, when m was evaluated for a step without a
            // host list, the other members of its group that are on the
            // server path of this build, neither pending nor covered.
            std::vector<cmMachine*> targets(1, m);
            cmMachineGroup* group = m->getMachineGroup();
            if (evaluate && group != nullptr && s->hostList.size() == 0) {
                // The reference and the shared lock cover the walk of the members. If m itself is
                // pending, its answer is not passed on; otherwise members that are pending,
                // already covered or off the path are left out.
                group->get_ref("broadcast vector map");
                group->lockShared(fn);
                if (group->isPending(m)) {
                    pending = true;
                } else {
                    cmMachineGroup::Iterator gi;
                    for (cmMachine* t = group->getFirstMachine(gi); t != nullptr; t = group->getNextMachine(gi)) {
                        const int tn = t->machine_number;
                        if (t != m && group->isPending(t))
                            pending = true;
                        if (t == m || group->isPending(t) || covered.test(tn) || !onPath.test(tn))
                            continue;
                        TRACE(D_NEGOTIATE, 0, "broadcast map result to machine %s\n", t->name.chars());
                        targets.push_back(t);
                    }
                }
                group->unlock(fn);
                group->rel_ref("broadcast vector map");
            }
            // The answer is copied out before the target loop, because m's own turn there may
            // replace its result with a REQUIREMENTS refusal and clear its bits. The other members
            // must start from the answer as it was before that check.
            const int copied = s->max_machine_tasks[mn];
            const int taskGeoSeq = geo && static_cast<int>(s->node_qualified.size()) > mn ? s->node_qualified[mn] : -1;
            std::vector<char> flags(s->step_vector.size());
            for (size_t i = 0; i < flags.size(); i++)
                flags[i] = s->step_vector[i]->test(mn) ? 1 : 0;
            // Every entry's machines, before and after a copy to the group.
            const bool showVectors = targets.size() > 1 && tracing() && dprintf_flag_is_set(D_FULLDEBUG, 0);
            auto vectors = [&](bool after) {
                for (size_t i = 0; i < s->step_vector.size(); i++) {
                    string bits;
                    s->step_vector[i]->toString(bits);
                    if (after)
                        dprintfx(D_FULLDEBUG, 0, "after broadcast, stepVecror[%d]: %s\n", static_cast<int>(i), bits.chars());
                    else
                        dprintfx(D_FULLDEBUG, 0, "before broadcast, stepVecror[%d]: %s\n", static_cast<int>(i),
                                 bits.chars());
                }
            };
            if (targets.size() > 1 && tracing()) {
                TRACE(D_FULLDEBUG, 0, "broadcast attr max_machine_tasks   = %d\n", copied);
                TRACE(D_FULLDEBUG, 0, "broadcast attr taskGeoSeq          = %d\n", taskGeoSeq);
                for (size_t i = 0; i < (geo ? std::min<size_t>(1, flags.size()) : flags.size()); i++)
                    TRACE(D_FULLDEBUG, 0, "broadcast attr stepVectorFlags[%d]  = %c\n", static_cast<int>(i),
                          flags[i] ? 'T' : 'F');
            }
            if (showVectors)
                vectors(false);
            const bool readsTargets = evaluate && copied > 0 && requirements;
            for (cmMachine* t : targets) {
                const int tn = t->machine_number;
                const bool locked = t == m || readsTargets;
                if (t != m && locked)
                    t->cmLock.pr();
                int result = copied;
                covered.set(tn);
                // REQUIREMENTS are checked separately on each target, since members that share m's
                // answer may still differ there. A nonzero return takes the place of the task
                // count and is handled as a refusal below.
                if (evaluate && result > 0) {
                    int req = t->checkStepRequirements(s);
                    if (req != 0)
                        result = req;
                }
                if (result < 0) {
                    refused = true;
                    if (result >= -9 && result != -4) {
                        // Only the first machine refused for a given code is named; the others are
                        // just counted. Three machines without the class give one line with the
                        // first one's name and, in the summary, "3 machines do not support job
                        // class".
                        if (counts[-result]++ == 0) {
                            switch (result) {
                            case MAP_NO_CLASS:
                                dprintfToBuf(line, D_NOHEADER, "Machine %s does not support job class %s.\n", t->name.chars(), cls);
                                break;
                            case MAP_MODE:
                                if (interactive)
                                    dprintfToBuf(line, D_NOHEADER, "Machine %s cannot run a interactive job.\n", t->name.chars());
                                else
                                    dprintfToBuf(line, D_NOHEADER, "Machine %s cannot run a batch job.\n", t->name.chars());
                                break;
                            case MAP_CONSUMABLES:
                                dprintfToBuf(line, D_NOHEADER, "Machine %s does not have enough consumable resources.\n", t->name.chars());
                                break;
                            case MAP_INITIATORS:
                                dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: not enough class initiators in job class %s.\n",
                                             t->name.chars(), cls);
                                break;
                            case MAP_AFFINITY:
                                dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: cannot meet the affinity requirement.\n", t->name.chars());
                                break;
                            case MAP_ADAPTER:
                                dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: cannot meet the adapter requirement.\n", t->name.chars());
                                break;
                            case MAP_REQ_UNDETERMINED:
                                dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: REQUIREMENTS cannot be determined.\n", t->name.chars());
                                break;
                            default:
                                dprintfToBuf(line, D_NOHEADER, "Machine %s cannot be used: REQUIREMENTS not met.\n", t->name.chars());
                                break;
                            }
                            s->static_reasons += line;
                        }
                        if (result == MAP_REQ_NOT_MET)
                            TRACE(D_NEGOTIATE, 0, "\tRequirements fails for step %s\n on machine %s\n", s->id().chars(), t->name.chars());
                        if (result == MAP_REQ_UNDETERMINED) {
                            TRACE(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s on machine %s\n",
                                     s->id().chars(), t->name.chars());
                            undetermined++;
                        }
                    } else {
                        dprintfx(D_ALWAYS, 0, "%s: Warning: machine %s max_total_tasks = %d\n", fn, t->name.chars(), result);
                    }
                }
                if (evaluate) {
                    s->max_machine_tasks[tn] = result;
                    for (size_t i = 0; i < flags.size(); i++) {
                        if (flags[i] && result > 0)
                            s->step_vector[i]->set(tn);
                        else
                            s->step_vector[i]->clear(tn);
                    }
                    if (geo) {
                        if (static_cast<int>(s->node_qualified.size()) <= tn)
                            s->node_qualified.resize(tn + 1, -1);
                        // The geometry row is passed on only with an unchanged result. A target
                        // refused by its REQUIREMENTS gets -1, for no row.
                        s->node_qualified[tn] = result == copied ? taskGeoSeq : -1;
                    }
                }
                // Each target counts by itself, so a group of 4 members with 8 tasks each adds 4
                // machines and 32 tasks.
                if (result > 0) {
                    total += result;
                    s->machine_usable++;
                    if (evaluate) {
                        TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: cm_step->max_machine_tasks[%d] = %d\n", tn, result);
                        StepScheduleResult::storeMachineTasksMet(result);
                    }
                }
                if (locked)
                    t->cmLock.v();
            }
            if (showVectors)
                vectors(true);
        }
        // Summary.
        for (int code : order) {
            int n = counts[-code];
            if (n <= 0)
                continue;
            // The noun's plural and the verb are chosen together: "1 machine does" or "3 machines
            // do", each followed by "not" in the format.
            const char* few = n == 1 ? " does" : "s do";
            const char* plural = n == 1 ? "" : "s";
            switch (code) {
            case MAP_NO_CLASS: dprintfToBuf(line, D_NOHEADER, "%d machine%s not support job class %s.\n", n, few, cls); break;
            case MAP_MODE:
                if (interactive)
                    dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot run a interactive job.\n", n, plural);
                else
                    dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot run a batch job.\n", n, plural);
                break;
            case MAP_CONSUMABLES: dprintfToBuf(line, D_NOHEADER, "%d machine%s not have enough consumable resources.\n", n, few); break;
            case MAP_INITIATORS: dprintfToBuf(line, D_NOHEADER, "%d machine%s not have enough initiators for class %s.\n", n, few, cls); break;
            case MAP_AFFINITY: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot meet the affinity requirement.\n", n, plural); break;
            case MAP_ADAPTER: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot meet the adapter requirement.\n", n, plural); break;
            case MAP_REQ_UNDETERMINED: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", n, plural); break;
            default: dprintfToBuf(line, D_NOHEADER, "%d machine%s cannot be used: REQUIREMENTS not met.\n", n, plural); break;
            }
            s->static_reasons += line;
        }
        if (s->machine_usable > 0) {
            // The total is capped by what the cluster can run at all: 40 tasks summed over the
            // machines with a cluster bound of 32 is reported as 32.
            line = FiguresLine()
                       .figure(s->machine_usable)
                       .text(s->machine_usable == 1 ? " machine" : " machines")
                       .text(" can run at least ")
                       .figure(perMachineMin)
                       .text(" tasks per machine, ")
                       .figure(clamp_int(std::min<long long>(total, s->max_cluster_tasks)))
                       .text(" tasks total.\n")
                       .chars();
        } else {
            line = "No machine can be used to run this job step.\n";
        }
        s->static_reasons += line;
        // While REQUIREMENTS are undetermined on some machine, the map gets time 0. Any domain
        // time from 0 up then makes it stale, and the next build finds the machines changed since
        // and asks again.
        s->map_time = undetermined > 0 ? 0 : now;
        // The list is empty when the kept map was used, so that map is not stored over itself.
        if (keptMap != nullptr && !machines.empty()) {
            // Built afresh: kept for the next step when no machine was
            // refused (no reason names one) and no member was pending.
            keptMap->valid = !refused && !pending && undetermined == 0;
            if (keptMap->valid) {
                // The counters read before the walk are stored, not their present values. If
                // something changed while the machines were read, the comparison for the next step
                // fails and the map is built again.
                keptMap->changes = changes;
                keptMap->domainChanged = domainChanged;
                keptMap->machineNumber = machineNumber;
                keptMap->pathCount = pathCount;
                keptMap->bits = NumberOfBits;
                keptMap->tasks = s->max_machine_tasks;
                // The vectors are kept as copies, because the step deletes its own when they are
                // made afresh.
                keptMap->vectors.clear();
                for (BitVector* v : s->step_vector)
                    keptMap->vectors.push_back(*v);
                keptMap->usable = s->machine_usable;
                keptMap->total = total;
            }
        }
    }
    // Tail.
    for (size_t i = 0; tracing() && i < s->step_vector.size(); i++) {
        string bits;
        s->step_vector[i]->toString(bits);
        TRACE(D_NEGOTIATE, D_RESERVATION_HI, "AR: Step %s vector[%d]: %s\n", s->id().chars(), static_cast<int>(i), bits.chars());
    }
    if (tracing() && s->taskGeometryCount > 0) {
        TRACE(D_NEGOTIATE, 0, "Step %s node_qualified array:\n", s->id().chars());
        string line;
        for (int mn = 0; mn < s->map_length; mn++) {
            const int q = mn < static_cast<int>(s->node_qualified.size()) ? s->node_qualified[mn] : -1;
            line.sprintf(mn + 1 < s->map_length ? "%d " : "%d \n", q);
            TRACE(D_NEGOTIATE | D_NOHEADER, 0, "%s", line.chars());
        }
    }
    s->static_reasons.share();
    TRACE(D_NEGOTIATE, 0, "step machine_usable = %d\n", s->machine_usable);
    TRACE(D_NEGOTIATE, 0, "step %s static_reasons:\n%s\n", s->id().chars(), s->static_reasons.chars());
    // Reset only now, since both the choice to make new vectors and the choice to evaluate a
    // machine read it during the build. Left set, it would keep map_is_stale true.
    if (s->recreate_step_vector > 0) {
        s->recreate_step_vector = 0;
        TRACE(D_NEGOTIATE, 0, "Resetting recreate_step_vector to 0\n");
    }
    // The machines are let go after their last use. The one earlier return comes before the scan,
    // so nothing is left referenced there.
    if (referenced)
        for (cmMachine* m : machines)
            m->rel_ref(fn);
    TRACE(0, D_PERF_HI, "do_create_vector_map: Exiting(%d)\n", __LINE__);
}
