#include "multicluster/schedd_remote_cmd_inbound_transaction.h"

#include <cstdlib>

#include "daemon/int_answer.h"
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kw_user.h"
#include "multicluster/ckpt_cmd_outbound_transaction.h"
#include "multicluster/modify_cmd_outbound_transaction.h"
#include "multicluster/query_cmd_outbound_transactions.h"
#include "multicluster/query_debug_header.h"
#include "multicluster/user_cmd_outbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"
#include "records/command/return_data.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;
const char* const kFn = "virtual void ScheddRemoteCmdInboundTransaction::do_command()";

KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

std::string mapperProgram() { return ConfigStore::instance().get_string("CLUSTER_USER_MAPPER"); }

// A user of this machine's database that is not root: 1 with its uid.
int ordinaryUser(const string& name, int& uid)
{
    if (name.empty() || name == "root") return 0;
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    int found = getpwnam_kw(name.chars(), &pw, &buf, &size) == 0;
    if (found) uid = static_cast<int>(pw.pw_uid);
    std::free(buf);
    return found && uid != 0;
}

}  // namespace

void ScheddRemoteCmdInboundTransaction::sendAck(int ack)
{
    if (!send_int_answer(*stream, ack))
        dprintfx(D_ALWAYS, 0, ack == 0 ? "(MUSTER) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n"
                                       : "(MUSTER)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
}

void ScheddRemoteCmdInboundTransaction::answer(CmdParms* p, int rc, const string& text)
{
    daemon().sendCmdReturnData(p->remoteParms, 0, 1, CMD_RemoteCmd, rc, text);
}

KwMachine* ScheddRemoteCmdInboundTransaction::machineOf(const string& host)
{
    if (host.empty()) return nullptr;
    Machine* m = Machine::get_machine(host.chars());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    if (m) m->rel_ref("ScheddRemoteCmdInboundTransaction::machineOf");   // the registry keeps it
    return km;
}

SimpleVector<string>* ScheddRemoteCmdInboundTransaction::userListOf(CmdParms* p)
{
    if (KwCancelParms* c = dynamic_cast<KwCancelParms*>(p)) return &c->userList;
    if (KwHoldParms* h = dynamic_cast<KwHoldParms*>(p)) return &h->userList;
    if (QueryParms* q = dynamic_cast<QueryParms*>(p)) return &q->list(QueryParms::USERS);
    return nullptr;
}

SimpleVector<string>* ScheddRemoteCmdInboundTransaction::hostListOf(CmdParms* p)
{
    if (KwCancelParms* c = dynamic_cast<KwCancelParms*>(p)) return &c->hostList;
    if (KwHoldParms* h = dynamic_cast<KwHoldParms*>(p)) return &h->hostList;
    if (QueryParms* q = dynamic_cast<QueryParms*>(p)) return &q->list(QueryParms::HOSTS);
    return nullptr;
}

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms* p)
{
    static const char* const fn = "int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms*)";
    RemoteCmdParms* rp = p->remoteParms;
    std::string program = mapperProgram();
    string mapped;
    int rc = 0;
    if (program.empty()) {
        mapped = p->userName;
    } else {
        string message;
        rc = daemon().userMapperProcess(p->userName, rp->origCluster, mapped, message);
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user name is %s, message is %s, rc = %d\n",
                 p->userName.chars(), mapped.chars(), message.chars(), rc);
    }
    string text;
    if (static_cast<unsigned int>(rc) <= 1) {
        // Nobody of another cluster acts here as root.
        int uid = -1;
        if (ordinaryUser(mapped, uid)) {
            p->userName = mapped;
            p->userId = uid;
            return 0;
        }
        dprintfToBuf(text, kMsg, 56, 22, "%s2539-847 The mapped user name %s is not a valid user in cluster %s. The user mapping failed.\n",
                     "", mapped.chars(), rp->remoteCluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
    }
    dprintfx(D_ALWAYS, 0,
             "(MUSTER)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             rp->origHostName.chars(), rp->socketPort, rp->origCluster.chars());
    if (text.empty()) {
        dprintfToBuf(text, kMsg, 56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n", "RemoteCmd: ",
                     program.c_str(), rc);
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
    }
    answer(p, -9, text);
    return -1;
}

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms* p)
{
    static const char* const fn = "int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms*)";
    if (mapperProgram().empty()) return 0;
    RemoteCmdParms* rp = p->remoteParms;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is %d\n",
             static_cast<int>(p->sub_type()));
    SimpleVector<string>* list = userListOf(p);
    SimpleVector<string> copy(0, 5);
    if (list)
        for (int i = 0; i < list->size(); i++) copy.insert((*list)[i]);
    int rc = list ? 0 : -1;
    for (int i = 0; i < copy.size(); i++) {
        string mapped, message;
        rc = daemon().userMapperProcess(copy[i], rp->origCluster, mapped, message);
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, mapped user name is %s, message is %s, rc = %d\n",
                 copy[i].chars(), mapped.chars(), message.chars(), rc);
        if (rc == -1) break;
        copy[i] = mapped;
    }
    if (static_cast<unsigned int>(rc) <= 1) {
        list->clear();
        for (int i = 0; i < copy.size(); i++) list->insert(copy[i]);
        return 0;
    }
    dprintfx(D_ALWAYS, 0,
             "(MUSTER)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper failed, send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             rp->origHostName.chars(), rp->socketPort, rp->origCluster.chars());
    string text;
    dprintfToBuf(text, kMsg, 56, 23, "%s2539-848 The user list mapper failed in cluster %s.\n", "RemoteCmd: ",
                 rp->remoteCluster.chars());
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
    answer(p, -9, text);
    return -1;
}

