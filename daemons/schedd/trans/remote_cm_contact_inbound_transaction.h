// RemoteCMContact (104): a local cluster's negotiator makes its first
// contact with the main cluster of its scale-across set through this
// daemon, one of the main cluster's inbound job queue daemons:
//
//   request: string the sending cluster's name, int 0, string "", int -1,
//            int the contact kind (6: a central manager's);
//   reply:   int 1 when the sender is the central manager of the
//            configured cluster it names (over TLS also the cluster whose
//            certificate it showed), else 0 (refused, logged); end of
//            record.
//
// An acknowledged contact marks the cluster up here and its central
// manager's contact known, so that the reports of the scale-across steps
// held here reach that cluster's negotiator (the local negotiator follows
// the contact with its reset notice to the main cluster's central
// manager). A request that cannot be read is not answered.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_REMOTE_CM_CONTACT_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_REMOTE_CM_CONTACT_INBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class RemoteCMContactInboundTransaction : public InboundTransAction {
public:
    RemoteCMContactInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

    string _cluster_name;
    int _zero = 0;
    string _empty;
    int _minus_one = 0;
    int _kind = 0;
    // The answer written (-100: none).
    int _answer = -100;
};

#endif
