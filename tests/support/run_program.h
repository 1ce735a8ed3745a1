// Test helper: runs a program to its end and collects what it wrote.
#ifndef VORAX_TESTS_SUPPORT_RUN_PROGRAM_H
#define VORAX_TESTS_SUPPORT_RUN_PROGRAM_H

#include <sys/types.h>

#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;        // raw wait status; -1 when it could not run
    std::string out;        // standard output
    std::string err;        // standard error
    int exitCode() const;   // exit code, or -1 when killed or not run
};

// Runs path with argv (argv[0] included) and the environment env (empty:
// this process's own). When uid is not -1 the child takes that uid and gid
// (and no supplementary groups) before the exec. The run is killed after
// timeoutMs.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {}, uid_t uid = (uid_t)-1,
                          gid_t gid = (gid_t)-1, int timeoutMs = 20000);

#endif
