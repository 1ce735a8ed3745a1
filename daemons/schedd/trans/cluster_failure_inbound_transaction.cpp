/*
 * Reads a cluster name and a list of step ids, answers, and only then clears the cluster's up mark
 * and hands the list to a background thread. The list is on the heap because the thread may still
 * need it after this handler has returned. The handler deletes it on the paths where no thread was
 * started and does not touch it once one has.
 */
#include "trans/cluster_failure_inbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_cluster.h"

namespace {
const char* const FN = "virtual void ClusterFailureInboundTransaction::do_command()";
}

void ClusterFailureInboundTransaction::markDown(const string& clusterName)
{
    KwCluster* local = KwConfig::this_cluster;
    KwMCluster* c = local != nullptr ? local->getRemoteCluster(clusterName) : nullptr;
    // Nothing was referenced when no cluster matches, so there is nothing to release on this
    // return; a cluster that is found is released below.
    if (c == nullptr)
        return;
    c->set_cluster_up(0);
    c->rel_ref(FN);
}

void ClusterFailureInboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* cm = peerName();
    dprintfx(0, D_PERF_HI, "@@@ ClusterFailure\n");
    s.decode();
    Vector<string>* steps = new Vector<string>(0, 5);
    status = s.route(_cluster_name);
    if (status)
        status = steps->route(s);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving transaction from Central Manager on %s.\n", FN, cm);
        delete steps;
        return;
    }
    dprintfx(D_SCHEDD, 0, "%s: Received cluster name %s from Central Manager on %s.\n", FN, _cluster_name.chars(),
             cm);
    s.encode();
    int ack = 1;
    status = s.route(ack);
    if (status)
        status = s.endofrecord(TRUE) ? 1 : 0;
    // A lost acknowledgement is only logged. The request was read in full by then, so the mark is
    // still cleared and the steps are still vacated.
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement for cluster %s.\n", FN, _cluster_name.chars());
    markDown(_cluster_name);
    KvDaemon* d = KvDaemon::theKvDaemon;
    // Without a daemon object rc becomes -1 and takes the same path as a thread that failed to
    // start, so the list is deleted in both cases.
    int rc = d != nullptr ? d->startInBackground([steps] { KvDaemon::forceVacatesThread(steps); },
                                                 "KvDaemon::forceVacatesThread")
                          : -1;
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot start new thread to vacate steps. rc = %d.\n", FN, rc);
        delete steps;
    }
}
