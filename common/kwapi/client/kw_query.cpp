// Queries of the command programs.
#include "kwapi/client/kw_query.h"

#include "foundation/objects/context.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_class_info.h"
#include "kwapi/client/kw_fair_share_info.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_remote_road.h"
#include "records/command/return_data.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/query_parms.h"
#include "records/job/reservation.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/qx_machine.h"

namespace {

// Drops what a query holds: a Context is shared and gives back its "query" reference, while any
// other element is deleted. Null is accepted, so failed reads can pass whatever they got.
void release(Element* e)
{
    if (Context* c = dynamic_cast<Context*>(e)) c->rel_ref("query");
    else delete e;
}

// The count that opens an answer, then its record end: 1 with *count set
// when it is one to read objects by (0 up to the limit), 0 with the
// transaction marked answered when it is not believed, -1 (status 0) when
// nothing complete came.
int read_answer_count(KwStream& s, int* count, int limit, int& status, int& answered)
{
    // The caller's count is written only once both the number and its record end have arrived, so
    // a broken read leaves the caller's starting value of -1 in place.
    int n = -1;
    if (!s.route(n) || !s.skiprecord()) {
        status = 0;
        return -1;
    }
    *count = n;
    // The count has been stored by now, even when it is refused: a -5 ends the exchange as
    // answered, and getObjs later turns the negative count into KWQ_BAD_ANSWER.
    if (n < 0 || n > limit) {
        answered = 1;
        return 0;
    }
    return 1;
}

// Reads an answer of unknown length: objects follow one another until an element that is not a
// Context ends them. This type has no destructor that releases objs, so whoever runs it has to
// take the vector over, after a failure as well.
class QueryTrans : public ParmsTransAction {
public:
    QueryTrans(int code, int target, QueryParms* p, unsigned int replyWord)
        : ParmsTransAction(code, target, p), word(replyWord)
    {
    }
    void readAnswer(KwStream& s) override
    {
        s.setRouteFlag(word);
        // Bounds the read at 1048576 elements; a stream that has not sent its ending integer by
        // then counts as failed.
        for (int n = 0; n < (1 << 20); n++) {
            Element* got = nullptr;
            if (!s.route(got) || !got) {
                release(got);
                status = 0;
                return;
            }
            // The type alone tells the end from a record. Three objects followed by an integer
            // element 1 leave three entries in objs and 1 in end.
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
            // Each kept object gets the reference that release() later drops.
            static_cast<Context*>(got)->get_ref("query");
            objs.push_back(got);
        }
        status = 0;
    }
    unsigned int word;
    int end = 0;
    std::vector<Element*> objs;
};

// The class query's answer: four vectors, the ending integer element, the
// record end.
class ClassTrans : public ParmsTransAction {
public:
    ClassTrans(QueryParms* p) : ParmsTransAction(CMD_QueryClasses, KW_ROUTE_NEGOTIATOR, p) {}
    void readAnswer(KwStream& s) override
    {
        s.setRouteFlag(0x38000077);
        Element* got = nullptr;
        // The tests run from left to right, so their order is the order on the wire. If a vector
        // fails, got is still null and release() has nothing to do.
        if (!names.route(s) || !maxSlots.route(s) || !freeSlots.route(s) || !constraints.route(s) || !s.route(got) ||
            !got || dynamic_cast<Context*>(got)) {
            release(got);
            status = 0;
            return;
        }
        int v = 0;
        got->to_int(v);
        delete got;
        end = v;
        s.skiprecord();
        answered = 1;
    }
    // Entry i of each of the four vectors belongs to the same class; KwQueryClasses::getObjs
    // compares their lengths before it pairs them.
    Vector<string> names{0, 5};
    Vector<int> maxSlots{0, 5}, freeSlots{0, 5}, constraints{0, 5};
    int end = 0;
};

// The reservation answer: the count and its record end, the reservations,
// the second record end.
class ReservationTrans : public ParmsTransAction {
public:
    ReservationTrans(QueryParms* p) : ParmsTransAction(CMD_QueryReservations, KW_ROUTE_NEGOTIATOR, p) {}
    ~ReservationTrans() override
    {
        // Releases what was not taken over, such as the two reservations read before a third one
        // failed. After a successful query getObjs has swapped the vector out and nothing is left
        // here.
        for (Element* e : objs) release(e);
    }
    void readAnswer(KwStream& s) override
    {
        // A count beyond what one answer can hold is not believed.
        if (read_answer_count(s, &count, 1 << 20, status, answered) <= 0) return;
        int n = count;
        // Set after the count has been read, so it applies to the reservations and not to the
        // number before them.
        s.setRouteFlag(0x38000000 + CMD_QueryReservations);
        for (int i = 0; i < n; i++) {
            Element* got = nullptr;
            // An object of another type ends the read as a failure; that is why entries of objs
            // can be treated as Context without a further check.
            if (!s.route(got) || !dynamic_cast<Reservation*>(got)) {
                release(got);
                status = 0;
                return;
            }
            static_cast<Context*>(got)->get_ref("query");
            objs.push_back(got);
        }
        s.skiprecord();
        answered = 1;
    }
    int count = -1;
    std::vector<Element*> objs;
};

// The fair-share answer (see KwQueryFairShare).
class FairShareTrans : public ParmsTransAction {
public:
    FairShareTrans(QueryParms* p) : ParmsTransAction(CMD_QueryFairShare, KW_ROUTE_NEGOTIATOR, p) {}
    void readAnswer(KwStream& s) override
    {
        s.setRouteFlag(0x38000000 + CMD_QueryFairShare);
        // A negative number is the daemon's result code instead of a count. The times, totals and
        // lists are then absent and only the ending element follows.
        if (!s.route(entries)) {
            status = 0;
            return;
        }
        if (entries >= 0) {
            // The order of this array is the order of the lists on the wire.
            GenericVector* lists[] = {&names, &types, &allocated, &used, &usedQx};
            if (!s.route(now) || !s.route(total) || !s.route(interval)) {
                status = 0;
                return;
            }
            for (GenericVector* v : lists)
                if (!v->route(s)) {
                    status = 0;
                    return;
                }
        }
        Element* got = nullptr;
        // The ending element has to arrive for the answer to count as complete, but its value is
        // not used: the outcome is already in entries.
        if (!s.route(got) || !got || dynamic_cast<Context*>(got)) {
            release(got);
            status = 0;
            return;
        }
        delete got;
        s.skiprecord();
        answered = 1;
    }
    int entries = -100, now = 0, total = 0, interval = 0;
    Vector<string> names{0, 5};
    Vector<int> types{0, 5}, allocated{0, 5}, used{0, 5}, usedQx{0, 5};
};

// The cluster information answer: the count and its record end, then the
// clusters and the version line in one record.
class ClusterInfoTrans : public ParmsTransAction {
public:
    ClusterInfoTrans(QueryParms* p) : ParmsTransAction(CMD_QueryMClusterCmd, KW_ROUTE_SCHEDD, p) {}
    ~ClusterInfoTrans() override
    {
        // Drops only the transaction's own references; clusters that getObjs passed on carry a
        // second one.
        for (KwMCluster* c : clusters) c->rel_ref("query");
    }
    void readAnswer(KwStream& s) override
    {
        // A count beyond what one answer can hold is not believed.
        if (read_answer_count(s, &count, 1 << 16, status, answered) <= 0) return;
        int n = count;
        for (int i = 0; i < n; i++) {
            KwMCluster* c = new KwMCluster();
            // Taken before the read, so a cluster that fails halfway is given up through rel_ref
            // like any other.
            c->get_ref("query");
            if (!c->routeFastPath(s)) {
                c->rel_ref("query");
                status = 0;
                return;
            }
            clusters.push_back(c);
        }
        // The version line is optional: an older daemon ends the record here.
        if (n > 0) {
            // Read into a local string, so a missing line leaves version empty and does not turn
            // the answer into a failure. With no clusters it is not looked for at all.
            string v;
            if (s.route(v)) version = v;
        }
        s.skiprecord();
        answered = 1;
    }
    int count = -1;
    std::vector<KwMCluster*> clusters;
    string version;
};

// The machine line answer: 1 and a record end, the model and a record end;
// or 0 and a record end.
class HexaspanOneTrans : public ParmsTransAction {
public:
    HexaspanOneTrans(QueryParms* p) : ParmsTransAction(CMD_QueryHexaspanOne, KW_ROUTE_NEGOTIATOR, p) {}
    ~HexaspanOneTrans() override
    {
        if (model) model->rel_ref("query");
    }
    void readAnswer(KwStream& s) override
    {
        if (!s.route(answer) || !s.skiprecord()) {
            status = 0;
            return;
        }
        // Only 1 announces a model. Any other number also completes the exchange, and getObjs then
        // tells 0, no machine, from a value that is neither.
        if (answer == 1) {
            QxMachine* m = new QxMachine;
            m->get_ref("query");
            s.setRouteFlag(0x38000000 + CMD_QueryHexaspanOne);
            if (!m->routeFastPath(s) || !s.skiprecord()) {
                m->rel_ref("query");
                status = 0;
                return;
            }
            // Assigned only after the model and its record end have come, so a model that is not
            // null is a complete one.
            model = m;
        }
        answered = 1;
    }
    int answer = -1;
    QxMachine* model = nullptr;
};

// The workload statistics answer: the code, the values after a 0, the
// record end.
class WlmStatTrans : public ParmsTransAction {
public:
    WlmStatTrans(QueryParms* p) : ParmsTransAction(CMD_QueryWlmStatCmd, KW_ROUTE_STARTD, p) {}
    void readAnswer(KwStream& s) override
    {
        // On failure integer() has already set status to 0, so returning is enough here and in the
        // loop below.
        if (!integer(s, code)) return;
        if (code == 0) {
            // All seven values are collected before stat is touched, so an answer that breaks off
            // leaves no half-filled statistics. The order of the indices is the order on the wire;
            // values 0, 2 and 6 are narrowed to int.
            long long v[7] = {};
            for (long long& x : v)
                if (!integer(s, x)) return;
            stat.cpuSnapshot = static_cast<int>(v[0]);
            stat.cpuTotal = v[1];
            stat.realSnapshot = static_cast<int>(v[2]);
            stat.realHighWater = v[3];
            stat.virtualSnapshot = v[4];
            stat.virtualHighWater = v[5];
            stat.largePageSnapshot = static_cast<int>(v[6]);
        }
        s.skiprecord();
        answered = 1;
    }
    // Each value travels as an element of its own, not as a bare number. The element is released
    // on both paths, and out is set to 0 when none could be read.
    template <class T>
    bool integer(KwStream& s, T& out)
    {
        Element* got = nullptr;
        long long v = 0;
        bool ok = s.route(got) && got && !dynamic_cast<Context*>(got) && got->to_int64(v);
        release(got);
        if (!ok) status = 0;
        out = static_cast<T>(v);
        return ok;
    }
    int code = 0;
    WlmStat stat;
};

}  // namespace

