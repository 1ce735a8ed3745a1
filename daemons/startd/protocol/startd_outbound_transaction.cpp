/*
 * Carries the daemon's orders to a starter and reads back the answers that some of them have. Each
 * do_command ends the outgoing record and, where an answer is due, turns the stream round with
 * decode() to read it. The outcome gathers in status: when it is already 0 on entry nothing is
 * sent, and a later failure leaves it 0. Fields such as ack, pid, sent and answered then tell the
 * caller how far the exchange got. After a failed attempt reInit chooses between sending again,
 * within a count kept in the object, and giving up, which for some orders also vacates or
 * terminates the step.
 */
#include "protocol/startd_outbound_transaction.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/startd.h"
#include "core/startd_machine.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/starter_protocol.h"
#include "records/job/job.h"
#include "steps/startd_step.h"

StartdOutboundTransaction::StartdOutboundTransaction(int code, StartdStep* s)
    : OutboundTransAction(code, KW_SOCK_STREAM), step(s)
{
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_STARTER;
}

StartdOutboundTransaction::~StartdOutboundTransaction() = default;

// The caller that waits for the transaction holds the thread control, so a queue thread that
// needed it here would wait for its own waiter.
void StartdOutboundTransaction::set_thread_control() { Thread::loseControl(); }

namespace {

// A failed attempt is tried again while the count stays within the limit,
// never while the daemon shuts down; failed: the line logged with the
// count.
OutboundTransAction::_reinit_rc retry_within(int& count, int limit, const char* failed)
{
    Startd* d = Startd::theStartd;
    // This test comes before the count, so giving up for a shutdown neither uses up an attempt nor
    // logs the line.
    if (d == nullptr || d->isShuttingDown())
        return OutboundTransAction::REINIT_GIVE_UP;
    // The count goes up before it is compared. With a limit of 3, failures 1, 2 and 3 send again
    // and failure 4 gives up, which makes four attempts in all.
    ++count;
    // The text is itself the format string, so a caller's message must hold exactly one %d, for
    // the count.
    dprintfx(D_ALWAYS, 0, failed, count);
    return count <= limit ? OutboundTransAction::REINIT_RESEND : OutboundTransAction::REINIT_GIVE_UP;
}

}  // namespace

// ---------------------------------------------------------------- 128

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* s, Job* j)
    : StartdOutboundTransaction(CMD_JobStepCmd, s), job(j)
{
}

void JobStepOutboundTransaction::do_command()
{
    if (!status)
        return;
    stream->setRouteFlag(StarterProtocol::JOB_TO_PRESTARTER);
    Element* e = job;
    // The job names this machine: its record is read under its lock.
    StartdMachine* m = Startd::theStartd != nullptr ? Startd::theStartd->machine() : nullptr;
    if (m != nullptr)
        m->readLock(__PRETTY_FUNCTION__);
    // The lock spans only the routing of the job. It is given back before the record is ended and
    // the answer awaited, so a slow starter does not hold up writers of the machine record at
    // those steps.
    status = stream->route(e);
    if (m != nullptr)
        m->releaseLock(__PRETTY_FUNCTION__);
    status = status && stream->endofrecord(TRUE);
    // Cleared before the result is tested, so that a failed send does not leave the job's route
    // flag set on the stream.
    stream->setRouteFlag(0);
    static const char* const fn = "virtual void JobStepOutboundTransaction::do_command()";
    const char* id = step != nullptr ? step->id().chars() : "";
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, id, errno);
        return;
    }
    stream->decode();
    int a = -1;
    // The value goes into a local first: ack changes only when both the number and the rest of the
    // record were read, and otherwise keeps its initial -100.
    status = stream->route(a) && stream->skiprecord();
    if (status)
        ack = a;
    else
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn, id, errno);
}

OutboundTransAction::_reinit_rc JobStepOutboundTransaction::reInit(int)
{
    return retry_within(retry_count, retry_limit, "JobStep outbound transaction failed, retry_count=%d.\n");
}

// ---------------------------------------------------------------- 88

SendJobOutboundTransaction::SendJobOutboundTransaction() : StartdOutboundTransaction(CMD_SendJobStep, nullptr) {}

SendJobOutboundTransaction::~SendJobOutboundTransaction()
{
    // Gives back the reference do_command took on the job. A caller that wants the job for longer
    // than this object needs its own.
    if (job != nullptr)
        job->rel_ref("SendJobOutboundTransaction");
}

