// The job queue daemon: the life of a step from the negotiator's start
// order to its end: start orders to the execution daemons, their status
// reports, completion, the history record and the end of the job.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/spool/job_queue.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/machine_queue.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_job_start_order.h"
#include "step/schedd_step.h"
#include "trans/job_arrived_outbound_transaction.h"
#include "trans/job_status_outbound_transaction.h"

namespace {

const char* const kStart = "void KvDaemon::jobStartCommand(KwStream&)";

int reply(KwStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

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
int read_status_header(KwStream& s, const char* tag, const char* from, string& stepId, int& dispatch)
{
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving step id from Startd on %s.\n", tag, from);
        return 0;
    }
    if (!s.route(dispatch)) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving dispatch_time from Startd on %s, for step %s.\n", tag, from,
                 stepId.chars());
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
        reply(s, -1);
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
    } else {
        // The step travels from the negotiator under route mark 0x32 and is
        // decoded into the daemon's own step of that id.
        s.setRouteFlag(0x32000000u | (s.routeFlag() & 0xFFFFFF));
        Element* slot = st;
        if (!Element::route_decode(s, slot)) {
            dprintfx(D_ALWAYS, 0, "JOB_START: Cannot receive step %s from CM.\n", stepId.chars());
            st->removeDispatchData();
        } else {
            s.skiprecord();
            result = initiateStepStart(ss);
        }
    }
    reply(s, result);
    ss->UnLock(kStart);
    ss->rel_stepRef(kStart);
}

int KvDaemon::initiateStepStart(ScheddStep* ss)
{
    KvStep* st = ss->step();
    const char* id = st->id().chars();
    if (st->machineCount() < 1) {
        // A start order without machines cannot be carried out: the step
        // is refused, never the daemon ended.
        dprintfx(D_ALWAYS, 0, "STEP(%s) MACHINELIST IS CORRUPTED! The start order is refused.\n", id);
        st->removeDispatchData();
        resetCM();
        return -1;
    }
    dprintfx(D_ALWAYS, 0, "JOB_START: Step %s on (%d) servers:\n", id, st->machineCount());
    if (scheddState.load() != 0) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id);
        dprintfx(D_ALWAYS, 0, "JOB_START: Removing dispatch data for Step %s.\n", id);
        st->removeDispatchData();
        return -1;
    }
    int rc = markStepPending(ss);
    if (rc >= 0) sendStartOrders(ss);
    return rc;
}

int KvDaemon::markStepPending(ScheddStep* ss)
{
    KvStep* st = ss->step();
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur))
        if (Status* s = st->machineStatus(*m)) s->state(Status::PENDING);
    if (st->dispatchTime == 0) st->dispatchTime = static_cast<int>(time(nullptr));
    changeStepState(ss, Step::PENDING);
    return 1;
}

MachineQueue* KvDaemon::startdQueue(const string& machine)
{
    std::lock_guard<std::mutex> g(startdMutex);
    auto it = startdQueues.find(machine.chars());
    if (it != startdQueues.end()) return it->second;
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, machine.chars(), "", startdPort);
    q->setRetryLimit(64);
    q->setBackoff(retryInitialMs, retryMaxMs);
    startdQueues[machine.chars()] = q;
    return q;
}

void KvDaemon::sendStartOrders(ScheddStep* ss)
{
    // One hierarchical start order for all the step's machines: the first
    // machine gets it and passes it down the tree of execution daemons;
    // the machines it cannot reach come back through reportFailure.
    KvStep* st = ss->step();
    ScheddJobStartOrder* order = new ScheddJobStartOrder(1);
    order->get_ref("KvDaemon::sendStartOrders");
    order->setStep(st);
    HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) hc->addDestination(m->name.chars());
    hc->data(order);
    order->rel_ref("KvDaemon::sendStartOrders");
    hc->originator(string(hostName()));
    dprintfx(D_SCHEDD, 0, "JOB_START: Sending step %s (dispatched at %d) to %d Startd(s).\n", st->id().chars(),
             st->dispatchTime, hc->destinationCount());
    if (Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSendThread, hc, 0,
                      "HierarchicalCommunique::rootSend") < 0) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Cannot start a thread to send the start order of step %s.\n",
                 st->id().chars());
        delete hc;
    }
}

