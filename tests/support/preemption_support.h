// The local cluster's PREEMPTION_SUPPORT for the length of a test: a
// cluster of that mode stands in for the configured one while the object
// lives.
#ifndef VORAX_TESTS_SUPPORT_PREEMPTION_SUPPORT_H
#define VORAX_TESTS_SUPPORT_PREEMPTION_SUPPORT_H

#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"

struct PreemptionSupport {
    explicit PreemptionSupport(int mode) : saved(KwConfig::this_cluster)
    {
        cluster.preemptionSupport = mode;
        KwConfig::this_cluster = &cluster;
    }
    ~PreemptionSupport() { KwConfig::this_cluster = saved; }
    PreemptionSupport(const PreemptionSupport&) = delete;
    PreemptionSupport& operator=(const PreemptionSupport&) = delete;
    KwCluster cluster;
    KwCluster* saved;
};

#endif
