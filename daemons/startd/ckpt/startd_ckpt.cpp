/*
 * Takes checkpoint orders for the steps of this node, hands them to the step's starter or to the
 * master of an interactive job, and turns the reports that come back into step state and updates
 * for the schedd. An accepted order sets ckptRunning and stops the interval clock; a refused one
 * is answered with a START_FAILED update. Reports of start, failed start and end then move that
 * state, the limit timers and the interval clock. State changes are made under stepLock, while
 * exchanges that may wait run after it is released. An order that cannot be delivered has its mark
 * undone.
 */
#include "ckpt/startd_ckpt.h"

#include <netdb.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <ctime>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/jcf/jcf_text.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/machine_queue.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"

namespace {

// The first set goes with each checkpoint update built here, the one passed to a starter included;
// the second goes with each checkpoint order.
const CkptTransValues kToSchedd{0, -1, 0};
const CkptTransValues kOrder{0, 3, 0};

const char* program() { return dprintf_command(); }

// The host noted on the step wins, and the job's own is the fallback. The result can be empty, so
// callers must be ready for having nowhere to send.
std::string schedd_of(StartdStep* s)
{
    std::string host = s->_schedd_host.chars();
    if (host.empty() && s->job() != nullptr)
        host = s->job()->scheddHost().chars();
    return host;
}

int is_replikon(StartdStep* s)
{
    StepVars* v = s->stepVars();
    return v != nullptr && (v->flags & StepVars::REPLIKON) != 0;
}

int is_interactive(StartdStep* s) { return s->job() != nullptr && s->job()->isInteractive(); }

// The class stanza's checkpoint time limit, "hard[,soft]"; -1 where unset.
void class_ckpt_limit(const string& cls, long long& hard, long long& soft)
{
    // Both start as unset, so a class without a stanza or without the keyword leaves -1 in each.
    hard = soft = -1;
    ConfigStanza* st = ConfigStore::instance().get_stanza(cls.chars(), STANZA_CLASS);
    if (st == nullptr)
        return;
    const char* v = st->value("ckpt_time_limit");
    if (v != nullptr && *v != '\0') {
        std::string t = v;
        size_t comma = t.find(',');
        if (!jcf::parse_limit_part(t.substr(0, comma), 1, hard))
            hard = -1;
        // A missing or unreadable soft part takes the hard value: "600,500" gives 600 and 500,
        // while "600" gives 600 for both. An unreadable hard part leaves hard at -1, and soft
        // follows it unless it has a readable part of its own.
        if (comma == std::string::npos || !jcf::parse_limit_part(t.substr(comma + 1), 1, soft))
            soft = hard;
    }
    st->rel_ref("class_ckpt_limit");
}

// An order's own limits for one checkpoint: an administrator's replace
// the step's where given; a user's only where they stay within the class's.
void settle_limits(StartdStep* s, const CkptParms* p)
{
    // Both sides are compared as 32-bit seconds, and 0 means the order gave no limit. An
    // administrator's value counts unless it is 0; a user's must be above 0 as well as within the
    // class's.
    const int h = StartdStep::ckptSeconds(p->limits.hard);
    const int sf = StartdStep::ckptSeconds(p->limits.soft);
    if (p->administrator == 1) {
        if (h != 0)
            s->_ckpt_time_limit.hard = h;
        if (sf != 0)
            s->_ckpt_time_limit.soft = sf;
        return;
    }
    long long ch = -1, cs = -1;
    class_ckpt_limit(s->_job_class, ch, cs);
    // With a class limit of 600, a user's 500 replaces the step's limit, while 700 is dropped
    // without a message and the step's own limit stays.
    if (h > 0 && h <= StartdStep::ckptSeconds(ch))
        s->_ckpt_time_limit.hard = h;
    if (sf > 0 && sf <= StartdStep::ckptSeconds(cs))
        s->_ckpt_time_limit.soft = sf;
}

}  // namespace

