// The job queue daemon's command table and its inbound transactions.
// ScheddCommands::registerAll fills the table with the daemon's 68 codes;
// codes whose work is not built yet reach a handler that reads the request
// off, logs a catalogued refusal and closes the connection.
#ifndef VORAX_DAEMONS_SCHEDD_DAEMON_SCHEDD_COMMANDS_H
#define VORAX_DAEMONS_SCHEDD_DAEMON_SCHEDD_COMMANDS_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/trans_action.h"

class KvDaemon;

class ScheddCommands {
public:
    // Registers every code of the daemon, in the table's order; answers
    // the number registered.
    static int registerAll(KvDaemon& d);
};

// Accepted only when the sender is the daemon's current negotiator (the
// command's class has already admitted only a daemon of a central manager
// the configuration names).
class InboundCmTransAction : public InboundTransAction {
public:
    InboundCmTransAction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
};

// Reads a request it cannot serve yet off the stream, logs the refusal
// and ends the connection.
void refuse_schedd_transaction(InboundTransAction& t);
// Logs that the request `what` from t's peer is refused, and why.
void refusal(InboundTransAction& t, const char* what, const char* why);

// A job number is drawn beside the other transactions: what it touches
// (the job store's counter under the tree lock, the grants under their
// mutex, the daemon's state word and host name) has locks of its own, so
// a submitter's first exchange never queues for the thread control.
class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class JobArrivedInboundTransaction : public InboundTransAction {
public:
    JobArrivedInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
public:
    ClearJobQueueKeyInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// Whether this daemon still holds a job (72 JobCheck): the job id and its
// submission time; the answer 0 when a job of that id with exactly that
// queue time is here, else -1 (an unreadable request too).
class JobCheckInboundTransaction : public InboundTransAction {
public:
    JobCheckInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// SendAllJobs (25) from this cluster's central manager and
// RemoteSendAllJobs (181) from another cluster's: 181 names the cluster
// first, is taken only from that configured cluster's central manager,
// and gets the jobs of that cluster's scale-across steps, each followed by
// the maps that cluster left (kv_daemon_remote_jobs.cpp).
class SendAllJobsInboundTransaction : public InboundCmTransAction {
public:
    SendAllJobsInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void log_trans_start() override;
    int commandFilter() override;
    void do_command() override;
    // Under 181 a machine record travels only when it is named in
    // machineNames (the machines of the job's step in that cluster).
    int enableRoute(Element* e) override;
    // Code 181; taken from the request's route word before the jobs are
    // routed (which sets a route word of their own on the stream).
    int isRemote()
    {
        if (remote < 0) remote = (routeFlag() & 0xffffff) == CMD_RemoteSendAllJobs;
        return remote;
    }

    SimpleVector<string> machineNames;
    int remote = -1;
};

// EnableNegotiatorQueue (118) from this cluster's negotiator releases the
// notices held for it since its request for all jobs or reservations;
// RemoteEnableNegotiatorQueue (182) from another cluster's central manager
// lets that cluster's queue send again after its 181. Both answer 1.
class EnableNegotiatorQueueInboundTransaction : public InboundTransAction {
public:
    EnableNegotiatorQueueInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    void do_command() override;
    int isRemote() { return (routeFlag() & 0xffffff) == CMD_RemoteEnableNegotiatorQueue; }
};

class SendExecutableInboundTransaction : public InboundTransAction {
public:
    SendExecutableInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    string stepId;
};

// DaemonInfo (82): a request record; its data type asks for the daemon's
// performance figures (the only data served). The record is kept until the
// transaction goes.
class DaemonInfoInboundTransaction : public InboundTransAction {
public:
    DaemonInfoInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~DaemonInfoInboundTransaction() override;
    void do_command() override;
    Element* request = nullptr;
};

// CompleteJob (89): a client ends a whole job.
class CompleteJobInboundTransaction : public InboundTransAction {
public:
    CompleteJobInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    string jobId;
};

class SendCredentialsInboundTransaction : public InboundTransAction {
public:
    SendCredentialsInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    string stepId;
};

// SendJobStep (88): a starter on one of the step's machines asks for the
// step: 1 and the step's job with that step alone (enableRoute), then the
// starter's int; 0 and nothing more for a step this daemon does not hold,
// is not under a dispatch, or that does not run on the sender's machine.
class SendJobStepInboundTransaction : public InboundTransAction {
public:
    SendJobStepInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    int enableRoute(Element* e) override;
    void do_command() override;
    string stepId;
};

// MpichReady (164): the starter on an MPICH step's master machine reports
// the port its task manager listens on (the step id, then the port; not
// answered). The port is kept with the step and handed down the step's
// tree once every machine is starting.
class MpichReadyInboundTransaction : public InboundTransAction {
public:
    MpichReadyInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    string stepId;
    int masterPort = -1;
};

// MpichTerminateStep (166): a starter on one of an MPICH step's machines
// ends the run (the step id, then an error text; not answered): the text
// joins the step's messages and the step is removed.
class MpichTerminateStepInboundTransaction : public InboundTransAction {
public:
    MpichTerminateStepInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    string stepId;
    string errorMessage;
};

#endif
