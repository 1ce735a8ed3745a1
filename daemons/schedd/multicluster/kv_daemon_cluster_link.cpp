// KvDaemon: its end of the link between clusters: the TLS security of a
// gateway machine, and the listeners the daemons of other clusters
// connect to.
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/auth/ssl_security.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

void KvDaemon::setUpMulticlusterSecurity()
{
    static const char* const fn = "virtual void KvDaemon::init_params()";
    KwCluster* cluster = KwConfig::this_cluster;
    if (cluster == nullptr || !cluster->multiclusterIndicator) return;
    KwMCluster* local = cluster->getMCluster();
    if (local == nullptr) return;
    Machine* m = Machine::get_machine(hostName());
    KwMachine* self = dynamic_cast<KwMachine*>(m);
    if (m) m->rel_ref(fn);
    if (local->ssl == 1 && self != nullptr && self->amIGatewayMachine()) {
        // A reread whose keys cannot be read keeps the ones in force.
        const int fresh = sslSecurity == nullptr;
        string why;
        if (makeClusterLinkSecurity(local, why) != 0) {
            if (fresh) {
                dprintfx(D_ALWAYS, 0, "%s: The SSL security environment cannot be set up: %s.\n", fn, why.chars());
                dprintfx(D_ALWAYS, 0,
                         "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be "
                         "disabled.\n",
                         fn);
                sendSslFailureMail();
                cluster->multiclusterIndicator = 0;
            } else {
                dprintfx(D_ALWAYS, 0, "%s: The SSL keys cannot be read again (%s); the keys in force are kept.\n",
                         fn, why.chars());
            }
        }
    }
    local->rel_ref(fn);
}

void KvDaemon::startClusterListeners()
{
    if (sslSecurity != nullptr) {
        KwCluster* cluster = KwConfig::this_cluster;
        KwMCluster* local = cluster ? cluster->getMCluster() : nullptr;
        int port = local ? local->secure_schedd_port : 9607;
        if (local) local->rel_ref("void KvDaemon::startClusterListeners()");
        if (startSslConnectionThread(port) != 0)
            dprintfx(D_ALWAYS, 0, "%s: The TLS listener on port %d could not be started.\n", myName(), port);
    }
    // The daemons of clusters that share this one's MUNGE key connect to
    // the stanza's inbound port; when it is not the stream port, a
    // listener of its own serves it.
    KwCluster* cluster = KwConfig::this_cluster;
    KwMCluster* local = cluster && cluster->multiclusterIndicator ? cluster->getMCluster() : nullptr;
    if (local == nullptr) return;
    int inbound = local->inbound_schedd_port;
    local->rel_ref("void KvDaemon::startClusterListeners()");
    if (inbound <= 0 || inbound == boundStreamPort() || inboundListener.state == 1) return;
    inboundListener.port = inbound;
    inboundListener.address = listenAddress();
    if (startStreamConnectionThread(&inboundListener) != 0)
        dprintfx(D_ALWAYS, 0, "%s: The listener for other clusters on port %d could not be started.\n", myName(),
                 inbound);
}
