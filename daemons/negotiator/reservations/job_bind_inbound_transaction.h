// JobBind (126) from the bind command: named jobs and steps are bound to
// a reservation (an id with ".<n>" names occurrence n of a recurring one)
// or unbound from theirs. A bind is refused with one int before any step
// is looked at: -14 without the backfill scheduler, -17 for no id, an id
// not registered, an occurrence already passed or an occurrence of a
// one-time reservation, -21 for a cancelled or completed reservation, -19
// when the requester may not use it (administrators may); -5 when the
// request carries no authenticated identity. Else, and for every unbind,
// the answer is 0 and each step is judged by check_step: only its owner
// or an administrator acts on it, as the connection's identity says.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_JOB_BIND_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_JOB_BIND_INBOUND_TRANSACTION_H

#include "usercmd/cm_user_command.h"

class cmReservation;

class JobBindInboundTransaction : public cmUserCommand {
public:
    JobBindInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    // Drops the reservation's reference and taps the negotiator thread.
    ~JobBindInboundTransaction() override;
    void do_command() override;
    // 1 when the step is to be bound or unbound: its owner's or an
    // administrator's request, and for a bind an idle-like step not bound
    // there already with that method (a recurring job's step never soft);
    // for an unbind a step bound or asking and not finished. No
    // scale-across step, no step of the other kind than the reservation.
    int check_step(cmStep* s) override;
    // Under Update Queues: off the queues, unbound, bound anew (bind),
    // filed again and its job queue daemon told.
    int process_step(cmStep* s) override;

    int unbind = 0;
    string reservation_id;
    string requestor;
    int isKWadmin = 0;
    string securityId;
    cmReservation* reservation = nullptr;
    int binding_method = 0;

private:
    // The refusal checks of a bind: 0, or the code to answer.
    int checkBind();
};

#endif
