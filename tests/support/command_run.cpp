// Test fixture: runs a program of the build.
#include "command_run.h"
#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Sends the input and collects both outputs in one poll loop, then reaps the child; both stages
// share one deadline.
CommandResult run_command(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& input, int limitMs, int uid)
{
    CommandResult r;
    // Everything the child needs is made before the fork: the test process
    // has other threads, and a child that allocated could wait for ever on
    // a lock one of them held at the fork. The child only calls what is
    // safe after a fork.
    std::vector<std::string> all;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
    // "/opt/bin/tool" gives "tool".
    all.push_back(path.substr(path.rfind('/') + 1));
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = exec_pointers(all);
    std::vector<std::string> vars = environment_with(env);
    std::vector<char*> envp = exec_pointers(vars);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its own copy of in[1] too, or its standard input would never reach
        // end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // The group goes first: once setuid has given up root, setgid would be refused. A failure
        // here ends with 126, a failed execve with 127.
        if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end of out or err, its reads there could never see end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A program may exit without reading its input; the write then fails with EPIPE instead of
    // killing the test process. The setting stays in force after the call.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // poll skips a negative descriptor and clears its revents, so a finished output keeps its
        // slot at -1.
        struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int n = poll(p, in[1] >= 0 ? 3 : 2, 100);
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // POLLHUP leads to a read as well, because the pipe can still hold data after the
            // writer is gone; the stream is closed only when read gives 0 or an error.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t k = read(p[i].fd, buf, sizeof(buf));
            if (k > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
            else {
                close(p[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                open--;
            }
        }
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in[1], input.data() + written, input.size() - written);
            if (k > 0) written += static_cast<size_t>(k);
            if (k < 0 || written >= input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0) close(fd);
    int st = 0;
    for (;;) {
        // A program can close its outputs and run on, so this wait must not block past the
        // deadline.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            // Exit code 3 gives 3; death by signal 9 gives -9.
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.status = -1000;
            break;
        }
        usleep(10000);
    }
    return r;
}
