// The job queue daemon's fair-share records to the central manager (153
// sendFairShareData): the table's name, its records and the end of the
// record; the central manager answers its FAIR_SHARE_INTERVAL (the data
// was taken), 0 (fair share is off there) or nothing usable. The outcome
// takes effect when the transaction goes: a positive answer becomes this
// daemon's interval and clears the daemon table's waiting mark, 0 switches
// fair share off here and keeps the mark, no answer is logged.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_SEND_FAIR_SHARE_DATA_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_SEND_FAIR_SHARE_DATA_OUTBOUND_TRANSACTION_H

#include <atomic>

#include "kwapi/trans/trans_action.h"

class FairShareHashtable;

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
public:
    // With owned set the transaction deletes the table when it goes; the
    // daemon's own table is only borrowed. Counts itself in
    // cur_total_transactions.
    SendFairShareDataOutboundTransaction(FairShareHashtable* t, bool owned);
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;

    // The daemon table whose waiting mark a positive answer clears.
    static std::atomic<FairShareHashtable*> daemonTable;
    static std::atomic<int> cur_total_transactions;
    // The daemon's table at the daemon's end: it stops being the daemon's
    // and is freed at once when no transaction is under way, else by the
    // last transaction as it goes.
    static void retire(FairShareHashtable* t);

    FairShareHashtable* table;
    bool ownsTable;
    int return_code;

private:
    // Frees the retired table, once, when no transaction is left.
    static void freeRetiredTable();
    static std::atomic<FairShareHashtable*> retiredTable;
    // Transactions not yet through their destructor (the logged count
    // drops at its start, while the table is still in use).
    static std::atomic<int> holding;
};

#endif
