// The validation of a change request and its limits: the reservation
// found, who may change what in which state, the effective new times and
// node figures, and the owner's and group's limits for what the change
// touches. Nothing of the reservation is changed here.
#include <climits>
#include <cstring>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/command/cmd_parms.h"
#include "records/job/reservation.h"
#include "records/job/step_vars.h"
#include "reservations/cm_reservation.h"
#include "reservations/machine_line.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "reservations/reservation_user_requests.h"

namespace {

const long kLatest = INT_MAX;   // the last time a reservation may reach

// A time of the request for its log lines: a time that passed the checks
// fits in 32 bits; one beyond them is shown at the bound.
int as_int(long v)
{
    // The log formats that take its result print with %d, which reads an int, so a long has to be
    // narrowed first. A plain cast could show a large value as a negative one; clamping shows
    // 3000000000 as 2147483647.
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// Exact match by linear search; an empty list holds nothing and gives false.
bool listed(const SimpleVector<string>& names, const string& name)
{
    for (int i = 0; i < names.size(); i++)
        if (names[i] == name)
            return true;
    return false;
}

// The outer list is a set of alternatives and the name must appear in each of them. With no
// alternatives at all the result is true, so a deletion then depends on the reserved nodes alone;
// a single empty alternative makes it false.
bool in_every(const std::vector<std::vector<string>>& lists, const string& name)
{
    for (const std::vector<string>& l : lists) {
        bool found = false;
        for (const string& n : l)
            found = found || n == name;
        if (!found)
            return false;
    }
    return true;
}

// The counterpart of in_every for additions: one alternative holding the name is enough, and with
// no alternatives the result is false.
bool in_any(const std::vector<std::vector<string>>& lists, const string& name)
{
    for (const std::vector<string>& l : lists)
        for (const string& n : l)
            if (n == name)
                return true;
    return false;
}

}  // namespace

// Runs in stages that build on each other: find the reservation and pick the object to work on,
// check state and permission, check the requested fields, work out start_time and duration, settle
// which kinds of change are in play, then hand over to checkSeriesTimes or checkOneTimeTimes and
// finally to checkNodes. The results stay in members, which checkLimits reads afterwards. Returns
// 0 or a negative code, and rc holds the same value.
int ChangeReservationInboundTransaction::checkRequest()
{
    static const char* const fn = "int ChangeReservationInboundTransaction::checkRequest()";
    cm* d = cm::thecm;
    // The default refusal. Every plain "return rc" before the time checks yields -18, the code for
    // request data that is not valid; other refusals assign their own code. rc must therefore not
    // be set to anything else on the way down unless the method returns at once.
    rc = -18;
    string key(reservation_id);
    // A null cm is handled like an unknown id, so both end in -17 and the code below can rely on a
    // reservation being there.
    cmReservation* found = d != nullptr ? d->global_reservation_path.find_r(&key) : nullptr;
    if (found == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_NOT_EXIST: reservation %s "
                 "doesn't exist.\n",
                 reservation_id.chars());
        return rc = -17;
    }
    // looked_up stays on the object found by id, while reservation may be moved to the first
    // occurrence below.
    looked_up = found;
    reservation = found;
    // Takes the reservation as a parameter because it is asked twice for a single occurrence: once
    // for the series and once for the occurrence itself. Either one being cancelled or complete
    // rules out the change.
    auto finished = [&](cmReservation* r) {
        if (r->reservationStatus != RESERVATION_CANCEL && r->reservationStatus != RESERVATION_COMPLETE)
            return false;
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. "
                 "Reservation can't be changed.\n",
                 reservation_rc(-21), reservation_id.chars(), reservation_state(r->reservationStatus));
        return true;
    };
    if (finished(reservation))
        return rc = -21;
    // From here on reservation means the occurrence and recurring_reservation the series it
    // belongs to. The later state tests, the old start and the old duration are then the
    // occurrence's own.
    if (single_occurrence) {
        recurring_reservation = reservation;
        reservation = dynamic_cast<cmReservation*>(recurring_reservation->firstOccurrence);
        // The cast gives null both when there is no first occurrence and when the object is of
        // another type, so one test covers the two.
        if (reservation == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_NOT_EXIST: reservation %s "
                     "first ocurrence doesn't exist.\n",
                     reservation_id.chars());
            return rc = -17;
        }
        if (finished(reservation))
            return rc = -21;
    }
    cmReservation& r = *reservation;
    // Read after the switch to the occurrence, so for a single occurrence this is the occurrence's
    // state and not that of the series.
    const int state = r.reservationStatus;
    const bool series = wholeSeries();
    // A start_time_change below 0 means no new start was asked for; 0 is an absolute time and 1 an
    // offset. Both kinds are refused once the reservation has left the waiting state.
    if (start_time_change >= 0 && state != RESERVATION_WAITING) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. Can't "
                 "change start_time.\n",
                 reservation_rc(-21), reservation_id.chars(), reservation_state(state));
        return rc = -21;
    }
    // A series takes its start from its recurrence rule, so one absolute time has no meaning for
    // it. The offset form is refused further down, which leaves a new schedule as the way to move
    // a whole series.
    if (start_time_change == 0 && series) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is recurring reservation. "
                 "Could not change time as one time reservation.\n",
                 reservation_rc(-18), reservation_id.chars());
        return rc;
    }
    // Outside the waiting state only changes relative to the present nodes pass: 7 adds named
    // hosts, 8 deletes named hosts, and RESERVATION_BY_NODE + 1 with a positive number adds that
    // many. A negative number is refused here, although the same kind of change may shrink a
    // waiting reservation.
    if (state != RESERVATION_WAITING && node_change > 0 && node_change != 7 && node_change != 8 &&
        !(node_change == KwMakeReservationParms::RESERVATION_BY_NODE + 1 && node_number_input > 0)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. Can't "
                 "change reserved nodes except to add/delete specified "
                 "nodes or to add a number of nodes.\n",
                 reservation_rc(-21), reservation_id.chars(), reservation_state(state));
        return rc = -21;
    }
    string when = reservation_date_text(r.start);
    dprintfx(0, D_RESERVATION_HI,
             "RES: ChangeReservationInboundTransaction::checkRequest: Found reservation %s: state=%s, owner=%s, "
             "start_time=%s",
             reservation_id.chars(), reservation_state(state), r.owner.chars(), when.chars());

    // is_admin and requestor have to be set before the time and node checks, which use them to
    // waive the minimum advance and to judge a job step.
    is_admin = requesterIsAdministrator();
    requestor = requesterName;
    dprintfx(0, D_RESERVATION_HI, "RES: ChangeReservationCmd: requestor=%s, isKWadmin=%d, securityId=%s\n",
             requestor.chars(), is_admin, stream->identity().getIdentity());
    // The owner of a single occurrence is its reservation's.
    const string& owner = series || !single_occurrence ? r.owner : recurring_reservation->owner;
    if (!is_admin && requestor != owner) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_NO_PERMISSION: %s has no "
                 "permission to change reservation %s.\n",
                 requestor.chars(), reservation_id.chars());
        return rc = -19;
    }

    // Counts the accepted changes for the log line at the end; it does not decide the result.
    int changes = 0;
    if (owner_change > 0) {
        // The owner is held by the series, so it cannot be changed for one occurrence alone.
        if (single_occurrence) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: Can not change recurring reservation's "
                     "first occurrence owner.\n");
            return rc;
        }
        if (new_owner.length() == 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: new "
                     "owner string is empty.\n");
            return rc;
        }
        if (new_owner == r.owner) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationInboundTransaction::checkRequest: new owner is the same as the original "
                     "owner. Owner will not be changed.\n");
            // Dropping the request to -1 matters beyond this method: checkLimits tests
            // owner_change > 0, and an unchanged owner must not be counted against the reservation
            // limit as if the reservation were new to them.
            owner_change = -1;
        } else if (!is_admin) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_NO_PERMISSION: %s has no "
                     "permission to change owner of reservation %s. Only a KW "
                     "admin is allowed to do that.\n",
                     requestor.chars(), reservation_id.chars());
            return rc = -19;
        } else {
            changes++;
        }
    }
    // Follows the owner's pattern with one difference: the reservation's owner may ask for this
    // too, not just an administrator. Whether the new group has room is decided in checkLimits.
    if (group_change > 0) {
        if (single_occurrence) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: Can not change recurring reservation's "
                     "first occurrence group.\n");
            return rc;
        }
        if (new_group.length() == 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: new "
                     "group owner string is empty.\n");
            return rc;
        }
        if (new_group == r.group) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationInboundTransaction::checkRequest: new group owner is the same as the "
                     "original group owner. Group owner will not be changed.\n");
            // As with the owner, -1 keeps checkLimits from applying the new-group tests to a group
            // that stays.
            group_change = -1;
        } else {
            changes++;
        }
    }
    // Here 0 is a real request, since a negative value stands for no change; the same holds for
    // remove_on_idle_mode. That is why these two test >= 0 while the list changes test > 0.
    if (shared_mode >= 0) {
        if (state == RESERVATION_ACTIVE_SHARED) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction:checkRequest: %s: Reservation %s is in the %s state. "
                     "Can't change shared mode.\n",
                     reservation_rc(-21), reservation_id.chars(), reservation_state(state));
            return rc = -21;
        }
        changes++;
    }
    if (remove_on_idle_mode >= 0)
        changes++;
    if (user_list_change > 0) {
        // Two faults in the request share this refusal: an empty list, and a change code that
        // change_request_user_kind does not map to a kind. The logged size can thus be above 0.
        if (user_list.size() == 0 || change_request_user_kind(user_list_change) < 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "user_list.size() = %d\n",
                     user_list.size());
            return rc;
        }
        changes++;
    }
    if (group_list_change > 0) {
        if (group_list.size() == 0 || change_request_group_kind(group_list_change) < 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "group_list.size() = %d\n",
                     group_list.size());
            return rc;
        }
        changes++;
    }
    if (start_time_change == 1 && series) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: Can not "
                 "use +/-%ld to change Recurring reservation start "
                 "time.\n",
                 start_time_input < 0 ? -start_time_input : start_time_input);
        return rc;
    }
    if (schedule_not_valid) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: the new "
                 "recurrence is not a crontab rule.\n");
        return rc;
    }
    // The recurrence rule belongs to the series. One occurrence can still be moved by an absolute
    // time or an offset.
    if (single_occurrence && has_schedule) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: Can NOT use crontab format to change "
                 "recurring reservation's first occurrence's start time.\n");
        return rc;
    }
    // Sums in 64 bits: a time past the record's last second is refused
    // below instead of wrapping.
    start_time = r.start;
    // Without a start change the present start stands, so the sum with the duration below is
    // checked either way. For a series this is a provisional value that checkSeriesTimes replaces.
    if (start_time_change == 0)
        start_time = start_time_input;
    else if (start_time_change == 1)
        start_time = static_cast<long>(r.start) + start_time_input;
    if (start_time_change >= 0)
        changes++;
    duration = r.duration;
    // 2 sets the duration and 3 shifts it by a signed amount: 3600 seconds with an input of -600
    // becomes 3000. With any other value the reservation's own duration is kept.
    if (duration_change == 2)
        duration = duration_input;
    else if (duration_change == 3)
        duration = static_cast<long>(r.duration) + duration_input;
    if (duration_change == 2 || duration_change == 3)
        changes++;
    // Testing the parts and then their sum keeps the end within 32 bits too. A start of 2147480000
    // passes alone, but with a duration of 7200 the end would be 2147487200, above 2147483647, and
    // is refused. An expiration of 0 means none was requested, so it passes.
    if (start_time <= 0 || duration <= 0 || expiration < 0 || start_time > kLatest || duration > kLatest ||
        start_time + duration > kLatest) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                 "start_time = %ld, duration = %ld, expiration = %ld\n",
                 start_time, duration, expiration);
        return rc;
    }
    if (single_occurrence && expiration != 0) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: Can not change recurring reservation's first "
                 "occurrence's expiration.\n");
        return rc;
    }
    if (single_occurrence && binding_method > 0) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: Can not change recurring reservation's first "
                 "occurrence's binding method.\n");
        return rc;
    }
    // A schedule or an expiration counts as a change of times for a whole series only. The flag is
    // cleared and never set here, so it must arrive non-zero for a time change to be recognised.
    if (start_time_change < 0 && duration_change < 0 && (!series || (!has_schedule && expiration == 0)))
        change_time_period = 0;
    // Machines have to be looked at again when either the times or the nodes change. This depends
    // on change_time_period and must come after it; checkNodes may clear the flag later when the
    // node change turns out to be empty.
    if (change_time_period == 0 && node_change < 0)
        change_machine_resources = 0;
    dprintfx(0, D_RESERVATION_HI,
             "RES: ChangeReservationInboundTransaction::checkRequest: change_time_period=%d, "
             "change_machine_resources=%d, start_time = %d, duration = %d\n",
             change_time_period, change_machine_resources, as_int(start_time), as_int(duration));
    // When the machines are looked at again the configured lead applies, 60 seconds by default;
    // otherwise the reservation keeps the lead it was made with. The time checks subtract this
    // value from the start, so it has to be known before they run.
    setup_time = change_machine_resources ? ConfigStore::instance().get_int("RESERVATION_SETUP_TIME", 60) : r.setupLead;

    const long now = Timer::now();
    // The setting is in minutes and the result in seconds: 15 gives 900. Widening before the
    // multiplication keeps a large setting from overflowing an int.
    const long advance = static_cast<long>(ConfigStore::instance().get_int("RESERVATION_MIN_ADVANCE_TIME", 0)) * 60;
    if (change_time_period && now + advance > kLatest) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                 "RESERVATION_MIN_ADVANCE_TIME = %ld, current_time = %ld, "
                 "start_time = %ld\n",
                 advance, now, start_time);
        return rc = -18;
    }
    // Both methods leave their own code in rc on failure, which is why rc is returned as it
    // stands.
    if ((series ? checkSeriesTimes(now, advance) : checkOneTimeTimes(now, advance)) != 0)
        return rc;
    if (node_change > 0) {
        changes++;
        if (checkNodes() != 0)
            return rc;
        // checkNodes sets node_change to -1 when the number of nodes to add or delete is 0, so the
        // change counted just above is taken back.
        if (node_change < 0 && change_time_period == 0)
            changes--;
    }
    // Done after checkNodes on purpose of order: that method compares is_qx_request with the
    // partition to see whether the requested nodes fit the kind of reservation, and setting the
    // flag earlier would make that comparison pass by itself.
    if (change_time_period && r.reservationQxPartition != nullptr)
        is_qx_request = true;
    // A request that changes nothing is logged but still accepted with 0.
    if (changes == 0)
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: number_of_requested_changes == 0\n");
    (void)fn;
    return rc = 0;
}

