// The restarter helper.
#include "restarter_helper.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "glue.h"
#include "kwapi/client/job_management.h"
#include "kwapi/process/process.h"
#include "kwapi/spool/spool_file.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"

extern char** environ;

namespace {

enum { READ_BUFFER = 8192 };

// Starts the master task: path and arguments from the launch prefix, its
// three standard descriptors on pipes (ours in fds: input, output, error).
pid_t startMaster(const std::string& insert, int fds[3])
{
    ArgList words;
    if (words.make(insert.c_str()) <= 0)
        return -1;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, words.argv()[0], &fa, nullptr, words.argv(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        errno = rc;
        return -1;
    }
    fds[0] = in[1];
    fds[1] = out[0];
    fds[2] = err[0];
    return pid;
}

}  // namespace

std::vector<std::string> remoteTaskMachines(Step* step)
{
    std::vector<std::string> out;
    std::string last;
    int any = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            if (t->parallelType == Task::MASTER)
                continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                std::string m = ti->machineName.chars();
                if (!any || m != last)
                    out.push_back(m);
                any = 1;
                last = m;
            }
        }
    }
    return out;
}

int forwardOutput(std::vector<int> fds, int out)
{
    char buf[READ_BUFFER + 1];
    int rc = 0;
    int maxFd = 0;
    for (int fd : fds)
        maxFd = fd + 1 > maxFd ? fd + 1 : maxFd;
    while (!fds.empty()) {
        std::vector<struct pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        int n = poll(p.data(), p.size(), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            failure("Call to select failed with rc=%d, errno=%d (%s).\n", n, err, strerror(err));
            rc = -1;
            break;
        }
        std::vector<int> left;
        for (const struct pollfd& q : p) {
            if (!(q.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
                left.push_back(q.fd);
                continue;
            }
            ssize_t r = read(q.fd, buf, READ_BUFFER);
            if (r < 0 && errno == EINTR) {
                left.push_back(q.fd);
                continue;
            }
            if (r > 0) {
                buf[r] = '\0';
                std::string head = std::string(cmdName) + ": <fd " + std::to_string(q.fd) + ">: ";
                kw_write_all(out, head.data(), head.size());
                kw_write_all(out, buf, static_cast<size_t>(r));
                left.push_back(q.fd);
                continue;
            }
            if (r < 0) {
                int err = errno;
                failure("Call to read on fd %d failed. errno=%d (%s).\n", q.fd, err, strerror(err));
            }
            close(q.fd);
        }
        fds.swap(left);
        int highest = 0;
        for (int fd : fds)
            highest = fd + 1 > highest ? fd + 1 : highest;
        if (!fds.empty() && highest < maxFd) {
            maxFd = highest;
            progress("max_fd is now %d.\n", maxFd);
        }
    }
    for (int fd : fds)
        close(fd);
    return rc;
}

int startRemoteTask(JobManagement* handle, Step* step, const char* machine, const char* insert)
{
    if (!step)
        throw tavrError("startRemoteTask does not have a Step object.\n");
    if (!machine || !*machine)
        throw tavrError("startRemoteTask does not have a Machine object.\n");
    std::string name = std::string("startRemoteTask(") + machine + ")";
    const char* n = name.c_str();
    // The spawn interface's own error when it gave one, else ours (the
    // line of the call that failed).
    auto failed = [&](KwError* e, const char* line, int rc) -> KwError* {
        if (e)
            return e;
        return tavrError(line, n, rc);
    };
    KwError* err = nullptr;
    progress("%s: Calling kw_spawn_connect.\n", n);
    int fd = kw_spawn_connect(KW_SPAWN_INTERFACE_VERSION, handle, step, machine, insert, &err);
    progress("%s: kw_spawn_connect returns fd=%d.\n", n, fd);
    if (fd < 1)
        throw failed(err, "%s: Unable to start remote task. kw_spawn_connect returns %d.\n", fd);
    progress("%s: Calling kw_spawn_write.\n", n);
    int rc = kw_spawn_write(KW_SPAWN_INTERFACE_VERSION, fd, handle, &err);
    progress("%s: kw_spawn_write returns %d.\n", n, rc);
    if (rc != KW_SPAWN_MORE && rc != KW_SPAWN_DONE)
        throw failed(err, "%s: Unable to start remote task. kw_spawn_write returns %d.\n", rc);
    while (rc == KW_SPAWN_MORE) {
        progress("%s: Calling kw_spawn_read.\n", n);
        rc = kw_spawn_read(KW_SPAWN_INTERFACE_VERSION, fd, handle, &err);
        progress("%s: kw_spawn_read returns %d.\n", n, rc);
        if (rc != KW_SPAWN_MORE && rc != KW_SPAWN_DONE)
            throw failed(err, "%s: Unable to start remote task. kw_spawn_read returns %d.\n", rc);
    }
    progress("%s: IO is complete.\n", n);
    // The descriptor is ours now, however the exchange ended: the handle
    // must not close it again when it is freed.
    handle->connections.erase(fd);
    return fd;
}

int restarterMain(int, char**)
{
    cmdName = "kw_tavr-restarter";
    setupPrinters();
    Job* job = nullptr;
    JobManagement* handle = nullptr;
    pid_t master = -1;
    int fds[3] = {-1, -1, -1};
    std::vector<int> readSet;
    auto release = [&] {
        kw_free_job(handle);
        if (job)
            job->rel_ref(nullptr);
    };
    try {
        job = getJobInfo();
        int rc = kw_init_job(&handle);
        if (rc != 0 || !handle)
            throw tavrError("Unable to obtain the JobManagement object. rc=%d.\n", rc);
        UiLink<JobStep>* cur = nullptr;
        Step* step = job->getFirstJobStep(cur);
        if (!step)
            throw tavrError("Unable to obtain the Step object.\n");
        const char* jobid = step->replikonId.chars();
        if (!jobid || !*jobid)
            throw tavrError("Unable to obtain the jobid.\n");
        progress("jobid is %s\n", jobid);
        const char* insert = getenv("TAVR_INSERT");
        if (!insert || !*insert)
            throw tavrError("Unable to obtain TAVR_INSERT executable string.\n");
        progress("TAVR_INSERT string is %s.\n", insert);
        std::string path(insert);
        path = path.substr(0, path.find(' '));
        progress("Path from TAVR_INSERT is %s.\n", path.c_str());
        master = startMaster(insert, fds);
        if (master < 0)
            throw tavrError("Unable to restart master task. rc=%d.\n", errno);
        progress("master task stdout is on fd %d.\n", fds[1]);
        progress("master task stderr is on fd %d.\n", fds[2]);
        readSet = {fds[1], fds[2]};
        // The remote tasks go through the execution daemons of their
        // machines to the step's starters there: an MPICH step's starters
        // take the MPICH spawn form, a parallel step's the parallel one.
        StepVars* sv = step->stepVars();
        handle->spawnCode = sv && (sv->flags & StepVars::MPICH) ? CMD_SpawnMpichParallelTaskCmd
                                                                 : CMD_SpawnParallelTaskManager;
        for (const std::string& m : remoteTaskMachines(step))
            readSet.push_back(startRemoteTask(handle, step, m.c_str(), insert));
    } catch (KwError* e) {
        explainError(e);
        // A master task already restarted does not run on without its
        // remote tasks and with nobody reading its output.
        if (master > 0) {
            kill(master, SIGKILL);
            int st = 0;
            while (waitpid(master, &st, 0) < 0 && errno == EINTR) {
            }
            for (int fd : fds)
                close(fd);
        }
        release();
        return 1;
    }
    int maxFd = 0;
    for (int fd : readSet)
        maxFd = fd + 1 > maxFd ? fd + 1 : maxFd;
    progress("Entering select loop with max_fd=%d.\n", maxFd);
    forwardOutput(readSet, STDOUT_FILENO);
    close(fds[0]);
    progress("Wait for master task to terminate.\n");
    int st = 0;
    while (waitpid(master, &st, 0) < 0 && errno == EINTR) {
    }
    progress("Master task has terminated. Exiting.\n");
    release();
    return 0;
}
