// Small pieces of the scale-across record tests: memory round trips, node
// sets, small steps and placements of named machines.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_RECORDS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_RECORDS_H

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "foundation/wire/kw_stream.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "model/cm_machine.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace sa_records {

// What an encoding routine wrote to a memory stream, for a peer at version.
inline std::vector<unsigned char> written(const std::function<int(KwStream&)>& route, int peer = 0)
{
    datum d{nullptr, 0};
    {
        KwStream s(&d, XDR_ENCODE);
        s.setPeerVersion(peer);
        s.listUpdateMode = 1;
        route(s);
    }
    std::vector<unsigned char> out((unsigned char*)d.dptr, (unsigned char*)d.dptr + d.dsize);
    free(d.dptr);
    return out;
}

// Runs a decoding routine over the bytes; its result.
inline int readBack(const std::vector<unsigned char>& bytes, const std::function<int(KwStream&)>& route,
                    int peer = 0)
{
    datum d{(char*)malloc(bytes.size() + 1), (int)bytes.size()};
    memcpy(d.dptr, bytes.data(), bytes.size());
    int ok;
    {
        KwStream s(&d, XDR_DECODE);
        s.setPeerVersion(peer);
        ok = route(s);
    }
    free(d.dptr);
    return ok;
}

// The bytes as XDR ints.
inline std::vector<int> asInts(const std::vector<unsigned char>& bytes)
{
    std::vector<int> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t n;
        memcpy(&n, &bytes[i], 4);
        out.push_back((int)ntohl(n));
    }
    return out;
}

inline TaskNodeAllocation* nodeSet(MetaResourceAllocation& r, int nodes, int tasks, int set)
{
    TaskNodeAllocation* t = new TaskNodeAllocation();
    t->_node_count = nodes;
    t->_tasks_per_node = tasks;
    t->_node_set_id = set;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    r._task_allocations.insert_last(t, cur);
    return t;
}

inline Node* node_of(int tasks)
{
    Task* t = new Task();
    t->numTasks = tasks;
    Node* n = new Node();
    n->addTask(t);
    n->minInstances = n->maxInstances = 1;
    return n;
}

// A step of nodes with those tasks per instance, blocking as given.
inline cmStep* step_of(std::initializer_list<int> nodeTasks, int blocking)
{
    cmStep* s = new cmStep();
    for (int t : nodeTasks)
        s->addNode(node_of(t));
    s->stepVars(new StepVars());
    s->stepVars()->blocking = blocking;
    s->get_ref("test");
    return s;
}

// An order sink for cmMachine::orderSink that keeps the job map orders
// (a reference each, for the test to release) and drops the rest.
inline std::vector<SendJobMapOutboundTransaction*>& sentJobMaps()
{
    static std::vector<SendJobMapOutboundTransaction*> sent;
    return sent;
}
inline int noteJobMap(cmMachine&, OutboundTransAction* t)
{
    if (auto* s = dynamic_cast<SendJobMapOutboundTransaction*>(t)) {
        s->get_ref("test");
        sentJobMaps().push_back(s);
    } else {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
    return 1;
}

}  // namespace sa_records

#endif
