#include "multicluster/remote_parms_outbound_transaction.h"

#include "kwapi/trans/ckpt_transactions.h"
#include "records/command/cmd_parms.h"

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int code, CmdParms* parms)
    : OutboundTransAction(code, KW_SOCK_STREAM), cmdParms(parms)
{
    if (cmdParms == nullptr) return;
    cmdParms->get_ref("RemoteParmsOutboundTransaction");
    cmdParms->transactionCode = code;
    enCryptData(cmdParms, cmdParms->encryptedData);
}

RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction()
{
    if (cmdParms) cmdParms->rel_ref("RemoteParmsOutboundTransaction");
    cmdParms = nullptr;
}
