#include "protocol/startd_job_cmd.h"

#include <sys/stat.h>

#include <string>

#include "core/startd.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/status/status_file.h"
#include "steps/startd_step.h"

void StartdJobCmd::deliver(Semaphore* sem, int& rc, HierarchicalCommunique&)
{
    if (command == CMD_RmStartdFilesTx) {
        rc = rmStartdFiles();
    } else {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 12,
                 "%1$s: %2$s requests are not served by this daemon yet; request from %3$s refused.\n",
                 dprintf_command(), transaction_name(static_cast<AllCommands>(command)), "the job queue daemon");
        rc = NOT_SERVED;
    }
    if (sem)
        sem->v();
}

int StartdJobCmd::rmStartdFiles()
{
    Startd* d = Startd::theStartd;
    dprintfx(D_ALWAYS, 0, "@@@ RmStartdFilesTx stepid %s\n", stepId.chars());
    if (d == nullptr || !StartdStep::validStepId(stepId))
        return NOT_HELD;
    // A running step keeps its files: only an ended step's files, in
    // "terminated", of the same dispatch, are removed.
    std::string name = std::string(d->executeDir.chars()) + "/terminated/job_status." + stepId.chars();
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return HierarchicalData::DELIVERED;   // nothing left to remove
    StatusFile f(name.c_str());
    int when = 0;
    if (dispatchTime != 0 && (f.restore(StatusFile::DISPATCH_TIME, &when) != 0 || when != dispatchTime)) {
        dprintfx(D_ALWAYS, 0, "RmStartdFiles: the files of step %s belong to another dispatch; they stay.\n",
                 stepId.chars());
        return NOT_HELD;
    }
    d->delete_status_files(stepId);
    return HierarchicalData::DELIVERED;
}
