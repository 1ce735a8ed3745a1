// 92: the windows of a switch adapter whose cleaning failed, to the
// execution daemon, which marks them bad on the adapter.
#ifndef VORAX_DAEMONS_STARTER_TRANS_SWITCH_TABLE_FAILURE_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTER_TRANS_SWITCH_TABLE_FAILURE_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "trans/starter_outbound_transaction.h"

// The record: the adapter name, then the window ids (a routed int vector);
// the answer is one int, its value not used.
class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
public:
    SwitchTableFailureOutboundTransaction(const string& adapter, const SimpleVector<int>& windows);
    void do_command() override;
    const char* transName() override { return "SwitchTableFailure"; }

    string adapterName;
    Vector<int> windowIds;
};

#endif
