// The main cluster M of a scale-across set with two local clusters, A and
// B, whose central managers are scripted: what M queues to cm.A or cm.B is
// recorded (the order's kind and proposed deltas), and the script's answer
// is filed for the step at once, as the receiver of command 172 files it.
// One scale-across step of one node of one-task instances, distributed
// to A and B, with the cycle's planning spaces open.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_SCALEACROSS_SCRIPTED_LOCALS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_SCALEACROSS_SCRIPTED_LOCALS_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backfill_steps.h"
#include "cm/cm.h"
#include "counted_outbound_queue.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/outbound_queue.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scale_across_records.h"
#include "scheduler/hard.h"
#include "scheduler/top_dog.h"

namespace scripted_locals {

// One order a local central manager was sent: its cluster, the nested
// order's class and, for a placement order, its proposed deltas.
struct Sent {
    std::string cluster;
    std::string kind;
    std::vector<int> deltas;
};

// The local's answer to an order (null: it stays silent).
typedef std::function<MetaResponse*(const std::string& cluster, MetaData* order)> Script;

struct World {
    std::vector<Sent> sent;
    std::vector<OutboundTransAction*> held;
    std::map<std::string, KwMCluster*> byHost;
    Script script;
    cmStep* step = nullptr;
};

inline World& world()
{
    static World w;
    return w;
}

// Files the answer for the step as the receiver does: the message with its
// source cluster queued, the cluster's entry posted.
inline void file(cmStep* s, KwMCluster* from, MetaResponse* r)
{
    r->_step_id = s->id();
    r->get_ref("test");
    r->setSourceCluster(from);
    traced_write_lock(s->_scale_across_lock, "test", "_scale_across_lock");
    s->getScaleAcross().queueMetaData(r);
    s->getScaleAcross()._order_states.post(from);
    traced_release(s->_scale_across_lock, "test", "_scale_across_lock");
    r->rel_ref("test");
}

class ScriptedQueue : public CountedOutboundQueue {
public:
    explicit ScriptedQueue(const char* h) : host(h) {}
    int enQueue(OutboundTransAction* t, Machine*) override
    {
        World& w = world();
        t->get_ref("test");
        w.held.push_back(t);
        MetaOutboundTransaction* m = dynamic_cast<MetaOutboundTransaction*>(t);
        KwMCluster* c = w.byHost.count(host) ? w.byHost[host] : nullptr;
        std::vector<MetaResponse*> answers;
        ContextList<MetaData>::cursor_t cur = nullptr;
        while (MetaData* x = m != nullptr ? m->_list.list.next(cur) : nullptr) {
            MetaOrderForScheduling* wr = dynamic_cast<MetaOrderForScheduling*>(x);
            MetaData* order = wr != nullptr && wr->_meta_data != nullptr ? wr->_meta_data : x;
            Sent s{c != nullptr ? c->name.chars() : host, order->type_name(), {}};
            if (MetaOrderScheduleMaxSubStep* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(order))
                for (int i = 0; i < o->_proposed_start_time_deltas.size(); i++)
                    s.deltas.push_back(o->_proposed_start_time_deltas[i]);
            w.sent.push_back(s);
            if (w.script && c != nullptr && w.step != nullptr)
                if (MetaResponse* r = w.script(s.cluster, order))
                    answers.push_back(r);
        }
        for (MetaResponse* r : answers) {
            // A synchronize answer goes to the cycle's table, as received.
            if (dynamic_cast<MetaResponseSynchronize*>(r) != nullptr) {
                r->get_ref("test");
                MetaInboundTransaction::file(r, c);
                r->rel_ref("test");
            } else {
                file(w.step, c, r);
            }
        }
        return 1;
    }
    std::string host;
};

inline OutboundQueue* scripted_queue(const char* host, const char*, int, SocketType) { return new ScriptedQueue(host); }

// A share of nodes one-task nodes at a start delta.
inline MetaResourceAllocation* share(int delta, int nodes)
{
    MetaResourceAllocation* a = new MetaResourceAllocation();
    a->_start_time_delta = delta;
    a->_index_start_time_delta = delta;
    if (nodes > 0)
        sa_records::nodeSet(*a, nodes, 1, 1);
    return a;
}

// A placement answer: per proposed delta (0 when none is proposed) the
// nodes the table gives the cluster at that delta (absent: nothing).
inline MetaResponse* offers(MetaData* order, const std::map<int, int>& nodesAt)
{
    MetaOrderScheduleMaxSubStep* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(order);
    if (o == nullptr)
        return nullptr;
    MetaResponseMaxSubStep* r = new MetaResponseMaxSubStep();
    std::vector<int> deltas;
    for (int i = 0; i < o->_proposed_start_time_deltas.size(); i++)
        deltas.push_back(o->_proposed_start_time_deltas[i]);
    for (int d : deltas) {
        auto it = nodesAt.find(d);
        if (it == nodesAt.end())
            continue;
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        r->_max_sub_steps.insert_last(share(d, it->second), cur);
    }
    return r;
}

inline MetaResponseSchedulingAid* aid(std::vector<int> releases, std::vector<int> consumes, int flags = 0)
{
    MetaResponseSchedulingAid* a = new MetaResponseSchedulingAid();
    for (int r : releases)
        a->_resource_release_time_deltas.insert(r);
    for (int c : consumes)
        a->_resource_consume_time_deltas.insert(c);
    a->_flags = flags;
    return a;
}

inline cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class MainWithScriptedLocals : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        savedScheduler = d.scheduler;
        d.scheduler = &hard;
        savedQueue = OutboundQueue::makePortQueue;
        OutboundQueue::makePortQueue = &scripted_queue;
        log.reset(new TempLogFile("vorax-sa-main", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, D_PERF_DETAIL_HI));
        configure(admin);
        savedCluster = KwConfig::this_cluster;
        register_meta_allocators();
        here.scale_across_enabled = 1;
        here.scale_across_timeout = 300;
        here.multiclusterIndicator = 1;
        self = cluster("M", KwMCluster::SCALE_ACROSS_MAIN | KwMCluster::CLUSTER_UP);
        A = cluster("A", KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN);
        B = cluster("B", KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN);
        here.setLocalMCluster(self);
        KwConfig::this_cluster = &here;
        d.maxTopDogs = 5;
        World& w = world();
        w.byHost["cm.A"] = A;
        w.byHost["cm.B"] = B;
        locals = {A, B};
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        World& w = world();
        w.script = nullptr;
        w.step = nullptr;
        close_plan();
        for (OutboundTransAction* t : w.held)
            t->rel_ref("test");
        w.held.clear();
        w.sent.clear();
        w.byHost.clear();
        for (cmStep* s : steps) {
            if (s->topDog != nullptr) {
                TopDog* td = s->topDog;
                td->removeUsage();
                delete td;
            }
            s->getScaleAcross()._timer.cancel();
            s->removeMachines();
            s->rel_ref("test");
        }
        if (job)
            job->rel_ref("test");
        job = nullptr;
        steps.clear();
        here.setLocalMCluster(nullptr);
        for (KwMCluster* c : {self, A, B})
            c->rel_ref("test");
        KwConfig::this_cluster = savedCluster;
        OutboundQueue::makePortQueue = savedQueue;
        d.scheduler = savedScheduler;
        log.reset();
    }

    static KwMCluster* cluster(const char* name, int flags) { return sa_records::mcluster(name, flags); }
    static void configure(const std::string& admin)
    {
        std::string path = make_temp_file("vorax-sa-main-config");
        std::string adminPath = make_temp_file("vorax-sa-main-admin");
        { std::ofstream(adminPath) << admin; }
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << adminPath << "\n"; }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
        unlink(adminPath.c_str());
    }

    // The step of instances one-task instances, distributed to A and B,
    // then the cycle's inventory.
    cmStep* open(int instances)
    {
        cm& d = daemon_object();
        job = new cmJob("sa-main.schedd.1");
        job->get_ref("test");
        job->scheddHost(string("sa-main.schedd"));
        cmStep* s = sa_records::scale_across_step(d, job, instances);
        steps.push_back(s);
        for (KwMCluster* c : locals)
            s->getScaleAcross()._distribution_states.state(c, ScaleAcross::RECEIVED);
        world().step = s;
        sa_records::open_plan(d, hard);
        planOpen = true;
        t0 = virtual_spaces().startTime(0);
        return s;
    }
    void close_plan()
    {
        if (planOpen)
            sa_records::close_plan(daemon_object());
        planOpen = false;
    }
    // The step's merged release deltas and the records of A and B with
    // their own release deltas, every slot empty (what the scheduling aid
    // leaves).
    void aided(cmStep* s, std::vector<int> R, std::vector<int> ownA, std::vector<int> ownB)
    {
        ScaleAcrossClusterResources& res = s->getScaleAcross()._cluster_resources;
        res._release_time_deltas = R;
        std::vector<std::vector<int>> own = {ownA, ownB};
        for (size_t i = 0; i < locals.size(); i++) {
            ClusterMetaResourceAllocations* e = res.entryFor(locals[i]);
            e->_scheduling_aid = aid(own[i], {});
            e->_scheduling_aid->get_ref("test");
            e->_projected.assign(R.size(), nullptr);
        }
    }
    std::vector<std::string> sentTo(const std::string& kind)
    {
        std::vector<std::string> out;
        for (const Sent& s : world().sent)
            if (s.kind == kind)
                out.push_back(s.cluster);
        return out;
    }
    std::vector<int> deltasSentTo(const std::string& cluster)
    {
        std::vector<int> out;
        for (const Sent& s : world().sent)
            if (s.cluster == cluster && s.kind == "MetaOrderScheduleMaxSubStep")
                out.insert(out.end(), s.deltas.begin(), s.deltas.end());
        return out;
    }
    bool logged(const std::string& text) { return log->text().find(text) != std::string::npos; }

    Hard hard;
    KwCluster here;
    KwMCluster* self = nullptr;
    KwMCluster* A = nullptr;
    KwMCluster* B = nullptr;
    std::vector<KwMCluster*> locals;
    KwCluster* savedCluster = nullptr;
    Scheduler* savedScheduler = nullptr;
    OutboundQueue::PortQueueFcn savedQueue = nullptr;
    cmJob* job = nullptr;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
    bool planOpen = false;
    long t0 = 0;
    std::string admin;
};

}  // namespace scripted_locals

#endif
