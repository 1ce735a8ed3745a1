// The starter's outbound transactions: to its execution daemon (63, 88,
// 117, 129), to the job queue daemon (81, 59) and, from a failing child, to
// its parent starter (87).
#ifndef VORAX_DAEMONS_STARTER_TRANS_STARTER_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTER_TRANS_STARTER_OUTBOUND_TRANSACTION_H

#include <gdbm.h>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class Credential;
class Job;
class JobMgr;
class KwStream;
class Step;

// The retrying base: after each failed attempt reInit counts and answers
// whether the queue tries again (at most the limit: 3 unless set).
class StarterOutboundTransaction : public OutboundTransAction {
public:
    StarterOutboundTransaction(int code);
    ~StarterOutboundTransaction() override;
    _reinit_rc reInit(int attempts) override;
    // The name of the transaction in log lines.
    virtual const char* transName();
    // The lines of a failed attempt and of the last one, naming the
    // transaction (the status report has texts of its own).
    virtual void logFailedAttempt();
    virtual void logGivenUp(const string& destination);

    int retryCount;
    int retryLimit;
    // 1 once the exchange finished as the peer meant it.
    int succeeded;

protected:
    // The start of a request for the job step (88): sends the step id and
    // reads the peer's answer. 0, with the status cleared, when either
    // could not be done.
    int requestJobStep(string& stepId, const char* peer, int& answer);
};

// 63: the step's status, encoded when the report is built.
class StarterStatusOutboundTransaction : public StarterOutboundTransaction {
public:
    StarterStatusOutboundTransaction(JobMgr* mgr, Step* step);
    ~StarterStatusOutboundTransaction() override;
    void do_command() override;
    const char* transName() override { return "Status"; }
    void logFailedAttempt() override;
    void logGivenUp(const string& destination) override;

    datum buffer;
    KwStream* bufferStream;
    int ack;
    JobMgr* jobMgr;
    Step* step;
    string stepId;
    // The state the step had when the report was built.
    int reportedState;
};

// 117: the step's tasks have ended.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
public:
    explicit UserTasksTerminatedOutboundTransaction(const string& stepId);
    void do_command() override;
    const char* transName() override { return "UserTasksTerminated"; }
    string stepId;
};

// 88: fetches the step's job from the execution daemon.
class SendJobStepOutboundTransaction : public StarterOutboundTransaction {
public:
    SendJobStepOutboundTransaction(Job* job, const string& stepId);
    void do_command() override;
    const char* transName() override { return "SendJobStep"; }
    Job* job;
    string stepId;
};

// 129: a prestarted starter announces itself.
class AvailableStarterOutboundTransaction : public StarterOutboundTransaction {
public:
    AvailableStarterOutboundTransaction();
    void do_command() override;
    const char* transName() override { return "AvailableStarter"; }
};

// 81: the user's credentials from the job queue daemon.
class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
public:
    GetCredentialsOutboundTransaction(JobMgr* mgr, Credential* cred, const string& stepId);
    void do_command() override;
    const char* transName() override { return "GetCredentials"; }
    JobMgr* jobMgr;
    Credential* credential;
    string stepId;
};

// 59: the executable from the job queue daemon, received into a new
// temporary file beside the target and renamed onto it once complete.
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
public:
    GetExecutableOutboundTransaction(JobMgr* mgr, Step* step, const string& runDir, const string& target,
                                     string* msg);
    void do_command() override;
    const char* transName() override { return "GetExecutable"; }
    JobMgr* jobMgr;
    Step* step;
    string runDir;
    string target;
    string* message;
    int openFailed;
    // The mode the received file gets (owner only; the user owns it).
    uid_t owner;
    gid_t group;
};

// 87: a child's start-up failure, to its parent starter.
class StartupFailureOutboundTransaction : public OutboundTransAction {
public:
    StartupFailureOutboundTransaction(const string& msg, JobMgr* mgr);
    ~StartupFailureOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int remaining;
    string message;
    JobMgr* jobMgr;
};

#endif
