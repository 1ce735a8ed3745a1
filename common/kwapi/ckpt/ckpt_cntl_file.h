// The checkpoint control file of a parallel step (docs/formats.md,
// "Checkpoint control file"): written beside the step's checkpoint files by
// the starter of its master task's machine when the step starts afresh, it
// records which tasks ran together on one machine (the task geometry), so
// that what restarts the step can lay its tasks out as they were.
#ifndef VORAX_KWAPI_CKPT_CKPT_CNTL_FILE_H
#define VORAX_KWAPI_CKPT_CKPT_CNTL_FILE_H

#include <string>

class Step;

class CkptCntlFile {
public:
    // What create answers.
    enum Result { CREATED = 0, FAILED = 1, NO_FILE = 2 };

    // The file of the step's checkpoint directory and checkpoint file:
    // "<file>.cntl" when the file name is absolute, else
    // "<directory>/<file>.cntl".
    CkptCntlFile(const std::string& ckptDir, const std::string& ckptFile);
    ~CkptCntlFile();
    CkptCntlFile(const CkptCntlFile&) = delete;
    CkptCntlFile& operator=(const CkptCntlFile&) = delete;

    const std::string& path() const { return file; }

    // Creates the file (replacing one there, never through a link) with
    // the caller's identity, and writes its header naming program.
    // CREATED; FAILED with msg filled (2512-016, its reason logged);
    // NO_FILE when the step names no checkpoint file (nothing written).
    int create(const char* program, std::string& msg);
    // Writes the step's task geometry: the step id, the number of task
    // instances with a task id, and the ids grouped by machine, the
    // machines in the order their first instance comes. 0, or -1 when the
    // file is not open or the write failed (logged).
    int writeTaskGeometry(Step* step);
    // 0, or -1 when writing or closing failed; closing twice does nothing.
    int close();

    // The geometry text alone: "{(0,1) (2)}" (tests and the log).
    static std::string taskGeometry(Step* step, int& count);

private:
    std::string file;
    int fd;
    int failed;
    int put(const std::string& text);
};

#endif
