// The status road to the job queue daemon: a step's status (63) and its
// accounting record (60), both queued on the queue to the job's own job
// queue daemon, the accounting first. Each carries a copy of the status
// made when it is built. A refused or undeliverable accounting record is
// dropped after its attempts (it stays in the step's usage file), so it
// never holds back the status behind it.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_SEND_STATUS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_SEND_STATUS_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class Status;

class SendStatusOutboundTransaction : public OutboundTransAction {
public:
    SendStatusOutboundTransaction(const string& stepId, int dispatchTime, const Status& s);
    ~SendStatusOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int acknowledgement() const { return ack; }

    enum { ATTEMPT_LIMIT = 8 };

private:
    string stepId;
    Status* statusCopy;
    int ack;
    int dispatchTime;
};

class AcctUpdateCommand : public OutboundTransAction {
public:
    AcctUpdateCommand(const string& stepId, const Status& s);
    ~AcctUpdateCommand() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    enum { ATTEMPT_LIMIT = 2 };

private:
    string stepId;
    Status* statusCopy;
};

#endif
