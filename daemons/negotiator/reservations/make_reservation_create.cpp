// The making of a reservation once its request passed every check and
// its machines are chosen: the reservation object with the request's
// attributes, counted and answered, entered into the registry and its time
// queues, and the steps that asked for it bound.
#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "records/job/job.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/machine_line.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"

namespace {

// The placeholder that a step carries as its requested reservation id while it waits for a
// reservation to be made for it.
const char* const kMakeres = "MAKERES";

}  // namespace

int MakeReservationInboundTransaction::makeReservation()
{
    static const char* const fn = "int MakeReservationInboundTransaction::makeReservation()";
    // The nothrow form turns a failed allocation into a null pointer, so that it ends in code -3
    // and not in an exception.
    cmReservation* r = new (std::nothrow) cmReservation();
    if (r == nullptr) {
        rc = -3;
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationCmd: makeReservation failed to create a cmReservation object: return code = "
                 "%d(%s).\n",
                 rc, reservation_rc(rc));
        return rc;
    }
    // This function's own reference, held to the end because r is still logged and sent after it
    // has been entered into the registry.
    r->get_ref(fn);
    // Firm is the default when the request chose neither method. With 4 for firm and 8 for soft, a
    // mode of 1 becomes 5, while 8 stays 8.
    if ((mode & (Reservation::FIRM_BINDING | Reservation::SOFT_BINDING)) == 0)
        mode |= Reservation::FIRM_BINDING;
    const bool recurring = recurring_schedule.isSet();
    r->setReservationAttributes(schedd_host, reservation_number, submit_host, owner, kw_group,
                                static_cast<int>(start_time), duration, mode, users, groups, RESERVATION_WAITING,
                                static_cast<int>(expiration), recurring_schedule,
                                recurring ? Reservation::RECURRING : Reservation::ONE_TIME, setupLead());
    r->reservationLastModifiedBy(owner);
    // Machines, alternates, partition, and user and group records are all set before the
    // reservation is entered below, so it is complete when others can find it.
    r->addMachines(selected_machines);
    if (recurring)
        storeAlternates(r);
    r->setReservationQxPartition(selected_partition);
    r->initializeCM(user_rec, group_rec);
    // The requester gets its answer before the reservation is registered and its steps are bound,
    // so it does not wait for either.
    reply(0);
    enqueue_reservation(r, false);
    if (cm::thecm != nullptr)
        cm::thecm->negotiationRequested = 1;
    // A request that names no step leaves this null, and there is nothing to bind.
    if (step != nullptr)
        bindRequestedSteps(r);
    string text;
    dprintfx(0, D_RESERVATION_HI, "%s", r->to_string(text).chars());
    sendReservationData(r);
    r->rel_ref(fn);
    return rc = 0;
}

void MakeReservationInboundTransaction::storeAlternates(cmReservation* r)
{
    // Host lists take precedence: partitions are used only when there is no host list at all.
    // Without times, or with neither kind of resource, nothing is stored.
    const bool hosts = !alternate_hosts.empty();
    if (alternate_times.empty() || (!hosts && alternate_partitions.empty()))
        return;
    SimpleVector<ResourceAllocation*> records;
    for (size_t i = 0; i < alternate_times.size(); i++) {
        // Times and resources are matched by index, and the shorter list ends the loop: four times
        // with three host lists give three alternates, and the last time is left out.
        if (hosts ? i >= alternate_hosts.size() : i >= alternate_partitions.size())
            break;
        // Each alternate is kept twice: as an allocation record for planning, and in the
        // reservation itself. The record gets either hosts or a partition, the other argument
        // being null.
        records.insert(alternate_record(r, alternate_times[i], hosts ? &alternate_hosts[i] : nullptr,
                                        hosts ? nullptr : alternate_partitions[i]));
        if (hosts)
            r->addAlternate(alternate_times[i], alternate_hosts[i]);
        else
            r->addAlternate(alternate_times[i], alternate_partitions[i]);
    }
    // The records are filed together after the loop, in one call.
    file_alternate_records(records);
}

void MakeReservationInboundTransaction::bindRequestedSteps(cmReservation* r)
{
    bind_reservation_steps(step, r, reservation_id, kMakeBindLines);
}

// Filled by position, so the order must follow the fields of BindLines. Each format is given
// exactly two strings, first the step id, and must keep two %s.
const BindLines kMakeBindLines = {
    "RES: MakeReservationCmd: Bind step %s only to reservation %s\n",
    "RES: MakeReservationCmd: Bind step %s to reservation %s\n",
    "RES: MakeReservationCmd: Not binding step %s to reservation %s; requested_reservation_id is not MAKERES\n",
    "RES: MakeReservationCmd: Step %s: %s",
};

