/*
 * Delivers one command record to another cluster and turns a refusal, or the end of all attempts,
 * into an answer for the waiting command. do_command is one attempt on one connection: it sends
 * the record and reads the ack. A failed attempt leaves status 0, and reInit decides between
 * sending again, moving this same object to the next inbound daemon, and giving up. retryCount and
 * scheddIndex carry that progress from one attempt to the next.
 */
#include "multicluster/remote_cmd_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "records/machine/kw_machine.h"

namespace {
const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;
}

// The machine pointers are copied into a list of this object's own, so the caller's vector may go
// away while attempts are pending. No reference is taken on the machines here.
RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* parms, const SimpleVector<KwMachine*>& schedds)
    : RemoteParmsOutboundTransaction(CMD_ScheddRemoteCmd, parms), retryCount(0), retryLimit(3), scheddIndex(0),
      inboundSchedds(0, 5)
{
    for (int i = 0; i < schedds.size(); i++) inboundSchedds.insert(schedds[i]);
}

RemoteCmdOutboundTransaction::~RemoteCmdOutboundTransaction() { inboundSchedds.clear(); }

string RemoteCmdOutboundTransaction::refusalText(int ack, const string& receiver)
{
    string text;
    if (ack == 2)
        dprintfToBuf(text, kMsg, 1, 133, "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                     "RemoteCmd", receiver.chars());
    else
        dprintfToBuf(text, kMsg, 56, 26, "%s2539-851 An error occurred processing the remote command in this cluster.\n",
                     "RemoteCmd: ");
    return text;
}

void RemoteCmdOutboundTransaction::answerCommand(const string& text)
{
    KvDaemon::theKvDaemon->sendCmdReturnData(cmdParms ? cmdParms->remoteParms : nullptr, 1, 1, -9, -2, text);
}

void RemoteCmdOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    Element* e = cmdParms;
    if (!(status = s.route(e))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdOutbound: Error sending endofrecord.\n");
        return;
    }
    s.decode();
    int ack = -1;
    status = s.route(ack);
    if (status) status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "(MUSTER)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
        status = 0;
        return;
    }
    if (ack == 0) return;
    dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound Schedd.\n",
             ack);
    // The refusing daemon is the one addressed now, not this one.
    string receiver = scheddIndex < inboundSchedds.size() ? inboundSchedds[scheddIndex]->name : string(peerName());
    string text = refusalText(ack, receiver);
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", "virtual void RemoteCmdOutboundTransaction::do_command()", text.chars());
    // status is still nonzero here, so a refusal counts as a finished attempt: the command gets
    // its answer and the remaining inbound daemons are not tried.
    answerCommand(text);
}

OutboundTransAction::_reinit_rc RemoteCmdOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc RemoteCmdOutboundTransaction::reInit(int)";
    // The argument is ignored in favour of retryCount. With retryLimit 3 the first three failures
    // resend; the fourth makes the count 4, which is also the number of attempts logged below.
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0,
             "(MUSTER)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. Giving up.\n",
             retryCount);
    // The increment comes first, so the search starts after the daemon that just failed. The count
    // is cleared before queueing to give the next daemon its full four attempts; once handed on,
    // this object is not touched here again.
    while (++scheddIndex < inboundSchedds.size()) {
        retryCount = 0;
        if (KvDaemon::theKvDaemon->queueRemoteCluster(inboundSchedds[scheddIndex], this)) return REINIT_HANDED_ON;
    }
    string cluster = cmdParms && cmdParms->remoteParms ? cmdParms->remoteParms->remoteCluster : string();
    string text;
    dprintfToBuf(text, kMsg, 56, 27, "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
                 "RemoteCmd: ", cluster.chars());
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
    answerCommand(text);
    return REINIT_GIVE_UP;
}