void KvDaemon::sendHierJobCmd(const string& stepId, int command, const SimpleVector<string>& machines,
                              int dispatchTime)
{
    if (machines.size() == 0) return;
    ScheddJobCmd* cmd = new ScheddJobCmd();
    cmd->get_ref("KvDaemon::sendHierJobCmd");
    cmd->stepId = stepId;
    cmd->command = command;
    cmd->dispatchTime = dispatchTime;
    HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    for (int i = 0; i < machines.size(); i++) hc->addDestination(machines[i].chars());
    hc->data(cmd);
    cmd->rel_ref("KvDaemon::sendHierJobCmd");
    hc->originator(string(hostName()));
    dprintfx(D_SCHEDD, 0, "sendHierJobCmd: %s (%d) for step %s to %d machines.\n",
             transaction_name(static_cast<AllCommands>(command)), command, stepId.chars(), machines.size());
    if (Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSendThread, hc, 0,
                      "HierarchicalCommunique::rootSend") < 0)
        delete hc;
}

void KvDaemon::sendHierJobCmd(KvStep* st, int command)
{
    SimpleVector<string> names(0, 5);
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) names.insert(m->name);
    sendHierJobCmd(st->id(), command, names, st->dispatchTime);
}

void KvDaemon::forceReject(ScheddStep* ss, const string& machine, const string& why)
{
    static const char* const fn = "void KvDaemon::forceReject(ScheddStep*, const string&, const string&)";
    ss->Lock(fn);
    KvStep* st = ss->step();
    int state = st->state();
    if (state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING) {
        st->messages(why);
        int dispatch = st->dispatchTime;
        st->removeDispatchData();
        changeStepState(ss, Step::IDLE);
        ss->startedReported = 0;
        CMRejectOutboundTransaction* t = new CMRejectOutboundTransaction(st->id(), dispatch, machine);
        {
            count_lock.p();
            rejectedReportsCount++;
            count_lock.v();
        }
        if (!queueJobUpdateToNegotiator(t)) {
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
        }
    }
    ss->UnLock(fn);
}

// ================================================================ statuses

void KvDaemon::statusUpdate(KwStream& s, Machine* peer)
{
    static const char* const fn = "StatusUpdateInboundTx";
    const char* from = peer ? peer->name.chars() : "";
    string stepId;
    int dispatch = 0;
    if (!read_status_header(s, "STATUS_UPDATE", from, stepId, dispatch)) return;
    dprintfx(D_SCHEDD, 0, "STATUS_UPDATE: Received step id %s (dispatched at %d) from Startd on %s.\n",
             stepId.chars(), dispatch, from);
    Status* received = new Status();
    received->get_ref(nullptr);
    Element* slot = received;
    if (!Element::route_decode(s, slot) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: Error receiving step %s (dispatched at %d) status from Startd on %s.\n",
                 stepId.chars(), dispatch, from);
        received->rel_ref(nullptr);
        return;
    }
    int answer = 1;
    ScheddStep* ss = findStep(stepId, fn);
    KwMachine* machine = nullptr;
    if (!s.identity().valid()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "JobStatus", from, "the sender is not authenticated");
        answer = -1;
    } else if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %d).\n",
                 stepId.chars(), dispatch);
        answer = -1;
    } else {
        Status* stored = status_of(ss->step(), from, &machine);
        if (stored == nullptr) {
            dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", stepId.chars(), from);
            answer = -1;
        } else if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", stepId.chars(),
                     from);
            answer = -1;
        } else if (dispatch != 0 && dispatch != ss->step()->dispatchTime) {
            dprintfx(D_ALWAYS, 0,
                     "STATUS_UPDATE: The transaction dispatch time (%d) does not match the step dispatch time (%d), "
                     "for step %s.\n",
                     dispatch, ss->step()->dispatchTime, stepId.chars());
            answer = -1;
        }
    }
    if (!reply(s, answer)) dprintfx(D_ALWAYS, 0, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", stepId.chars());
    dprintfx(D_SCHEDD, 0, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n", stepId.chars(),
             received->stateName(), from);
    if (answer == 1) {
        ss->Lock(fn);
        Status* stored = status_of(ss->step(), from, &machine);
        if (stored && !stored->isTerminated()) {
            stored->update(*received);
            updateJobStatus(ss, machine, received->state());
        }
        ss->UnLock(fn);
    }
    if (ss) ss->rel_stepRef(fn);
    received->rel_ref(nullptr);
}

