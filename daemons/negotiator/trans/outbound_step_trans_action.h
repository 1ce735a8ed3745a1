// The negotiator's orders to the job queue daemons: the base of the orders
// that keep a reference on their step, the start order (JobStart, code 3),
// the not-run order (JobNotRun, 65) and the job queue control requests of
// a reset (SendAllJobs 25/181, EnableNegotiatorQueue 118/182, the
// reservations request 131).
//
// Exchange frame: the content item by item (each write sets the status),
// the end of record, then for most orders a one-integer acknowledgement.
// A strict order (its acknowledgement must be 1) that the daemon refuses
// is an answer, not a transport failure. The flags and not-run orders log
// and drop a refusal; the priority, terminate and remove orders mark it
// refused, so that the queue sends them again a bounded number of times
// (its retry limit) while the orders behind them go on.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_OUTBOUND_STEP_TRANS_ACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_OUTBOUND_STEP_TRANS_ACTION_H

#include <cstddef>

#include "kwapi/trans/trans_action.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class cmStep;
class cmMachine;
class KwModifyParms;
class KwMoveJobParms;

class OutboundStepTransAction : public OutboundTransAction {
public:
    OutboundStepTransAction(int code, SocketType type, cmStep* s);
    ~OutboundStepTransAction() override;
    // The step lists the order while a queue holds it (cmStep::enqueued,
    // cmStep::dequeued), so that its termination can purge it.
    void enqueued(MachineQueue* q) override;
    void dequeued() override;
    cmStep* step;   // one reference
protected:
    // The destination machine's name.
    const char* destName();
};

class JobStartCommand : public OutboundStepTransAction {
public:
    enum { RETRY_LIMIT = 5 };
    JobStartCommand(int code, cmStep* s);
    ~JobStartCommand() override;
    void do_command() override;
    // Sent again while the job queue daemon is up, at most the retry
    // limit; then given up: a step still Pending goes back to Idle and a
    // cycle is requested. A start the daemon refuses (-1: it is draining
    // or drained, or does not hold the step Idle) gives the step back in
    // the same way at once.
    _reinit_rc reInit(int attempts) override;
    void cancel() override { giveUp(); }

    string transactionName;
    int retryCount;
    int retryLimit;
    int acknowledgement;   // -1 until read
    // The clusters a scale-across step runs on, sent with the main
    // cluster's start (110); null until the first name.
    Vector<string>* runClusters;
private:
    void giveUp();
    // The step, still Pending from the dispatch of that time, goes back to
    // Idle without its machines and a cycle is requested.
    void backToIdle(const char* fn, int dispatchedAt);
    int gaveUp;
};

// The step's flag word changed: identifier, the flags masked with
// 0x1ffd01f and, by the peer's version, the hold times.
class JobFlagsCommand : public OutboundStepTransAction {
public:
    explicit JobFlagsCommand(cmStep* s);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int refused;
};

// The step's user priority changed: identifier, then the priority the step
// has when the order is sent.
class JobPrioCommand : public OutboundStepTransAction {
public:
    explicit JobPrioCommand(cmStep* s);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int acknowledgement;   // -1 until read
};

// Remove (kind 0) or vacate (1; 2 with user hold, 3 with system hold) the
// step: identifier, requester, kind. Logged as "JOB_REMOVE" for kind 0,
// else "JOB_VACATE".
class JobTerminateCommand : public OutboundStepTransAction {
public:
    JobTerminateCommand(cmStep* s, int kind, const string& requester);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    const char* label() const { return terminateKind == 0 ? "JOB_REMOVE" : "JOB_VACATE"; }
    int terminateKind;
    string requester;
    int acknowledgement;   // -1 until read
};

// A strict order about one step that carries its identifier and, for most
// kinds, one more text (the order's extra field): the identifier is copied
// under the step's read lock with the "Sent" line, the extra field follows
// it, then the acknowledgement. Sent again while the job queue daemon is up.
class StrictStepOrder : public OutboundStepTransAction {
public:
    // label names the order in the log, sendFailure and ackFailure are its
    // failure lines (the destination's name their argument), fn the locks
    // it takes.
    StrictStepOrder(int code, cmStep* s, const char* label, const char* sendFailure, const char* ackFailure,
                    const char* fn);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int acknowledgement;   // -1 until read
protected:
    // The text written after the identifier, or null for none.
    virtual const string* extraField() const { return nullptr; }
    // Set: an order whose connection failed before it began logs the
    // "Cannot send" line too (otherwise it goes unlogged).
    int logsUnsentEntry = 0;
    // The order's own "Sent" line (code, identifier, requester), or null
    // for the label's.
    const char* sentText = nullptr;
private:
    const char* orderLabel;
    const char* sendFailureText;
    const char* ackFailureText;
    const char* lockName;
};

// Remove the step on behalf of a requester: identifier, requester. The
// command code is its creator's.
class JobRemoveCommand : public StrictStepOrder {
public:
    JobRemoveCommand(int code, cmStep* s, const string& requester);
    string requester;
protected:
    const string* extraField() const override { return &requester; }
};

// Suspend the step for a preempting step (PreemptJob, 95): identifier, the
// preempting step's identifier. Logged as "Preempt command".
class PreemptJobOutboundTransaction : public StrictStepOrder {
public:
    PreemptJobOutboundTransaction(cmStep* s, const string& preempting);
    string preemptingStepId;
protected:
    const string* extraField() const override { return &preemptingStepId; }
};

// Resume the suspended step (JobResume, 96): identifier. Logged as
// "Resume command".
class ResumeJobOutboundTransaction : public StrictStepOrder {
public:
    explicit ResumeJobOutboundTransaction(cmStep* s);
};

class JobNotRunCommand : public OutboundTransAction {
public:
    // Copies the step's identifier and messages; keeps no pointer to it.
    explicit JobNotRunCommand(cmStep* s);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    string stepId;
    string messages;
    int refused;           // the daemon answered other than 1
};

class SendAllJobsCommand : public OutboundTransAction {
public:
    explicit SendAllJobsCommand(int code);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
};

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
public:
    explicit EnableNegotiatorQueueOutboundTransaction(int code);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
};

// The destination machine of an outbound transaction as the negotiator's
// machine record, or null.
cmMachine* destination_machine(OutboundTransAction& t);

// cmMachine::check_schedd of a retry hook that holds no lock, under Update
// Queues: a daemon found down has the verification marks of its steps
// cleared, and the queue code writes the same flag words under that lock.
int check_schedd_queued(cmMachine* m, const char* who);

// A job modification request carried on to the job's job queue daemon
// (code 35): the parameters, written whole; nothing is read back.
class ModifyJobOutboundTransaction : public OutboundTransAction {
public:
    // Takes over the parameters.
    explicit ModifyJobOutboundTransaction(KwModifyParms* p);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;
    KwModifyParms* parms;
};

#endif
