/*
 * Carries one bind or unbind request from the wire to the queues. do_command copies the record
 * into fields, has checkBind find the reservation and settle the binding method when it is a bind,
 * and answers before it looks at any step. The named jobs and steps are then gathered into one
 * list, which is filtered and processed under the queues lock; check_step judges a step and
 * process_step moves it. An unbind never looks up a reservation, so that pointer stays null, while
 * a bind keeps its reference until the destructor.
 */
#include "reservations/job_bind_inbound_transaction.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/job/recurring_schedule.h"
#include "records/job/step_vars.h"
#include "reservations/cm_reservation.h"
#include "reservations/machine_line.h"
#include "reservations/reservation_user_requests.h"

namespace {

const char* const kFn = "virtual void JobBindInboundTransaction::do_command()";
const char* const kLabel = "RES: JobBindInboundTransaction::do_command";

// Asked twice for a bind: by checkBind before the answer, and again under the queues lock, as the
// reservation can end in between.
bool final_state(const cmReservation* r)
{
    return r->reservationStatus == RESERVATION_CANCEL || r->reservationStatus == RESERVATION_COMPLETE;
}

}  // namespace

JobBindInboundTransaction::~JobBindInboundTransaction()
{
    // The reference comes from the lookup in checkBind. It is dropped here for refused binds too,
    // so the early returns there need no clean-up.
    if (reservation != nullptr)
        reservation->rel_ref("JobBindInboundTransaction::~JobBindInboundTransaction()");
    reservation = nullptr;
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

int JobBindInboundTransaction::checkBind()
{
    // Stays -1 when the id names no occurrence. An id ending in ".4" gives 4 and leaves
    // reservation_id without that ending, so the registry lookup and the steps use the bare id.
    int n = -1;
    cut_occurrence_id(reservation_id, n);
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: Bind Request to Reservation %s\n", reservation_id.chars());
    if (reservation_id.length() == 0)
        return -17;
    string key(reservation_id);
    reservation = cm::thecm->global_reservation_path.find_r(&key);
    if (reservation == nullptr) {
        dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", reservation_rc(-17),
                 reservation_id.chars());
        return -17;
    }
    const cmReservation* current = dynamic_cast<cmReservation*>(reservation->firstOccurrence);
    // Without a first occurrence c is -1, and no occurrence number counts as passed.
    const int c = current != nullptr ? current->occurrenceID : -1;
    // With occurrence 5 current, ".4" is refused, while ".5" and the later ".7" go on.
    if (n != -1 && n < c) {
        dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d \n",
                 reservation_rc(-17), reservation_id.chars(), c);
        return -17;
    }
    if (!reservation->isRecurring() && n != -1) {
        dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n",
                 reservation_rc(-17), reservation_id.chars());
        return -17;
    }
    if (final_state(reservation)) {
        dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n", reservation_rc(-21),
                 reservation_id.chars(), reservation_state(reservation->reservationStatus));
        return -21;
    }
    // For an administrator the test stops at the first operand, and the requestor's groups are not
    // looked up.
    if (!isKWadmin && !reservation->canUse(requestor.chars(), reservation_user_groups(requestor.chars()))) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                 reservation_rc(-19), requestor.chars(), reservation_id.chars());
        return -19;
    }
    // A method of 0 means the request named none, so the reservation's own default applies: firm
    // when its firm bit is set, soft otherwise. A method given in the request is kept.
    if (binding_method == 0)
        binding_method =
            (reservation->mode & Reservation::FIRM_BINDING) ? Reservation::FIRM_BINDING : Reservation::SOFT_BINDING;
    return 0;
}

void JobBindInboundTransaction::do_command()
{
    dprintfx(0, D_RESERVATION_HI, "RES: Got JobBindCmd from API\n");
    dprintfx(0, D_PERF_HI, "@@@ JobBind\n");
    if (!reservations_served("RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n")) {
        // Read off unlooked-at, as for a removal.
        stream->decode();
        stream->skiprecord();
        send_answer(-14);
        return;
    }
    // Counted by reference: each path below releases it once, and what is needed later must be
    // copied into the transaction first.
    KwBindParms* p = new KwBindParms(0);
    p->get_ref(nullptr);
    // A record that does not decode completely is taken as far as it
    // came: an empty one names no reservation and is refused with -17.
    // Only a connection without an identity is refused here.
    stream->decode();
    // route takes its element by reference to pointer, so the record needs a variable of the base
    // type.
    Element* const e = p;
    if (!stream->route(e))
        dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: the request record is incomplete.\n");
    stream->skiprecord();
    // Has to succeed before the requester's name and administrator status are read below, since
    // the permission checks rest on them.
    if (!initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, 0, "RES: %s: Error found processing JobBindCmd command.\n", reservation_rc(-5));
        p->rel_ref(nullptr);
        send_answer(-5);
        return;
    }
    take_list(job_list, p->jobList);
    take_list(step_list, p->stepList);
    p->printData("RES: JobBindCmd");
    requestor = requesterName;
    isKWadmin = requesterIsAdministrator();
    securityId = stream->identity().getIdentity();
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: requestor=%s, isKWadmin=%d, securityId=%s\n", requestor.chars(),
             isKWadmin, securityId.chars());
    reservation_id = p->reservationId;
    unbind = p->unbind;
    binding_method = p->bindingMethod;
    p->rel_ref(nullptr);
    if (unbind) {
        dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: Unbind Request\n");
    } else {
        // An unbind skips these checks, so a reservation id in its record is neither looked up nor
        // validated.
        const int rc = checkBind();
        if (rc != 0) {
            send_answer(rc);
            return;
        }
    }
    // Sent before any step is examined: 0 says that the request was accepted, not that each step
    // was bound. Refusals of single steps are written to the log.
    send_answer(0);

    Vector<cmStep*> steps(0, 5);
    if (job_list.size() > 0)
        scan_cmdjoblist(&steps);
    if (step_list.size() > 0)
        scan_cmdsteplist(&steps);
    // Held over both the state test and the step processing, so the queues do not change under the
    // changes made to them.
    queues_lock(kLabel);
    if (!unbind && final_state(reservation)) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
                 "ignored.\n",
                 reservation->id.chars(), reservation_state(reservation->reservationStatus));
        // The steps are not processed on this path, so the references the scans left on them are
        // given back here.
        release_refs(&steps);
    } else {
        check_for_coschedule_steps(&steps);
        check_for_recurring_steps(&steps);
        process_step_list(&steps);
    }
    queues_unlock(kLabel);
    steps.clear();
}

