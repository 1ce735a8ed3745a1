// KwNetProcess: the link to the job queue daemons of other clusters (the
// cross-cluster queues, plain or TLS, and the TLS listener), and the
// in-cluster and local queues beside them.
#include "kwapi/net/net_process.h"

#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/identity.h"
#include "kwapi/auth/ssl_file_desc.h"
#include "kwapi/auth/ssl_security.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"

// Queues transactions for job queue daemons in other clusters, in this cluster and on this host,
// and sets up the TLS that cross-cluster traffic may need. makeClusterLinkSecurity has to succeed
// before the TLS listener can start or a TLS queue can be made, since both depend on the shared
// sslSecurity pointer. Remote and local queues are created on first use, kept in one ClusterLink
// and looked up under its mutex, while in-cluster transactions go through the machine object's own
// queueing. endClusterLink takes the whole arrangement down.
struct KwNetProcess::ClusterLink {
    // Guards both the remote map and the local pointer, so two threads cannot each create a queue
    // for the same destination.
    std::mutex mtx;
    // Cross-cluster queues by "host port tls".
    std::map<std::string, MachineQueue*> remote;
    MachineQueue* local = nullptr;

    ~ClusterLink()
    {
        // Every remote queue is told to shut down before the first reference is dropped, so none
        // keeps running normally while others are being released.
        for (auto& q : remote) q.second->beginShutdown();
        for (auto& q : remote) q.second->rel_ref("KwNetProcess::ClusterLink");
        if (local) local->rel_ref("KwNetProcess::ClusterLink");
    }
};

KwNetProcess::ClusterLink& KwNetProcess::link()
{
    // call_once lets concurrent first callers share a single ClusterLink.
    std::call_once(clusterLinkMade, [this] { clusterLink = new ClusterLink(); });
    return *clusterLink;
}

// Returns 0 when TLS is ready and -1 with the reason in why. If a security object already exists,
// only its keys are read again; the cipher list and library path of the stanza are not applied a
// second time.
int KwNetProcess::makeClusterLinkSecurity(KwMCluster* local, string& why)
{
    if (local == nullptr) {
        why = "this cluster has no cluster stanza";
        return -1;
    }
    if (SslSecurity* in = sslSecurity.load()) {
        if (in->readKeys() == 0) return 0;
        why = in->lastError();
        return -1;
    }
    SslSecurity* s = new SslSecurity();
    if (s->initializeSsl(local->sslCipherList.chars(), local->sslLibraryPath.chars()) != 0) {
        why = s->lastError();
        delete s;
        return -1;
    }
    // Only one is ever published: a caller that comes second keeps the
    // first and drops its own.
    SslSecurity* none = nullptr;
    if (!sslSecurity.compare_exchange_strong(none, s)) delete s;
    return 0;
}

int KwNetProcess::startSslConnectionThread(int port)
{
    // Without a published security object there is nothing to accept TLS with, so the listener is
    // refused.
    if (sslSecurity == nullptr) return -1;
    sslListener.port = port;
    sslListener.address = listenAddress();
    int rc = startTlsConnectionThread(&sslListener);
    if (rc == 0)
        dprintfx(D_ALWAYS, 0, "%s: TLS listener for the daemons of other clusters on port %d.\n", myName(),
                 sslListener.port);
    return rc;
}

// Falls back to the base class while no security object is published. Otherwise accept fills in
// cluster, which then goes into the identity, so who is set only after a successful accept.
FileDesc* KwNetProcess::acceptTls(int fd, int timeoutMs, Identity& who, string& cluster, string& why)
{
    SslSecurity* sec = sslSecurity.load();
    if (sec == nullptr) return NetProcess::acceptTls(fd, timeoutMs, who, cluster, why);
    SslFileDesc* s = sec->accept(fd, timeoutMs, cluster, why);
    if (s == nullptr) return nullptr;
    // A daemon of that cluster: its requests are served as a daemon's,
    // and only those the REMOTE_CLUSTER peer rule admits.
    who.set(Identity::TLS, 0, 0, "root", cluster.chars());
    return s;
}

