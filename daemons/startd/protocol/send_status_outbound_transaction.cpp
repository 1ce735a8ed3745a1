#include "protocol/send_status_outbound_transaction.h"

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/status/status_file.h"
#include "protocol/startd_job_cmd.h"
#include "records/job/status.h"
#include "steps/startd_step.h"

namespace {

Status* copy_of(const Status& s)
{
    Status* c = new Status();
    c->update(const_cast<Status&>(s));
    return c;
}

}  // namespace

SendStatusOutboundTransaction::SendStatusOutboundTransaction(const string& id, int dispatch, const Status& s)
    : OutboundTransAction(CMD_JobStatus, KW_SOCK_STREAM), stepId(id), statusCopy(copy_of(s)), ack(0),
      dispatchTime(dispatch), replyPort(-1)
{
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_SCHEDD;
}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() { delete statusCopy; }

void SendStatusOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendStatusOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendStatusOutboundTransaction::do_command()";
    if (!status || statusCopy == nullptr)
        return;
    const std::string dispatched = StartdJobCmd::dispatchText(dispatchTime);
    dprintfx(0x100000, 0, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n",
             statusCopy->stateName(), peerName(), stepId.chars(), dispatched.c_str());
    // A final status goes once the step's own files are written: the
    // usage file is written under the step's status lock after the status
    // is queued, and its job queue daemon hands the step's starter slot on
    // as soon as it has the status.
    if (statusCopy->isTerminated() && Startd::theStartd != nullptr) {
        if (StartdStep* s = Startd::theStartd->starter_table.getEntry(stepId)) {
            s->statusLock.p();
            s->statusLock.v();
            StarterTable::release(s);
        }
    }
    stream->encode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", fn, stepId.chars());
        status = 0;
        return;
    }
    Element* e = statusCopy;
    const char* failure = nullptr;
    if (!stream->route(dispatchTime))
        failure = "%s: Cannot send step %s dispatch time.\n";
    else if (!stream->route(e))
        failure = "%s: Cannot send step %s status.\n";
    else if (!stream->endofrecord(TRUE))
        failure = "%s: Cannot send end of record for step %s status.\n";
    else if (!stream->endofrecord(TRUE))
        failure = "%s: Cannot send second end of record for step %s status.\n";
    if (failure != nullptr) {
        dprintfx(D_ALWAYS, 0, failure, fn, stepId.chars());
        status = 0;
        return;
    }
    stream->decode();
    int a = 0;
    if (!stream->route(a) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 fn, stepId.chars());
        status = 0;
        return;
    }
    ack = a;
    dprintfx(0x100000, 0, "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
             statusCopy->stateName(), peerName(), stepId.chars(), dispatched.c_str());
    if (statusCopy->isTerminated() && Startd::theStartd != nullptr)
        Startd::theStartd->incrJobCount(statusCopy->state());
    dprintfx(D_ALWAYS, 0, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", a,
             peerName(), stepId.chars());
    if (a >= 0 || Startd::theStartd == nullptr)
        return;
    // The step's files and its starter are the daemon's: changed under its
    // thread control, as a received order changes them (the sending
    // thread gives it up again once this transaction ends).
    Thread::gainControl();
    if (statusCopy->isTerminated()) {
        dprintfx(D_ALWAYS, 0,
                 "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files for this job step "
                 "will be removed from the Vorlane execute directory.\n",
                 peerName(), stepId.chars());
        Startd::theStartd->delete_status_files(stepId);
    } else {
        // A live step its job queue daemon does not know (any more) ends here.
        dprintfx(D_ALWAYS, 0,
                 "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be removed from "
                 "this node.\n",
                 peerName(), stepId.chars());
        // On the delivering thread, as the hierarchical remove does: the
        // removal only signals the step's starter, and no thread has to be
        // found for it.
        Startd::theStartd->starter_table.terminate_job(0, stepId);
    }
}

SendStatusOutboundTransaction::Verdict SendStatusOutboundTransaction::retryDecision(int shuttingDown,
                                                                                   StepWhere where,
                                                                                   int statusFinal, int port,
                                                                                   int attempts)
{
    if (shuttingDown)
        return STOP_SHUTDOWN;
    if (where == STEP_GONE)
        return STOP_NO_DATA;
    // A step that has left the table is sent only its final status.
    if (where == STEP_FILE_ONLY && !statusFinal)
        return STOP_NOT_FINAL;
    // Bounded either way; the queue puts a back-off between the attempts.
    if (port == -1)
        return attempts >= ATTEMPT_LIMIT ? STOP_ATTEMPTS : RESEND;
    return attempts > REPLY_PORT_ATTEMPT_LIMIT ? STOP_REPLY_PORT : RESEND;
}