int JobBindInboundTransaction::check_step(cmStep* s)
{
    const char* sid = s->id().chars();
    // Permission is judged first, so a requester without rights learns nothing more about the step
    // in the log.
    if (check_permission(s) == 0) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n", requestor.chars(),
                 sid);
        return 0;
    }
    if (!unbind) {
        // Applies to binds only; an unbind also accepts a running step, as long as it is not
        // finished.
        if (!s->isIdleLike()) {
            dprintfx(D_ALWAYS, 0,
                     "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n", sid,
                     s->stateName());
            return 0;
        }
        // Both the id and the method must match. A step bound softly to this reservation passes
        // when the request asks for a firm binding, so the method can be changed by binding again.
        if (s->reservation_id == reservation_id && s->reservation_binding_method == binding_method) {
            dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
                     sid, reservation_id.chars());
            return 0;
        }
        if (s->recurring && binding_method == Reservation::SOFT_BINDING) {
            dprintfx(D_ALWAYS, 0,
                     "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to reservation %s. Bind request "
                     "is ignored.\n",
                     sid, reservation_id.chars());
            return 0;
        }
    } else if (s->requested_reservation_id.length() == 0 && s->reservation_id.length() == 0) {
        // Either id is enough for an unbind: a step that has only asked for a reservation can
        // withdraw that as well as one already bound.
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
                 sid);
        return 0;
    }
    // Refused for bind and unbind alike.
    if (s->stepVarsFlags() & StepVars::SCALE_ACROSS) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: Reservation binding is not supported for scale-across step %s.\n", sid);
        return 0;
    }
    if (!unbind && reservation != nullptr) {
        // The step and the reservation must be of the same kind; a reservation counts as QX when
        // it has a partition. Both mismatches are refused, each with its own line.
        const bool qxReservation = reservation->reservationQxPartition != nullptr;
        if (qx_step(s) && !qxReservation) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: JobBindCmd: Not binding QX step %s to non-QX reservation %s. Bind request is ignored.\n", sid,
                     reservation_id.chars());
            return 0;
        }
        if (!qx_step(s) && qxReservation) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: JobBindCmd: Not binding non-QX step %s to QX reservation %s. Bind request is ignored.\n", sid,
                     reservation_id.chars());
            return 0;
        }
    }
    if (unbind && step_is_finished(s->state())) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is completed or removed\n", sid);
        return 0;
    }
    return 1;
}

int JobBindInboundTransaction::process_step(cmStep* s)
{
    static const char* const fn = "virtual void JobBindInboundTransaction::process_step(cmStep*)";
    cm& d = *cm::thecm;
    dprintfx(0, D_RESERVATION_HI, "RES: JobBindCmd: step %s\n", s->id().chars());
    // Held from leaving the queues to the notice, so readers of the step do not see it half moved.
    s->writeLock(fn);
    // The step must leave its queues before its binding changes, and is filed again only once the
    // new values are in place. The old binding is removed for a bind as well, so nothing of it
    // survives under the new one.
    d.dequeue_step(s);
    d.release_queued(s);
    s->clearMessages();
    ::unbind_step(s);
    if (!unbind) {
        s->reservation_id = reservation_id;
        // Any other value leaves the method as unbind_step left it.
        if (binding_method == Reservation::FIRM_BINDING || binding_method == Reservation::SOFT_BINDING)
            s->reservation_binding_method = binding_method;
    }
    d.add_to_user(s);
    d.enqueue_step(s);
    if (dprintf_flag_is_set(D_QUEUE, 0)) {
        dprintfx(D_QUEUE, 0, "RES: Queues after JobBindInboundTransaction::do_command:\n");
        d.show_queues(s);
    }
    d.negotiationRequested = 1;
    // Comes after the binding is written, so the job queue daemon is told the new state.
    sendJobBindInfo(s);
    s->unlock(fn);
    return 0;
}
