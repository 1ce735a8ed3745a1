// vorax_spawn_rsh <host> <command...>
//
// The remote shell of an MPI process manager inside a step of ours:
//   mpiexec -launcher rsh -launcher-exec vorax_spawn_rsh
//           -f $VORAX_HOSTFILE -n $VORAX_TOTAL_TASKS prog
// (one line)
// calls it once for every other machine of the step. It opens a spawn
// connection (SpawnMpichParallelTaskCmd) to the execution daemon of <host>
// for the step of VORAX_STEP_ID, gives its parent's pid as the process
// manager's when the master task's starter asks for it, and has the
// starter run the command words, joined by blanks as a remote shell joins
// them and after "exec ", through "/bin/sh -c" as the step's user, with
// the connection as its standard input, output and error. From then on it copies its own
// standard input to the task and the task's output to its standard output;
// the end of its input ends the task's input. It ends with status 0 when
// the task's side of the connection has closed, 1 when the task could not
// be started (the reason on standard error), 2 for a wrong command line.
// The execution daemons' port is VORAX_STARTD_PORT of the step's
// environment, else the configuration's STARTD_STREAM_PORT.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/job_management.h"

namespace {

const char* const PROGRAM = "vorax_spawn_rsh";

int writeAll(int fd, const char* buf, size_t len)
{
    while (len > 0) {
        ssize_t w = ::write(fd, buf, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        buf += w;
        len -= static_cast<size_t>(w);
    }
    return 1;
}

int sendAll(int fd, const char* buf, size_t len)
{
    while (len > 0) {
        ssize_t w = ::send(fd, buf, len, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        buf += w;
        len -= static_cast<size_t>(w);
    }
    return 1;
}

int failed(KwError* e, const char* what, int rc)
{
    if (e) {
        std::fputs(e->text().chars(), stderr);
        delete e;
    } else {
        std::fprintf(stderr, "%s: Unable to start the remote task: %s returns %d.\n", PROGRAM, what, rc);
    }
    return 1;
}

// Copies standard input to the task and the task's output to standard
// output until the task's side closes.
int relay(int sock)
{
    char buf[8192];
    int inOpen = 1;
    for (;;) {
        struct pollfd p[2] = {{sock, POLLIN, 0}, {inOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (p[0].revents) {
            ssize_t n = ::read(sock, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? 1 : 0;
            if (!writeAll(STDOUT_FILENO, buf, static_cast<size_t>(n))) return 1;
        }
        if (inOpen && p[1].revents) {
            ssize_t n = (p[1].revents & POLLNVAL) ? 0 : ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !sendAll(sock, buf, static_cast<size_t>(n))) {
                // The task reads the end of its input.
                inOpen = 0;
                ::shutdown(sock, SHUT_WR);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    dprintf_set_command(PROGRAM);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s <host> <command...>\n", PROGRAM);
        return 2;
    }
    JobManagement* job = nullptr;
    int rc = kw_init_job(&job);
    if (rc != 0 || !job) {
        std::fprintf(stderr, "%s: Unable to obtain the JobManagement object (VORAX_STEP_ID is not set). rc=%d.\n",
                     PROGRAM, rc);
        return 1;
    }
    job->spawnCode = 167;
    job->ioFlag = 1;
    job->managerPid = static_cast<int>(getppid());
    // The starter's "/bin/sh -c" becomes the command (Debian's shell keeps
    // itself as the parent of a last command): the task's end, a signal
    // that killed the proxy too, is the proxy's own, not the shell's exit
    // status. The process manager's command is one program and its words.
    std::string command = std::string("exec ") + argv[2];
    for (int i = 3; i < argc; i++) command += std::string(" ") + argv[i];

    KwError* e = nullptr;
    int fd = kw_spawn_connect(KW_SPAWN_INTERFACE_VERSION, job, nullptr, argv[1], command.c_str(), &e);
    if (fd < 1) {
        kw_free_job(job);
        return failed(e, "kw_spawn_connect", fd);
    }
    rc = kw_spawn_write(KW_SPAWN_INTERFACE_VERSION, fd, job, &e);
    while (rc == KW_SPAWN_MORE) {
        rc = kw_spawn_read(KW_SPAWN_INTERFACE_VERSION, fd, job, &e);
        if (rc == KW_SPAWN_MORE) continue;
        if (rc != KW_SPAWN_DONE) {
            kw_free_job(job);
            return failed(e, "kw_spawn_read", rc);
        }
    }
    if (rc != KW_SPAWN_DONE) {
        kw_free_job(job);
        return failed(e, "kw_spawn_write", rc);
    }
    kw_free_job(job);
    rc = relay(fd);
    ::close(fd);
    return rc;
}
