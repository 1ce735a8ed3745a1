// Queries of the command programs: jobs (Query, 31, of the central manager
// or of a job queue daemon), machines (32), the cluster (18) and the
// classes (119).
//
// Exchange (one transaction): the request is the routed QueryParms, then
// the record end. The answer routes the objects one after the other under
// the route word of its kind (jobs 0x3100001f from the central manager,
// 0x2100001f from a job queue daemon; machines 0x38000020; the cluster
// 0x38000012), then an integer element, then the record end. The integer
// is 0 (9 from a job queue daemon; 1 from the central manager when the
// asking user is one of its administrators), or a negative error code when
// nothing is sent (-6 nothing matched, -17 not authorised).
//
// The class query's answer is not objects: under the route word 0x38000077
// come four vectors (the class names, then per class the maximum slots, the
// free slots and the constraint flags), the ending integer element and the
// record end. KwQueryClasses makes one class object (kw_class_info.h) of
// each name.
#ifndef VORAX_KWAPI_CLIENT_KW_QUERY_H
#define VORAX_KWAPI_CLIENT_KW_QUERY_H

#include <string>
#include <vector>

#include "foundation/containers/simple_vector.h"
#include "foundation/containers/kw_string.h"

class Element;
class QueryParms;
struct KwRemoteAnswer;

// Error codes of getObjs.
enum KwQueryError {
    KWQ_NO_ERROR = 0,
    KWQ_NOT_REACHABLE = -2,   // no connection, or no complete answer
    KWQ_BAD_ANSWER = -5,      // an answer of the wrong kind
    KWQ_NOTHING_MATCHED = -6,
    KWQ_NOT_AUTHORISED = -17
};

class KwQuery {
public:
    virtual ~KwQuery();
    KwQuery(const KwQuery&) = delete;
    KwQuery& operator=(const KwQuery&) = delete;

    // Adds a selection (QueryParms flag) with its list (null-ended; may be
    // null for flags without one).
    int setRequest(int flag, char** list);
    // Adds bits to the request's option word (QueryParms::Options).
    void setOption(int bits);
    // The attribute numbers wanted (none: every attribute).
    SimpleVector<int>& specificationVector();
    // Asks the daemon of the selector (2 central manager, 1 job queue
    // daemon, 0 execution daemon) on host (null: the central manager in
    // charge, or this machine). The first object, or null with *err set.
    virtual Element* getObjs(int daemon, const char* host, int* count, int* err);
    Element* nextObj();
    void freeObjs();
    // The host last asked.
    const string& hostAsked() const { return asked; }
    // The objects of the last answer, in the order they came.
    const std::vector<Element*>& objects() const { return objs; }
    // 1 when the last answer of the job or machine query ended with the
    // central manager's administrator mark (its ending integer 1).
    int administrator() const { return adminFlag; }
    // The transaction code sent to the central manager (a job query may
    // ask which job queue daemon holds each job: QueryJobSchedd).
    void setTransactionCode(int code) { cmCode = code; }

protected:
    // The codes sent to the central manager and to a job queue daemon, and
    // the top byte of the answer's route word from each.
    KwQuery(int cmCode, int scheddCode, int list, int scheddList);
    // The start of an exchange: the last one's objects freed, the count and
    // error cleared, the host noted; 0 (with *err set) without a host.
    int startAsking(const std::string& target, int* count, int* err);
    // The end of one: the first object kept, or null with *err (not
    // reached, the daemon's negative code, or nothing matched).
    Element* answerObjs(int ok, int end, int* count, int* err);
    // The query for the cluster that KW_CLUSTER_LIST names when that is
    // another one (kw_remote_road.h), the query's code and the job queue
    // daemon named (empty: the central manager): 1 with the answer in a,
    // else 0 with *err KWQ_NOT_REACHABLE. Nothing is asked (-1) while
    // KW_CLUSTER_LIST names no other cluster.
    int askRemote(int code, const std::string& target, KwRemoteAnswer& a, int* count, int* err);
    // The answer's records as the query's objects; its negative rc is the
    // error code.
    Element* remoteObjs(KwRemoteAnswer& a, int* count, int* err);
    QueryParms* parms;
    int cmCode, scheddCode, listMark, scheddListMark;
    std::vector<Element*> objs;
    size_t next = 0;
    string asked;
    int adminFlag = 0;
};

