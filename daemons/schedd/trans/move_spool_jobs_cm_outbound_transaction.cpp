// MoveSpoolJobs (156) from the job queue daemon to the negotiator.
#include "trans/move_spool_jobs_cm_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "trans/move_spool_jobs_inbound_transaction.h"

namespace
{

const char* const kCmd = "kwmovespool";

// The job's move ends here: the failure is reported, its spool files go
// and the job leaves this daemon.
void endMove(KvJob* job, int result, const string& message)
{
    // The order matters: the report reads the API port and host from the job, so it goes out
    // before terminateJob takes the job away. Callers hold their own reference on the job, which
    // keeps the pointer usable until this returns.
    KvDaemon& d = *KvDaemon::theKvDaemon;
    d.sendMoveSpoolReturnData(job, 1, result, message, job->movespool_api_port, job->movespool_api_host, 0);
    d.clearSpoolDirectory(job, 1);
    d.terminateJob(job, 0);
}

}  // namespace

MoveSpoolJobsCMOutboundTransaction::MoveSpoolJobsCMOutboundTransaction(KvJob* j, const string& sourceHost, int last)
    : OutboundTransAction(CMD_MoveSpoolJobs, KW_SOCK_STREAM),
      job(j),
      originalScheddHost(sourceHost),
      lastJob(last),
      retryCount(0),
      retryLimit(3)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    // The inbound transaction lets go of the job right after queueing this one, so the reference
    // must be taken here in the constructor.
    job->get_ref("MoveSpoolJobsCMOutboundTransaction");
}

MoveSpoolJobsCMOutboundTransaction::~MoveSpoolJobsCMOutboundTransaction()
{
    job->rel_ref("MoveSpoolJobsCMOutboundTransaction");
}

void MoveSpoolJobsCMOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void MoveSpoolJobsCMOutboundTransaction::do_command()";
    KvDaemon& d = *KvDaemon::theKvDaemon;
    KwStream& s = *stream;
    string myHost(d.hostName());
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", fn,
             job->id().chars(), originalScheddHost.chars(), myHost.chars());
    // status 0 on entry means there is nothing to talk to, so the attempt ends before the stream
    // is used.
    if (!status) return;
    string id = job->id();
    int answer = 0;
    s.encode();
    // The negotiator reads these in this order: job id, source host, new host. A failure in any of
    // them leaves status 0 and no answer is read.
    if (!(status = s.route(id) && s.route(originalScheddHost) && s.route(myHost) && s.endofrecord(TRUE))) return;
    s.decode();
    if (!(status = s.route(answer))) return;
    s.skiprecord();

    // The job is looked up again because it may have left the job tree while the answer was
    // awaited. A record found here must be released, which the end of the method does for every
    // case of the switch.
    ScheddJob* rec = d.findJob(id);
    if (rec == nullptr) {
        string m = move_spool_not_found_text("kwmovespool: ", id);
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: %s", fn, m.chars());
        // There is no record to release on this path, hence the early return. status stays 1,
        // since the negotiator did answer.
        endMove(job, -33, m);
        return;
    }
    // Answers 1 and 2 carry the move on; the others end it through endMove. For example, answer 4
    // reports -44 to the API, clears the spool files and terminates the job.
    switch (answer) {
    case 2:
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n", fn);
        // An unknown job does not stop the move: the reset is requested and the code goes on as
        // for answer 1.
        d.pleaseSendResetCM();
        /* fall through */
    case 1:
        if (answer == 1) dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n", fn);
        // The record stays locked over both calls, so the updates sent and the completion check
        // work on the same state of the job.
        rec->Lock(fn);
        d.sendMoveSpoolStartdUpdates(job, lastJob);
        d.checkMoveSpoolStartdCompletion(job, lastJob);
        rec->UnLock(fn);
        break;
    case 4: {
        string m = move_spool_text(58, 10, "%1$s: 2512-730 The Vorax_schedd on host %2$s is not fenced.\n", kCmd,
                                   originalScheddHost.chars());
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s %s", fn, m.chars());
        endMove(job, -44, m);
        break;
    }
    case 5: {
        string m =
            move_spool_text(58, 12, "%1$s: 2512-732 The Vorax_schedd on host %2$s is fenced.\n", kCmd, myHost.chars());
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s %s", fn, m.chars());
        endMove(job, -1, m);
        break;
    }
    // Takes answer 3 and any value not listed above, so an unexpected answer ends the move too.
    default: {
        // Set 9 number 11 is the job command file reader's: this text is
        // not catalogued.
        string m;
        m.sprintf("%1$s: 2512-200 Errors encountered, processing halted.\n", kCmd);
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: %s", fn, m.chars());
        endMove(job, -1, m);
        break;
    }
    }
    schedd_job_release(rec, fn);
}

OutboundTransAction::_reinit_rc MoveSpoolJobsCMOutboundTransaction::reInit(int)
{
    static const char* const fn =
        "virtual OutboundTransAction::_reinit_rc MoveSpoolJobsCMOutboundTransaction::reInit(int)";
    KvDaemon& d = *KvDaemon::theKvDaemon;
    // Counts 1, 2 and 3 resend; the fourth failure goes on below without the negotiator's ruling.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n",
             job->id().chars());
    ScheddJob* rec = d.findJob(job->id());
    if (rec == nullptr) {
        string m = move_spool_not_found_text("kwmovespool: ", job->id());
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: %s", fn, m.chars());
        endMove(job, -33, m);
        return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n", fn);
    // From here the path matches answer 2 in do_command: request the reset, then update the
    // execution daemons under the record's lock. The move therefore completes even though the
    // negotiator could not be told.
    d.pleaseSendResetCM();
    rec->Lock(fn);
    d.sendMoveSpoolStartdUpdates(job, lastJob);
    d.checkMoveSpoolStartdCompletion(job, lastJob);
    rec->UnLock(fn);
    // Pairs with findJob above; the null path returned earlier because it had nothing to release.
    schedd_job_release(rec, fn);
    return REINIT_GIVE_UP;
}
