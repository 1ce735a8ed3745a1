/*
 * Turns a local placement into node sets that can be sent to another cluster, and later turns the
 * share that comes back into a placement. createMap groups the placed machines by task count and
 * keeps a reference to each beside the counts. routeFastPath carries the counts alone, so trim,
 * which runs on a received share, has to look the machines up in the record left on the saved
 * placement. The node set id joins the two and must come back unchanged. trim takes machines out
 * of that record, so each call leaves fewer for a later one.
 */
#include "scaleacross/meta_resource_allocation.h"

#include "scaleacross/meta_route.h"
#include "scheduler/accumulator.h"
#include "scheduler/machine_allocation.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

namespace {

// The range test runs only on decoding, so a value being sent goes out as it is. A refused value
// turns a successful route into a failure, and the && chain in the caller then stops at that
// field.
int routeCount(KwStream& s, int& v, const char* name, KW_Specification spec, const char* fn)
{
    int ok = s.route(v);
    // A count below 0 is no count: the record is refused.
    if (ok && s.decoding() && v < 0)
        ok = 0;
    return metaroute::logged(ok, name, spec, fn);
}

// Works as routeCount does, with the range 0 to 999999999. The value 1000000000 is therefore
// refused on reading.
int routeDelta(KwStream& s, int& v, const char* name, KW_Specification spec, const char* fn)
{
    int ok = s.route(v);
    if (ok && s.decoding() && !metaroute::deltaInRange(v))
        ok = 0;
    return metaroute::logged(ok, name, spec, fn);
}

// A step without StepVars counts as not blocking, the same reading that schedule_step takes.
int blockingOf(cmStep* step)
{
    StepVars* v = step->stepVars();
    return v != nullptr ? v->blocking : 0;
}

// Scale-across placement supports neither host lists nor task geometries;
// job submission and modification refuse such steps.
int placeableAcross(cmStep* step)
{
    if (step->hostList.size() == 0 && step->taskGeometryCount <= 0)
        return 1;
    dprintfx(D_ALWAYS, 0, "SHOULD NOT COME HERE in 14Q: phase 1 scale across support\n");
    return 0;
}

// Position 0 gives the first node. A step with too few nodes gives null, so the caller has to test
// the result.
Node* nodeAt(cmStep* step, int position)
{
    UiList<Node>::cursor_t cur = nullptr;
    Node* n = step->nodes.next(cur);
    for (int i = 0; n != nullptr && i < position; i++)
        n = step->nodes.next(cur);
    return n;
}

}  // namespace

// Gives back the reference createMap took for each machine. Machines that trim has moved out of
// the vector are no longer reached here.
TaskNodeAllocation::~TaskNodeAllocation()
{
    for (int i = 0; i < _machine_allocations.size(); i++)
        _machine_allocations[i]->rel_ref("virtual TaskNodeAllocation::~TaskNodeAllocation()");
}

int TaskNodeAllocation::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int TaskNodeAllocation::routeFastPath(KwStream&)";
    // The order of these calls is the layout of the record, so sender and receiver must keep the
    // same one. The chain ends at the first failure, because the fields after it could not be read
    // from the right place.
    return routeCount(s, _node_count, "_node_count", KWS_TASKNODEALLOCATION_NODE_COUNT, fn) &&
           routeCount(s, _tasks_per_node, "_tasks_per_node", KWS_TASKNODEALLOCATION_TASKS_PER_NODE, fn) &&
           metaroute::logged(s.route(_node_set_id), "_node_set_id", KWS_TASKNODEALLOCATION_NODE_SET_ID, fn);
}

MetaResourceAllocation::MetaResourceAllocation() : _start_time_delta(0), _index_start_time_delta(0) {}

int MetaResourceAllocation::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int MetaResourceAllocation::routeFastPath(KwStream&)";
    // Without this, a record decoded into a second time could keep its old entries, and the task
    // and node sums would count both sets.
    if (s.decoding())
        _task_allocations.clearList();
    if (!routeDelta(s, _start_time_delta, "_start_time_delta", KWS_METARESOURCEALLOCATION_START_TIME_DELTA, fn) ||
        !routeDelta(s, _index_start_time_delta, "_index_start_time_delta",
                    KWS_METARESOURCEALLOCATION_INDEX_START_TIME_DELTA, fn))
        return 0;
    // Written or read in the list's fast form; any other direction fails.
    return metaroute::logged(_task_allocations.routeFastPath(s), "_task_allocations", KWS_METARESOURCEALLOCATION_TASK_ALLOCATIONS, fn);
}

