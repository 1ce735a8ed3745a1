// RemoteMailOutboundTransaction (RemoteMailCmd, 139): a mail for a user of
// another cluster, sent to a job queue daemon of that cluster, which sends
// it there as a local mail. The five strings of a mail request and the
// acknowledgement of kw_send_mail_request; every daemon of the list is
// tried (retryLimit failed attempts beyond the first on each), and a mail
// no daemon took is reported to this cluster's administrators
// (sendLocalMailAdmin).
#ifndef VORAX_KWAPI_NET_REMOTE_MAIL_OUTBOUND_TRANSACTION_H
#define VORAX_KWAPI_NET_REMOTE_MAIL_OUTBOUND_TRANSACTION_H

#include "foundation/containers/simple_vector.h"
#include "kwapi/trans/trans_action.h"

class KwMachine;

class RemoteMailOutboundTransaction : public OutboundTransAction {
public:
    // The three integers: the attempts so far (retryCount), the current
    // machine (machineIndex) and the attempts beyond the first each
    // machine gets (retryLimit).
    RemoteMailOutboundTransaction(int code, SocketType type, const SimpleVector<KwMachine*>& machines, int count,
                                  int index, int limit, const string& cluster, const string& user,
                                  const string& submitHost, const string& subject, const string& message);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    // On the cross-cluster queue of the current machine; 1 queued.
    int queueOnCurrent();

    SimpleVector<KwMachine*> machineList;
    int retryCount;
    int machineIndex;
    int retryLimit;
    string cluster, user, submitHost, subject, message;
};

#endif
