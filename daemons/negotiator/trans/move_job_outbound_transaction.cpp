/*
 * Sends a job's move parameters to a job queue daemon and undoes the move's hold on the steps if
 * the daemon cannot be reached. do_command makes one attempt and leaves the outcome in status;
 * reInit decides on another attempt or calls giveUp, which answers the requester and files the
 * steps again. The references taken in the constructor keep the parameters, machine and steps
 * usable through all attempts.
 */
#include "trans/move_job_outbound_transaction.h"

#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"

MoveJobOutboundTransaction::MoveJobOutboundTransaction(KwMoveJobParms* p, cmMachine* target, Vector<cmStep*>& s)
    : OutboundTransAction(CMD_MoveJob, KW_SOCK_STREAM), parms(p), machine(target), retryCount(0),
      retryLimit(RETRY_LIMIT), steps(0, 5)
{
    static const char* const fn =
        "MoveJobOutboundTransaction::MoveJobOutboundTransaction(KwMoveJobParms*, cmMachine*, Vector<cmStep*>&)";
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
    if (parms != nullptr)
        parms->get_ref(fn);
    if (machine != nullptr)
        machine->get_ref(fn);
    for (int i = 0; i < s.size(); i++) {
        // Null entries are left out here, so the destructor and giveUp can use each entry of steps
        // without a test.
        if (s[i] == nullptr)
            continue;
        s[i]->get_ref(fn);
        steps.insert(s[i]);
    }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction()
{
    static const char* const fn = "virtual MoveJobOutboundTransaction::~MoveJobOutboundTransaction()";
    if (parms != nullptr)
        parms->rel_ref(fn);
    // Each stored step gives back the one reference the constructor took for it, before the list
    // is emptied.
    for (int i = 0; i < steps.size(); i++)
        steps[i]->rel_ref(fn);
    steps.clear();
    if (machine != nullptr)
        machine->rel_ref(fn);
}

void MoveJobOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void MoveJobOutboundTransaction::do_command()";
    const char* host = machine != nullptr ? machine->name.chars() : "";
    dprintfx(0, D_MUSTER_HI, "%s: Sending MoveJob data to Schedd on %s.\n", fn, host);
    // Missing parameters count as a failed send, with nothing written.
    status = parms != nullptr && parms->route(*stream);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Error routing move job data to %s.\n", fn, host);
        return;
    }
    status = stream->endofrecord(TRUE) ? 1 : 0;
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to send endofrecord to %s.\n", fn, host);
        return;
    }
    int ack = 0;
    stream->decode();
    status = stream->route(ack) && stream->skiprecord();
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive acknowledgement from %s.\n", fn, host);
}

OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
    // The count goes up before it is tested: with a limit of 3, failures 1, 2 and 3 lead to a
    // resend and the fourth gives up, so there are four sends at most.
    retryCount++;
    int up = 0;
    if (machine != nullptr) {
        // The daemon's mark is read under the machine's lock.
        machine->lockMachine(fn);
        up = machine->scheddUp();
        machine->unlockMachine(fn);
    }
    // A nonzero up also proves that machine is not null, which the log call below relies on.
    if (retryCount <= retryLimit && up) {
        dprintfx(D_FULLDEBUG, 0, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", fn,
                 machine->name.chars(), retryCount);
        return REINIT_RESEND;
    }
    giveUp();
    return REINIT_GIVE_UP;
}

void MoveJobOutboundTransaction::giveUp()
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
    const char* host = machine != nullptr ? machine->name.chars() : "";
    failureText = "";
    dprintfToBuf(failureText, 0x82, 1, 15, "%1$s: 2512-021 Cannot connect to Vorax_schedd on host %2$s.\n",
                 dprintf_command(), host);
    dprintfx(D_ALWAYS, 0, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", fn,
             parms != nullptr ? parms->jobId.chars() : "", host);
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    // Only a request that carries a remote-command record has a requester to answer; the steps are
    // released in either case.
    if (parms != nullptr && parms->remoteParms != nullptr)
        d->sendCmdReturnData(parms->remoteParms, 2, 1, CMD_MoveJob, -2, failureText);
    // Update Queues before any step lock; one step locked at a time.
    queues_lock(fn);
    for (int i = 0; i < steps.size(); i++) {
        cmStep* s = steps[i];
        // The step leaves its queues before its flags change and is filed again afterwards, so
        // that it is not sitting in a queue while they change.
        d->dequeue_step(s);
        s->writeLock(fn);
        s->stepFlags &= ~Step::MOVEJOB_HOLD;
        // An idle step no hold keeps back is considered again: its
        // not-queued marks go, and the filing counts it in its records.
        const unsigned int holds = Step::SYSTEM_HOLD | Step::USER_HOLD | Step::FLAG_MODIFY_HOLD;
        // Tested after the move's own hold is cleared. An idle step with USER_HOLD loses only the
        // move's hold and keeps its not-queued reasons; an idle step with none of these holds
        // loses both.
        if (!(s->stepFlags & holds) && s->state() == Step::IDLE) {
            if (s->uclass_rec)
                s->uclass_rec->removeNotQueued(s);
            if (s->gclass_rec)
                s->gclass_rec->removeNotQueued(s);
            s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
        }
        // The step's lock is released before the step is filed, while Update Queues stays held
        // until the last step is done.
        s->unlock(fn);
        d->enqueue_step(s);
    }
    queues_unlock(fn);
}
