// The job queue daemon: what a parallel step needs beyond the start of a
// serial one: the master task manager's port handed to every machine of
// the step, and the start order of one machine alone when it is started
// again.
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/machine_queue.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_job_start_order.h"
#include "step/schedd_step.h"
#include "trans/job_start_outbound_transaction.h"

namespace {

int task_instance_count(Step* st)
{
    int n = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = st->nodes.next(nc); node; node = st->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks.next(tc); t; t = node->tasks.next(tc)) n += t->instanceCount();
    }
    return n;
}

}  // namespace

void KvDaemon::tryToSendMasterPort(ScheddStep* ss)
{
    static const char* const fn = "void KvDaemon::tryToSendMasterPort(ScheddStep*)";
    KvStep* st = ss->step();
    const char* id = st->id().chars();
    dprintfx(D_FULLDEBUG | D_SCHEDD, 0, "%s: Trying to send Master Port for step %s.\n", fn, id);
    const int n = st->machineCount();
    for (int i = 0; i < n; i++) {
        Status* s = ss->machineStatus(i);
        if (s == nullptr || s->state() != Status::STARTING) return;
    }
    if (n < 1 || st->mode != Step::PARALLEL) return;
    // Before the master's task manager reported its port there is nothing
    // to hand down: its report sends it. A port is handed down once.
    if (ss->masterPort < 0 || ss->masterPort == ss->masterPortSent) return;
    // The machines the port goes to, in one tree; a scale-across step's
    // in one tree per cluster, as its start orders went: a machine takes
    // a communique handed on only from a machine of its own cluster.
    SimpleVector<SimpleVector<string> > trees(0, 1);
    StepVars* vars = st->stepVars();
    if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS)) {
        st->getStartdNodes(trees);
    } else {
        for (int i = 0; i < n; i++)
            if (KwMachine* m = ss->machineList(i)) trees[0].insert(m->name);
    }
    KwMachine* master = ss->machineList(0);
    // A try that stopped part way sent the port to the trees before the
    // one it failed on: they do not get it again.
    const int from = ss->masterPortTreesOf == ss->masterPort ? ss->masterPortTrees : 0;
    for (int k = from; k < trees.size(); k++) {
        if (trees[k].size() == 0) continue;
        HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 1);
        dprintfx(D_HIERARCHICAL, 0, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn, id);
        for (int i = 0; i < trees[k].size(); i++) {
            hc->addDestination(trees[k][i].chars());
            dprintfx(D_HIERARCHICAL, 0, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
                     trees[k][i].chars(), id);
        }
        dprintfx(D_HIERARCHICAL, 0, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn, id);
        ScheddMasterPort* port = new ScheddMasterPort();
        port->get_ref(fn);
        port->stepName = st->id();
        port->masterPort = ss->masterPort;
        port->masterHost = master ? master->name : string("");
        dprintfx(D_HIERARCHICAL, 0, "H_SENDPORT: %s: The step task instance count is %d.\n", id,
                 task_instance_count(st));
        dprintfx(D_HIERARCHICAL, 0,
                 "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n", fn, id);
        hc->data(port);
        port->rel_ref(fn);
        hc->originator(string(hostName()));
        dprintfx(D_HIERARCHICAL, 0, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn, hostName(), id);
        if (!sendInBackground(hc)) {
            dprintfx(D_ALWAYS, 0, "H_SENDPORT: Step %s: no thread could be started to send the master port.\n", id);
            ss->masterPortTreesOf = ss->masterPort;
            ss->masterPortTrees = k;
            return;
        }
    }
    ss->masterPortSent = ss->masterPort;
}

int KvDaemon::peerIsMasterMachine(ScheddStep* ss, Machine* peer)
{
    KwMachine* master = ss && peer ? ss->machineList(0) : nullptr;
    return master != nullptr && Machine::namesHost(master->name.chars(), peer->name.chars());
}

void KvDaemon::nodeReStartThread(void* step, void* machine)
{
    static const char* const fn = "static void KvDaemon::nodeReStartThread(void*, void*)";
    ScheddStep* ss = static_cast<ScheddStep*>(step);
    KwMachine* m = static_cast<KwMachine*>(machine);
    KvDaemon* d = theKvDaemon;
    ss->Lock(fn);
    int i = m ? ss->machineIndex(m) : -1;
    Status* s = i >= 0 ? ss->machineStatus(i) : nullptr;
    MachineQueue* q = d && i >= 0 ? d->startdQueueFor(m->name) : nullptr;
    if (q == nullptr) {
        dprintfx(D_ALWAYS, 0, "RESTART: Step %s unable to queue initiate job command to %s.\n", ss->id().chars(),
                 m ? m->name.chars() : "");
    } else if (s && s->state() == Status::PENDING) {
        if (!q->enQueue(new JobStartOutboundTransaction(ss, i, d), m))
            dprintfx(D_ALWAYS, 0, "RESTART: Step %s unable to queue initiate job command to %s.\n", ss->id().chars(),
                     m->name.chars());
    }
    ss->UnLock(fn);
    if (m) m->rel_ref(fn);
    ss->rel_stepRef(fn);
}
