/*
 * Sends the negotiator's orders to a job queue daemon and settles the outcome. A transaction's
 * do_command writes its fields, closes the record and, except for the modify order, waits for an
 * answer, which is one integer or, for the send-all-jobs request, a batch of jobs. The stream
 * result lives in the shared status field: a failed status leads to reInit, which chooses between
 * resending and giving up, while a refusal with good status is handled apart from that. Orders
 * built on a step hold a reference to it and read its values at sending time, so a resend carries
 * what the step has by then. Where both locks are needed, the queues lock is taken before the step
 * lock, and the wait for an answer happens with neither held.
 */
#include "trans/outbound_step_trans_action.h"
#include "trans/refetch_jobs_outbound_tx.h"

#include <ctime>

#include "kwapi/client/limit_format.h"
#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "trans/negotiator_cmd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "records/command/cmd_parms.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"

namespace {

// Frame step 2: end of record, sent at once.
void end_record(OutboundTransAction& t)
{
    // A status that has already failed is kept and nothing is sent, so a caller may write its
    // fields, call this and test status once afterwards.
    if (t.status)
        t.status = t.stream->endofrecord(TRUE);
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", -1);
}

// Frame step 3: one integer (preset -1), then the rest of the record.
int read_ack(OutboundTransAction& t, int& ack)
{
    // The preset means that a read which fails before a value arrives leaves -1 rather than the
    // answer of an earlier attempt.
    ack = -1;
    // route works in both directions, so the stream has to be turned to reading first; without
    // this the same call would write ack out instead of filling it.
    t.stream->decode();
    t.status = t.stream->route(ack);
    // Whatever follows the integer in the record is passed over, so that the next read starts at a
    // record boundary. A failure here counts as a failed acknowledgement even though ack already
    // has its value.
    if (t.status)
        t.status = t.stream->skiprecord();
    return t.status;
}

// Takes the step's read lock with a log line before and after it; the caller gives it back with
// step->unlock. The lock's internals can be null, in which case the logged value is 0.
void read_lock_step(cmStep* s, const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, 0, s->id().chars(),
             s->stepLock.internal() ? s->stepLock.internal()->value.load() : 0);
    s->stepLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got Step read lock, value = %d\n", fn,
             s->stepLock.internal() ? s->stepLock.internal()->value.load() : 0);
}

// Sent again while the job queue daemon is marked up; the queue bounds the
// attempts.
OutboundTransAction::_reinit_rc resend_while_up(OutboundTransAction& t)
{
    // An order with no destination machine record is given up like one whose daemon is down, since
    // there is nothing to check.
    cmMachine* m = destination_machine(t);
    return (m != nullptr && check_schedd_queued(m, "resend_while_up")) ? OutboundTransAction::REINIT_RESEND
                                               : OutboundTransAction::REINIT_GIVE_UP;
}

}  // namespace

// Null in two cases: the transaction is on no queue, or the queue's machine is not a cmMachine.
// Callers have to test for it.
cmMachine* destination_machine(OutboundTransAction& t)
{
    MachineQueue* q = t.getQueue();
    return q ? dynamic_cast<cmMachine*>(q->machine()) : nullptr;
}

// The answer holds for the moment of the check, because the queues lock is gone again on return.
// Code that must act while the daemon is still known to be up, such as SendAllJobsCommand, calls
// check_schedd inside its own locked section instead.
int check_schedd_queued(cmMachine* m, const char* who)
{
    queues_lock(who);
    const int up = m->check_schedd();
    queues_unlock(who);
    return up;
}

// ---------------------------------------------------------------- step orders

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, cmStep* s)
    : OutboundTransAction(code, type), step(s)
{
    // The reference keeps the step alive while the order waits in a queue, even if the negotiator
    // lets go of it meanwhile; the destructor gives it back. A null step is accepted here and in
    // the queue hooks, but the do_command methods use the step untested, so an order that is to be
    // sent needs one.
    if (step)
        step->get_ref(nullptr);
}

OutboundStepTransAction::~OutboundStepTransAction()
{
    if (step)
        step->rel_ref(nullptr);
}

void OutboundStepTransAction::enqueued(MachineQueue* q)
{
    OutboundTransAction::enqueued(q);
    if (step)
        step->enqueued(this);
}

