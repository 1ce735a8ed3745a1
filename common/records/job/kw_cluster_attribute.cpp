// The cluster attribute base of a step's cluster list.
#include "records/job/kw_cluster_attribute.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_specification.h"

namespace {

void trace(const char* fmt, int n, const char* label)
{
    if (dprintf_flag_is_set(0, D_REFCOUNT_HI) && dprintf_flag_is_set(0, D_MUSTER_HI))
        dprintfx(D_ALWAYS, 0, fmt, n, label ? label : "NULL");
}

}  // namespace

int KwClusterAttribute::get_ref(const char* label)
{
    int n = Context::get_ref(label);
    trace("+REF(KWCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n, label);
    return n;
}

int KwClusterAttribute::rel_ref(const char* label)
{
    // The object may be gone once the count is released: only the count
    // is used afterwards.
    int n = Context::rel_ref(label);
    trace("-REF(KWCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", n, label);
    return n;
}

int KwClusterAttribute::decode(KW_Specification item, KwStream& s)
{
    if (item == KWS_CLUSTER_ATTRIBUTE_MACHINES) {
        Element* slot = &machineSet;
        return Element::route_decode(s, slot);
    }
    return Context::decode(item, s);
}
