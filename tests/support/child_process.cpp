// Test helper: child programs.
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

std::string test_program_dir()
{
    // One byte is held back because readlink adds no terminator; the string is built from the
    // returned length.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/'));
}

// An override without '=' removes the variable: {"A"} drops A and adds nothing, while {"A=1"}
// drops the old A and appends the new one.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides)
{
    std::vector<std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        bool replaced = false;
        for (const std::string& o : overrides)
            if (o.substr(0, o.find('=')) == name) replaced = true;
        if (!replaced) vars.push_back(v);
    }
    for (const std::string& o : overrides)
        if (o.find('=') != std::string::npos) vars.push_back(o);
    return vars;
}

// The pointers stay valid only while the strings are neither changed nor destroyed, so the caller
// keeps the vector alive until exec.
std::vector<char*> exec_pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Both pointer arrays are built before the fork, leaving the child just execve and _exit. There is
// no PATH search, so args[0] must be a path. A failed exec shows as exit status 127, a failed fork
// as a returned -1.
pid_t spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> all = args;
    std::vector<char*> argv = exec_pointers(all);
    std::vector<std::string> vars = environment_with(env);
    std::vector<char*> envp = exec_pointers(vars);
    pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

bool signal_if_command_has(pid_t pid, const std::string& text, int sig)
{
    // Zero and negative pids would address process groups, and 1 is init.
    if (pid <= 1) return false;
    // While the pidfd's process lives (or waits unreaped) its pid is no
    // other's, so a signal it takes means the command line read before
    // was its own.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    std::string cmd;
    int in = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    for (ssize_t n; in >= 0 && (n = read(in, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
    if (in >= 0) close(in);
    for (char& c : cmd)
        if (c == '\0') c = ' ';
    // An empty text would match any command line, so it is refused. A zombie has an empty command
    // line and thus never matches.
    bool sent = !text.empty() && cmd.find(text) != std::string::npos &&
                syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
    // Keeps the errno of a failed signal for the caller, since close may overwrite it.
    int e = errno;
    close(fd);
    errno = e;
    return sent;
}
