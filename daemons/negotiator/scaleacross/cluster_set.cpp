#include "scaleacross/cluster_set.h"

#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"

namespace ScaleAcross {

KwMCluster* clusterSet()
{
    KwCluster* k = KwConfig::this_cluster;
    return k != nullptr ? k->getMCluster() : nullptr;
}

KwMCluster* member(KwMCluster* set, const string& name)
{
    static const char* const fn = "KwMCluster* ScaleAcross::member(KwMCluster*, const string&)";
    if (set == nullptr)
        return nullptr;
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    UiList<Assoc>::cursor_t cur = nullptr;
    while (Assoc* a = set->memberClusters.associations.next(cur))
        if (a->object != nullptr && a->object->name == name) {
            a->object->get_ref(fn);
            return a->object;
        }
    return nullptr;
}

}  // namespace ScaleAcross
