// RemoteCMContact (104): a local cluster's negotiator, when it starts,
// makes contact with the main cluster of its scale-across set through the
// main cluster's first inbound job queue daemon, on the cross-cluster
// queue:
//
//   request: string this cluster's name, int 0, string "", int -1, int 6
//            (the contact kind: a central manager's), end of record;
//   reply:   one record holding one int, the receiver's acknowledgement.
//
// An acknowledgement 1 (the receiver knows this cluster's central
// manager) makes the main cluster's contact known, and the main cluster is
// marked up when it is not. A contact that cannot be delivered is sent
// again at most three times (fewer when the queue's own bound is lower);
// then the main cluster's central manager is taken for down. Once the
// contact is done with, and the main cluster is marked main with its
// contact known, a reset notice (185) follows to the main cluster's
// central manager.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_FIRST_REMOTE_CM_CONTACT_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_FIRST_REMOTE_CM_CONTACT_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class KwMCluster;

class FirstRemoteCMContactOutboundTransaction : public OutboundTransAction {
public:
    enum { CONTACT_KIND_CM = 6, MAX_RETRIES = 3 };

    // Takes a reference on the target (the main cluster).
    FirstRemoteCMContactOutboundTransaction(KwMCluster* target, const string& clusterName);
    ~FirstRemoteCMContactOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    // The queue's own retry bound ended the resends.
    void cancel() override { transactionFailed(); }
    // The contact could not be made: the target's central manager is
    // marked down.
    void transactionFailed();
    // The acknowledgement read: 1 makes the contact known.
    void acknowledged();

    KwMCluster* _target;
    string _cluster_name;
    int _zero;
    string _empty;
    int _minus_one;
    int _kind;
    int _ack;
    int _retry_count;
    // Made for a contact request: its end lets a new one be made.
    int _asked;
};

#endif
