#include "multicluster/user_cmd_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "records/command/cmd_parms.h"

UserCmdOutboundTransaction::UserCmdOutboundTransaction(int code, CmdParms* parms) : RemoteParmsOutboundTransaction(code, parms)
{
}

UserCmdOutboundTransaction::~UserCmdOutboundTransaction() {}

void UserCmdOutboundTransaction::do_command()
{
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_CATALOG, 7, 91, "%1$s: %2$s is not available yet.\n", "RemoteCmd",
                 "a cancel, hold or priority request from another cluster");
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", "virtual void UserCmdOutboundTransaction::do_command()", text.chars());
    KvDaemon::theKvDaemon->sendCmdReturnData(cmdParms ? cmdParms->remoteParms : nullptr, 0, 1, CMD_RemoteCmd, -9, text);
    status = 1;
}