// Keeps a code and a route mark for each of the two kinds of daemon, since getObjs picks between
// them by its daemon argument. The parameters live as long as the query and are reused by each
// request.
KwQuery::KwQuery(int cm, int schedd, int list, int scheddList)
    : parms(new QueryParms()), cmCode(cm), scheddCode(schedd), listMark(list), scheddListMark(scheddList)
{
    parms->get_ref("query");
}

KwQuery::~KwQuery()
{
    freeObjs();
    parms->rel_ref("query");
}

void KwQuery::setOption(int bits) { parms->option |= bits; }

int KwQuery::setRequest(int flag, char** list)
{
    // Flags and lists add up over several calls: a user list followed by a class list leaves both
    // in the request.
    parms->queryFlags |= flag;
    int index = -1;
    // Matches one flag at a time. A value that combines flags, or one without a list of its own,
    // is still added to queryFlags, but its list is ignored.
    switch (flag) {
    case QueryParms::QUERY_USER: index = QueryParms::USERS; break;
    case QueryParms::QUERY_HOST: index = QueryParms::HOSTS; break;
    case QueryParms::QUERY_CLASS: index = QueryParms::CLASSES; break;
    case QueryParms::QUERY_GROUP: index = QueryParms::GROUPS; break;
    case QueryParms::QUERY_JOBID: index = QueryParms::JOBS; break;
    case QueryParms::QUERY_STEPID: index = QueryParms::STEPS; break;
    case QueryParms::QUERY_RESERVATION_ID: index = QueryParms::RESERVATIONS; break;
    case QueryParms::QUERY_QX_BASE_PARTITION: index = QueryParms::BASE_PARTITIONS; break;
    default: break;
    }
    if (index >= 0)
        for (char** p = list; p && *p; p++) parms->list(index).insert(string(*p));
    return 0;
}

