// The job queue daemon's cluster attribute.
#include "step/kv_cluster_attribute.h"

#include <cstdlib>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/objects/list_stream.h"
#include "records/machine/kw_cluster.h"

namespace {

const char* const kEncode = "virtual int KvClusterAttribute::encode(KwStream&)";
const char* const kFetch = "virtual Element* KvClusterAttribute::fetch(KW_Specification)";

const unsigned int kJobQueueRoute = 0x26000000u;
const unsigned int kQueryRoute = 0x2100001fu;

void drop_buffer(datum*& d, const char* line = nullptr)
{
    if (d == nullptr) return;
    if (line != nullptr) dprintfx(D_DAEMON, 0, "%s", line);
    free(d->dptr);
    delete d;
    d = nullptr;
}

}  // namespace

KvClusterAttribute::~KvClusterAttribute()
{
    drop_buffer(_job_map_buffer, "SA: Freeing job map buffer.\n");
    drop_buffer(_cred_map_buffer, "SA: Freeing cred map buffer.\n");
    mCluster(nullptr);
}

void KvClusterAttribute::mCluster(KwMCluster* c)
{
    holdReference(_mcluster, c, "void KvClusterAttribute::mCluster(KwMCluster*)");
}

void KvClusterAttribute::registerAllocator()
{
    context_factory().add_context_allocator(KWT_CLUSTER_ATTRIBUTE, &KvClusterAttribute::createNew);
}

Element* KvClusterAttribute::fetch(KW_Specification item)
{
    Element* e = nullptr;
    switch (item) {
    case KWS_CLUSTER_ATTRIBUTE_STATE: e = Element::allocate_int(_state); break;
    case KWS_CLUSTER_ATTRIBUTE_MACHINES: return &machineSet;
    case KWS_CLUSTER_ATTRIBUTE_DISPATCH_TIME: e = Element::allocate_int(_dispatch_time); break;
    default:
        dprintfx(0x20082, 0, KW_MSG_UNKNOWN_ITEM, 31, 3, dprintf_command(), kFetch, specification_name(item),
                 (long)item);
        break;
    }
    if (e == nullptr)
        dprintfx(0x20082, 0, KW_MSG_NULL_ITEM, 31, 4, dprintf_command(), kFetch, specification_name(item),
                 (long)item);
    return e;
}

int KvClusterAttribute::insert(KW_Specification item, Element* value)
{
    if (value == nullptr) return 1;
    // The state is read back under the key it is written with as well, so
    // a cluster's state survives a restart.
    if (item == KWS_STEP_STATE || item == KWS_CLUSTER_ATTRIBUTE_STATE) value->to_int(_state);
    else if (item == KWS_CLUSTER_ATTRIBUTE_DISPATCH_TIME) value->to_int(_dispatch_time);
    value->deallocate();
    return 1;
}

int KvClusterAttribute::decode(KW_Specification item, KwStream& s)
{
    if (item == KWS_CLUSTER_ATTRIBUTE_JOB_MAP || item == KWS_CLUSTER_ATTRIBUTE_CREDENTIAL_MAP) {
        datum*& d = item == KWS_CLUSTER_ATTRIBUTE_JOB_MAP ? _job_map_buffer : _cred_map_buffer;
        drop_buffer(d);
        d = new datum{nullptr, 0};
        return s.route(d);
    }
    return KwClusterAttribute::decode(item, s);
}

int KvClusterAttribute::routeBuffer(KwStream& s, int key, datum* d)
{
    int n = key;
    return s.route(n) && s.route(d);
}

int KvClusterAttribute::encode(KwStream& s)
{
    unsigned int route = s.routeFlag();
    if (route == kQueryRoute) {
        int ok = route_variable(s, KWS_CLUSTER_ATTRIBUTE_MACHINES);
        kwlist::logRouted(ok, KWS_CLUSTER_ATTRIBUTE_MACHINES, kEncode);
        return ok;
    }
    if ((route & 0xFF000000u) != kJobQueueRoute) return 1;
    for (KW_Specification item :
         {KWS_CLUSTER_ATTRIBUTE_STATE, KWS_CLUSTER_ATTRIBUTE_MACHINES, KWS_CLUSTER_ATTRIBUTE_DISPATCH_TIME}) {
        int ok = route_variable(s, item);
        kwlist::logRouted(ok, item, kEncode);
        if (!ok) return 0;
    }
    if (_job_map_buffer && !routeBuffer(s, KWS_CLUSTER_ATTRIBUTE_JOB_MAP, _job_map_buffer)) return 0;
    if (_cred_map_buffer && !routeBuffer(s, KWS_CLUSTER_ATTRIBUTE_CREDENTIAL_MAP, _cred_map_buffer)) return 0;
    return 1;
}

int KvClusterAttribute::moveMachineToFront(KwMachine* m)
{
    auto& list = machineSet.associations;
    UiList<AttributedList<KwMachine, Status>::AttributedAssociation>::cursor_t cur = nullptr;
    auto* first = list.next(cur);
    if (first == nullptr) return 0;
    if (first->object == m) return 1;
    auto* a = first;
    while (a && a->object != m) a = list.next(cur);
    if (a == nullptr || a->object == nullptr) return 0;
    Status* status = a->attribute;
    status->get_ref("KvClusterAttribute::moveMachineToFront");
    list.delete_elem(a, cur);
    delete a;
    UiList<AttributedList<KwMachine, Status>::AttributedAssociation>::cursor_t c2 = nullptr;
    int again = 0;
    for (auto* x = list.next(c2); x; x = list.next(c2))
        if (x->object == m) again = 1;
    if (!again) {
        c2 = nullptr;
        list.insert_first(new AttributedList<KwMachine, Status>::AttributedAssociation(*m, status), c2);
    }
    status->rel_ref("KvClusterAttribute::moveMachineToFront");
    return 1;
}
