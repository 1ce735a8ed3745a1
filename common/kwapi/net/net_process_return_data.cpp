// KwNetProcess: the answer road, the records that end in a command waiting
// on its host and port, whichever cluster that command runs in.
#include "kwapi/net/net_process.h"

#include <ctime>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/file/net_file.h"
#include "kwapi/spool/spool_file.h"
#include "kwapi/net/remote_return_data_outbound_transaction.h"
#include "records/command/return_data.h"
#include "records/job/job.h"
#include "records/job/remote_cmd_parms.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

// Routes answer records back to the command waiting for them, directly when it belongs to this
// cluster and otherwise through a job queue daemon. sendSubmitReturnData and sendCmdReturnData
// build a record from a job or from command parameters and pass it to sendReturnData, which picks
// the route and hands the record to a transaction. Each holds a reference to the record while it
// works. The two functions at the end are separate: they write executables and a user's file to an
// open stream.
void KwNetProcess::sendReturnData(ReturnData* r, const string& cluster, KwMachine* schedd)
{
    static const char* const fn = "void KwNetProcess::sendReturnData(ReturnData*, String, KwMachine*)";
    if (r == nullptr) return;
    r->get_ref(fn);
    // An answer needs a host and a port from 1 to 65535. Having none is treated as nobody waiting,
    // so it is logged only at debug level.
    if (r->desthostname.empty() || r->socketport <= 0 || r->socketport > 65535) {
        dprintfx(D_FULLDEBUG, 0, "(MUSTER) %s: no command waits for \"%s\" (host \"%s\", port %d).\n", fn,
                 r->messages.size() > 0 ? r->messages[0].chars() : "", r->desthostname.chars(), r->socketport);
        r->rel_ref(fn);
        return;
    }
    SimpleVector<KwMachine*> list;
    // The answer goes directly if no cluster is named, if the named one is ours, or if this
    // cluster has no name. With local cluster "west", an answer for "east" gets 0 and takes the
    // daemon route.
    int toCommand = cluster.empty() || isThisMyLocalCluster(cluster) || localClusterName().empty();
    if (toCommand) {
        Machine* m = Machine::get_machine(r->desthostname.chars());
        KwMachine* km = dynamic_cast<KwMachine*>(m);
        if (m) m->rel_ref(fn);   // the registry keeps the record
        // An unknown host leaves the list empty, and the answer is then dropped below.
        if (km) list.insert(km);
    } else if (schedd != nullptr) {
        list.insert(schedd);
    } else {
        string why;
        // With no daemon given, the configured daemons of the target cluster become the
        // candidates.
        if (getRemoteScheddList(cluster, list, &why) != 0)
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: no job queue daemon of cluster %s takes the answer: %s", fn,
                     cluster.chars(), why.chars());
    }
    // All three routes meet here; past this check list[0] exists, which the debug line below
    // relies on.
    if (list.size() == 0) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: the answer \"%s\" for %s port %d is dropped.\n", fn,
                 r->messages.size() > 0 ? r->messages[0].chars() : "", r->desthostname.chars(), r->socketport);
        r->rel_ref(fn);
        return;
    }
    RemoteReturnDataOutboundTransaction* t = new RemoteReturnDataOutboundTransaction(r, list, toCommand);
    dprintfx(D_FULLDEBUG, 0, "(MUSTER) %s: \"%s\" (rc %d, final %d) for %s port %d through %s.\n", fn,
             r->messages.size() > 0 ? r->messages[0].chars() : "", r->rc, r->flags, r->desthostname.chars(),
             r->socketport, list[0]->name.chars());
    t->queueOnCurrent();
    r->rel_ref(fn);
}

// Turns a daemon's host name into its machine record. An empty or unknown name gives null, so an
// answer for another cluster then falls back to that cluster's daemon list.
void KwNetProcess::sendReturnData(ReturnData* r, const string& cluster, const string& scheddHost)
{
    Machine* m = scheddHost.empty() ? nullptr : Machine::get_machine(scheddHost.chars());
    KwMachine* via = dynamic_cast<KwMachine*>(m);
    if (m) m->rel_ref("KwNetProcess::sendReturnData");   // the registry keeps the record
    sendReturnData(r, cluster, via);
}