// Starts from the head on each call, so a loop over positions takes quadratic time but stays
// correct while createMap appends entries between calls. A position past the end gives null, which
// is how the callers' loops stop.
TaskNodeAllocation* MetaResourceAllocation::nodeSet(int position)
{
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    for (int i = 0;; i++) {
        TaskNodeAllocation* t = dynamic_cast<TaskNodeAllocation*>(_task_allocations.list.next(cur));
        if (t == nullptr || i == position)
            return t;
    }
}

// Unlike nodeSet, this goes on past a plain TaskAllocation, so the two can disagree on a mixed
// list. An empty list gives 0.
int MetaResourceAllocation::sumNodeSets(int (*term)(const TaskNodeAllocation&))
{
    int total = 0;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    while (TaskAllocation* a = _task_allocations.list.next(cur))
        if (TaskNodeAllocation* t = dynamic_cast<TaskNodeAllocation*>(a))
            total += term(*t);
    return total;
}

// Entries of 3 nodes with 4 tasks and 2 nodes with 8 tasks give 12 + 16 = 28. MetaScheduler orders
// the offers by this sum.
int MetaResourceAllocation::computeTotalTasks()
{
    return sumNodeSets([](const TaskNodeAllocation& t) { return t._node_count * t._tasks_per_node; });
}

int MetaResourceAllocation::getNodeCount()
{
    return sumNodeSets([](const TaskNodeAllocation& t) { return t._node_count; });
}

string& MetaResourceAllocation::format(string& out, string& prefix)
{
    // out is overwritten from prefix here and prefix grows further down, so the two must be
    // different strings.
    out = prefix;
    out += ">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n";
    auto line = [&](const char* label, const string& value) {
        out += prefix;
        out += label;
        out += value;
        out += "\n";
    };
    line("Cluster Name          = ", _cluster_name);
    line("Start time            = ", string(_start_time_delta));
    line("Index start time      = ", string(_index_start_time_delta));
    prefix += "\t>>>";
    for (int k = 0; TaskNodeAllocation* t = nodeSet(k); k++) {
        line("NodeSetId    = ", string(t->_node_set_id));
        line("TasksPerNode = ", string(t->_tasks_per_node));
        line("NodeCount    = ", string(t->_node_count));
        for (int j = 0; j < t->_machine_allocations.size(); j++) {
            out += "\t";
            out += prefix;
            out += ">> [";
            out += string(j + 1);
            out += "] \"";
            cmMachine* m = t->_machine_allocations[j]->machine;
            out += m != nullptr ? m->name : string("");
            out += "\" <<\n";
        }
        out += "\n";
    }
    return out;
}

// With blocking set, machines that were given 4, 2 and 4 tasks become two entries: node set 4 with
// 2 nodes, then node set 2 with 1 node.
MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep* step, Accumulator* placement)
{
    static const char* const fn = "static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)";
    if (!placeableAcross(step))
        return nullptr;
    const int blocking = blockingOf(step);
    MetaResourceAllocation* r = new MetaResourceAllocation();
    if (KwConfig::this_cluster != nullptr) {
        if (KwMCluster* mc = KwConfig::this_cluster->getMCluster()) {
            r->_cluster_name = mc->name;
            // The cluster object is held by a reference until its name has been taken.
            mc->rel_ref(fn);
        }
    }
    UiList<Node>::cursor_t ncur = nullptr;
    int i = 0;
    // Requirements and run lists advance together: run_list[i] holds the machines placed for
    // requirement i. The walk ends with the shorter of the two.
    for (Node* n = step->nodes.next(ncur); n != nullptr && i < (int)placement->run_list.size();
         n = step->nodes.next(ncur), i++) {
        // Without blocking, one requirement gives all its machines the same task count. With
        // blocking the count differs by machine and is read from each one in the loop.
        int tasks = blocking == 0 ? n->initiatorCount(0) : 0;
        UiList<Machine_Allocation>::cursor_t acur = nullptr;
        while (Machine_Allocation* a = placement->run_list[i].next(acur)) {
            if (blocking != 0)
                tasks = a->num_tasks;
            dprintfx(D_FULLDEBUG, 0, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", fn, i,
                     a->machine != nullptr ? a->machine->name.chars() : "", tasks);
            TaskNodeAllocation* entry = nullptr;
            // A null entry after this search means the count is new. Two requirements with the
            // same task count share one entry.
            for (int k = 0; (entry = r->nodeSet(k)) != nullptr; k++)
                if (entry->_tasks_per_node == tasks)
                    break;
            if (entry == nullptr) {
                entry = new TaskNodeAllocation();
                entry->_tasks_per_node = tasks;
                entry->_node_set_id = tasks;
                UiList<TaskAllocation>::cursor_t tcur = nullptr;
                r->_task_allocations.insert_last(entry, tcur);
            }
            // Keeps the machine alive for a later trim. The vector and _node_count grow together,
            // so the count sent out equals the number of machines held.
            a->get_ref(fn);
            entry->_machine_allocations.insert(a);
            entry->_node_count++;
        }
    }
    placement->setMetaResourceAllocation(r);
    return r;
}

