#include "protocol/query_job_inbound_transaction.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"

namespace {

// Reads the query's parameter record into p and the rest of the record:
// 1 when it was read.
int read_parms(KwStream& s, QueryParms* p)
{
    s.decode();
    Element* const e = p;
    int rc = s.route(e);
    if (rc) s.skiprecord();
    return rc;
}

}  // namespace

QueryJobInboundTransaction::~QueryJobInboundTransaction()
{
    if (parms != nullptr) parms->rel_ref("QueryJobInboundTransaction");
}

void QueryJobInboundTransaction::do_command()
{
    KwStream& s = *stream;
    // Each step found holds a reference on its job until the job is sent.
    std::vector<StartdStep*> found;
    parms = new QueryParms(0);
    parms->get_ref("QueryJobInboundTransaction");
    Element* ending = Element::allocate_int(9);
    dprintfx(D_STARTD, 0, "Startd received QUERY JOB command.\n");
    dprintfx(0, D_PERF_HI, "@@@ queryJobs\n");

    status = read_parms(s, parms);
    const bool undecodable = !status;
    if (undecodable) {
        dprintfx(D_ALWAYS, 0, "QUERY: Cannot receive command parameters.\n");
    } else if (Startd* d = Startd::theStartd) {
        if (parms->queryFlags == QueryParms::QUERY_STEPID) {
            SimpleVector<string>& ids = parms->list(QueryParms::STEPS);
            for (int i = 0; i < ids.size(); i++) {
                dprintfx(D_STARTD, 0, "QUERY: Starting QUERY_STEPID.\n");
                dprintfx(D_STARTD, 0, "QUERY: Looking for stepid %s.\n", ids[i].chars());
                if (StartdStep* st = d->starter_table.getEntry(ids[i])) {
                    dprintfx(D_STARTD, 0, "QUERY: Found job %s.\n", ids[i].chars());
                    found.push_back(st);
                }
            }
        } else if (parms->queryFlags == QueryParms::QUERY_PROCID) {
            SimpleVector<string>& pids = parms->list(QueryParms::PROCS);
            for (int i = 0; i < pids.size(); i++) {
                dprintfx(D_STARTD, 0, "QUERY: Starting QUERY_PROCID.\n");
                int pid = atoi(pids[i].chars());
                dprintfx(D_STARTD, 0, "QUERY: Looking for pid %d.\n", pid);
                if (StartdStep* st = d->getStepFromPID(pid)) {
                    StartdStep::getRef(st, "QueryJobInboundTransaction", __LINE__);
                    dprintfx(D_STARTD, 0, "QUERY: Found pid %d in step %s.\n", pid, st->id().chars());
                    found.push_back(st);
                }
            }
        }
    }

    s.encode();
    for (StartdStep* st : found) {
        Job* job = st->job();
        if (job == nullptr) continue;
        s.setRouteFlag(REPLY_ROUTE);
        Element* je = job;
        (void)s.route(static_cast<Element* const&>(je));
        s.setRouteFlag(0);
        StarterTable::release(st);
    }
    status = ending->route(s);
    if (status) {
        status = s.endofrecord(TRUE);
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    }
    ending->deallocate();
    if (!status)
        dprintfx(D_ALWAYS, 0,
                 undecodable ? " Cannot send ending integer indicator, errno=%d.\n"
                             : "Cannot send ending integer indicator, errno=%d.\n",
                 errno);
}

void WlmStatCommand::do_command()
{
    KwStream& s = *stream;
    QueryParms* parms = new QueryParms(0);
    parms->get_ref("WlmStatCommand");
    dprintfx(D_FULLDEBUG, 0, "WLM(WlmStatCommand): Processing WlmStatCommand.\n");
    dprintfx(0, D_PERF_HI, "@@@ QueryWlmStatCmd\n");
    status = read_parms(s, parms);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "WLM(WlmStatCommand): Failure routing QueryParms.\n");
        parms->rel_ref("WlmStatCommand");
        return;
    }
    int answer = 3;
    if (!(parms->queryFlags & QueryParms::QUERY_STEPID)) {
        dprintfx(D_ALWAYS, 0, "WLM(WlmStatCommand): The query flag specified for this transaction is not valid.\n");
        dprintfx(D_ALWAYS, 0, "WLM(WlmStatCommand): Transaction not performed.\n");
        answer = 1;
    } else {
        // The node enforces nothing either way; the log says which switch
        // is off.
        const bool enforced = ConfigStore::instance().get_bool("RESOURCES_ENFORCED", 0);
        dprintfx(D_FULLDEBUG, 0,
                 enforced ? "WLM(WlmStatCommand): Resources are not enforced for Linux machines.\n"
                          : "WLM(WlmStatCommand): Resources are not enforced for this machine.\n");
    }
    s.encode();
    status = s.route(answer);
    if (status) {
        status = s.endofrecord(TRUE);
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "WLM(WlmStatCommand): Cannot send ack.\n");
    } else {
        // A second, empty record follows the answer.
        status = s.endofrecord(TRUE);
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    }
    parms->rel_ref("WlmStatCommand");
}
