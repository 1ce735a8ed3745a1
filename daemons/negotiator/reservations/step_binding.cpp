// Steps bound to reservations: the binding at every filing of a step, the
// orphan path for steps whose reservation is missing, of the other kind or
// not theirs to use, the reservation's bound-step list and its waiting and
// running step indexes, the messages users see, and the binding notice to
// the step's job queue daemon.
#include <vector>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/user_rec.h"
#include "records/job/recurring_schedule.h"
#include "reservations/cm_reservation.h"
#include "reservations/machine_line.h"
#include "reservations/reservation_notices.h"
#include "scheduler/scheduler.h"

namespace {

// The registered reservation an id names (an occurrence id finds its
// recurring reservation), referenced, or null.
cmReservation* registered(const string& id)
{
    // Callers own the reference that comes back and must give it up, here through drop. A missing
    // daemon object or an empty id gives null before any lookup, so an unbound step never reaches
    // the index.
    cm* d = cm::thecm;
    if (!d || id.length() == 0)
        return nullptr;
    string key(id);
    return d->global_reservation_path.find_r(&key);
}

// Accepts null, so the result of registered can be passed on without a test; fn names the holder
// that gives the reference up.
void drop(cmReservation* r, const char* fn)
{
    if (r)
        r->rel_ref(fn);
}

// A step without a user record gets an empty name rather than a null pointer, because the result
// goes straight into %s formats and the permission test.
const char* owner_of(cmStep* s) { return s->user_rec ? s->user_rec->name : ""; }

bool qx_reservation(const cmReservation* r) { return r->reservationQxPartition != nullptr; }

void set_message(cmStep* s, const string& text) { s->setMessages(text); }

// An orphaned Idle step that was queued waits as Not Queued.
void hold_back(cmStep* s)
{
    // Both conditions must hold: a step in another state, or one without the QUEUED_STEP flag,
    // keeps its state.
    if (s->state() != Step::IDLE || !(s->cmFlags & cmStep::QUEUED_STEP))
        return;
    s->changeState(Step::NOT_QUEUED);
    dprintfx(0, D_RESERVATION_HI,
             "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
             s->id().chars());
}

// Files the step as an orphan, tells the user why and takes it out of the Idle state if it was
// queued. The step's reservation ids are left as they are; dequeue_step_reservation reads them
// later to decide where to look for the step.
void orphan(cm& d, cmStep* s, const string& message)
{
    d.orphanpath.enqueue(s, s);
    set_message(s, message);
    hold_back(s);
}

// The steps of one index, referenced, in its order; the caller holds the
// reservation's write lock.
std::vector<cmStep*> copy_index(BTreeManager<cmStep, cmStep>& index, const char* name, const char* fn)
{
    std::vector<cmStep*> out;
    BTreeManager<cmStep, cmStep>::Path p(0, 5);
    // The index has its own lock, taken inside the reservation's. Each step is referenced while
    // that lock is still held, so the pointers in the result stay valid after the release; the
    // caller must release each one.
    traced_read_lock(index.lock, fn, name);
    for (cmStep* s = static_cast<cmStep*>(index.path.locate_first(p)); s;
         s = static_cast<cmStep*>(index.path.locate_next(p))) {
        s->get_ref(fn);
        out.push_back(s);
    }
    traced_release(index.lock, fn, name);
    return out;
}

}  // namespace

