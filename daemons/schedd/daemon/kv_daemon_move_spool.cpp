// The job queue daemon: the moves of jobs from another daemon's spool
// after the negotiator has taken them.
#include "daemon/kv_daemon.h"

#include "foundation/log/kw_debug.h"
#include "queue/kv_job.h"
#include "records/job/step.h"
#include "trans/move_spool_jobs_inbound_transaction.h"

void KvDaemon::pleaseSendResetCM()
{
    std::lock_guard<std::mutex> g(sendResetMutex);
    sendResetCMFlag = true;
}

int KvDaemon::doISendResetCM()
{
    std::lock_guard<std::mutex> g(sendResetMutex);
    return sendResetCMFlag ? 1 : 0;
}

void KvDaemon::resetSendResetCM()
{
    std::lock_guard<std::mutex> g(sendResetMutex);
    sendResetCMFlag = false;
}

int KvDaemon::moveSpoolHoldsMachines(int state)
{
    return (state >= Step::PENDING && state <= Step::VACATE_PENDING) ||
           (state >= Step::PREEMPTED && state <= Step::RESUME_PENDING);
}

int KvDaemon::moveSpoolStepsUnderWay(Job* job)
{
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
        if (moveSpoolHoldsMachines(st->state())) return 1;
    return 0;
}

void KvDaemon::sendMoveSpoolStartdUpdates(KvJob* job, int)
{
    static const char* const fn = "void KvDaemon::sendMoveSpoolStartdUpdates(KvJob*, int)";
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, st->id().chars());
        int state = st->state();
        if (!moveSpoolHoldsMachines(state)) {
            if (state <= Step::RESUME_PENDING)
                dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn,
                         st->id().chars());
            continue;
        }
        // Not counted: a step is counted only for an update queued to one
        // of its machines, and none is sent in this release (such jobs are
        // refused on arrival).
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5,
                 "%1$s: The job queue daemon's %2$s is not available in this release.\n", dprintf_command(),
                 "update of the execution daemons of a moved step "
                 "(MoveSpoolJobsStartdOutbound)");
    }
}

void KvDaemon::checkMoveSpoolStartdCompletion(KvJob* job, int lastJob)
{
    static const char* const fn = "void KvDaemon::checkMoveSpoolStartdCompletion(KvJob*, int)";
    if (job->moveSpoolStepCount > 0) return;
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
    if (lastJob == 1 && doISendResetCM()) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
        resetCM();
        resetSendResetCM();
    }
    if (job->isInteractive())
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5,
                 "%1$s: The job queue daemon's %2$s is not available in this release.\n", dprintf_command(),
                 "notice of a moved job's new schedd host to its API process "
                 "(MoveSpoolJobsAPIOutbound)");
    string m = move_spool_text(58, 2, "The records for job %1$s were successfully transferred.\n", job->id().chars());
    dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: %s", fn, m.chars());
    sendMoveSpoolReturnData(job, 1, 0, m, job->moveSpoolApiPort, job->moveSpoolApiHost, 1);
}
