// The job query of the job queue daemon.
#include "trans/query_inbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/query_parms.h"
#include "records/job/step.h"

namespace {

const char* const FN = "virtual void QueryInboundTransaction::do_command()";

// do_command tests for all jobs and for ids first, so by the time it reaches this mask only the
// user, class and reservation kinds are left to match.
const int KINDS_SERVED = QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID |
                         QueryParms::QUERY_USER | QueryParms::QUERY_CLASS | QueryParms::QUERY_RESERVATION_ID;

}  // namespace

QueryInboundTransaction::~QueryInboundTransaction()
{
    // The request is still null when the transaction ends before do_command ran.
    if (request) request->rel_ref(FN);
}

int QueryInboundTransaction::enableRoute(Element* e)
{
    if (request == nullptr) return 1;
    const int f = request->queryFlags;
    if (f & (QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID)) return 1;
    const int filtered = QueryParms::QUERY_CLASS | QueryParms::QUERY_RESERVATION_ID;
    // A user query narrowed by class or reservation does not pass here but falls to the step list.
    // With user and class set and only a.1 collected, step a.1 gives 1 and step a.2 gives 0.
    if ((f & QueryParms::QUERY_USER) && !(f & filtered)) return 1;
    // Flags of no known kind are logged, yet the element still goes.
    if (!(f & (QueryParms::QUERY_STEPID | filtered))) {
        dprintfx(D_ALWAYS, 0, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
        return 1;
    }
    Step* st = dynamic_cast<Step*>(e);
    if (st == nullptr) return 1;
    // An empty list lets no step through, while the elements around the steps still pass.
    for (const string& id : routeList)
        if (id == st->id()) return 1;
    return 0;
}

void QueryInboundTransaction::do_command()
{
    KwStream& s = *stream;
    request = new QueryParms(0);
    // The reference lasts until the destructor because enableRoute and parms read the request
    // while the reply is being written.
    request->get_ref(FN);
    dprintfx(0, 0x200, "@@@ Query\n");
    s.decode();
    // The pointer is a constant, so the record is decoded into the object allocated above and
    // request keeps pointing to it.
    Element* const e = request;
    status = s.route(e);
    if (status) s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "QUERY: Cannot receive command parameters.\n");
        s.encode();
        KvDaemon::sendEndingInteger(s);
        dprintfx(D_SCHEDD, 0, "QUERY: Completed request from user %s.\n", request->userName.chars());
        return;
    }
    // The requester is the connection's authenticated user; a record that
    // names another user (by name or by uid) is not served.
    if (!initialize_for_usercommand(request)) {
        dprintfx(D_ALWAYS, 0, "QUERY: Invalid userid %d specified for kwq.\n", request->userId);
        s.encode();
        KvDaemon::sendEndingInteger(s);
        return;
    }
    const int uid = requesterUid;
    // An empty name or a negative uid states no user and is not compared. For an authenticated uid
    // of 500, a record with no name and uid -1 is served, while one with uid 0 is refused.
    if ((!request->userName.empty() && request->userName != requesterName) ||
        (request->userId >= 0 && request->userId != uid)) {
        dprintfx(D_ALWAYS, 0, "QUERY: Sender %s doesn't match userid %s for id %d.\n", request->userName.chars(),
                 requesterName.chars(), uid);
        s.encode();
        KvDaemon::sendEndingInteger(s);
        return;
    }
    KvDaemon& d = *KvDaemon::theKvDaemon;
    const int f = request->queryFlags;
    // The order of the tests decides when several flags are set: all jobs comes before ids, and
    // ids before the rest. A job id query that also has the user flag therefore goes to
    // queryIdCmd.
    if (f & QueryParms::QUERY_ALL) {
        dprintfx(D_SCHEDD, 0, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, requesterName.chars());
        d.queryAllCmd(s, this);
    } else if (f & (QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID)) {
        dprintfx(D_SCHEDD, 0, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, requesterName.chars());
        d.queryIdCmd(s, this);
    } else if (f & KINDS_SERVED) {
        dprintfx(D_SCHEDD, 0, "QUERY: Starting QUERY from user %d (%s).\n", uid, requesterName.chars());
        d.queryCmd(s, this);
    } else {
        dprintfx(D_ALWAYS, 0, "QUERY: Unknown query command type.\n");
        s.encode();
        KvDaemon::sendEndingInteger(s);
    }
    dprintfx(D_SCHEDD, 0, "QUERY: Completed request from user %s.\n", requesterName.chars());
}

int QueryInboundTransaction::validateFailure()
{
    dprintfx(D_FULLDEBUG, 0, "QUERY: Validation check failed, returning ack. \n");
    KwStream& s = *stream;
    s.encode();
    int one = 1;
    if (!(status = s.route(one))) {
        dprintfx(D_ALWAYS, 0, "QUERY: Unable to send ack. \n");
        return status;
    }
    status = s.endofrecord(TRUE);
    return status;
}
