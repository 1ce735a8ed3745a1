// Our stand-in for the checkpoint library libtavr.so. It checkpoints only
// tasks that cooperate (kwapi/ckpt/ckpt_task.h): the launch prefix it hands
// back through the callback is our runner tavrrun, which registers the task
// under its job id; a checkpoint asks the registered task to save itself
// into the checkpoint directory and waits a bounded time for its answer. A
// process image of an arbitrary program is never taken.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

std::string errnoText(int err)
{
    return std::string(strerror(err)) + " (errno " + std::to_string(err) + ")";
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

int waitSeconds()
{
    const char* w = getenv("TAVR_CKPT_WAIT");
    int s = w ? atoi(w) : 0;
    if (s <= 0)
        s = 30;
    return s > 3600 ? 3600 : s;
}

int readPid(const std::string& path)
{
    std::string t;
    if (CkptTask::readSmallFile(path, t) != 0)
        return -1;
    char* end = nullptr;
    long v = strtol(t.c_str(), &end, 10);
    return end != t.c_str() && v > 0 && v < INT_MAX ? static_cast<int>(v) : -1;
}

int ownDirectory(const std::string& path)
{
    struct stat st;
    return path.size() > 1 && path[0] == '/' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid();
}

tavr_error_t* copyFile(const std::string& from, const std::string& to)
{
    std::string t;
    int err = CkptTask::readSmallFile(from, t);
    if (!err)
        err = CkptTask::writeSmallFile(to, t);
    return err ? fail("TAVR_EIO", "Unable to copy " + from + " to " + to + ": " + errnoText(err)) : nullptr;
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
                                        errnoText(directory ? errno : EINVAL));
    std::string dir = real;
    if (!tavr::shellSafePath(dir) || !ownDirectory(dir))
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
    return callBack(callback, 1, count, nodes, nullptr, {runner, "--jobid", jobid, "--directory", dir});
}

tavr_error_t* tavr_checkpoint(const char* jobid, const char* directory, const char* option, void*, void*)
{
    std::string control;
    int err = tavr::controlDir(jobid, 0, control);
    if (err)
        return fail("TAVR_ENOTASK", std::string("No task is registered under job id ") + (jobid ? jobid : "") +
                                        ": " + errnoText(err));
    std::string dir = directory ? directory : "";
    if (!ownDirectory(dir))
        return fail("TAVR_EINVAL", "Checkpoint directory " + dir + " is not a directory of this user.");
    int pid = readPid(control + "/" + CkptTask::PID_FILE);
    if (pid <= 0 || kill(pid, 0) != 0)
        return fail("TAVR_ENOTASK", std::string("The task of job ") + jobid + " is not running.");
    if (readPid(control + "/" + CkptTask::READY_FILE) != pid)
        return fail("TAVR_ENOTCOOP", std::string("The task of job ") + jobid +
                                         " does not cooperate: transparent checkpointing of arbitrary processes "
                                         "is not available.");
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::string seq = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::string answer = control + "/" + CkptTask::ANSWER_FILE;
    unlink(answer.c_str());
    unlink((dir + "/" + CkptTask::STATE_FILE).c_str());
    err = CkptTask::writeSmallFile(control + "/" + CkptTask::REQUEST_FILE, seq + "\n" + dir + "\n");
    if (err)
        return fail("TAVR_EIO", "Unable to write the checkpoint request: " + errnoText(err));
    if (kill(pid, CkptTask::REQUEST_SIGNAL) != 0)
        return fail("TAVR_ENOTASK", std::string("The task of job ") + jobid + " is not running.");
    // Bounded wait for the answer, every 20 ms.
    int limit = waitSeconds() * 50;
    std::string got;
    for (int i = 0; i < limit; ++i) {
        if (CkptTask::readSmallFile(answer, got) == 0 && got.compare(0, seq.size() + 1, seq + " ") == 0)
            break;
        got.clear();
        if (kill(pid, 0) != 0)
            return fail("TAVR_ENOTASK", std::string("The task of job ") + jobid + " ended during its checkpoint.");
        struct timespec d = {0, 20 * 1000 * 1000};
        nanosleep(&d, nullptr);
    }
    if (got.empty())
        return fail("TAVR_ETIMEOUT", std::string("The task of job ") + jobid + " did not answer within " +
                                         std::to_string(waitSeconds()) + " seconds.");
    if (got.compare(seq.size() + 1, 1, "0") != 0)
        return fail("TAVR_ESAVE", std::string("The task of job ") + jobid + " could not save its state.");
    if (tavr_error_t* e = copyFile(control + "/" + CkptTask::ARGV_FILE, dir + "/" + CkptTask::ARGV_FILE))
        return e;
    if (tavr_error_t* e = copyFile(control + "/" + CkptTask::CWD_FILE, dir + "/" + CkptTask::CWD_FILE))
        return e;
    if (option && strcmp(option, "-k") == 0) {
        kill(pid, SIGKILL);
        unlink((control + "/" + CkptTask::READY_FILE).c_str());
    }
    return nullptr;
}
}
