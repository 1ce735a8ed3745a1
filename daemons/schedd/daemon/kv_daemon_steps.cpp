// The job queue daemon: the life of a step from the negotiator's start
// order to its end: start orders to the execution daemons, their status
// reports, completion, the history record and the end of the job.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "daemon/count_lock.h"
#include "kwapi/config/fair_share.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "daemon/kv_daemon.h"

#include "records/job/node.h"
#include "daemon/int_answer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/outbound_queue.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_services.h"
#include "kwapi/client/limit_format.h"
#include "kwapi/config/config_store.h"
#include "history/job_history_file.h"
#include "history/reservation_history_file.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/spool/job_queue.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/machine_queue.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/reservation.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_job_start_order.h"
#include "step/schedd_step.h"
#include "trans/job_arrived_outbound_transaction.h"
#include "trans/initiate_exec_outbound_transaction.h"
#include "trans/job_status_outbound_transaction.h"
#include "trans/recurring_job_arrived_outbound_transaction.h"
#include "trans/startd_preempt_outbound_transaction.h"

namespace {

const char* const kStart = "void KvDaemon::jobStartCommand(KwStream&)";

// The stored status of the named machine within the step (the machine of
// that name, or the peer the name resolves to), and the machine.
Status* status_of(Step* st, const char* name, KwMachine** which)
{
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur))
        if (Machine::namesHost(m->name.chars(), name)) {
            if (which) *which = m;
            return st->machineStatus(*m);
        }
    return nullptr;
}

// The step id and dispatch time that begin a status report; 0 (logged)
// when they cannot be read.
int read_status_header(KwStream& s, bool hierarchical, const char* from, string& stepId, int& dispatch)
{
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0,
                 hierarchical ? "H_STATUS_UPDATE: Error receiving step id from Startd on %s.\n"
                              : "STATUS_UPDATE: Error receiving step id from Startd on %s.\n",
                 from);
        return 0;
    }
    if (!s.route(dispatch)) {
        dprintfx(D_ALWAYS, 0,
                 hierarchical ? "H_STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n"
                              : "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 from, stepId.chars());
        return 0;
    }
    return 1;
}

}  // namespace

// ================================================================ start

void KvDaemon::jobStartCommand(KwStream& s)
{
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Cannot receive step id from CM.\n");
        return;
    }
    // A scale-across start names the clusters that take part before the
    // step.
    Vector<string> clusters(0, 5);
    if ((s.routeFlag() & 0xFFFFFF) == CMD_ScaleAcrossDispatch && !s.route(clusters)) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Cannot receive cluster list for step %s from CM.\n", stepId.chars());
        return;
    }
    dprintfx(0, 0x200, "@@@ JOB_START: Step id %s received from CM.\n", stepId.chars());
    ScheddStep* ss = findStep(stepId, "jobStartCommand->findStep");
    int result = -1;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "JOB_START:  Step %s cannot be found in Schedd.\n", stepId.chars());
        s.skiprecord();
        JobStatusOutboundTransaction* t = new JobStatusOutboundTransaction(CMD_JobRemoved, stepId, 0);
        if (!queueJobUpdateToNegotiator(t)) {
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
        }
        send_int_answer(s, -1);
        return;
    }
    if (!beginStepWork()) {
        // The step stays Idle; the negotiator hears of the stop.
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s is not started: the daemon is shutting down.\n", stepId.chars());
        s.skiprecord();
        send_int_answer(s, -1);
        ss->rel_stepRef(kStart);
        return;
    }
    ss->Lock(kStart);
    KvStep* st = ss->step();
    if (st->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, 0, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", stepId.chars(),
                 st->stateName());
        dprintfx(D_ALWAYS, 0, "JOB_START:  ScheddReset is being sent to CM.\n");
        s.skiprecord();
        resetCM();
    } else if (!decodeStepCopy(s, ss, 0x32000000u | (s.routeFlag() & 0xFFFFFF))) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Cannot receive step %s from CM.\n", stepId.chars());
        ss->leaveMachines();
        st->removeDispatchData();
    } else {
        s.skiprecord();
        StepVars* vars = st->stepVars();
        if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS))
            result = dispatchScaleAcross(s, ss, st, clusters);
        else
            result = initiateStepStart(ss);
    }
    send_int_answer(s, result);
    ss->UnLock(kStart);
    ss->rel_stepRef(kStart);
    endStepWork();
}

int KvDaemon::decodeStepCopy(KwStream& s, ScheddStep* ss, unsigned int route)
{
    // The step travels from the negotiator under route mark 0x32 and is
    // decoded into the daemon's own step of that id.
    KvStep* st = ss->step();
    s.setRouteFlag(route);
    Element* slot = st;
    // The negotiator's copy carries its own view of the state and run
    // count: the step is unfiled while it is decoded and keeps this
    // daemon's state (Idle) and count of runs.
    int runs = st->dispatchCount;
    // So is the mark of a good checkpoint to restart from: this daemon
    // set it from the checkpoint's end, which the negotiator's copy does
    // not carry.
    const int fromCkpt = st->stepVars() && (st->stepVars()->flags & StepVars::RESTART_FROM_CKPT);
    // And the mark of a step waiting for its clusters' machines.
    const unsigned int waiting = st->flags() & Step::WAIT_CLUSTER_MACHINES;
    dequeueStep(ss);
    // The copy brings the step's machines: it leaves any it had.
    ss->leaveMachines();
    // A scale-across step's copy (a cluster's, or the dispatch order's)
    // holds no placement of the clusters whose machines are in already:
    // those are kept with it.
    std::vector<Node*> earlier = st->holdClusterPlacements();
    int decoded = Element::route_decode(s, slot);
    if (decoded) st->mergeClusterPlacements(earlier);
    for (Node* n : earlier) n->rel_ref("int KvDaemon::decodeStepCopy(KwStream&, ScheddStep*, unsigned int)");
    if (st->state() != Step::IDLE) st->changeState(Step::IDLE);
    st->dispatchCount = runs;
    if (fromCkpt && st->stepVars()) st->stepVars()->flags |= StepVars::RESTART_FROM_CKPT;
    st->flags((st->flags() & ~Step::WAIT_CLUSTER_MACHINES) | waiting);
    enqueueStep(ss);
    return decoded;
}

int KvDaemon::initiateStepStart(ScheddStep* ss)
{
    KvStep* st = ss->step();
    const char* id = st->id().chars();
    if (st->machineCount() < 1) {
        // A start order without machines cannot be carried out: the step
        // is refused, never the daemon ended.
        dprintfx(D_ALWAYS, 0, "STEP(%s) MACHINELIST IS CORRUPTED! The start order is refused.\n", id);
        ss->leaveMachines();
        st->removeDispatchData();
        resetCM();
        return -1;
    }
    dprintfx(D_ALWAYS, 0, "JOB_START: Step %s on (%d) servers:\n", id, st->machineCount());
    {
        char when[64];
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s was dispatched at %s.\n", id,
                 st->dispatchTime != 0 ? NLS_Time_r(st->dispatchTime, when, sizeof when) : "UNKNOWN");
    }
    if (scheddState.load() != 0) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id);
        dprintfx(D_ALWAYS, 0, "JOB_START: Removing dispatch data for Step %s.\n", id);
        ss->leaveMachines();
        st->removeDispatchData();
        // The negotiator hears of it (JobRejected) and gives the step's
        // machines back now, not when the drain ends.
        scheddRejectStep(ss);
        return -1;
    }
    // An MPICH step needs protocol 140 (3.4) or later on every machine.
    if (st->oldestVersion < 140 && st->stepVars() != nullptr && (st->stepVars()->flags & StepVars::MPICH)) {
        dprintfx(D_ALWAYS, 0,
                 "JOB_START: Step %s rejected. All nodes assigned are not running Vorax 3.4 or higher to run MPICH "
                 "jobs.\n",
                 id);
        dprintfx(D_ALWAYS, 0, "JOB_START: Removing dispatch data for Step %s.\n", id);
        ss->leaveMachines();
        st->removeDispatchData();
        st->messages(string("This MPICH Job is not run, Because all the nodes allocated to Job are not running Vorlane "
                            "version 3.4 or higher.\n"));
        scheddRejectStep(ss);
        return -1;
    }
    // The start orders carry the step's switch tables, made anew for this
    // dispatch from its adapter usages.
    st->buildSwitchTable();
    st->displaySwitchTable();
    // The step is marked when this daemon's configuration names a user
    // environment prolog or epilog, and unmarked when it no longer does: the
    // starter runs them only for a marked step.
    if (!ConfigStore::instance().get_string("JOB_USER_PROLOG").empty() ||
        !ConfigStore::instance().get_string("JOB_USER_EPILOG").empty())
        st->flags(st->flags() | KvStep::USER_ENV_PROLOG);
    else
        st->flags(st->flags() & ~KvStep::USER_ENV_PROLOG);
    StepVars* vars = st->stepVars();
    if (vars != nullptr && (vars->flags & StepVars::REPLIKON) && st->mode == Step::PARALLEL &&
        prepareVirtualAddresses(ss) != 0)
        return -1;
    int rc = markStepPending(ss);
    if (rc >= 0) sendStartOrders(ss);
    return rc;
}

