// MoveSpoolJobs (156) from the job queue daemon to an interactive job's
// API process.
#include "trans/move_spool_jobs_api_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "queue/kv_job.h"

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(KvJob* j)
    : OutboundTransAction(CMD_MoveSpoolJobs, KW_SOCK_STREAM), job(j), retryCount(0), retryLimit(3)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    // Keeps the job alive while the transaction waits and retries; the destructor gives the
    // reference back under the same name.
    job->get_ref("MoveSpoolJobsAPIOutboundTransaction");
}

MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction()
{
    job->rel_ref("MoveSpoolJobsAPIOutboundTransaction");
}

void MoveSpoolJobsAPIOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void MoveSpoolJobsAPIOutboundTransaction::do_command()";
    if (!status) return;
    KwStream& s = *stream;
    string id = job->id();
    string host(KvDaemon::theKvDaemon->hostName());
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, id.chars(), host.chars());
    s.encode();
    // The chain stops at the first failed write and leaves status 0, so the answer is not waited
    // for.
    if (!(status = s.route(id) && s.route(host) && s.endofrecord(TRUE))) return;
    s.decode();
    int answer = 0;
    if (!(status = s.route(answer))) return;
    s.skiprecord();
    // An answer other than 1 is only logged. status is already 1 from the read, so the update does
    // not count as failed.
    if (answer != 1)
        dprintfx(D_ALWAYS, 0,
                 "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound transaction. "
                 "status = %d\n",
                 fn, answer);
}

OutboundTransAction::_reinit_rc MoveSpoolJobsAPIOutboundTransaction::reInit(int)
{
    // With the limit at 3, counts 1 to 3 resend and 4 falls through, after four sends.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0,
             "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to VIMBRE process %d times. Forcing "
             "interactive job to complete.\n",
             job->id().chars(), retryCount);
    // Runs before the give-up is returned, while this transaction's reference still holds the job
    // whose id and queued value are passed.
    KvDaemon::theKvDaemon->completeJobCommand(job->id(), job->queued());
    return REINIT_GIVE_UP;
}
