#include "multicluster/ckpt_cmd_outbound_transaction.h"

#include <cerrno>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "multicluster/user_cmd_outbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/job/remote_cmd_parms.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

}  // namespace

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CkptParms* parms)
    : OutboundTransAction(CMD_CkptOrder, KW_SOCK_STREAM), cmdParms(parms), retryCount(0), retryLimit(RETRY_LIMIT),
      resultCode(0), flushed(0), answered(0)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_SCHEDD;
    if (cmdParms == nullptr) return;
    cmdParms->get_ref("CkptCmdOutboundTransaction");
    cmdParms->transactionCode = CMD_CkptOrder;
    enCryptData(cmdParms, cmdParms->encryptedData);
}

CkptCmdOutboundTransaction::~CkptCmdOutboundTransaction()
{
    if (cmdParms) cmdParms->rel_ref("CkptCmdOutboundTransaction");
    cmdParms = nullptr;
}

void CkptCmdOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void CkptCmdOutboundTransaction::do_command()";
    resultCode = 0;
    const char* step = cmdParms ? cmdParms->stepId.chars() : "";
    dprintfx(0, D_MUSTER_HI, "(MUSTER)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n", step,
             cmdParms ? cmdParms->typeName() : "");
    int ack = -2;
    if (int failed = relayExchange(*this, cmdParms, ack, flushed)) {
        dprintfx(D_ALWAYS, 0,
                 failed == RELAY_RECORD ? "(MUSTER)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n"
                                        : "(MUSTER)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n",
                 step, errno);
        resultCode = -1;
        return;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    answered = 1;
    // The daemon holding the job answers a requester that waits.
    if (cmdParms->waitFlag) return;
    RemoteCmdParms* rp = cmdParms->remoteParms;
    dprintfx(0, D_MUSTER_HI,
             "(MUSTER)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. "
             "OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
             rp ? rp->origHostName.chars() : "", rp ? rp->socketPort : -1, rp ? rp->origCluster.chars() : "", 0);
    string text;
    dprintfToBuf(text, kMsg, 54, 14, "The remote command has been sent to the Schedd in cluster %s.\n",
                 rp ? rp->remoteCluster.chars() : "");
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: %s", fn, text.chars());
    KvDaemon::theKvDaemon->sendCmdReturnData(rp, 0, 1, CMD_RemoteCmd, 0, text);
}

OutboundTransAction::_reinit_rc CkptCmdOutboundTransaction::reInit(int)
{
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc CkptCmdOutboundTransaction::reInit(int)";
    if (answered) return REINIT_GIVE_UP;
    const char* step = cmdParms ? cmdParms->stepId.chars() : "";
    dprintfx(D_ALWAYS, 0, "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n", step);
    retryCount++;
    if (!flushed && retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. Giving up.\n",
             step, retryCount);
    RemoteCmdParms* rp = cmdParms ? cmdParms->remoteParms : nullptr;
    string text;
    if (flushed)
        text = relayOutcomeUnknown(rp, "checkpoint", "Schedd");
    else
        dprintfToBuf(text, kMsg, 6, 14,
                     "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be "
                     "sent to the %3$s on node %4$s.\n",
                     "CkptCmd", step, "Schedd", rp ? rp->targetSchedd.chars() : "");
    answerRelay(rp, text, fn, -9);
    answered = 1;
    return REINIT_GIVE_UP;
}
