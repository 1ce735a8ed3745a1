// The change-reservation request: reading it (with the wait for a job
// step still on its way), the driver that runs the chain under the
// negotiator's locks, and the roll-back and answer of a refused change.
#include <chrono>
#include <thread>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/command/cmd_parms.h"
#include "records/job/reservation.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "reservations/reservation_user_requests.h"
#include "scheduler/hard.h"
#include "scheduler/resource_allocation.h"

namespace {

// Ten waits of 1000 ms bound the wait for a job step at about ten seconds. The sleep comes before
// each lookup, so a step that is already here still costs one second.
const int kStepWaits = 10;        // lookups of a job step still on its way
const int kStepWaitMs = 1000;

// Null when there is no cm object yet and also when its scheduler is not a Hard, so callers test
// the result before using it.
Hard* planner() { return cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr; }

}  // namespace

// Maps request codes 11 to 13 onto three consecutive kinds from USERS_REPLACE: 12 gives
// USERS_REPLACE + 1. Any other code gives -1. The arithmetic relies on the enumerators staying
// consecutive and in the order of the codes.
int change_request_user_kind(int code)
{
    return code >= 11 && code <= 13 ? Reservation::USERS_REPLACE + (code - 11) : -1;
}

// Same mapping for codes 14 to 16, so 16 gives GROUPS_REPLACE + 2. The two ranges do not overlap:
// a code names a user change or a group change, never both.
int change_request_group_kind(int code)
{
    return code >= 14 && code <= 16 ? Reservation::GROUPS_REPLACE + (code - 14) : -1;
}

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(KwStream& s, KwMachine* m)
    : cmUserCommand(s, m), node_list_input(0, 5), node_list(0, 5), user_list(0, 5), group_list(0, 5),
      deleted_machines(0, 5), unknown_hosts(0, 5)
{
}

// Gives up whatever the request still holds, whether the change was made or refused. The
// negotiator thread is tapped last, after the references are dropped.
ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction()
{
    static const char* const fn =
        "ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction()";
    user_list.clear();
    group_list.clear();
    node_list.clear();
    node_list_input.clear();
    delete selected_machines;
    selected_machines = nullptr;
    delete added_machines;
    added_machines = nullptr;
    // The reservation took references of its own on what it keeps.
    release_selected_partitions(selected_partition, alternate_partitions);
    if (looked_up != nullptr)
        looked_up->rel_ref(fn);
    looked_up = nullptr;
    if (step != nullptr)
        step->rel_ref(fn);
    step = nullptr;
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

// True only when a recurring reservation is changed as a whole. Naming a single occurrence, or
// holding a reservation that is itself an occurrence, makes it false. Planning and machine
// selection both branch on this answer.
bool ChangeReservationInboundTransaction::wholeSeries() const
{
    return reservation != nullptr && !single_occurrence && reservation->recurringSchedule.isSet() &&
           !reservation->isOccurrence;
}

void ChangeReservationInboundTransaction::reply(int code) { send_answer(code); }

// Copies the request field by field into the transaction, so the parameter object can be released
// as soon as this returns.
void ChangeReservationInboundTransaction::takeRequest(KwChangeReservationParms& p)
{
    start_time_change = p.start_time_change;
    duration_change = p.duration_change;
    node_change = p.node_change;
    number_of_qx_cnodes = p.number_of_qx_cnodes;
    shared_mode = p.shared_mode;
    remove_on_idle_mode = p.remove_on_idle_mode;
    user_list_change = p.user_list_change;
    group_list_change = p.group_list_change;
    group_change = p.group_change;
    owner_change = p.owner_change;
    start_time_input = p.start_time_input;
    duration_input = p.duration_input;
    node_number_input = p.node_number_input;
    node_list_input = p.node_list_input;
    job_step = p.job_step;
    user_list = p.user_list;
    group_list = p.group_list;
    new_group = p.new_group;
    new_owner = p.new_owner;
    reservation_id = p.reservation_id;
    expiration = p.expiration;
    single_occurrence = p.single_occurrence != 0;
    binding_method = p.binding_method;
    // The two flags tell three cases apart: both false means no rule was sent, has_schedule means
    // a rule that was read, and schedule_not_valid means a rule was sent but could not be read.
    has_schedule = false;
    schedule_not_valid = false;
    recurring_schedule.clear();
    if (const string* rule = p.recurringSchedule()) {
        // The rule alone; validation anchors it at its next occurrence.
        // A rule that does not read is refused by the checks, never taken
        // as no change of the schedule.
        has_schedule = recurring_schedule.setRule(*rule) == 1;
        schedule_not_valid = !has_schedule;
        if (schedule_not_valid)
            dprintfx(D_ALWAYS, 0, "RES: ChangeReservationCmd: the recurrence \"%s\" is not a crontab rule.\n",
                     rule->chars());
    }
}

// Returns 0 once the request is copied into the members, or -1 when it cannot be decoded, which
// do_command answers with -5. A step that never turns up is not an error at this point.
int ChangeReservationInboundTransaction::receiveRequestfromAPI()
{
    static const char* const fn = "int ChangeReservationInboundTransaction::receiveRequestfromAPI()";
    KwChangeReservationParms* p = new KwChangeReservationParms();
    // This reference is matched by one rel_ref on the failure path and one at the end.
    p->get_ref(nullptr);
    if (!decode_request(p)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation "
                 "request.\n");
        p->rel_ref(nullptr);
        return -1;
    }
    p->printData("RES: ChangeReservationInboundTransaction::receiveRequestfromAPI");
    cm* d = cm::thecm;
    if (p->node_change == KwMakeReservationParms::RESERVATION_BY_JOBSTEP && d != nullptr) {
        // A job submitted for the request may still be on its way here. The
        // wait gives up the thread control: the transaction that brings the
        // job needs it, and so do the daemon's other exchanges.
        for (int count = 1; count <= kStepWaits; count++) {
            // loseControl tells whether this thread had the control, and it is taken back only in
            // that case. It is regained before the lookup below, so the step path is searched with
            // the control held again.
            const int had = Thread::loseControl();
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepWaitMs));
            if (had)
                Thread::gainControl();
            // Only the presence of the step matters here, so the reference that comes with a found
            // step is dropped at once.
            cmStep* s = d->global_steppath.find_r(const_cast<char*>(p->job_step.chars()));
            if (s != nullptr) {
                dprintfx(0, D_RESERVATION_HI, "RES: %s: Step %s is found at count %d.\n", fn, p->job_step.chars(),
                         count);
                s->rel_ref(fn);
                break;
            }
        }
    }
    takeRequest(*p);
    dprintfx(0, D_RESERVATION_HI,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request "
             "to change reservation %s\n",
             reservation_id.chars());
    p->rel_ref(nullptr);
    return 0;
}

