// The job queue daemon's transactions to the negotiator.
#include "kwapi/config/fair_share.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "trans/job_arrived_outbound_transaction.h"

#include <cstdlib>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "queue/schedd_job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"

// The read lock covers only the routing of the job and is given back before the ending integer is
// sent, on success and failure alike. A caller must not hold back a failed try on the lock's
// account: when this returns, it is free.
int send_job_to_negotiator(KwStream& s, Job* job)
{
    // route takes a reference to an Element pointer, so the job is passed through a local of that
    // base type.
    Element* e = job;
    job->jobLock.pr();
    int ok = s.route(static_cast<Element* const&>(e));
    job->jobLock.v();
    if (!ok) return 0;
    return KvDaemon::sendEndingInteger(s) ? 1 : -1;
}

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int limit, ScheddJob* j)
    : OutboundTransAction(CMD_JobNew, KW_SOCK_STREAM), jobRecord(j), attempts(0), retryLimit(limit)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    // The reference is taken whatever the host name is; the test below governs only the log line.
    // The destructor gives it back, which keeps jobRecord usable in reInit between tries.
    int n = jobRecord->get_ref("JobArrivedOutboundTransaction");
    if (!jobRecord->job()->scheddHostName.empty())
        dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count incremented to %d.\n",
                 "JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)",
                 jobRecord->id().chars(), n);
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()
{
    schedd_job_release(jobRecord, "virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

void JobArrivedOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    Job* job = jobRecord->job();
    const char* id = job->id().chars();
    dprintfx(D_SCHEDD, 0x200, "JOB_NEW: Job %s queued to CM.\n", id);
    // A status that is already 0 means the exchange has failed before any data was written, so
    // nothing is sent and the job's spooled files are left alone.
    if (!status) return;
    s.setRouteFlag(routeFlag());
    const int sent = send_job_to_negotiator(s, job);
    // The result has to be compared with 1, not tested for truth: -1, a job sent without its
    // ending integer, would count as true.
    if (sent != 1) {
        status = 0;
        if (sent == 0)
            dprintfx(D_ALWAYS, 0, "JOB_NEW: Error sending job %s to CM.\n", id);
        else
            dprintfx(D_ALWAYS, 0, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id);
        return;
    }
    s.decode();
    int ack = 0;
    status = s.route(ack);
    // The rest of the record is skipped only after the int was read. If either step fails the
    // answer is not used, even when ack already holds 1.
    if (status) status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 id);
        return;
    }
    // Only 1 means the negotiator took the job; anything else is a refusal
    // and counts as a failed attempt.
    if (ack != 1) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "the acknowledgement of JobNew", peerName(), "the negotiator did not take the job");
        // The exchange worked, but status is cleared so that a refusal is handled as a failed try
        // and goes through reInit like a broken connection.
        status = 0;
        return;
    }
    // A copy the main scale-across cluster distributed here keeps no
    // spooled files once the negotiator holds it.
    UiLink<JobStep>* cur = nullptr;
    // The flags of the first step decide for the whole job. A job without steps, or a first step
    // without variables, keeps its spool directory.
    Step* first = job->getFirstJobStep(cur);
    StepVars* vars = first != nullptr ? first->stepVars() : nullptr;
    if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS_COPY) && KvDaemon::theKvDaemon != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "SA: Clean spool data for distributing SA job %s .\n", id);
        KvDaemon::theKvDaemon->clearSpoolDirectory(job, 1);
    }
}

OutboundTransAction::_reinit_rc JobArrivedOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc JobArrivedOutboundTransaction::reInit(int)";
    // The count is kept in the object and the argument is ignored. With a retryLimit of 3 the
    // first three calls raise attempts to 1, 2 and 3 and resend; the fourth makes it 4 and gives
    // up, after four tries in all.
    attempts++;
    if (attempts <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn,
             jobRecord->id().chars(), attempts);
    dprintfx(D_ALWAYS, 0, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    // The reset stands in for the abandoned announcement, since it makes the negotiator ask for
    // every job again. Without a daemon object the job is given up with no reset.
    if (KvDaemon::theKvDaemon) KvDaemon::theKvDaemon->resetCM();
    return REINIT_GIVE_UP;
}

