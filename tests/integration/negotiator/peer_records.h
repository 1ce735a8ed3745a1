// What the negotiator's peers send in its integration tests, in the
// library alone (the helper programs use it too): one transaction with an
// optional integer answer, the execution daemon's machine report, jobs of
// one-task steps, a job queue daemon's make-reservation request and
// fair-share data, a user's remove-reservation request; switch adapters in
// a machine report.
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_PEER_RECORDS_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_PEER_RECORDS_H

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "foundation/wire/all_commands.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/job/rset_req.h"
#include "records/machine/cpu_manager.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/kw_pcore.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/pcore_manager.h"

namespace negfix {

const char* const kHost = "127.0.0.2";

// The longest a peer waits for the negotiator to take one transaction and
// answer it. The first connection from an address the negotiator has no
// machine for waits on the reverse name lookup of that address; a
// resolver that drops the query under load answers only after its retry
// (5 s a try, two tries), so a bound of a few seconds loses the answer.
const int kAnswerWaitMs = 25000;

// One transaction to the negotiator: the writer fills the record; with
// an answer expected one integer is read back (-100: none came).
class Send : public OutboundTransAction {
public:
    Send(int code, int route, std::function<int(KwStream&)> w, bool answered)
        : OutboundTransAction(code, KW_SOCK_STREAM), writer(std::move(w)), wantAnswer(answered)
    {
        sourceDaemon = route;
        targetDaemon = KW_ROUTE_NEGOTIATOR;
    }
    void do_command() override
    {
        if (status) status = writer(*stream);
        if (status) status = stream->endofrecord(TRUE);
        if (!status || !wantAnswer) return;
        stream->decode();
        int a = -100;
        status = stream->route(a) && stream->skiprecord();
        if (status) answer = a;
    }
    std::function<int(KwStream&)> writer;
    bool wantAnswer;
    int answer = -100;
};

// A machine record as one opaque buffer (the form of codes 19, 20, 120).
int write_machine_buffer(KwStream& s, KwMachine& rec)
{
    datum d{nullptr, 0};
    {
        KwStream m(&d, XDR_ENCODE);
        Element* const e = &rec;
        m.route(e);
    }
    int ok = s.route(&d);
    free(d.dptr);
    return ok;
}

// The execution daemon's machine record: class c1 with 2 starters (or
// that many); adjust (when given) changes the record further before it is
// written.
int write_startd_report(KwStream& s, double load, const char* start = nullptr,
                        const std::function<void(KwMachine&)>& adjust = nullptr, int starters = 2)
{
    KwMachine rec;
    rec.load_average = load;
    rec.startd_state = "Idle";
    // The time stamp of the daemon's reading of its configuration, as an
    // execution daemon sends it (a daemon sending 0 has its initiators set
    // again at every report).
    rec.startd_configtime = 1000;
    KwRunpolicy* p = new KwRunpolicy();
    p->get_ref(nullptr);
    p->max_starters = starters;
    KwRunclass* c = new KwRunclass();
    c->name = "c1";
    c->maxStarters = starters;
    p->append_runclass(c);
    if (start != nullptr)
        p->expressions.insert(string(start));
    rec.setCurrentRunpolicy(p);
    if (adjust)
        adjust(rec);
    int ok = write_machine_buffer(s, rec);
    rec.setCurrentRunpolicy(nullptr);
    p->rel_ref(nullptr);
    return ok;
}

// The processor topology an execution daemon reports: CPUs 0 .. n - 1 of
// the MCMs given (each a list of its CPUs, ids 0, 1, ... or as given),
// cores of two CPUs each in CPU order, MCM affinity as the machine's
// resource-set support, and (when cpus is above 0) a ConsumableCpus
// resource of that many CPUs.
void add_cpu_topology(KwMachine& rec, const std::vector<std::vector<int>>& mcms, int cpus,
                      const std::vector<int>& ids = {})
{
    rec.createTopologyManagers();
    BitArray all(0, 0);
    for (size_t i = 0; i < mcms.size(); i++) {
        KwMcm* m = KwMcm::allocate();
        m->mcmId(i < ids.size() ? ids[i] : static_cast<int>(i));
        BitArray set(0, 0);
        for (int c : mcms[i]) {
            if (c >= set.size()) set.resize(c + 1, 0);
            set.set(c);
            if (c >= all.size()) all.resize(c + 1, 0);
            all.set(c);
        }
        m->cpus(set);
        m->get_ref(nullptr);
        rec.mcmMgr()->mcms().insert_last(m);
    }
    rec.cpuMgr()->availCpusBArray(all);
    for (int c = 0; c + 1 < all.size(); c += 2) {
        KwPCore* k = KwPCore::allocate();
        BitArray set(all.size(), 0);
        set.set(c);
        set.set(c + 1);
        k->cpus(set);
        k->get_ref(nullptr);
        rec.pcoreMgr()->cores().insert_last(k);
    }
    rec.rset_support_type = RSET_MCM_AFFINITY;
    if (cpus > 0) rec.addResource(new KwResource("ConsumableCpus", static_cast<unsigned long long>(cpus)));
}

// A ready switch adapter of the report: its name, network type "switch",
// the network (fabric) and the windows the daemon offers on it.
void add_switch_adapter(KwMachine& rec, const char* name, unsigned long long network, std::vector<int> windows)
{
    KwSwitchAdapter* a = new KwSwitchAdapter();
    a->init(string(name));
    a->network_type = "switch";
    a->networkId = network;
    a->ready = 1;
    for (int w : windows)
        a->windowIds.insert(w);
    a->windowCount = a->windowIds.size();
    rec.addAdapter(a);
}

// A job of n one-task steps of class cls; limit -1 gives no hard limit.
// Its job queue daemon is the one on schedd.
Job* make_job(int number, int n, const char* cls, long long limit, const char* schedd = kHost)
{
    Job* j = new Job();
    j->scheddHost(schedd);
    j->jobNumber = number;
    j->createId();
    j->queueTime = static_cast<int>(time(nullptr));
    for (int i = 0; i < n; i++) {
        Step* s = new Step();
        s->number = i;
        s->name = ("s" + std::to_string(i)).c_str();
        StepVars* v = new StepVars();
        v->jobClass = cls;
        v->wallClockLimit.make().hard = limit;
        s->stepVars(v);
        Node* node = new Node();
        node->minInstances = 1;
        node->maxInstances = 1;
        Task* t = new Task();
        t->parallelType = 0;
        t->numTasks = 1;
        node->addTask(t);
        s->addNode(node);
        j->addStep(s);
    }
    return j;
}

int write_jobs(KwStream& s, Job* j)
{
    Element* const e = j;
    if (!s.route(e)) return 0;
    Element* end = Element::allocate_int(9);
    int ok = s.route(end);
    end->deallocate();
    return ok;
}

// A job queue daemon's make-reservation request (123) number n of root in
// group staff, naming schedd as its daemon and submitting machine, for the
// machines of hosts from start for duration seconds; adjust (when given)
// changes the request further before it is written.
int write_make_reservation(KwStream& s, int n, const std::string& schedd, const std::vector<std::string>& hosts,
                           int start, int duration,
                           const std::function<void(KwMakeReservationParms&)>& adjust = nullptr)
{
    KwMakeReservationParms* p = new KwMakeReservationParms();
    p->get_ref("peer");
    p->start_time = start;
    p->duration = duration;
    p->data_type = KwMakeReservationParms::RESERVATION_BY_HOSTLIST;
    for (const std::string& h : hosts) p->node_list.insert(string(h.c_str()));
    p->owner = "root";
    p->kw_group = "staff";
    p->schedd_host = schedd.c_str();
    p->submit_host = schedd.c_str();
    p->reservation_number = n;
    if (adjust)
        adjust(*p);
    Element* const e = p;
    int ok = s.route(e);
    p->rel_ref("peer");
    return ok;
}

// A remove-reservation request (125) as the library forms it: the ids
// (or "all") and the owners it names.
int write_remove_reservation(KwStream& s, const std::vector<std::string>& ids, const std::vector<std::string>& users)
{
    KwRemoveReservationParms* p = new KwRemoveReservationParms();
    p->get_ref("peer");
    for (const std::string& id : ids) p->reservationList.insert(string(id.c_str()));
    for (const std::string& u : users) p->userList.insert(string(u.c_str()));
    Element* const e = p;
    int ok = s.route(e);
    p->rel_ref("peer");
    return ok;
}

// Fair-share data (153) as a job queue daemon sends it: its table's name
// and stream form, with user alice and group staff at the CPU seconds
// given, stamped at the time given (0: now).
int write_fair_share_data(KwStream& s, double alice, double staff, long stamp = 0)
{
    FairShareHashtable t("globalScheddFairShareHashtable");
    if (stamp == 0) stamp = static_cast<long>(time(nullptr));
    FairShareData* u = new FairShareData(string("alice"), alice, stamp, FairShareData::FS_USER, 0);
    FairShareData* g = new FairShareData(string("staff"), staff, stamp, FairShareData::FS_GROUP, 0);
    t.insert(u->table_key, u, "test");
    t.insert(g->table_key, g, "test");
    string name(t.getName());
    return s.route(name) && t.routeFastPath(s, "test");
}

}  // namespace negfix

#endif
