/*
 * Takes orders to checkpoint a job step, passes them to an execution daemon, and carries the
 * resulting reports back to whoever asked. An incoming order is checked and marked on the step
 * under its lock. A background thread then queues it to the step's first machine, and a refusal
 * goes back as a START_FAILED report. Reports from the step's machines update its checkpoint
 * fields, which also hold the requester's host, port and way back, and are passed on to the
 * negotiator and the requester. A requester in another cluster is reached through this cluster's
 * inbound job queue daemon, which turns the report into return data.
 */
#include "trans/ckpt_inbound_transactions.h"

#include <cerrno>
#include <ctime>

#include "daemon/int_answer.h"
#include "daemon/kv_daemon.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/trans/machine_queue.h"
#include "records/command/return_data.h"
#include "records/job/job.h"
#include "records/job/remote_cmd_parms.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

// The same values go into each order and report transaction built here.
const CkptTransValues kCkptValues{0, 3, 0};

// The pointer is dereferenced without a test, so the daemon object must exist before anything here
// runs.
KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

// A step with no step variables counts as not REPLIKON, just as a step with no job counts as not
// interactive below.
int isReplikon(KvStep* st) { return st->stepVars() && (st->stepVars()->flags & StepVars::REPLIKON); }
int isInteractive(KvStep* st) { return st->job() && st->job()->isInteractive(); }

// Queues t to the "API" service of the named host at port; the machine
// not known, the transaction is dropped with the line given.
void toRequester(OutboundTransAction* t, const string& host, int port, const char* stepId, const char* unknownLine)
{
    // With an empty host the lookup is skipped and the transaction takes the path of an unknown
    // machine.
    KwMachine* m = host.empty() ? nullptr : dynamic_cast<KwMachine*>(Machine::get_machine(host.chars()));
    if (!m) {
        // unknownLine is used as the format itself, so it must take exactly two strings: the step
        // id, then the host.
        dprintfx(D_ALWAYS, 0, unknownLine, stepId, host.chars());
        // The caller gives up t in either case, queued or deleted, and must not touch it after the
        // call.
        delete t;
        return;
    }
    m->queueTransaction("API", port, t, KW_SOCK_STREAM, 0);
    // This gives back the reference that came with the lookup; the early return has none to give
    // back.
    m->rel_ref("toRequester");
}

// The way back to a requester of another cluster, as a checkpoint answer
// keeps it: its cluster, the remote cluster, the two unread texts between,
// its host, the outbound daemon of its cluster, the inbound daemon of this
// one and its port (one reference held by the caller).
RemoteCmdParms* copyRemoteParms(const RemoteCmdParms* r)
{
    // The copy has a life of its own: a step can drop its parameters while a report that carries
    // the copy still waits in a queue.
    RemoteCmdParms* c = new RemoteCmdParms();
    c->get_ref("copyRemoteParms");
    c->origCluster = r->origCluster;
    c->remoteCluster = r->remoteCluster;
    c->text3 = r->text3;
    c->origHostName = r->origHostName;
    c->origSchedd = r->origSchedd;
    c->remoteSchedd = r->remoteSchedd;
    c->socketPort = r->socketPort;
    return c;
}

// The report d for a requester of another cluster, with a copy of remote
// as its way back, as RemoteCkptUpdate (146) to this cluster's inbound job
// queue daemon that forwarded the order; traceLine (the caller's) names
// that daemon and the copy.
void toRemoteRequester(CkptUpdateData* d, const RemoteCmdParms* remote, const char* traceLine)
{
    // The caller's parameters may be dropped as soon as this function returns, as answerRequester
    // does with the step's, so the report gets its own set.
    RemoteCmdParms* copy = copyRemoteParms(remote);
    // traceLine is also a format and must take one string and one integer, in that order.
    dprintfx(0, D_MUSTER_HI, traceLine, copy->remoteSchedd.chars(), copy != nullptr);
    d->remote(copy);
    copy->rel_ref("copyRemoteParms");
    // The name is read through the report because the local reference to the copy was released
    // just above.
    const string& host = d->remoteParms->remoteSchedd;
    KwMachine* m = host.empty() ? nullptr : dynamic_cast<KwMachine*>(Machine::get_machine(host.chars()));
    // The host name came in with the order, so being a known machine is not enough: it must also
    // belong to this cluster before a report is queued to it.
    if (!m || !isHostOfThisCluster(host.chars())) {
        dprintfx(D_ALWAYS, 0, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 d->stepId.chars(), host.chars());
        if (m) m->rel_ref("toRemoteRequester");
        return;
    }
    daemon().queueInCluster(m, new RemoteCkptUpdateOutboundTransaction(d, kCkptValues, KW_ROUTE_SCHEDD, KW_ROUTE_SCHEDD));
    m->rel_ref("toRemoteRequester");
}

}  // namespace

