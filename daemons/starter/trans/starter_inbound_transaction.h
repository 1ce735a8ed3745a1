// The starter's inbound transactions. Who may send each is its class on
// the command table (registerStarterCommands), checked by the library
// before the transaction is built: the execution daemon's orders are sent
// by daemons of this machine only (and on the child socket by root only,
// Starter::commandPeerFits); the step's own reports (87, 93, 122, 151,
// 188) and the job query (31) are served to an authenticated user, and
// their handlers serve only a sender that may act on the step
// (Starter::mayActOnStep).
#ifndef VORAX_DAEMONS_STARTER_TRANS_STARTER_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTER_TRANS_STARTER_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class NetProcess;

class StarterInboundTransaction : public InboundTransAction {
public:
    StarterInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    virtual int code() = 0;

protected:
    // A user's request or query: 1 when the sender may act on the step;
    // otherwise the request is logged, its record skipped and the
    // transaction failed (the connection ends with nothing done), and 0.
    int senderMayActOnStep();
};

#define VORAX_STARTER_INBOUND(Name, Code)                                       \
    class Name : public StarterInboundTransaction {                             \
    public:                                                                     \
        Name(KwStream& s, Machine* m) : StarterInboundTransaction(s, m) {}      \
        void do_command() override;                                             \
        int code() override { return Code; }                                    \
    }

VORAX_STARTER_INBOUND(PingInboundTransaction, 75);
VORAX_STARTER_INBOUND(SendJobInboundTransaction, 88);
VORAX_STARTER_INBOUND(JobLimitInboundTransaction, 78);
VORAX_STARTER_INBOUND(JobStepInboundTransaction, 128);
VORAX_STARTER_INBOUND(StartupFailureInboundTransaction, 87);
VORAX_STARTER_INBOUND(InitiateExecInboundTransaction, 64);
VORAX_STARTER_INBOUND(QueryJobInboundTransaction, 31);
VORAX_STARTER_INBOUND(CompleteJobInboundTransaction, 89);
VORAX_STARTER_INBOUND(StarterCkptOrderInboundTransaction, 94);
VORAX_STARTER_INBOUND(StarterCkptUpdateInboundTransaction, 93);
VORAX_STARTER_INBOUND(PreemptInboundTransaction, 95);
VORAX_STARTER_INBOUND(UnpreemptInboundTransaction, 96);
VORAX_STARTER_INBOUND(TaskInstancePidsUpdateInboundTransAction, 122);
VORAX_STARTER_INBOUND(QxJobInfoInboundTransaction, 151);
VORAX_STARTER_INBOUND(MoveSpoolJobsInboundTransaction, 156);
VORAX_STARTER_INBOUND(SendMasterPortInboundTransaction, 163);
VORAX_STARTER_INBOUND(SendTaskStatusInboundTransaction, 168);
VORAX_STARTER_INBOUND(QxJobErrorInboundTransaction, 188);

#undef VORAX_STARTER_INBOUND

// An MPICH error notice from the step's parallel environment: the error
// message, answered with 0, goes to the job manager's removeStep. Only a
// sender that may act on the step is served. No code of the command table
// names it (code() answers 0, for the log), so no peer reaches it yet.
class MpichErrorInboundTransaction : public StarterInboundTransaction {
public:
    MpichErrorInboundTransaction(KwStream& s, Machine* m) : StarterInboundTransaction(s, m) {}
    void do_command() override;
    int code() override { return 0; }
};

// Registers the 18 inbound commands, in table order.
void registerStarterCommands(NetProcess* p);

#endif