int KvDaemon::prepareVirtualAddresses(ScheddStep* ss)
{
    static const char* const fn = "int KvDaemon::initiateStepStart(ScheddStep*, KvStep*)";
    KvStep* st = ss->step();
    StepVars* vars = st->stepVars();
    string text;
    if (vars->flags & StepVars::RESTART_FROM_CKPT) {
        if (st->addReplikonVirtualRestartInfo() == 0) return 0;
        text.sprintf("%s: %s: Errors encountered while adding Replikon virtual IP addresses to job step on restart "
                     "from a checkpoint.\n",
                     fn, st->id().chars());
    } else if (vars->checkpoint != StepVars::CHECKPOINT_NO) {
        string tmp;
        int rc = st->addReplikonVirtualInfo(tmp);
        if (rc == 0 && !tmp.empty()) {
            // What the copy needs of the step is taken while it is held:
            // the copy runs children of the owner's, and the step is not
            // held meanwhile.
            Job* job = st->job();
            const string owner = job && job->credential() ? job->credential()->uname : string("");
            const string subdir = st->ckptSubdir();
            ss->UnLock(fn);
            rc = KvStep::writeVipFile(tmp, subdir, owner);
            ss->Lock(fn);
        }
        if (rc == 0) return 0;
        text.sprintf("%s: %s: Errors encountered while adding Replikon virtual IP addresses to job step.\n", fn,
                     st->id().chars());
    }
    // A step that may not be checkpointed is refused without a message.
    if (!text.empty()) {
        dprintfx(D_ALWAYS, 0, "%s", text.chars());
        st->messages(text);
    }
    st->releaseVirtualAddresses();
    ss->leaveMachines();
    st->removeDispatchData();
    scheddRejectStep(ss);
    return -1;
}

int KvDaemon::markStepPending(ScheddStep* ss)
{
    KvStep* st = ss->step();
    int state = st->state();
    if (state == Step::IDLE || state == Step::UNEXPANDED || state == Step::SUBMISSION_ERR) {
        StepVars* v = st->stepVars();
        if (st->dispatchCount >= 1 && !(v && (v->flags & StepVars::RESTART))) {
            // It ran before and may not run again: it ends here, and is
            // never put back to Pending.
            completeNonRestartableJob(ss, MAIL_COMPLETE_NONRESTARTABLE);
            return -1;
        }
    } else {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s not marked idle.\n", st->id().chars());
        verifyJobStatus(ss);
        return -1;
    }
    if (st->flags() & Step::NO_ALLOCATE) return 1;
    // The step is filed on each of its machines, pending there, with the
    // usage record of this dispatch.
    for (int i = 0, n = st->machineCount(); i < n; i++)
        if (Status* s = ss->machineStatus(i)) {
            ss->enqueueStep(i, Status::PENDING);
            ss->initDispatchUsage(ss->machineList(i), s);
            s->startTime(0);
            s->messages.clear();
            s->messageLevel = 0;
            s->int3 = 0;
        }
    ss->clearOrders();
    ss->rejectMachineIndex = -1;
    ss->startedReported = 0;
    ss->masterPort = -1;
    ss->masterPortSent = -1;
    ss->masterPortTreesOf = -1;
    ss->masterPortTrees = 0;
    st->vacateHoldMark = 0;
    if (st->dispatchTime == 0) st->dispatchTime = static_cast<int>(time(nullptr));
    // The start order goes out now: without a starting report within the
    // start timeout the step is verified with its machines. The negotiator
    // that sent the order holds the step.
    ss->startOrderTime = time(nullptr);
    ss->clearFlag(ScheddStep::RECOVERED);
    requeueStep(ss, Step::PENDING);
    return 1;
}

MachineQueue* KvDaemon::startdQueue(const string& machine)
{
    std::lock_guard<std::mutex> g(startdMutex);
    auto it = startdQueues.find(machine.chars());
    if (it != startdQueues.end()) return it->second;
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, machine.chars(), startdAddress.c_str(), startdPort);
    q->setRetryLimit(64);
    q->setBackoff(retryInitialMs, retryMaxMs);
    startdQueues[machine.chars()] = q;
    return q;
}

void KvDaemon::sendStartOrders(ScheddStep* ss)
{
    // One hierarchical start order for all the step's machines, in their
    // order. Of the step's job it carries the step alone (the order's own
    // route filter), so a start costs the same in a job of one step and in
    // one of thousands.
    KvStep* st = ss->step();
    if (st->flags() & Step::NO_ALLOCATE) {
        // No machine is allocated to it: it gets no start order, and its
        // API process hears of it instead.
        dprintfx(D_SCHEDD, 0, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", st->id().chars());
        Job* job = st->job();
        if (job && job->isInteractive()) tellISS(ss);
        return;
    }
    SimpleVector<string> dest(0, 5);
    StepVars* vars = st->stepVars();
    if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS)) {
        // One order per cluster, with that cluster's machines and maps; the
        // master machine's cluster comes first.
        int first = 1;
        KvStep::ClusterCursor cc = nullptr;
        for (KwMCluster* c = st->firstStepCluster(cc); c; c = st->nextStepCluster(cc)) {
            KvClusterAttribute* a = st->clusterAttribute(cc);
            if (a == nullptr) continue;
            for (const auto& p : KvStep::clusterMachines(a)) dest.insert(p.first->name);
            hierarchicalJobStart(ss, st, dest, first, c);
            dest.clear();
            first = 0;
        }
        return;
    }
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) dest.insert(m->name);
    hierarchicalJobStart(ss, st, dest, 1, nullptr);
}

void KvDaemon::hierarchicalJobStart(ScheddStep*, KvStep* st, const SimpleVector<string>& dest, int first,
                                    KwMCluster* cluster)
{
    // The first machine gets the order and passes it down the tree of
    // execution daemons; the machines it cannot reach come back through
    // reportFailure.
    static const char* const fn =
        "void KvDaemon::hierarchicalJobStart(ScheddStep*, KvStep*, Vector<string>&, Boolean, KwMCluster*)";
    const char* id = st->id().chars();
    HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 1);
    dprintfx(D_HIERARCHICAL, 0, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n", fn, id);
    for (int i = 0; i < dest.size(); i++) {
        hc->addDestination(dest[i].chars());
        dprintfx(D_HIERARCHICAL, 0, "H_JOB_START: %s: Added destination machine %s for step %s.\n", fn,
                 dest[i].chars(), id);
    }
    dprintfx(D_HIERARCHICAL, 0, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn, id);
    ScheddJobStartOrder* order = new ScheddJobStartOrder(first);
    order->get_ref(fn);
    order->setStep(st);
    if (cluster != nullptr) order->clusterName = cluster->name;
    dprintfx(D_HIERARCHICAL, 0, "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n",
             fn, id);
    hc->data(order);
    hc->originator(string(hostName()));
    dprintfx(D_HIERARCHICAL, 0, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn, hostName(), id);
    dprintfx(D_SCHEDD, 0, "JOB_START: Sending step %s (dispatched at %d) to %d Startd(s).\n", st->id().chars(),
             st->dispatchTime, hc->destinationCount());
    if (!sendInBackground(hc))
        dprintfx(D_ALWAYS, 0, "JOB_START: Cannot start a thread to send the start order of step %s.\n",
                 st->id().chars());
    // The communique's hold decides how long the order lives from here.
    order->rel_ref(fn);
}

void KvDaemon::sendHierJobCmd(const string& stepId, int command, const SimpleVector<string>& machines,
                              const SimpleVector<string>* others, int dispatchTime)
{
    if (machines.size() == 0) return;
    HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    for (int i = 0; i < machines.size(); i++) hc->addDestination(machines[i].chars());
    if (dprintf_flag_is_set(0x200000, 0)) {
        string list;
        for (int i = 0; i < machines.size(); i++) {
            string item;
            item.sprintf("[%d] %s ", i, machines[i].chars());
            list += item;
        }
        dprintfx(0x200000, 0,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
                 "void KvDaemon::sendHierJobCmd(string&, int, Vector<string>&, time_t)",
                 transaction_name(static_cast<AllCommands>(command)), stepId.chars(), list.chars());
    }
    dprintfx(D_SCHEDD, 0, "sendHierJobCmd: %s (%d) for step %s to %d machines.\n",
             transaction_name(static_cast<AllCommands>(command)), command, stepId.chars(), machines.size());
    sendHierJobCmd(hc, stepId, command, others, dispatchTime);
}

void KvDaemon::sendHierJobCmd(HierarchicalCommunique* hc, const string& stepId, int command,
                              const SimpleVector<string>* others, int dispatchTime)
{
    ScheddJobCmd* cmd = new ScheddJobCmd();
    cmd->get_ref("KvDaemon::sendHierJobCmd");
    cmd->stepId = stepId;
    cmd->command = command;
    cmd->dispatchTime = dispatchTime;
    cmd->setMachineList(others);
    static const char* const fn = "void KvDaemon::sendHierJobCmd(HierarchicalCommunique*, String&, int, Vector<string>*, time_t)";
    dprintfx(0x200000, 0, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             stepId.chars());
    hc->data(cmd);
    cmd->rel_ref("KvDaemon::sendHierJobCmd");
    hc->originator(string(hostName()));
    dprintfx(0x200000, 0, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn, hostName(), stepId.chars());
    sendInBackground(hc);
}

namespace {

void send_counted(void* daemon, void* hc)
{
    HierarchicalCommunique::rootSendThread(hc);
    static_cast<KvDaemon*>(daemon)->backgroundEnd();
}

}  // namespace

int KvDaemon::sendInBackground(HierarchicalCommunique* hc)
{
    backgroundBegin();
    if (Thread::start(Thread::default_attrs, &send_counted, this, hc, 0, "HierarchicalCommunique::rootSend") < 0) {
        delete hc;
        backgroundEnd();
        return 0;
    }
    return 1;
}

