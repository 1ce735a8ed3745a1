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

#include "foundation/containers/kw_string.h"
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

// One attempt's exchange of a command relay (checkpoint, modify, cancel,
// hold, priority) on t's stream: the record, its end with flush, then one
// integer (the acknowledgement) and the rest of its record. The steps in
// order; t's status takes each result. 0 when the whole exchange went
// (ack read), else the step that failed: 1 the record, 2 its end, 3 the
// acknowledgement. flushed is set once the record's end went out: from
// then on the target may have carried the request out.
enum { RELAY_DONE = 0, RELAY_RECORD = 1, RELAY_END = 2, RELAY_ACK = 3 };
int relayExchange(OutboundTransAction& t, CmdParms* parms, int& ack, int& flushed);

// Logs text under fn ("(MUSTER) %s: %s") and answers the origin with rc.
void answerRelay(RemoteCmdParms* rp, const string& text, const char* fn, int rc);

// The text for the origin of a request that reached its target (the
// words given) but whose answer was lost: whether it was carried out is
// not known.
string relayOutcomeUnknown(RemoteCmdParms* rp, const char* request, const char* target);

// What a command relay of another cluster's request to the central
// manager that gave up tells its origin: before the record reached the
// central manager 2539-849, after it that the outcome is unknown (the
// request name given). Logged under the relay's reInit name; sent with rc.
void answerRelayGiveUp(RemoteCmdParms* rp, int reachedTarget, const char* request, const char* reInitName, int rc);

#endif
