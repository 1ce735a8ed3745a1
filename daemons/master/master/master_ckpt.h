// Checkpoint orders at the master (CkptOrder, 94): for an interactive step
// of the checkpoint product the local execution daemon asks this master to
// checkpoint it. The master answers with a start report (CkptUpdate 93),
// runs kw_tavr-checkpoint as the step's user on a thread of its own and
// reports the end; an abort order (type 6) interrupts the helper of the
// step with SIGINT (at once, or, when the order's thread is still starting
// it, as soon as the thread has it listed), and the helper's end then gives
// the end report. The checkpoint directory must be absolute.
//
// Safety: only the execution daemon of this machine, as root, may send the
// order (the command table's class, the connection's identity and the
// requesting machine named in the order); the helper is run from an
// argument vector, never through a shell, never as root, with an
// environment of its user's and nothing of the master's descriptors.
#ifndef VORAX_DAEMONS_MASTER_MASTER_MASTER_CKPT_H
#define VORAX_DAEMONS_MASTER_MASTER_MASTER_CKPT_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/process/process.h"
#include "kwapi/trans/ckpt_transactions.h"

class Credential;
class CkptUpdateData;
class ReplikonCkptParms;

// A child process the master runs for a user: the user's credential (one
// reference), the program's name and the step it works for. Reference
// counted: the thread that started it and the master's user process list
// each hold one.
class MasterUserProcess : public Process {
public:
    MasterUserProcess(Credential* cred, const char* program, const string& step);
    ~MasterUserProcess() override;
    // 0 a plain user process, 1 the checkpoint helper.
    virtual int type() const { return 0; }
    int get_ref();
    // Deletes the object when the count reaches 0.
    int rel_ref();
    int display_ref();

    Credential* credential;
    string programName;
    string stepId;
    // Where the child writes its own pid (decimal, NUL-ended, at most 20
    // characters) into an entry of the environment it is started with:
    // the checkpoint helper's trace file, "KW_TAVR_LOG=<LOG>/ckptlog.<pid>",
    // named while checkpoints are traced. Null: nothing.
    char* pidInEnvironment = nullptr;

protected:
    // In the child: a process group of its own, so that a signal to the
    // helper reaches what it starts; then the pid into its environment.
    int initialize() override;
    void exec_failure(int err, const char* step) override;

private:
    std::mutex refLock;
    int refCount;
};

class MasterUserTavrCheckpointProcess : public MasterUserProcess {
public:
    MasterUserTavrCheckpointProcess(Credential* cred, const string& step)
        : MasterUserProcess(cred, "kw_tavr-checkpoint", step), softLimitAbort(0) {}
    int type() const override { return 1; }
    // Set by an abort that the soft checkpoint time limit caused (on the
    // order's thread, read by the helper's).
    std::atomic<unsigned char> softLimitAbort;
};

class MasterCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    MasterCkptOrderInboundTransaction(KwStream& s, Machine* m);
    ~MasterCkptOrderInboundTransaction() override;
    void do_command() override;

    // Body of the thread of an accepted order: runs the helper and reports
    // its end, then drops the thread's reference.
    static void ckptProcessThread(MasterCkptOrderInboundTransaction* t);
    void runCkptProcess();

    // The helper's argument vector for an order: the product's job id, the
    // new generation directory and "-k" for the types that end or move the
    // step (2 to 5).
    static std::vector<std::string> helperArguments(const std::string& program, const std::string& jobId,
                                                    const std::string& generationDir, int orderType);
    // The generation directory the next checkpoint of base goes to:
    // base + "/ckpt_1" when the current one is 0, else base + "/ckpt_0".
    static std::string nextGeneration(const char* base);
    // kw_tavr-checkpoint beside the configured starter program (STARTER),
    // else in BIN.
    static std::string helperPath();

    int ckptStartTime;
    ReplikonCkptParms* parms;   // one reference

private:
    // Queues a report to this machine's execution daemon.
    void queueUpdate(CkptUpdateData* d, CkptTransValues v, const char* error);
};

#endif