void KvDaemon::runInBackground(std::function<void()> work)
{
    backgroundBegin();
    std::thread([this, work] {
        work();
        backgroundEnd();
    }).detach();
}

namespace {

void run_counted(void* work)
{
    std::function<void()>* w = static_cast<std::function<void()>*>(work);
    (*w)();
    delete w;
    KvDaemon::theKvDaemon->backgroundEnd();
}

}  // namespace

int KvDaemon::startInBackground(std::function<void()> work, const char* name)
{
    backgroundBegin();
    std::function<void()>* w = new std::function<void()>(std::move(work));
    int rc = Thread::start(Thread::default_attrs, &run_counted, w, 0, name);
    if (rc < 0) {
        delete w;
        backgroundEnd();
    }
    return rc;
}

void KvDaemon::backgroundBegin()
{
    std::lock_guard<std::mutex> g(backgroundMutex);
    backgroundRunning++;
}

void KvDaemon::backgroundEnd()
{
    std::lock_guard<std::mutex> g(backgroundMutex);
    if (--backgroundRunning == 0) backgroundIdle.notify_all();
}

// The background work may need the thread control to finish (a store
// call takes it back as it returns), so it is given up while waiting.
void KvDaemon::waitForBackground()
{
    ControlGivenUp waiting;
    std::unique_lock<std::mutex> g(backgroundMutex);
    backgroundIdle.wait(g, [this] { return backgroundRunning == 0; });
}

int KvDaemon::waitForBackground(int timeoutMs)
{
    ControlGivenUp waiting;
    std::unique_lock<std::mutex> g(backgroundMutex);
    return backgroundIdle.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return backgroundRunning == 0; })
               ? 1
               : 0;
}

void KvDaemon::sendHierJobCmd(KvStep* st, int command)
{
    SimpleVector<SimpleVector<string> > nodes(0, 1);
    st->getStartdNodes(nodes);
    for (int i = 0; i < nodes.size(); i++) sendHierJobCmd(st->id(), command, nodes[i], st->dispatchTime);
}


void KvDaemon::forceStatus(ScheddStep* ss, KwMachine* m, int status, const string& message)
{
    static const char* const fn = "KvDaemon::forceStatus";
    if (!beginStepWork()) {
        // The step is verified with its machines at the next start.
        dprintfx(D_ALWAYS, 0, "%s: Status %s of step %s for %s is not forced: the daemon is shutting down.\n", fn,
                 Status::stateName(status), ss->id().chars(), m->name.chars());
        return;
    }
    ss->Lock(fn);
    int i = ss->machineIndex(m);
    Status* s = i >= 0 ? ss->machineStatus(i) : nullptr;
    if (i < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Status requested for machine %s not allocated to step %s.\n", fn, m->name.chars(),
                 ss->id().chars());
    } else if (s && (!s->isTerminated() || (status == Status::REMOVED && s->state() == Status::NONE))) {
        // A machine the step never started on (a NO_ALLOCATE step) still
        // takes a removal; other ended machines keep their status.
        s->setMessage(message, Status::MSG_ERROR);
        s->state(status);
        updateJobStatus(ss, status, i);
    }
    ss->UnLock(fn);
    endStepWork();
}

namespace {

// The message a forced status carries when the execution daemon could not
// be reached.
string lost_contact_text(KwMachine* m)
{
    string text;
    text.sprintf("The Schedd daemon forced this job into reject state due to an internal communication error, "
                 "attempting to communicate with startd on %s.\n",
                 m->name.chars());
    return text;
}

// The end of a forced-change thread: the status posted for the machine,
// then the references its starter took for it let go of.
void post_forced_status(ScheddStep* ss, KwMachine* m, int status, const string& text, const char* name)
{
    KvDaemon::theKvDaemon->forceStatus(ss, m, status, text);
    m->rel_ref(name);
    ss->rel_stepRef(name);
}

// The forced statuses run on threads of their own: the caller may hold the
// step lock, which the thread takes. The thread holds a step and a machine
// reference; a thread that cannot start lets both go again. The result
// is that of Thread::start.
int force_on_thread(KvDaemon* d, ScheddStep* ss, KwMachine* m, const char* name, void (*body)(void*, void*))
{
    ss->get_stepRef(name);
    m->get_ref(name);
    int rc = d->startInBackground([ss, m, body] { body(ss, m); }, name);
    if (rc < 0) {
        m->rel_ref(name);
        ss->rel_stepRef(name);
    }
    return rc;
}

// The same for a rejection with its reason, handed over in the argument
// block of the thread (step record, machine, reason).
void force_reject_on_thread(KvDaemon* d, ScheddStep* ss, KwMachine* m, const string& why)
{
    static const char* const name = "forceRejectThread";
    ss->get_stepRef(name);
    m->get_ref(name);
    char** block = new char*[3];
    block[0] = reinterpret_cast<char*>(ss);
    block[1] = reinterpret_cast<char*>(m);
    block[2] = reinterpret_cast<char*>(new string(why));
    int rc = d->startInBackground([block] { KvDaemon::forceRejectThread(3, block); }, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "forceReject: Cannot start thread to reject step %s.  rc = %d\n", ss->id().chars(), rc);
        delete reinterpret_cast<string*>(block[2]);
        delete[] block;
        m->rel_ref(name);
        ss->rel_stepRef(name);
        return;
    }
    dprintfx(D_SCHEDD, 0, "forceReject: Thread TI-%d successfully started to reject step.\n", rc);
}

}  // namespace

void KvDaemon::forceReject(ScheddStep* ss, KwMachine* m, const string& why)
{
    force_reject_on_thread(this, ss, m, why);
}

void KvDaemon::forceVacatesThread(void* stepIds)
{
    static const char* const fn = "static void KvDaemon::forceVacatesThread(void*)";
    Vector<string>* ids = static_cast<Vector<string>*>(stepIds);
    for (int i = 0; i < ids->size(); i++) {
        const string& id = (*ids)[i];
        ScheddStep* ss = theKvDaemon != nullptr ? theKvDaemon->findStep(id, fn) : nullptr;
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Could not find corresponding ScheddStep for %s.\n", fn, id.chars());
            continue;
        }
        dprintfx(D_SCHEDD, 0, "%s: Found corresponding ScheddStep for %s.\n", fn, id.chars());
        ss->Lock(fn);
        theKvDaemon->vacateStep(ss);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    delete ids;
}

void KvDaemon::forceIdleThread(void* step, void* machine)
{
    KwMachine* m = static_cast<KwMachine*>(machine);
    post_forced_status(static_cast<ScheddStep*>(step), m, Status::VACATED, lost_contact_text(m), "forceIdleThread");
}

void KvDaemon::forceRemoveThread(void* step, void* machine)
{
    KwMachine* m = static_cast<KwMachine*>(machine);
    post_forced_status(static_cast<ScheddStep*>(step), m, Status::REMOVED, lost_contact_text(m), "forceRemoveThread");
}

void KvDaemon::forceRejectThread(int, char** block)
{
    ScheddStep* ss = reinterpret_cast<ScheddStep*>(block[0]);
    KwMachine* m = reinterpret_cast<KwMachine*>(block[1]);
    string* reason = reinterpret_cast<string*>(block[2]);
    delete[] block;
    string text;
    if (reason)
        text.sprintf("The Schedd daemon forced this step into reject state. %s", reason->chars());
    else
        text.sprintf("The Schedd daemon forced this step into reject state due to an internal communication error, "
                     "attempting to communicate with Startd on %s.",
                     m->name.chars());
    delete reason;
    post_forced_status(ss, m, Status::REJECTED, text, "forceRejectThread");
}

void KvDaemon::forceIdle(ScheddStep* ss, int i)
{
    KwMachine* m = ss->machineList(i);
    if (m == nullptr) return;
    int rc = force_on_thread(this, ss, m, "forceIdleThread", &KvDaemon::forceIdleThread);
    if (rc < 0)
        dprintfx(D_ALWAYS, 0, "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n", ss->id().chars(), rc);
    else
        dprintfx(D_SCHEDD, 0, "forceIdle: Thread TI-%d successfully started to vacate step.\n", rc);
}

void KvDaemon::noVerification(ScheddStep* ss, int i)
{
    KwMachine* m = ss->machineList(i);
    if (m == nullptr) return;
    switch (ss->step()->state()) {
    case Step::PENDING:
    case Step::STARTING: {
        string why;
        why.sprintf("Verification of step %s on %s failed.", ss->id().chars(), m->name.chars());
        force_reject_on_thread(this, ss, m, why);
        break;
    }
    case Step::RUNNING: case Step::COMPLETE_PENDING: case Step::REJECT_PENDING: case Step::VACATE_PENDING:
    case Step::PREEMPTED: case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
        forceIdle(ss, i);
        break;
    case Step::REMOVE_PENDING: forceRemove(ss, i); break;
    default: break;
    }
}

void KvDaemon::forceRemove(ScheddStep* ss, int i)
{
    if (KwMachine* m = ss->machineList(i)) forceRemoveByMachine(ss, m);
}

void KvDaemon::forceRemoveByMachine(ScheddStep* ss, KwMachine* m)
{
    Status* s = ss->machineStatus(ss->machineIndex(m));
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void KvDaemon::forceRemoveByMachine(ScheddStep*, KwMachine*)", m->name.chars(), ss->id().chars());
        return;
    }
    // The step has ended there already.
    if (s->state() == Status::REMOVED || s->state() == Status::COMPLETED) return;
    int rc = force_on_thread(this, ss, m, "forceRemoveThread", &KvDaemon::forceRemoveThread);
    if (rc < 0)
        dprintfx(D_ALWAYS, 0, "forceRemove: Cannot start thread to remove step %s.  rc = %d\n", ss->id().chars(), rc);
    else
        dprintfx(D_SCHEDD, 0, "forceRemove: Thread TI-%d successfully started to remove step.\n", rc);
}