// Undoes enqueued in reverse order: the step is told first, then the base class.
void OutboundStepTransAction::dequeued()
{
    if (step)
        step->dequeued(this);
    OutboundTransAction::dequeued();
}

// Gives an empty string when the order is on no queue, so that the result can go straight into a
// %s of a log line.
const char* OutboundStepTransAction::destName()
{
    MachineQueue* q = getQueue();
    return q ? q->hostName() : "";
}

JobStartCommand::JobStartCommand(int code, cmStep* s)
    : OutboundStepTransAction(code, KW_SOCK_STREAM, s), retryCount(0), retryLimit(RETRY_LIMIT), acknowledgement(-1),
      runClusters(nullptr), gaveUp(0)
{
    transactionName = transaction_name(static_cast<AllCommands>(code));
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

// The cluster list belongs to the command once it is set; for an order without one the pointer is
// null and the delete does nothing.
JobStartCommand::~JobStartCommand() { delete runClusters; }

// Writes the step id, the extra field or fields of the command code if it has them, and the step
// itself, then acts on the answer. For CMD_JobStart an answer of 1 moves a Pending step to
// Starting and a negative one puts it back to Idle; any other answer, and any answer to another
// code, is just kept in acknowledgement.
void JobStartCommand::do_command()
{
    static const char* const fn = "virtual void JobStartCommand::do_command()";
    // Held until the step has been written, so that the id, the dispatch time and the step's body
    // in one record belong to the same state. It is released before the end of record and the wait
    // for the answer, so a slow daemon does not block users of the step.
    step->writeLock(fn);
    // A parallel step under the checkpoint product takes its network
    // identity along; a step that goes without it is still started.
    step->replikonAddVimbrePmdAdapterInfo();
    string id = step->id();
    if (status)
        status = stream->route(id);
    // Between the step id and the step: a local cluster's share names this
    // cluster and the main cluster's dispatch time; the main cluster's
    // start lists the clusters the step runs on.
    if (status && commandCode == CMD_LocalResourcesTx) {
        // getMCluster hands over a reference, which is released once the name is copied. Without a
        // cluster record the name goes out empty after the log line: the field is still written,
        // so the fields behind it keep their places.
        KwMCluster* self = KwConfig::this_cluster != nullptr ? KwConfig::this_cluster->getMCluster() : nullptr;
        string name = self != nullptr ? self->name : string();
        if (self != nullptr)
            self->rel_ref(fn);
        else
            dprintfx(D_ALWAYS, 0,
                     "%s: Unable to find local cluster information to send with transaction %s for step %s to "
                     "schedd at %s.\n",
                     fn, transactionName.chars(), id.chars(), destName());
        int when = step->dispatchTime;
        status = stream->route(name) && stream->route(when);
    } else if (status && commandCode == CMD_ScaleAcrossDispatch) {
        // With no list set, an empty one is written, so the receiver finds the field there in
        // either case.
        Vector<string> none(0, 5);
        status = stream->route(runClusters != nullptr ? *runClusters : none);
    }
    if (status) {
        // The low 24 bits of the route flag carry the command code under a fixed top byte: a code
        // of 114 (0x72) would give 0x32000072. It is set back to 0 after the step, so that later
        // routing on the stream does not run under it.
        stream->setRouteFlag(0x32000000u | (static_cast<unsigned int>(commandCode) & 0xffffffu));
        Element* e = step;
        status = stream->route(e);
        stream->setRouteFlag(0);
    }
    // Copied while the lock is still held. It identifies this dispatch of the step later, when a
    // refusal comes back and the step may have moved on.
    int dispatched = step->dispatchTime;
    step->unlock(fn);
    end_record(*this);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send %s command to schedd on %s for step %s.\n", transactionName.chars(),
                 destName(), id.chars());
        return;
    }
    char buf[64];
    dprintfx(D_FULLDEBUG, 0, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n", transactionName.chars(),
             commandCode, destName(), id.chars(), NLS_Time_r(dispatched, buf, sizeof buf));
    int ack = -1;
    if (!read_ack(*this, ack)) {
        dprintfx(D_ALWAYS, 0, "Error receiving %s ack from %s\n", transactionName.chars(), destName());
        return;
    }
    // Stored once the whole answer record has been read, so a failed exchange does not change it.
    acknowledgement = ack;
    dprintfx(D_FULLDEBUG, 0, "Received ack=%d from %s for %s\n", ack, transactionName.chars(), id.chars());
    // The lock was free during the exchange, so the state is tested again under it. A step that
    // has already left Pending, for example through a starting notice handled in between, is not
    // pushed back to Starting.
    if (ack == 1 && commandCode == CMD_JobStart) {
        step->writeLock(fn);
        if (step->state() == Step::PENDING)
            step->changeState(Step::STARTING);
        step->unlock(fn);
    } else if (ack < 0 && commandCode == CMD_JobStart) {
        // Refused: the daemon does not start the step (its own notice of
        // that follows), so its machines are not kept waiting for it.
        dprintfx(D_ALWAYS, 0, "%s for step %s refused by schedd on %s.\n", transactionName.chars(), id.chars(),
                 destName());
        // status stays good here, so the refusal is settled on the spot and does not go through
        // the resend path. The dispatch time limits the reset to the dispatch that was refused.
        backToIdle(fn, dispatched);
    }
}

