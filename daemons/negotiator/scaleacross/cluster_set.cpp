/*
 * Looks up multicluster records starting from this cluster's configuration. Each non-null result
 * carries a reference that the caller gives back with rel_ref; a null result carries none.
 */
#include "scaleacross/cluster_set.h"

#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"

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
            // Taken before the pointer leaves the function, so the record stays valid even after
            // the caller releases the set.
            a->object->get_ref(fn);
            return a->object;
        }
    return nullptr;
}

KwMCluster* senderCluster(KwStream& s, Machine* m)
{
    static const char* const fn = "KwMCluster* KwCluster::getRemoteCluster(KwMachine*)";
    KwCluster* k = KwConfig::this_cluster;
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    if (k == nullptr || km == nullptr)
        return nullptr;
    KwMCluster* c = k->getRemoteCluster(km);
    // A match on the machine's name is not enough: without a central manager object to check the
    // address, or with another address, the reference is dropped and the answer is null.
    if (c != nullptr && (cm::thecm == nullptr || !cm::thecm->peerIsHost(s, c->cmName.chars()))) {
        c->rel_ref(fn);
        c = nullptr;
    }
    return c;
}

}  // namespace ScaleAcross
