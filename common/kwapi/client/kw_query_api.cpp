// The query calls of the status commands.
#include "kwapi/client/kw_query_api.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io.h"
#include "kwapi/client/kw_class_info.h"
#include "kwapi/client/kw_fair_share_info.h"
#include "kwapi/client/kw_query.h"
#include "records/job/reservation.h"
#include "records/machine/kw_cluster.h"

KwQuery* kw_query(int type)
{
    switch (type) {
    case KW_QUERY_JOBS: return new KwQueryJobs();
    case KW_QUERY_MACHINES: return new KwQueryMachines();
    case KW_QUERY_CLUSTER: return new KwQueryClusters();
    case KW_QUERY_CLASSES: return new KwQueryClasses();
    case KW_QUERY_RESERVATIONS: return new KwQueryReservations();
    case KW_QUERY_CLUSTER_INFO: return new KwQueryClusterInfo();
    case KW_QUERY_FAIR_SHARE: return new KwQueryFairShare();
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

int give_text(const std::string& text, void* out)
{
    char* copy = strdup(text.c_str());
    if (!copy) return -1;
    *static_cast<char**>(out) = copy;
    return 0;
}

std::string joined(const Vector<string>& list)
{
    std::string text;
    for (int i = 0; i < list.size(); i++) {
        if (i) text += " ";
        text += list[i].chars();
    }
    return text;
}

// The fields of a cluster information object; -1 for one it does not carry.
int mcluster_data(KwMCluster& c, int code, void* out)
{
    switch (code) {
    case KW_MCLUSTER_NAME: return give_text(c.name.chars(), out);
    case KW_MCLUSTER_LOCAL: *static_cast<int*>(out) = c.answeringLocal ? 1 : 0; return 0;
    case KW_MCLUSTER_INBOUND_HOSTS: return give_text(joined(c.inbound_hosts), out);
    case KW_MCLUSTER_OUTBOUND_HOSTS: return give_text(joined(c.outbound_hosts), out);
    case KW_MCLUSTER_SSL_CIPHER_LIST: return c.sslCipherList.empty() ? -1 : give_text(c.sslCipherList.chars(), out);
    case KW_MCLUSTER_INBOUND_SCHEDD_PORT: *static_cast<int*>(out) = c.inbound_schedd_port; return 0;
    case KW_MCLUSTER_SECURE_SCHEDD_PORT: *static_cast<int*>(out) = c.secure_schedd_port; return 0;
    case KW_MCLUSTER_SECURITY: return c.ssl ? give_text("SSL", out) : -1;
    case KW_MCLUSTER_INCLUDE_USERS: return give_text(joined(c.include_users), out);
    case KW_MCLUSTER_EXCLUDE_USERS: return give_text(joined(c.exclude_users), out);
    case KW_MCLUSTER_INCLUDE_GROUPS: return give_text(joined(c.include_groups), out);
    case KW_MCLUSTER_EXCLUDE_GROUPS: return give_text(joined(c.exclude_groups), out);
    case KW_MCLUSTER_INCLUDE_CLASSES: return give_text(joined(c.include_classes), out);
    case KW_MCLUSTER_EXCLUDE_CLASSES: return give_text(joined(c.exclude_classes), out);
    case KW_MCLUSTER_MAIN_SCALE_ACROSS:
        *static_cast<int*>(out) = (c.rawFlags() & KwMCluster::SCALE_ACROSS_MAIN) ? 1 : 0;
        return 0;
    default: return -1;
    }
}

}  // namespace

int kw_get_data(Element* obj, int code, void* out)
{
    Context* c = dynamic_cast<Context*>(obj);
    if (!c || !out) return -1;
    if (KwClassInfo* cls = dynamic_cast<KwClassInfo*>(c)) return cls->get_data(code, out);
    if (KwFairShareInfo* fs = dynamic_cast<KwFairShareInfo*>(c)) return fs->get_data(code, out);
    if (KwMCluster* mc = dynamic_cast<KwMCluster*>(c)) return mcluster_data(*mc, code, out);
    if (Reservation* r = dynamic_cast<Reservation*>(c)) return reservation_data(*r, code, out);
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

char** dup_list(const std::vector<std::string>& v)
{
    char** out = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); i++) out[i] = strdup(v[i].c_str());
    return out;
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