OutboundTransAction::_reinit_rc JobStartCommand::reInit(int)
{
    // The failure just seen is counted before the test, so retryLimit is the total number of
    // failed attempts. With a limit of 3, the first and second failures are resent and the third
    // gives up. A daemon that is down ends the order at once, whatever the count.
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc JobStartCommand::reInit(int)";
    cmMachine* m = destination_machine(*this);
    int up = m != nullptr && check_schedd_queued(m, fn);
    retryCount++;
    if (up && retryCount < retryLimit) {
        dprintfx(D_DAEMON, 0, "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = %d.\n",
                 fn, transactionName.chars(), destName(), step->id().chars(), retryCount);
        return REINIT_RESEND;
    }
    if (up)
        dprintfx(D_DAEMON, 0, "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n", fn,
                 transactionName.chars(), destName(), step->id().chars(), retryCount);
    else
        dprintfx(D_ALWAYS, 0,
                 "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be retried.\n",
                 transactionName.chars(), step->id().chars(), destName());
    // Both ways of giving up come through here, so a step still Pending is put back to Idle
    // whether the daemon is down or the attempts are used up.
    giveUp();
    return REINIT_GIVE_UP;
}

void JobStartCommand::giveUp()
{
    static const char* const fn = "void JobStartCommand::giveUp()";
    // Runs once per command: a second call returns before it touches the step, which may have been
    // dispatched anew since the first.
    if (gaveUp)
        return;
    gaveUp = 1;
    dprintfx(D_ALWAYS, 0, "%s for step %s to schedd on %s is given up.\n", transactionName.chars(), step->id().chars(),
             destName());
    // A negative time switches off the comparison in backToIdle, so the step is reset on its
    // Pending state alone.
    backToIdle(fn, -1);
}

// Returns a Pending step to Idle and asks for a new negotiation cycle. dispatchedAt names the
// dispatch that failed, or is negative to match any dispatch. It takes the queues lock and the
// step lock itself, so callers come in holding neither.
void JobStartCommand::backToIdle(const char* fn, int dispatchedAt)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    // Update Queues before the step lock.
    queues_lock(fn);
    step->writeLock(fn);
    // Guards against a late answer. If the order went out for a dispatch at 1000 and the step was
    // reset and dispatched again at 1060 before the refusal arrived, 1060 differs from 1000 and
    // the newer dispatch is left alone.
    int pending = step->state() == Step::PENDING && (dispatchedAt < 0 || step->dispatchTime == dispatchedAt);
    step->unlock(fn);
    if (pending) {
        // The step leaves the queues before its state changes and goes back in afterwards, so it
        // is filed by its new state. Both calls are made with the queues lock held and the step
        // lock released.
        d->dequeue_step(step);
        step->writeLock(fn);
        // Counts, machines, dispatch time and state change under one write lock, so a reader that
        // takes the step lock does not find an Idle step that still has its machines.
        step->decrement_count();
        step->removeMachines();
        step->dispatched(0);
        step->changeState(Step::IDLE);
        step->unlock(fn);
        d->enqueue_step(step);
        d->negotiationRequested = 1;
        dprintfx(D_NEGOTIATE, 0, "%s: requests NEGOTIATOR CYCLE\n", fn);
    } else {
        // Something else has already moved the step on, so it is left as it is and no cycle is
        // requested.
        dprintfx(D_ALWAYS, 0, "Step %s is not pending when %s command aborted.\n", step->id().chars(),
                 transactionName.chars());
    }
    queues_unlock(fn);
    // The thread is woken after the queues lock is released, so that it does not start up against
    // a lock still held here.
    if (pending)
        d->tapNegotiatorThread();
}

