#include "jobmgr/hexaspan_one_mgr.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "kwapi/client/job_management.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "records/job/step.h"
#include "starter/starter.h"

void HexaspanOneMgr::sendStartupMail()
{
    Mailer* m = startupMailHeader();
    if (!m)
        return;
    startupMailLine(m, 5, "Executable:", taskProgram().chars());
    startupMailLine(m, 6, "Job Step Type:", "HexaspanOne");
    startupMailLine(m, 48, "Front End Node:", Starter::theStarter ? Starter::theStarter->hostName().chars() : "");
    m->send();
    delete m;
}

int HexaspanOneMgr::hardLimitSignal() { return SIGTERM; }

void HexaspanOneMgr::initMasterTask()
{
    int pid = static_cast<int>(getpid());
    JobMgr::initMasterTask();
    // The library's calls from the step's program find its starter by
    // these two (setenv keeps its own copies for the process's life).
    setenv("VORAX_COMM_DIR", ConfigStore::instance().get_string("COMM").c_str(), 1);
    setenv("VORAX_STEP_ID", step->id().chars(), 1);
    kw_task_inst_pid_update(&pid, 1);
}
