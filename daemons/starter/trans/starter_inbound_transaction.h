// The starter's inbound transactions. Every one passes the peer check of
// the listener it arrived on (commandFilter): on the starter's own socket
// ("_startd_sun") only root and the administrative user, on the child
// socket ("_child_sun") root and the job's user, and the job's user only
// with a start-up failure (87) or the library's partition query and
// boot-failure report (151, 188).
#ifndef VORAX_DAEMONS_STARTER_TRANS_STARTER_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTER_TRANS_STARTER_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class NetProcess;

class StarterInboundTransaction : public InboundTransAction {
public:
    StarterInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    virtual int code() = 0;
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

// Registers the 18 inbound commands, in table order.
void registerStarterCommands(NetProcess* p);

#endif
