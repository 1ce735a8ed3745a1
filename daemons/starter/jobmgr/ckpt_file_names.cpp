// The names of a step's checkpoint files and what follows a checkpoint.
// Two generations, 0 and 1, are written alternately. Subdirectory form (a checkpoint product job, or a
// step the product processes): the base is a directory holding "ckpt_0",
// "ckpt_1" and "ckpt_err", and restarts read "ckpt_current", the link the
// checkpoint helper points at the newest. Plain form: base + ".0", ".1"
// and ".err".
#include "jobmgr/job_mgr.h"

#include <csignal>

#include "kwapi/ckpt/ckpt_files.h"
#include "foundation/log/kw_debug.h"
#include "process/starter_process.h"
#include "process/task_process.h"
#include "records/command/cmd_parms.h"
#include "records/job/task_instance.h"
#include "status/status_mgr.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

string JobMgr::ckptBaseName(const StepVars& sv)
{
    if (!sv.ckptFile.empty() && sv.ckptFile[0] == '/') return sv.ckptFile;
    string base = sv.ckptDir;
    base += "/";
    base += sv.ckptFile;
    return base;
}

int JobMgr::ckptSubdirForm()
{
    StepVars* sv = step->stepVars();
    return (sv && (sv->flags & StepVars::REPLIKON)) || replikonProcessingNeeded() ? 1 : 0;
}

void JobMgr::setCkptFileTag(string& base, int& index)
{
    base = ckptBaseName(*step->stepVars());
    // The generations are the user's, in directories that may be the
    // user's alone: they are looked at with the user's identity.
    Credential* cred = job ? job->credential() : nullptr;
    if (cred != nullptr) cred->setUserEuid();
    index = ckptSubdirForm() ? getReplikonCkptTag(base.chars()) : getCkptFileTag(base.chars());
    if (cred != nullptr) restoreAdminIds(cred);
}

void JobMgr::setCkptFileNames(string& newFile, string& errorFile, string& oldFile)
{
    string base;
    int current = -1;
    setCkptFileTag(base, current);
    // The generation written is the one that is not the newest.
    int next = current == 0 ? 1 : 0;
    int previous = 1 - next;
    const char* sep = ckptSubdirForm() ? "/ckpt_" : ".";
    newFile = base;
    newFile += sep;
    newFile += string(next);
    oldFile = base;
    oldFile += sep;
    oldFile += string(previous);
    errorFile = base;
    errorFile += ckptSubdirForm() ? "/ckpt_err" : ".err";
}

void JobMgr::setRestartFileNames(string& restartFile, string& errorFile)
{
    string base;
    int current = -1;
    setCkptFileTag(base, current);
    restartFile = base;
    errorFile = base;
    if (ckptSubdirForm()) {
        restartFile += "/ckpt_current";
        errorFile += "/ckpt_err";
        return;
    }
    restartFile += ".";
    restartFile += string(current < 0 ? 0 : current);
    errorFile += ".err";
}

void JobMgr::enforceActionAfterCkpt(int returnCode, int delay)
{
    int type = step->ckptOrderType;
    if (status->vacateAfterCkpt) {
        vacateOrder();
    } else {
        // The state the step ends in and the signal that ends it.
        int state = 0, sig = 0;
        if (type == CkptParms::CKPT_AND_TERMINATE && returnCode == 0) {
            state = 13;
            sig = SIGTERM;
        } else if ((type == CkptParms::CKPT_AND_HOLD || type == CkptParms::CKPT_AND_VACATE) && returnCode == 0) {
            state = 15;
            sig = SIGUSR1;
        } else if (type == CkptParms::CKPT_AND_FLUSH) {
            state = 15;
            sig = SIGUSR1;
            // A failed flush checkpoint ends the step at once.
            if (returnCode != 0) delay = 0;
        }
        if (state) {
            status->stepTerminated(state);
            if (delay) exitTimer.enable(exitTimerMs);
            else terminateStep(sig);
        }
    }
    step->ckptOrderType = 0;
}

void JobMgr::signalCkptStarter(int sig)
{
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->exitSeen || p->startupFailed || p->kind != StarterProcess::CKPT_STARTER) continue;
        dprintfx(D_ALWAYS, 0, "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n",
                 step->id().chars(), sig, static_cast<int>(p->getpid()));
        if (replikonProcessingNeeded()) p->sendToProcessGroup(sig);
        else p->signalProcess(sig);
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s Request to abort checkpoint operation is ignored, job step is not currently "
             "checkpointing.\n", step->id().chars());
}
