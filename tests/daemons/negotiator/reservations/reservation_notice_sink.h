// The notices the users' reservation requests queue to job queue daemons,
// recorded instead of sent (install capture_notice as cmMachine::orderSink):
// the command code and the reservation named (empty for a step's notice).
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_NOTICE_SINK_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_NOTICE_SINK_H

#include <string>
#include <utility>
#include <vector>

#include "model/cm_machine.h"
#include "reservations/reservation_notices.h"

inline std::vector<std::pair<int, std::string>>& notices()
{
    static std::vector<std::pair<int, std::string>> v;
    return v;
}

inline int capture_notice(cmMachine&, OutboundTransAction* t)
{
    std::string what;
    if (auto* n = dynamic_cast<ReservationNoticeTransaction*>(t))
        what = n->reservation->id.chars();
    notices().emplace_back(t->getCommandCode(), what);
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

#endif