// ================================================================ statuses

void KvDaemon::statusUpdate(KwStream& s, Machine* peer)
{
    static const char* const fn = "StatusUpdateInboundTx";
    const char* from = peer ? peer->name.chars() : "";
    string stepId;
    int dispatch = 0;
    if (!read_status_header(s, false, from, stepId, dispatch)) return;
    char buf[64];
    const char* when = NLS_Time_r(dispatch, buf, sizeof buf);
    dprintfx(D_SCHEDD, 0, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             stepId.chars(), when, from);
    Status* received = new Status();
    received->get_ref(nullptr);
    Element* slot = received;
    if (!Element::route_decode(s, slot)) {
        dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.chars(), when, from);
        received->rel_ref(nullptr);
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, 0,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.chars(), when, from);
        received->rel_ref(nullptr);
        return;
    }
    if (!beginStepWork()) {
        // Not answered: the execution daemon sends it again, to the next
        // run of this daemon.
        dprintfx(D_ALWAYS, 0,
                 "STATUS_UPDATE: Status %s of step %s from %s is not taken: the daemon is shutting down.\n",
                 received->stateName(), stepId.chars(), from);
        received->rel_ref(nullptr);
        return;
    }
    int answer = 1;
    ScheddStep* ss = findStep(stepId, fn);
    KwMachine* machine = nullptr;
    Status* stored = nullptr;
    // The report is judged, answered and stored under one hold of the step.
    // The report answered before it may still be in the state machine,
    // which refiles the step and leaves the machine's status at NONE in
    // between; judged outside the lock, that reads as terminated and a
    // final status is refused. Held across the answer, the sender's next
    // report waits until this one is stored, so the reports of a machine
    // are taken in the order they were sent.
    if (ss) ss->Lock(fn);
    if (!s.identity().valid()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "JobStatus", from, "the sender is not authenticated");
        answer = -1;
    } else if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 stepId.chars(), when);
        answer = -1;
    } else if (ss->step() == nullptr) {
        dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 stepId.chars(), when);
        answer = -1;
    } else {
        stored = status_of(ss->step(), from, &machine);
        if (stored == nullptr) {
            dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", stepId.chars(), from);
            answer = -1;
        } else if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", stepId.chars(),
                     from);
            answer = -1;
        } else if (dispatch != 0 && dispatch != ss->step()->dispatchTime) {
            char held[64];
            dprintfx(D_ALWAYS, 0,
                     "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
                     "for step %s.\n",
                     when, NLS_Time_r(ss->step()->dispatchTime, held, sizeof held), stepId.chars());
            answer = -1;
        } else {
            dprintfx(D_SCHEDD, 0, "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     stepId.chars(), when);
        }
    }
    if (!send_int_answer(s, answer)) dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", stepId.chars());
    dprintfx(D_SCHEDD, 0, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", stepId.chars(),
             received->stateName(), from);
    dprintfx(0, 0x200, "@@@ JobStatus %s stepid %s from %s\n", received->stateName(), stepId.chars(), from);
    if (answer == 1) {
        if (!fsmCheck(ss->step()->state(), stored->state(), received->state())) {
            dprintfx(D_ALWAYS, 0,
                     "STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine status is "
                     "%s, received step machine status is %s.\n",
                     ss->step()->stateName(), stored->stateName(), received->stateName());
            dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: The received step status will be ignored.\n");
        } else {
            stored->update(*received);
            // Marked until the state machine has seen it: a status stored
            // by a daemon that stops before is replayed at start-up.
            stored->int3 = 1;
            ss->step()->updateSmtStatus(machine->name, stored->smtState);
            jobStatusCommand(machine, ss);
        }
    }
    if (ss) {
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    received->rel_ref(nullptr);
    endStepWork();
}

namespace {

// Whether a report comes from a machine of one of the step's master task
// instances.
int from_master_task(Step* st, const char* from)
{
    Task* t = st ? st->masterTask() : nullptr;
    if (t == nullptr) return 0;
    int found = 0;
    auto match = [&found, from](TaskInstance* ti) {
        if (ti && Machine::namesHost(ti->machineName.chars(), from)) found = 1;
    };
    t->traverseTaskInstances(match);
    return found;
}

}  // namespace

void KvDaemon::hierarchicalStatusUpdate(KwStream& s, Machine* peer)
{
    static const char* const fn = "StatusUpdateInboundTx";
    const char* from = peer ? peer->name.chars() : "";
    string stepId;
    int dispatch = 0;
    if (!read_status_header(s, true, from, stepId, dispatch)) return;
    char buf[64];
    const char* when = NLS_Time_r(dispatch, buf, sizeof buf);
    dprintfx(D_SCHEDD, 0, "H_STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             stepId.chars(), when, from);
    dprintfx(0, 0x200, "@@@ HierarchicalStatusCmd stepid %s\n", stepId.chars());
    AttributedList<KwMachine, Status>* list = new AttributedList<KwMachine, Status>();
    list->get_ref(nullptr);
    Element* slot = list;
    if (!Element::route_decode(s, slot)) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.chars(), when, from);
        list->rel_ref(nullptr);
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
                 stepId.chars(), when, from);
        list->rel_ref(nullptr);
        return;
    }
    if (!beginStepWork()) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: The statuses of step %s from %s are not taken: the daemon is shutting down.\n",
                 stepId.chars(), from);
        list->rel_ref(nullptr);
        return;
    }
    int answer = 1;
    ScheddStep* ss = findStep(stepId, fn);
    if (ss != nullptr && ss->step() == nullptr) {
        dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 stepId.chars(), when);
        answer = -1;
    } else if (!s.identity().valid() || ss == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
                 stepId.chars(), when);
        answer = -1;
    } else if (status_of(ss->step(), from, nullptr) == nullptr) {
        // Only a machine of the step speaks for its machines.
        dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n", stepId.chars(), from);
        answer = -1;
    } else if (dispatch != 0 && dispatch != ss->step()->dispatchTime) {
        char held[64];
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
                 "for step %s.\n",
                 when, NLS_Time_r(ss->step()->dispatchTime, held, sizeof held), stepId.chars());
        answer = -1;
    } else {
        dprintfx(D_SCHEDD, 0, "H_STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                 stepId.chars(), when);
    }
    // Locked before the answer, as a single status is: the sender's next
    // statuses are applied after these.
    if (answer == 1) ss->Lock(fn);
    if (!send_int_answer(s, answer))
        dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n", stepId.chars());
    if (answer == -1 && s.identity().valid() && ss == nullptr) {
        // The sender holds a step this daemon does not: it alone is told
        // to remove it.
        SimpleVector<string> only(0, 1);
        only.insert(string(from));
        sendHierJobCmd(stepId, 161, only, dispatch);
    }
    if (answer == 1) {
        UiLink<AttributedList<KwMachine, Status>::AttributedAssociation>* cur = nullptr;
        while (auto* a = list->associations.next(cur)) {
            KwMachine* machine = nullptr;
            Status* stored = status_of(ss->step(), a->object->name.chars(), &machine);
            if (stored == nullptr) {
                dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                         stepId.chars(), a->object->name.chars());
                continue;
            }
            if (stored->isTerminated()) {
                dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                         stepId.chars(), a->object->name.chars());
                continue;
            }
            if (a->attribute == nullptr) {
                dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n", stepId.chars(),
                         a->object->name.chars());
                continue;
            }
            int got = a->attribute->state();
            if ((got == Status::STARTING || got == Status::COMPLETED) && from_master_task(ss->step(), from))
                dprintfx(D_SCHEDD, 0, "(%s)%s from machine %s.\n", stepId.chars(), a->attribute->stateName(), from);
            dprintfx(D_SCHEDD, 0, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                     stepId.chars(), a->attribute->stateName(), a->object->name.chars());
            if (!fsmCheck(ss->step()->state(), stored->state(), a->attribute->state())) {
                dprintfx(D_ALWAYS, 0,
                         "H_STATUS_UPDATE: Cannot update step status. Current step status is %s, the step machine "
                         "status is %s, received step machine status is %s.\n",
                         ss->step()->stateName(), stored->stateName(), a->attribute->stateName());
                dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: The received step status will be ignored.\n");
                continue;
            }
            stored->update(*a->attribute);
            stored->int3 = 1;
            jobStatusCommand(machine, ss);
            if (a->attribute->state() == Status::STARTING)
                ss->step()->updateSmtStatus(machine->name, a->attribute->smtState);
        }
        ss->UnLock(fn);
    }
    if (ss) ss->rel_stepRef(fn);
    list->rel_ref(nullptr);
    endStepWork();
}

// ================================================================ state machine