SendStatusOutboundTransaction::StepWhere SendStatusOutboundTransaction::whereIs(const string& id)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return STEP_GONE;
    if (StartdStep* s = d->starter_table.getEntry(id)) {
        StarterTable::release(s);
        return STEP_IN_TABLE;
    }
    // A step that ended has its file moved into "terminated".
    std::string name = std::string("/") + StatusFile::PREFIX + "." + id.chars();
    std::string dir = d->executeDirectory().chars();
    struct stat st;
    if (stat((dir + name).c_str(), &st) == 0 || stat((dir + "/terminated" + name).c_str(), &st) == 0)
        return STEP_FILE_ONLY;
    return STEP_GONE;
}

OutboundTransAction::_reinit_rc SendStatusOutboundTransaction::reInit(int attempts)
{
    dprintfx(D_ALWAYS, 0, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
    Startd* d = Startd::theStartd;
    int shutting = d != nullptr && d->isShuttingDown();
    StepWhere where = shutting ? STEP_GONE : whereIs(stepId);
    int final = statusCopy->isTerminated();
    switch (retryDecision(shutting, where, final, replyPort, attempts)) {
    case RESEND:
        return REINIT_RESEND;
    case STOP_SHUTDOWN:
        break;
    case STOP_NO_DATA:
        dprintfx(D_ALWAYS, 0, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n", stepId.chars());
        break;
    case STOP_NOT_FINAL:
        dprintfx(0x100000, 0,
                 "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating status %s.\n",
                 stepId.chars(), statusCopy->stateName());
        break;
    case STOP_ATTEMPTS:
        dprintfx(D_ALWAYS, 0, "JOB_STATUS: Step %s status %s given up after %d attempts.\n", stepId.chars(),
                 statusCopy->stateName(), attempts);
        break;
    case STOP_REPLY_PORT:
        dprintfx(D_ALWAYS, 0, "JOB_STATUS: Step %s tried to send to purge command on %s %d times. Giving up.\n",
                 stepId.chars(), peerName(), static_cast<int>(REPLY_PORT_ATTEMPT_LIMIT));
        break;
    }
    return REINIT_GIVE_UP;
}

AcctUpdateCommand::AcctUpdateCommand(const string& id, const Status& s, DispatchUsage* usage)
    : OutboundTransAction(CMD_AcctUpdate, KW_SOCK_STREAM), stepId(id), statusCopy(copy_of(s)), ack(0)
{
    if (usage != nullptr)
        statusCopy->dispatchUsage(usage->dup());
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_SCHEDD;
}

AcctUpdateCommand::~AcctUpdateCommand() { delete statusCopy; }

void AcctUpdateCommand::set_thread_control() { Thread::loseControl(); }

void AcctUpdateCommand::do_command()
{
    static const char* const fn = "virtual void AcctUpdateCommand::do_command()";
    if (!status || statusCopy == nullptr)
        return;
    // The peer took the connection: whatever goes wrong from here on is
    // its refusal, which the queue puts off while the transactions behind
    // this one (the step's status) go on.
    stream->encode();
    Element* e = statusCopy;
    const char* failure = nullptr;
    if (!stream->route(stepId))
        failure = "%s: Cannot send step id %s.\n";
    else if (!stream->route(e))
        failure = "%s: Cannot send step %s.\n";
    else if (!stream->endofrecord(TRUE))
        failure = "%s: Cannot send end of record for step %s.\n";
    int a = -1;
    if (failure == nullptr) {
        stream->decode();
        if (!stream->route(a) || !stream->skiprecord())
            failure = "%s: Error receiving acknowledgement for step %s.\n";
    }
    if (failure != nullptr) {
        dprintfx(D_ALWAYS, 0, failure, fn, stepId.chars());
        setRefused();
        status = 0;
        return;
    }
    ack = a;
    // A negative answer is final: the job queue daemon does not take the
    // record, and sending it again would not change that.
    if (a == -1)
        dprintfx(D_ALWAYS, 0, "%s: Negative acknowledgement received for step %s.\n", fn, stepId.chars());
    else
        dprintfx(0x100000, 0, "%s: ACCT_UPDATE: %s acknowledgement received.\n", fn, stepId.chars());
}

OutboundTransAction::_reinit_rc AcctUpdateCommand::reInit(int attempts)
{
    if (Startd::theStartd != nullptr && Startd::theStartd->isShuttingDown())
        return REINIT_GIVE_UP;
    // A final record is tried again, put off behind what follows it, a
    // bounded number of times; it stays in the step's usage file. A
    // periodic record is not: the next one carries newer usage.
    if (!statusCopy->isTerminated())
        return REINIT_GIVE_UP;
    if (attempts >= ATTEMPT_LIMIT) {
        dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: Step %s final accounting given up after %d attempts.\n", stepId.chars(),
                 attempts);
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}