// The order, request and end paths here and the interval clock all ask this before they call a
// preemption hook, so a change here shifts each of them at once.
int ckpt_preemption_hooks_on()
{
    const ConfigStore& c = ConfigStore::instance();
    const int type = c.get_int("PREEMPTION_SUPPORT");
    return c.get_bool("PROCESS_TRACKING", 0) && type != 0 && type != 1;
}

// Returns 1 once the update is queued, which does not mean delivered. Callers drop their own
// reference on d right afterwards, so the queued transaction has to hold one itself.
int queue_ckpt_update_to_schedd(CkptUpdateData* d, const string& host)
{
    Startd* sd = Startd::theStartd;
    if (sd == nullptr || host.empty()) {
        dprintfx(D_ALWAYS, 0, "%s Unable to send CkptUpdate transaction (%s): no job queue daemon host.\n",
                 d->stepId.chars(), CkptUpdateData::eventName(d->event));
        return 0;
    }
    Machine* m = Machine::get_machine(host.chars());
    // The machine reference from the lookup is kept until the transaction is queued, and is given
    // back only if there was a machine.
    sd->scheddQueue(host.chars())
        ->enQueue(new CkptUpdateOutboundTransaction(d, kToSchedd, KW_ROUTE_STARTD, KW_ROUTE_SCHEDD), m);
    if (m != nullptr)
        m->rel_ref("queue_ckpt_update_to_schedd");
    return 1;
}

// ---------------------------------------------------------------- orders

StartdCkptParms::StartdCkptParms(CmdType t)
{
    commandType = t;
    orderType = CKPT_DEFAULT;
    flag2 = 1;
    replyPort = -1;
    administrator = 0;
}

// Reports to requesterHost, which has to be filled in beforehand; with an empty one the update is
// only logged as unsendable. A separate update object is built because the order itself is no
// report.
void StartdCkptParms::sendStartError(const string& text)
{
    CkptUpdateData* d = new CkptUpdateData();
    d->get_ref("StartdCkptParms::sendStartError");
    d->stepId = stepId;
    d->event = CkptUpdateData::START_FAILED;
    d->messages = text;
    queue_ckpt_update_to_schedd(d, requesterHost);
    d->rel_ref("StartdCkptParms::sendStartError");
}

// Must be called without stepLock: the exchange waits for the starter, and the failure path takes
// that lock itself. The additional reference on the transaction keeps it alive until the exchange
// has returned.
void StartdCkptParms::sendToStarter(StartdStep* s)
{
    CkptOrderOutboundTransaction* t = new CkptOrderOutboundTransaction(this, kOrder, KW_ROUTE_STARTD, KW_ROUTE_STARTER);
    t->get_ref("StartdCkptParms::sendToStarter");
    transactionCode = CMD_CkptOrder;
    // An order that came in from elsewhere may still carry its sender's data, so it is emptied and
    // built anew for this hop.
    encryptedData.clear();
    enCryptData(this, encryptedData);
    const int pid = s->_starter_pid;
    // No starter can have a pid of 1 or below, as 1 is the system's first process; such a step is
    // handled as a failed delivery at once.
    if (pid > 1) {
        StarterTable::exchangeWithStarter(pid, t, kOrder.attempts);
    } else {
        dprintfx(D_ALWAYS, 0, "%s Checkpoint order (%s) not sent: the step has no starter.\n", stepId.chars(),
                 typeName());
        ckptOrderFailure();
    }
    t->rel_ref("StartdCkptParms::sendToStarter");
}