class KwQueryJobs : public KwQuery {
public:
    KwQueryJobs();
};

class KwQueryMachines : public KwQuery {
public:
    KwQueryMachines();
};

class KwQueryClusters : public KwQuery {
public:
    KwQueryClusters();
};

// The reservation query (QueryReservations, 127) of the central manager.
// Its answer is not the ending integer form: the count of reservations as
// an XDR integer and a record end, then the reservations (route word
// 0x3800007f) and a second record end. Each is a Reservation record with
// its current occurrence nested in it.
class KwQueryReservations : public KwQuery {
public:
    KwQueryReservations();
    // Only the central manager answers (any selector asks it).
    Element* getObjs(int daemon, const char* host, int* count, int* err) override;
};

class KwQueryClasses : public KwQuery {
public:
    KwQueryClasses();
    // Only the central manager answers (any selector asks it).
    Element* getObjs(int daemon, const char* host, int* count, int* err) override;
};

// The fair-share query (QueryFairShare, 154) of the central manager: the
// answer is the number of entries (or a refusal of kw_fair_share_api.h:
// KW_FAIR_SHARE_NO_PERMISSION, KW_FAIR_SHARE_NOT_SUPPORTED or
// KW_FAIR_SHARE_NOT_ENABLED, then only the ending integer), the time, the
// total shares, the interval, five vectors (names, types, allocated, used
// and used machine-line shares) and the ending integer element. One
// KwFairShareInfo object holds it.
class KwQueryFairShare : public KwQuery {
public:
    KwQueryFairShare();
    // Only the central manager answers (any selector asks it).
    Element* getObjs(int daemon, const char* host, int* count, int* err) override;
};

// The cluster information query (QueryMClusterCmd, 141) of a job queue
// daemon: the multicluster as that daemon sees it. The request is the
// routed QueryParms, then the record end. The answer is an XDR integer,
// the number of clusters, and the record end; then a record with that
// many clusters (each as KwMCluster::routeFastPath writes it, the daemon's
// own cluster first) followed, from a daemon of a recent release, by its
// version line as an XDR string. The objects are KwMCluster records; the
// first is marked as the answering daemon's local cluster. A count of 0
// is nothing matched (-6). For another cluster (KW_CLUSTER_LIST) the
// query goes through the remote road to the daemon on host there.
class KwQueryClusterInfo : public KwQuery {
public:
    KwQueryClusterInfo();
    // Only a job queue daemon answers (any selector asks the one on host).
    Element* getObjs(int daemon, const char* host, int* count, int* err) override;
    // The answering daemon's version line (empty when it sent none).
    const string& versionText() const { return version; }

private:
    string version;
};

// The workload statistics of a running step on one machine.
struct WlmStat {
    int cpuSnapshot = 0;
    long long cpuTotal = 0;
    int realSnapshot = 0;
    long long realHighWater = 0;
    long long virtualSnapshot = 0;
    long long virtualHighWater = 0;
    int largePageSnapshot = 0;
};

// The workload statistics query (QueryWlmStatCmd, 97) of an execution
// daemon. The request is the routed QueryParms (flag 4 with the step
// identifier), then the record end. The answer is an integer element: 0
// followed by the seven values of WlmStat as integer elements, or a code
// alone (3 consumable resources are not enforced, 2 the step is not
// running here), then the record end.
class KwQueryWlmStat {
public:
    KwQueryWlmStat();
    ~KwQueryWlmStat();
    KwQueryWlmStat(const KwQueryWlmStat&) = delete;
    KwQueryWlmStat& operator=(const KwQueryWlmStat&) = delete;

    // Replaces the selection (QueryParms flag) and its list.
    int setRequest(int flag, char** list);
    // Asks the execution daemon on host. The record (its code in *err: 0
    // the values are set, else the daemon's code), or null with *err
    // negative when the daemon could not be reached. The record lives
    // until the next call or freeObjs.
    WlmStat* getObjs(int daemon, const char* host, int* count, int* err);
    void freeObjs();

private:
    QueryParms* parms;
    WlmStat* stat = nullptr;
};

#endif
