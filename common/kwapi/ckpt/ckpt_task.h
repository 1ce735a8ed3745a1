// The cooperative checkpoint interface of a task that runs under our
// checkpoint library (docs/formats.md, "Cooperative checkpoint"): the
// library's runner starts the task with TAVR_CKPT_CONTROL naming the task's
// control directory; a task that calls CkptTask::enable() announces itself
// there and, on SIGUSR2, finds the checkpoint request, saves its state with
// CkptTask::save() into the directory the request names and answers it. A
// restarted task finds TAVR_RESTART_DIR and reads its state back with
// CkptTask::restore(). A task that never calls enable() is not signalled:
// the library refuses to checkpoint it.
#ifndef VORAX_KWAPI_CKPT_CKPT_TASK_H
#define VORAX_KWAPI_CKPT_CKPT_TASK_H

#include <string>

class KwError;

class CkptTask {
public:
    // Names inside a control directory and a checkpoint directory.
    static constexpr const char* CONTROL_ENV = "TAVR_CKPT_CONTROL";
    static constexpr const char* RESTART_ENV = "TAVR_RESTART_DIR";
    static constexpr const char* PID_FILE = "pid";          // the runner's (then the task's) pid
    static constexpr const char* READY_FILE = "ready";      // the cooperating task's pid
    static constexpr const char* REQUEST_FILE = "request";  // "<seq>\n<directory>\n"
    static constexpr const char* ANSWER_FILE = "answer";    // "<seq> <rc>\n"
    static constexpr const char* ARGV_FILE = "argv";        // the task's arguments, NUL-ended
    static constexpr const char* CWD_FILE = "cwd";          // its working directory
    static constexpr const char* STATE_FILE = "ckpt.state"; // CkptStateFile
    enum { REQUEST_SIGNAL = 12 /* SIGUSR2 */ };

    // Under checkpoint control: installs the request handler and writes the
    // ready file. 1 when enabled, 0 when not started by the runner, -1 when
    // the control directory is not usable.
    static int enable();
    // 1 once a checkpoint request has arrived and not yet been answered.
    static int requested();
    // Answers the pending request: writes state into the requested
    // directory and the answer file. Null on success, else the error (also
    // answered to the library).
    static KwError* save(const void* data, size_t len);
    static KwError* save(const std::string& state) { return save(state.data(), state.size()); }
    // 1 when restarted from a checkpoint and its state read into state; 0
    // when started afresh; -1 with *err set when the state file is refused.
    static int restore(std::string& state, KwError** err);

    // ---- shared with the library ----
    // An absolute path without control characters. 1 or 0.
    static int plainAbsolute(const std::string& p);
    // A directory only this identity may use: created with mode 0700 when
    // create is set and it is missing; refused (errno) when it is a link, not
    // a directory, another owner's, or open to group or others. 0 or errno.
    static int privateDir(const std::string& path, int create);
    // A job id usable as a file name: 1 to 255 of [A-Za-z0-9._-], not
    // beginning with ".".
    static int validJobId(const char* id);
    // Writes text as the file path (temporary name and rename, mode 0600,
    // no link followed). 0 or errno.
    static int writeSmallFile(const std::string& path, const std::string& text);
    // Reads a small regular file of this identity (at most 1 MiB), no link
    // followed. 0 or errno.
    static int readSmallFile(const std::string& path, std::string& text);
};

#endif
