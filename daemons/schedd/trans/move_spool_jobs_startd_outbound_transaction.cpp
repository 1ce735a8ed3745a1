// MoveSpoolJobs (156) from the job queue daemon to an execution daemon.
#include "trans/move_spool_jobs_startd_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/move_spool_jobs_inbound_transaction.h"

// The counts start so that the first send is not counted as a retry; reInit adds one before each
// further send.
MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(KvJob* j, const string& step,
                                                                               int dispatch, int last, KwMachine* dest)
    : OutboundTransAction(CMD_MoveSpoolJobs, KW_SOCK_STREAM),
      job(j),
      stepId(step),
      dispatchTime(dispatch),
      retryCount(0),
      retryLimit(3),
      lastJob(last),
      machine(dest)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_STARTD;
    job->get_ref("MoveSpoolJobsStartdOutboundTransaction");
    machine->get_ref("MoveSpoolJobsStartdOutboundTransaction");
}

MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction()
{
    machine->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
    job->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
}

// Sends the step's new schedd host, reads one integer and settles the step's share of the move by
// it. A stream failure returns before any count is touched, so a resend does not count the machine
// twice.
void MoveSpoolJobsStartdOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
    KvDaemon& d = *KvDaemon::theKvDaemon;
    KwStream& s = *stream;
    string myHost(d.hostName());
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn, stepId.chars(),
             myHost.chars());
    if (!status) return;
    s.encode();
    if (!(status = s.route(stepId) && s.route(myHost))) return;
    // The dispatch time goes only to a peer that expects it; an older one would find an integer in
    // the record that its protocol does not have.
    if (remoteVersion() >= 160 && !(status = s.route(dispatchTime))) return;
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "%s: Error sending endofrecord.\n", fn);
        return;
    }
    int answer = 0;
    s.decode();
    if (!(status = s.route(answer))) return;
    s.skiprecord();

    // The reference on the job keeps the object alive but does not keep it in the queue, so the id
    // is looked up again after the exchange. When the record is gone the move is reported as
    // failed, the spool directory is cleared and the job is ended.
    ScheddJob* rec = d.findJob(job->id());
    if (rec == nullptr) {
        message = move_spool_not_found_text("", job->id());
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: %s", fn, message.chars());
        d.sendMoveSpoolReturnData(job, 1, -33, message, job->movespool_api_port, job->movespool_api_host, 0);
        d.clearSpoolDirectory(job, 1);
        d.terminateJob(job, 0);
        return;
    }
    if (answer == 2) {
        dprintfx(D_ALWAYS, 0,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery function.\n",
                 fn, machine->name.chars(), stepId.chars());
        // Recovery runs before the record is locked, and completion is checked only when it
        // returns nonzero. The machine count is not lowered here on this path. The record is
        // released whichever way recovery goes.
        if (d.moveSpoolStartdRecovery(stepId, machine)) {
            rec->Lock(fn);
            d.checkMoveSpoolStartdCompletion(job, lastJob);
            rec->UnLock(fn);
        }
        schedd_job_release(rec, fn);
        return;
    }
    // This answer is only logged and then falls through: a step that has already ended there
    // counts as told, just as with answer 1.
    if (answer == 3)
        dprintfx(D_ALWAYS, 0,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already terminated.\n", fn,
                 machine->name.chars(), stepId.chars());
    rec->Lock(fn);
    if (ScheddStep* ss = d.findStep(stepId, fn)) {
        ss->Lock(fn);
        // The last machine to answer closes the step. With three machines the count goes to 2, 1
        // and 0, and only at 0 does the job's step count drop and the job get checked for
        // completion. Both locks are held here, the job record's taken before the step's.
        if (ss->step()->decrementMoveSpoolMachineCount() == 0) {
            dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", fn);
            job->decrementMoveSpoolStepCount();
            d.checkMoveSpoolStartdCompletion(job, lastJob);
        }
        ss->UnLock(fn);
        // The step reference is dropped after the unlock, so the record cannot go away while its
        // lock is still held.
        ss->rel_stepRef(fn);
    }
    rec->UnLock(fn);
    schedd_job_release(rec, fn);
}

OutboundTransAction::_reinit_rc MoveSpoolJobsStartdOutboundTransaction::reInit(int)
{
    static const char* const fn =
        "virtual OutboundTransAction::_reinit_rc MoveSpoolJobsStartdOutboundTransaction::reInit(int)";
    KvDaemon& d = *KvDaemon::theKvDaemon;
    // The count goes up before the test. With the limit of 3, calls one to three resend and the
    // fourth gives up, which makes four sends in all.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Vorax_Schedd failed to contact the Startd on host %s.\n", fn,
             machine->name.chars());
    if (d.moveSpoolStartdRecovery(stepId, machine)) {
        // A machine that cannot be reached is handled like one that does not know the step. The
        // job may have left the queue by now, in which case there is no record to lock and nothing
        // to check.
        if (ScheddJob* rec = d.findJob(job->id())) {
            rec->Lock(fn);
            d.checkMoveSpoolStartdCompletion(job, lastJob);
            rec->UnLock(fn);
            schedd_job_release(rec, fn);
        }
    }
    return REINIT_GIVE_UP;
}
