// What the reservation requests of users share: the scheduler test that
// refuses every one of them when the negotiator does not run the backfill
// scheduler, and the requester's group memberships for a reservation's
// use check.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_USER_REQUESTS_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_USER_REQUESTS_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

// The name of a scheduler type as the configuration writes it.
const char* reservation_scheduler_name(int kind);
// 1 when the negotiator runs the backfill scheduler; else logs the
// request's refusal (its "RES: <request>: %s: Advance Reservation does not
// support the %s scheduler.\n", with the text of -14 and the type) and
// answers 0.
int reservations_served(const char* refusal);
// The groups the administration file puts the user in.
SimpleVector<string> reservation_user_groups(const char* user);
// The 24-character calendar text of a time, with its newline.
string reservation_date_text(long t);

// The locks a make or change request runs its chain under, for the
// object's life: serverpath for writing (the planner asserts it held so,
// as in a cycle), Update Queues, the preemption collection for writing,
// with fastpath interruption off; given back in the order collection,
// serverpath, Update Queues. On leaving, the plan's reservation records
// are cleared first.
class ReservationRequestLocks {
public:
    ReservationRequestLocks(const char* fn, const char* label);
    ~ReservationRequestLocks();
    // The reservation records of the request's plan cleared.
    static void clearPlan();

private:
    const char* fn;
    const char* label;
};

#endif
