// The daemon information, reset and shutdown transactions: the base of
// the transactions the execution daemons, the job queue daemons' reports
// and the master send (InboundColTransAction), the machine reports of
// codes 19, 20 and 23, the adapter list 120, and the notices 22/180, 24
// and 27.
//
// Codes 19, 20 and 120 are read as one opaque buffer and applied later, in
// order, by a local transaction on the machine's local queue; code 19 is
// answered with the fair-share interval (0: fair share is off) for a peer
// above version 129; code 120 with the cluster's scheduler type (17038)
// and preemption support type (17080), ended by 4001, for a peer of
// version 91 or later.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_COLLECTOR_CMD_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_COLLECTOR_CMD_H

#include <gdbm.h>

#include "kwapi/trans/trans_action.h"

class cmMachine;

class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Sets the machine's heard-from bit (not for code 180).
    void log_trans_start() override;
};

class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    SendAllAdaptersInboundTransaction(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class ScheddInfoCommand : public InboundColTransAction {
public:
    ScheddInfoCommand(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class ScheddResetCommand : public InboundColTransAction {
public:
    ScheddResetCommand(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// A deferred machine report (code 19, 20 or 120): the machine (referenced) and
// the report's bytes (owned). Each kind of report is its own class.
class MachineReportLocalTransaction : public OutboundTransAction {
public:
    ~MachineReportLocalTransaction() override;
    cmMachine* machine;
    datum* buffer;

protected:
    MachineReportLocalTransaction(int code, cmMachine* m, datum* d);
};

// Code 19: the job queue daemon's report, applied by cmMachine::scheddInfo.
class ScheddInfoLocalTransaction : public MachineReportLocalTransaction {
public:
    ScheddInfoLocalTransaction(cmMachine* m, datum* d) : MachineReportLocalTransaction(CMD_ScheddInfo, m, d) {}
    void do_command() override;
};

// Code 20: the execution daemon's status, applied by cmMachine::startdInfo.
class StartdInfoLocalTransaction : public MachineReportLocalTransaction {
public:
    StartdInfoLocalTransaction(cmMachine* m, datum* d) : MachineReportLocalTransaction(CMD_StartdInfo, m, d) {}
    void do_command() override;
};

// Code 120: the execution daemon's adapter list, applied by
// cmMachine::adapterInfo.
class SendAllAdaptersLocalTransaction : public MachineReportLocalTransaction {
public:
    SendAllAdaptersLocalTransaction(cmMachine* m, datum* d)
        : MachineReportLocalTransaction(CMD_SendAllAdapters, m, d)
    {
    }
    void do_command() override;
};

#endif
