// The make-reservation request: reading it, its checks and limits, and
// the driver that runs the chain under the negotiator's locks and answers
// the job queue daemon once.
#include <climits>
#include <cstring>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/command/cmd_parms.h"
#include "records/job/reservation.h"
#include "records/job/step_vars.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/machine_line.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "reservations/reservation_user_requests.h"
#include "scheduler/hard.h"
#include "scheduler/scheduler.h"
#include "trans/negotiator_cmd.h"

namespace {

// Held as a long long so that a sum compared with it is worked out in 64 bits. A start of
// 2147483000 plus a duration of 1000 gives 2147484000, which is above the limit and is refused,
// where a 32-bit sum would overflow.
const long long kLatest = INT_MAX;   // the last time a reservation may reach


}  // namespace

// The first test that matches decides the code, so another user's coscheduled step gives -19 and
// not -32. The function reads the step without locking it; checkRequest holds the step's write
// lock around the call. 0 means that the step may be used.
int reservation_step_refusal(cmStep* s, bool admin, const char* requester, int binding)
{
    const unsigned int flags = s->stepVarsFlags();
    // A step without a user record counts as owned by "". That equals no requester coming from
    // checkRequest, which has already refused an empty owner. Only an administrator gets past the
    // ownership test for such a step.
    const char* stepOwner = s->user_rec != nullptr ? s->user_rec->name : "";
    // Being an administrator lifts the ownership test alone; the tests below hold for
    // administrators too.
    if (!admin && strcmp(stepOwner, requester) != 0)
        return -19;
    if (flags & StepVars::COSCHEDULE)
        return -32;
    if (flags & StepVars::SCALE_ACROSS)
        return -41;
    // A recurring step is refused only when the soft bit is set in binding, which checkRequest
    // fills from the request's mode. The other mode bits do not matter here.
    if (s->recurring && (binding & Reservation::SOFT_BINDING))
        return -40;
    return 0;
}

MakeReservationInboundTransaction::MakeReservationInboundTransaction(KwStream& s, KwMachine* m)
    : UserCommand(s, m), node_list(0, 5), users(0, 5), groups(0, 5)
{
}