void KvDaemon::setStepMessages(ScheddStep* ss, int i)
{
    Status* s = i >= 0 ? ss->machineStatus(i) : nullptr;
    if (s == nullptr || s->messages.size() == 0) {
        dprintfx(D_SCHEDD, 0, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (int k = 0; k < s->messages.size(); k++) ss->step()->messages(s->messages[k]);
}

int KvDaemon::fsmCheck(int stepState, int stored, int received)
{
    return !(stepState == Step::PREEMPT_PENDING && stored == Status::PREEMPTED &&
             (received == Status::SOME_RUNNING || received == Status::RUNNING));
}

void KvDaemon::jobStatusCommand(KwMachine* m, ScheddStep* ss)
{
    KvStep* st = ss->step();
    Status* s = m ? st->machineStatus(*m) : nullptr;
    if (s == nullptr) return;
    s->int3 = 0;
    // The step's run starts when its machines first say they are starting
    // or running: a status that carries no start time of its own is given
    // the time it came in, so the step keeps one (stored with the step, so
    // it survives a restart) for the history record and the mail.
    int v = s->state();
    if (s->startTime() <= 0 && (v == Status::STARTING || v == Status::SOME_RUNNING || v == Status::RUNNING))
        s->startTime(static_cast<int>(time(nullptr)));
    if (st->startTime == 0 && s->startTime() > 0) st->startTime = s->startTime();
    int i = ss->machineIndex(m);
    if (i < 0) {
        dprintfx(D_ALWAYS, 0, "JOB_STATUS: Step %s unable to update status for machine %s.\n", st->id().chars(),
                 m->name.chars());
        return;
    }
    updateJobStatus(ss, s->state(), i);
}

namespace {

int running_report(int s) { return s == Status::SOME_RUNNING || s == Status::RUNNING; }
int passing_report(int s) { return s == Status::PENDING || s == Status::STARTING || running_report(s) || s == Status::PREEMPTED; }
int terminal_report(int s) { return s >= Status::COMPLETED && s <= Status::TERMINATED_REMOVE; }
int interactive_step(ScheddStep* ss)
{
    Job* job = ss->step()->job();
    return job && job->isInteractive();
}

}  // namespace

// An interactive step is removed where a batch step is taken back from the
// machine (its status none): its machine messages go to the step first and,
// unless keepStatus, the machine is marked removed.
void KvDaemon::removeInteractive(ScheddStep* ss, int i, int keepStatus)
{
    setStepMessages(ss, i);
    if (!keepStatus) ss->requeueStep(i, Status::REMOVED);
    removeStep(ss);
}

void KvDaemon::removeOnMachine(ScheddStep* ss, int i)
{
    ss->requeueStep(i, Status::REMOVED);
    removeStep(ss);
}

// The terminal statuses, alike for the states under way.
void KvDaemon::handleTerminal(ScheddStep* ss, int s, int i)
{
    int interactive = interactive_step(ss);
    switch (s) {
    case Status::COMPLETED:
        ss->requeueStep(i, Status::COMPLETED);
        handleCompletion(ss);
        break;
    case Status::REJECTED:
        if (interactive) {
            removeInteractive(ss, i, 0);
        } else {
            ss->requeueStep(i, Status::NONE);
            requeueStep(ss, Step::REJECT_PENDING);
            rejectStep(ss, i);
        }
        break;
    case Status::REMOVED:
        if (interactive) setStepMessages(ss, i);
        removeOnMachine(ss, i);
        break;
    case Status::TERMINATED_VACATE:
        if (interactive) removeInteractive(ss, i, 1);
        else vacateStep(ss);
        break;
    case Status::VACATED:
        if (interactive) {
            removeInteractive(ss, i, 0);
        } else {
            ss->requeueStep(i, Status::NONE);
            vacateStep(ss);
        }
        break;
    case Status::TERMINATED_REMOVE: removeOnMachine(ss, i); break;
    default: break;
    }
}

void KvDaemon::handleIdle(ScheddStep* ss, int s)
{
    if (s == Status::REMOVED || (interactive_step(ss) && (s == Status::REJECTED || s == Status::VACATED)))
        removeStep(ss);
}

void KvDaemon::handlePending(ScheddStep* ss, int s, int i)
{
    if (s == Status::STARTING) {
        ss->requeueStep(i, Status::STARTING);
        if (interactive_step(ss)) markStepRunning(ss);
        else tryToEnqueue(ss);
    } else if (running_report(s)) {
        switchToStarting(ss, s, i);
    } else if (terminal_report(s)) {
        handleTerminal(ss, s, i);
    }
}

void KvDaemon::switchToStarting(ScheddStep* ss, int s, int i)
{
    // The machines still pending count as starting before the step runs.
    for (int k = 0, n = ss->step()->machineCount(); k < n; k++)
        if (Status* xs = ss->machineStatus(k))
            if (xs->state() == Status::PENDING) ss->requeueStep(k, Status::STARTING);
    handleStarting(ss, s, i);
}

void KvDaemon::handleStarting(ScheddStep* ss, int s, int i)
{
    if (running_report(s)) {
        ss->requeueStep(i, Status::RUNNING);
        markStepRunning(ss);
    } else if (terminal_report(s)) {
        handleTerminal(ss, s, i);
    }
}

void KvDaemon::handleRunning(ScheddStep* ss, int s, int i)
{
    if (s == Status::TERMINATED_REMOVE) {
        ss->step()->messages(string("Vorlane"));
        removeOnMachine(ss, i);
    } else if (terminal_report(s)) {
        handleTerminal(ss, s, i);
    }
}

void KvDaemon::handleCompletePending(ScheddStep* ss, int s, int i)
{
    if (passing_report(s)) handleCompletion(ss);
    else if (terminal_report(s)) handleTerminal(ss, s, i);
}

void KvDaemon::handleRejectPending(ScheddStep* ss, int s, int i)
{
    int interactive = interactive_step(ss);
    if (passing_report(s)) {
        rejectStep(ss, i);
    } else if (s == Status::COMPLETED) {
        ss->requeueStep(i, Status::NONE);
        rejectStep(ss, i);
    } else if (s == Status::REJECTED || s == Status::VACATED) {
        if (interactive) {
            removeInteractive(ss, i, 0);
        } else {
            ss->requeueStep(i, Status::NONE);
            rejectStep(ss, i);
        }
    } else if (s == Status::REMOVED || s == Status::TERMINATED_REMOVE) {
        removeOnMachine(ss, i);
    } else if (s == Status::TERMINATED_VACATE) {
        if (interactive) removeInteractive(ss, i, 1);
        else rejectStep(ss, i);
    }
}

void KvDaemon::handleRemovePending(ScheddStep* ss, int s, int i)
{
    if (passing_report(s) || s == Status::TERMINATED_VACATE) removeStep(ss);
    else if (terminal_report(s)) removeOnMachine(ss, i);
}

void KvDaemon::handleVacatePending(ScheddStep* ss, int s, int i)
{
    int interactive = interactive_step(ss);
    if (passing_report(s)) {
        vacateStep(ss);
    } else if (s == Status::COMPLETED || s == Status::REJECTED || s == Status::VACATED) {
        if (interactive) {
            removeInteractive(ss, i, 0);
        } else {
            ss->requeueStep(i, Status::NONE);
            vacateStep(ss);
        }
    } else if (s == Status::REMOVED || s == Status::TERMINATED_REMOVE) {
        removeOnMachine(ss, i);
    } else if (s == Status::TERMINATED_VACATE) {
        if (interactive) removeInteractive(ss, i, 1);
        else vacateStep(ss);
    }
}

void KvDaemon::handlePreempted(ScheddStep* ss, int s, int i)
{
    if (s == Status::PENDING || s == Status::STARTING) {
        ss->requeueStep(i, s);
        requeueStep(ss, Step::RESUME_PENDING);
    } else if (running_report(s)) {
        ss->requeueStep(i, Status::RUNNING);
        requeueStep(ss, Step::RESUME_PENDING);
        resumeStep(ss);
    } else if (terminal_report(s)) {
        handleTerminal(ss, s, i);
    }
}

void KvDaemon::handlePreemptPending(ScheddStep* ss, int s, int i)
{
    if (s == Status::STARTING) {
        if (!interactive_step(ss)) {
            ss->requeueStep(i, Status::STARTING);
            tryToEnqueue(ss);
        }
    } else if (s == Status::PREEMPTED) {
        ss->requeueStep(i, Status::PREEMPTED);
        switchToPreempted(ss);
    } else if (terminal_report(s)) {
        handleTerminal(ss, s, i);
    }
}

void KvDaemon::handleResumePending(ScheddStep* ss, int s, int i)
{
    if (s == Status::PENDING || s == Status::STARTING) {
        ss->requeueStep(i, s);
        resumeStep(ss);
    } else if (running_report(s)) {
        ss->requeueStep(i, Status::RUNNING);
        resumeStep(ss);
    } else if (terminal_report(s)) {
        handleTerminal(ss, s, i);
    }
}

int KvDaemon::updateJobStatus(ScheddStep* ss, int s, int i)
{
    KvStep* st = ss->step();
    KwMachine* m = ss->machineList(i);
    Status* stored = ss->machineStatus(i);
    if (stored)
        dprintfx(D_SCHEDD, 0, "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
                 st->id().chars(), st->stateName(), m ? m->name.chars() : "unknown", Status::stateName(s));
    else
        dprintfx(D_SCHEDD, 0, "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%d).\n",
                 st->id().chars(), st->stateName(), m ? m->name.chars() : "unknown", s);
    int oldState = st->state();
    switch (oldState) {
    case Step::IDLE: case Step::UNEXPANDED: handleIdle(ss, s); break;
    case Step::PENDING: handlePending(ss, s, i); break;
    case Step::STARTING: handleStarting(ss, s, i); break;
    case Step::RUNNING: handleRunning(ss, s, i); break;
    case Step::COMPLETE_PENDING: handleCompletePending(ss, s, i); break;
    case Step::REJECT_PENDING: handleRejectPending(ss, s, i); break;
    case Step::REMOVE_PENDING: handleRemovePending(ss, s, i); break;
    case Step::VACATE_PENDING: handleVacatePending(ss, s, i); break;
    case Step::PREEMPTED: handlePreempted(ss, s, i); break;
    case Step::PREEMPT_PENDING: handlePreemptPending(ss, s, i); break;
    case Step::RESUME_PENDING: handleResumePending(ss, s, i); break;
    default: break;
    }

    // Whichever comes last of the master's port and its machines' starting
    // sends the port.
    if (s == Status::STARTING && st->mode == Step::PARALLEL) tryToSendMasterPort(ss);

    StepVars* v = st->stepVars();
    if (v && (v->flags & StepVars::COSCHEDULE) &&
        (oldState <= Step::RUNNING || (oldState >= Step::PREEMPTED && oldState <= Step::RESUME_PENDING)) &&
        (s == Status::REJECTED || s == Status::VACATED || s == Status::REMOVED))
        terminateCoscheduleSteps(ss, s == Status::REMOVED ? Status::REMOVED : Status::VACATED);

    if (scheddState.load() == 2) {
        StepCounts c = stepCounts("KvDaemon::scheddIsIdle");
        if (c.running == 0 && c.pending == 0 && c.starting == 0 && c.removePending == 0) {
            int draining = 2;
            if (scheddState.compare_exchange_strong(draining, 1)) contextTimer.wakeup();
        }
    }
    return 1;
}

void KvDaemon::markStepRunning(ScheddStep* ss)
{
    KvStep* st = ss->step();
    if (st->state() == Step::RUNNING) return;
    Job* job = st->job();
    int ready = 0;
    if (job && job->isInteractive()) {
        ready = 1;
        Step::MachineCursor cur = nullptr;
        for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) {
            Status* s = st->machineStatus(*m);
            if (s == nullptr || s->state() != Status::STARTING) ready = 0;
        }
    } else {
        Status* first = ss->machineStatus(0);
        ready = first && first->state() == Status::RUNNING;
    }
    if (!ready) return;
    st->dispatchCount++;
    requeueStep(ss, Step::RUNNING);
    ss->startedReported = 1;
    if (job && job->isInteractive()) tellAPI(ss);
    tellCM(ss, Step::RUNNING);
    notifyUser(ss, MAIL_STEP_RUNNING, Step::RUNNING);
}

void KvDaemon::tryToEnqueue(ScheddStep* ss)
{
    KvStep* st = ss->step();
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) {
        Status* s = st->machineStatus(*m);
        if (s == nullptr || s->state() != Status::STARTING) return;
    }
    // The step is rewritten in the job queue with its machines starting,
    // also when a pending preemption keeps its state.
    if (st->state() != Step::PREEMPT_PENDING) requeueStep(ss, Step::STARTING);
    else storeStep(ss, "void KvDaemon::tryToEnqueue(ScheddStep*)");
    if (st->mode != Step::PARALLEL && st->mode != Step::PVM) return;
    KwMachine* master = ss->machineList(0);
    MachineQueue* q = master ? startdQueueFor(master->name) : nullptr;
    if (q == nullptr) {
        dprintfx(D_ALWAYS, 0, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", st->id().chars(),
                 "no master machine");
        return;
    }
    if (!q->enQueue(new InitiateExecOutboundTransaction(ss, this), master)) {
        dprintfx(D_ALWAYS, 0, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", st->id().chars(),
                 master->name.chars());
        return;
    }
    dprintfx(D_ALWAYS, 0, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", st->id().chars(),
             master->name.chars());
}