// Undoes what prepareResourceSpaceForSelectResources did to the occurrence it set aside: the
// machine status goes back from 0 to 1 and the occurrence is included again. Clearing the pointer
// makes a second call do nothing.
void ChangeReservationInboundTransaction::putBackSetAside()
{
    if (set_aside_occurrence == nullptr)
        return;
    if (Hard* h = planner())
        h->change_reserved_machine_status(set_aside_occurrence, 1);
    setIncludeFirstOccurrence(set_aside_occurrence->id, true);
    set_aside_occurrence = nullptr;
}

// Reads the request, runs the chain of checks, planning, selection and change, and on a non-zero
// rc rolls back before answering. A successful change gets no answer from this method itself.
void ChangeReservationInboundTransaction::do_command()
{
    static const char* const fn = "virtual void ChangeReservationInboundTransaction::do_command()";
    static const char* const label = "RES: ChangeReservationInboundTransaction::do_command";
    cm* d = cm::thecm;
    JobStartPreemptCollection::theInstance();
    dprintfx(D_ALWAYS, 0, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(0, D_PERF_HI, "@@@ ChangeReservation\n");
    if (!reservations_served(
            "RES: ChangeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n")) {
        // Read off unlooked-at: left on the connection the request would
        // be taken for the next transaction.
        stream->decode();
        stream->skiprecord();
        reply(-14);
        return;
    }
    if (receiveRequestfromAPI() != 0) {
        dprintfx(0, D_RESERVATION_HI, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        reply(-5);
        return;
    }

    // Taken only after the request is read, because reading may sleep for seconds while another
    // transaction delivers the job. The object lives to the end of the method, so the roll-back
    // runs within its scope too.
    ReservationRequestLocks locks(fn, label);
    // The first non-zero result ends the chain. Planning must come before selection, which works
    // in the space it adds. Both selection calls stand in the chain because each returns 0 for
    // requests of the other's kind.
    if (checkRequest() == 0 && checkLimits() == 0 && prepareResourceSpaceForSelectResources() == 0 &&
        selectMachines() == 0 && selectHexaspanOneResources() == 0)
        changeReservation();
    // Runs after success and failure alike, before any roll-back.
    ReservationRequestLocks::clearPlan();
    if (rc != 0) {
        // For a single occurrence, reservation may have been switched away from the recurring one;
        // a refusal puts the recurring one back.
        if (single_occurrence && recurring_reservation != nullptr) {
            reservation = recurring_reservation;
            recurring_reservation = nullptr;
        }
        // This list belongs to the daemon object and outlives the request. Its allocations return
        // to the main list and it is emptied, so a later request cannot insert them a second time.
        SimpleVector<ResourceAllocation*>& held = d->change_resource_list;
        for (int i = 0; i < held.size(); i++)
            d->resource_allocation_list.insert(held[i]);
        held.clear();
        putBackSetAside();
        dprintfx(0, D_RESERVATION_HI, "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 reservation_id.chars(), rc, reservation_rc(rc));
        reply(rc);
    }
}
