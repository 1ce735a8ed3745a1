// Nodes of a step.
#include "records/job/node.h"

#include <cstring>

#include "foundation/objects/attributed_list.h"
#include "records/machine/kw_machine.h"
#include "records/job/task.h"
#include "records/machine/node_machine_usage.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
struct RegisterNode {
    RegisterNode() { context_factory().add_context_allocator(KWT_NODE, Node::createNew); }
} registerNode;
}  // namespace

Node::Node()
    : minInstances(1), maxInstances(1), hostIndex(-1) {}

Node::~Node() {
    while (Task* t = tasks.delete_first())
        t->rel_ref(nullptr);
}

NodeMachineUsage* Node::machineUsage(KwMachine& m) {
    AttributedList<KwMachine, NodeMachineUsage>::cursor_t cur = nullptr;
    return machines.isSet() && machines.make().find(m, cur) && cur ? cur->elem->attribute : nullptr;
}

NodeMachineUsage* Node::addMachine(KwMachine& m) {
    if (NodeMachineUsage* u = machineUsage(m))
        return u;
    NodeMachineUsage* u = new NodeMachineUsage();
    AttributedList<KwMachine, NodeMachineUsage>::cursor_t cur = nullptr;
    machines.make().add(m, u, cur);
    return u;
}

int Node::removeMachine(KwMachine& m) {
    AttributedList<KwMachine, NodeMachineUsage>::cursor_t cur = nullptr;
    if (!machines.isSet() || !machines.make().find(m, cur) || !cur)
        return 0;
    AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation* a = cur->elem;
    machines.make().associations.delete_next(cur);
    delete a;
    return 1;
}

AttributedList<KwMachine, NodeMachineUsage>& Node::machineList() { return machines.make(); }

int Node::machineCount() const { return machines->associations.count; }

void Node::addTask(Task* t) {
    if (!t)
        return;
    t->get_ref(nullptr);
    tasks.insert_last(t);
}

int Node::initiatorCount(int withMaster) {
    int n = 0;
    UiList<Task>::cursor_t cur = nullptr;
    for (Task* t = tasks.next(cur); t; t = tasks.next(cur))
        if (withMaster || !t->isMaster())
            n += t->numTasks;
    return n;
}

Task* Node::getTask(const char* taskName) {
    UiList<Task>::cursor_t cur = nullptr;
    for (Task* t = tasks.next(cur); t; t = tasks.next(cur))
        if (taskName && strcmp(t->name.chars(), taskName) == 0)
            return t;
    return nullptr;
}

void Node::addResourceReq(const char* n, long long amount) { resource_list_set(resourceNames.list(), resourceCounts.list(), n, amount, 1); }

long long Node::resourceReq(const char* n) const { return resource_list_get(resourceNames, resourceCounts, n, 1); }

void Node::clearResourceReqs() {
    resourceNames.clear();
    resourceCounts.clear();
}

string& Node::format(string& out) {
    out.sprintf("Node %s: min %d max %d tasks %d initiators %d", name.chars(), minInstances, maxInstances,
                taskCount(), initiatorCount(0));
    return out;
}

void Node::visit(jobcodec::FieldIO& io) {
    io.item(JS_NODE_NAME, name);
    io.item(JS_NODE_MIN, minInstances);
    io.item(JS_NODE_MAX, maxInstances);
    io.item(JS_NODE_PREFERENCES, preferences);
    io.item(JS_NODE_REQUIREMENTS, requirements);
    io.item(JS_NODE_HOST_INDEX, hostIndex);
    io.item(JS_NODE_VIRTUAL_NAME, virtualName);
    io.records(JS_NODE_TASKS, tasks);
    io.item(JS_NODE_RESOURCE_NAMES, resourceNames);
    io.item(JS_NODE_RESOURCE_COUNTS, resourceCounts);
    // The machine list travels when the node has machines (start orders,
    // query answers); never into the job queue file or the history.
    if (io.mode != jobcodec::FieldIO::ENCODE || machineCount() > 0)
        io.record(JS_NODE_MACHINES, machines, jobcodec::S_NO_STORE);
}
JOBCODEC_DEFINE(Node)

// Requirement names and amounts are paired by index.
int Node::verify_content() { return resourceNames.size() == resourceCounts.size(); }
