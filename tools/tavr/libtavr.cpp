// Our stand-in for the checkpoint library libtavr.so. It checkpoints only
// tasks that cooperate (kwapi/ckpt/ckpt_task.h): the launch prefix it hands
// back through the callback is our runner tavrrun, which registers the task
// under its job id; a checkpoint asks the registered task to save itself
// into the checkpoint directory and waits a bounded time for its answer; a
// restart's prefix starts the saved task once, however many of the step's
// tasks are launched with it. A process image of an arbitrary program is
// never taken.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/log/kw_error.h"
#include "kwapi/ckpt/ckpt_state_file.h"
#include "kwapi/ckpt/ckpt_task.h"
#include "tavr_api.h"
#include "tavr_engine.h"

namespace {

thread_local std::string errName, errText;
thread_local tavr_error_t errRecord;

tavr_error_t* fail(const char* name, const std::string& text)
{
    errName = name;
    errText = text;
    errRecord.name = errName.c_str();
    errRecord.message = errText.c_str();
    return &errRecord;
}

// The runner beside this library (its real path, links resolved).
std::string runnerPath()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&tavr_execute), &info) || !info.dli_fname)
        return std::string();
    char real[PATH_MAX];
    if (!realpath(info.dli_fname, real))
        return std::string();
    return std::string(dirname(real)) + "/tavrrun";
}

tavr_error_t* callBack(tavr_init_callback_t cb, tavr_mode_t mode, int count, const char** nodes,
                       const char* vmask, std::vector<std::string> args)
{
    if (!cb)
        return fail("TAVR_EINVAL", "No initialisation callback was given.");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (cb(mode, count, nodes, vmask, nullptr, static_cast<int>(args.size()), argv.data(), nullptr) != 0)
        return fail("TAVR_ECALLBACK", "The initialisation callback failed.");
    return nullptr;
}

}  // namespace

extern "C" {

tavr_error_t* tavr_execute(const char* jobid, const char* physnet, int not_cooperating, int, int count,
                           const char** nodes, const char* vip_mask, const char**, _tavr_cfg_t*,
                           tavr_init_callback_t callback, void*, void*, void*, void*, void*)
{
    (void)physnet;
    (void)not_cooperating;   // a task that does not cooperate is refused at its checkpoint
    if (!CkptTask::validJobId(jobid))
        return fail("TAVR_EINVAL", std::string("Job id \"") + (jobid ? jobid : "") + "\" is not a plain name.");
    std::string runner = runnerPath();
    if (runner.empty() || !tavr::shellSafePath(runner) || access(runner.c_str(), X_OK) != 0)
        return fail("TAVR_ENORUNNER", "The task runner " + runner + " is not available.");
    return callBack(callback, 0, count, nodes, vip_mask, {runner, "--jobid", jobid, "--"});
}

tavr_error_t* tavr_restart(const char* jobid, const char*, int count, const char** nodes, const char* directory,
                           _tavr_cfg_t*, tavr_init_callback_t callback, void*, void*, void*, void*, void*, void*,
                           void*)
{
    if (!CkptTask::validJobId(jobid))
        return fail("TAVR_EINVAL", std::string("Job id \"") + (jobid ? jobid : "") + "\" is not a plain name.");
    char real[PATH_MAX];
    if (!directory || !realpath(directory, real))
        return fail("TAVR_ENOCKPT", std::string("No checkpoint at ") + (directory ? directory : "") + ": " +
                                        tavr::errnoText(directory ? errno : EINVAL));
    std::string dir = real;
    if (!tavr::shellSafePath(dir) || !tavr::ownDirectory(dir))
        return fail("TAVR_EINVAL", "Checkpoint directory " + dir + " is not usable for a restart.");
    std::string args;
    if (CkptTask::readSmallFile(dir + "/" + CkptTask::ARGV_FILE, args) != 0 || tavr::splitArgs(args).empty())
        return fail("TAVR_ENOCKPT", "Checkpoint directory " + dir + " holds no task arguments.");
    std::string state;
    if (KwError* e = CkptStateFile::read(dir + "/" + CkptTask::STATE_FILE, state)) {
        std::string t = e->text().chars();
        delete e;
        while (!t.empty() && t.back() == '\n')
            t.pop_back();
        return fail("TAVR_EBADCKPT", t);
    }
    std::string runner = runnerPath();
    if (runner.empty() || !tavr::shellSafePath(runner) || access(runner.c_str(), X_OK) != 0)
        return fail("TAVR_ENORUNNER", "The task runner " + runner + " is not available.");
    // A parallel step's restart runs the prefix for its master task and
    // for its remote tasks: the one task saved comes back once, in the
    // launch that takes the mark.
    if (int err = tavr::armRestart(dir))
        return fail("TAVR_EIO", "Unable to mark the restart in " + dir + ": " + tavr::errnoText(err));
    return callBack(callback, 1, count, nodes, nullptr, {runner, "--jobid", jobid, "--directory", dir, "--once"});
}

tavr_error_t* tavr_checkpoint(const char* jobid, const char* directory, const char* option, void*, void*)
{
    std::string name, text;
    if (tavr::checkpointTask(jobid, directory ? directory : "", option && strcmp(option, "-k") == 0, name, text))
        return fail(name.c_str(), text);
    return nullptr;
}
}
