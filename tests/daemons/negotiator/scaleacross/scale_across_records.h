// Small pieces of the scale-across record tests: memory round trips, node
// sets, small steps and placements of named machines.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_RECORDS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_RECORDS_H

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "backfill_steps.h"
#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/hard.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace sa_records {

// A cluster of the set whose central manager is cm.<name>, with the
// flags given; the caller holds one reference.
inline KwMCluster* mcluster(const char* name, int flags)
{
    KwMCluster* c = new KwMCluster();
    c->name = name;
    c->cmName = (std::string("cm.") + name).c_str();
    c->get_ref("test");
    c->setFlagBits(~0, flags);
    return c;
}

// The cycle's plan opened as the backfill cycle opens it (serverpath and
// Update Queues held, the inventory taken, V0 current) and closed again.
inline void open_plan(cm& d, Hard& hard)
{
    long now = Timer::now();
    int freeMachines = 0, freeDstg = 0, domains = 1;
    d.serverpathLock.p();
    d.queuesLock().p();
    hard.initializeResources(now, freeMachines, freeDstg, domains, false, nullptr);
    virtual_spaces().setCurrentRange(0, 0);
}
inline void close_plan(cm& d)
{
    d.queuesLock().v();
    d.serverpathLock.v();
}

// A scale-across step of the job in class c1: instances one-task
// instances, its scale-across record made, its user, group and class
// records those of the daemon object; the caller holds one reference.
inline cmStep* scale_across_step(cm& d, cmJob* job, int instances)
{
    cmStep* s = backfill_steps::one_task_step(job, "c1", 0);
    s->firstNode()->minInstances = s->firstNode()->maxInstances = instances;
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    s->user_rec = d.do_get_user("unknown");
    s->group_rec = d.do_get_group("No_Group");
    s->class_rec = d.do_get_class(s->className());
    s->uclass_rec = s->user_rec->get_uclass(s->class_rec);
    s->gclass_rec = s->group_rec->get_gclass(s->class_rec);
    s->get_ref("test");
    return s;
}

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
