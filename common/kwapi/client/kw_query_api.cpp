// The query calls of the status commands.
#include "kwapi/client/kw_query_api.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io.h"
#include "kwapi/client/kw_class_info.h"
#include "kwapi/client/kw_query.h"
#include "records/machine/kw_cluster.h"

KwQuery* kw_query(int type)
{
    switch (type) {
    case KW_QUERY_JOBS: return new KwQueryJobs();
    case KW_QUERY_MACHINES: return new KwQueryMachines();
    case KW_QUERY_CLUSTER: return new KwQueryClusters();
    case KW_QUERY_CLASSES: return new KwQueryClasses();
    default: return nullptr;
    }
}

int kw_set_request(KwQuery* q, int flags, char** list, int)
{
    if (!q) return -1;
    return q->setRequest(flags, list);
}

Element* kw_get_objs(KwQuery* q, int daemon, const char* host, int* count, int* err)
{
    if (!q) {
        if (err) *err = KWQ_NOT_REACHABLE;
        return nullptr;
    }
    return q->getObjs(daemon, host, count, err);
}

Element* kw_next_obj(KwQuery* q) { return q ? q->nextObj() : nullptr; }

namespace {

const char* scheduler_name(int type)
{
    switch (type) {
    case 1: return "BACKFILL";
    case 2: return "API";
    case 3: return "GANG";
    default: return "KW_DEFAULT";
    }
}

}  // namespace

int kw_get_data(Element* obj, int code, void* out)
{
    Context* c = dynamic_cast<Context*>(obj);
    if (!c || !out) return -1;
    if (KwClassInfo* cls = dynamic_cast<KwClassInfo*>(c)) return cls->get_data(code, out);
    if (code == KW_CLUSTER_SCHEDULER_TYPE_NAME) {
        KwCluster* cluster = dynamic_cast<KwCluster*>(c);
        if (!cluster) return -1;
        char* text = strdup(scheduler_name(cluster->schedulerType));
        if (!text) return -1;
        *static_cast<char**>(out) = text;
        return 0;
    }
    Element* v = c->fetch(static_cast<KW_Specification>(code));
    if (!v) return -1;
    int rc = 0;
    switch (v->type()) {
    case KWT_STRING: {
        string s;
        v->to_string(s);
        *static_cast<char**>(out) = strdup(s.chars());
        break;
    }
    case KWT_INT64: {
        long long n = 0;
        v->to_int64(n);
        *static_cast<long long*>(out) = n;
        break;
    }
    case KWT_FLOAT: {
        double d = 0;
        v->to_float(d);
        *static_cast<double*>(out) = d;
        break;
    }
    default: {
        int n = 0;
        if (!v->to_int(n)) rc = -1;
        else *static_cast<int*>(out) = n;
        break;
    }
    }
    jobcodec::drop(v);
    return rc;
}

void kw_free_objs(KwQuery* q)
{
    if (q) q->freeObjs();
}

void kw_deallocate(KwQuery* q) { delete q; }

void kw_error(KwError* err, int)
{
    if (err) err->explain(D_ALWAYS | D_NOHEADER);
}