// Runs with either id set: a requested id is a wish not yet granted, a reservation_id is a binding
// already made. The outcome is one of three: the ids are cleared, the step goes to the orphan
// path, or it is filed with the reservation.
void cm::enqueue_step_reservation(cmStep* s)
{
    static const char* const fn = "void enqueue_step_reservation(cmStep*)";
    // A step already marked as softly bound is left alone, as is one that names no reservation. A
    // method of 0 passes, since bind_step still has to choose one.
    if (s->reservation_binding_method == Reservation::SOFT_BINDING ||
        (s->requested_reservation_id.empty() && s->reservation_id.empty()))
        return;
    const char* sid = s->id().chars();
    // Having no scheduler counts as HOLD_AND_DEFER, so it takes the same branch as any scheduler
    // but BACKFILL: both ids are erased and the step goes on as one without a reservation.
    int kind = scheduler != nullptr ? scheduler->scheduler_type : Scheduler::HOLD_AND_DEFER;
    if (kind != Scheduler::BACKFILL) {
        s->requested_reservation_id = "";
        s->reservation_id = "";
        dprintfx(0, D_RESERVATION_HI,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n", sid,
                 kind == Scheduler::API ? "API" : "KW_DEFAULT");
        return;
    }
    // This is logged without returning, because cmReservation::enqueue_step below uses the
    // TERMINATED state to strike an already listed step from bound_steps.
    if (s->state() == Step::TERMINATED)
        dprintfx(0, D_RESERVATION_HI, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", sid);
    string id;
    // A pending request takes precedence over an existing binding. Once bind_step has granted it,
    // the request is empty and later filings come through the other branch.
    if (!s->requested_reservation_id.empty()) {
        id = s->requested_reservation_id;
        dprintfx(0, D_RESERVATION_HI, "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n", sid,
                 id.chars());
    } else {
        id = s->reservation_id;
        dprintfx(0, D_RESERVATION_HI, "RES: enqueue_step_reservation: step %s: reservation_id = %s\n", sid,
                 id.chars());
    }
    // From here r holds a reference. The branch for a missing reservation may return directly as
    // there is nothing to release; the other branches must all reach the drop at the end.
    cmReservation* r = registered(id);
    string text;
    if (!r) {
        text.sprintf("Reservation %s does not exist.\n", id.chars());
        orphan(*this, s, text);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the "
                 "orphanpath.\n",
                 id.chars(), sid);
        return;
    }
    // The kinds must match both ways: a QX step needs a reservation with a partition, and any
    // other step needs one without. This is tested before permission, so a mismatch is what the
    // user is told about first.
    if (qx_step(s) && !qx_reservation(r)) {
        text.sprintf("This Hexaspan step cannot be bound to non-QX reservation %s.\n", id.chars());
        orphan(*this, s, text);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: enqueue_step_reservation: A QX step can not be bound to non-QX Reservation %s. Step %s has been "
                 "added to the orphanpath.\n",
                 id.chars(), sid);
    } else if (!qx_step(s) && qx_reservation(r)) {
        text.sprintf("This non-QX step cannot be bound to Hexaspan reservation %s.\n", id.chars());
        orphan(*this, s, text);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: enqueue_step_reservation: A non-QX step can not be bound to QX Reservation %s. Step %s has been "
                 "added to the orphanpath.\n",
                 id.chars(), sid);
    } else if (!s->reservation_id.empty()) {
        // The binding exists already, so the owner's permission is not looked at again and no
        // notice is sent; the step is just refiled under its current state.
        setStepBindMessage(id, s, r);
        r->enqueue_step(s);
    } else {
        // This is a first binding, so the owner must be allowed in, by name or through one of the
        // configured groups. The groups are copied into a SimpleVector because canUse takes that
        // type.
        const char* user = owner_of(s);
        SimpleVector<string> memberOf(0, 5);
        for (const std::string& g : config_user_groups(user, &ConfigStore::instance()))
            memberOf.insert(string(g.c_str()));
        if (!r->canUse(user, memberOf)) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step "
                     "%s has been added to the orphanpath.\n",
                     user, id.chars(), sid);
            text.sprintf("The step owner %s has no permission to use reservation %s.\n", user, id.chars());
            orphan(*this, s, text);
        } else {
            setStepBindMessage(id, s, r);
            // bind_step does its own filing through enqueue_step, so no separate call follows. The
            // message was set beforehand from id, which still holds the requested text that
            // bind_step is about to clear.
            r->bind_step(s);
        }
    }
    drop(r, fn);
}

void cm::hold_back_admitted_orphan(cmStep* s)
{
    static const char* const fn = "void cm::hold_back_admitted_orphan(cmStep*)";
    // find is used as a membership test; the reference it returns is given back at once. A step
    // that is not an orphan keeps its state.
    if (cmStep* held = orphanpath.find(s)) {
        held->rel_ref(fn);
        hold_back(s);
    }
}

