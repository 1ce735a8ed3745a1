/*
 * Relays a modify request to the central manager and turns its answer into return data for the
 * cluster the command came from. do_command sends the parameters through relayExchange and reads
 * the acknowledgement; when that or the reading of the details fails, it returns with answered
 * still 0. reInit then chooses between another try and giving up, in which case answerRelayGiveUp
 * is called for the origin. Both set answered once they have replied, so that no second reply
 * follows.
 */
#include "multicluster/modify_cmd_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "multicluster/user_cmd_outbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/command/return_data.h"
#include "records/job/remote_cmd_parms.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

// One array element of the answer into v; 0 when it cannot be read.
int read_vector(KwStream& s, GenericVector& v)
{
    // The decoded element is only a carrier: its values go into v and it is deallocated here. A
    // null element counts as a failed read.
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return 0;
    e->to_vector(v);
    e->deallocate();
    return 1;
}

}  // namespace

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(CmdParms* parms)
    : OutboundTransAction(CMD_ModifyJob, KW_SOCK_STREAM), cmdParms(parms), retryCount(0), retryLimit(RETRY_LIMIT),
      resultCode(0), flushed(0), answered(0)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    // Held until the destructor, because a resend needs the parameters again.
    if (cmdParms) cmdParms->get_ref("ModifyCmdOutboundTransaction");
}

ModifyCmdOutboundTransaction::~ModifyCmdOutboundTransaction()
{
    if (cmdParms) cmdParms->rel_ref("ModifyCmdOutboundTransaction");
    cmdParms = nullptr;
}

void ModifyCmdOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void ModifyCmdOutboundTransaction::do_command()";
    KwStream& s = *stream;
    resultCode = 0;
    dprintfx(0, D_MUSTER_HI, "(MUSTER)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    // Indexed by the nonzero result of relayExchange, 1 to 3; the empty first entry only fills
    // place 0.
    static const char* const failures[] = {"", "(MUSTER)ModifyCmdOutbound: Cannot send parameters to CM.\n",
                                           "(MUSTER)ModifyCmdOutbound: Error sending endofrecord.\n",
                                           "(MUSTER)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n"};
    int ack = -2;
    if (int failed = relayExchange(*this, cmdParms, ack, flushed)) {
        dprintfx(D_ALWAYS, 0, failures[failed]);
        resultCode = -1;
        return;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack);
    RemoteCmdParms* rp = cmdParms->remoteParms;
    ModifyReturnData* r = new ModifyReturnData();
    r->get_ref(fn);
    if (ack != 0) {
        resultCode = -2;
        // The per-step answer follows in a record of its own; the error
        // messages only from a central manager above protocol 149.
        int ok = read_vector(s, r->ints[0]) && read_vector(s, r->texts[0]);
        if (ok && remoteVersion() > 149) ok = read_vector(s, r->texts[1]);
        if (!ok) {
            resultCode = -1;
            status = 0;
            r->rel_ref(fn);
            return;
        }
        status = s.skiprecord();
    }
    r->flags = 1;
    // This is 0 for an acknowledgement of 0 and -2 for any other; a resultCode of -1 has already
    // returned above.
    r->rc = resultCode;
    r->cmd = CMD_RemoteCmd;
    r->type = 1;
    // Without remote parameters the reply is still built, with an empty host name and port -1.
    r->desthostname = rp ? rp->origHostName : string();
    r->socketport = rp ? rp->socketPort : -1;
    if (resultCode == 0) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 54, 13,
                     "The remote command has been sent to the central manager in cluster %s.\n",
                     rp ? rp->remoteCluster.chars() : "");
        r->messages.insert(text);
    } else {
        dprintfx(0, D_MUSTER_HI,
                 "(MUSTER)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. transaction_rc = %d\n",
                 resultCode);
    }
    KvDaemon::theKvDaemon->sendReturnData(r, rp ? rp->origCluster : string(), rp ? rp->origSchedd : string());
    r->rel_ref(fn);
    answered = 1;
}

OutboundTransAction::_reinit_rc ModifyCmdOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc ModifyCmdOutboundTransaction::reInit(int)";
    // A reply has gone out already, so nothing is left to retry.
    if (answered) return REINIT_GIVE_UP;
    retryCount++;
    // The count is raised first: with a limit of 3, calls 1 to 3 would resend and call 4 give up.
    // Once flushed is set, the next call gives up whatever the count.
    if (!flushed && retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "(MUSTER)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retryCount);
    answerRelayGiveUp(cmdParms ? cmdParms->remoteParms : nullptr, flushed, "modify", fn, -1);
    answered = 1;
    return REINIT_GIVE_UP;
}