// Sets begin_time and end_time for a reservation that is not handled as a series, including a
// single occurrence, and refuses those that lie too early or run into the next occurrence. It
// needs start_time, duration and setup_time from checkRequest.
int ChangeReservationInboundTransaction::checkOneTimeTimes(long now, long advance)
{
    cmReservation& r = *reservation;
    // An unchanged start keeps the recorded setup time, even if setup_time was just read anew from
    // the configuration. A new start at 10000 with a lead of 60 begins at 9940.
    begin_time = start_time_change < 0 ? static_cast<long>(r.setupTime) : start_time - setup_time;
    end_time = start_time + duration;
    // Tested for a new start only; a reservation that is already running has a begin time in the
    // past and may still have its duration or nodes changed.
    if (start_time_change >= 0 && begin_time < now) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: New reservation "
                 "start_time can't be in the past: current_time = %d, "
                 "begin_time = %d\n",
                 as_int(now), as_int(begin_time));
        return rc = -2;
    }
    // Shortening a running reservation is allowed down to the present second: an end equal to now
    // passes, an earlier one does not.
    if (end_time < now) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: Reservation end_time "
                 "can't be in the past: current_time = %d, end_time = "
                 "%d\n",
                 as_int(now), as_int(end_time));
        return rc = -2;
    }
    // The minimum advance is the notice a new or moved start needs; a
    // reservation already set up or active whose start stays keeps it (its
    // start has passed: a longer or shorter stay is not refused for that).
    const bool begun = r.reservationStatus != RESERVATION_WAITING;
    // With now at 100000 and an advance of 900, a start at 100600 is refused because 100900 lies
    // beyond it. Administrators are exempt, and so are changes that touch neither times nor nodes.
    if (!is_admin && change_machine_resources && now + advance > start_time && !(begun && start_time_change < 0)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: "
                 "RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 as_int(advance), setup_time, as_int(now), as_int(start_time));
        return rc = -2;
    }
    if (single_occurrence) {
        // The occurrence may last up to the scheduled start of the one after it; ending exactly
        // then passes. A value of 0 or less is taken as no following occurrence.
        const long next = r.recurringSchedule.timeAtIndex(r.occurrenceID + 1);
        if (next > 0 && end_time > next) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_OCCURRENCE_OVERLAP: The "
                     "request duration let recurring reservation occurrence "
                     "overlap with itself.\n");
            return rc = -39;
        }
    }
    return 0;
}