// Undoes the filing by looking at the same two ids. The binding itself survives: neither id is
// changed, and the reservation's bound_steps entry stays, so the step can be filed again.
void cm::dequeue_step_reservation(cmStep* s)
{
    static const char* const fn = "void dequeue_step_reservation(cmStep*)";
    const char* sid = s->id().chars();
    // bind_step empties the request when it succeeds, so a step that still carries one is looked
    // for among the orphans and not in a reservation. The rc is logged and has no other effect.
    if (!s->requested_reservation_id.empty()) {
        int rc = orphanpath.dequeue(s);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath (rc=%d).\n",
                 sid, s->requested_reservation_id.chars(), rc);
        s->clearMessages();
        return;
    }
    if (s->reservation_id.empty())
        return;
    dprintfx(0, D_RESERVATION_HI, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", sid,
             s->reservation_id.chars());
    cmReservation* r = registered(s->reservation_id);
    // With no such reservation registered, enqueue_step_reservation would have made the step an
    // orphan, so that is where it is removed from.
    if (!r) {
        int rc = orphanpath.dequeue(s);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the "
                 "orphanpath (rc=%d).\n",
                 s->reservation_id.chars(), sid, rc);
    } else {
        r->dequeue_step(s);
        drop(r, fn);
    }
    s->clearMessages();
}

// Turns a request into a binding. The order matters: the method and reservation_id must be set
// before enqueue_step, which checks the id, and before sendJobBindInfo, which sends both.
void cmReservation::bind_step(cmStep* s)
{
    if (!s) {
        dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n", id.chars());
        return;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n",
             s->id().chars(), id.chars());
    // 0 means that no method was chosen, so the reservation's mode supplies it: FIRM if its
    // FIRM_BINDING bit is set, SOFT otherwise. A method the step already has is kept.
    if (s->reservation_binding_method == 0) {
        s->reservation_binding_method = (mode & FIRM_BINDING) ? FIRM_BINDING : SOFT_BINDING;
        dprintfx(0, D_RESERVATION_HI, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
                 s->reservation_binding_method == FIRM_BINDING ? "FIRM" : "SOFT");
    }
    // A request for one occurrence of this reservation, say number 3, cuts to base == id with
    // occurrence 3, and the full requested id is kept. A request for the reservation as a whole
    // leaves occurrence at -1, and the plain id is stored.
    int occurrence = -1;
    string base = cut_occurrence_id(s->requested_reservation_id, occurrence);
    if (base == id && occurrence != -1)
        s->reservation_id = s->requested_reservation_id;
    else
        s->reservation_id = id;
    s->requested_reservation_id = "";
    enqueue_step(s);
    sendJobBindInfo(s);
}

// Can be called again for the same step: bound_steps gets one entry per step, while the state at
// the time of the call picks the index.
void cmReservation::enqueue_step(cmStep* s)
{
    static const char* const sig = "void cmReservation::enqueue_step(cmStep*)";
    if (!s) {
        dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n", id.chars());
        return;
    }
    const char* sid = s->id().chars();
    int occurrence = -1;
    string stepBase = cut_occurrence_id(s->reservation_id, occurrence);
    // Both sides are cut to their base, so a step bound to a single occurrence still matches its
    // recurring reservation.
    if (cut_occurrence_id(id) != stepBase) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 sid, s->reservation_id.chars(), id.chars());
        return;
    }
    // The list and the indexes change together under the reservation's lock. A return inside the
    // lambda leaves the lambda alone, not the method.
    locked(sig, [&] {
        string step(s->id());
        int at = locate_bound_step(bound_steps, step);
        if (at < 0) {
            insert_bound_step(bound_steps, step, occurrence);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n", sid,
                     id.chars());
        } else if (s->state() == Step::TERMINATED) {
            // A listed step that has terminated gives up its entry, and the return keeps it from
            // being filed in an index.
            bound_steps.remove(at);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n", sid,
                     id.chars());
            return;
        }
        if (s->isIdleLike()) {
            if (reswaitpath.enqueue(s, s))
                dprintfx(D_QUEUE, D_RESERVATION_HI,
                         "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n",
                         sid, id.chars());
        } else if (s->isRunningLike()) {
            if (resrunningstepspath.enqueue(s, s))
                dprintfx(D_QUEUE, D_RESERVATION_HI,
                         "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation "
                         "%s.\n",
                         sid, id.chars());
        } else {
            // In any other state the step is in neither index, though its bound_steps entry
            // remains.
            dprintfx(D_QUEUE, D_RESERVATION_HI,
                     "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of "
                     "reservation %s.\n",
                     sid, s->stateName(), id.chars());
        }
    });
}

