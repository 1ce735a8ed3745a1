// Test fixture: runs a program of the build with an argument vector, extra
// environment and standard input; gives its exit status and both outputs.
#ifndef VORAX_TESTS_SUPPORT_COMMAND_RUN_H
#define VORAX_TESTS_SUPPORT_COMMAND_RUN_H

#include <string>
#include <vector>

struct CommandResult {
    int status = -1000;   // exit status; negative: the signal; -1000 still running after the limit
    std::string out;
    std::string err;
};

// Runs path with args (argv[0] is the path's base name); env entries are
// "NAME=value" added to the test's environment; input goes to standard
// input. Waits at most limitMs, then kills the program. A uid of 0 or more
// runs it as that user (the test runs as root).
CommandResult run_command(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, const std::string& input = "",
                          int limitMs = 20000, int uid = -1);

#endif