SimpleVector<int>& KwQuery::specificationVector() { return parms->specificationVector(); }

// Begins each query by releasing the objects of the one before, so pointers handed out earlier are
// no longer held by this object. Returns 0, with the error set, when there is no machine to ask;
// the subclasses read the target back from asked.
int KwQuery::startAsking(const std::string& target, int* count, int* err)
{
    freeObjs();
    adminFlag = 0;
    if (count) *count = 0;
    if (err) *err = 0;
    asked = target.c_str();
    if (!target.empty()) return 1;
    if (err) *err = KWQ_NOT_REACHABLE;
    return 0;
}

// The common end of the object queries. A failed exchange drops partial results and reports
// KWQ_NOT_REACHABLE; an empty one reports a negative end as the error, or KWQ_NOTHING_MATCHED when
// end is 0 or above.
Element* KwQuery::answerObjs(int ok, int end, int* count, int* err)
{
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
    // The first object is returned here, so nextObj goes on from the second: of three objects it
    // gives objs[1], objs[2] and then null.
    next = 1;
    return objs[0];
}

// Has three results: -1 when no remote cluster is set, and the caller goes on with the local
// daemons; 0 when the attempt failed with the error already set; 1 when the answer is in a.
int KwQuery::askRemote(int code, const std::string& target, KwRemoteAnswer& a, int* count, int* err)
{
    std::string cluster = kw_remote_cluster_of_env();
    if (cluster.empty()) return -1;
    if (!startAsking(cluster, count, err)) return 0;
    if (kw_remote_request(parms, cluster, code, target, a)) return 1;
    if (err) *err = KWQ_NOT_REACHABLE;
    return 0;
}

