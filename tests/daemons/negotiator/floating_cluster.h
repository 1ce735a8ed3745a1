// A plan of one planning space (V0, the current range) and a cluster of
// its own in place of the configured one, holding one floating resource,
// for the length of a test.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_FLOATING_CLUSTER_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_FLOATING_CLUSTER_H

#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/virtual_spaces.h"

struct FloatingCluster {
    FloatingCluster(const char* name, unsigned long long total) : saved(KwConfig::this_cluster)
    {
        VirtualSpaceTable& vs = virtual_spaces();
        vs.startCycle(1000);
        vs.setCount(1);
        vs.setCurrentRange(0, 0);
        KwConfig::this_cluster = &cluster;
        resource = new KwResource(string(name), total);
        cluster.addResource(resource);
    }
    ~FloatingCluster() { KwConfig::this_cluster = saved; }
    FloatingCluster(const FloatingCluster&) = delete;
    FloatingCluster& operator=(const FloatingCluster&) = delete;

    KwCluster cluster;
    KwCluster* saved;
    KwResource* resource;   // the cluster's
};

#endif