void KvDaemon::resumeStep(ScheddStep* ss)
{
    KvStep* st = ss->step();
    int allPassing = 1, someRunning = 0, allQueued = 1;
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) {
        Status* s = st->machineStatus(*m);
        int v = s ? s->state() : -1;
        if (v != Status::STARTING && v != Status::RUNNING) allPassing = 0;
        if (v == Status::RUNNING) someRunning = 1;
        if (v != Status::PENDING && v != Status::STARTING) allQueued = 0;
    }
    if (allPassing && someRunning) {
        // Told as resumed (ResumedJob): the step comes from Resume Pending.
        requeueStep(ss, Step::RUNNING);
        tellCM(ss, Step::RUNNING);
    } else if (allQueued) {
        requeueStep(ss, Step::PENDING);
        tellCM(ss, Step::PENDING);
        Job* job = st->job();
        if (job && job->isInteractive()) markStepRunning(ss);
        else tryToEnqueue(ss);
    } else {
        return;
    }
    // The time it stood preempted, from the preempt order on, adds to the
    // step's preempted seconds.
    const long stopped = st->preemptTime > 0 ? static_cast<long>(time(nullptr)) - st->preemptTime : 0;
    if (stopped > 0) st->preemptedSeconds += static_cast<int>(stopped);
    storeStep(ss, "void KvDaemon::resumeStep(ScheddStep*)");
}

void KvDaemon::switchToPreempted(ScheddStep* ss)
{
    KvStep* st = ss->step();
    int machines = 0, preempted = 0;
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) {
        Status* s = st->machineStatus(*m);
        machines++;
        if (s != nullptr && s->state() == Status::PREEMPTED) preempted++;
    }
    if (preempted < machines) {
        // A batch parallel step whose machines but one are preempted: the
        // order goes to its first machine, where the master task runs.
        Job* job = st->job();
        if (st->mode == Step::PARALLEL && !(job && job->isInteractive()) && machines > 1 &&
            preempted == machines - 1)
            if (KwMachine* first = ss->machineList(0)) {
                MachineQueue* q = startdQueueFor(first->name);
                if (q) q->enQueue(new StartdPreemptOutboundTransaction(ss, 0, this), first);
            }
        return;
    }
    requeueStep(ss, Step::PREEMPTED);
    tellCM(ss, Step::PREEMPTED);
}

void KvDaemon::verifyJobStatus(ScheddStep* ss)
{
    KvStep* st = ss->step();
    dprintfx(D_ALWAYS, 0, "verifyJobStatus: Verifying status of step %s with startd.\n", st->id().chars());
    switch (st->state()) {
    case Step::COMPLETED: tellCM(ss, Step::COMPLETED); break;
    case Step::IDLE: tellCM(ss, Step::VACATED); break;
    case Step::REMOVED: tellCM(ss, Step::REMOVED); break;
    case Step::NOT_RUN: tellCM(ss, Step::NOT_RUN); break;
    default: sendCommands(ss, st, CMD_VerifyJob); break;
    }
}

void KvDaemon::handleCompletion(ScheddStep* ss)
{
    KvStep* st = ss->step();
    Status* master = ss->machineStatus(0);
    int masterDone = master && master->state() == Status::COMPLETED;
    if (masterDone) {
        st->completionCode = master->exitStatus();
        st->setExitCodeForDstgSteps();
    }
    if (st->mode == Step::PARALLEL && masterDone && st->state() != Step::COMPLETE_PENDING) {
        dprintfx(D_SCHEDD, 0, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n", st->id().chars(),
                 st->machineCount() - 1);
        sendCommands(ss, st, CMD_CompleteJob);
        requeueStep(ss, Step::COMPLETE_PENDING);
    }
    // Every machine taken back or removed is marked completed, whether or
    // not another still runs: none of them holds the step open.
    int complete = 1;
    for (int i = 0, n = st->machineCount(); i < n; i++) {
        Status* s = ss->machineStatus(i);
        if (s == nullptr) {
            complete = 0;
            continue;
        }
        if (s->state() == Status::NONE || s->state() == Status::REMOVED) ss->requeueStep(i, Status::COMPLETED);
        if (s->state() != Status::COMPLETED) complete = 0;
    }
    if (complete) completeStep(ss, Step::COMPLETED);
}

void KvDaemon::requeueStep(ScheddStep* ss, int newState)
{
    KvStep* st = ss->step();
    dequeueStep(ss);
    st->changeState(newState);
    // Every cluster of a scale-across step follows its state.
    StepVars* vars = st->stepVars();
    if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS)) st->markClusterStates(newState);
    enqueueStep(ss);
    if (storeStep(ss, nullptr) < 0) {
        int e = errno;
        char text[128];
        dprintfx(D_ALWAYS, 0, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 ss->step()->id().chars(), e, strerror_r(e, text, sizeof text));
    }
}

int KvDaemon::storeStep(ScheddStep* ss, const char* caller)
{
    KvStep* st = ss->step();
    if (jobQueue == nullptr) return 0;
    dprintfx(0x1000000, 0, "(%s)Writing to job Q\n", st->id().chars());
    if (jobQueue->update(*st) < 0) {
        int e = errno;
        if (caller)
            dprintfx(D_ALWAYS, 0, "%s: Cannot store updated step %s, errno = %d (%s)\n", caller, st->id().chars(), e,
                     strerror(e));
        // Written again once the spool works, or the step would come back
        // from the store as it was before this change.
        markSpoolRedo(st->job(), 0);
        errno = e;
        return -1;
    }
    return 0;
}

