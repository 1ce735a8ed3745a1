#include "multicluster/ckpt_cmd_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "records/command/cmd_parms.h"

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CmdParms* parms) : OutboundTransAction(CMD_CkptOrder, KW_SOCK_STREAM), cmdParms(parms)
{
    if (cmdParms) cmdParms->get_ref("CkptCmdOutboundTransaction");
}

CkptCmdOutboundTransaction::~CkptCmdOutboundTransaction()
{
    if (cmdParms) cmdParms->rel_ref("CkptCmdOutboundTransaction");
    cmdParms = nullptr;
}

void CkptCmdOutboundTransaction::do_command()
{
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 7, 91, "%1$s: %2$s is not available yet.\n", "RemoteCmd",
                 "a checkpoint request from another cluster");
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", "virtual void CkptCmdOutboundTransaction::do_command()", text.chars());
    KvDaemon::theKvDaemon->sendCmdReturnData(cmdParms ? cmdParms->remoteParms : nullptr, 0, 1, CMD_RemoteCmd, -9, text);
    status = 1;
}
