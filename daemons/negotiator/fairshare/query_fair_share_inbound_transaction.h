// The fair-share query (154 QueryFairShare) of kwfs: for a Vorlane
// administrator under the backfill scheduler with fair share on, the
// allotted and used shares of every user and group with a record, or of
// the named users and groups. The answer: the number of entries (or a
// negative code: -41 not an administrator, -39 another scheduler, -40 fair
// share off), the time, FAIR_SHARE_TOTAL_SHARES, FAIR_SHARE_INTERVAL, the
// five lists (names, types, allotted, used, used Qx) and the ending
// integer; after a negative code only the ending integer follows.
#ifndef VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_QUERY_FAIR_SHARE_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_QUERY_FAIR_SHARE_INBOUND_TRANSACTION_H

#include "foundation/wire/vector.h"
#include "usercmd/cm_user_command.h"

class QueryFairShareInboundTransaction : public cmUserCommand {
public:
    QueryFairShareInboundTransaction(KwStream& s, KwMachine* m);
    void do_command() override;

    int current_time;
    int fair_share_total_shares;
    int fair_share_interval;
    int number_of_entries;
    Vector<string> entry_names;
    Vector<int> entry_types;
    Vector<int> allocated_shares;
    Vector<int> used_shares;
    Vector<int> used_qx_shares;
};

#endif