// ---------------------------------------------------------------- flags

JobFlagsCommand::JobFlagsCommand(cmStep* s) : OutboundStepTransAction(CMD_JobFlags, KW_SOCK_STREAM, s), refused(0)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

// Sends the id, the flags and, depending on the receiver's version, the hold times. A refusal is
// recorded and the order dropped, unlike the strict orders, which mark it with setRefused.
void JobFlagsCommand::do_command()
{
    static const char* const fn = "virtual void JobFlagsCommand::do_command()";
    const char* host = destName();
    string id = step->id();
    dprintfx(D_FULLDEBUG, 0, "Sent JOB_FLAGS (%d) for %s\n", commandCode, id.chars());
    status = stream->route(id);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send JOB_FLAGS data to schedd on %s\n", host);
        return;
    }
    // The version decides the record's length, since an older daemon would not expect the later
    // fields. Version 159 or lower gets the flags alone, 160 also the user hold time and user hold
    // start, and 161 or higher the system hold start as well.
    int version = remoteVersion();
    // The values the step has now, written under its read lock.
    read_lock_step(step, fn);
    // The mask lets bits 0 to 4, 12 and 14 to 24 through; the others stay on this side. A value of
    // 0x2020, which is bits 5 and 13, goes out as 0.
    int flags = static_cast<int>(step->stepFlags & 0x1ffd01fu);
    int holdTime = step->userHoldTime;
    // A start time is sent as 0 unless its hold flag is set, so a time left from an earlier hold
    // does not reach the daemon. userHoldTime goes out as it is.
    int holdStart = (step->stepFlags & Step::USER_HOLD) ? step->userHoldStart : 0;
    int systemStart = (step->stepFlags & Step::SYSTEM_HOLD) ? step->systemHoldStart : 0;
    dprintfx(D_FULLDEBUG, 0, "Sending _flags value %x for %s to Schedd\n", static_cast<unsigned int>(flags),
             id.chars());
    status = stream->route(flags);
    if (version > 159 && status) {
        status = stream->route(holdTime);
        if (status)
            status = stream->route(holdStart);
    }
    if (version > 160 && status)
        status = stream->route(systemStart);
    // Reached after a failed route too, so the lock is released on both outcomes before the record
    // is closed and the answer awaited.
    step->unlock(fn);
    if (status)
        end_record(*this);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send JOB_FLAGS data to schedd on %s\n", host);
        return;
    }
    int ack = -1;
    if (!read_ack(*this, ack)) {
        dprintfx(D_ALWAYS, 0, "Error receiving JOB_FLAGS ack from %s\n", host);
        return;
    }
    // status is left good, so the refusal does not lead to a resend.
    if (ack != 1) {
        refused = 1;
        dprintfx(D_ALWAYS, 0, "%s: schedd on %s refused JOB_FLAGS for %s (ack %d); the order is dropped.\n", fn, host,
                 id.chars(), ack);
    }
}

OutboundTransAction::_reinit_rc JobFlagsCommand::reInit(int)
{
    return resend_while_up(*this);
}

// ---------------------------------------------------------------- priority, terminate, remove

