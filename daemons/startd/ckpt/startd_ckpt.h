// The execution daemon's part in a checkpoint: the orders of the step's job
// queue daemon (CkptOrder, 94), passed on to the step's starter (for an
// interactive step of the checkpoint product, to the master daemon of the
// step's parallel-environment host), and the progress reports of the one
// that checkpoints (CkptUpdate, 93), which move the step's checkpoint
// clocks and wall-clock timers and go on to the job queue daemon; a
// starter's request to checkpoint is answered on its own connection.
//
// Who may send what: 94 is heard only from the job queue daemon of the
// step it names (its administrator mark counts because of that), 93 only
// from the step's own starter (its pid on the Unix-domain socket) or, for
// an interactive step of the checkpoint product, from root's master on the
// step's parallel-environment host. The refusal reports of an order go to
// the machine the order came from, never to a host the order names.
#ifndef VORAX_DAEMONS_STARTD_CKPT_STARTD_CKPT_H
#define VORAX_DAEMONS_STARTD_CKPT_STARTD_CKPT_H

#include "kwapi/trans/ckpt_transactions.h"
#include "protocol/starter_commands.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"

class StartdStep;
class StepVars;

class StartdCkptParms : public CkptParms {
public:
    explicit StartdCkptParms(CmdType t = ORIGIN_USER);
    // An order this daemon queued was given up undelivered: the daemon's own
    // checkpoint-and-flush order vacates the step (SIGTSTP); any other is
    // reported to its requester as a failed start (2512-839), the step
    // stops checkpointing and its interval clock runs again. Takes the
    // step's lock itself.
    void ckptOrderFailure() override;
    // The start-failure report (event 4) with text to the job queue daemon
    // of the order's requester host; nothing without one.
    void sendStartError(const string& text);
    // Seals the order (code 94) and hands it to the step's starter; an
    // undelivered order comes back to ckptOrderFailure. Called without the
    // step's lock: the exchange waits for the starter.
    void sendToStarter(StartdStep* s);
};

// An order for the master daemon that checkpoints an interactive step of
// the checkpoint product, on the step's parallel-environment host: an
// order of the job queue daemon passed on (order, one reference kept), or
// this daemon's own abort when the step's soft checkpoint time limit
// passed (order null). The master takes orders only from the execution
// daemon of its own machine and reports the checkpoint's stages to it: the
// requester host is this daemon's; the helper runs as the job's owner,
// whose name the order carries, never as the user who asked.
class StartdReplikonCkptParms : public ReplikonCkptParms {
public:
    StartdReplikonCkptParms(StartdStep* s, StartdCkptParms* order);
    ~StartdReplikonCkptParms() override;
    // An order passed on fails as its original does (2512-839 to its
    // requester; the step stops checkpointing); a lost abort is only logged
    // by its transaction.
    void ckptOrderFailure() override;
    // Seals the order (code 94) and queues it to the master daemon of the
    // step's parallel-environment host, with its log line. Called without
    // the step's lock: an order that cannot be queued fails at once.
    void sendToMaster();
    // Whether host (a name or an address) is this execution daemon's machine.
    static int onThisMachine(const char* host);
    // Whether the step's checkpoints go through the master of its host: an
    // interactive job's step checkpointed through the product.
    static int viaMaster(StartdStep* s);
    // The step's checkpoint file as a full path: relative ones are taken
    // from the step's initial working directory.
    static string ckptFilePath(const StepVars* v);

    StartdCkptParms* order;
    string peHost;
};

class StartdCkptUpdateData : public CkptUpdateData {
public:
    // Accounting event recorded after the processing.
    enum { ACCT_NONE = 0, ACCT_CKPT_START = 1, ACCT_CKPT_END = 2 };

    // The handlers run with the step's write lock held.
    int processCkptStart(Step* s) override;
    int processCkptEnd(Step* s) override;
    int processCkptStartFail(Step* s) override;
    int requestCkpt(Step* s) override;
    // What the handlers leave for after the step's lock: the record to the
    // step's starter (an end marked PASS_TO_STARTER), and the record to the
    // job queue daemon, one second late for a failed checkpoint.
    void afterLock(StartdStep* s);

    int _acct_event = ACCT_NONE;
    int toStarter = 0;
    int toScheddDelayed = 0;
};

// Queues the report to the job queue daemon on host; 0 when there is
// none to queue it to.
int queue_ckpt_update_to_schedd(CkptUpdateData* d, const string& host);
// 1 when process tracking is on and the preempt support type is neither 0
// nor 1: the checkpoint-with-preemption hooks are asked.
int ckpt_preemption_hooks_on();

class StartdCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    StartdCkptOrderInboundTransaction(KwStream& s, Machine* m) : CkptOrderInboundTransaction(s, m) {}
    void do_command() override;

private:
    // The refusal of an order: logged, then reported to its requester.
    void refuse(StartdCkptParms* p, const char* stateName, int inProgress, int port);
};

// 93 from the step's starter, or, for an interactive step of the
// checkpoint product, from the master daemon that checkpoints it; heard
// also while the daemon shuts down.
class StartdCkptUpdateInboundTransaction : public StarterInbound {
public:
    StartdCkptUpdateInboundTransaction(KwStream& s, Machine* m) : StarterInbound(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
    // 1 when the report comes from the master of the step's
    // parallel-environment host for a step that master checkpoints: root,
    // from that host (the command's class admits only this machine), and
    // not a request to checkpoint, which only a starter makes.
    int fromStepsMaster(StartdStep* s, const CkptUpdateData* u);
};

#endif