// Runs for every request, refused or not, so each member may still be null or empty here. The
// machine list is owned and deleted, while the step is shared and only gives back its reference.
MakeReservationInboundTransaction::~MakeReservationInboundTransaction()
{
    static const char* const fn = "MakeReservationInboundTransaction::~MakeReservationInboundTransaction()";
    delete selected_machines;
    selected_machines = nullptr;
    if (step != nullptr)
        step->rel_ref(fn);
    step = nullptr;
    // The reservation took references of its own on what it keeps.
    release_selected_partitions(selected_partition, alternate_partitions);
    // These vectors hold plain pointers to reservations that belong to others. Clearing them drops
    // the pointers and deletes no reservation.
    mismatched_reservations.clear();
    overlapping_reservations.clear();
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

int MakeReservationInboundTransaction::setupLead() { return ConfigStore::instance().get_int("RESERVATION_SETUP_TIME", 60); }

// Sends one integer as a whole record and notes in replied that an answer was attempted, even if
// sending then fails. The outcome is left in status: 0 when the code could not be encoded,
// otherwise what endofrecord returned.
bool MakeReservationInboundTransaction::reply(int code)
{
    replied = true;
    stream->encode();
    if (!xdr_int(stream->xdr(), &code)) {
        status = 0;
        return false;
    }
    status = stream->endofrecord(TRUE);
    return status != 0;
}

// Moves the decoded parameters into the transaction and derives the two values that the later
// checks rely on: the start of a recurring request and the reservation id. Nothing is validated
// here; checkRequest does that.
void MakeReservationInboundTransaction::takeRequest(KwMakeReservationParms& p)
{
    start_time = p.start_time;
    duration = p.duration;
    data_type = p.data_type;
    number_of_nodes = p.number_of_nodes;
    number_of_qx_cnodes = p.number_of_qx_cnodes;
    node_list = p.node_list;
    job_step = p.job_step;
    mode = p.mode;
    users = p.users;
    groups = p.groups;
    kw_group = p.kw_group;
    owner = p.owner;
    is_admin = p.is_admin != 0;
    schedd_host = p.schedd_host;
    submit_host = p.submit_host;
    reservation_number = p.reservation_number;
    // 0 stands for "no expiration given". A one-time request keeps it, and for a recurring one
    // checkLimits replaces it with a value worked out from the user's and group's limits.
    expiration = 0;
    recurring_schedule.clear();
    if (p.isRecurring()) {
        expiration = p.expiration;
        // The first occurrence is the rule's first match from the
        // request's start (from now when it gives none). A rule that never
        // matches leaves the schedule empty: the request is then checked
        // as a one-time one with no start.
        const long from = p.start_time > 0 ? p.start_time : Timer::now();
        if (recurring_schedule.set(p.schedule, from) == 0)
            start_time = recurring_schedule.firstTime();
        else
            start_time = 0;
    }
    // The id joins the host, the number and a fixed ending: host "n1" with number 7 gives
    // "n1.7.r". checkRequest looks up this exact text to find a duplicate, so a change of format
    // would stop it from matching reservations made earlier.
    reservation_id = schedd_host;
    reservation_id += ".";
    reservation_id += string(reservation_number);
    reservation_id += ".r";
}

// Returns 0 with the members filled in, or -1 when decoding failed, which do_command answers with
// -5. After a failure the members are not set from the request, so nothing that reads them may
// run.
int MakeReservationInboundTransaction::receiveRequestfromSchedd()
{
    stream->decode();
    KwMakeReservationParms* p = new KwMakeReservationParms();
    // This reference keeps the parameters alive while they are decoded and read, and both ways out
    // of the method give it back.
    p->get_ref(nullptr);
    Element* slot = p;
    // The decoder gets the slot by reference and could leave a different object in it. Only a
    // request decoded into the object made here is accepted, since p is what the rest of the
    // method reads.
    if (!Element::route_decode(*stream, slot) || slot != p) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive reservation request.\n");
        p->rel_ref(nullptr);
        return -1;
    }
    stream->skiprecord();
    p->printData("RES: MakeReservationInboundTransaction::receiveRequestfromSchedd");
    // Has to come before the release below, after which p may no longer exist.
    takeRequest(*p);
    dprintfx(0, D_RESERVATION_HI,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request "
             "to make reservation %s\n",
             reservation_id.chars());
    p->rel_ref(nullptr);
    return 0;
}

// Compares the host named in the request with the machine the request arrived from. An unknown
// sender or an empty host name counts as no match, so do_command answers -19 before any lock is
// taken or any check is made.
bool MakeReservationInboundTransaction::fromOwnSchedd()
{
    const char* sender = machine != nullptr ? machine->name.chars() : nullptr;
    if (sender != nullptr && schedd_host.length() > 0 && names_sending_host(schedd_host.chars(), sender))
        return true;
    dprintfx(D_ALWAYS, 0,
             "RES: MakeReservationCmd: reservation request %s names schedd %s but came from %s; it is refused.\n",
             reservation_id.chars(), schedd_host.chars(), sender != nullptr ? sender : "an unknown machine");
    return false;
}

