// Queries of the command programs.
#include "kwapi/client/kw_query.h"

#include "foundation/objects/context.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/query_parms.h"

namespace {

void release(Element* e)
{
    if (Context* c = dynamic_cast<Context*>(e)) c->rel_ref("query");
    else delete e;
}

class QueryTrans : public ParmsTransAction {
public:
    QueryTrans(int code, int target, QueryParms* p, unsigned int replyWord)
        : ParmsTransAction(code, target, p), word(replyWord)
    {
    }
    void readAnswer(KwStream& s) override
    {
        s.setRouteFlag(word);
        for (int n = 0; n < (1 << 20); n++) {
            Element* got = nullptr;
            if (!s.route(got) || !got) {
                release(got);
                status = 0;
                return;
            }
            if (!dynamic_cast<Context*>(got)) {
                // The ending integer element.
                int v = 0;
                got->to_int(v);
                delete got;
                end = v;
                s.skiprecord();
                answered = 1;
                return;
            }
            static_cast<Context*>(got)->get_ref("query");
            objs.push_back(got);
        }
        status = 0;
    }
    unsigned int word;
    int end = 0;
    std::vector<Element*> objs;
};

}  // namespace

KwQuery::KwQuery(int cm, int schedd, int list) : parms(new QueryParms()), cmCode(cm), scheddCode(schedd), listMark(list)
{
    parms->get_ref("query");
}

KwQuery::~KwQuery()
{
    freeObjs();
    parms->rel_ref("query");
}

int KwQuery::setRequest(int flag, char** list)
{
    parms->queryFlags |= flag;
    int index = -1;
    switch (flag) {
    case QueryParms::QUERY_USER: index = QueryParms::USERS; break;
    case QueryParms::QUERY_HOST: index = QueryParms::HOSTS; break;
    case QueryParms::QUERY_CLASS: index = QueryParms::CLASSES; break;
    case QueryParms::QUERY_GROUP: index = QueryParms::GROUPS; break;
    case QueryParms::QUERY_JOBID: index = QueryParms::JOBS; break;
    case QueryParms::QUERY_STEPID: index = QueryParms::STEPS; break;
    case QueryParms::QUERY_RESERVATION_ID: index = QueryParms::RESERVATIONS; break;
    case QueryParms::QUERY_BG_BASE_PARTITION: index = QueryParms::BASE_PARTITIONS; break;
    default: break;
    }
    if (index >= 0)
        for (char** p = list; p && *p; p++) parms->list(index).insert(string(*p));
    return 0;
}

SimpleVector<int>& KwQuery::specificationVector() { return parms->specificationVector(); }

Element* KwQuery::getObjs(int daemon, const char* host, int* count, int* err)
{
    freeObjs();
    if (count) *count = 0;
    if (err) *err = 0;
    ApiProcess* p = ApiProcess::create(1);
    std::string target = host && *host ? host : daemon == KW_CM ? p->centralManager() : p->officialHostname();
    asked = target.c_str();
    int code = daemon == KW_SCHEDD ? scheddCode : cmCode;
    int kind = daemon == KW_SCHEDD ? KW_ROUTE_SCHEDD : daemon == KW_STARTD ? KW_ROUTE_STARTD : KW_ROUTE_NEGOTIATOR;
    int port = daemon == KW_SCHEDD ? p->scheddPort() : p->negotiatorPort();
    if (target.empty()) {
        if (err) *err = KWQ_NOT_REACHABLE;
        return nullptr;
    }
    unsigned int word = static_cast<unsigned int>(listMark) << 24 | static_cast<unsigned int>(code);
    QueryTrans* t = new QueryTrans(code, kind, parms, word);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, target.c_str(), port, 30000);
    objs.swap(t->objs);
    int end = t->end;
    t->rel_ref("query");
    if (!ok) {
        freeObjs();
        if (err) *err = KWQ_NOT_REACHABLE;
        return nullptr;
    }
    if (objs.empty()) {
        if (err) *err = end < 0 ? end : KWQ_NOTHING_MATCHED;
        return nullptr;
    }
    if (count) *count = static_cast<int>(objs.size());
    next = 1;
    return objs[0];
}

Element* KwQuery::nextObj() { return next < objs.size() ? objs[next++] : nullptr; }

void KwQuery::freeObjs()
{
    for (Element* e : objs) release(e);
    objs.clear();
    next = 0;
}

// Route words of the answers: the sender (negotiator 3) and receiver
// (command 1) nibbles with the code; a job queue daemon answers 147.
KwQueryJobs::KwQueryJobs() : KwQuery(CMD_QueryJobs, CMD_QueryJobSchedd, 0x31) {}
KwQueryMachines::KwQueryMachines() : KwQuery(CMD_QueryMachines, CMD_QueryMachines, 0x38) {}
KwQueryClusters::KwQueryClusters() : KwQuery(CMD_QueryClusters, CMD_QueryClusters, 0x38) {}
