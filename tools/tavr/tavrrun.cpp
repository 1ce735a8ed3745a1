// tavrrun: the launch prefix of our checkpoint stand-in library.
//
//   tavrrun --jobid ID -- program [args...]
//   tavrrun --jobid ID --directory DIR [ignored...]
//
// Registers itself as the job's task under the job id (its pid, the
// program's arguments and working directory in the job's control
// directory), sets TAVR_CKPT_CONTROL and replaces itself by the program.
// The second form starts the program saved in the checkpoint directory DIR
// again, in its saved working directory, with TAVR_RESTART_DIR=DIR so that
// the task reads its state back. Exits 127 when it cannot start the task,
// 2 on wrong arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>
#include <vector>

#include "kwapi/ckpt/ckpt_task.h"
#include "tavr_engine.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: tavrrun --jobid ID -- program [args...] | --jobid ID --directory DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || strcmp(argv[1], "--jobid") != 0)
        return usage();
    const char* jobid = argv[2];
    std::vector<std::string> args;
    std::string cwd, restartDir;
    if (strcmp(argv[3], "--") == 0) {
        for (int i = 4; i < argc; ++i)
            args.push_back(argv[i]);
        char buf[4096];
        cwd = getcwd(buf, sizeof buf) ? buf : "/";
    } else if (strcmp(argv[3], "--directory") == 0 && argc >= 5) {
        restartDir = argv[4];
        std::string text;
        int err = CkptTask::readSmallFile(restartDir + "/" + CkptTask::ARGV_FILE, text);
        if (!err)
            err = CkptTask::readSmallFile(restartDir + "/" + CkptTask::CWD_FILE, cwd);
        if (err) {
            fprintf(stderr, "tavrrun: no checkpoint to restart from in %s: %s\n", restartDir.c_str(), strerror(err));
            return 127;
        }
        args = tavr::splitArgs(text);
    } else {
        return usage();
    }
    if (args.empty())
        return usage();
    std::string control;
    int err = tavr::controlDir(jobid, 1, control);
    if (!err)
        err = tavr::registerTask(control, args, cwd);
    if (err) {
        fprintf(stderr, "tavrrun: unable to register job %s: %s\n", jobid, strerror(err));
        return 127;
    }
    setenv(CkptTask::CONTROL_ENV, control.c_str(), 1);
    if (restartDir.empty()) {
        unsetenv(CkptTask::RESTART_ENV);
    } else {
        setenv(CkptTask::RESTART_ENV, restartDir.c_str(), 1);
        if (chdir(cwd.c_str()) != 0)
            fprintf(stderr, "tavrrun: unable to change to %s: %s\n", cwd.c_str(), strerror(errno));
    }
    std::vector<char*> av;
    for (std::string& a : args)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    execvp(av[0], av.data());
    fprintf(stderr, "tavrrun: unable to run %s: %s\n", av[0], strerror(errno));
    return 127;
}
