// ClusterFailure (187): the main cluster's negotiator tells the job queue
// daemon of some scale-across steps that a cluster's central manager was
// marked down, naming the steps that waited on it:
//
//   request: string the failed cluster's name, the step ids (a routed
//            vector of strings), end of record;
//   reply:   one record holding one int, the acknowledgement.
//
// A failed send is repeated as the queue decides; the acknowledgement's
// value changes nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_CLUSTER_DOWN_OUTBOUND_TX_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_CLUSTER_DOWN_OUTBOUND_TX_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class ClusterDownOutboundTx : public OutboundTransAction {
public:
    // Copies the name and the ids.
    ClusterDownOutboundTx(const string& cluster, const Vector<string>& steps);
    void do_command() override;

    string _cluster_name;
    Vector<string> _step_ids;
    int _ack;
};

#endif
