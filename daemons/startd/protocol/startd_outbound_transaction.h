// The execution daemon's transactions to a starter, on the starter's own
// Unix-domain command socket: the job to a prestarted starter (128), the
// job back from a starter that outlived the daemon (88), a ping (75), a
// limit its step reached (78), the preempt and resume orders (95, 96),
// the new schedd host of a moved job (156), the start of a parallel step's
// master task (64), the step's completion (89) and the master task's port
// and host (163). Each belongs to one step (null for the
// job asked back from a starter whose step is still being rebuilt). The
// queue's thread runs them without the thread control: their callers wait
// for them holding it.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/kw_limit.h"

class Job;
class StartdStep;

class StartdOutboundTransaction : public OutboundTransAction {
public:
    StartdOutboundTransaction(int code, StartdStep* s);
    ~StartdOutboundTransaction() override;
    void set_thread_control() override;
    StartdStep* step;   // not owned
};

// 128: the step's job (route word 0x45000080) and the starter's answer; a
// failed attempt is tried again three times unless the daemon is going.
class JobStepOutboundTransaction : public StartdOutboundTransaction {
public:
    JobStepOutboundTransaction(StartdStep* s, Job* j);
    void do_command() override;
    _reinit_rc reInit(int) override;
    Job* job;
    int retry_count = 0;
    int retry_limit = 3;
    int ack = -100;
};

// 88: the job comes back (route word 0x54000058), then the starter's pid
// (-1 when missing). The job received keeps a reference until the
// transaction goes.
class SendJobOutboundTransaction : public StartdOutboundTransaction {
public:
    SendJobOutboundTransaction();
    ~SendJobOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    Job* job = nullptr;
    int pid = -1;
    // How long the answer is waited for, and whether the starter ended the
    // connection without a word (it has no job to give back).
    int answerWaitMs = 5000;
    int endedUnanswered = 0;
};

// 75: any answer shows the starter alive.
class PingOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit PingOutboundTransaction(StartdStep* s);
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    int answered = 0;
};

// 78: the limit type (0 hard, 1 soft) and the limit; nothing is answered.
// A failed attempt is tried again three times unless the daemon is going.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
public:
    JobLimitOutboundTransaction(StartdStep* s, int t, const KwLimit& l);
    void do_command() override;
    _reinit_rc reInit(int) override;
    int type;
    KwLimit limit;
    int retries = 0;
    int sent = 0;
};

// 95 and 96 to the step's starter: preempt or resume the step. Nothing but
// the command code; sent at most four times. The two orders are the two
// classes below, with the same body; forOrder gives the one of a code.
class StarterStopOrderOutboundTransaction : public StartdOutboundTransaction {
public:
    StarterStopOrderOutboundTransaction(int code, StartdStep* s) : StartdOutboundTransaction(code, s) {}
    static StarterStopOrderOutboundTransaction* forOrder(int code, StartdStep* s);
    void do_command() override;
    _reinit_rc reInit(int) override;
    int retries = 3;
    int sent = 0;
};

class PreemptOutboundTransaction : public StarterStopOrderOutboundTransaction {
public:
    explicit PreemptOutboundTransaction(StartdStep* s) : StarterStopOrderOutboundTransaction(CMD_PreemptJob, s) {}
};

class UnpreemptOutboundTransaction : public StarterStopOrderOutboundTransaction {
public:
    explicit UnpreemptOutboundTransaction(StartdStep* s) : StarterStopOrderOutboundTransaction(CMD_JobResume, s) {}
};

// 156 to the step's starter: the job queue daemon host the job's spool
// moved to. The starter's answer is read back (its value is not looked
// at) even when the send failed; attempted once.
class MoveSpoolJobsOutboundTransaction : public StartdOutboundTransaction {
public:
    MoveSpoolJobsOutboundTransaction(StartdStep* s, const string& host);
    void do_command() override;
    _reinit_rc reInit(int) override;
    string scheddHost;
    int acknowledged = 0;
};

// 64 to the step's starter: start the step's master task (the job queue
// daemon's InitiateExec). The command code is the whole order; nothing is
// answered. An order that cannot be passed on vacates the step; it is not
// sent again.
class InitiateExecOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit InitiateExecOutboundTransaction(StartdStep* s) : StartdOutboundTransaction(CMD_InitiateExec, s) {}
    void do_command() override;
    _reinit_rc reInit(int) override;
};

// 89 to the step's starter: the step is complete. Nothing but the command
// code; nothing is answered. An order the starter cannot take terminates
// the step (not ok); it is not sent again.
class CompleteJobOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit CompleteJobOutboundTransaction(StartdStep* s) : StartdOutboundTransaction(CMD_CompleteJob, s) {}
    void do_command() override;
    _reinit_rc reInit(int) override;
};

// 163 to the step's starter: the port the step's master task listens on
// and the master's host name; nothing is answered. A starter that cannot
// be reached has its step vacated; the order is not sent again.
class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
public:
    SendMasterPortOutboundTransaction(StartdStep* s, int port, const string& host)
        : StartdOutboundTransaction(CMD_SendMasterPortCmd, s), masterPort(port), masterHost(host)
    {
    }
    void do_command() override;
    _reinit_rc reInit(int) override;
    int masterPort;
    string masterHost;
};

#endif
