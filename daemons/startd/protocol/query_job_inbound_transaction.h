// 31 "queryJobs": which of the steps this node runs match a list of step
// identifiers (query flags 4) or of process identifiers (0x400). The
// answer is the job object of each step found, in the order found, as a
// command client sees it (route context 0x4100001f: no credential, no
// environment), then the integer element 9 and the end of the record.
//
// Not an InboundStartd: a query is answered while the daemon shuts down.
//
// 97 "QueryWlmStatCmd": workload statistics of the node's steps. This
// node keeps none; the answer is one integer, 3 for a valid query (the
// flags carry 4), 1 for another, then the end of the record and a second,
// empty one. An undecodable request gets no answer.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_QUERY_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_QUERY_JOB_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"
#include "protocol/inbound_startd.h"

class QueryParms;

class QueryJobInboundTransaction : public InboundTransAction {
public:
    QueryJobInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~QueryJobInboundTransaction() override;
    void do_command() override;

    // The route context word of a job sent in the answer.
    static const unsigned int REPLY_ROUTE = 0x4100001fu;

private:
    QueryParms* parms = nullptr;
};

class WlmStatCommand : public InboundStartd {
public:
    WlmStatCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

#endif