// Settles the step after an order that did not get through. The step is looked up again by its id,
// as it may have left the node meanwhile, and the entry found is released on each way out.
void StartdCkptParms::ckptOrderFailure()
{
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->starter_table.getEntry(stepId) : nullptr;
    if (s == nullptr)
        return;
    // This daemon's own flush was meant to come just before vacating the step, so the step is
    // vacated without it. As in the order transaction, stepLock is not held for that call.
    if (commandType == ORIGIN_STARTD && orderType == CKPT_AND_FLUSH) {
        s->vacate_order(SIGTSTP);
        StarterTable::release(s);
        return;
    }
    if (orderType == CKPT_ABORT) {
        // The checkpoint it was to abort runs on where it runs, and its end
        // still comes: the step stays checkpointing.
        dprintfx(D_ALWAYS, 0, "%s Checkpoint abort order not delivered; the checkpoint goes on.\n", stepId.chars());
        StarterTable::release(s);
        return;
    }
    s->stepLock.p();
    // Only chooses the names in the message: a master and its host, or the starter on this node.
    const int master = StartdReplikonCkptParms::viaMaster(s);
    string msg;
    dprintfToBuf(msg, 0x82, 6, 14,
                 "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be "
                 "sent to the %3$s on node %4$s.\n",
                 program(), stepId.chars(), master ? "Vorax_master daemon" : "Starter",
                 master ? s->peHost.chars() : d->hostName());
    dprintfx(D_ALWAYS, 0, "%s", msg.chars());
    sendStartError(msg);
    // The order never reached the step: it is not checkpointing, or every
    // later order would be refused as one in progress.
    s->ckptRunning = 0;
    s->ckptStart = 0;
    s->_ckpt_reply_port = -1;
    // The clock was stopped when the order was passed on. Starting it again also moves to the next
    // interval: with the default bounds 900 becomes 1800, and 4800 becomes 7200 rather than 9600.
    s->startCkptInterval();
    s->stepLock.v();
    StarterTable::release(s);
}

// ---------------------------------------------------------------- orders to a master

StartdReplikonCkptParms::StartdReplikonCkptParms(StartdStep* s, StartdCkptParms* o) : order(o)
{
    // With an order, its kind is copied and the order is held, so that a failed delivery can be
    // handed back to it. Without one, this is the daemon's own abort after the soft limit passed.
    if (order != nullptr) {
        order->get_ref("StartdReplikonCkptParms");
        commandType = order->commandType;
        replyPort = order->replyPort;
        administrator = order->administrator;
        orderType = order->orderType;
        flag2 = order->flag2;
    } else {
        commandType = ORIGIN_STARTD;
        orderType = CKPT_ABORT;
        softLimitAbort = 1;
    }
    stepId = s->id();
    requesterHost = Startd::theStartd != nullptr ? Startd::theStartd->hostName() : "";
    replikonJobId = s->replikonId;
    peHost = s->peHost;
    // The order's own limits are settled into the step's by now.
    limits.resourceCode = s->_ckpt_time_limit.resourceCode;
    limits.hard = s->_ckpt_time_limit.hard;
    limits.soft = s->_ckpt_time_limit.soft;
    Credential* c = s->job() != nullptr ? s->job()->credential() : nullptr;
    setCredential(c);
    userName = c != nullptr ? c->uname : string();
    ckptDir = ckptFilePath(s->stepVars());
}

StartdReplikonCkptParms::~StartdReplikonCkptParms()
{
    if (order != nullptr)
        order->rel_ref("StartdReplikonCkptParms");
}

// An absolute file name is used as it stands; any other is put under the initial directory, so
// "/work" and "run.ckpt" give "/work/run.ckpt". Without step variables the path is empty.
string StartdReplikonCkptParms::ckptFilePath(const StepVars* v)
{
    if (v == nullptr)
        return string();
    if (v->ckptFile.chars()[0] == '/')
        return v->ckptFile;
    string path = v->initialDir;
    path += "/";
    path += v->ckptFile;
    return path;
}

// The daemon's own abort has no order behind it, so its failure changes nothing and the checkpoint
// runs on.
void StartdReplikonCkptParms::ckptOrderFailure()
{
    if (order != nullptr)
        order->ckptOrderFailure();
}

// Both conditions are needed. A step that meets only one of them gets its orders through its
// starter.
int StartdReplikonCkptParms::viaMaster(StartdStep* s) { return is_replikon(s) && is_interactive(s); }