Element* KwQuery::remoteObjs(KwRemoteAnswer& a, int* count, int* err)
{
    UiLink<Context>* cur = nullptr;
    while (Context* c = a.data->records.next(cur)) {
        // The answer object is local to the caller's block, so each record needs a reference of
        // its own to outlast it.
        c->get_ref("query");
        objs.push_back(c);
    }
    // Only a negative result code is passed on; any other counts as 0 and leaves the outcome to
    // the number of records.
    return answerObjs(1, a.data->rc < 0 ? a.data->rc : 0, count, err);
}

Element* KwQuery::getObjs(int daemon, const char* host, int* count, int* err)
{
    {
        KwRemoteAnswer a;
        // A host name goes along only for the job queue daemon; for the other daemons the remote
        // side gets an empty one.
        int r = askRemote(daemon == KW_SCHEDD ? scheddCode : cmCode,
                          daemon == KW_SCHEDD && host && *host ? host : "", a, count, err);
        if (r == 1) return remoteObjs(a, count, err);
        if (r == 0) return nullptr;
    }
    ApiProcess* p = ApiProcess::create(1);
    // A given host wins. Without one the central manager is asked for KW_CM, and this machine for
    // the other daemons.
    std::string target = host && *host ? host : daemon == KW_CM ? p->centralManager() : p->officialHostname();
    int code = daemon == KW_SCHEDD ? scheddCode : cmCode;
    int kind = daemon == KW_SCHEDD ? KW_ROUTE_SCHEDD : daemon == KW_STARTD ? KW_ROUTE_STARTD : KW_ROUTE_NEGOTIATOR;
    int port = daemon == KW_SCHEDD ? p->scheddPort() : daemon == KW_STARTD ? p->startdPort() : p->negotiatorPort();
    if (!startAsking(target, count, err)) return nullptr;
    unsigned int mark = static_cast<unsigned int>(daemon == KW_SCHEDD ? scheddListMark : listMark);
    // The mark fills the top byte and the code the low bits: the job query, 31, gives 0x3100001F
    // from the central manager and 0x2100001F from a job queue daemon.
    unsigned int word = mark << 24 | static_cast<unsigned int>(code);
    QueryTrans* t = new QueryTrans(code, kind, parms, word);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, target.c_str(), port, 30000);
    // Done whether or not the exchange succeeded: after a failure answerObjs frees the objects
    // that did arrive. It has to come before rel_ref, which may end the transaction.
    objs.swap(t->objs);
    int end = t->end;
    t->rel_ref("query");
    // Set only by an ending integer of exactly 1 in a complete answer; startAsking cleared it
    // before.
    adminFlag = ok && end == 1;
    return answerObjs(ok, end, count, err);
}