namespace {

// The end of a strict order: end of record, then an acknowledgement that
// must be 1. A refusal marks the order refused (the queue sends it again
// later, within its retry limit, and goes on with the orders behind it);
// the connection stays good. 1 when the order went through.
// The failure lines are the order's own texts with the destination's name,
// or, with a label, texts naming the label first.
int finish_strict(OutboundTransAction& t, int& ack, const char* sendFailure, const char* ackFailure, const char* host,
                  const char* label = nullptr)
{
    end_record(t);
    if (!t.status) {
        // The label decides how many arguments the text gets: two %s with a label, one without. A
        // text passed with the wrong choice would make the log call read an argument that is not
        // there.
        if (label != nullptr)
            dprintfx(D_ALWAYS, 0, sendFailure, label, host);
        else
            dprintfx(D_ALWAYS, 0, sendFailure, host);
        return 0;
    }
    // ack refers to the order's own acknowledgement field, so after a failed read the order shows
    // -1 and not an older answer.
    if (!read_ack(t, ack)) {
        if (label != nullptr)
            dprintfx(D_ALWAYS, 0, ackFailure, label, host);
        else
            dprintfx(D_ALWAYS, 0, ackFailure, host);
        return 0;
    }
    if (ack != 1) {
        t.setRefused();
        return 0;
    }
    return 1;
}

// The identifier, copied under the step's read lock with the "Sent" line
// (written before anything is sent), then the requester when there is one.
// The line is the order's own text (code, identifier, requester) when it
// has one, else the label's.
int send_id_and_requester(OutboundStepTransAction& t, const char* fn, const char* label, const string* requester,
                          const char* sentText = nullptr)
{
    // The id is copied and the lock released before anything goes on the stream, so a slow
    // connection does not hold the step. When sentText is given it must take an integer and up to
    // two strings, in that order; a missing requester is passed as an empty string.
    cmStep* s = t.step;
    read_lock_step(s, fn);
    string id = s->id();
    if (sentText != nullptr)
        dprintfx(D_FULLDEBUG, 0, sentText, t.commandCode, id.chars(), requester ? requester->chars() : "");
    else if (requester != nullptr)
        dprintfx(D_FULLDEBUG, 0, "Sent %s (%d) for %s by %s\n", label, t.commandCode, id.chars(),
                 requester->chars());
    else
        dprintfx(D_FULLDEBUG, 0, "Sent %s (%d) for %s\n", label, t.commandCode, id.chars());
    s->unlock(fn);
    t.status = t.stream->route(id);
    if (t.status && requester != nullptr) {
        // Routed from a local copy because the requester is const here, and the routing call is
        // one that can also write into its argument.
        string who = *requester;
        t.status = t.stream->route(who);
    }
    return t.status;
}

}  // namespace

JobPrioCommand::JobPrioCommand(cmStep* s)
    : OutboundStepTransAction(CMD_JobPrio, KW_SOCK_STREAM, s), acknowledgement(-1)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

// Sends the id and the current priority, then requires an acknowledgement of 1 through
// finish_strict.
void JobPrioCommand::do_command()
{
    static const char* const fn = "virtual void JobPrioCommand::do_command()";
    const char* host = destName();
    string id = step->id();
    dprintfx(D_FULLDEBUG, 0, "Sent JOB_PRIO (%d) for %s\n", commandCode, id.chars());
    status = stream->route(id);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send JOB_PRIO data to schedd on %s\n", host);
        return;
    }
    // The priority the step has now, written under its read lock.
    read_lock_step(step, fn);
    // Read at sending time, not when the order was made: if the priority goes from 50 to 80 while
    // the order waits or is to be resent, 80 is what the daemon gets.
    int prio = step->prio;
    status = stream->route(prio);
    step->unlock(fn);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send JOB_PRIO data to schedd on %s\n", host);
        return;
    }
    finish_strict(*this, acknowledgement, "Cannot send JOB_PRIO data to schedd on %s\n",
                  "Error receiving JOB_PRIO ack from %s\n", host);
}

OutboundTransAction::_reinit_rc JobPrioCommand::reInit(int)
{
    return resend_while_up(*this);
}

JobTerminateCommand::JobTerminateCommand(cmStep* s, int kind, const string& who)
    : OutboundStepTransAction(CMD_JobTerminate, KW_SOCK_STREAM, s), terminateKind(kind), requester(who),
      acknowledgement(-1)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

// The record holds the id, the requester and the terminate kind, in that order. An order entered
// with a failed status writes nothing and returns without a log line.
void JobTerminateCommand::do_command()
{
    if (!status)
        return;
    // The kind is added if the two fields before it went through, and it has to be written before
    // finish_strict closes the record.
    if (send_id_and_requester(*this, "virtual void JobTerminateCommand::do_command()", label(), &requester)) {
        int kind = terminateKind;
        status = stream->route(kind);
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send %s data to schedd on %s\n", label(), destName());
        return;
    }
    finish_strict(*this, acknowledgement, "Cannot send %s data to schedd on %s\n", "Error receiving %s ack from %s\n",
                  destName(), label());
}

OutboundTransAction::_reinit_rc JobTerminateCommand::reInit(int)
{
    return resend_while_up(*this);
}