// Names are compared rather than pointers, so another record of the same host still matches. A
// null sender gives 0, which makes do_command treat a Startd's order as a user's and makes a
// report on a known step refused.
int ckptSenderRunsStep(Machine* sender, KvStep* st)
{
    if (!sender || !st) return 0;
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur))
        if (Machine::nameCompare(m->name.chars(), sender->name.chars()) == 0) return 1;
    return 0;
}

// ================================================================ orders

void ScheddCkptParms::sendStartError(const string& text)
{
    // A negative port means that nobody waits for an answer; -1 is the value the step's fields are
    // reset to.
    if (replyPort < 0) return;
    CkptUpdateData* d = new CkptUpdateData();
    // This function holds its own reference until its last line, so d stays valid whichever way is
    // taken and even if the machine is unknown.
    d->get_ref("ScheddCkptParms::sendStartError");
    d->stepId = stepId;
    d->event = CkptUpdateData::START_FAILED;
    d->messages = text;
    // Both conditions are needed for the way through the other cluster. An order with remoteParms
    // but another waitFlag is answered at requesterHost and replyPort, like a local one.
    if (remoteParms && waitFlag == 1)
        toRemoteRequester(d, remoteParms,
                          "(MUSTER) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s. remoteparms=%d\n");
    else
        toRequester(new CkptUpdateOutboundTransaction(d, kCkptValues, KW_ROUTE_SCHEDD, KW_ROUTE_API_PROCESS),
                requesterHost, replyPort, stepId.chars(),
                "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n");
    d->rel_ref("ScheddCkptParms::sendStartError");
}

// Tells a waiting requester that the step ended before its checkpoint's outcome was known. The
// parameters built here are not queued as an order: they carry the requester saved on the step so
// that sendStartError can choose the way and send the text. If the saved port is negative, nothing
// is sent.
void KvDaemon::tellCkptAPI(ScheddStep* ss)
{
    KvStep* st = ss->step();
    ScheddCkptParms* p = new ScheddCkptParms();
    p->get_ref("KvDaemon::tellCkptAPI");
    p->stepId = st->id();
    p->replyPort = st->ckptReplyPort;
    p->requesterHost = st->ckptRequesterHost;
    if (st->ckptRemoteParms) {
        RemoteCmdParms* way = copyRemoteParms(st->ckptRemoteParms);
        p->remote(way);
        way->rel_ref("copyRemoteParms");
    }
    string text;
    dprintfToBuf(text, 0x82, 6, 17, "%s: Step %s terminated before checkpoint status could be determined.\n",
                 dprintf_command(), st->id().chars());
    p->sendStartError(text);
    p->rel_ref("KvDaemon::tellCkptAPI");
    // The requester has now had its answer. With the port at -1, answerRequester sends nothing for
    // a report that arrives later.
    st->dropCkptRemoteParms();
    st->ckptReplyPort = -1;
}

