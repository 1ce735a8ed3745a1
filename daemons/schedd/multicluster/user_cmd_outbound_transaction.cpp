/*
 * Sends one command record to the central manager and turns the integer that comes back, or its
 * absence, into an answer for the origin cluster. do_command makes one attempt through
 * relayExchange and answers when an acknowledgement was read; otherwise it returns unanswered and
 * leaves the choice to reInit. There, flushed and answered, which keep their values from attempt
 * to attempt, decide between sending again and giving up. The free functions hold the exchange and
 * the answers without depending on this class.
 */
#include "multicluster/user_cmd_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "records/job/remote_cmd_parms.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

}  // namespace

int relayExchange(OutboundTransAction& t, CmdParms* parms, int& ack, int& flushed)
{
    KwStream& s = *t.stream;
    Element* e = parms;
    // A stream that had already failed, a null record and a failed route all count as step 1. The
    // status is forced to 0 because a null record would otherwise leave it looking good.
    if (!t.status || e == nullptr || !(t.status = s.route(static_cast<Element* const&>(e)))) {
        t.status = 0;
        return RELAY_RECORD;
    }
    if (!(t.status = s.endofrecord(TRUE))) return RELAY_END;
    flushed = 1;
    s.decode();
    // Set to -2 beforehand, so that an answer which never came cannot pass for 0 (taken) or -1
    // (refused).
    ack = -2;
    t.status = xdr_int(s.xdr(), &ack);
    // ack may already hold the value read when this fails, so callers use it only after
    // RELAY_DONE.
    if (t.status) t.status = s.skiprecord();
    return t.status ? RELAY_DONE : RELAY_ACK;
}

void answerRelay(RemoteCmdParms* rp, const string& text, const char* fn, int rc)
{
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
    KvDaemon::theKvDaemon->sendCmdReturnData(rp, 0, 1, CMD_RemoteCmd, rc, text);
}

string relayOutcomeUnknown(RemoteCmdParms* rp, const char* request, const char* target)
{
    string text;
    dprintfToBuf(text, kMsg, 56, 76,
                 "%1$sThe %2$s request reached the %3$s in cluster %4$s, but its answer was lost; whether it was "
                 "carried out is not known.\n",
                 "RemoteCmd: ", request, target, rp != nullptr ? rp->remoteCluster.chars() : "");
    return text;
}

void answerRelayGiveUp(RemoteCmdParms* rp, int reachedTarget, const char* request, const char* reInitName, int rc)
{
    string text;
    if (reachedTarget)
        text = relayOutcomeUnknown(rp, request, "central manager");
    else
        dprintfToBuf(text, kMsg, 56, 24, "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
                     "RemoteCmd: ", rp != nullptr ? rp->remoteCluster.chars() : "");
    answerRelay(rp, text, reInitName, rc);
}

UserCmdOutboundTransaction::UserCmdOutboundTransaction(int code, CmdParms* parms)
    : RemoteParmsOutboundTransaction(code, parms), retryCount(0), retryLimit(RETRY_LIMIT), flushed(0), answered(0)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

void UserCmdOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void UserCmdOutboundTransaction::do_command()";
    static const char* const failures[] = {"", "(MUSTER)UserCmdOutbound: Cannot send parameters to CM.\n",
                                           "(MUSTER)UserCmdOutbound: Error sending endofrecord.\n",
                                           "(MUSTER)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n"};
    int ack = -2;
    // The failed step is the index of its message; the empty slot 0 is RELAY_DONE and not logged.
    // answered stays 0, so reInit still owes the origin an outcome.
    if (int failed = relayExchange(*this, cmdParms, ack, flushed)) {
        dprintfx(D_ALWAYS, 0, failures[failed]);
        return;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    RemoteCmdParms* rp = cmdParms->remoteParms;
    string cluster = rp != nullptr ? rp->remoteCluster : string();
    string text;
    // The central manager's 0 took the request, -1 refused the user.
    int rc = ack == 0 ? 1 : ack == -1 ? -1 : 0;
    // An ack of -1 matches neither branch: the origin gets rc -1 with empty text. An ack of 5
    // gives rc 0 and a text that names the 5.
    if (rc == 1)
        dprintfToBuf(text, kMsg, 54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
                     cluster.chars());
    else if (rc == 0)
        dprintfToBuf(text, kMsg, 56, 77, "%1$sThe central manager in cluster %2$s did not accept the remote command (%3$d).\n",
                     "RemoteCmd: ", cluster.chars(), ack);
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. OrigHostName = "
             "%s, SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
             rp ? rp->origHostName.chars() : "", rp ? rp->socketPort : -1, rp ? rp->origCluster.chars() : "", 0);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: %s", fn, text.chars());
    KvDaemon::theKvDaemon->sendCmdReturnData(rp, 0, 1, CMD_RemoteCmd, rc, text);
    answered = 1;
}

OutboundTransAction::_reinit_rc UserCmdOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc UserCmdOutboundTransaction::reInit(int)";
    if (answered) return REINIT_GIVE_UP;
    retryCount++;
    // With a limit of 3, failures 1 to 3 that never flushed are sent again and the fourth gives
    // up, so four sends at most. After a flush the first failure already gives up.
    if (!flushed && retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "(MUSTER)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retryCount);
    // Any code other than priority or hold is reported as a cancel.
    const char* name = commandCode == CMD_Prio ? "priority" : commandCode == CMD_Hold ? "hold" : "cancel";
    answerRelayGiveUp(cmdParms ? cmdParms->remoteParms : nullptr, flushed, name, fn, -9);
    answered = 1;
    return REINIT_GIVE_UP;
}