ResetCMOutboundTransaction::ResetCMOutboundTransaction(int code) : OutboundTransAction(code, KW_SOCK_STREAM)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

// The command carries no data of its own: the end of the record is all that is written, and no
// answer is read.
void ResetCMOutboundTransaction::do_command()
{
    if (status) status = stream->endofrecord(TRUE);
}

SendKwMachineOutboundTransaction::SendKwMachineOutboundTransaction(KwMachine* m)
    : OutboundTransAction(CMD_ScheddInfo, KW_SOCK_STREAM), machineRecord(m), buffer{nullptr, 0}, encoded(0),
      answer(-1)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    KwStream enc(&buffer, XDR_ENCODE);
    // The flag keeps the low 24 bits of the command number and adds the fixed high byte: 19 is
    // 0x13, so the flag is 0x23000013. It has to be set before the record is routed.
    enc.setRouteFlag((CMD_ScheddInfo & 0xFFFFFF) + 0x23000000);
    Element* e = machineRecord;
    if (!enc.route(static_cast<Element* const&>(e))) {
        dprintfx(D_ALWAYS, 0, "SendKwMachine: Failed to buffer machine context.\n");
        return;
    }
    // encoded becomes 1 only when both the routing and the flush worked; a failed routing returns
    // earlier and leaves it 0.
    encoded = xdrbuf_flush(enc.xdr()) ? 1 : 0;
    enc.setRouteFlag(0);
}

// The buffer belongs to this object. dptr starts as null, which free accepts, so an object whose
// encoding produced nothing can be destroyed as well.
SendKwMachineOutboundTransaction::~SendKwMachineOutboundTransaction() { free(buffer.dptr); }

void SendKwMachineOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendKwMachineOutboundTransaction::do_command()";
    KwStream& s = *stream;
    if (!status) return;
    s.encode();
    status = s.route(&buffer);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "SendKwMachine: Failed to send machine context to central manager.\n");
    } else {
        status = s.endofrecord(TRUE);
        if (!status) dprintfx(D_ALWAYS, 0, "SendKwMachine: Failed to send endofrecord to central manager.\n");
    }
    s.decode();
    int v = -1;
    status = s.route(v);
    if (status) status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        return;
    }
    answer = v;
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", fn, v);
    // A positive value is the interval and switches fair share on, 0 switches it off and ends
    // here, and a negative value leaves the present setting as it is. An answer of -1 while fair
    // share is on therefore still reaches the sending of held-back data below.
    if (v > 0) {
        // The interval is taken over on every positive answer, also when fair share is already on,
        // so a changed value is picked up without switching off first.
        FairShare::adoptInterval(v, fn);
        if (!FairShare::isOn) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
            FairShare::isOn = 1;
        }
    } else if (v == 0) {
        if (FairShare::isOn) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", fn);
            FairShare::isOn = 0;
        }
        return;
    } else {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        if (!FairShare::isOn) return;
    }
    KvDaemon* d = KvDaemon::theKvDaemon;
    // Reached only while fair share is on. Table data marked as waiting is sent now that the
    // negotiator has answered; without a daemon, a table or that mark nothing is sent.
    if (d && d->fairShareTable && d->fairShareTable->wait_to_be_sent) d->sendFairShareData(d->fairShareTable, false);
}

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(Semaphore* s)
    : OutboundTransAction(CMD_ScheddShutdown, KW_SOCK_STREAM), done(s)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

void ScheddShutdownOutboundTransaction::do_command()
{
    if (status) status = stream->endofrecord(TRUE);
    // The semaphore is posted whether or not the notice went out, so a thread waiting on it is not
    // held up by a failed send. Clearing the pointer keeps reInit from posting a second time for
    // the same notice.
    if (done) done->v();
    done = nullptr;
}

OutboundTransAction::_reinit_rc ScheddShutdownOutboundTransaction::reInit(int)
{
    // Covers the case where do_command has not posted, so the waiter is released when the notice
    // is given up too. The semaphore is not deleted here; it belongs to the caller.
    if (done) done->v();
    done = nullptr;
    return REINIT_GIVE_UP;
}
