// The halt commands of our checkpoint product stand-in, one source built
// as kw_vek-halt and kw_tavr-halt:
//
//   kw_vek-halt JOBID [ignored...]
//   kw_tavr-halt JOBID [ignored...]
//
// Ends the task registered under the job id in this user's registry: the
// pid of its control directory gets SIGKILL, then SIGCONT (so that a task
// stopped after its checkpoint dies as well), and its ready file goes.
// Exits 0 when the task was signalled or had already ended, 2 when no task
// is registered under the job id, 1 when the signal is refused, 3 on wrong
// arguments.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <libgen.h>
#include <unistd.h>

#include <string>

#include "kwapi/ckpt/ckpt_task.h"
#include "tavr_engine.h"

int main(int argc, char** argv)
{
    std::string self = argc > 0 && argv[0] ? argv[0] : "kw_vek-halt";
    const char* name = basename(&self[0]);
    if (argc < 2 || !CkptTask::validJobId(argv[1])) {
        fprintf(stderr, "usage: %s JOBID\n", name);
        return 3;
    }
    std::string control;
    int pid = -1;
    if (tavr::findTask(argv[1], control, pid) != 0 || pid <= 0) {
        fprintf(stderr, "%s: no task is registered under job id %s.\n", name, argv[1]);
        return 2;
    }
    // The task leads its process group (the starter made it so): the
    // group ends with it, also members a vacate left stopped.
    const pid_t target = getpgid(pid) == pid ? -pid : pid;
    if (kill(target, SIGKILL) == 0)
        kill(target, SIGCONT);
    else if (errno != ESRCH) {
        fprintf(stderr, "%s: unable to end task %d of job %s: %s\n", name, pid, argv[1], strerror(errno));
        return 1;
    }
    unlink((control + "/" + CkptTask::READY_FILE).c_str());
    return 0;
}
