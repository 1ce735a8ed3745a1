// The checkpoint product's side of our layer: whether a step runs under
// the product, where its program is, and the arguments of the product's
// checkpoint program (docs/formats.md, "Cooperative checkpoint").
#ifndef VORAX_KWAPI_CKPT_QUILLON_H
#define VORAX_KWAPI_CKPT_QUILLON_H

#include <string>

class Step;

class Quillon {
public:
    // The checkpoint modes of quillonCkptFlag: what a checkpoint does to
    // the task (the first three), or how the task was started.
    enum CkptMode { CKPT_CONTINUE = 0, CKPT_TERMINATE = 1, CKPT_HOLD = 2, CKPT_RESTART = 3, CKPT_START = 4 };

    Quillon();

    // Non-zero when the step runs under the product: REPLIKON_ENABLEMENT
    // is true and the step's checkpoint setting is not "no".
    static int ReplikonProcessingNeeded(Step* step);

    // Finds the product's program: the path of REPLIKON_PROGRAM, else
    // "replikon" in the BIN directory, and keeps it. 0 when it is usable,
    // -1 when not (the reason logged and kept in reason()).
    int checkReplikon();

    // The same test over given values: the configured path (empty: none)
    // and the BIN directory. A usable program is an absolute path to a
    // regular file with an execute bit, owned by root or by the calling
    // user, and writable by neither its group nor others (whoever could
    // write it would run their code as every checkpointed job's user).
    static int findReplikon(const std::string& configured, const std::string& binDir, std::string& path,
                            std::string& reason);

    // Takes the step's product job id and finds the program. 0, or -1 when
    // the program is not usable or the step has no job id.
    int initialize(Step* step);
    void quillonCkptFlag(int mode) { ckptMode = mode; }
    int getCkptFlag() const { return ckptMode; }
    // Set when a terminate order came while a checkpoint of the step was
    // in progress: the step is ended once the checkpoint has.
    void terminateAfterCkpt(int v) { terminateAfter = v; }
    int terminateAfterCkpt() const { return terminateAfter; }
    // Fills argv with the checkpoint program and its five arguments, the
    // last a null: the program, "--checkpoint", the generation directory
    // the checkpoint writes (the starter's next generation of the step's
    // checkpoint location), the job id, and "continue", "terminate" or
    // "hold" after the checkpoint mode. The strings are this object's and
    // live until the next call. 0, or -1 without a program.
    int setupCkpt(char* argv[6], const std::string& generationDir);

    const std::string& program() const { return programPath; }
    const std::string& jobId() const { return ckptJobId; }
    const std::string& reason() const { return why; }

private:
    std::string programPath;
    std::string ckptJobId;
    std::string why;
    int ckptMode;
    int terminateAfter;
    std::string args[5];
};

#endif
