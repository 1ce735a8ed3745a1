// Test helper: start a program as a child with extra environment entries,
// and find the helper programs built beside the test programs.
#ifndef VORAX_TESTS_SUPPORT_CHILD_PROCESS_H
#define VORAX_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

// The directory of the running test program (helpers are built there).
std::string test_program_dir();
// Forks and executes args[0] with args; env entries ("NAME=value") are
// added to the child's environment. The child's pid.
pid_t spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// This process's environment with the "NAME=value" entries replacing those
// of the same name, made before a fork: the child of a process with other
// threads may not allocate.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);
// Null-terminated pointers into the strings, for exec.
std::vector<char*> exec_pointers(std::vector<std::string>& strings);

// Sends sig to pid only while it is still the process whose command line
// (its arguments joined by blanks) holds text, such as a directory of the
// test's own. Between the look and the signal the process is held by a
// pidfd, so a process that ended, and whose pid another process took,
// is never signalled. Whether the signal went.
bool signal_if_command_has(pid_t pid, const std::string& text, int sig);

#endif
