// Test helper: child programs.
#include "child_process.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char** environ;

std::string test_program_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/'));
}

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

std::vector<char*> exec_pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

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