void SendJobOutboundTransaction::do_command()
{
    static const char* const who = "SendJobOutboundTransaction:";
    status = status && stream->endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s Could not send transaction to starter, errno=%d.\n", who, errno);
        return;
    }
    // A starter without a job closes the connection unanswered; one that
    // does not answer in time is told apart from it.
    int fd = stream->get_fd();
    // Without a descriptor there is nothing to poll, and the code goes straight to the routed
    // read.
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, answerWaitMs);
        } while (n < 0 && errno == EINTR);
        // Covers both a timeout (0) and a poll error (negative). endedUnanswered stays 0 here,
        // which is how the caller tells a silent starter from one that closed the connection.
        if (n <= 0) {
            status = 0;
            return;
        }
        char c;
        ssize_t got;
        do {
            // MSG_PEEK leaves the byte in the socket, so the stream still reads the answer from
            // its start. MSG_DONTWAIT keeps this look from blocking.
            got = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        // Zero bytes after a readable poll means the peer closed its end. A negative result is not
        // decided here; the routed read below meets the error and reports it.
        if (got == 0) {
            endedUnanswered = 1;
            status = 0;
            return;
        }
    }
    stream->decode();
    stream->setRouteFlag(StarterProtocol::JOB_BACK);
    Element* e = nullptr;
    status = stream->route(e);
    stream->setRouteFlag(0);
    // The cast yields null both for no object and for an object of another type, so the one test
    // below catches the two.
    job = dynamic_cast<Job*>(e);
    if (!status || job == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s Could not receive job from starter. errno=%d.\n", who, errno);
        // An object arrived that is not a Job. Nobody else will get the pointer, so it is released
        // here.
        if (e != nullptr && job == nullptr)
            e->deallocate();
        job = nullptr;
        status = 0;
        return;
    }
    job->get_ref("SendJobOutboundTransaction");
    int p = -1;
    // A missing pid does not fail the transaction: status still tells of the job alone. The value
    // is set back to -1 in case the failed read changed it.
    if (!stream->route(p))
        p = -1;
    stream->skiprecord();
    pid = p;
}

// ---------------------------------------------------------------- 75

PingOutboundTransaction::PingOutboundTransaction(StartdStep* s) : StartdOutboundTransaction(CMD_Ping, s) {}

void PingOutboundTransaction::do_command()
{
    status = status && stream->endofrecord(TRUE);
    if (!status)
        return;
    stream->decode();
    int a = -1;
    status = stream->route(a) && stream->skiprecord();
    // Only the arrival of a full answer counts; the number read is dropped.
    answered = status;
}

// ---------------------------------------------------------------- 78

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* s, int t, const KwLimit& l)
    : StartdOutboundTransaction(CMD_JobLimit, s), type(t)
{
    // Copies the three values, so the transaction does not depend on the caller's limit staying
    // alive.
    limit.resourceCode = l.resourceCode;
    limit.hard = l.hard;
    limit.soft = l.soft;
}

void JobLimitOutboundTransaction::do_command()
{
    if (!status)
        return;
    // The type goes ahead of the limit in the same record, and the record is ended only when both
    // were written.
    if (!stream->route(type)) {
        dprintfx(D_ALWAYS, 0, "%s: Could not send limit type to Starter, errno=%d.\n",
                 "virtual void JobLimitOutboundTransaction::do_command()", errno);
        status = 0;
        return;
    }
    if (!limit.route(*stream)) {
        dprintfx(D_ALWAYS, 0, "%s: Could not send limit to Starter, errno=%d.\n",
                 "virtual void JobLimitOutboundTransaction::do_command()", errno);
        status = 0;
        return;
    }
    status = stream->endofrecord(TRUE);
    // Says that the record was sent, not that the starter acted on it, since no answer is read.
    sent = status;
}

OutboundTransAction::_reinit_rc JobLimitOutboundTransaction::reInit(int)
{
    return retry_within(retries, 3, "JobLimit outbound transaction failed, retry_count=%d.\n");
}

// ---------------------------------------------------------------- 95, 96

StarterStopOrderOutboundTransaction* StarterStopOrderOutboundTransaction::forOrder(int code, StartdStep* s)
{
    // Any code other than CMD_PreemptJob gives the resume order, so callers must pass one of the
    // two codes. The object is newly allocated at each call.
    if (code == CMD_PreemptJob)
        return new PreemptOutboundTransaction(s);
    return new UnpreemptOutboundTransaction(s);
}

