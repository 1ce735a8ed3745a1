/*
 * Takes a command's record addressed to another cluster, replaces the requester it claims by the
 * one its connection carries, and passes it on. do_command decodes the record, has takeRequester
 * check and rewrite it, sends the ack and then looks up the inbound daemons of the target cluster.
 * The ack comes before that lookup, so a failure found later can reach the command only through
 * sendCmdReturnData. The sending itself is left to a RemoteCmdOutboundTransaction queued to one of
 * those daemons.
 */
#include "multicluster/remote_cmd_inbound_transaction.h"

#include "daemon/int_answer.h"
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "multicluster/remote_cmd_outbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;
const char* const kFn = "virtual void RemoteCmdInboundTransaction::do_command()";

KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

}  // namespace

// A lost ack is only logged: do_command goes on, and an accepted record is still forwarded.
void RemoteCmdInboundTransaction::sendAck(int ack)
{
    if (!send_int_answer(*stream, ack))
        dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
}

// Needs p->remoteParms to be set, which do_command checks first. Both refusals come before the
// first write, so a refused record is left unchanged.
int RemoteCmdInboundTransaction::takeRequester(CmdParms* p)
{
    KwStream& s = *stream;
    const Identity& who = s.identity();
    if (!who.valid() || who.userName()[0] == '\0') {
        dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdInbound: The request from %s carries no authenticated identity.\n",
                 peerName());
        return 0;
    }
    // The command waits on the machine it connects from; answers go there
    // and nowhere else.
    string host;
    if (KwNetProcess::peerIsLocal(s)) {
        host = daemon().hostName();
    } else {
        // The host recorded is the configured name that matched. MACHINE_LIST is searched before
        // CENTRAL_MANAGER_LIST, and the first match ends both loops.
        for (const char* list : {"MACHINE_LIST", "CENTRAL_MANAGER_LIST"}) {
            for (const std::string& n : ConfigStore::instance().get_list(list))
                if (daemon().peerIsHost(s, n.c_str())) {
                    host = n.c_str();
                    break;
                }
            if (!host.empty()) break;
        }
    }
    if (host.empty()) {
        dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdInbound: The request of %s comes from %s, which is no machine of this cluster.\n",
                 who.getIdentity(), peerName());
        return 0;
    }
    RemoteCmdParms* rp = p->remoteParms;
    // A mismatch is logged, not refused: a record claiming user id 501 on a connection of uid 502
    // goes on as 502. The log has to come before the assignments, which overwrite the claimed
    // values.
    if (!(p->userName == who.userName()) || p->userId != static_cast<int>(who.uid()) || !(rp->origHostName == host))
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER)RemoteCmdInbound: The request names user %s (%d) on %s; it is sent as %s (%d) on %s.\n",
                 p->userName.chars(), p->userId, rp->origHostName.chars(), who.userName(), static_cast<int>(who.uid()),
                 host.chars());
    p->userName = who.userName();
    p->userId = static_cast<int>(who.uid());
    rp->origHostName = host;
    rp->origCluster = localClusterName();
    return 1;
}

void RemoteCmdInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ RemoteCmd\n");
    s.decode();
    Element* e = nullptr;
    status = Element::route_decode(s, e);
    CmdParms* p = status ? dynamic_cast<CmdParms*>(e) : nullptr;
    if (p == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdInbound: Cannot receive command parameters.\n");
        // An element of another type decodes well but fails the cast. It is freed here, and
        // status, still nonzero in that case, is set to 0 below.
        if (e) e->deallocate();
        sendAck(-1);
        status = 0;
        return;
    }
    // Held to the end, because the return records below still read p->remoteParms after the record
    // was given to a transaction.
    p->get_ref(kFn);
    s.skiprecord();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) RemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
             static_cast<int>(p->sub_type()));
    // A record for this cluster, or one without a user or a host of this
    // cluster behind it, goes nowhere.
    if (p->remoteParms == nullptr || !takeRequester(p)) {
        if (p->remoteParms == nullptr)
            dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdInbound: The record from %s names no remote cluster; it is refused.\n",
                     peerName());
        sendAck(-1);
        p->rel_ref(kFn);
        return;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER)RemoteCmdInbound: send ack back to command process. ack = %d\n", 0);
    sendAck(0);
    RemoteCmdParms* rp = p->remoteParms;
    // Set before anything is queued, so the forwarded record names this daemon as its origin.
    rp->origSchedd = daemon().hostName();
    SimpleVector<KwMachine*> list;
    string why;
    if (getRemoteInboundScheddList(rp->remoteCluster, list, why) != 0) {
        daemon().sendCmdReturnData(rp, 1, 1, -9, -2, why);
    } else if (list.size() > 0) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER)RemoteCmdInbound: got remote inboundScheddList = %s.\n", list[0]->name.chars());
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER) RemoteCmdInboundTransaction::do_command: Create RemoteCmdOutboundTransaction to remote inbound Schedd.\n");
        RemoteCmdOutboundTransaction* t = new RemoteCmdOutboundTransaction(p, list);
        int queued = 0;
        // scheddIndex tells the transaction where its own failover starts: with three daemons and
        // the first not queued, it starts at 1 and can move on to 2. A try after a failed one uses
        // a new transaction, and none is made after the last entry.
        for (int i = 0; i < list.size() && !queued; i++) {
            t->scheddIndex = i;
            queued = daemon().queueRemoteCluster(list[i], t);
            if (!queued && i + 1 < list.size()) t = new RemoteCmdOutboundTransaction(p, list);
        }
        if (!queued) {
            string text;
            dprintfToBuf(text, kMsg, 56, 27, "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
                         "RemoteCmd: ", rp->remoteCluster.chars());
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, text.chars());
            daemon().sendCmdReturnData(rp, 1, 1, -9, -2, text);
        }
    } else {
        string text;
        dprintfToBuf(text, kMsg, 1, 134, "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                     "RemoteCmd", rp->remoteCluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, text.chars());
        daemon().sendCmdReturnData(rp, 1, 1, -9, -2, text);
    }
    p->rel_ref(kFn);
}
