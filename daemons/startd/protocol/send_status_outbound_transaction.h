// The status road to the job queue daemon: a step's status (63) and its
// accounting record (60), both queued on the queue to the job's own job
// queue daemon, the accounting first. Each carries a copy of the status
// made when it is built. An accounting record that the peer refuses or
// leaves unanswered is put off by the queue while the status behind it
// goes on; it is tried again a bounded number of times, and its record
// stays in the step's usage file meanwhile.
//
// Both run on the queue's sending thread without the daemon's thread
// control: they encode copies of their own and wait on the job queue
// daemon, and holding the control for that would make the execution
// daemon's start path and its starters' reports wait behind every
// exchange. An answer that refuses the step takes the control for what
// follows it (its files removed, its starter ended).
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_SEND_STATUS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_SEND_STATUS_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class DispatchUsage;
class Status;

class SendStatusOutboundTransaction : public OutboundTransAction {
public:
    SendStatusOutboundTransaction(const string& stepId, int dispatchTime, const Status& s);
    ~SendStatusOutboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int acknowledgement() const { return ack; }

    // Attempts of a status to the job's own job queue daemon, and of one
    // sent to an explicit reply port (after which it is given up).
    enum { ATTEMPT_LIMIT = 8, REPLY_PORT_ATTEMPT_LIMIT = 3 };

    // Where the step stands when a send has failed.
    enum StepWhere { STEP_IN_TABLE, STEP_FILE_ONLY, STEP_GONE };
    // What follows a failed send.
    enum Verdict {
        RESEND,
        STOP_SHUTDOWN,        // the daemon is shutting down
        STOP_NO_DATA,         // neither the step nor its status file is here
        STOP_NOT_FINAL,       // only the ended step's file is left: a passing status is stale
        STOP_ATTEMPTS,        // the attempts to the job's job queue daemon are used up
        STOP_REPLY_PORT       // the attempts to an explicit reply port are used up
    };
    // The decision after the attempts-th failed send of a status (final or
    // not) to replyPort (-1: the job's own job queue daemon).
    static Verdict retryDecision(int shuttingDown, StepWhere where, int statusFinal, int replyPort, int attempts);
    // Where the step stands: in the starter table, or only its status file
    // (in the execute directory or in "terminated"), or neither.
    static StepWhere whereIs(const string& stepId);

private:
    string stepId;
    Status* statusCopy;
    int ack;
    int dispatchTime;
    // -1: the status goes to the job's own job queue daemon (the only road
    // built; an explicit reply port belongs to reports up a tree).
    int replyPort;
};

class AcctUpdateCommand : public OutboundTransAction {
public:
    // usage (may be null): the step's dispatch usage, of which a copy goes.
    AcctUpdateCommand(const string& stepId, const Status& s, DispatchUsage* usage);
    ~AcctUpdateCommand() override;
    void set_thread_control() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int acknowledgement() const { return ack; }

    // Attempts of a final record; a periodic one is sent once.
    enum { ATTEMPT_LIMIT = 8 };

private:
    string stepId;
    Status* statusCopy;
    int ack;
};

#endif
