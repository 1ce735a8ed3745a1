// A job queue daemon's fair-share records (153 sendFairShareData): the
// table's name and its records in the table's stream form, acknowledged
// with the negotiator's FAIR_SHARE_INTERVAL (fair share on), 0 (fair share
// off: nothing is merged) or -1 (the records could not all be read, or the
// sender is not a job queue daemon machine the negotiator knows: nothing
// is merged). The records read are merged as the sender's contribution.
#ifndef VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_SEND_FAIR_SHARE_DATA_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_SEND_FAIR_SHARE_DATA_INBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class FairShareHashtable;
class cmFairShareHashtable;

class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    SendFairShareDataInboundTransaction(KwStream& s, Machine* m)
        : InboundTransAction(s, m), received(nullptr) {}
    ~SendFairShareDataInboundTransaction() override;
    void do_command() override;

    // The table the records are merged into (the negotiator's own unless a
    // caller sets another).
    static cmFairShareHashtable* target();

    string sender;
    FairShareHashtable* received;
};

#endif