// Reports on a submitted job. The reply port always comes from the job, but a job with
// transfer_request 1 is answered at the host and cluster of the command that moved it, not at the
// submitting host.
void KwNetProcess::sendSubmitReturnData(Job* job, int returnType, int dataType, int cmd, int rc, const string& text)
{
    if (job == nullptr) return;
    ClusterInfo* ci = job->clusterInfo();
    int moved = ci != nullptr && ci->transfer_request == 1;
    ReturnData* r = new ReturnData();
    r->get_ref("sendSubmitReturnData");
    r->rc = rc;
    r->type = dataType;
    r->cmd = cmd;
    r->flags = isFinalReturn(returnType, rc) ? 1 : 0;
    r->timestamp = static_cast<int>(time(nullptr));
    r->messages.insert(text);
    r->jobId = job->id();
    r->socketport = job->replyPort;
    r->desthostname = moved ? ci->cmd_host : job->submitHost();
    // Without cluster information the name stays empty, which sendReturnData takes as a command in
    // this cluster.
    string cluster = ci == nullptr ? string() : moved ? ci->cmd_cluster : ci->submitting_cluster;
    // Only the final answer of a moved job is relabelled as CMD_MoveJob and carries the daemon's
    // host; intermediate answers keep the caller's cmd.
    if (moved && r->flags) {
        r->cmd = CMD_MoveJob;
        r->scheddHost = ci->schedd_host;
    }
    sendReturnData(r, cluster);
    r->rel_ref("sendSubmitReturnData");
}

// Answers a command using the origin recorded in its parameters: host, port and cluster. A null p
// means there is no one to answer, and nothing is sent.
void KwNetProcess::sendCmdReturnData(RemoteCmdParms* p, int returnKind, int dataKind, int cmd, int rc,
                                     const string& text)
{
    if (p == nullptr) return;
    ReturnData* r = new ReturnData();
    r->get_ref("sendCmdReturnData");
    r->rc = rc;
    r->type = dataKind;
    r->cmd = cmd;
    r->flags = isFinalReturn(returnKind, rc) ? 1 : 0;
    r->timestamp = static_cast<int>(time(nullptr));
    r->messages.insert(text);
    r->desthostname = p->origHostName;
    r->socketport = p->socketPort;
    // An answer from this cluster to another goes through the job queue
    // daemon that forwarded the command.
    sendReturnData(r, p->origCluster, isThisMyLocalCluster(p->origCluster) ? string() : p->origSchedd);
    r->rel_ref("sendCmdReturnData");
}

// Returns 1 when every executable was sent and 0 at the first failure, by which time earlier files
// are already on the stream. A job with no executables sends nothing and returns 1.
int KwNetProcess::sendExecutablesFromSpool(KwStream& s, Job* job, const string& spoolDir)
{
    if (job == nullptr) return 0;
    for (int i = 0; i < job->executables.size(); i++) {
        // The index is part of the spool name, so each executable of the job is read from its own
        // file, in list order.
        string path = spoolExecName(spoolDir.chars(), job->jobqueue_key, i);
        string why;
        if (kw_send_file(s, path.chars(), nullptr, &why) != 0) {
            dprintfx(D_ALWAYS, 0, "sendExecutablesFromSpool: Cannot send %s: %s\n", path.chars(), why.chars());
            return 0;
        }
    }
    return 1;
}

// Turns the zero-for-success result of kw_send_file into 1 for sent and 0 for failed, like
// sendExecutablesFromSpool.
int KwNetProcess::sendUsersJCF(KwStream& s, const string& path)
{
    string why;
    if (kw_send_file(s, path.chars(), nullptr, &why) != 0) {
        dprintfx(D_ALWAYS, 0, "sendUsersJCF: Cannot send %s: %s\n", path.chars(), why.chars());
        return 0;
    }
    return 1;
}
