#include "jobmgr/serial_mgr.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "process/starter_process.h"
#include "records/command/cmd_parms.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "starter/starter.h"
#include "status/status_mgr.h"

void SerialMgr::sendStartupMail()
{
    Mailer* m = startupMailHeader();
    auto line = [m](int number, const char* text, const char* value) { startupMailLine(m, number, text, value); };
    line(5, "Executable:", taskProgram().chars());
    line(6, "Job Step Type:", "NonParallel");
    line(7, "Machine Name:", Starter::theStarter ? Starter::theStarter->hostName().chars() : "");
    struct utsname u;
    int known = uname(&u) == 0;
    // The machine's description as the configuration gives it, else the
    // kernel's own names.
    ConfigStore& cfg = ConfigStore::instance();
    std::string arch = cfg.get_string("ARCH"), opsys = cfg.get_string("OPSYS");
    if (arch.empty())
        arch = known ? u.machine : "";
    if (opsys.empty())
        opsys = known ? u.sysname : "Linux";
    line(8, "Architecture:", arch.c_str());
    line(9, "Operating System:", opsys.c_str());
    m->send();
    delete m;
}

void SerialMgr::initMasterTask()
{
    int pid = static_cast<int>(getpid());
    updateTaskPids(&pid, 1);
    JobMgr::initMasterTask();
}

void SerialMgr::ckptOrder(CkptParms* parms)
{
    if (!parms) return;
    dprintfx(D_ALWAYS, 0, "%s Received checkpoint order (%s) for serial job.\n", step->id().chars(), parms->typeName());
    if (parms->orderType == CkptParms::CKPT_ABORT) {
        signalCkptStarter(SIGINT);
        return;
    }
    ckptForOrder(parms->orderType);
}

void SerialMgr::softCkptLimitExceeded()
{
    // The checkpoint program is interrupted; without one the task itself
    // is asked to stop checkpointing.
    StarterProcess* ckpt = nullptr;
    StarterProcess* master = nullptr;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->kind == StarterProcess::CKPT_STARTER) ckpt = p;
        else if (p->kind == StarterProcess::MASTER_TASK) master = p;
    }
    if (ckpt) {
        dprintfx(D_ALWAYS, 0,
                 "%s Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter process (%d).\n",
                 step->id().chars(), static_cast<int>(ckpt->getpid()));
        if (replikonProcessingNeeded()) ckpt->sendToProcessGroup(SIGINT);
        else ckpt->signalProcess(SIGINT);
    } else if (master) {
        dprintfx(D_ALWAYS, 0, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master process (%d).\n",
                 step->id().chars(), static_cast<int>(master->getpid()));
        master->sendToProcessGroup(SIGINT);
    }
}
void SerialMgr::setCkptVars()
{
    StepVars* sv = step->stepVars();
    if (!sv || sv->checkpoint == StepVars::CHECKPOINT_NO) return;
    env.setCkptState();
    env.setCkptFile(ckptBaseName(*sv));
}
char* SerialMgr::setRestartData()
{
    return newRestartRecord(0);
}

void SerialMgr::updateTaskPids(int* pids, int count)
{
    (void)count;
    if (!masterTask || !pids)
        return;
    UiList<TaskInstance>::cursor_t cur = nullptr;
    TaskInstance* ti = masterTask->instances.next(cur);
    if (ti) {
        ti->setPid(pids[0]);
        ti->attachRSet();
    }
}

void SerialMgr::taskCompletes()
{
    if (!status->ckptInProgress)
        cleanupJob();
}

int SerialMgr::endsWithMasterTask()
{
    return !status->ckptInProgress && !status->rsetFlag && epilogPath().empty() &&
           (!status->ueEpilogPending || ueEpilogPath().empty());
}

void SerialMgr::terminateTasks(int sig)
{
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->kind != StarterProcess::MASTER_TASK || p->startupFailed)
            continue;
        if (replikonProcessingNeeded() && sig != SIGKILL) {
            // A task of the checkpoint product is ended by its halt command;
            // one that cannot be started leaves the signal to do it, and
            // the exit timer's SIGKILL goes to the task itself.
            dprintfx(D_ALWAYS, 0, "%s Sending vek-halt command to the serial process (%d).\n",
                     Starter::step_id.chars(), static_cast<int>(p->getpid()));
            if (runHalt("kw_vek-halt") == 0)
                return;
        }
        dprintfx(D_ALWAYS, 0, "%s Sending signal %d to the serial process (%d).\n", Starter::step_id.chars(), sig,
                 static_cast<int>(p->getpid()));
        // A stopped task gets the signal before the SIGCONT that lets it
        // run again (signalProcessGroup sends both, in that order): with the
        // SIGCONT first, a task held by a vacate could end on its own in
        // between.
        p->signalProcessGroup(sig);
        return;
    }
}