// Body of the thread that do_command starts. It takes over the reference do_command held on the
// order and must release it, and it must end the background count on every path, also when the
// step is gone.
void ScheddCkptParms::runCkptOrder(void* arg)
{
    ScheddCkptParms* p = static_cast<ScheddCkptParms*>(arg);
    static const char* const fn = "static void ScheddCkptParms::runCkptOrder(void*)";
    KvDaemon& d = daemon();
    // The step is looked up again by its id because do_command lets go of its own reference and
    // lock. Lock waits here until do_command has finished marking the step.
    ScheddStep* ss = d.findStep(p->stepId, "ScheddCkptOrder");
    if (ss) {
        ss->Lock(fn);
        p->startCkpt(ss);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    p->rel_ref(fn);
    // Counted from before the thread began (do_command): the daemon may
    // go from here on.
    d.backgroundEnd();
}

// Only the first machine of the step gets the order. Returns that machine, or null when the step
// has none, in which case nothing is built or changed.
KwMachine* ScheddCkptParms::queueToFirstMachine(KvStep* st)
{
    Step::MachineCursor cur = nullptr;
    KwMachine* m = st->getFirstMachine(cur);
    if (!m) return nullptr;
    CkptOrderOutboundTransaction* t = new CkptOrderOutboundTransaction(this, kCkptValues, KW_ROUTE_SCHEDD, KW_ROUTE_STARTD);
    // The transaction carries this same object, so the code, the encrypted data and the target
    // must be filled in before enQueue, after which sending may begin. ckptOrderFailure later
    // names targetMachine in its messages.
    transactionCode = CMD_CkptOrder;
    encryptedData.clear();
    enCryptData(this, encryptedData);
    targetMachine = m->name;
    daemon().startdQueueFor(m->name)->enQueue(t, m);
    return m;
}

// Must run with the step locked, as runCkptOrder does, since it changes and stores the step's
// checkpoint fields.
void ScheddCkptParms::startCkpt(ScheddStep* ss)
{
    KvStep* st = ss->step();
    KwMachine* m = queueToFirstMachine(st);
    if (!m) {
        dprintfx(D_ALWAYS, 0, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 st->id().chars());
        // do_command has already marked the step as checkpointing. Without this reset each later
        // order would be refused as one already in progress.
        st->ckptReplyPort = -1;
        st->ckptRunning = 0;
        return;
    }
    dprintfx(D_SCHEDD, 0, "%s Queuing checkpoint order to Startd on machine %s.\n", st->id().chars(), m->name.chars());
    // The marks are tested again because a report may have ended the checkpoint between
    // do_command's unlock and the thread's lock; then there is nothing to store here.
    if (st->ckptRunning == 1 || st->ckptReplyPort >= 0) daemon().storeStep(ss, "ScheddCkptParms::startCkpt");
}

// Turns this object into an abort order for st, overwriting its step id and type. A step with no
// machines has nobody to tell, so the call then does nothing more.
void ScheddCkptParms::abortCkpt(KvStep* st)
{
    stepId = st->id();
    orderType = CKPT_ABORT;
    KwMachine* m = queueToFirstMachine(st);
    if (m)
        dprintfx(D_SCHEDD, 0, "%s Queuing checkpoint abort order to Startd on machine %s.\n", st->id().chars(),
                 m->name.chars());
}

// Handles an order that could not be delivered, in one of three ways: a lost abort leaves the step
// alone, a lost flush order of a Startd vacates the step, and any other order clears the
// checkpoint marks. The step is found anew by id, and if it is gone there is nothing to undo or
// answer.
void ScheddCkptParms::ckptOrderFailure()
{
    static const char* const fn = "virtual void ScheddCkptParms::ckptOrderFailure()";
    ScheddStep* ss = daemon().findStep(stepId, "ScheddCkptOrder");
    if (!ss) return;
    ss->Lock(fn);
    KvStep* st = ss->step();
    if (orderType == CKPT_ABORT) {
        // The checkpoint it was to abort goes on: the step stays as it is,
        // and its removal waits for the checkpoint's end as before.
        dprintfx(D_ALWAYS, 0, "%s The checkpoint abort order cannot be sent to the Startd on machine %s.\n",
                 stepId.chars(), targetMachine.chars());
    } else if (commandType == ORIGIN_STARTD && orderType == CKPT_AND_FLUSH) {
        // The step is vacated at once, without the checkpoint that was to come first.
        daemon().vacateStep(ss);
    } else {
        // Nobody waits or not: the step stops checkpointing, or every later
        // order would be refused as one in progress.
        if (replyPort >= 0) {
            string text;
            dprintfToBuf(text, 0x82, 6, 14,
                         "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to "
                         "the %s on node %s.\n",
                         dprintf_command(), stepId.chars(), "Startd", targetMachine.chars());
            sendStartError(text);
        }
        st->ckptRunning = 0;
        st->ckptReplyPort = -1;
        st->ckptOrderType = 0;
        daemon().storeStep(ss, fn);
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// Sends 0 whether the order was taken or refused, so it says only that the order was dealt with.
// The id is passed in because the order object may already be released.
void ScheddCkptOrderInboundTransaction::acknowledgeRelay(const string& stepId)
{
    if (!send_int_answer(*stream, 0))
        dprintfx(D_ALWAYS, 0, "%s Cannot acknowledge the checkpoint order from %s.\n", stepId.chars(), peerName());
}

// Checks an order, marks the step and hands the order to a thread. The step stays locked from its
// lookup until one of two exits: the normal one, where the thread owns the order's reference, and
// finish, which serves refusals and orders that need no thread and releases the reference itself.
void ScheddCkptOrderInboundTransaction::do_command()
{
    static const char* const fn = "virtual void ScheddCkptOrderInboundTransaction::do_command()";
    ScheddCkptParms* p = new ScheddCkptParms();
    p->get_ref(fn);
    int received = receiveData(p) == 0;
    dprintfx(D_ALWAYS, 0, "@@@ CkptOrder\n");
    // The inbound job queue daemon relaying an order of another cluster
    // waits for one integer once the order has been dealt with (its
    // refusal or acceptance goes to the requester on its own way); the
    // order may be gone by then.
    const int relayedOrder = received && p->remoteParms != nullptr;
    const string orderStep = p->stepId;
    string reply;
    ScheddStep* ss = nullptr;
    KvStep* st = nullptr;
    // keep tells finish whether to leave the step's checkpoint fields alone (1) or to put them
    // back (0). It turns 0 once this order may write those fields with no other checkpoint
    // pending, so refusing a second order does not wipe the marks of the first.
    int keep = 1;
    int savedPort = -1;
    const int type = p->orderType;
    // Refused abort orders are only logged: each reply text below is built for other types alone,
    // so finish has nothing to send for an abort.
    const int abort = type == CkptParms::CKPT_ABORT;
    if (!received) goto finish;
    // Answers go back to the machine the order came from, never to a host
    // the order names.
    p->requesterHost = machine ? machine->name : string();
    ss = daemon().findStep(p->stepId, "ScheddCkptOrder");
    if (!ss) {
        dprintfx(D_ALWAYS, 0, "Checkpoint order (%s): Step %s not found.\n", p->typeName(), p->stepId.chars());
        if (!abort)
            dprintfToBuf(reply, 0x82, 6, 11, "%s: Request to checkpoint job step %s is ignored, job step not found.\n",
                         dprintf_command(), p->stepId.chars());
        goto finish;
    }
    ss->Lock(fn);
    st = ss->step();
    // Read before the order's own port overwrites it, so that a refusal or a failed thread start
    // can restore it.
    savedPort = st->ckptReplyPort;
    // An execution daemon's order counts as one only from a machine of
    // the step; from anywhere else it is a user's.
    if (p->commandType == CkptParms::ORIGIN_STARTD && !ckptSenderRunsStep(machine, st)) {
        dprintfx(D_ALWAYS, 0, "%s Checkpoint order from %s is not from an execution daemon of the step; taken as a "
                 "user's.\n", st->id().chars(), machine ? machine->name.chars() : "an unknown machine");
        p->commandType = CkptParms::ORIGIN_USER;
    }
    {
        // The body has its own block because C++ forbids a goto past an initialised variable that
        // is still in scope at the label. New locals belong in here, or above the first goto.
        const int fromStartd = p->commandType == CkptParms::ORIGIN_STARTD;
        // True only for a flush ordered by one of the step's own machines on a REPLIKON step. Such
        // an order ends in vacating the step, so some states that refuse a user's order do not
        // refuse it.
        const int startdFlush = isReplikon(st) && fromStartd && type == CkptParms::CKPT_AND_FLUSH;
        // A user's right comes first: a refused order changes nothing of
        // the step (keep is still 1) and learns nothing of its checkpoint.
        string user = p->userName;
        if (!fromStartd) {
            // The requester is the connection's authenticated user.
            if (!initialize_for_usercommand(p)) {
                dprintfx(D_ALWAYS, 0, "%s User %s is not valid on this host.\n", st->id().chars(), user.chars());
                if (!abort)
                    dprintfToBuf(reply, 0x82, 1, 29, "%s: User %s is not valid on host %s.\n", dprintf_command(),
                                 user.chars(), daemon().hostName());
                goto finish;
            }
            // From here on messages name the authenticated requester; the name written in the
            // order served only for the refusal above.
            user = requesterName;
            // 0 refuses the order and 2 marks the requester as administrator; any other value lets
            // the order go on without that mark.
            int permitted = check_permission(st);
            if (permitted == 0) {
                dprintfx(D_ALWAYS, 0, "%s User %s is not authorized to request checkpoint operation for this job.\n",
                         st->id().chars(), user.chars());
                if (!abort)
                    dprintfToBuf(reply, 0x82, 6, 10, "%s: User %s is not authorized to checkpoint the job.\n",
                                 dprintf_command(), user.chars());
                goto finish;
            }
            if (permitted == 2) p->administrator = 1;
            dprintfx(0x200, 0, "%s Checkpoint order (%s) invoked by user = %s.\n", st->id().chars(), p->typeName(),
                     user.chars());
        }
        if (abort) {
            // For an abort finish is reached after this point only when no checkpoint runs, so
            // putting the fields back changes no running one.
            keep = 0;
            if (st->ckptRunning == 0) {
                dprintfx(D_ALWAYS, 0, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n",
                         st->id().chars());
                goto finish;
            }
        } else {
            // Either sign is enough: a requester still waiting for an answer, or a checkpoint
            // marked as running without one.
            if (savedPort != -1 || st->ckptRunning == 1) {
                if (startdFlush && !st->vacateAfterCkpt) {
                    if (isInteractive(st)) {
                        // No second order is sent for an interactive step. The mark is what
                        // waitingWork reads when it decides whether to vacate the step, and keep
                        // is still 1, so the running checkpoint's fields stay.
                        st->vacateAfterCkpt = 1;
                        goto finish;
                    }
                } else {
                    dprintfx(D_ALWAYS, 0,
                             "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, "
                             "checkpointing = %d).\n",
                             st->id().chars(), st->ckptReplyPort, st->ckptRunning);
                    dprintfToBuf(reply, 0x82, 6, 12,
                                 "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already "
                                 "in progress.\n",
                                 dprintf_command(), st->id().chars());
                    goto finish;
                }
            } else {
                // Nothing was pending, so whatever is written below may be undone if a later check
                // refuses the order.
                keep = 0;
            }
            // The fields are written before the remaining checks, so a refusal further down relies
            // on finish to take them back.
            st->ckptRequesterHost = p->requesterHost;
            st->ckptReplyPort = p->replyPort;
            st->ckptOrderType = type;
            st->ckptRunning = 1;
            // Parameters of an earlier requester are released before the pointer is replaced. The
            // reference that comes with the new copy becomes the step's own, apart from the
            // order's.
            st->dropCkptRemoteParms();
            if (p->remoteParms) st->ckptRemoteParms = copyRemoteParms(p->remoteParms);
            StepVars* sv = st->stepVars();
            // A step without step variables passes this check and the next one.
            if (sv && sv->checkpoint == StepVars::CHECKPOINT_NO) {
                dprintfx(D_ALWAYS, 0, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n",
                         st->id().chars());
                dprintfToBuf(reply, 0x82, 6, 15,
                             "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for "
                             "the job step.\n",
                             dprintf_command(), st->id().chars());
                goto finish;
            }
            if (type == CkptParms::CKPT_AND_HOLD && sv && (sv->flags & StepVars::COSCHEDULE)) {
                dprintfx(D_ALWAYS, 0,
                         "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a coschedule "
                         "step.\n",
                         st->id().chars());
                dprintfToBuf(reply, 0x82, 6, 22,
                             "%1$s: Request to checkpoint job step %2$s is ignored because the checkpoint and hold "
                             "option is not allowed for a coschedule step.\n",
                             dprintf_command(), st->id().chars());
                goto finish;
            }
        }
        if (!abort) {
            if (st->state() == Step::RUNNING) {
                if (type == CkptParms::CKPT_AND_TERMINATE) {
                    if (isInteractive(st)) {
                        time_t now = time(nullptr);
                        char when[64] = {0};
                        // ctime_r writes up to 26 bytes, its own newline included, so the buffer
                        // has room to spare.
                        ctime_r(&now, when);
                        string text;
                        dprintfToBuf(text, 0x82, 20, 47, "The job step was cancelled by %s at: %s\n", user.chars(),
                                     when);
                        st->messages(text);
                    } else {
                        st->messages(user);
                    }
                }
            } else {
                if (startdFlush) {
                    // A step that is not running cannot be checkpointed, but the Startd's flush
                    // still vacates it. No reply is built, so finish sends none.
                    daemon().vacateStep(ss);
                    goto finish;
                }
                dprintfx(D_ALWAYS, 0, "%s Checkpoint request is ignored, current state = %s.\n", st->id().chars(),
                         st->stateName());
                dprintfToBuf(reply, 0x82, 6, 13,
                             "%s: Request to checkpoint job step %s is ignored because the job step is not running, "
                             "current state = %s.\n",
                             dprintf_command(), st->id().chars(), st->stateName());
                goto finish;
            }
            // Set only once no check can refuse the order any more; waitingWork reads it when the
            // checkpoint is over.
            if (startdFlush) st->vacateAfterCkpt = 1;
        }
        // The thread queues the order and stores the step after the order
        // may already have been delivered: it is the daemon's background
        // work, which the daemon waits for before it goes.
        daemon().backgroundBegin();
        if (Thread::start(Thread::default_attrs, &ScheddCkptParms::runCkptOrder, p, 0,
                          "ScheddCkptParms::runCkptOrder") < 0) {
            // The order goes nowhere: the step stops checkpointing, or
            // every later order would be refused.
            dprintfx(D_ALWAYS, 0, "Cannot start new thread to process checkpoint order.\n");
            st->ckptRunning = 0;
            st->ckptReplyPort = savedPort;
            st->ckptOrderType = 0;
            // No thread runs, so the reference and the background count that runCkptOrder would
            // have given back are given back here.
            p->rel_ref(fn);
            daemon().backgroundEnd();
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        // By now the thread may have released the order, so only the values copied earlier are
        // used. The unlock comes first so that a slow peer does not keep the thread waiting for
        // the step.
        if (relayedOrder) acknowledgeRelay(orderStep);
        return;
    }
finish:
    if (relayedOrder) acknowledgeRelay(orderStep);
    // The refusal goes to the port held in the order, not the one on the step, and must be sent
    // before the order is released below.
    if (!reply.empty()) p->sendStartError(reply);
    // Example: an idle step has port -1, and an order with reply port 5000 finds it not running.
    // The step then briefly holds port 5000 and ckptRunning 1; the refusal goes to 5000, and the
    // step returns to port -1, ckptRunning 0 and order type 0.
    if (st && !keep) {
        st->ckptRunning = 0;
        st->ckptReplyPort = savedPort;
        st->ckptOrderType = 0;
    }
    p->rel_ref(fn);
    // ss is null when the order could not be received or its step was not found; otherwise the
    // step is still locked here.
    if (ss) {
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
}

// ================================================================ reports

void ScheddCkptUpdateInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "@@@ CkptUpdate\n");
    ScheddCkptUpdateData* d = new ScheddCkptUpdateData();
    d->get_ref("ScheddCkptUpdateInboundTransaction::do_command");
    if (stream && kw_receive_ckpt_update(*stream, d) == 0) {
        stream->skiprecord();
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call runProcessData.\n");
        // Only an execution daemon of the step reports on its checkpoint.
        ScheddStep* ss = daemon().findStep(d->stepId, "ScheddCkptUpDate");
        int fromStep = ss && ckptSenderRunsStep(machine, ss->step());
        // Released before runProcessData, which finds and locks the step for itself.
        if (ss) ss->rel_stepRef("ScheddCkptUpdateInboundTransaction::do_command");
        // An unknown step is not refused here: runProcessData looks it up again, finds nothing and
        // returns.
        if (ss && !fromStep)
            dprintfx(D_ALWAYS, 0, "%s Checkpoint report (%s) from %s refused: not an execution daemon of the step.\n",
                     d->stepId.chars(), CkptUpdateData::eventName(d->event),
                     machine ? machine->name.chars() : "an unknown machine");
        else
            d->runProcessData();
    }
    d->rel_ref("ScheddCkptUpdateInboundTransaction::do_command");
}

// Runs in the inbound job queue daemon that toRemoteRequester sends to. The report is acknowledged
// first and only then passed on, so the sender's answer means that it was received, not that the
// requester has it.
void ScheddRemoteCkptUpdateInboundTransaction::do_command()
{
    static const char* const fn = "virtual void ScheddRemoteCkptUpdateInboundTransaction::do_command()";
    ScheddCkptUpdateData* d = new ScheddCkptUpdateData();
    d->get_ref(fn);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    dprintfx(0, D_PERF_HI, "@@@ RemoteCkptUpdate\n");
    KwStream& s = *stream;
    s.decode();
    if (kw_receive_ckpt_update(s, d) != 0) {
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, errno=%d.\n",
                 errno);
        status = 0;
        d->rel_ref(fn);
        return;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             d->stepId.chars(), CkptUpdateData::eventName(d->event));
    if (!send_int_answer(s, 1)) {
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving checkpoint "
                 "update data, errno=%d.\n",
                 errno);
        status = 0;
        d->rel_ref(fn);
        return;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord.\n");
    // The answer went out on the same stream, so it is set back to decoding before the rest of the
    // incoming record is skipped.
    s.decode();
    s.skiprecord();
    sendCkptUpdateData(d);
    d->rel_ref(fn);
}

// Wraps the report as return data and hands it to the outbound daemon of the requester's cluster.
// The return value is 0 on both paths, also when there is nobody to answer.
int ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(ScheddCkptUpdateData* d)
{
    static const char* const fn = "int ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(ScheddCkptUpdateData*)";
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to waiting command.\n");
    RemoteCmdParms* rp = d->remoteParms;
    if (rp == nullptr) {
        // No way back: nobody to answer.
        dprintfx(D_ALWAYS, 0, "%s The checkpoint update (%s) names no requester of another cluster.\n", d->stepId.chars(),
                 CkptUpdateData::eventName(d->event));
        return 0;
    }
    // The report itself is the answer's record; the outcome is its rc: 0
    // a checkpoint that ended well, else -1.
    CkptReturnData* r = new CkptReturnData();
    r->get_ref(fn);
    r->addRecord(d);
    // Example: ENDED with return code 0 gives 0; ENDED with return code 3 gives -1, and so does
    // START_FAILED whatever its return code.
    r->rc = d->event == CkptUpdateData::ENDED && d->returnCode == 0 ? 0 : -1;
    r->cmd = CMD_CkptOrder;
    r->flags = 1;
    r->type = 0;
    r->timestamp = static_cast<int>(time(nullptr));
    // Host and port name the waiting command itself, while the cluster and daemon given to
    // sendReturnData below name the way there.
    r->desthostname = rp->origHostName;
    r->socketport = rp->socketPort;
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to send return "
             "data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
             rp->origCluster.chars(), rp->origSchedd.chars());
    string note;
    dprintfToBuf(note, D_ALWAYS | D_NOHEADER | D_CATALOG, 54, 12,
                 "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n", rp->origSchedd.chars());
    // The note is added to a copy, so the messages in the report stay as they were received.
    string text = d->messages;
    text += note;
    r->messages.insert(text);
    daemon().sendReturnData(r, rp->origCluster, rp->origSchedd);
    r->rel_ref(fn);
    return 0;
}

// Sets stepRecord for the length of one processData call, with the step locked. The handlers below
// use stepRecord to store, vacate or remove the step, so they depend on being run from inside this
// call.
void ScheddCkptUpdateData::runProcessData()
{
    static const char* const fn = "void ScheddCkptUpdateData::runProcessData()";
    stepRecord = daemon().findStep(stepId, "ScheddCkptUpDate");
    if (!stepRecord) return;
    stepRecord->Lock(fn);
    processData(stepRecord->step());
    stepRecord->UnLock(fn);
    stepRecord->rel_stepRef(fn);
    stepRecord = nullptr;
}

void ScheddCkptUpdateData::toNegotiator()
{
    daemon().queueNegotiator(new CkptUpdateOutboundTransaction(this, kCkptValues, KW_ROUTE_SCHEDD, KW_ROUTE_NEGOTIATOR));
}

// Sends the report to the requester saved on the step, if one waits. It leaves ckptReplyPort as it
// is, so the caller must set it to -1 afterwards, or the next report would be sent to the same
// requester again.
void ScheddCkptUpdateData::answerRequester(KvStep* st, const char* remoteTraceLine)
{
    if (st->ckptReplyPort < 0) return;
    if (st->ckptRemoteParms) {
        toRemoteRequester(this, st->ckptRemoteParms, remoteTraceLine);
        // The report already has its own copy, so the step's parameters can go.
        st->dropCkptRemoteParms();
        return;
    }
    toRequester(new CkptUpdateOutboundTransaction(this, kCkptValues, KW_ROUTE_SCHEDD, KW_ROUTE_API_PROCESS),
                st->ckptRequesterHost, st->ckptReplyPort, stepId.chars(),
                "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n");
}

void ScheddCkptUpdateData::waitingWork(KvStep* st)
{
    // A terminate order that came while the checkpoint ran is carried out
    // now, whatever the checkpoint's kind and outcome: the order was taken,
    // and nothing else would remove the step.
    if (st->removeAfterCkpt) {
        // Cleared before the removal starts so that the order is carried out once. The return puts
        // removal ahead of vacating.
        st->removeAfterCkpt = 0;
        daemon().doJobRemoveCommand(stepRecord);
        return;
    }
    // vacateAfterCkpt is acted on here only for interactive REPLIKON steps; for others it has no
    // effect in this method.
    if (!isInteractive(st) || !isReplikon(st)) return;
    if (st->vacateAfterCkpt) daemon().vacateStep(stepRecord);
}

int ScheddCkptUpdateData::processCkptStart(Step* s)
{
    KvStep* st = static_cast<KvStep*>(s);
    st->ckptRunning = 1;
    // Kept after the checkpoint as well: isRepeatedEnd compares it with the start time of a later
    // report.
    st->ckptStart = startTime;
    toNegotiator();
    // A report without a start time still marks the step and reaches the negotiator, but the step
    // is not stored for it.
    if (st->ckptStart > 0) daemon().storeStep(stepRecord, "ScheddCkptUpdateData::processCkptStart");
    return 1;
}

int ScheddCkptUpdateData::processCkptStartFail(Step* s)
{
    KvStep* st = static_cast<KvStep*>(s);
    if (!messages.empty()) st->messages(messages);
    // Must come before the resets below, since it reads the port to learn whether anybody waits.
    answerRequester(st, "(MUSTER) ScheddCkptUpdateData::processCkptStartFail: for remoteckptcommand. sname = %s.  remoteparms=%d\n");
    st->ckptReplyPort = -1;
    st->ckptRunning = 0;
    st->ckptOrderType = 0;
    // Zero means that no start is on record, and then the negotiator is not told of the failure.
    // Clearing the time also keeps isRepeatedEnd from matching, as it takes only start times above
    // zero.
    if (st->ckptStart != 0) {
        toNegotiator();
        st->ckptStart = 0;
    }
    daemon().storeStep(stepRecord, "ScheddCkptUpdateData::processCkptStartFail");
    // Comes last because it may remove or vacate the step, which has to be answered for and stored
    // first.
    waitingWork(st);
    return 0;
}

// Compares the report with what processCkptEnd recorded. Example: a good checkpoint from 1000 to
// 1060 leaves ckptStart 1000, duration 60 and ckptGoodTime 1000, so the same report again gives
// true, while an end at 1075 gives 75 and counts as new. While a checkpoint is marked as running
// no end counts as repeated.
bool ScheddCkptUpdateData::isRepeatedEnd(const KvStep* st) const
{
    if (st->ckptRunning || startTime <= 0 || startTime != st->ckptStart || endTime < startTime)
        return false;
    if (endTime - startTime != st->ckptLastDuration)
        return false;
    // Good checkpoints are recorded by their start time and failed ones by their end time, so each
    // is compared with its own field. A change to how processCkptEnd sets them must be made here
    // too.
    return returnCode == 0 ? st->ckptGoodTime == startTime : st->ckptFailedTime == endTime;
}

int ScheddCkptUpdateData::processCkptEnd(Step* s)
{
    KvStep* st = static_cast<KvStep*>(s);
    // An execution daemon that restarted reports the last end it holds once
    // more. The end already taken changes nothing again: its time is
    // counted, the negotiator moved the limits by it, and a requester
    // waiting now waits for a later checkpoint.
    if (isRepeatedEnd(st)) {
        dprintfx(D_SCHEDD, 0, "%s The end of the checkpoint started at %d is already recorded.\n", stepId.chars(),
                 startTime);
        return 1;
    }
    // The step's checkpoint record: how long this one took, in all, and
    // when the last good and the last failed ones were.
    st->ckptRunning = 0;
    if (startTime > 0) st->ckptStart = startTime;
    // Without a start time, or with an end before the start, the last duration and the total stay
    // unchanged; 1000 to 1060 adds 60 to the total.
    if (startTime > 0 && endTime >= startTime) {
        st->ckptLastDuration = endTime - startTime;
        st->ckptAccumTime += st->ckptLastDuration;
    }
    // A failed checkpoint reported without an end time is recorded at the current time.
    if (returnCode == 0) st->ckptGoodTime = startTime;
    else st->ckptFailedTime = endTime > 0 ? endTime : static_cast<int>(time(nullptr));
    // Saved now because the field is cleared below, before the last test needs the type.
    int type = st->ckptOrderType;
    StepVars* sv = st->stepVars();
    if (returnCode == 0 && sv) sv->flags |= StepVars::RESTART_FROM_CKPT;
    if (!messages.empty()) st->messages(messages);
    if (type == CkptParms::CKPT_AND_HOLD) {
        // The hold is set before the negotiator is told and the step is stored, so the stored step
        // already has it.
        st->stepFlags |= Step::USER_HOLD;
        st->userHoldTime = static_cast<int>(time(nullptr));
    }
    answerRequester(st, "(MUSTER) ScheddCkptUpdateData::processCkptEnd: for remoteckpt command. sname = %s. remoteparms=%d\n");
    st->ckptReplyPort = -1;
    st->ckptOrderType = 0;
    toNegotiator();
    daemon().storeStep(stepRecord, "ScheddCkptUpdateData::processCkptEnd");
    // A good checkpoint of a type other than CKPT_DEFAULT skips the waiting work unless a removal
    // is pending. Example: CKPT_AND_HOLD with return code 0 stops here, but with removeAfterCkpt
    // set the step is still removed.
    if (returnCode != 0 || type == CkptParms::CKPT_DEFAULT || st->removeAfterCkpt) waitingWork(st);
    return 1;
}