void KvDaemon::hierarchicalStatusUpdate(KwStream& s, Machine* peer)
{
    static const char* const fn = "StatusUpdateInboundTx";
    const char* from = peer ? peer->name.chars() : "";
    string stepId;
    int dispatch = 0;
    if (!read_status_header(s, "H_STATUS_UPDATE", from, stepId, dispatch)) return;
    dprintfx(0, 0x200, "@@@ HierarchicalStatusCmd stepid %s\n", stepId.chars());
    AttributedList<KwMachine, Status>* list = new AttributedList<KwMachine, Status>();
    list->get_ref(nullptr);
    Element* slot = list;
    if (!Element::route_decode(s, slot) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: Error receiving step %s (dispatched at %d) status from Startd on %s.\n",
                 stepId.chars(), dispatch, from);
        list->rel_ref(nullptr);
        return;
    }
    int answer = 1;
    ScheddStep* ss = findStep(stepId, fn);
    if (!s.identity().valid() || ss == nullptr || status_of(ss->step(), from, nullptr) == nullptr ||
        (dispatch != 0 && dispatch != ss->step()->dispatchTime)) {
        dprintfx(D_ALWAYS, 0,
                 "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %d) on %s.\n",
                 stepId.chars(), dispatch, from);
        answer = -1;
    }
    if (!reply(s, answer))
        dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n", stepId.chars());
    if (answer == -1 && s.identity().valid() && ss == nullptr) {
        // The sender holds a step this daemon does not: it alone is told
        // to remove it.
        SimpleVector<string> only(0, 1);
        only.insert(string(from));
        sendHierJobCmd(stepId, 161, only, dispatch);
    }
    if (answer == 1) {
        ss->Lock(fn);
        UiLink<AttributedList<KwMachine, Status>::AttributedAssociation>* cur = nullptr;
        while (auto* a = list->associations.next(cur)) {
            KwMachine* machine = nullptr;
            Status* stored = status_of(ss->step(), a->object->name.chars(), &machine);
            if (stored == nullptr) {
                dprintfx(D_ALWAYS, 0, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                         stepId.chars(), a->object->name.chars());
                continue;
            }
            if (stored->isTerminated() || a->attribute == nullptr) continue;
            dprintfx(D_SCHEDD, 0, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                     stepId.chars(), a->attribute->stateName(), a->object->name.chars());
            stored->update(*a->attribute);
            updateJobStatus(ss, machine, a->attribute->state());
        }
        ss->UnLock(fn);
    }
    if (ss) ss->rel_stepRef(fn);
    list->rel_ref(nullptr);
}

void KvDaemon::updateJobStatus(ScheddStep* ss, KwMachine*, int received)
{
    KvStep* st = ss->step();
    int state = st->state();
    int live = state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING;
    if (!live) return;
    switch (received) {
    case Status::STARTING:
        if (state == Step::PENDING) changeStepState(ss, Step::STARTING);
        break;
    case Status::SOME_RUNNING:
    case Status::RUNNING:
        if (state != Step::RUNNING) changeStepState(ss, Step::RUNNING);
        if (!ss->startedReported) {
            ss->startedReported = 1;
            tellCM(ss, Step::RUNNING);
        }
        break;
    case Status::COMPLETED:
        handleCompletion(ss);
        break;
    default:
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5,
                 "%1$s: The job queue daemon's %2$s is not available in this release.\n", dprintf_command(),
                 "handling of this machine status");
        break;
    }
}

void KvDaemon::handleCompletion(ScheddStep* ss)
{
    KvStep* st = ss->step();
    Step::MachineCursor cur = nullptr;
    KwMachine* first = st->getFirstMachine(cur);
    Status* master = first ? st->machineStatus(*first) : nullptr;
    if (master && master->state() == Status::COMPLETED) st->completionCode = master->exitStatus();
    cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur)) {
        Status* s = st->machineStatus(*m);
        if (s == nullptr) return;
        if (s->state() == Status::NONE || s->state() == Status::REMOVED) s->state(Status::COMPLETED);
        if (s->state() != Status::COMPLETED) return;
    }
    completeStep(ss, Step::COMPLETED);
}

void KvDaemon::changeStepState(ScheddStep* ss, int newState)
{
    KvStep* st = ss->step();
    dequeueStep(ss);
    st->changeState(newState);
    enqueueStep(ss);
    if (jobQueue && jobQueue->update(*st) < 0)
        dprintfx(D_ALWAYS, 0, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 st->id().chars(), errno, strerror(errno));
}