// Takes the step out of its index but leaves it in bound_steps, so the binding outlasts a requeue;
// unbind_step removes the entry.
void cmReservation::dequeue_step(cmStep* s)
{
    static const char* const sig = "void cmReservation::dequeue_step(cmStep*)";
    if (!s) {
        dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n", id.chars());
        return;
    }
    const char* sid = s->id().chars();
    if (cut_occurrence_id(id) != cut_occurrence_id(s->reservation_id)) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 sid, s->reservation_id.chars(), id.chars());
        return;
    }
    locked(sig, [&] {
        if (locate_bound_step(bound_steps, string(s->id())) < 0) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n", sid,
                     id.chars());
            return;
        }
        // The state chooses the index, so the step must be dequeued before its state moves from
        // idle-like to another kind. Otherwise the running index is searched while the entry sits
        // in reswaitpath.
        if (s->isIdleLike()) {
            if (reswaitpath.dequeue(s))
                dprintfx(D_QUEUE, D_RESERVATION_HI,
                         "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation %s.\n",
                         sid, id.chars());
        } else if (resrunningstepspath.dequeue(s)) {
            dprintfx(D_QUEUE, D_RESERVATION_HI,
                     "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation "
                     "%s.\n",
                     sid, id.chars());
        }
    });
}

// Touches bound_steps alone. The step's ids and messages are cleared by the free function
// unbind_step, and the two indexes are left as they are.
void cmReservation::unbind_step(cmStep* s)
{
    if (!s)
        return;
    locked("void cmReservation::unbind_step(cmStep*)", [&] {
        int at = locate_bound_step(bound_steps, string(s->id()));
        if (at >= 0) {
            bound_steps.remove(at);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
                     s->id().chars(), id.chars());
        } else {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
                     s->id().chars(), id.chars());
        }
    });
}

// Works in two phases: the steps are copied and the list cleared under the reservation's lock,
// then each step is handled without it. The second phase takes step locks and refiles steps, and
// the filing methods above take the reservation's lock themselves.
void cmReservation::unbind_all_steps()
{
    static const char* const fn = "void cmReservation::unbind_all_steps()";
    cm* d = cm::thecm;
    dprintfx(0, D_RESERVATION_HI,
             "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
             "resrunningstepspath.count()=%d.\n",
             id.chars(), reswaitpath.count(), resrunningstepspath.count());
    std::vector<cmStep*> waiting, running;
    locked(fn, [&] {
        waiting = copy_index(reswaitpath, "reswaitpath.lock", fn);
        running = copy_index(resrunningstepspath, "resrunningstepspath.lock", fn);
        bound_steps.clear();
    });
    for (cmStep* s : waiting) {
        s->writeLock(fn);
        dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
                 s->id().chars(), s->stateName());
        // The step must leave the queues while reservation_id is still set, because
        // dequeue_step_reservation finds its reservation through it. It is then refiled with the
        // id empty, and the notice carries that empty id.
        if (d)
            d->dequeue_step(s);
        s->reservation_id = "";
        s->clearMessages();
        if (d)
            d->enqueue_step(s);
        sendJobBindInfo(s);
        s->unlock(fn);
        // bound_steps is already empty, so cmReservation::dequeue_step would stop before reaching
        // the index; the step is removed here directly. The copy's reference goes last, as it
        // keeps the step alive until then.
        reswaitpath.dequeue(s);
        s->rel_ref(fn);
    }
    // Running steps lose their id and their index entry but are not requeued, and their messages
    // are left alone.
    for (cmStep* s : running) {
        s->writeLock(fn);
        dprintfx(0, D_RESERVATION_HI, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
                 s->id().chars(), s->stateName());
        s->reservation_id = "";
        sendJobBindInfo(s);
        s->unlock(fn);
        resrunningstepspath.dequeue(s);
        s->rel_ref(fn);
    }
}