// Tests the request against itself, the clock and the named step, in an order that decides which
// code is answered. It also leaves results for the later stages: step with a reference held,
// is_qx_request to pick the kind of selection, and already_created for a repeated request.
int MakeReservationInboundTransaction::checkRequest()
{
    static const char* const fn = "int MakeReservationInboundTransaction::checkRequest()";
    cm* d = cm::thecm;
    // Preset to the code for invalid data, so that the plain "return rc" exits below all answer
    // -18. Only the last line sets it to 0.
    rc = -18;
    string key(reservation_id);
    cmReservation* existing = d != nullptr ? d->global_reservation_path.find_r(&key) : nullptr;
    // A known id ends the check with rc still -18, but already_created makes do_command answer 0.
    // A request sent twice is thus told of success both times, and no second reservation is made.
    // The reference from the lookup must be given back first.
    if (existing != nullptr) {
        string when = reservation_date_text(existing->start);
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkRequest: The requested reservation ID is duplicate of "
                 "existing reservation %s: owner=%s, start_time=%s",
                 existing->id.chars(), existing->owner.chars(), when.chars());
        existing->rel_ref(fn);
        already_created = true;
        return rc;
    }
    const bool recurring = recurring_schedule.isSet();
    // A recurring rule that never matched left start_time at 0 and the schedule unset, so it fails
    // here as a one-time request without a start.
    if ((!recurring && start_time < 1) || duration < 1 || start_time + static_cast<long long>(duration) > kLatest) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: start_time "
                 "= %d, duration = %d\n",
                 static_cast<int>(start_time), duration);
        return rc;
    }
    if (recurring && expiration < 0) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: expiration "
                 "= %d\n",
                 static_cast<int>(expiration));
        return rc;
    }
    // The cast turns a negative mode into a very large number, so one comparison refuses both
    // ends: 0 to 15 pass, while -1 and 16 do not.
    if (static_cast<unsigned int>(mode) >= 16) {
        dprintfx(
            D_ALWAYS, 0,
            "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n",
            mode);
        return rc;
    }
    if (owner.length() == 0 || kw_group.length() == 0 || schedd_host.length() == 0 || submit_host.length() == 0) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: owner:%s "
                 "kw_group:%s schedd_host:%s submit_host:%s\n",
                 owner.chars(), kw_group.chars(), schedd_host.chars(), submit_host.chars());
        return rc;
    }
    switch (data_type) {
    case KwMakeReservationParms::RESERVATION_BY_HOSTLIST:
        if (node_list.size() == 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "node_list.size() = %d\n",
                     node_list.size());
            return rc;
        }
        break;
    case KwMakeReservationParms::RESERVATION_BY_NODE:
        if (number_of_nodes < 1) {
            dprintfx(D_ALWAYS, 0,
                     "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "number_of_nodes = %d\n",
                     number_of_nodes);
            return rc;
        }
        break;
    case KwMakeReservationParms::RESERVATION_BY_QX_CNODE:
        if (number_of_qx_cnodes < 1) {
            dprintfx(D_ALWAYS, 0,
                     "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "number_of_qx_cnodes = %d\n",
                     number_of_qx_cnodes);
            return rc;
        }
        is_qx_request = true;
        break;
    case KwMakeReservationParms::RESERVATION_BY_JOBSTEP: {
        if (job_step.length() == 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "job_step.length() = %d\n",
                     job_step.length());
            return rc;
        }
        // The step found here stays in the member for selectMachines or
        // selectHexaspanOneResources, and the destructor gives its reference back. An unknown step
        // ends the check with -15, so the selection can use the pointer without testing it.
        if (step == nullptr && d != nullptr)
            step = d->global_steppath.find_r(const_cast<char*>(job_step.chars()));
        if (step == nullptr)
            return rc = -15;
        step->writeLock(fn);
        if (const int refusal = reservation_step_refusal(step, is_admin, owner.chars(), mode))
            rc = refusal;
        else if (qx_step(step)) {
            is_qx_request = true;
            dprintfx(0, D_RESERVATION_HI, "%s is a hexaspanone job step.\n", step->id().chars());
        }
        step->unlock(fn);
        // rc still at its preset -18 means that the step was not refused, as
        // reservation_step_refusal never returns -18. A new refusal code with that value would be
        // taken for acceptance here.
        if (rc != -18)
            return rc;
        break;
    }
    default:
        break;
    }
    // Covers both a request by cnodes and a job step found to need this kind of machine, which is
    // why it stands after the switch.
    if (is_qx_request && !qx_system_active()) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkRequest: Hexaspan is absent for a Hexaspan reservation "
                 "request.\n");
        return rc = -13;
    }
    const long long now = Timer::now();
    const long long advance = static_cast<long long>(ConfigStore::instance().get_int("RESERVATION_MIN_ADVANCE_TIME", 0)) * 60;
    const long long setup = setupLead();
    // The advance is configured in minutes and may be large: 40000000 minutes are 2400000000
    // seconds, beyond what an int holds. Such a setting is refused here, before the values are
    // narrowed to int for the log message below.
    if (now + advance > kLatest) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                 "RESERVATION_MIN_ADVANCE_TIME = %lld, current_time = %d, "
                 "start_time = %d\n",
                 advance, static_cast<int>(now), static_cast<int>(start_time));
        return rc;
    }
    // Past the check above the advance fits in 32 bits, as the setup does.
    if (start_time < now + advance || start_time - setup < now) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: "
                 "RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 static_cast<int>(advance), static_cast<int>(setup), static_cast<int>(now),
                 static_cast<int>(start_time));
        return rc = -2;
    }
    return rc = 0;
}