// The query keeps its reference to what it returns; the next getObjs, freeObjs or the destructor
// drops it. After freeObjs the list is empty and this gives null.
Element* KwQuery::nextObj() { return next < objs.size() ? objs[next++] : nullptr; }

void KwQuery::freeObjs()
{
    for (Element* e : objs) release(e);
    objs.clear();
    next = 0;
}

// Route words of the answers: the sender (negotiator 3, job queue daemon
// 2) and receiver (command 1) nibbles with the code. A job queue daemon
// serves the job query under 31 (QueryJobSchedd, 147, is served by the
// central manager only).
KwQueryJobs::KwQueryJobs() : KwQuery(CMD_QueryJobs, CMD_QueryJobs, 0x31, 0x21) {}
KwQueryMachines::KwQueryMachines() : KwQuery(CMD_QueryMachines, CMD_QueryMachines, 0x38, 0x38) {}
KwQueryClusters::KwQueryClusters() : KwQuery(CMD_QueryClusters, CMD_QueryClusters, 0x38, 0x38) {}

KwQueryClasses::KwQueryClasses() : KwQuery(CMD_QueryClasses, CMD_QueryClasses, 0x38, 0x38) {}

// The daemon argument is ignored, as classes are asked of the central manager. Both paths turn
// parallel lists into one KwClassInfo per class.
Element* KwQueryClasses::getObjs(int, const char* host, int* count, int* err)
{
    {
        KwRemoteAnswer a;
        int r = askRemote(CMD_QueryClasses, "", a, count, err);
        if (r == 0) return nullptr;
        if (r == 1) {
            ReturnData* d = a.data;
            int n = d->texts[0].size();
            // If any list of figures is shorter than the names, no class is built and the result
            // follows from rc: a negative one is the error, otherwise nothing matched.
            if (d->ints[0].size() < n || d->ints[1].size() < n || d->ints[2].size() < n) n = 0;
            for (int i = 0; i < n; i++) {
                KwClassInfo* c = new KwClassInfo(d->texts[0][i].chars(), d->ints[0][i], d->ints[1][i], d->ints[2][i]);
                // The new object is dropped through release() later, which gives back this
                // reference.
                c->get_ref("query");
                objs.push_back(c);
            }
            return answerObjs(1, d->rc < 0 ? d->rc : 0, count, err);
        }
    }
    ApiProcess* p = ApiProcess::create(1);
    if (!startAsking(host && *host ? host : p->centralManager(), count, err)) return nullptr;
    ClassTrans* t = new ClassTrans(parms);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, asked.chars(), p->negotiatorPort(), 30000);
    int end = t->end;
    // The four lists are parallel: a class without its figures is not shown.
    int n = t->names.size();
    // Lists of unequal length are treated like a failed exchange, which also keeps the indexing
    // below within each list.
    if (t->maxSlots.size() < n || t->freeSlots.size() < n || t->constraints.size() < n) ok = 0;
    // With a negative end no class is built, so answerObjs finds an empty list and reports end as
    // the error.
    if (ok && end >= 0)
        for (int i = 0; i < n; i++) {
            KwClassInfo* c = new KwClassInfo(t->names[i].chars(), t->maxSlots[i], t->freeSlots[i], t->constraints[i]);
            c->get_ref("query");
            objs.push_back(c);
        }
    t->rel_ref("query");
    return answerObjs(ok, end, count, err);
}

