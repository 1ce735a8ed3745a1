// Test helper: runs a peer program as another user of the machine, so that
// a daemon sees a connection from that uid, and reads what it printed.
#ifndef VORAX_TESTS_SUPPORT_PEER_AS_H
#define VORAX_TESTS_SUPPORT_PEER_AS_H

#include <sys/types.h>

#include <string>
#include <vector>

// Runs args[0] with args (args[0] included) and the environment env (empty:
// this process's own) as uid, with that uid as its gid and no
// supplementary groups (0: as this process). Returns its standard output
// ("" when it could not run); its standard error goes on to this process's.
// The run is killed after timeoutMs.
std::string output_as(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      int timeoutMs = 20000);

// The same without the trailing newlines: the one line a peer prints.
std::string line_as(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env = {});

#endif