// Compares the request with the limits of the whole system, then of the user and the group, and
// returns the first code that applies. It needs a request that checkRequest accepted, because it
// relies on a positive duration and a non-negative expiration. For a recurring request it also
// settles the final expiration.
int MakeReservationInboundTransaction::checkLimits()
{
    cm* d = cm::thecm;
    const int maxReservations = ConfigStore::instance().get_int("MAX_RESERVATIONS", -1);
    // A negative setting, which is also the default, means no system-wide limit, while 0 refuses
    // every new reservation. The current ones are counted without the new one, so with a limit of
    // 10 the tenth is allowed and the eleventh is refused.
    if (maxReservations >= 0 && cmReservation::cur_total_reservations >= maxReservations) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = "
                 "%d, cur_total_reservations = %d\n",
                 maxReservations, cmReservation::cur_total_reservations);
        return rc = -1;
    }
    user_rec = d->do_get_user(owner.chars());
    group_rec = d->do_get_group(kw_group.chars());
    UserRec& u = *user_rec;
    GroupRec& g = *group_rec;
    // A negative user or group value sets no limit at this point, but the last test of this method
    // refuses a request when both are negative.
    if (u.max_reservations >= 0 && u.cur_total_reservations >= u.max_reservations) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, "
                 "max_reservations = %d, cur_total_reservations = %d\n",
                 u.name, u.max_reservations, u.cur_total_reservations);
        return rc = -7;
    }
    if (g.max_reservations >= 0 && g.cur_total_reservations >= g.max_reservations) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, "
                 "max_reservations = %d, cur_total_reservations = %d\n",
                 g.name, g.max_reservations, g.cur_total_reservations);
        return rc = -6;
    }
    // A duration equal to the limit is allowed. The set-up time is not counted, only the duration
    // asked for.
    if (u.max_reservation_duration >= 0 && u.max_reservation_duration < duration) {
        dprintfx(
            D_ALWAYS, 0,
            "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_TOO_LONG: The requested duration (%d "
            "seconds) exceeds the max_reservation_duration (%d seconds) allowed for user %s\n",
            duration, u.max_reservation_duration, u.name);
        return rc = -20;
    }
    if (g.max_reservation_duration >= 0 && g.max_reservation_duration < duration) {
        dprintfx(
            D_ALWAYS, 0,
            "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_TOO_LONG: The requested duration (%d "
            "seconds) exceeds the max_reservation_duration (%d seconds) allowed for group %s\n",
            duration, g.max_reservation_duration, g.name);
        return rc = -20;
    }
    if (recurring_schedule.isSet()) {
        const long long first = recurring_schedule.firstTime();
        const long long setup = setupLead();
        if (expiration == 0) {
            const int e = u.max_reservation_expiration < g.max_reservation_expiration ? u.max_reservation_expiration
                                                                                    : g.max_reservation_expiration;
            if (e == -1) {
                expiration = -1;
            } else if (first + e > kLatest) {
                dprintfx(D_ALWAYS, 0,
                         "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_REQUEST_DATA_NOT_VALID: the "
                         "expiration (first occurrence %d plus %d seconds) "
                         "passes the last time a reservation can reach\n",
                         static_cast<int>(first), e);
                return rc = -18;
            } else {
                // Counted from the first occurrence and not from now: a first occurrence at
                // 1700000000 with 864000 seconds, or 10 days, expires at 1700864000.
                expiration = first + e;
            }
        } else {
            // An expiration given in the request is a point in time, so the distance from the
            // first occurrence is what gets compared with the limit in seconds. The division by
            // 86400 only turns the limit into days for the message.
            if (u.max_reservation_expiration >= 0 && u.max_reservation_expiration < expiration - first) {
                dprintfx(
                    D_ALWAYS, 0,
                    "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_EXPIRE_TOO_LONG: The requested "
                    "expiration exceeds the max_reservation_expiration (%d days) allowed for user %s\n",
                    u.max_reservation_expiration / 86400, u.name);
                return rc = -37;
            }
            if (g.max_reservation_expiration >= 0 && g.max_reservation_expiration < expiration - first) {
                dprintfx(
                    D_ALWAYS, 0,
                    "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_EXPIRE_TOO_LONG: The requested "
                    "expiration exceeds the max_reservation_expiration (%d days) allowed for group %s\n",
                    g.max_reservation_expiration / 86400, g.name);
                return rc = -37;
            }
        }
        // Searching from 60 seconds after the first occurrence keeps the search from finding that
        // same occurrence again.
        const long long next = recurring_schedule.nextOccurrence(first + 60);
        // The first occurrence must end before the set-up of the next one begins. For a daily rule
        // with a set-up of 60, 86400 - 60 leaves 86340 seconds: that duration passes and 86341
        // gives -39. The test is skipped when the next occurrence would fall after the expiration.
        if (next > 0 && (expiration == -1 || next <= expiration) && next - first - setup < duration) {
            dprintfx(D_ALWAYS, 0,
                     "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_OCCURRENCE_OVERLAP: The "
                     "requested occurrence overlap with itself.\n");
            return rc = -39;
        }
    }
    // Permission comes from a non-negative max_reservations in either record, so one of the two is
    // enough. As this test is last, a request that also breaks a limit above gets that limit's
    // code.
    if (u.max_reservations < 0 && g.max_reservations < 0) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_NO_PERMISSION: UserRec %s, "
                 "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 u.name, u.max_reservations, g.name, g.max_reservations);
        return rc = -19;
    }
    return rc = 0;
}