void KvDaemon::tellCM(ScheddStep* ss, int state)
{
    KvStep* st = ss->step();
    OutboundTransAction* t = nullptr;
    switch (state) {
    case Step::RUNNING: t = new JobStatusOutboundTransaction(CMD_JobStarted, st->id(), st->dispatchTime); break;
    case Step::COMPLETED:
        t = new CMCompletionOutboundTransaction(st->id(), st->dispatchTime, st->completionCode);
        break;
    case Step::REMOVED: t = new JobStatusOutboundTransaction(CMD_JobRemoved, st->id(), st->dispatchTime); break;
    case Step::VACATED: t = new JobStatusOutboundTransaction(CMD_JobVacated, st->id(), st->dispatchTime); break;
    default: return;
    }
    {
        count_lock.p();
        if (state == Step::COMPLETED) completedReportsCount++;
        if (state == Step::REMOVED) removedReportsCount++;
        if (state == Step::VACATED) vacatedReportsCount++;
        count_lock.v();
    }
    dprintfx(D_SCHEDD, 0, "doTellCM: Step %s (dispatched at %d) reports status (%s) to CM. # of machines = %d\n",
             st->id().chars(), st->dispatchTime, Step::stateName(state), st->machineCount());
    if (!queueJobUpdateToNegotiator(t)) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

void KvDaemon::completeStep(ScheddStep* ss, int finalState)
{
    KvStep* st = ss->step();
    st->completionDate = static_cast<int>(time(nullptr));
    st->recalcUsageTotal();
    changeStepState(ss, finalState);
    if (finalState == Step::COMPLETED || finalState == Step::REMOVED) {
        dprintfx(D_SCHEDD, 0, "%s: Telling CM that step %s is complete.\n",
                 "void KvDaemon::completeStep(ScheddStep*, Step::state_code)", st->id().chars());
        tellCM(ss, finalState);
    }
    if (st->machineCount() > 0) sendHierJobCmd(st, CMD_RmStartdFilesTx);
    if (Job* job = st->job()) writeHistory(job, st);
    if (finalState == Step::COMPLETED || finalState == Step::REMOVED) notifyUser(ss, MAIL_JOB_COMPLETION, finalState);
    else if (finalState == Step::NOT_RUN) notifyUser(ss, MAIL_JOB_NOT_RUNNABLE, finalState);
    ScheddJob* j = ss->job();
    if (j && !ss->completionCounted) {
        // Counted once per step, so a job ends only after its last step.
        ss->completionCounted = 1;
        j->incrementCompletedCount();
        if (j->completedCount() >= j->stepCount()) startStepsTerminatedThread(j);
    }
}

// ================================================================ job end

void KvDaemon::startStepsTerminatedThread(ScheddJob* j)
{
    j->get_ref("startStepsTerminatedThread");
    std::thread([this, j] {
        stepsHaveTerminated(j);
        schedd_job_release(j, "startStepsTerminatedThread");
    }).detach();
}

void KvDaemon::stepsHaveTerminated(ScheddJob* j)
{
    KvJob* job = j->job();
    dprintfx(D_SCHEDD, 0, "stepsHaveTerminated: Job %s has ended; it leaves the job queue.\n", job->id().chars());
    clearSpoolDirectory(job, 1);
    deleteJob(job);
    if (jobQueue && jobQueue->terminate(*job) < 0)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 7, "%1$s: Cannot rewrite job %2$s in the job queue: %3$s.\n",
                 dprintf_command(), job->id().chars(), JobQueue::err.chars());
    jobsEnded++;
}

// ================================================================ history

void KvDaemon::openHistory()
{
    std::lock_guard<std::mutex> g(historyMutex);
    if (historyFd >= 0) ::close(historyFd);
    historyFd = -1;
    historyPath = ConfigStore::instance().get_string("HISTORY").c_str();
    if (!(accountingFlags.load() & 1) || historyPath.empty()) return;
    int mode = config_history_permission(ConfigStore::instance().get_string("HISTORY_PERMISSION").c_str());
    int fd = ::open(historyPath.chars(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        historyFailed(e);
        return;
    }
    historyFd = fd;
}

void KvDaemon::accountingChanged()
{
    openHistory();
    if (accountingFlags.load() & 8)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5, "%1$s: The job queue daemon's %2$s is not available in this release.\n",
                 dprintf_command(), "reservation history file");
}

void KvDaemon::writeHistory(Job* job, Step* step)
{
    std::lock_guard<std::mutex> g(historyMutex);
    if (historyFd < 0 || !(accountingFlags.load() & 1)) return;
    HistoryRecordWriter w;
    w.attach(historyFd);
    // A history that cannot be written is switched off, not retried for
    // every step.
    if (kw_history_append_job(w, *job, step->number) != 0) historyFailed(errno);
}

void KvDaemon::historyFailed(int err)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 9,
             "%1$s: Cannot write the job history file %2$s: %3$s; job accounting is switched off.\n",
             dprintf_command(), historyPath.chars(), strerror(err));
    accountingFlags &= ~1;
    if (historyFd >= 0) ::close(historyFd);
    historyFd = -1;
    // The administrators hear of it once.
    std::vector<std::string> lines;
    string what;
    what.sprintf("The job queue daemon on %s cannot write the job history file %s: %s.\n", hostName(),
                 historyPath.chars(), strerror(err));
    lines.push_back(what.chars());
    lines.push_back("Job accounting is switched off until the daemon is reconfigured.\n");
    mailAdministrators("Vorlane Problem", lines);
}