// Works out which occurrence the change takes effect from and sets start_time, begin_time and
// end_time for it. It also leaves the schedule and the expiration that will be in force in
// recurring_schedule and expiration, whether the request gave them or not.
int ChangeReservationInboundTransaction::checkSeriesTimes(long now, long advance)
{
    cmReservation& r = *reservation;
    cmReservation* first = dynamic_cast<cmReservation*>(r.firstOccurrence);
    if (first == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_NOT_EXIST: reservation %s first "
                 "ocurrence doesn't exist.\n",
                 reservation_id.chars());
        return rc = -17;
    }
    const long limit = now + advance;
    const int k = first->occurrenceID;
    const RecurringSchedule& schedule = r.recurringSchedule;
    // expiration_changed has to be recorded before the series' own value is filled in, since
    // afterwards expiration no longer tells whether the request gave one. The test against the
    // present time applies to a requested value only.
    if (expiration > 0)
        expiration_changed = true;
    else
        expiration = r.expiration;
    if (expiration_changed && expiration <= now) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                 "expiration = %d, current_time = %d\n",
                 as_int(expiration), as_int(now));
        return rc = -18;
    }
    // The occurrence from which the distance to the next one is measured in the last check of this
    // method.
    long reference = 0;
    const long following = schedule.timeAtIndex(k + 1);
    // An occurrence that has begun is left as it is and the change counts from the following one.
    // If there is none, start_time is not positive and the range test below refuses the request,
    // unless a new schedule supplies a start.
    if (first->reservationStatus != RESERVATION_WAITING) {
        start_time = following;
        reference = following;
    } else {
        start_time = first->start;
        // A waiting first occurrence is checked directly against the following one, because the
        // check at the end starts from the following occurrence and would not see this pair.
        if (duration_change > 0 && following > 0 && start_time + duration > following) {
            dprintfx(
                D_ALWAYS, 0,
                "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_OCCURRENCE_OVERLAP: The request "
                "duration let recurring reservation occurrence overlap with itself.\n");
            return rc = -39;
        }
        reference = following;
    }
    begin_time = start_time - setup_time;
    if (has_schedule) {
        // Searching from now + 1 gives an occurrence strictly after the present second.
        const long t = recurring_schedule.nextMatch(now + 1);
        if (t < 0 || t > kLatest) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: the "
                     "new recurrence has no occurrence.\n");
            return rc = -18;
        }
        start_time = t;
        begin_time = t - setup_time;
        start_changed_by_schedule = true;
        reference = t;
        // The new first time takes over the index of a waiting occurrence, but comes after one
        // that has begun and then gets k + 1.
        int index = k;
        if (first->reservationStatus != RESERVATION_WAITING) {
            // A begun occurrence has to be over before the setup of the new one starts. If it
            // began at 1000 for 3600 seconds it ends at 4600; a new start at 4640 with a lead of
            // 60 begins at 4580 and is refused.
            if (static_cast<long>(first->start) + first->duration > begin_time) {
                dprintfx(D_ALWAYS, 0,
                         "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_OCCURRENCE_OVERLAP: The "
                         "request duration let recurring reservati      on "
                         "occurrence overlap with pre-occurrence.\n");
                return rc = -39;
            }
            index = k + 1;
        }
        recurring_schedule.backOffFirst(t, index);
    }
    end_time = start_time + duration;
    // Repeats the range test of checkRequest because start_time has been replaced since, by the
    // following occurrence, the waiting one or the new schedule's first.
    if (start_time <= 0 || end_time > kLatest) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                 "start_time = %ld, duration = %ld, expiration = %ld\n",
                 start_time, duration, expiration);
        return rc = -18;
    }
    // An expiration before the start would leave the series without an occurrence to run. Values
    // that are not positive, such as the -1 tested below for no expiration, skip this.
    if (expiration > 0 && expiration < start_time) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: Can not modified in a way that would cause "
                 "the reservation to immediately expire.\n");
        return rc = -18;
    }
    if (begin_time < now) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: New reservation "
                 "start_time can't be in the past: current_time = %d, "
                 "begin_time = %d\n",
                 as_int(now), as_int(begin_time));
        return rc = -2;
    }
    if (!is_admin && change_machine_resources && limit > start_time) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: "
                 "RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 as_int(advance), setup_time, as_int(now), as_int(start_time));
        return rc = -2;
    }
    // Taking over the present schedule lets the check below work on recurring_schedule in both
    // cases. It must come before that check.
    if (!has_schedule)
        recurring_schedule = schedule;
    if (change_time_period) {
        // The search starts 60 seconds after the reference so that it does not find the reference
        // itself again. The setup of the next occurrence must fit into the gap as well: for an
        // hourly rule with a lead of 60, 3600 - 60 leaves 3540 seconds, so a duration of 3540
        // passes and 3600 is refused. A next occurrence beyond the expiration does not count.
        const long t2 = recurring_schedule.nextOccurrence(reference + 60);
        if (t2 > 0 && (expiration == -1 || t2 <= expiration) && t2 - reference - setup_time < duration) {
            dprintfx(
                D_ALWAYS, 0,
                "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_OCCURRENCE_OVERLAP: The request "
                "duration let recurring reservation occurrence overlap with itself.\n");
            return rc = -39;
        }
    }
    return 0;
}