void ScheddRemoteCmdInboundTransaction::whyNotRunning(QueryParms* q, const string& route)
{
    RemoteCmdParms* rp = q->remoteParms;
    string args;
    for (int l : {static_cast<int>(QueryParms::JOBS), static_cast<int>(QueryParms::STEPS)}) {
        SimpleVector<string>& v = q->list(l);
        for (int i = 0; i < v.size(); i++) {
            args += v[i];
            args += " ";
        }
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: kwq -s %s\n", route.chars(),
             args.chars());
    string output;
    int rc = daemon().kwqsProcess(args, rp->remoteCluster, output);
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send kwq -s output to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             rp->origHostName.chars(), rp->socketPort, rp->origCluster.chars());
    answer(q, rc, output);
}

void ScheddRemoteCmdInboundTransaction::mclusterHostUnknown(QueryParms* q, const string& route)
{
    RemoteCmdParms* rp = q->remoteParms;
    QMclusterReturnData* r = new QMclusterReturnData();
    r->get_ref(kFn);
    string text;
    text.sprintf("%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found in cluster %s.\n",
                 route.chars(), rp->targetSchedd.chars(), rp->remoteCluster.chars());
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, text.chars());
    r->flags = 1;
    r->rc = -3;
    r->messages.insert(text);
    r->desthostname = rp->origHostName;
    r->socketport = rp->socketPort;
    daemon().sendReturnData(r, rp->origCluster, rp->origSchedd);
    r->rel_ref(kFn);
}