void StarterStopOrderOutboundTransaction::do_command()
{
    status = status && stream->endofrecord(TRUE);
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (status)
        sent = 1;
}

OutboundTransAction::_reinit_rc StarterStopOrderOutboundTransaction::reInit(int)
{
    // The value is tested before it is lowered: 3, 2 and 1 send again, 0 gives up. Unlike
    // retry_within, this does not look at whether the daemon is shutting down.
    return retries-- > 0 ? REINIT_RESEND : REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- 156

MoveSpoolJobsOutboundTransaction::MoveSpoolJobsOutboundTransaction(StartdStep* s, const string& host)
    : StartdOutboundTransaction(CMD_MoveSpoolJobs, s), scheddHost(host)
{
}

void MoveSpoolJobsOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void MoveSpoolJobsOutboundTransaction::do_command()";
    if (!status)
        return;
    stream->encode();
    // Both results are kept and joined with & afterwards, so the record is ended even when the
    // host could not be routed.
    int sent = stream->route(scheddHost);
    int ended = stream->endofrecord(TRUE);
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    status = sent & ended;
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Cannot send schedd_host to Starter\n", fn);
    stream->decode();
    int ack = 0;
    status = stream->route(ack);
    // The rest of the record is skipped only after the number was read, and a failed skip also
    // counts as no acknowledgement.
    if (status) {
        status = stream->skiprecord();
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", stream->get_fd());
    }
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive ack from Starter.\n", fn);
    acknowledged = status;
}

OutboundTransAction::_reinit_rc MoveSpoolJobsOutboundTransaction::reInit(int)
{
    dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Failed sending transaction to Starter.\n",
             "virtual OutboundTransAction::_reinit_rc MoveSpoolJobsOutboundTransaction::reInit(int)");
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- 64

void InitiateExecOutboundTransaction::do_command()
{
    // No field is routed; ending the record is what completes the order.
    status = status && stream->endofrecord(TRUE);
}

OutboundTransAction::_reinit_rc InitiateExecOutboundTransaction::reInit(int)
{
    dprintfx(0x100000, 0, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
             step != nullptr ? step->id().chars() : "unknown");
    Startd* d = Startd::theStartd;
    // Without a step or a daemon object there is nothing to vacate, and only the log line above
    // remains.
    if (d != nullptr && step != nullptr)
        d->starter_table.vacate_order(step);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- 89

void CompleteJobOutboundTransaction::do_command()
{
    status = status && stream->endofrecord(TRUE);
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
}

OutboundTransAction::_reinit_rc CompleteJobOutboundTransaction::reInit(int)
{
    Startd* d = Startd::theStartd;
    if (step != nullptr) {
        dprintfx(D_ALWAYS, 0, "The complete order did not reach the starter of step %s; the step is terminated.\n",
                 step->id().chars());
        // The step is named by its id here, while vacate_order takes the step itself. The leading
        // 0 marks the end as not ok.
        if (d != nullptr)
            d->starter_table.terminate_job(0, step->id());
    }
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- 163

void SendMasterPortOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendMasterPortOutboundTransaction::do_command()";
    if (!status)
        return;
    stream->encode();
    dprintfx(D_STARTD, 0, "%s: Sending Master port to Starter.\n", fn);
    // The port goes first and the host second in one record. A failure at either returns before
    // endofrecord, so the record is not completed with a part missing.
    if (!stream->route(masterPort)) {
        dprintfx(D_ALWAYS, 0, "%s: Could not send Master port to Starter, errno=%d.\n", fn, errno);
        status = 0;
        return;
    }
    if (!stream->route(masterHost)) {
        dprintfx(D_ALWAYS, 0, "%s: Could not send Master host name to Starter, errno=%d.\n", fn, errno);
        status = 0;
        return;
    }
    status = stream->endofrecord(TRUE);
}

OutboundTransAction::_reinit_rc SendMasterPortOutboundTransaction::reInit(int)
{
    dprintfx(D_STARTD, 0, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
             step != nullptr ? step->id().chars() : "unknown");
    Startd* d = Startd::theStartd;
    if (d != nullptr && step != nullptr)
        d->starter_table.vacate_order(step);
    return REINIT_GIVE_UP;
}