StrictStepOrder::StrictStepOrder(int code, cmStep* s, const char* label, const char* sendFailure,
                                 const char* ackFailure, const char* fn)
    : OutboundStepTransAction(code, KW_SOCK_STREAM, s), acknowledgement(-1), orderLabel(label),
      sendFailureText(sendFailure), ackFailureText(ackFailure), lockName(fn)
{
    // Both failure texts are used with the host as their one argument, because do_command calls
    // finish_strict without a label; each may therefore hold a single %s.
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

// Common course of the strict orders on a step: the id, then the field extraField supplies, or
// none if that is null, then the strict end. Subclasses differ in their texts and their extra
// field.
void StrictStepOrder::do_command()
{
    if (!status) {
        // The flag chooses whether an order entered on an already failed stream leaves a line in
        // the log; either way nothing is written.
        if (logsUnsentEntry)
            dprintfx(D_ALWAYS, 0, sendFailureText, destName());
        return;
    }
    if (!send_id_and_requester(*this, lockName, orderLabel, extraField(), sentText)) {
        dprintfx(D_ALWAYS, 0, sendFailureText, destName());
        return;
    }
    finish_strict(*this, acknowledgement, sendFailureText, ackFailureText, destName());
}

OutboundTransAction::_reinit_rc StrictStepOrder::reInit(int)
{
    return resend_while_up(*this);
}

JobRemoveCommand::JobRemoveCommand(int code, cmStep* s, const string& who)
    : StrictStepOrder(code, s, "JOB_REMOVE", "Cannot send JOB_REMOVE data to schedd on %s\n",
                      "Error receiving JOB_REMOVE ack from %s\n", "virtual void JobRemoveCommand::do_command()"), requester(who)
{
    // Takes the place of the label's line, so its placeholders have to match the code, the id and
    // the requester that send_id_and_requester passes.
    sentText = "Sent JOB_REMOVE (%d) for %s by %s\n";
}

// ---------------------------------------------------------------- preempt, resume

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(cmStep* s, const string& preempting)
    : StrictStepOrder(CMD_PreemptJob, s, "Preempt command", "Cannot send Preempt command data to schedd on %s\n",
                      "Error receiving Preempt command ack from %s\n", "virtual void PreemptJobOutboundTransaction::do_command()"),
      preemptingStepId(preempting)
{
    // Makes the base class log the send failure when the stream has already failed on entry,
    // instead of returning silently.
    logsUnsentEntry = 1;
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(cmStep* s)
    : StrictStepOrder(CMD_JobResume, s, "Resume command", "Cannot send Resume command data to schedd on %s\n",
                      "Error receiving Resume command ack from %s\n", "virtual void ResumeJobOutboundTransaction::do_command()")
{
    logsUnsentEntry = 1;
}

// ---------------------------------------------------------------- not run

JobNotRunCommand::JobNotRunCommand(cmStep* s) : OutboundTransAction(CMD_JobNotRun, KW_SOCK_STREAM), refused(0)
{
    // The id and the messages are gathered now and no reference to the step is kept. The order
    // therefore reports the reasons as they stood when it was made, also on a resend, and does not
    // depend on the step still existing.
    stepId = s->id();
    s->getMessages(messages);
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

void JobNotRunCommand::do_command()
{
    const char* host = getQueue() ? getQueue()->hostName() : "";
    // Nothing is written on a stream already failed; otherwise the "Sent"
    // line comes before anything is written, as every order's does.
    if (!status)
        return;
    dprintfx(D_FULLDEBUG, 0, "Sent JOB_NOTRUN (%d) for %s\n", commandCode, stepId.chars());
    status = stream->route(stepId);
    if (status)
        status = stream->route(messages);
    // Does nothing if one of the routes above failed, so the single test that follows covers the
    // fields and the end of record.
    end_record(*this);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send JOB_NOTRUN data to schedd on %s\n", host);
        return;
    }
    int ack = -1;
    if (!read_ack(*this, ack)) {
        dprintfx(D_ALWAYS, 0, "Error receiving JOB_NOTRUN ack from %s\n", host);
        return;
    }
    if (ack != 1) {
        // A refusal is an answer: logged, the order is dropped (status
        // stays good so that the queue does not resend it).
        refused = 1;
        dprintfx(D_ALWAYS, 0, "Schedd on %s refused JOB_NOTRUN for %s (ack %d); the order is dropped.\n", host,
                 stepId.chars(), ack);
    }
}

OutboundTransAction::_reinit_rc JobNotRunCommand::reInit(int)
{
    return resend_while_up(*this);
}

// ---------------------------------------------------------------- reset requests

namespace {

// On the main cluster of a scale-across set, queues one transaction to the daemon naming the
// active clusters. On any other cluster it returns without doing anything.
void refetch_active_clusters(cmMachine& m)
{
    static const char* const fn = "virtual void SendAllJobsCommand::do_command()";
    KwCluster* k = KwConfig::this_cluster;
    if (k == nullptr || !k->isScaleAcrossMain())
        return;
    RefetchJobsOutboundTx* t = new RefetchJobsOutboundTx();
    // The reference is taken inside the log call's argument, so this line is more than tracing: it
    // is the count that rel_ref gives back below. It keeps the transaction alive while it is
    // filled and queued.
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", fn, t->get_ref(fn));
    ContextList<KwMCluster> active;
    k->getActiveScaleAcrossClusters(active, nullptr);
    ContextList<KwMCluster>::cursor_t cur = nullptr;
    while (KwMCluster* c = active.list.next(cur))
        t->clusters.insert(c->name);
    // With no active cluster nothing is queued, and the release below gives up the reference taken
    // here.
    if (t->clusters.size() > 0)
        m.enqueueToSchedd(t);
    const int refs = t->rel_ref(fn);   // t may be gone from here on
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", fn, refs);
    active.clearList();
}

}  // namespace

SendAllJobsCommand::SendAllJobsCommand(int code) : OutboundTransAction(code, KW_SOCK_STREAM) {}

// Asks the daemon for its jobs, reads them as the answer and merges them under the queues lock.
// The jobs read are held by reference in a local list, so once reading has begun, the way out
// leads through the release loop near the end.
void SendAllJobsCommand::do_command()
{
    static const char* const fn = "virtual void SendAllJobsCommand::do_command()";
    cmMachine* m = destination_machine(*this);
    cm* d = cm::thecm;
    const char* host = getQueue() ? getQueue()->hostName() : "";
    Vector<cmJob*> jobs(0, 5);
    // The remote variant carries this cluster's name as its body, empty if no cluster record is
    // found; the plain request has no body, and its end of record is the whole message.
    if (commandCode == CMD_RemoteSendAllJobs) {
        // The other cluster's daemon gives back the maps left for this one.
        string name;
        KwCluster* k = KwConfig::this_cluster;
        if (KwMCluster* self = k != nullptr ? k->getMCluster() : nullptr) {
            name = self->name;
            self->rel_ref(fn);
        } else {
            dprintfx(D_ALWAYS, 0,
                     "%s: Unable to find local cluster information to send with transaction %s to schedd at %s.\n", fn,
                     transaction_name(static_cast<AllCommands>(commandCode)), host);
        }
        if (status)
            status = stream->route(name);
    }
    if (!status)
        return;
    status = stream->endofrecord(TRUE);
    // Nothing has been received yet, so there are no job references to release on this early
    // return.
    if (status <= 0)
        return;
    dprintfx(D_FULLDEBUG, 0, "Sent SEND_ALL_JOBS (%d) to %s\n", commandCode, host);
    stream->decode();
    // Without a daemon object the answer cannot be read and counts as failed. A failure partway
    // may still leave jobs in the list, so the steps below run for a partial list too.
    status = d ? d->receive_steps(*stream, &jobs, commandCode) : 0;
    if (status)
        status = stream->skiprecord();
    // Done before the merge, so that a job owned by another daemon does not enter the queues
    // through this answer.
    drop_foreign_jobs(jobs, host);
    for (int i = 0; i < jobs.size(); i++)
        jobs[i]->jobFlags |= cmJob::SEND_ALL_JOB;
    bool processed = false;
    if (d != nullptr && m != nullptr) {
        queues_lock(fn);
        // Checked under the same lock as the merge, because the daemon may have gone down while
        // its answer was being read; merging then would bring in jobs of a daemon already marked
        // down.
        if (!m->check_schedd()) {
            dprintfx(D_ALWAYS, 0, "Not continuing SendAllJobs because schedd on %s went down.\n", host);
            // Turns even a failed read into a finished order, since a resend to a daemon that is
            // down has no use. With the daemon up, a failed status stays as it is and leads to
            // reInit.
            status = 1;
        } else if (status == 1) {
            processed = true;
            d->trace_queues_usergroup("User and group queues before send all jobs\n");
            d->process_received_steps(&jobs);
            // Has to follow the merge, so that the check of the daemon's steps sees what this
            // answer brought.
            m->verify_steps();
            d->trace_queues_usergroup("User and group queues after send all jobs\n");
            m->lockMachine(fn);
            // Cleared after a complete answer has been merged; a failed one leaves the flag set.
            // The machine lock is taken inside the queues lock.
            m->stateFlags &= ~cmMachine::SEND_ALL_ACTIVE;
            m->unlockMachine(fn);
        }
        queues_unlock(fn);
    }
    // The main cluster of a scale-across set has the daemon make the other
    // active clusters fetch its jobs again.
    if (processed && m != nullptr)
        refetch_active_clusters(*m);
    // Gives back the references received with the batch, whether the jobs were merged or not;
    // skipping it on one path would leak them.
    for (int i = 0; i < jobs.size(); i++) {
        dprintfx(D_FULLDEBUG, 0, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n",
                 jobs[i]->id().chars());
        jobs[i]->rel_ref(fn);
    }
    jobs.clear();
    if (d)
        d->tapNegotiatorThread();
}

OutboundTransAction::_reinit_rc SendAllJobsCommand::reInit(int)
{
    static const char* const fn = "SendAllJobsCommand::reInit";
    cmMachine* m = destination_machine(*this);
    // The check and the marking share one locked section, so steps are set to wait just when the
    // daemon is up and the request really goes out again.
    queues_lock(fn);
    int up = m != nullptr && m->check_schedd();
    if (up) {
        // A failed answer may have settled some of the daemon's steps: every
        // one of them waits for the answer of the resend again.
        std::vector<cmStep*> steps = steps_of_schedd(m->name.chars());
        for (cmStep* s : steps) {
            cmMachine::set_verify_on(s, nullptr, nullptr);
            // steps_of_schedd hands out its steps with a reference, which is given back here after
            // marking.
            s->rel_ref(fn);
        }
    }
    queues_unlock(fn);
    const char* host = getQueue() ? getQueue()->hostName() : "";
    if (up) {
        dprintfx(D_ALWAYS, 0, "Resending SendAllJobs to %s\n", host);
        return REINIT_RESEND;
    }
    dprintfx(D_ALWAYS, 0, "Canceling SendAllJobs because schedd on %s is down\n", host);
    return REINIT_GIVE_UP;
}

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(int code)
    : OutboundTransAction(code, KW_SOCK_STREAM)
{
}

// The command code is the whole message, so the record is closed without a body. The value of the
// acknowledgement is not looked at; what counts is that one arrives, and a failed read leaves
// status bad.
void EnableNegotiatorQueueOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
    const char* host = getQueue() ? getQueue()->hostName() : "";
    status = stream->endofrecord(TRUE);
    if (status <= 0) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to send transaction to %s\n", fn, host);
        return;
    }
    int ack = -1;
    if (!read_ack(*this, ack))
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive acknowledgement from %s\n", fn, host);
}

