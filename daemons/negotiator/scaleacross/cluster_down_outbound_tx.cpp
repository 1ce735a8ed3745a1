/*
 * Sends one ClusterFailure request over the transaction's stream and reads the acknowledgement
 * back on the same connection. The constructor fixes the request's contents and its route from
 * negotiator to schedd, and do_command runs the exchange, leaving its outcome in status.
 */
#include "scaleacross/cluster_down_outbound_tx.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

ClusterDownOutboundTx::ClusterDownOutboundTx(const string& cluster, const Vector<string>& steps)
    : OutboundTransAction(CMD_ClusterFailure, KW_SOCK_STREAM), _cluster_name(cluster), _step_ids(0, 5), _ack(-1)
{
    for (int i = 0; i < steps.size(); i++)
        _step_ids.insert(steps[i]);
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

void ClusterDownOutboundTx::do_command()
{
    static const char* const fn = "virtual void ClusterDownOutboundTx::do_command()";
    KwStream& s = *stream;
    const char* peer = peerName();
    status = s.route(_cluster_name);
    // Each step runs only while status is nonzero, so the first failure skips the rest and the
    // peer is not waited on for an answer.
    if (status)
        status = _step_ids.route(s);
    if (status)
        status = s.endofrecord(TRUE) ? 1 : 0;
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send ClusterDown command to schedd on %s\n", fn, peer);
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: Sent ClusterDown transaction for %s to %s.\n", fn, _cluster_name.chars(), peer);
    s.decode();
    // Reset on every run, so a repeated send cannot keep an earlier acknowledgement.
    _ack = -1;
    status = s.route(_ack);
    if (status)
        status = s.skiprecord();
    if (status)
        dprintfx(D_FULLDEBUG, 0, "%s: Received ack=%d from MachineDown for cluster %s\n", fn, _ack,
                 _cluster_name.chars());
    else
        dprintfx(D_ALWAYS, 0, "%s: Error receiving ClusterDown ack from %s\n", fn, peer);
}
