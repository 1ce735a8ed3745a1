// The engine of our checkpoint stand-ins, shared by libtavr.so, the runner
// tavrrun, the product program replikon and the halt commands: the per-user
// registry of running tasks, one control directory per job id, the start
// of a task under it and its checkpoint (docs/formats.md, "Cooperative
// checkpoint").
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
// An absolute path naming a directory of this user, not a link. 1 or 0.
int ownDirectory(const std::string& path);
// "<strerror> (errno N)".
std::string errnoText(int err);

// The control directory and pid of the task registered under the job id.
// 0; EINVAL for a job id that is no plain name, else the errno of the
// missing registry or control directory (pid -1 when its pid file cannot
// be read: no task is registered).
int findTask(const char* jobid, std::string& control, int& pid);

// The outcomes of a checkpoint, also the product program's primary error
// codes (docs/formats.md).
enum CkptOutcome {
    CKPT_DONE = 0,
    CKPT_NOTASK = 1,   // "TAVR_ENOTASK": no task under the job id, or it is not running
    CKPT_BADDIR = 2,   // "TAVR_EINVAL": the directory is not one of this user
    CKPT_NOTCOOP = 3,  // "TAVR_ENOTCOOP": the task does not cooperate
    CKPT_IO = 4,       // "TAVR_EIO": the request or a copy could not be written
    CKPT_TIMEOUT = 5,  // "TAVR_ETIMEOUT": no answer within TAVR_CKPT_WAIT seconds
    CKPT_SAVE = 6,     // "TAVR_ESAVE": the task could not save its state
};
// Asks the task registered under the job id to save its state into dir, a
// directory of this user, waits a bounded time for its answer and copies
// its arguments and working directory beside the state. With stop set the
// task is killed once saved. CKPT_DONE, else the outcome with its error
// name and a one-line text.
int checkpointTask(const char* jobid, const std::string& dir, int stop, std::string& errName, std::string& errText);

// The mark a restart of the library leaves in the checkpoint directory
// ("<time in ns>\n<host>\n", the host that armed it): the launch of its
// prefix on that host that takes it (removes it) starts the saved task;
// every other launch of the same restart has nothing to start.
constexpr const char* RESTART_MARK = "restart";
// Leaves the mark, naming this host, in the checkpoint directory dir. 0 or
// errno.
int armRestart(const std::string& dir);

// What runTask returns on wrong arguments (nothing printed: the caller
// gives its own usage).
enum { RUN_USAGE = -1 };
// The runner's forms, argv as main's:
//   --jobid ID -- program [args...]
//   --jobid ID --directory DIR [ignored...]
//   --jobid ID --directory DIR --once [ignored...]
// Registers this process as the job's task, sets TAVR_CKPT_CONTROL and
// replaces itself by the program; the second form starts the program saved
// in DIR (links resolved) again in its saved working directory with
// TAVR_RESTART_DIR. The third, the library's restart prefix, does so only
// when it takes the restart mark of DIR (armRestart), and only on the host
// the mark names; without the mark, or on another host, another launch of
// the prefix has the task, and it returns 0 at once, leaving the mark as
// it is. The mark is taken once the task is registered: a launch that
// cannot read the saved task or register it leaves the mark for another.
// Returns only then, or when it cannot: 127 (the reason on standard
// error, after programName) or RUN_USAGE.
int runTask(int argc, char** argv, const char* programName);

}  // namespace tavr

#endif