// Returns 0 when the transaction is not queued, otherwise what enQueue returns. The queue is
// chosen by host, port and TLS use, and is created if there is none yet.
int KwNetProcess::queueRemoteCluster(KwMachine* m, OutboundTransAction* t)
{
    static const char* const fn = "int KwNetProcess::queueRemoteCluster(KwMachine*, OutboundTransAction*)";
    if (m == nullptr || t == nullptr) {
        if (t) {
            // Taking and releasing a reference disposes of a transaction that nobody else holds;
            // the other refusal paths do the same.
            t->get_ref(fn);
            t->rel_ref(fn);
        }
        return 0;
    }
    KwMCluster* c = remoteClusterOfHost(m->name.chars());
    string why;
    int useTls = c && c->ssl;
    SslSecurity* sec = sslSecurity.load();
    if (c == nullptr) why.sprintf("%s is no host of a configured remote cluster", m->name.chars());
    else if (useTls && sec == nullptr)
        why.sprintf("cluster %s takes TLS connections only, and TLS is not set up here", c->name.chars());
    // A non-empty why is the refusal flag: it is set for an unknown host, or for a TLS cluster
    // when no security object exists.
    if (!why.empty()) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: transaction %d to %s is not queued: %s.\n", fn, t->getCommandCode(),
                 m->name.chars(), why.chars());
        if (c) c->rel_ref("std::vector<KwMCluster*> KwMCluster::allRegistered()");
        t->get_ref(fn);
        t->rel_ref(fn);
        return 0;
    }
    int port = c->scheddPortFor(useTls);
    // The name is copied because the cluster record is released on the next line, while the
    // connector needs the name for later connections.
    std::string cluster = c->name.chars();
    c->rel_ref("std::vector<KwMCluster*> KwMCluster::allRegistered()");
    // For example, host nodeA with port 9700 and TLS gives "nodeA 9700 tls"; the same host without
    // TLS gets a separate queue.
    std::string key = std::string(m->name.chars()) + " " + std::to_string(port) + (useTls ? " tls" : " plain");
    MachineQueue* q = nullptr;
    {
        ClusterLink& l = link();
        std::lock_guard<std::mutex> g(l.mtx);
        auto it = l.remote.find(key);
        if (it != l.remote.end()) {
            q = it->second;
        } else {
            q = new MachineQueue(MachineQueue::STREAM_QUEUE, m->name.chars(), "", port);
            q->setQueueParameters("RemoteSchedd", port, KW_SOCK_STREAM);
            if (useTls) {
                // The connector keeps the raw security pointer, which is why endClusterLink drops
                // the queues before it deletes that object. It is installed before the queue
                // enters the map, so no other thread can find a TLS queue without it.
                q->setConnector([sec, cluster](int fd, int timeoutMs, string& reason) -> FileDesc* {
                    return sec->connect(fd, cluster.c_str(), timeoutMs, reason);
                });
            }
            l.remote[key] = q;
        }
        // This reference is taken under the lock and keeps the queue alive through enQueue, which
        // runs after the mutex is released.
        q->get_ref(fn);
    }
    int rc = q->enQueue(t, m);
    q->rel_ref(fn);
    return rc;
}

int KwNetProcess::queueInCluster(KwMachine* m, OutboundTransAction* t)
{
    if (m == nullptr) {
        t->get_ref("int KwNetProcess::queueInCluster(KwMachine*, OutboundTransAction*)");
        t->rel_ref("int KwNetProcess::queueInCluster(KwMachine*, OutboundTransAction*)");
        return 0;
    }
    // The port is looked up on each call, with 9605 used when SCHEDD_STREAM_PORT is not
    // configured.
    int port = ConfigStore::instance().get_int("SCHEDD_STREAM_PORT", 9605);
    return m->queueTransaction("Schedd", port, t, KW_SOCK_STREAM, 0);
}

int KwNetProcess::queueLocal(OutboundTransAction* t)
{
    MachineQueue* q = nullptr;
    {
        ClusterLink& l = link();
        std::lock_guard<std::mutex> g(l.mtx);
        if (l.local == nullptr) l.local = new MachineQueue(hostName());
        q = l.local;
        q->get_ref("int KwNetProcess::queueLocal(OutboundTransAction*)");
    }
    // The lookup may yield null, which is passed on to enQueue as it is; hence the check before
    // the release.
    Machine* self = Machine::get_machine(hostName());
    int rc = q->enQueue(t, self);
    if (self) self->rel_ref("int KwNetProcess::queueLocal(OutboundTransAction*)");
    q->rel_ref("int KwNetProcess::queueLocal(OutboundTransAction*)");
    return rc;
}

// The order matters: the listener stops first because accepting uses sslSecurity, then the queues
// go, and the security object last. The exchange leaves a null pointer behind, so later readers
// see that TLS is not set up.
void KwNetProcess::endClusterLink()
{
    if (sslListener.state == 1) stopListeners();
    delete clusterLink;
    clusterLink = nullptr;
    delete sslSecurity.exchange(nullptr);
}