int KvDaemon::storeStepTraced(ScheddStep* ss, const char* fn, int narrow)
{
    const bool traced = jobQueue && dprintf_flag_is_set(0x1000000, 0);
    const long long data0 = traced ? jobQueue->dataSize() : 0;
    const long long file0 = traced ? jobQueue->fileSize() : 0;
    int rc = storeStep(ss, fn);
    if (rc != 0 || !traced) return rc;
    const long long data = jobQueue->dataSize(), file = jobQueue->fileSize();
    const char* id = ss->step()->id().chars();
    if (narrow)
        dprintfx(0x1000000, 0,
                 "%s: Step %s updated in Job Queue -- Data size changed by %+d(%d), File size changed by %+d(%d)\n", fn,
                 id, static_cast<int>(data - data0), static_cast<int>(data), static_cast<int>(file - file0),
                 static_cast<int>(file));
    else
        dprintfx(0x1000000, 0,
                 "%s: Step %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 fn, id, data - data0, data, file - file0, file);
    return rc;
}

namespace {
// Every report built from a step record says so.
void logReport(KvStep* st, int dispatch)
{
    char buf[64];
    dprintfx(D_SCHEDD, 0, "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
             st->id().chars(), NLS_Time_r(dispatch, buf, sizeof buf));
}
} // namespace

namespace {
// The code of a state's report to another cluster's negotiator; 0: none.
int cluster_report_code(int state)
{
    switch (state) {
    case Step::PENDING: return CMD_RemoteStartingJob;
    case Step::RUNNING: return CMD_RemoteJobStarted;
    case Step::COMPLETED: return CMD_RemoteJobCompleted;
    case Step::REJECTED: return CMD_RemoteJobRejected;
    case Step::REMOVED: return CMD_RemoteJobRemoved;
    case Step::VACATED: return CMD_RemoteJobVacated;
    default: return 0;
    }
}

int is_scale_across(KvStep* st)
{
    StepVars* v = st->stepVars();
    return v != nullptr && (v->flags & StepVars::SCALE_ACROSS);
}
}  // namespace

void KvDaemon::tellClusterCM(ScheddStep* ss, int state, KwMCluster* cluster, const string* machine, int dispatch)
{
    KvStep* st = ss->step();
    const int code = cluster_report_code(state);
    if (code == 0 || cluster == nullptr) return;
    if (dispatch < 0) dispatch = st->dispatchTime;
    JobStatusOutboundTransaction* t = nullptr;
    if (state == Step::COMPLETED)
        t = new CMCompletionOutboundTransaction(st->id(), dispatch, st->completionCode, code);
    else if (state == Step::REJECTED)
        t = new CMRejectOutboundTransaction(st->id(), dispatch, machine ? *machine : string(), code);
    else
        t = new JobStatusOutboundTransaction(code, st->id(), dispatch);
    logReport(st, dispatch);
    // A state's report goes only to a cluster that is up and whose contact
    // is known; a completion or a rejection is offered to its queue.
    const int always = state == Step::COMPLETED || (state == Step::REJECTED && machine != nullptr);
    if (!always && !(cluster->flagIsSet(KwMCluster::CLUSTER_UP) && cluster->flagIsSet(KwMCluster::CM_CONTACT_KNOWN))) {
        // Dropped as the cluster's queue drops what it does not take.
        if (OutboundQueue::dropTransaction != nullptr) {
            OutboundQueue::dropTransaction(t);
        } else {
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
        }
        return;
    }
    cluster->queueCM(t);
}

void KvDaemon::tellClusterCMs(ScheddStep* ss, int state, const string* machine, int dispatch)
{
    KvStep* st = ss->step();
    KvStep::ClusterCursor cur = nullptr;
    for (KwMCluster* c = st->firstStepCluster(cur); c != nullptr; c = st->nextStepCluster(cur))
        tellClusterCM(ss, state, c, machine, dispatch);
}

void KvDaemon::withdrawFromClusters(ScheddStep* ss)
{
    tellClusterCMs(ss, Step::REMOVED);
    ss->step()->removeAllStepClusters();
}

void KvDaemon::tellCM(ScheddStep* ss, int state, int dispatch)
{
    KvStep* st = ss->step();
    if (dispatch < 0) dispatch = st->dispatchTime;
    // The clusters of a scale-across step hear of it first; a resumed
    // step is news for this cluster's negotiator alone.
    const int resumed = state == Step::RUNNING && st->previousState() == Step::RESUME_PENDING;
    if (is_scale_across(st) && !resumed) tellClusterCMs(ss, state, nullptr, dispatch);
    JobStatusOutboundTransaction* t = nullptr;
    switch (state) {
    case Step::PENDING: t = new JobStatusOutboundTransaction(CMD_StartingJob, st->id(), dispatch); break;
    case Step::RUNNING:
        // A step that runs again out of Resume Pending is told as resumed.
        t = new JobStatusOutboundTransaction(resumed ? CMD_ResumedJob : CMD_JobStarted, st->id(), dispatch);
        break;
    case Step::PREEMPTED: t = new JobStatusOutboundTransaction(CMD_PreemptedJob, st->id(), dispatch); break;
    case Step::COMPLETED: t = new CMCompletionOutboundTransaction(st->id(), dispatch, st->completionCode); break;
    case Step::REMOVED: t = new JobStatusOutboundTransaction(CMD_JobRemoved, st->id(), dispatch); break;
    case Step::VACATED:
        t = new JobStatusOutboundTransaction(CMD_JobVacated, st->id(), dispatch);
        t->vacateHold = st->vacateHoldMark;
        break;
    // A rejection without a machine: no machine is named.
    case Step::REJECTED: t = new CMRejectOutboundTransaction(st->id(), dispatch, string()); break;
    default:
        // Not Run came from the negotiator itself: nothing to tell.
        return;
    }
    logReport(st, dispatch);
    doTellCM(t, ss, state);
}

void KvDaemon::tellCM(ScheddStep* ss, const string& machine, int dispatch)
{
    KvStep* st = ss->step();
    if (is_scale_across(st)) tellClusterCMs(ss, Step::REJECTED, &machine, dispatch);
    logReport(st, dispatch);
    doTellCM(new CMRejectOutboundTransaction(st->id(), dispatch, machine), ss, Step::REJECTED);
}

void KvDaemon::doTellCM(OutboundTransAction* t, ScheddStep* ss, int state)
{
    if (ss != nullptr) {
        {
            CountLock g(count_lock, "KvDaemon::doTellCM");
            if (state == Step::COMPLETED) completedReportsCount++;
            if (state == Step::REJECTED) rejectedReportsCount++;
            if (state == Step::REMOVED) removedReportsCount++;
            if (state == Step::VACATED) vacatedReportsCount++;
        }
        KvStep* st = ss->step();
        JobStatusOutboundTransaction* report = dynamic_cast<JobStatusOutboundTransaction*>(t);
        CMRejectOutboundTransaction* rejected = dynamic_cast<CMRejectOutboundTransaction*>(t);
        int dispatch = report ? report->dispatchTime : st->dispatchTime;
        const char* stateText =
            t->getCommandCode() == CMD_ResumedJob ? "JOB_RESUMED" : Step::stateName(state);
        char buf[64];
        const char* when = NLS_Time_r(dispatch, buf, sizeof buf);
        dprintfx(0, 0x200, "doTellCM: (%s)%s to CM\n", st->id().chars(), stateText);
        if (rejected)
            dprintfx(D_SCHEDD, 0, "doTellCM: Step %s (dispatched at %s) reports status (%s) by %s to CM.\n",
                     st->id().chars(), when, Step::stateName(state), rejected->rejectMachine.chars());
        else
            dprintfx(D_SCHEDD, 0, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
                     st->id().chars(), when, stateText, st->machineCount());
    }
    if (!queueJobUpdateToNegotiator(t)) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

void KvDaemon::completeStep(ScheddStep* ss, int finalState)
{
    KvStep* st = ss->step();
    if (st->ckptReplyPort >= 0) tellCkptAPI(ss);
    int dispatch = st->dispatchTime;
    st->completionDate = static_cast<int>(time(nullptr));
    st->recalcUsageTotal();
    FairShareHashtable* fairShare = FairShare::isOn ? st->getFairShareData("completeStep", 0) : nullptr;
    requeueStep(ss, finalState);
    // A step the negotiator said cannot run is not reported back to it.
    int tell = !(ss->flags() & ScheddStep::NOT_TO_RUN);
    if (finalState == Step::REMOVED) {
        notifyUser(ss, MAIL_JOB_COMPLETION, Step::REMOVED);
        if (tell) tellCM(ss, Step::REMOVED, dispatch);
    } else if (finalState == Step::NOT_RUN) {
        notifyUser(ss, MAIL_JOB_NOT_RUNNABLE, Step::NOT_RUN);
    } else if (finalState == Step::COMPLETED) {
        notifyUser(ss, MAIL_JOB_COMPLETION, Step::COMPLETED);
        if (tell) {
            dprintfx(D_SCHEDD, 0, "%s: Telling CM that step %s is complete.\n",
                     "void KvDaemon::completeStep(ScheddStep*, Step::state_code)", st->id().chars());
            tellCM(ss, Step::COMPLETED, dispatch);
        }
    }
    if (st->machineCount() > 0) {
        SimpleVector<SimpleVector<string> > nodes(0, 1);
        st->getStartdNodes(nodes);
        for (int i = 0; i < nodes.size(); i++) sendHierJobCmd(st->id(), CMD_RmStartdFilesTx, nodes[i], dispatch);
    }
    Job* job = st->job();
    if (job && job->isInteractive() && !(st->flags() & Step::NO_ALLOCATE)) tellAPI(ss);
    recordCkptFileName(st);
    // The final state is in the job store before the record is written,
    // and the record's mark only after it: a stop in between leaves a
    // step that ended without its mark, whose record the next start
    // writes (recoverHistory).
    writeHistory(st);
    if (fairShare) addStepFairShare(st, fairShare, "KvDaemon::completeStep");
    if (st->holdsVirtualAddresses()) st->releaseVirtualAddresses();
    // The mark is stored unless this step ends its job: the job's end
    // follows (it removes the job from the store, or puts its steps back
    // to Idle), and a stop before it leaves the step unmarked, whose record
    // the next start finds in the history file (recoverHistory) and writes
    // none again. The mark spares that search only, so the job's last step
    // saves its sync on the way to the next report.
    if (!countStepCompletion(ss) && st->historyWritten)
        storeStep(ss, "void KvDaemon::completeStep(ScheddStep*, int)");
}

int KvDaemon::countStepCompletion(ScheddStep* ss, int told)
{
    ScheddJob* j = ss->job();
    if (j == nullptr || ss->completionCounted) return 0;
    // Counted once per step, so a job ends only after its last step.
    ss->completionCounted = 1;
    if (told) sendStepNotice(ss);
    if (j->incrementCompletedCount() != 0) return 0;
    return startStepsTerminatedThread(j) >= 0 ? 1 : 0;
}

// ================================================================ job end

int KvDaemon::startStepsTerminatedThread(ScheddJob* j)
{
    static const char* const fn = "int KvDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (j == nullptr) return -1;
    j->get_ref("startStepsTerminatedThread");
    // The thread may have let the job go before the start is logged.
    string id(j->job() ? j->job()->id().chars() : "");
    int rc = startInBackground([j] { stepsTerminatedThread(j); }, "stepsTerminatedThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn, id.chars(), rc);
        schedd_job_release(j, "startStepsTerminatedThread");
    } else {
        dprintfx(D_SCHEDD, 0, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", fn, rc,
                 id.chars());
    }
    return rc;
}

void KvDaemon::stepsTerminatedThread(void* job)
{
    ScheddJob* j = static_cast<ScheddJob*>(job);
    theKvDaemon->stepsHaveTerminated(j);
    schedd_job_release(j, "startStepsTerminatedThread");
}

void KvDaemon::terminateJob(Job* job, int)
{
    dprintfx(D_SCHEDD, 0, "TERMINATE_JOB: Job %s is terminating.\n", job->id().chars());
    deleteJob(job);
    if (jobQueue && jobQueue->terminate(*job) < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 7, "%1$s: Cannot rewrite job %2$s in the job queue: %3$s.\n",
                 dprintf_command(), job->id().chars(), JobQueue::errText().chars());
        // Removed again once the spool works, or the ended job would come
        // back from the store at the next start and run again.
        markSpoolRedo(job, 1);
    }
}

void KvDaemon::stepsHaveTerminated(ScheddJob* j)
{
    static const char* const fn = "void KvDaemon::stepsHaveTerminated(ScheddJob*)";
    KvJob* job = j->job();
    j->Lock(fn);
    if (job->hasClusterOutputFiles() && returnClusterOutputFiles(j)) {
        j->UnLock(fn);
        return;
    }
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    if (first != nullptr && first->recurring == 1 && runsAgain(first->reservation_id, time(nullptr))) {
        // Only the checkpoint files go: the executables and the job
        // command file serve the next occurrence.
        clearSpoolDirectory(job, 0);
        requeueRecurringJob(j);
        j->UnLock(fn);
        return;
    }
    j->UnLock(fn);
    clearSpoolDirectory(job, 1);
    terminateJob(job, 0);
    // Written once the job is gone: an order for one of its steps from
    // here on finds no step, and the negotiator hears that it was removed.
    dprintfx(D_SCHEDD, 0, "stepsHaveTerminated: Job %s has ended; it leaves the job queue.\n", job->id().chars());
    jobsEnded++;
}

int KvDaemon::runsAgain(const string& reservationId, time_t now)
{
    static const char* const fn = "int KvDaemon::runsAgain(const string&, time_t)";
    int again = 0;
    traced_read_lock(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock");
    Reservation* r = heldReservation(reservationId);
    if (r == nullptr) {
        dprintfx(0, D_RESERVATION_HI,
                 "in function stepsHaveTerminated, reservation which step is bound to is not found. Terminate the "
                 "job.\n");
    } else {
        r->reservationLock.pr();
        dprintfx(0, D_RESERVATION_HI, "in stepsHaveTerminated, reservation->reservation_id = %s, step->reservation_id = %s.\n",
                 r->id.chars(), reservationId.chars());
        if (!r->isRecurring()) {
            dprintfx(0, D_RESERVATION_HI,
                     "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job step.\n");
        } else {
            const long next = r->recurringSchedule.nextOccurrence(static_cast<long>(now) + 1);
            again = next >= 0 && (r->expiration == -1 || r->expiration >= next);
        }
        r->reservationLock.v();
    }
    traced_release(globalScheddReservationTreeLock, fn, "globalScheddReservationTreeLock");
    return again;
}

void KvDaemon::requeueRecurringJob(ScheddJob* j)
{
    static const char* const fn = "void KvDaemon::requeueRecurringJob(ScheddJob*)";
    KvJob* job = j->job();
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
        KvStep* st = dynamic_cast<KvStep*>(s);
        if (st == nullptr) continue;
        ScheddStep* ss = findStep(st, fn);
        if (ss == nullptr) {
            st->historyWritten = 0;
            st->restoreStepToIdle(true);
            continue;
        }
        ss->Lock(fn);
        st->historyWritten = 0;
        // Out of the counts under its ended state, back in them as Idle.
        dequeueStep(ss);
        st->restoreStepToIdle(true);
        enqueueStep(ss);
        storeStep(ss, fn);
        // The next run's end is counted again.
        ss->completionCounted = 0;
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    j->restoreJobToIdle();
    RecurringJobArrivedOutboundTransaction* t = new RecurringJobArrivedOutboundTransaction(5, j);
    t->get_ref(nullptr);
    if (!queueJobUpdateToNegotiator(t))
        dprintfx(D_ALWAYS, 0,
                 "The next occurrence of job %s could not be queued to the negotiator; it learns of the job when it "
                 "asks for all jobs again.\n",
                 job->id().chars());
    t->rel_ref(nullptr);
}

// ================================================================ history

void KvDaemon::dropHistoryFiles()
{
    ControlFreeLock g(historyMutex);
    dropHistoryFilesLocked();
}

void KvDaemon::dropHistoryFilesLocked()
{
    delete jobHistoryFile;
    delete reservationHistoryFile;
    jobHistoryFile = nullptr;
    reservationHistoryFile = nullptr;
}

void KvDaemon::makeHistoryFiles()
{
    ControlFreeLock g(historyMutex);
    dropHistoryFilesLocked();
    ConfigStore& c = ConfigStore::instance();
    if (accountingFlags.load() & 1) jobHistoryFile = new JobHistoryFile(c.get_string("HISTORY").c_str());
    if (accountingFlags.load() & 8)
        reservationHistoryFile = new ReservationHistoryFile(c.get_string("RESERVATION_HISTORY").c_str());
}

void KvDaemon::accountingChanged()
{
    ControlFreeLock g(historyMutex);
    int bits = accountingFlags.load();
    if (((bits & 1) && jobHistoryFile == nullptr) || ((bits & 8) && reservationHistoryFile == nullptr))
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 11,
                 "%1$s: Accounting was switched on by order; the history file is made at the next "
                 "reconfiguration, and until then no records are written.\n",
                 dprintf_command());
}

void KvDaemon::writeHistory(KvStep* step)
{
    ControlFreeLock g(historyMutex);
    if (historyClosed.load()) {
        // Accounting stays as it is: the stop closed the history, the job
        // store keeps the step unmarked, and the next start writes it.
        dprintfx(D_ALWAYS, 0,
                 "writeHistory: The history record of step %s is not written now: the daemon is shutting down; the "
                 "next start writes it.\n",
                 step->id().chars());
        return;
    }
    if ((accountingFlags.load() & 1) && jobHistoryFile) {
        jobHistoryFile->append(step);
        return;
    }
    // Every ended step gets its record or a reason why it has none; the
    // reason is a debug line only where the configuration never asked for
    // job accounting.
    const char* why = !(accountingFlags.load() & 1) ? "job accounting is off" : "there is no job history file";
    if (configuredAccounting.load() & 1)
        dprintfx(D_ALWAYS, 0, "writeHistory: No history record is written for step %s: %s.\n", step->id().chars(), why);
    else
        dprintfx(D_SCHEDD, 0, "writeHistory: No history record is written for step %s: %s.\n", step->id().chars(), why);
}

void KvDaemon::recoverHistory(ScheddStep* ss)
{
    KvStep* st = ss->step();
    int state = st->state();
    if (st->historyWritten || (state != Step::COMPLETED && state != Step::REMOVED && state != Step::NOT_RUN)) return;
    {
        ControlFreeLock g(historyMutex);
        if ((accountingFlags.load() & 1) && jobHistoryFile && jobHistoryFile->holdsRecordOf(st->id())) {
            dprintfx(D_ALWAYS, 0, "recoverHistory: The history record of step %s was written before the daemon "
                                  "stopped; it is marked now.\n",
                     st->id().chars());
            st->historyWritten = 1;
        }
    }
    if (!st->historyWritten) {
        dprintfx(D_ALWAYS, 0, "recoverHistory: Step %s (%s) ended before the daemon stopped without its history "
                              "record; the record is written now.\n",
                 st->id().chars(), st->stateName());
        writeHistory(st);
    }
    if (st->historyWritten) storeStep(ss, "void KvDaemon::recoverHistory(ScheddStep*)");
}