// Clears the step's side of the binding and has the reservation strike its entry. A step with a
// mere request loses that and its messages, then returns. Unlike bind_step, it sends no notice.
void unbind_step(cmStep* s)
{
    static const char* const fn = "void unbind_step(cmStep*)";
    if (!s) {
        dprintfx(0, D_RESERVATION_HI, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    s->clearMessages();
    s->requested_reservation_id = "";
    if (s->reservation_id.empty())
        return;
    if (cmReservation* r = registered(s->reservation_id)) {
        dprintfx(0, D_RESERVATION_HI, "RES: unbind_step: Unbind step %s from reservation %s.\n", s->id().chars(),
                 r->id.chars());
        r->unbind_step(s);
        drop(r, fn);
    } else {
        dprintfx(0, D_RESERVATION_HI, "RES: unbind_step: step %s: reservation %s does not exist.\n", s->id().chars(),
                 s->reservation_id.chars());
    }
    // Cleared last, since the lookup and the log lines above still read it; it is emptied even
    // when the reservation was not found.
    s->reservation_id = "";
}

void setStepBindMessage(string id, cmStep* s, cmReservation* r)
{
    // Sets a message only when the step has something to wait for. An occurrence object gets none.
    if (!s || !r || r->isOccurrence)
        return;
    const char* notActive =
        "The reservation ID of this job step is %s. The job step can not start since the reservation is not active "
        "yet.\n";
    auto active = [](const Reservation* x) {
        return x->reservationStatus == RESERVATION_ACTIVE || x->reservationStatus == RESERVATION_ACTIVE_SHARED;
    };
    int occurrence = -1;
    cut_occurrence_id(id, occurrence);
    string text;
    if (!r->isRecurring()) {
        if (!active(r))
            text.sprintf(notActive, id.chars());
    } else {
        Reservation* current = r->firstOccurrence;
        if (!current)
            return;
        // If the step asks for occurrence 5 and the current one is 3, then 3 < 5 and the step is
        // told that its occurrence has not arrived. If the current one is 5, what counts is
        // whether it is active. An id without an occurrence number gives -1, which normally leads
        // to the same status test.
        if (current->occurrenceID < occurrence)
            text.sprintf("The reservation ID of this job step is %s. The job step can not start since the occurrence "
                         "has not arrived yet.\n",
                         id.chars());
        else if (!active(current))
            text.sprintf(notActive, id.chars());
    }
    // An active reservation leaves text empty, and messages set earlier then stay in place.
    if (text.length() > 0)
        s->setMessages(text);
}

// Sends the id and method as they stand at the call, so callers update the step first; an empty id
// reports that the binding is gone. Without a schedd machine the notice is logged as not sent and
// is not retried here.
void sendJobBindInfo(cmStep* s)
{
    static const char* const fn = "void sendJobBindInfo(cmStep*)";
    cm* d = cm::thecm;
    if (!s || !d)
        return;
    cmMachine* m = d->scheddMachine(s);
    if (!m) {
        dprintfx(D_ALWAYS, 0, "RES: %s: no schedd machine for step %s; its binding is not sent.\n", fn,
                 s->id().chars());
        return;
    }
    m->enqueueToSchedd(new JobBindOutboundTransaction(s->id(), s->reservation_id, s->reservation_binding_method));
    m->rel_ref(fn);
}

// Returns the reservation with a reference the caller must release, or null if the step is
// unbound, the daemon object is missing or the id is not registered. For a recurring reservation
// this is the recurring object; getCurrentReservation goes on to its occurrence.
cmReservation* cmStep::getReservation()
{
    if (reservation_id.empty())
        return nullptr;
    cm* d = cm::thecm;
    if (!d)
        return nullptr;
    static const char* const fn = "cmReservation* cmStep::getReservation()";
    BTreeManager<cmReservation, string>& index = d->global_reservation_path;
    BTreeManager<cmReservation, string>::Path p(0, 5);
    string key(reservation_id);
    traced_read_lock(index.lock, fn, "global_reservation_path.lock");
    cmReservation* r = index.do_find(p, &key);
    traced_release(index.lock, fn, "global_reservation_path.lock");
    return r;
}

// The caller owns the returned reference here too. A one-time reservation is handed on unchanged,
// with the reference that getReservation took.
cmReservation* cmStep::getCurrentReservation()
{
    static const char* const fn = "cmReservation* cmStep::getCurrentReservation()";
    cmReservation* r = getReservation();
    if (!r || !r->isRecurring())
        return r;
    cmReservation* current = dynamic_cast<cmReservation*>(r->firstOccurrence);
    if (!current) {
        // The id is copied first because r may be gone once its reference is released, and the
        // exception text still needs it.
        string rid(r->id);
        r->rel_ref(fn);
        KWEXCEPT("Reservation %s no first ocurrence.", rid.chars());
    }
    // The occurrence is reached through r, so it is referenced before r is let go; in the reverse
    // order it could disappear in between.
    current->get_ref(fn);
    r->rel_ref(fn);
    return current;
}