KwQueryReservations::KwQueryReservations()
    : KwQuery(CMD_QueryReservations, CMD_QueryReservations, 0x38, 0x38)
{
}

// Asks the given host or the central manager directly, without trying a remote cluster first.
Element* KwQueryReservations::getObjs(int, const char* host, int* count, int* err)
{
    ApiProcess* p = ApiProcess::create(1);
    if (!startAsking(host && *host ? host : p->centralManager(), count, err)) return nullptr;
    ReservationTrans* t = new ReservationTrans(parms);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, asked.chars(), p->negotiatorPort(), 30000);
    // A negative count is an answer of the wrong kind.
    int end = t->count < 0 ? KWQ_BAD_ANSWER : 0;
    // The own vector was emptied by startAsking, so the swap leaves the transaction nothing to
    // release. When the condition fails, its destructor releases what was read.
    if (ok && end == 0) objs.swap(t->objs);
    t->rel_ref("query");
    return answerObjs(ok, end, count, err);
}

KwQueryHexaspanOne::KwQueryHexaspanOne()
    : KwQuery(CMD_QueryHexaspanOne, CMD_QueryHexaspanOne, 0x38, 0x38)
{
}

// Unlike the general setRequest this one replaces the flags and the names of an earlier call. A
// kind it does not accept gives -1 and leaves the earlier request as it was.
int KwQueryHexaspanOne::setRequest(int flags, char** list, int, int)
{
    if (flags != QueryParms::QUERY_ALL && flags != QueryParms::QUERY_QX_BASE_PARTITION &&
        flags != QueryParms::QUERY_QX_PARTITION)
        return -1;
    parms->queryFlags = flags;
    SimpleVector<string>& names = parms->list(QueryParms::BASE_PARTITIONS);
    names.clear();
    for (char** p = list; p && *p; p++) names.insert(string(*p));
    return 0;
}

Element* KwQueryHexaspanOne::getObjs(int, const char* host, int* count, int* err)
{
    ApiProcess* p = ApiProcess::create(1);
    if (!startAsking(host && *host ? host : p->centralManager(), count, err)) return nullptr;
    HexaspanOneTrans* t = new HexaspanOneTrans(parms);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, asked.chars(), p->negotiatorPort(), 30000);
    // An answer of 0 keeps end at 0 and, with no model, becomes KWQ_NOTHING_MATCHED; a 5, say,
    // becomes KWQ_BAD_ANSWER.
    int end = ok && t->answer != 0 && t->answer != 1 ? KWQ_BAD_ANSWER : 0;
    if (ok && t->model) {
        objs.push_back(t->model);
        // The reference moves to objs with the pointer; without this the destructor of the
        // transaction would drop it a second time.
        t->model = nullptr;
    }
    t->rel_ref("query");
    return answerObjs(ok, end, count, err);
}

KwQueryFairShare::KwQueryFairShare() : KwQuery(CMD_QueryFairShare, CMD_QueryFairShare, 0x38, 0x38) {}

Element* KwQueryFairShare::getObjs(int, const char* host, int* count, int* err)
{
    ApiProcess* p = ApiProcess::create(1);
    if (!startAsking(host && *host ? host : p->centralManager(), count, err)) return nullptr;
    FairShareTrans* t = new FairShareTrans(parms);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, asked.chars(), p->negotiatorPort(), 30000);
    // A negative entries value is the daemon's own result code and reaches the caller through
    // *err.
    int end = t->entries < 0 ? t->entries : 0;
    int n = t->names.size();
    // All lists are measured against the names, so the loop below can index each of them up to n.
    if (t->types.size() < n || t->allocated.size() < n || t->used.size() < n || t->usedQx.size() < n) ok = 0;
    if (ok && end == 0) {
        // The whole answer becomes one object holding parallel lists, so *count is 1 however many
        // entries there are, and an answer with no entries still returns an object.
        KwFairShareInfo* f = new KwFairShareInfo();
        f->current_time = t->now;
        f->total_shares = t->total;
        f->interval = t->interval;
        for (int i = 0; i < n; i++) {
            f->names.push_back(t->names[i].chars());
            f->types.push_back(t->types[i]);
            f->allocated.push_back(t->allocated[i]);
            f->used.push_back(t->used[i]);
            f->used_qx.push_back(t->usedQx[i]);
        }
        f->get_ref("query");
        objs.push_back(f);
    }
    t->rel_ref("query");
    return answerObjs(ok, end, count, err);
}

