// One cluster's offer or share of a scale-across step: when it starts (an
// offset in seconds from the exchange's reference time) and, per node set,
// how many nodes run how many tasks each. A local cluster builds one from
// its placement (createMap) and reduces its saved placement to the share
// the main cluster assigned (trim). The records travel only in the fast
// form; they are reference counted, and the lists of entries count
// references without owning them.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_RESOURCE_ALLOCATION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_RESOURCE_ALLOCATION_H

#include "foundation/containers/simple_vector.h"
#include "foundation/objects/context.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/kw_type.h"

class Accumulator;
class Machine_Allocation;
class cmStep;

class TaskAllocation : public Context {
public:
    ~TaskAllocation() override {}
    KW_Type sub_type() const override { return KWT_TASK_ALLOCATION; }
    const char* type_name() const override { return "TaskAllocation"; }
    int encode(KwStream&) override { return 0; }
    int routeFastPath(KwStream&) override { return 1; }
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    virtual Element* key() { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
    static Context* createNew() { return new TaskAllocation(); }
};

class TaskNodeAllocation : public TaskAllocation {
public:
    TaskNodeAllocation() : _node_count(0), _tasks_per_node(0), _node_set_id(0), _machine_allocations(0, 5) {}
    // Releases the machines it holds.
    ~TaskNodeAllocation() override;
    KW_Type sub_type() const override { return KWT_TASK_NODE_ALLOCATION; }
    const char* type_name() const override { return "TaskNodeAllocation"; }
    int encode(KwStream&) override { return 0; }
    // Node count, tasks per node, node set.
    int routeFastPath(KwStream& s) override;
    static Context* createNew() { return new TaskNodeAllocation(); }

    int _node_count;
    int _tasks_per_node;
    int _node_set_id;
    // The local machines of the node set, one reference each; never sent.
    SimpleVector<Machine_Allocation*> _machine_allocations;
};

class MetaResourceAllocation : public Context {
public:
    MetaResourceAllocation();
    KW_Type sub_type() const override { return KWT_META_RESOURCE_ALLOCATION; }
    const char* type_name() const override { return "MetaResourceAllocation"; }
    int encode(KwStream&) override { return 0; }
    // Start delta, index delta, then the entries as a fast-form list (the
    // list is emptied before a read).
    int routeFastPath(KwStream& s) override;
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    virtual Element* key() { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
    static Context* createNew() { return new MetaResourceAllocation(); }

    // Sum of nodes times tasks per node over the node-set entries.
    int computeTotalTasks();
    // Sum of nodes over the node-set entries.
    int getNodeCount();
    // The text form for debug listings; prefix is extended by a tab and
    // ">>>" for the entry lines (callers pass a scratch string).
    string& format(string& out, string& prefix);

    // The record of a local placement: this cluster's name, no offsets,
    // the machines grouped by task count (node set = task count) in the
    // order each count first occurs. Attached to the placement. Null for a
    // step that names hosts or has a task geometry.
    static MetaResourceAllocation* createMap(cmStep* step, Accumulator* placement);
    // On a share the main cluster assigned: a new placement holding only
    // the assigned machines, taken from the record createMap attached to
    // the saved placement. Null for a step that names hosts or has a task
    // geometry, or a saved placement without a record.
    Accumulator* trim(cmStep* step, Accumulator* saved);

    int _start_time_delta;
    int _index_start_time_delta;
    string _cluster_name;   // never sent
    ContextList<TaskAllocation> _task_allocations;

    // The node-set entry of the position (0 first) or null, walking as the
    // records do: a plain TaskAllocation ends the walk.
    TaskNodeAllocation* nodeSet(int position);

private:
    // The sum of the term over the node-set entries (others skipped).
    int sumNodeSets(int (*term)(const TaskNodeAllocation&));
};

#endif