// The share itself has counts but no machines; the record on the saved placement supplies them. An
// entry that cannot be matched or filled is logged and left out, so the result can hold fewer
// nodes than the share names.
Accumulator* MetaResourceAllocation::trim(cmStep* step, Accumulator* saved)
{
    if (!placeableAcross(step))
        return nullptr;
    MetaResourceAllocation* original = saved->meta_allocation;
    if (original == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: %s: the saved placement of step %s carries no allocation record.\n",
                 "Accumulator* MetaResourceAllocation::trim(cmStep*, Accumulator*)", step->id().chars());
        return nullptr;
    }
    const int blocking = blockingOf(step);
    // A total of 0 is taken as not yet worked out, and the value computed here stays on the step.
    if (step->totalTasks == 0)
        step->totalTasks = step->initiatorCount();
    Accumulator* result = new Accumulator(step->totalTasks);
    result->fabric = saved->fabric;
    // Counting starts at 0 and grows with each machine picked up, so the total follows what was
    // really taken.
    result->setTaskCount(0);
    Node* first = nodeAt(step, 0);
    const int firstTasks = first != nullptr ? first->initiatorCount(0) : 0;
    for (int k = 0; TaskNodeAllocation* e = nodeSet(k); k++) {
        TaskNodeAllocation* o = nullptr;
        for (int m = 0; (o = original->nodeSet(m)) != nullptr; m++)
            if (o->_node_set_id == e->_node_set_id)
                break;
        if (o == nullptr) {
            dprintfx(D_FULLDEBUG, 0, "SA: CONFUSED! We did not find required node_set_id!\n");
            continue;
        }
        // A share can name one node set more than once, and each entry draws on what the earlier
        // ones left. From 5 machines, entries of 2 and 3 nodes take all five; a further entry of 1
        // node is skipped.
        if (o->_machine_allocations.size() < e->_node_count) {
            dprintfx(D_FULLDEBUG, 0,
                     "SA: CONFUSED! We did not find sufficient machine for node set id[%d], req[%d], has[%d]!\n",
                     e->_node_set_id, e->_node_count, o->_machine_allocations.size());
            continue;
        }
        // The task count tells which requirement an entry serves. If the first requirement has 4
        // tasks per node, an entry with 4 goes to run list 0 and one with 2 to run list 1. A
        // blocking step is split on a single requirement, so list 0 takes everything.
        size_t target = (blocking != 0 || e->_tasks_per_node == firstTasks) ? 0 : 1;
        if (target >= result->run_list.size())
            target = 0;
        for (int c = 0; c < e->_node_count; c++) {
            Machine_Allocation* a = o->_machine_allocations[0];
            // Removing the machine at once keeps it from being picked again by this entry or by a
            // later one of the same node set.
            o->_machine_allocations.remove(0);
            dprintfx(D_FULLDEBUG, 0, "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n",
                     a->machine != nullptr ? a->machine->name.chars() : "", e->_node_set_id);
            // Under blocking the share may give a node fewer tasks than the local placement did,
            // so the machine's own count is rewritten before it is added to the total.
            if (blocking != 0)
                a->num_tasks = e->_tasks_per_node;
            result->run_list[target].insert_last(a);
            result->incrementTaskCount(a->num_tasks);
        }
    }
    // The requirement states of a second node requirement that only the
    // share fills are not copied over from the first: nodes and tasks keep
    // no per-space requirement states here (the consumable resolver reads
    // the requirements afresh for every node it resolves).
    result->setMetaResourceAllocation(this);
    return result;
}
