// Test helper: a job queue daemon whose cluster belongs to a set of
// configured clusters, for the scale-across transactions.
#ifndef VORAX_TESTS_DAEMONS_SCHEDD_CLUSTER_SET_FIXTURE_H
#define VORAX_TESTS_DAEMONS_SCHEDD_CLUSTER_SET_FIXTURE_H

#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_cluster_attribute.h"

namespace schedd_test {

// The configured cluster of that name (registered at first use) with its
// central manager set to cm; the caller holds a reference.
inline KwMCluster* registered_cluster(const char* name, const char* cm)
{
    KwMCluster* c = KwMCluster::find(name);
    if (c == nullptr) {
        c = new KwMCluster;
        c->name = name;
        KwMCluster::add(c);
        c = KwMCluster::find(name);
    }
    c->cmName = cm;
    return c;
}

// A spooled daemon (of class Daemon) whose negotiator runs on cm and whose
// cluster is the fixture's local one for the test's length.
template <class Daemon>
class ClusterSetTestOf : public SpooledDaemonTest<Daemon> {
protected:
    ClusterSetTestOf(const char* spool, const char* cm) : SpooledDaemonTest<Daemon>(spool), centralManager(cm) {}
    void SetUp() override
    {
        SpooledDaemonTest<Daemon>::SetUp();
        KvClusterAttribute::registerAllocator();
        this->d->useNegotiator(centralManager, 1);
        previous = KwConfig::this_cluster;
        KwConfig::this_cluster = &local;
    }
    void TearDown() override
    {
        SpooledDaemonTest<Daemon>::TearDown();
        KwConfig::this_cluster = previous;
    }
    const char* centralManager;
    KwCluster local;
    KwCluster* previous = nullptr;
};

class ClusterSetTest : public ClusterSetTestOf<PlainDaemon> {
protected:
    ClusterSetTest(const char* spool, const char* cm) : ClusterSetTestOf(spool, cm) {}
};

}  // namespace schedd_test

#endif
