// The registry of tasks under our checkpoint stand-ins.
#include "tavr_engine.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "kwapi/ckpt/ckpt_task.h"

namespace tavr {

namespace {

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

int fail(int outcome, const std::string& text, std::string& errName, std::string& errText)
{
    static const char* const names[] = {"",         "TAVR_ENOTASK",  "TAVR_EINVAL", "TAVR_ENOTCOOP",
                                        "TAVR_EIO", "TAVR_ETIMEOUT", "TAVR_ESAVE"};
    errName = names[outcome];
    errText = text;
    return outcome;
}

int copyFile(const std::string& from, const std::string& to, std::string& errName, std::string& errText)
{
    std::string t;
    int err = CkptTask::readSmallFile(from, t);
    if (!err)
        err = CkptTask::writeSmallFile(to, t);
    return err ? fail(CKPT_IO, "Unable to copy " + from + " to " + to + ": " + errnoText(err), errName, errText)
               : CKPT_DONE;
}

}  // namespace

std::string registryDir()
{
    const char* r = getenv("TAVR_REGISTRY_DIR");
    if (r && *r)
        return r;
    return "/tmp/tavr-" + std::to_string(geteuid());
}

int controlDir(const char* jobid, int create, std::string& out)
{
    out.clear();
    if (!CkptTask::validJobId(jobid))
        return EINVAL;
    std::string reg = registryDir();
    int err = CkptTask::privateDir(reg, create);
    if (err)
        return err;
    std::string c = reg + "/" + jobid;
    err = CkptTask::privateDir(c, create);
    if (err)
        return err;
    out = c;
    return 0;
}

int registerTask(const std::string& control, const std::vector<std::string>& argv, const std::string& cwd)
{
    for (const char* f : {CkptTask::READY_FILE, CkptTask::ANSWER_FILE, CkptTask::REQUEST_FILE})
        unlink((control + "/" + f).c_str());
    int err = CkptTask::writeSmallFile(control + "/" + CkptTask::ARGV_FILE, joinArgs(argv));
    if (!err)
        err = CkptTask::writeSmallFile(control + "/" + CkptTask::CWD_FILE, cwd);
    if (!err)
        err = CkptTask::writeSmallFile(control + "/" + CkptTask::PID_FILE, std::to_string(getpid()) + "\n");
    return err;
}

std::string joinArgs(const std::vector<std::string>& argv)
{
    std::string t;
    for (const std::string& a : argv) {
        t += a;
        t += '\0';
    }
    return t;
}

std::vector<std::string> splitArgs(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

int shellSafePath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return 0;
    for (char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string("/._+-,:=@").find(c) != std::string::npos))
            return 0;
    return 1;
}

int ownDirectory(const std::string& path)
{
    struct stat st;
    return path.size() > 1 && path[0] == '/' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid();
}

std::string errnoText(int err)
{
    return std::string(strerror(err)) + " (errno " + std::to_string(err) + ")";
}

int findTask(const char* jobid, std::string& control, int& pid)
{
    pid = -1;
    int err = controlDir(jobid, 0, control);
    if (!err)
        pid = readPid(control + "/" + CkptTask::PID_FILE);
    return err;
}

namespace {

// The wall-clock time in nanoseconds, as a decimal text: a checkpoint
// request's sequence and a restart mark's first line.
std::string stamp()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

}  // namespace

int checkpointTask(const char* jobid, const std::string& dir, int stop, std::string& errName, std::string& errText)
{
    std::string control;
    int pid = -1;
    int err = findTask(jobid, control, pid);
    if (err)
        return fail(CKPT_NOTASK,
                    std::string("No task is registered under job id ") + (jobid ? jobid : "") + ": " + errnoText(err),
                    errName, errText);
    std::string task = std::string("The task of job ") + jobid;
    if (pid <= 0 || kill(pid, 0) != 0)
        return fail(CKPT_NOTASK, task + " is not running.", errName, errText);
    if (!ownDirectory(dir))
        return fail(CKPT_BADDIR, "Checkpoint directory " + dir + " is not a directory of this user.", errName,
                    errText);
    if (readPid(control + "/" + CkptTask::READY_FILE) != pid)
        return fail(CKPT_NOTCOOP,
                    task + " does not cooperate: transparent checkpointing of arbitrary processes is not available.",
                    errName, errText);
    std::string seq = stamp();
    std::string answer = control + "/" + CkptTask::ANSWER_FILE;
    unlink(answer.c_str());
    unlink((dir + "/" + CkptTask::STATE_FILE).c_str());
    err = CkptTask::writeSmallFile(control + "/" + CkptTask::REQUEST_FILE, seq + "\n" + dir + "\n");
    if (err)
        return fail(CKPT_IO, "Unable to write the checkpoint request: " + errnoText(err), errName, errText);
    if (kill(pid, CkptTask::REQUEST_SIGNAL) != 0)
        return fail(CKPT_NOTASK, task + " is not running.", errName, errText);
    // Bounded wait for the answer, every 20 ms.
    int limit = waitSeconds() * 50;
    std::string got;
    for (int i = 0; i < limit; ++i) {
        if (CkptTask::readSmallFile(answer, got) == 0 && got.compare(0, seq.size() + 1, seq + " ") == 0)
            break;
        got.clear();
        if (kill(pid, 0) != 0)
            return fail(CKPT_NOTASK, task + " ended during its checkpoint.", errName, errText);
        struct timespec d = {0, 20 * 1000 * 1000};
        nanosleep(&d, nullptr);
    }
    if (got.empty())
        return fail(CKPT_TIMEOUT, task + " did not answer within " + std::to_string(waitSeconds()) + " seconds.",
                    errName, errText);
    if (got.compare(seq.size() + 1, 1, "0") != 0)
        return fail(CKPT_SAVE, task + " could not save its state.", errName, errText);
    for (const char* f : {CkptTask::ARGV_FILE, CkptTask::CWD_FILE})
        if (int r = copyFile(control + "/" + f, dir + "/" + f, errName, errText))
            return r;
    if (stop) {
        kill(pid, SIGKILL);
        unlink((control + "/" + CkptTask::READY_FILE).c_str());
    }
    return CKPT_DONE;
}