// Turns the requested node change into figures or a full node list without touching the
// reservation: number_of_nodes for counts, node_list with the numbers to add, delete and select
// for host lists. At the end it makes sure that a QX reservation stays one and that another does
// not become one.
int ChangeReservationInboundTransaction::checkNodes()
{
    static const char* const fn = "int ChangeReservationInboundTransaction::checkRequest()";
    cmReservation& r = *reservation;
    const bool series = wholeSeries();
    number_of_nodes = r.reserved_nodes.size();
    switch (node_change) {
    case KwMakeReservationParms::RESERVATION_BY_NODE:
        number_of_nodes = node_number_input;
        if (number_of_nodes <= 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "RESERVATION_BY_NODE: number_of_nodes = %d\n",
                     number_of_nodes);
            return rc = -18;
        }
        break;
    // A signed change to the present count. With 5 nodes, -2 gives 3 nodes and nodes_to_delete 2;
    // +3 gives 8 nodes and nodes_to_delete -3, so a negative figure there stands for nodes to add.
    // Taking away all 5 is refused.
    case KwMakeReservationParms::RESERVATION_BY_NODE + 1: {
        const int change = node_number_input;
        if (change == 0) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationInboundTransaction::checkRequest: number of nodes to add/delete is 0. "
                     "Reserved nodes will not be changed.\n");
            // Tells checkRequest that there is no node change after all. Machines then need
            // another look only if the times change. The arithmetic below runs on with 0 and
            // leaves the count as it was.
            node_change = -1;
            if (change_time_period == 0)
                change_machine_resources = 0;
        }
        number_of_nodes += change;
        nodes_to_delete = -change;
        if (number_of_nodes <= 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "RESERVATION_ADD_NUM_NODE: number_of_nodes = %d, number "
                     "changed = %d\n",
                     number_of_nodes, change);
            return rc = -18;
        }
        break;
    }
    case KwMakeReservationParms::RESERVATION_BY_HOSTLIST:
    case 7:
    case 8: {
        if (node_list_input.size() == 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "node_list_input.size() = %d\n",
                     node_list_input.size());
            return rc = -18;
        }
        // node_list becomes the complete list of nodes the reservation is to have, not just the
        // ones named in the request, so that all three kinds end in the same form.
        node_list.clear();
        if (node_change == 8) {
            // At least one node has to remain, so a list as long as the reserved one is already
            // refused.
            if (node_list_input.size() >= r.reserved_nodes.size()) {
                dprintfx(D_ALWAYS, 0,
                         "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                         "node_list_input.size() = %d, number of nodes to be "
                         "deleted is not less than the total number of reserved nodes(%d)\n",
                         node_list_input.size(), r.reserved_nodes.size());
                return rc = -18;
            }
            for (int i = 0; i < node_list_input.size(); i++) {
                const string& h = node_list_input[i];
                // For a series the node must be in the reserved nodes and in every alternative
                // list, so that the deletion can be carried out for all of them.
                if (!listed(r.reserved_nodes, h) || (series && !in_every(r.alternateMachines, h))) {
                    dprintfx(D_ALWAYS, 0,
                             "RES: ChangeReservationInboundTransaction::checkRequest: "
                             "RESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved node of "
                             "reservation %s already.\n",
                             h.chars(), reservation_id.chars());
                    return rc = -18;
                }
            }
            // What remains is the reserved nodes without the named ones.
            for (int i = 0; i < r.reserved_nodes.size(); i++)
                if (!listed(node_list_input, r.reserved_nodes[i]))
                    node_list.insert(r.reserved_nodes[i]);
            nodes_to_delete = node_list_input.size();
        } else if (node_change == 7) {
            for (int i = 0; i < node_list_input.size(); i++) {
                const string& h = node_list_input[i];
                // Stricter for a series than for one reservation: a host already present in a
                // single alternative list cannot be added.
                if (listed(r.reserved_nodes, h) || (series && in_any(r.alternateMachines, h))) {
                    dprintfx(D_ALWAYS, 0,
                             "RES: ChangeReservationInboundTransaction::checkRequest: "
                             "RESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node "
                             "already.\n");
                    return rc = -18;
                }
                node_list.insert(h);
            }
            // The present nodes follow the new ones, so the added hosts stand first in the list.
            for (int i = 0; i < r.reserved_nodes.size(); i++)
                node_list.insert(r.reserved_nodes[i]);
            nodes_to_add = node_list_input.size();
        } else {
            for (int i = 0; i < node_list_input.size(); i++) {
                const string& h = node_list_input[i];
                node_list.insert(h);
                if (!listed(r.reserved_nodes, h)) {
                    dprintfx(0, D_RESERVATION_HI,
                             "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_BY_HOSTLIST: %s is "
                             "not yet a reserved node of reservation %s.\n",
                             h.chars(), reservation_id.chars());
                    nodes_to_add++;
                }
            }
            // The nodes that go are the reserved ones the new list leaves out. With a, b and c
            // reserved and b, c and d requested, one is added and 3 + 1 - 3 = 1 is deleted, namely
            // a. The sum counts names and relies on none being repeated.
            nodes_to_delete = r.reserved_nodes.size() + nodes_to_add - node_list_input.size();
        }
        nodes_to_select = node_list.size();
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationInboundTransaction::checkRequest: Change reservation %s: %d to be added; %d to "
                 "be deleted; %d to be selected.\n",
                 reservation_id.chars(), nodes_to_add, nodes_to_delete, nodes_to_select);
        break;
    }
    case KwMakeReservationParms::RESERVATION_BY_JOBSTEP: {
        if (job_step.length() == 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "RESERVATION_BY_JOBSTEP: job_step.length() = %d\n",
                     job_step.length());
            return rc = -18;
        }
        cm* d = cm::thecm;
        // A step that was already set is used as it is; the lookup by name is for the case where
        // none was.
        if (step == nullptr && d != nullptr)
            step = d->global_steppath.find_r(const_cast<char*>(job_step.chars()));
        if (step == nullptr)
            return rc = -15;
        step->writeLock(fn);
        // The answer is kept in a local and returned after the unlock, so that a refused step is
        // not left locked. The QX test reads the step too and therefore stays inside the lock.
        const int refusal = reservation_step_refusal(step, is_admin != 0, requestor.chars(), binding_method);
        if (refusal == 0 && qx_step(step)) {
            is_qx_request = true;
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationInboundTransaction::checkRequest: %s is a hexaspanone job step.\n",
                     job_step.chars());
        }
        step->unlock(fn);
        if (refusal != 0)
            return rc = refusal;
        break;
    }
    case KwMakeReservationParms::RESERVATION_BY_QX_CNODE:
        if (number_of_qx_cnodes <= 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                     "RESERVATION_BY_QX_CNODE: number_of_qx_cnodes = %d\n",
                     number_of_qx_cnodes);
            return rc = -18;
        }
        // The flag must be set before the two partition tests below, which would otherwise refuse
        // the request as one for non-QX resources.
        is_qx_request = true;
        break;
    default:
        break;
    }
    // The kind of reservation cannot be switched in either direction: a partition calls for a QX
    // request, and a QX request calls for a partition.
    if (!is_qx_request && r.reservationQxPartition != nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: A QX "
                 "reservation cannot be changed to reserve non-QX "
                 "resources.\n");
        return rc = -18;
    }
    if (is_qx_request) {
        // Comes before the partition test, so an absent system is reported as -13 whichever kind
        // of reservation it is.
        if (!qx_system_active()) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: Hexaspan is absent for a Hexaspan "
                     "reservation request.\n");
            return rc = -13;
        }
        if (r.reservationQxPartition == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: A "
                     "non-QX reservation cannot be changed to reserve QX "
                     "resources.\n");
            return rc = -18;
        }
    }
    return 0;
}

