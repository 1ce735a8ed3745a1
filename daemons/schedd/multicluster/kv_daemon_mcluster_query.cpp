// The job queue daemon's answer to the multicluster query (141), and its
// handler.
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/kw_version.h"
#include "multicluster/query_cmd_outbound_transactions.h"
#include "records/machine/kw_cluster.h"

// Answers a query for the clusters known here with a count, that many cluster records and, for
// newer peers, the line built by mclusterVersionLine. do_command finishes reading the request,
// then passes the stream and the peer's version to queryMClusterCommand, which holds the
// configuration lock from the counting to the end of the sending.
string mclusterVersionLine()
{
    const KwCommandVersion& v = kw_command_version();
    string line;
    line.sprintf("%s  %s  %s  %s  %d\n", v.release, v.serviceLevel, v.buildDate, v.system, KW_PROTOCOL_VERSION);
    return line;
}

void KvDaemon::queryMClusterCommand(KwStream& s, int peerVersion)
{
    static const char* const fn = "void KvDaemon::queryMClusterCommand(KwStream&)";
    // A reread refills the cluster records in place: they are walked while
    // no reread can run.
    configReadLock(fn);
    KwCluster* cluster = KwConfig::this_cluster;
    KwMCluster* mc = cluster ? cluster->getMCluster() : nullptr;
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    // The member list holds this cluster too: it is sent once, first.
    auto listed = [&mc](Assoc* a) {
        return a->object && a->object != mc && !(a->object->flags & KwMCluster::NOT_IN_QUERY_ANSWER);
    };
    int count = 0;
    if (mc != nullptr) {
        // This cluster is 1 and each listed member adds 1: a list of this cluster, one flagged
        // NOT_IN_QUERY_ANSWER and one other gives 2. The peer is told the count first, so the
        // sending loop below must apply the same test under the same lock.
        count = 1;
        UiLink<Assoc>* cur = nullptr;
        while (Assoc* a = mc->memberClusters.associations.next(cur))
            if (listed(a)) count++;
    }
    string version = mclusterVersionLine();
    s.encode();
    int ok = s.route(count) && s.endofrecord(TRUE);
    if (!ok) dprintfx(D_ALWAYS, 0, "RES: KvDaemon::queryMCLusterCommand: Error sending ack\n");
    if (ok && count > 0) {
        mc->routeFastPath(s);
        UiLink<Assoc>* cur = nullptr;
        while (Assoc* a = mc->memberClusters.associations.next(cur))
            if (listed(a)) a->object->routeFastPath(s);
        // The version line is not part of the count. A peer at 131 gets none, one at 132 does.
        if (peerVersion > 131 && !s.route(version))
            dprintfx(D_ALWAYS, 0, "(MUSTER)%s:  Error sending Schedd version \n", fn);
    }
    // Reached after a failed count too: the record is closed, the reference from getMCluster given
    // back and the lock released whatever happened above.
    s.endofrecord(TRUE);
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    if (mc) mc->rel_ref("KwMCluster* KwCluster::getMCluster()");
    configUnlock(fn);
}

void QueryMClusterCmdInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ QueryMClusterCmd\n");
    KwStream& s = *stream;
    s.decode();
    s.skiprecord();
    KvDaemon::theKvDaemon->queryMClusterCommand(s, remoteVersion());
    status = 1;
}
