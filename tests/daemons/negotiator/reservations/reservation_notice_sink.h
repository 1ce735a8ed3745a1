// The notices the users' reservation requests queue to job queue daemons,
// recorded instead of sent (install capture_notice as cmMachine::orderSink):
// the command code and the reservation named (for a step's notice the
// reservation id, the step id and the binding method it carries).
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_NOTICE_SINK_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_NOTICE_SINK_H

#include <string>
#include <utility>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "reservation_cleanup.h"
#include "reservations/reservation_notices.h"
#include "scheduler/hard.h"
#include "usercmd/usercmd_fixture.h"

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
    else if (auto* b = dynamic_cast<JobBindOutboundTransaction*>(t))
        what = std::string(b->reservationId.chars()) + " " + b->stepId.chars() + " " + std::to_string(b->method);
    notices().emplace_back(t->getCommandCode(), what);
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// The users' reservation requests served by a backfill scheduler of the
// case's own, with the reservation time queues held and the notices
// recorded (and the reservation traces logged).
class ReservationRequestCase : public usercmd_fixture::UserRequests {
protected:
    void SetUp() override
    {
        UserRequests::SetUp();
        cm& d = usercmd_fixture::daemon_object();
        hold_reservation_queues(d);
        before = d.scheduler;
        d.scheduler = &backfill;
        cmMachine::orderSink = &capture_notice;
        notices().clear();
        log->set_flags(D_ALWAYS | D_FULLDEBUG, D_RESERVATION_HI);
    }
    // The scheduler given back; the caller has let its reservations go.
    void TearDown() override
    {
        usercmd_fixture::daemon_object().scheduler = before;
        UserRequests::TearDown();
    }
    Hard backfill;
    Scheduler* before = nullptr;
};

#endif