// Relies on a successful checkRequest, which refuses a null cm, sets reservation, duration and
// expiration, and drops an owner or group change that changes nothing. A limit is tested only if
// the request touches what it governs, so a reservation over a limit lowered since can still be
// changed in other ways. Administrators get no exemption here.
int ChangeReservationInboundTransaction::checkLimits()
{
    cm* d = cm::thecm;
    // Owner, group and recurrence are taken from the series when a single occurrence is changed.
    cmReservation* holder = single_occurrence && recurring_reservation != nullptr ? recurring_reservation : reservation;
    // A new owner or group is looked up by name; otherwise the record the reservation already
    // holds is used, with a lookup by name where it holds none.
    user_rec = owner_change > 0 ? d->do_get_user(new_owner.chars()) : holder->owner_user_record;
    group_rec = group_change > 0 ? d->do_get_group(new_group.chars()) : holder->owner_group_record;
    if (user_rec == nullptr)
        user_rec = d->do_get_user(holder->owner.chars());
    if (group_rec == nullptr)
        group_rec = d->do_get_group(holder->group.chars());
    UserRec& u = *user_rec;
    GroupRec& g = *group_rec;
    const bool durationChanges = duration_change > 0;
    // The reservation would be one more for its new owner: with a maximum of 3 and 3 already held
    // it is refused. A negative maximum skips this test.
    if (owner_change > 0 && u.max_reservations >= 0 && u.cur_total_reservations >= u.max_reservations) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkLimits: RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, "
                 "max_reservations = %d, cur_total_reservations = %d\n",
                 u.name, u.max_reservations, u.cur_total_reservations);
        return rc = -7;
    }
    // A new owner is held to the limit even if the duration stays, since the present one was
    // accepted for somebody else. A duration equal to the limit passes.
    if ((owner_change > 0 || durationChanges) && u.max_reservation_duration >= 0 && u.max_reservation_duration < duration) {
        dprintfx(
            D_ALWAYS, 0,
            "RES: ChangeReservationInboundTransaction::checkLimits: RESERVATION_TOO_LONG: The requested duration (%d "
            "seconds) exceeds the max_reservation_duration (%d seconds) allowed for user %s\n",
            as_int(duration), u.max_reservation_duration, u.name);
        return rc = -20;
    }
    if (group_change > 0 && g.max_reservations >= 0 && g.cur_total_reservations >= g.max_reservations) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkLimits: RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec "
                 "%s, max_reservations = %d, cur_total_reservations = %d\n",
                 g.name, g.max_reservations, g.cur_total_reservations);
        return rc = -6;
    }
    if ((group_change > 0 || durationChanges) && g.max_reservation_duration >= 0 && g.max_reservation_duration < duration) {
        dprintfx(
            D_ALWAYS, 0,
            "RES: ChangeReservationInboundTransaction::checkLimits: RESERVATION_TOO_LONG: The requested duration (%d "
            "seconds) exceeds the max_reservation_duration (%d seconds) allowed for group %s\n",
            as_int(duration), g.max_reservation_duration, g.name);
        return rc = -20;
    }
    // A negative maximum skips the counts above, but if user and group both have one, nothing
    // entitles the new pair to own a reservation. One of them with a maximum of 0 or more is
    // enough to pass here.
    if ((owner_change > 0 || group_change > 0) && u.max_reservations < 0 && g.max_reservations < 0) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::checkLimits: RESERVATION_NO_PERMISSION: The new user/group "
                 "combination can not own a reservation: UserRec %s, "
                 "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 u.name, u.max_reservations, g.name, g.max_reservations);
        return rc = -19;
    }
    // The series' expiration (the request's or, after validation, its
    // own) is held to the limits of whoever owns the series now.
    if (expiration > 0 && holder->recurringSchedule.isSet()) {
        // The tighter of the two limits applies: with 30 days for the user and 10 for the group, e
        // is 864000 seconds. It bounds the span from the schedule's first time to the expiration,
        // not from the present time.
        const int e = u.max_reservation_expiration < g.max_reservation_expiration ? u.max_reservation_expiration
                                                                                : g.max_reservation_expiration;
        const long first = holder->recurringSchedule.firstTime();
        if (e != -1 && e < expiration - first) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationInboundTransaction::checkLimits: RESERVATION_EXPIRE_TOO_LONG: The "
                     "requested expiration exceeds the max_reservation_expiration "
                     "(%d days) allowed\n",
                     e / 86400);
            return rc = -37;
        }
    }
    return rc = 0;
}