// Reading the request and checking its sender come before the locks, so a bad request is answered
// without taking them. From there on every stage leaves its result in rc, which decides the answer
// at the end.
void MakeReservationInboundTransaction::do_command()
{
    static const char* const fn = "virtual void MakeReservationInboundTransaction::do_command()";
    static const char* const label = "RES: MakeReservationInboundTransaction::do_command";
    JobStartPreemptCollection::theInstance();
    dprintfx(D_ALWAYS, 0, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(0, D_PERF_HI, "@@@ MakeReservation\n");
    if (!reservations_served("RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n")) {
        // The request is still unread at this point. Its record is skipped before the reply is
        // written on the same stream.
        stream->decode();
        stream->skiprecord();
        reply(-14);
        return;
    }
    if (receiveRequestfromSchedd() != 0) {
        dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        reply(-5);
        return;
    }
    // Only the daemon itself may make reservations under its own name and
    // numbers: another's could take its ids, and the duplicate check would
    // then answer it 0 for a reservation it never made.
    if (!fromOwnSchedd()) {
        reply(-19);
        return;
    }

    ReservationRequestLocks locks(fn, label);
    // The order matters: each stage uses what the one before it left behind, and the first
    // non-zero code stops the chain. The two selections are both called, but each returns 0 at
    // once for the other's kind of request.
    if (checkRequest() == 0 && checkLimits() == 0 && prepareResourceSpaceForSelectResources() == 0 &&
        selectMachines() == 0 && selectHexaspanOneResources() == 0)
        makeReservation();
    ReservationRequestLocks::clearPlan();
    // No reply is sent from here while rc is 0. A failure is answered below with its code, and a
    // duplicate with 0.
    if (rc != 0) {
        if (already_created) {
            rc = 0;
            dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: reservation %s is already created.\n",
                     reservation_id.chars());
        } else {
            dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                     reservation_id.chars(), rc, reservation_rc(rc));
        }
        reply(rc);
    }
}
