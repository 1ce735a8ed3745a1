/*
 * Applies a checkpoint's request, start, end or failed start to the step's fields, then has the
 * job manager's status manager send the update. Without a job manager or step, each handler
 * returns 0 and changes nothing.
 */
#include "status/starter_ckpt_update.h"

#include "jobmgr/job_mgr.h"
#include "records/job/step.h"
#include "status/status_mgr.h"

int StarterCkptUpdateData::requestCkpt(Step* s)
{
    if (!jobMgr || !s) return accepted = 0;
    // Accepted here without asking the status manager, so messages stays untouched.
    if (jobMgr->masterTask) return accepted = 1;
    accepted = jobMgr->statusMgr()->requestCkpt(startTime, messages);
    if (!accepted) {
        s->ckptRunning = 0;
        s->ckptStart = 0;
    }
    return accepted;
}

int StarterCkptUpdateData::processCkptStart(Step* s)
{
    if (!jobMgr || !s) return 0;
    s->ckptRunning = 1;
    s->ckptStart = startTime;
    StatusMgr* sm = jobMgr->statusMgr();
    sm->saveCkptStartData();
    sm->sendCkptUpdate(this);
    return 1;
}

int StarterCkptUpdateData::processCkptEnd(Step* s)
{
    if (!jobMgr || !s) return 0;
    StatusMgr* sm = jobMgr->statusMgr();
    sm->ckptParallelOrder = 0;
    int programRuns = sm->ckptInProgress;
    // While ckptInProgress is set, the step's marks stay; an event other than ENDED then sends and
    // enforces nothing.
    if (!programRuns) {
        s->ckptRunning = 0;
        s->ckptStart = 0;
        // Takes the start, not the end: a run from 100 to 160 records 100.
        if (event == ENDED && returnCode == 0) s->ckptGoodTime = startTime;
        sm->saveCkptEndData(endTime, returnCode);
    }
    if (event == ENDED || !programRuns) {
        sm->sendCkptUpdate(this);
        jobMgr->enforceActionAfterCkpt(returnCode, waitFlag);
    }
    return 1;
}

int StarterCkptUpdateData::processCkptStartFail(Step* s)
{
    if (!jobMgr || !s) return 0;
    s->ckptRunning = 0;
    s->ckptStart = 0;
    jobMgr->statusMgr()->sendCkptUpdate(this);
    jobMgr->enforceActionAfterCkpt(-1, 0);
    return 1;
}
