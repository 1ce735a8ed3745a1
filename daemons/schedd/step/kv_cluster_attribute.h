// KvClusterAttribute: the job queue daemon's attribute of one cluster of a
// step: the step's state there, the dispatch time that cluster reported,
// the machines the step uses there (the base's machine set) and the two
// byte buffers a central manager sends for it (the job map and the
// credential map). Every cluster attribute this daemon decodes is one.
#ifndef VORAX_DAEMONS_SCHEDD_STEP_KV_CLUSTER_ATTRIBUTE_H
#define VORAX_DAEMONS_SCHEDD_STEP_KV_CLUSTER_ATTRIBUTE_H

#include "foundation/wire/kw_stream.h"
#include "records/job/kw_cluster_attribute.h"

class KwMCluster;

class KvClusterAttribute : public KwClusterAttribute {
public:
    KvClusterAttribute() {}
    ~KvClusterAttribute() override;

    // The allocator of cluster attributes in this daemon.
    static Context* createNew() { return new KvClusterAttribute(); }
    // Installs createNew for the cluster attribute type; done once by the
    // daemon object.
    static void registerAllocator();

    // Into the job queue file (route 0x26000000): state, machine set and
    // dispatch time, then the job map and the credential map when there
    // are; into a job query reply (0x2100001f) the machine set only;
    // nothing on any other stream. 1 when all that was tried went.
    int encode(KwStream& s) override;
    // The two buffers are read here; the rest as the base does.
    int decode(KW_Specification item, KwStream& s) override;
    Element* fetch(KW_Specification item) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Stores the state (under the step state's key and its own) and the
    // dispatch time; the value is given back in every case. 1.
    int insert(KW_Specification item, Element* value) override;

    // Moves the machine's association to the head of the machine set
    // (with the same status); 1 when the machine is in the set.
    int moveMachineToFront(KwMachine* m);

    // The cluster the attribute belongs to: a reference on the new one is
    // taken, the old one's released (null clears it).
    void mCluster(KwMCluster* c);

    KwMCluster* _mcluster = nullptr;
    int _state = 0;
    int _dispatch_time = 0;
    // 1 once the cluster's machines for a scale-across start are in.
    int _received = 0;
    datum* _job_map_buffer = nullptr;
    datum* _cred_map_buffer = nullptr;

private:
    // Writes key, then the buffer.
    static int routeBuffer(KwStream& s, int key, datum* d);
};

#endif
