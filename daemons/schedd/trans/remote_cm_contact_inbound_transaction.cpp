/*
 * Decides whether the sender of a first contact is the central manager of the cluster it names,
 * and answers 1 or 0. An accepted contact updates the cluster's record before the reply is
 * written, so the marks stay even if the reply fails. A refusal changes no cluster but is still
 * answered.
 */
#include "trans/remote_cm_contact_inbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_cluster.h"
#include "trans/send_job_map_inbound_transaction.h"

namespace {
const char* const FN = "virtual void RemoteCMContactInboundTransaction::do_command()";
}

void RemoteCMContactInboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* peer = peerName();
    dprintfx(0, D_PERF_HI, "@@@ RemoteCMContact machine %s\n", peer);
    s.decode();
    status = s.route(_cluster_name) && s.route(_zero) && s.route(_empty) && s.route(_minus_one) && s.route(_kind);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving the contact of a central manager from %s.\n", FN, peer);
        return;
    }
    s.skiprecord();
    // Over TLS the sender is also the cluster whose certificate it showed.
    const int tls = s.identity().source() == Identity::TLS;
    // The certificate's cluster is compared only over TLS; on other connections the machine check
    // alone decides. A TLS sender that names cluster b while showing the certificate of cluster a
    // gets 0.
    _answer = isCentralManagerOf(_cluster_name, machine) && (!tls || s.peerCluster() == _cluster_name) ? 1 : 0;
    if (_answer) {
        dprintfx(D_FULLDEBUG, 0, "%s: First contact of the central manager of cluster %s on %s.\n", FN,
                 _cluster_name.chars(), peer);
        KwCluster* local = KwConfig::this_cluster;
        // When no remote cluster is found there is nothing to mark, and the answer stays 1.
        if (KwMCluster* c = local != nullptr ? local->getRemoteCluster(_cluster_name) : nullptr) {
            c->set_cluster_up(1);
            c->setFlagBits(KwMCluster::CM_CONTACT_KNOWN, KwMCluster::CM_CONTACT_KNOWN);
            c->rel_ref(FN);
        }
    } else
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "RemoteCMContact", peer, "the sender is not the central manager of the cluster named");
    s.encode();
    status = s.route(_answer);
    if (status)
        status = s.endofrecord(TRUE) ? 1 : 0;
}
