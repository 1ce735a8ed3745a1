// The execution daemon's part in a checkpoint: the orders of the step's job
// queue daemon (CkptOrder, 94), passed on to the step's starter, and the
// progress reports of that starter (CkptUpdate, 93), which move the step's
// checkpoint clocks and wall-clock timers and go on to the job queue
// daemon; a request to checkpoint is answered on its own connection.
//
// Who may send what: 94 is heard only from the job queue daemon of the
// step it names (its administrator mark counts because of that), 93 only
// from the step's own starter (its pid on the Unix-domain socket). The
// refusal reports of an order go to the machine the order came from, never
// to a host the order names.
#ifndef VORAX_DAEMONS_STARTD_CKPT_STARTD_CKPT_H
#define VORAX_DAEMONS_STARTD_CKPT_STARTD_CKPT_H

#include "kwapi/trans/ckpt_transactions.h"
#include "protocol/starter_commands.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"

class StartdStep;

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

// 93 from the step's starter; heard also while the daemon shuts down.
class StartdCkptUpdateInboundTransaction : public StarterInbound {
public:
    StartdCkptUpdateInboundTransaction(KwStream& s, Machine* m) : StarterInbound(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
};

#endif