// Goes from cheap to costly: the usual local names, then this daemon's own host name, then a
// numeric loopback address. A null or empty name is never this machine.
int StartdReplikonCkptParms::onThisMachine(const char* host)
{
    if (host == nullptr || *host == '\0')
        return 0;
    if (strcasecmp(host, "localhost") == 0 || strcasecmp(host, "localhost.localdomain") == 0)
        return 1;
    Startd* d = Startd::theStartd;
    if (d != nullptr && Machine::namesHost(host, d->hostName()))
        return 1;
    // A loopback address names this machine whatever its name.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* res = nullptr;
    int loopback = 0;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
        for (struct addrinfo* a = res; a != nullptr && !loopback; a = a->ai_next)
            loopback = NetProcess::isLoopback(a->ai_addr);
        freeaddrinfo(res);
    }
    return loopback;
}

// Like sendToStarter, this must run without stepLock, because each failure below ends in
// ckptOrderFailure, which may take it.
void StartdReplikonCkptParms::sendToMaster()
{
    // A master takes checkpoint orders only from the execution daemon of
    // its own machine: one on another machine would refuse this order
    // without a report, and the step would stay checkpointing.
    if (!onThisMachine(peHost.chars())) {
        dprintfx(D_ALWAYS, 0,
                 "%s Checkpoint order (%s) not sent: the master on %s takes orders only from its own machine.\n",
                 stepId.chars(), typeName(), peHost.chars());
        ckptOrderFailure();
        return;
    }
    // The lookup's reference covers both pointers, since m is the same object seen as its derived
    // type. m is null if the machine is unknown or of another type, and the order then fails as
    // not queued.
    Machine* named = Machine::get_machine(peHost.chars());
    KwMachine* m = dynamic_cast<KwMachine*>(named);
    const char* host = named != nullptr ? named->name.chars() : peHost.chars();
    if (order != nullptr)
        dprintfx(D_ALWAYS, 0, "Send CkptOrder to Vorax_master on %s for interactive job step %s.\n", host,
                 stepId.chars());
    else
        dprintfx(D_ALWAYS, 0, "Sending CKPT_ABORT order for step %s to master on %s.\n", stepId.chars(), host);
    transactionCode = CMD_CkptOrder;
    encryptedData.clear();
    enCryptData(this, encryptedData);
    // A transaction that is not queued is dropped by the queue.
    if (m == nullptr ||
        !m->queueStreamMaster(new CkptOrderOutboundTransaction(this, kOrder, KW_ROUTE_STARTD, KW_ROUTE_MASTER))) {
        dprintfx(D_ALWAYS, 0, "%s Checkpoint order (%s) not queued to the master on %s.\n", stepId.chars(), typeName(),
                 host);
        ckptOrderFailure();
    }
    // Given back last, because host may point into this machine's name and the messages above use
    // it.
    if (named != nullptr)
        named->rel_ref("StartdReplikonCkptParms::sendToMaster");
}

