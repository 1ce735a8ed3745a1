// PollingLocalCMCmd (184): the main cluster's negotiator asks a local
// cluster's negotiator whose central manager it does not know to be up
// whether it takes scale-across jobs:
//
//   request: the command code and an empty record;
//   reply:   one record holding one int, 1 (accepts scale-across jobs) or 0.
//
// Any answer makes the polled cluster's contact known; an answer 1 then
// marks it up (through the marking of a cluster that comes up). A poll is
// also the contact exchange the main cluster makes when contact with a
// central manager is asked for. The polled negotiator, when it
// is a local cluster, takes a request from the main cluster's central
// manager (its machine name and its address both) as a sign that the main
// cluster's contact is known and that it is up; a request from any other machine is answered and changes
// nothing. A failed poll is not repeated: the next polling round sends a
// new one.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_POLLING_LOCAL_CM_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_POLLING_LOCAL_CM_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class KwMCluster;

class PollingLocalCMOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on the target; asked: made for a contact request
    // (its end lets a new one be made).
    explicit PollingLocalCMOutboundTransaction(KwMCluster* target, int asked = 0);
    ~PollingLocalCMOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    // Queues a poll of the cluster's central manager, also while it is not
    // marked up.
    static void queue(KwMCluster* target, int asked = 0);
    // The polled cluster's answer: its contact is known; 1 marks it up
    // when it is not.
    void answered(int answer);

    KwMCluster* _target;
    int _asked;
};

class PollingLocalCMInboundTransaction : public InboundTransAction {
public:
    PollingLocalCMInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // The answer: 1 when this cluster is a scale-across local cluster.
    static int answer();
    // After the answer, whatever became of it: a poll from the main
    // cluster's central manager (sender, the cluster whose central manager
    // sent it, may be null) makes the main cluster's contact known and
    // marks it up when it is not.
    static void polledBy(KwMCluster* sender);
};

#endif
