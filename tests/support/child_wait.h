// Test helpers for programs an integration test starts: the folder of the
// running test program (where the helper programs are built) and the exit
// status of a child, waited for a bounded time.
#ifndef VORAX_TESTS_SUPPORT_CHILD_WAIT_H
#define VORAX_TESTS_SUPPORT_CHILD_WAIT_H

#include <string>
#include <sys/types.h>

// The folder of /proc/self/exe.
std::string self_dir();
// The exit status of the child within ms (minus the signal when a signal
// ended it); -1000 when it is still running.
int wait_exit(pid_t pid, int ms);

#endif