// inProgress picks the message: port matters only when it is set, stateName only when it is not.
// Either way the text goes out as a START_FAILED update to the order's requesterHost.
void StartdCkptOrderInboundTransaction::refuse(StartdCkptParms* p, const char* stateName, int inProgress, int port)
{
    string msg;
    if (inProgress) {
        dprintfx(D_ALWAYS, 0,
                 "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                 p->stepId.chars(), port, 1);
        dprintfToBuf(msg, 0x82, 6, 12,
                     "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                     "progress.\n",
                     program(), p->stepId.chars());
    } else {
        dprintfx(D_ALWAYS, 0, "%s Checkpoint request is ignored, current state = %s.\n", p->stepId.chars(), stateName);
        dprintfToBuf(msg, 0x82, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.\n",
                     program(), p->stepId.chars(), stateName);
    }
    p->sendStartError(msg);
}

void StartdCkptOrderInboundTransaction::do_command()
{
    static const char* const fn = "virtual void StartdCkptOrderInboundTransaction::do_command()";
    dprintfx(0, D_PERF_HI, "@@@ CkptOrder\n");
    StartdCkptParms* p = new StartdCkptParms();
    p->get_ref(fn);
    if (receiveData(p) != 0) {
        status = 0;
        p->rel_ref(fn);
        return;
    }
    status = 1;
    // Refusals go back to the machine the order came from.
    p->requesterHost = machine != nullptr ? machine->name : string();
    Startd* d = Startd::theStartd;
    // The id is checked before it is used for the lookup. An unknown step is not an error yet: it
    // leaves s null, and the order is refused or ignored further down.
    StartdStep* s = d != nullptr && StartdStep::validStepId(p->stepId) ? d->starter_table.getEntry(p->stepId) : nullptr;
    if (s != nullptr && !StartdJobCmd::fromStepsScheduler(s, StartdJobStartOrder::numericPeer(stream->get_fd()), "")) {
        // Not the step's job queue daemon: nothing is done or reported.
        StarterTable::release(s);
        p->rel_ref(fn);
        return;
    }
    // For a step known here the reply goes to its own scheduler's host, in place of the name of
    // the connecting machine.
    if (s != nullptr)
        p->requesterHost = schedd_of(s).c_str();
    int locked = 0;
    int passOn = 0;
    // Kept when the step is unknown or has no status. The value has to differ from both running
    // states, as the refusal below is what keeps a null s from being used.
    int state = 17;
    const char* stateName = "<unknown>";
    if (s != nullptr) {
        s->stepLock.p();
        locked = 1;
        if (s->_status.state() != Status::NONE) {
            state = s->_status.state();
            stateName = Status::stateName(state);
        }
    }
    // An abort with nothing to abort is only logged; no update goes back for it.
    if (p->orderType == CkptParms::CKPT_ABORT && (s == nullptr || s->ckptRunning == 0)) {
        dprintfx(D_ALWAYS, 0,
                 "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
                 p->stepId.chars());
    } else if (p->orderType == CkptParms::CKPT_ABORT) {
        passOn = 1;
    } else {
        int refusedBy = 0;
        if (s != nullptr && ckpt_preemption_hooks_on()) {
            // Only an answer of 2 lets the checkpoint go ahead. The other answers replace
            // stateName, so the refusal names what the hook said rather than the step's status.
            const int a = s->can_checkpoint_with_preemption(p->flag2 == 0 ? 1 : 0);
            if (a != 2) {
                refusedBy = 1;
                stateName = a == 0 ? "PREEMPTED" : a == 1 ? "SUSPENDED" : a == -1 ? "TERMINATED" : "";
            }
        }
        if (refusedBy || (state != Status::SOME_RUNNING && state != Status::RUNNING)) {
            refuse(p, stateName, 0, -1);
        } else if (s->ckptRunning == 1) {
            // A flush that meets a running checkpoint does not start a second one: the step is
            // vacated now. The lock is dropped first, and locked is cleared so that it is not
            // released twice.
            if (p->commandType == CkptParms::ORIGIN_STARTD && p->orderType == CkptParms::CKPT_AND_FLUSH) {
                s->stepLock.v();
                locked = 0;
                s->vacate_order(SIGTSTP);
            } else {
                refuse(p, stateName, 1, s->_ckpt_reply_port);
            }
        } else {
            // Marked before the order leaves, while the lock is held, so that a second order
            // arriving meanwhile is refused as one in progress.
            s->ckptRunning = 1;
            s->_ckpt_reply_port = p->replyPort;
            // Starts again from the step's configured limits, so that limits given with an earlier
            // order do not carry over into this one.
            s->reloadCkptTimeLimit();
            settle_limits(s, p);
            passOn = 1;
        }
    }
    // An order for the master is built from the step under its lock.
    StartdReplikonCkptParms* r = nullptr;
    if (passOn) {
        if (StartdReplikonCkptParms::viaMaster(s)) {
            r = new StartdReplikonCkptParms(s, p);
            r->get_ref(fn);
        }
        // No interval checkpoint should come due while this one is under way. The clock starts
        // again when the checkpoint ends, fails to start or its order cannot be delivered.
        s->stopCkptInterval();
    }
    if (locked)
        s->stepLock.v();
    // The exchange with the starter waits for it: the step's lock is not
    // held, so that the starter's own reports get through meanwhile.
    if (r != nullptr) {
        r->sendToMaster();
        r->rel_ref(fn);
    } else if (passOn) {
        p->sendToStarter(s);
    }
    StarterTable::release(s);
    p->rel_ref(fn);
}

// ---------------------------------------------------------------- progress

int StartdCkptUpdateData::requestCkpt(Step* st)
{
    StartdStep* s = static_cast<StartdStep*>(st);
    // Only -1 turns a request down here, whereas an incoming order needs an answer of exactly 2.
    // The result is what the requester is told as accepted.
    if (ckpt_preemption_hooks_on() && s->can_checkpoint_with_preemption(4) == -1) {
        dprintfx(D_ALWAYS, 0, "%s Request for checkpoint failed, can_checkpoint_with_preemption return code = -1.\n",
                 stepId.chars());
        return 0;
    }
    s->ckptRunning = 1;
    s->ckptStart = startTime;
    return 1;
}

int StartdCkptUpdateData::processCkptStart(Step* st)
{
    StartdStep* s = static_cast<StartdStep*>(st);
    s->ckptRunning = 1;
    s->ckptStart = startTime;
    // The end values taken back from the status file are an earlier
    // checkpoint's: the starter clears them in the file now too.
    s->_ckpt_values[0] = s->_ckpt_values[1] = 0;
    _acct_event = ACCT_CKPT_START;
    // A stopped step gets no running limit timers. Its hard expiry stays 0, and resumeCkptTimers
    // takes that as the sign to start them afresh.
    if (!s->_stopped)
        s->startCkptTimers();
    // Needed although accepted orders stop the clock too, because a checkpoint can also start
    // without an order from here.
    s->stopCkptInterval();
    if (s->isPrimaryNode()) {
        // Has its counterpart in monitorWallClock, called when the checkpoint ends, also on the
        // primary node only. The value returned travels to the schedd in the update.
        const int used = s->ignoreWallClock();
        CkptUpdateData* d = new CkptUpdateData();
        d->get_ref("StartdCkptUpdateData::processCkptStart");
        d->stepId = stepId;
        d->startTime = startTime;
        d->event = STARTED;
        d->wallClock = used;
        queue_ckpt_update_to_schedd(d, schedd_of(s).c_str());
        d->rel_ref("StartdCkptUpdateData::processCkptStart");
    }
    return 0;
}

// Resets the same fields as ckptOrderFailure, but for a start that failed after delivery. It runs
// under the caller's stepLock and forwards the report itself instead of building a new one.
int StartdCkptUpdateData::processCkptStartFail(Step* st)
{
    StartdStep* s = static_cast<StartdStep*>(st);
    s->ckptRunning = 0;
    s->ckptStart = 0;
    s->_ckpt_reply_port = -1;
    s->startCkptInterval();
    queue_ckpt_update_to_schedd(this, schedd_of(s).c_str());
    return 0;
}

int StartdCkptUpdateData::processCkptEnd(Step* st)
{
    StartdStep* s = static_cast<StartdStep*>(st);
    // Not an end to act on here: the step stays as it is, the code is set back to -1, and
    // afterLock hands the report to the starter.
    if (returnCode == PASS_TO_STARTER) {
        returnCode = -1;
        toStarter = 1;
        return 0;
    }
    s->ckptRunning = 0;
    s->_ckpt_reply_port = -1;
    // This end goes on now: the one taken back from the status file, if
    // any, is an earlier checkpoint's and is not said again.
    s->_ckpt_values[0] = s->_ckpt_values[1] = 0;
    if (event == ENDED && returnCode == 0)
        s->ckptGoodTime = endTime;
    _acct_event = ACCT_CKPT_END;
    // Must come at the end of each checkpoint: besides clearing both deadlines it reloads the
    // configured limits, which drops those that came with the order.
    s->stopCkptTimers();
    s->startCkptInterval();
    if (s->isPrimaryNode()) {
        s->monitorWallClock();
        // A failure is only noted here, because its delay in afterLock must not be spent holding
        // stepLock.
        if (event == FAILED)
            toScheddDelayed = 1;
        else
            queue_ckpt_update_to_schedd(this, schedd_of(s).c_str());
    }
    if (ckpt_preemption_hooks_on())
        s->checkpoint_done_with_preemption();
    return 1;
}

// Does the parts of a report that can block, so it must be called after stepLock is released: the
// exchange with the starter waits for an answer, and a failed checkpoint sleeps.
void StartdCkptUpdateData::afterLock(StartdStep* s)
{
    if (toStarter && s->_starter_pid > 1) {
        CkptUpdateOutboundTransaction* t =
            new CkptUpdateOutboundTransaction(this, kToSchedd, KW_ROUTE_STARTD, KW_ROUTE_STARTER);
        t->get_ref("StartdCkptUpdateData::afterLock");
        StarterTable::exchangeWithStarter(s->_starter_pid, t, 3);
        if (!t->delivered)
            dprintfx(D_ALWAYS, 0, "%s Checkpoint update did not reach the starter %d.\n", stepId.chars(),
                     s->_starter_pid.load());
        t->rel_ref("StartdCkptUpdateData::afterLock");
    }
    if (toScheddDelayed) {
        // A failed checkpoint reaches the job queue daemon no sooner than a
        // second after its report.
        sleep(1);
        queue_ckpt_update_to_schedd(this, schedd_of(s).c_str());
    }
}

// A master may report progress but not ask for a checkpoint, so REQUEST is turned away whatever
// the sender. The step must also be one whose orders go through a master.
int StartdCkptUpdateInboundTransaction::fromStepsMaster(StartdStep* s, const CkptUpdateData* u)
{
    if (!is_replikon(s) || !is_interactive(s) || u->event == CkptUpdateData::REQUEST)
        return 0;
    // The sender has to be identified by MUNGE as uid 0; any other kind of identity is not
    // accepted as the master.
    const Identity& id = stream->identity();
    if (id.source() != Identity::MUNGE || id.uid() != 0)
        return 0;
    // The command's class heard only this machine, whose master connects
    // over loopback: the step's host must be this one.
    const std::string peer = StartdJobStartOrder::numericPeer(stream->get_fd());
    // Either test is enough: the peer's address belongs to the step's master host, or that host is
    // this machine, which covers a connection over loopback.
    return StartdJobStartOrder::isAddressOf(peer, s->peHost.chars()) ||
           StartdReplikonCkptParms::onThisMachine(s->peHost.chars());
}

void StartdCkptUpdateInboundTransaction::do_command()
{
    static const char* const fn = "virtual void StartdCkptUpdateInboundTransaction::do_command()";
    dprintfx(0, D_PERF_HI, "@@@ CkptUpdate\n");
    StartdCkptUpdateData* u = new StartdCkptUpdateData();
    u->get_ref(fn);
    if (kw_receive_ckpt_update(*stream, u) != 0) {
        dprintfx(D_ALWAYS, 0, "CkptUpdate: the report from %s could not be read\n", peerName());
        status = 0;
        u->rel_ref(fn);
        return;
    }
    status = 1;
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr && StartdStep::validStepId(u->stepId) ? d->starter_table.getEntry(u->stepId) : nullptr;
    // A report counts if it comes from the step's master or from its starter. The null test comes
    // first because both checks use the step.
    if (s == nullptr || !(fromStepsMaster(s, u) || fromStarterOf(s, "CkptUpdate"))) {
        if (s == nullptr)
            dprintfx(D_ALWAYS, 0, "CkptUpdate (%s) for step %s ignored: the step is not here.\n",
                     CkptUpdateData::eventName(u->event), u->stepId.chars());
        // Nothing is answered; the connection ends at once, so that the
        // sender does not wait for an answer.
        stream->skiprecord();
        status = 0;
        StarterTable::release(s);
        u->rel_ref(fn);
        return;
    }
    // The lock covers only the change of the step's state. The result is kept in accepted for a
    // request, so that the answer can be sent after unlocking.
    s->stepLock.p();
    const int r = u->processData(s);
    if (u->event == CkptUpdateData::REQUEST)
        u->accepted = r;
    s->stepLock.v();
    if (u->event == CkptUpdateData::REQUEST) {
        dprintfx(D_CKPT, 0, "%s Sending response (%d) for checkpoint request.\n", u->stepId.chars(), u->accepted);
        // Only a request is answered, and that happens before afterLock, so the requester does not
        // wait through that call's exchange or sleep.
        status = kw_answer_ckpt_request(*stream, u->accepted);
    } else {
        stream->skiprecord();
    }
    u->afterLock(s);
    // Accounting follows what processing actually did: _acct_event is set on a real start or end,
    // so a report merely passed to the starter records nothing.
    if (u->_acct_event == StartdCkptUpdateData::ACCT_CKPT_START)
        d->starter_table.recordAcctingEvent(s, "checkpoint_start");
    else if (u->_acct_event == StartdCkptUpdateData::ACCT_CKPT_END)
        d->starter_table.recordAcctingEvent(s, "checkpoint_end");
    StarterTable::release(s);
    u->rel_ref(fn);
}

// ---------------------------------------------------------------- the flush

void StartdStep::ckpt_and_vacate_order()
{
    StepVars* v = stepVars();
    // Only a parallel step of this kind with checkpointing enabled is flushed first; the others go
    // straight to the vacate at the bottom.
    if (is_replikon(this) && mode == Step::PARALLEL && v->checkpoint != StepVars::CHECKPOINT_NO) {
        // This origin together with CKPT_AND_FLUSH is the pair that the order transaction and
        // ckptOrderFailure look for when they vacate the step instead of refusing or reporting.
        StartdCkptParms* p = new StartdCkptParms(CkptParms::ORIGIN_STARTD);
        p->get_ref("StartdStep::ckpt_and_vacate_order");
        p->stepId = id();
        p->requesterHost = Startd::theStartd != nullptr ? Startd::theStartd->hostName() : "";
        p->orderType = CkptParms::CKPT_AND_FLUSH;
        // Makes the order transaction call the preemption hook with 1 instead of 0.
        p->flag2 = 0;
        // Zero means no limits are given, so settle_limits leaves the step's own in place.
        p->limits.hard = 0;
        p->limits.soft = 0;
        p->remoteResult = -1;
        const std::string host = schedd_of(this);
        if (Startd::theStartd == nullptr || host.empty()) {
            // Nowhere to ask: the step is vacated at once.
            p->rel_ref("StartdStep::ckpt_and_vacate_order");
            vacate_order(SIGTSTP);
            return;
        }
        p->transactionCode = CMD_CkptOrder;
        p->encryptedData.clear();
        enCryptData(p, p->encryptedData);
        dprintfx(D_ALWAYS, 0, "Sending CKPT_AND_FLUSH order for step %s to schedd on %s.\n", id().chars(),
                 host.c_str());
        Machine* m = Machine::get_machine(host.c_str());
        // The order goes by way of the schedd, and this method returns without vacating the step;
        // that is left to the handling of the order.
        Startd::theStartd->scheddQueue(host)->enQueue(
            new CkptOrderOutboundTransaction(p, kOrder, KW_ROUTE_STARTD, KW_ROUTE_SCHEDD), m);
        if (m != nullptr)
            m->rel_ref("StartdStep::ckpt_and_vacate_order");
        p->rel_ref("StartdStep::ckpt_and_vacate_order");
        return;
    }
    dprintfx(D_ALWAYS, 0, "Called ckpt_and_vacate_order() for step %s.\n", id().chars());
    // Vacating without a flush order uses SIGUSR2, whereas the fallbacks for a flush that could
    // not be carried out use SIGTSTP.
    vacate_order(SIGUSR2);
}