int ScheddRemoteCmdInboundTransaction::dispatch(CmdParms* p)
{
    RemoteCmdParms* rp = p->remoteParms;
    KvDaemon& d = daemon();
    switch (static_cast<int>(p->sub_type())) {
    case KWT_PRIO_PARMS:
        dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for prio request.\n");
        d.queueNegotiator(new UserCmdOutboundTransaction(CMD_Prio, p));
        return 1;
    case KWT_CANCEL_PARMS:
    case KWT_HOLD_PARMS: {
        int cancel = p->sub_type() == KWT_CANCEL_PARMS;
        SimpleVector<string>* hosts = hostListOf(p);
        for (int i = 0; i < hosts->size(); i++) (*hosts)[i] = adjustHostName((*hosts)[i].chars()).c_str();
        if (RemoteCmdUserListMapper(p) != 0) return 0;
        dprintfx(0, D_MUSTER_HI, cancel ? "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for cancel request.\n"
                                        : "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for hold request.\n");
        d.queueNegotiator(new UserCmdOutboundTransaction(cancel ? CMD_Remove : CMD_Hold, p));
        return 1;
    }
    case KWT_MODIFY_PARMS:
        dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM for modify request.\n");
        d.queueNegotiator(new ModifyCmdOutboundTransaction(p));
        return 1;
    case KWT_CKPT_PARMS: {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for checkpoint request.\n");
        rp->remoteSchedd = d.hostName();
        KwMachine* m = machineOf(rp->targetSchedd);
        CkptParms* order = dynamic_cast<CkptParms*>(p);
        if (m != nullptr && order != nullptr && isHostOfThisCluster(rp->targetSchedd.chars())) {
            dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
            d.queueInCluster(m, new CkptCmdOutboundTransaction(order));
            return 1;
        }
        dprintfx(D_ALWAYS, 0, "(MUSTER)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                 rp->origHostName.chars(), rp->socketPort, rp->origCluster.chars());
        string text;
        dprintfToBuf(text, kMsg, 56, 21, "%s2539-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                     "RemoteCmd: ", rp->remoteCluster.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, text.chars());
        answer(p, -9, text);
        return 0;
    }
    case KWT_QUERY_PARMS:
        break;
    default:
        dprintfx(D_ALWAYS, 0, "(MUSTER)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n",
                 static_cast<int>(p->sub_type()));
        return 0;
    }

    QueryParms* q = static_cast<QueryParms*>(p);
    SimpleVector<string>& hosts = q->list(QueryParms::HOSTS);
    for (int i = 0; i < hosts.size(); i++) hosts[i] = adjustHostName(hosts[i].chars()).c_str();
    if (rp->origCmd == CMD_QueryJobs && RemoteCmdUserListMapper(p) != 0) return 0;
    rp->remoteSchedd = d.hostName();
    string route = makeQueryDebugHeader(rp);
    switch (rp->origCmd) {
    case CMD_QueryClusters:
        dprintfx(0, D_MUSTER_HI, "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending QueryClustersCmdOutboundTransaction to CM for status request.\n",
                 route.chars());
        d.queueNegotiator(new QueryClustersCmdOutboundTransaction(q));
        return 1;
    case CMD_QueryMachines:
        dprintfx(0, D_MUSTER_HI, "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending QueryMachinesCmdOutboundTransaction to CM for status request.\n",
                 route.chars());
        d.queueNegotiator(new QueryMachinesCmdOutboundTransaction(q));
        return 1;
    case CMD_QueryClasses:
        dprintfx(0, D_MUSTER_HI, "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending QueryClassesCmdOutboundTransaction to CM.\n",
                 route.chars());
        d.queueNegotiator(new QueryClassesCmdOutboundTransaction(q));
        return 1;
    case CMD_QueryHexaspanOne:
        dprintfx(0, D_MUSTER_HI, "%s:ScheddRemoteCmdInbound::do_command: QueryQxCmd: Sending QueryQxCmdOutboundTransaction to CM for status request.\n",
                 route.chars());
        d.queueNegotiator(new QueryQxCmdOutboundTransaction(q));
        return 1;
    case CMD_QueryMClusterCmd: {
        string host = rp->targetSchedd.empty() ? string(d.hostName()) : rp->targetSchedd;
        KwMachine* m = isHostOfThisCluster(host.chars()) || rp->targetSchedd.empty() ? machineOf(host) : nullptr;
        if (m == nullptr) {
            mclusterHostUnknown(q, route);
            return 0;
        }
        dprintfx(0, D_MUSTER_HI, "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending QueryMClusterCmdOutboundTransaction to Schedd for status request.\n",
                 route.chars());
        d.queueInCluster(m, new QueryMClusterCmdOutboundTransaction(q));
        return 1;
    }
    case CMD_QueryJobs: {
        if (q->queryFlags & 4096) {
            whyNotRunning(q, route);
            return 0;
        }
        if (rp->targetSchedd.empty()) {
            dprintfx(0, D_MUSTER_HI, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to CM.\n",
                     route.chars());
            d.queueNegotiator(new QueryRemoteJobOutboundTransaction(q));
            return 1;
        }
        KwMachine* m = isHostOfThisCluster(rp->targetSchedd.chars()) ? machineOf(rp->targetSchedd) : nullptr;
        if (m == nullptr) {
            // Answered as the multicluster query answers a host it does not know.
            string text;
            text.sprintf("%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be found in cluster %s.\n",
                         route.chars(), rp->targetSchedd.chars(), rp->remoteCluster.chars());
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", kFn, text.chars());
            answer(p, -3, text);
            return 0;
        }
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                 route.chars(), m->name.chars());
        d.queueInCluster(m, new QueryRemoteJobOutboundTransaction(q));
        return 1;
    }
    default:
        dprintfx(D_ALWAYS, 0, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n", route.chars());
        return 0;
    }
}

void ScheddRemoteCmdInboundTransaction::do_command()
{
    KwStream& s = *stream;
    dprintfx(0, D_PERF_HI, "@@@ ScheddRemoteCmd\n");
    s.decode();
    Element* e = nullptr;
    status = Element::route_decode(s, e);
    CmdParms* p = status ? dynamic_cast<CmdParms*>(e) : nullptr;
    if (p == nullptr || p->remoteParms == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        if (p) {
            p->get_ref(kFn);
            p->rel_ref(kFn);
        } else if (e) {
            e->deallocate();
        }
        sendAck(-1);
        status = 0;
        return;
    }
    p->get_ref(kFn);
    s.skiprecord();
    RemoteCmdParms* rp = p->remoteParms;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
             static_cast<int>(p->sub_type()));
    // The origin is the cluster the connection authenticated, never the
    // name the record carries.
    string peer = s.peerCluster();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's cluster %s.\n",
             peer.chars());
    KwMachine* self = machineOf(string(daemon().hostName()));
    int inbound = !peer.empty() && self != nullptr && self->amIInboundMachine(peer);
    if (inbound && !(rp->origCluster == peer)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ScheddRemoteCmdInbound: The command from %s of cluster %s names cluster %s as its origin; it is refused.\n",
                 peerName(), peer.chars(), rp->origCluster.chars());
        inbound = 0;
    }
    if (!inbound) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command from cluster %s\n",
                 daemon().hostName(), peer.chars());
        sendAck(2);
        p->rel_ref(kFn);
        return;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
    sendAck(0);
    if (RemoteCmdUserMapper(p) == 0) dispatch(p);
    // A relay that took the record holds its own reference on it.
    p->rel_ref(kFn);
}