KwQueryClusterInfo::KwQueryClusterInfo() : KwQuery(CMD_QueryMClusterCmd, CMD_QueryMClusterCmd, 0x21, 0x21) {}

Element* KwQueryClusterInfo::getObjs(int, const char* host, int* count, int* err)
{
    // Cleared first, so a query that fails does not leave the version line of an earlier one.
    version = "";
    {
        KwRemoteAnswer a;
        int r = askRemote(CMD_QueryMClusterCmd, host && *host ? host : "", a, count, err);
        if (r == 0) return nullptr;
        if (r == 1) {
            version = a.data->versionLine;
            Element* first = remoteObjs(a, count, err);
            // The mark goes to the first cluster of the answer, so the order in which the records
            // arrive has to be kept.
            if (first) static_cast<KwMCluster*>(first)->answeringLocal = 1;
            return first;
        }
    }
    ApiProcess* p = ApiProcess::create(1);
    if (!startAsking(host && *host ? host : p->officialHostname(), count, err)) return nullptr;
    ClusterInfoTrans* t = new ClusterInfoTrans(parms);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, asked.chars(), p->scheddPort(), 30000);
    // A negative count is an answer of the wrong kind.
    int end = t->count < 0 ? KWQ_BAD_ANSWER : 0;
    if (ok && end == 0) {
        for (KwMCluster* c : t->clusters) {
            // The transaction's destructor drops its own reference to each cluster, so the query
            // needs a second one before rel_ref below.
            c->get_ref("query");
            objs.push_back(c);
        }
        version = t->version;
    }
    t->rel_ref("query");
    Element* first = answerObjs(ok, end, count, err);
    if (first) static_cast<KwMCluster*>(first)->answeringLocal = 1;
    return first;
}

// Holds parameters of its own under the same reference label, and a single WlmStat instead of a
// list of objects.
KwQueryWlmStat::KwQueryWlmStat() : parms(new QueryParms()) { parms->get_ref("query"); }

KwQueryWlmStat::~KwQueryWlmStat()
{
    freeObjs();
    parms->rel_ref("query");
}

int KwQueryWlmStat::setRequest(int flag, char** list)
{
    // Each call replaces the request before it; with a flag other than QUERY_STEPID the step list
    // stays empty.
    parms->queryFlags = flag;
    parms->list(QueryParms::STEPS).clear();
    if (flag == QueryParms::QUERY_STEPID)
        for (char** p = list; p && *p; p++) parms->list(QueryParms::STEPS).insert(string(*p));
    return 0;
}

WlmStat* KwQueryWlmStat::getObjs(int, const char* host, int* count, int* err)
{
    // Deletes the statistics returned by the previous call, so a caller has to be done with them
    // by now.
    freeObjs();
    if (count) *count = 0;
    if (err) *err = 0;
    ApiProcess* p = ApiProcess::create(1);
    std::string target = host && *host ? host : p->officialHostname();
    WlmStatTrans* t = new WlmStatTrans(parms);
    t->get_ref("query");
    int ok = kw_run_client_transaction(t, target.c_str(), p->startdPort(), 30000);
    if (ok) {
        // A copy is made because the transaction is released below. It is returned for a code
        // other than 0 as well: *count is then 0, *err holds the code and no figures were read
        // into it.
        stat = new WlmStat(t->stat);
        if (count) *count = t->code == 0 ? 1 : 0;
        if (err) *err = t->code;
    } else if (err) {
        *err = KWQ_NOT_REACHABLE;
    }
    t->rel_ref("query");
    // Still null from freeObjs when the daemon could not be reached.
    return stat;
}

void KwQueryWlmStat::freeObjs()
{
    delete stat;
    // Needed because getObjs returns this pointer after a failure and the destructor deletes
    // through it again.
    stat = nullptr;
}
