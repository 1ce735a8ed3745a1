// The relay of a cancel (39), hold (40) or priority (38) request of another
// cluster to this cluster's central manager: the record (owned through the
// base), the end of record, one integer. The origin hears the outcome
// (RemoteCmd 135, data type 1): 1 and "The remote command has been sent to
// the central manager in cluster %s." when the central manager took it,
// -1 when it refused the (mapped) user, 0 for any other answer. A failed
// attempt is sent again at most retryLimit times, but only while the
// record has not reached the central manager: once its end was flushed
// the request may have been carried out, and sending it again could apply
// it twice (a relative priority change), so the origin hears -9 with the
// outcome unknown. Giving up before that: 2539-849, -9.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_USER_CMD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_USER_CMD_OUTBOUND_TRANSACTION_H

#include "multicluster/remote_parms_outbound_transaction.h"

class CmdParms;
class RemoteCmdParms;

class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    enum { RETRY_LIMIT = 3 };
    UserCmdOutboundTransaction(int code, CmdParms* parms);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    int retryCount;
    int retryLimit;
    // The record's end reached the central manager in an attempt.
    int flushed;
    // The origin has been answered.
    int answered;
};

// What a command relay of another cluster's request that gave up tells
// its origin: before the record reached the central manager 2539-849,
// after it that the outcome is unknown (the request name given). Logged
// under the relay's reInit name; sent with rc.
void answerRelayGiveUp(RemoteCmdParms* rp, int reachedTarget, const char* request, const char* reInitName, int rc);

#endif
