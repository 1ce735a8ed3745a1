// QueryInboundTransaction: the job query (Query, 31) a user's command sends
// to this job queue daemon. The request is one QueryParms; the reply is the
// selected jobs under route word 0x2100001f, then the ending integer and
// the end of the record. A request that cannot be read, that comes without
// an authenticated identity, that names a user other than the one the
// connection authenticated, or that asks for no query kind served here is
// answered with the ending integer alone.
//
// The requester is who the connection authenticated: the uid and name a
// record carries are only compared with it. Every authenticated user may
// list every job, as with the central manager's query; what a job carries
// in the reply is the route word's (owner and group, never the private
// members of a credential nor the submitting credential).
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_QUERY_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_QUERY_INBOUND_TRANSACTION_H

#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class QueryParms;

class QueryInboundTransaction : public KwUserCommand {
public:
    QueryInboundTransaction(KwStream& s, Machine* m) : KwUserCommand(s, m) {}
    ~QueryInboundTransaction() override;

    // Whether an element of a job being written goes into the reply: every
    // step for a query of all jobs, of job ids or of users alone; for a
    // query of step ids, classes or reservations only the steps the
    // selection collected (routeStep). Elements other than steps always go.
    int enableRoute(Element* e) override;
    void do_command() override;
    // The reply to a request that failed validation: the integer 1.
    int validateFailure() override;

    // The decoded request (null before do_command read it).
    QueryParms* parms() const { return request; }
    // A step the selection lets go with its job.
    void routeStep(const string& stepId) { routeList.push_back(stepId); }
    const std::vector<string>& routedSteps() const { return routeList; }

private:
    std::vector<string> routeList;
    QueryParms* request = nullptr;
};

#endif