const BindLines kChangeBindLines = {
    "RES: ChangeReservationCmd: Bind step %s only to reservation %s\n",
    "RES: ChangeReservationCmd: Bind step %s to reservation %s\n",
    "RES: ChangeReservationCmd: Not binding step %s to reservation %s; requested_reservation_id is not MAKERES\n",
    "RES: ChangeReservationCmd: Step %s: %s\n",
};

namespace {

// Out of its queues, the step takes the reservation (id as given) and its
// binding method, is filed again and its job queue daemon told.
void bind_one(cmStep* s, cmReservation* r, const string& id, const BindLines& lines, bool only)
{
    static const char* const fn = "void bind_reservation_steps(cmStep*, cmReservation*, const String&, const char*)";
    cm* d = cm::thecm;
    s->writeLock(fn);
    dprintfx(0, D_RESERVATION_HI, only ? lines.bindOnly : lines.bind, s->id().chars(), r->id.chars());
    // Taken off the queues while its old values still stand, and filed again below once the new
    // ones are set.
    d->dequeue_step(s);
    d->release_queued(s);
    // A step bound alone or of a recurring job may still hold an earlier binding, which is removed
    // first. For the other steps of a job the assignments below simply replace the values.
    if (only || s->recurring)
        ::unbind_step(s);
    s->reservation_id = id;
    // Exactly one method is stored: soft whenever the reservation's firm bit is not set.
    s->reservation_binding_method = (r->mode & Reservation::FIRM_BINDING) ? Reservation::FIRM_BINDING : Reservation::SOFT_BINDING;
    // The request is now met. If the placeholder stayed, a later walk over this job would take the
    // step as still asking.
    s->requested_reservation_id = "";
    d->add_to_user(s);
    d->enqueue_step(s);
    sendJobBindInfo(s);
    s->unlock(fn);
}

}  // namespace

void bind_reservation_steps(cmStep* step, cmReservation* r, const string& id, const BindLines& lines)
{
    static const char* const fn = "void bind_reservation_steps(cmStep*, cmReservation*, const String&, const char*)";
    cm* d = cm::thecm;
    // The named step decides the scope. If it asks for MAKERES or is recurring, its whole job is
    // walked; if not, it is bound alone, and so is a step that has no job.
    const bool wholeJob = step->requested_reservation_id == kMakeres || step->recurring;
    Job* job = step->job();
    if (!wholeJob || job == nullptr || d == nullptr) {
        bind_one(step, r, id, lines, true);
        return;
    }
    const bool qxReservation = r->reservationQxPartition != nullptr;
    // The walk's position, advanced by the first and next calls.
    UiLink<JobStep>* cur = nullptr;
    for (Step* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        // The job's own entry only supplies the id; the binding works on the registered step. The
        // lookup's reference is released at the end of the pass, and a step that is not registered
        // is skipped with nothing to release.
        cmStep* s = d->global_steppath.find_r(const_cast<char*>(js->id().chars()));
        if (s == nullptr)
            continue;
        const bool asks = s->requested_reservation_id == kMakeres;
        // In a job where steps 0 and 2 ask for MAKERES and step 1 neither asks nor recurs, 0 and 2
        // go on to the kind test and 1 is only logged.
        if (!asks && !s->recurring) {
            dprintfx(0, D_RESERVATION_HI, lines.notBinding, s->id().chars(), r->id.chars());
        } else if (qx_step(s) != qxReservation) {
            // A recurring step of the wrong kind that did not ask is passed over without a
            // message.
            if (asks) {
                string text;
                // The numbered arguments tie each value to its place in the text, whatever order
                // the wording uses.
                dprintfToBuf(text, D_ALWAYS | D_NOHEADER,
                             qx_step(s) ? "The requested reservation ID of this job step is %1$s. This Hexaspan step "
                                          "cannot be bound to non-QX reservation %2$s.\n"
                                        : "The requested reservation ID of this job step is %1$s. This non-QX step "
                                          "cannot be bound to Hexaspan reservation %2$s.\n",
                             kMakeres, r->id.chars());
                s->setMessages(text);
                s->considered_at = static_cast<int>(Timer::now());
                dprintfx(0, D_RESERVATION_HI, lines.stepMessage, s->id().chars(), text.chars());
            }
        } else {
            // Passing false keeps the job's wording in the log and removes an earlier binding only
            // for recurring steps.
            bind_one(s, r, id, lines, false);
        }
        s->rel_ref(fn);
    }
}
