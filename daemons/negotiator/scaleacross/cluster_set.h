// The scale-across set of this cluster as the distribution reads it: the
// member list of the configuration's own multicluster record.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_CLUSTER_SET_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_CLUSTER_SET_H

#include "foundation/containers/kw_string.h"

class KwMCluster;
class KwStream;
class Machine;

namespace ScaleAcross {
// The configuration's own multicluster record (referenced), or null.
KwMCluster* clusterSet();
// The first member of the set whose name is name (exact), referenced; null
// for no set or no such member.
KwMCluster* member(KwMCluster* set, const string& name);
// The member cluster whose central manager the sender is, by the sending
// machine's name and by the connection's address both (referenced), or
// null.
KwMCluster* senderCluster(KwStream& s, Machine* m);
}  // namespace ScaleAcross

#endif
