/*
 * Runs a program in a forked child and gathers its two output streams through pipes until both
 * close or the time is up. The child is then reaped, and its raw wait status goes into the result,
 * which exitCode() interprets.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int ProgramResult::exitCode() const
{
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Monotonic, so setting the system clock does not move the deadline.
static long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, uid_t uid, gid_t gid, int timeoutMs)
{
    ProgramResult r;
    int outp[2], errp[2];
    // Close-on-exec drops the child's spare pipe ends; the copies dup2 makes on 1 and 2 stay open.
    if (pipe2(outp, O_CLOEXEC) != 0)
        return r;
    if (pipe2(errp, O_CLOEXEC) != 0) {
        close(outp[0]);
        close(outp[1]);
        return r;
    }
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        if (uid != (uid_t)-1) {
            // The groups and gid go first, since after setuid the child may no longer change them.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
        }
        if (env.empty())
            execv(path.c_str(), av.data());
        else
            execve(path.c_str(), av.data(), ev.data());
        _exit(127);
    }
    // While the parent held a write end, the pipe would never report its end.
    close(outp[1]);
    close(errp[1]);
    long long end = now_ms() + timeoutMs;
    struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        long long left = end - now_ms();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe without data may report POLLHUP alone; the read then returns 0.
            // Setting fd to -1 makes poll skip the entry.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = st;
    return r;
}
