// The engine of our checkpoint stand-ins, shared by libtavr.so and the
// runner tavrrun: the per-user registry of running tasks, one control
// directory per job id (docs/formats.md, "Cooperative checkpoint").
#ifndef VORAX_TOOLS_TAVR_TAVR_ENGINE_H
#define VORAX_TOOLS_TAVR_TAVR_ENGINE_H

#include <string>
#include <vector>

namespace tavr {

// TAVR_REGISTRY_DIR, else "/tmp/tavr-<euid>".
std::string registryDir();
// The control directory of the job id (the registry made when create is
// set); 0 or errno (EINVAL for a job id that is no plain name).
int controlDir(const char* jobid, int create, std::string& out);
// Registers this process as the job's task: its pid, arguments and working
// directory, with the answers of an earlier task removed. 0 or errno.
int registerTask(const std::string& control, const std::vector<std::string>& argv, const std::string& cwd);
// Arguments kept NUL-ended in one text, and back.
std::string joinArgs(const std::vector<std::string>& argv);
std::vector<std::string> splitArgs(const std::string& text);
// A path the launch prefix may carry: absolute, of letters, digits and
// "/._+-,:=@" only (the prefix goes through the shell).
int shellSafePath(const std::string& path);

}  // namespace tavr

#endif