namespace {

std::string thisHost()
{
    char h[256] = "";
    if (gethostname(h, sizeof h - 1) != 0)
        h[0] = '\0';
    h[sizeof h - 1] = '\0';
    return h;
}

// The host a restart mark names (its second line); empty when it names
// none.
std::string markHost(const std::string& text)
{
    size_t nl = text.find('\n');
    if (nl == std::string::npos)
        return "";
    size_t end = text.find('\n', nl + 1);
    return text.substr(nl + 1, end == std::string::npos ? std::string::npos : end - nl - 1);
}

}  // namespace

int armRestart(const std::string& dir)
{
    return CkptTask::writeSmallFile(dir + "/" + RESTART_MARK, stamp() + "\n" + thisHost() + "\n");
}

int runTask(int argc, char** argv, const char* programName)
{
    if (argc < 4 || strcmp(argv[1], "--jobid") != 0)
        return RUN_USAGE;
    const char* jobid = argv[2];
    std::vector<std::string> args;
    std::string cwd, restartDir;
    int once = 0;
    if (strcmp(argv[3], "--") == 0) {
        for (int i = 4; i < argc; ++i)
            args.push_back(argv[i]);
        char buf[4096];
        cwd = getcwd(buf, sizeof buf) ? buf : "/";
    } else if (strcmp(argv[3], "--directory") == 0 && argc >= 5) {
        // Usually the "ckpt_current" link: the task gets the generation.
        char real[PATH_MAX];
        restartDir = realpath(argv[4], real) ? real : argv[4];
        std::string text;
        int err = CkptTask::readSmallFile(restartDir + "/" + CkptTask::ARGV_FILE, text);
        if (!err)
            err = CkptTask::readSmallFile(restartDir + "/" + CkptTask::CWD_FILE, cwd);
        if (err) {
            fprintf(stderr, "%s: no checkpoint to restart from in %s: %s\n", programName, restartDir.c_str(),
                    strerror(err));
            return 127;
        }
        once = argc >= 6 && strcmp(argv[5], "--once") == 0;
        args = splitArgs(text);
    } else {
        return RUN_USAGE;
    }
    if (args.empty())
        return RUN_USAGE;
    // The checkpoint holds one task, and a parallel step's restart runs the
    // prefix for its master task and again for its task instances: the
    // launch that takes the restart's mark starts the task, the others have
    // nothing to start. Only a launch on the host that armed the restart
    // (the master task's) may take it.
    const std::string mark = restartDir + "/" + RESTART_MARK;
    if (once) {
        std::string text;
        int err = CkptTask::readSmallFile(mark, text);
        if (err == ENOENT)
            return 0;
        if (err) {
            fprintf(stderr, "%s: unable to read the restart of job %s in %s: %s\n", programName, jobid,
                    restartDir.c_str(), strerror(err));
            return 127;
        }
        std::string host = markHost(text);
        if (!host.empty() && host != thisHost())
            return 0;
    }
    std::string control;
    int err = controlDir(jobid, 1, control);
    if (err) {
        fprintf(stderr, "%s: unable to register job %s: %s\n", programName, jobid, strerror(err));
        return 127;
    }
    // The mark is put aside under a name of this launch while the task is
    // registered (one launch alone can rename it; another never touches
    // the registry), taken once that is done, and put back when it fails:
    // the restart is then left to another launch.
    const std::string held = mark + "." + std::to_string(getpid());
    if (once && rename(mark.c_str(), held.c_str()) != 0) {
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "%s: unable to take the restart of job %s in %s: %s\n", programName, jobid,
                restartDir.c_str(), strerror(errno));
        return 127;
    }
    err = registerTask(control, args, cwd);
    if (err) {
        if (once)
            rename(held.c_str(), mark.c_str());
        fprintf(stderr, "%s: unable to register job %s: %s\n", programName, jobid, strerror(err));
        return 127;
    }
    if (once)
        unlink(held.c_str());
    setenv(CkptTask::CONTROL_ENV, control.c_str(), 1);
    if (restartDir.empty()) {
        unsetenv(CkptTask::RESTART_ENV);
    } else {
        setenv(CkptTask::RESTART_ENV, restartDir.c_str(), 1);
        if (chdir(cwd.c_str()) != 0)
            fprintf(stderr, "%s: unable to change to %s: %s\n", programName, cwd.c_str(), strerror(errno));
    }
    std::vector<char*> av;
    for (std::string& a : args)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    execvp(av[0], av.data());
    fprintf(stderr, "%s: unable to run %s: %s\n", programName, av[0], strerror(errno));
    return 127;
}

}  // namespace tavr