OutboundTransAction::_reinit_rc EnableNegotiatorQueueOutboundTransaction::reInit(int)
{
    cmMachine* m = destination_machine(*this);
    const char* host = getQueue() ? getQueue()->hostName() : "";
    // No attempts are counted here: the daemon being up is the one condition for a resend.
    if (m != nullptr && check_schedd_queued(m, "EnableNegotiatorQueueOutboundTransaction::reInit")) {
        dprintfx(D_ALWAYS, 0, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", host);
        return REINIT_RESEND;
    }
    dprintfx(D_ALWAYS, 0, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n", host);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- modify and move

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(KwModifyParms* p)
    : OutboundTransAction(CMD_ModifyJob, KW_SOCK_STREAM), parms(p)
{
    // Keeps the parameters alive until the transaction is destroyed, so the creator may release
    // its own reference once the order is made. Null is allowed and shows up as a failed send.
    if (parms)
        parms->get_ref("ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(KwModifyParms*)");
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction()
{
    if (parms)
        parms->rel_ref("virtual ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction()");
}

// Finished once the record is sent: no acknowledgement is read, so a good status means that the
// request was written, not that the daemon carried it out.
void ModifyJobOutboundTransaction::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    // Null parameters give a status of 0, so the end of record is not sent and the error line
    // below is logged.
    status = parms != nullptr && parms->route(*stream);
    if (status)
        status = stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_FULLDEBUG, 0, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}
