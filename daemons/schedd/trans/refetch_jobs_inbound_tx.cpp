/*
 * Has the central managers of other clusters fetch this daemon's jobs again by queuing a reset to
 * each cluster that qualifies. do_command reads the flag and any names, passes them to refetch and
 * then replies, so the acknowledgement says that the request was handled, not that a reset was
 * delivered. refetch walks the member clusters and passes over this cluster itself. Without a
 * multicluster it queues nothing, and the request is still acknowledged.
 */
#include "trans/refetch_jobs_inbound_tx.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_cluster.h"
#include "trans/job_arrived_outbound_transaction.h"

namespace {

const char* const FN = "virtual void RefetchJobsInboundTx::do_command()";

void queueReset(KwMCluster* c)
{
    dprintfx(0, D_MUSTER_HI, "%s: Queuing reset to cluster %s.\n", FN, c->name.chars());
    c->queueCM(new ResetCMOutboundTransaction(CMD_RemoteScheddReset));
}

bool named(const Vector<string>& names, const string& n)
{
    for (int i = 0; i < names.size(); i++)
        if (names[i] == n)
            return true;
    return false;
}

}  // namespace

void RefetchJobsInboundTx::refetch(int all, const Vector<string>& names)
{
    KwCluster* local = KwConfig::this_cluster;
    KwMCluster* self = local != nullptr ? local->getMCluster() : nullptr;
    if (self == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "%s: Multi-cluster environment is not configured.\n", FN);
        return;
    }
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    UiList<Assoc>::cursor_t cur = nullptr;
    while (Assoc* a = self->memberClusters.associations.next(cur)) {
        KwMCluster* c = a->object;
        if (c == self)
            continue;
        if (!all) {
            if (!named(names, c->name))
                continue;
            // Marking the cluster up comes first because the test below needs that flag. A cluster
            // whose contact is not yet known gets no reset in this pass.
            if (c->set_cluster_up(1))
                local->requestRemoteCMContact(c);
            if (c->flagIsSet(KwMCluster::CLUSTER_UP) && c->flagIsSet(KwMCluster::CM_CONTACT_KNOWN))
                queueReset(c);
        } else if (c->flagIsSet(KwMCluster::SCALE_ACROSS_LOCAL) && c->flagIsSet(KwMCluster::CLUSTER_UP) &&
                   c->flagIsSet(KwMCluster::CM_CONTACT_KNOWN)) {
            queueReset(c);
        }
    }
    // Gives back the reference from getMCluster; the early return above has none to release.
    self->rel_ref(FN);
}

void RefetchJobsInboundTx::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ RefetchJobsTx\n");
    s.decode();
    int listed = 0;
    Vector<string> names(0, 5);
    // The names follow only a 1. Any other nonzero value leaves the list empty, so that no cluster
    // matches.
    status = s.route(listed);
    if (status && listed == 1)
        status = names.route(s);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Error encountered receiving cluster list.\n", FN);
        return;
    }
    refetch(listed == 0, names);
    s.encode();
    int ack = 1;
    status = s.route(ack);
    if (status)
        status = s.endofrecord(TRUE) ? 1 : 0;
}
