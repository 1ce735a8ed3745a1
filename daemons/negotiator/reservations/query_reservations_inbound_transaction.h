// QueryReservations (127): any user lists reservations. The answer is the
// count of the reservations selected, an end of record, the reservations
// themselves as whole objects (route word 0x3800007f) and a second end of
// record. Selection: every reservation (QUERY_ALL), else those whose id
// is listed (QUERY_RESERVATION_ID, which wins over every other flag in the
// walk), else those the user, group, host and base-partition lists
// select. Nothing is changed and nothing is refused.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_QUERY_RESERVATIONS_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_QUERY_RESERVATIONS_INBOUND_TRANSACTION_H

#include <vector>

#include "usercmd/cm_user_command.h"

class cmReservation;

class QueryReservationsInboundTransaction : public cmUserCommand {
public:
    QueryReservationsInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;

    // The query's lists, as the record gave them.
    SimpleVector<string> users{0, 5};
    SimpleVector<string> hosts{0, 5};
    SimpleVector<string> groups{0, 5};
    SimpleVector<string> ids{0, 5};
    SimpleVector<string> basePartitions{0, 5};
};

#endif
