// The conflict rules of the restart exchange: whether a reservation a job
// queue daemon sent, and the negotiator does not know, collides with an
// existing one, and which of the two survives. Nothing here takes a lock;
// the caller holds Update Queues and the registry's read lock.
#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "records/job/recurring_schedule.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_queues.h"
#include "reservations/reservation_sync.h"

namespace {

const char* const kFn =
    "bool recover_reservation(Reservation*, cmReservation*, std::vector<cmReservation*, "
    "std::allocator<cmReservation*> >&)";

// Counted by recurring_pair from the later of the two current occurrence starts; an expiration
// that falls sooner shortens it.
const long kHorizon = 31622400;   // 366 days
// Limits the passes of the scan in occurrences_collide, each of which moves one of the two
// schedules by one occurrence. Hitting it ends the scan as "no collision found".
const int kMaxScanSteps = 367;

bool active(const Reservation* r)
{
    return r->reservationStatus == RESERVATION_ACTIVE || r->reservationStatus == RESERVATION_ACTIVE_SHARED;
}

// The recurring cases test !waiting on the current occurrence, which is wider than active(): any
// status other than waiting makes that side count as begun.
bool waiting(const Reservation* r) { return r->reservationStatus == RESERVATION_WAITING; }

bool canceled(const Reservation* r, int n)
{
    for (int i = 0; i < r->canceledOccurrences.size(); i++)
        if (r->canceledOccurrences[i] == n)
            return true;
    return false;
}

// Exact comparison of every pair of names; an empty list on either side gives false.
template <class A, class B>
bool share_a_name(const A& a, int na, const B& b, int nb)
{
    for (int i = 0; i < na; i++)
        for (int k = 0; k < nb; k++)
            if (strcmp(a[i].chars(), b[k].chars()) == 0)
                return true;
    return false;
}

void overlap_line(Reservation* n, cmReservation* x)
{
    dprintfx(0, D_RESERVATION_HI, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", n->id.chars(),
             x->id.chars());
}

// Answers true, meaning n survives this comparison. The reference is taken before x goes into
// removals, so the list holds x on a count of its own, and x goes there with an empty occurrence
// list.
bool mark(Reservation* n, cmReservation* x, std::vector<cmReservation*>& removals)
{
    dprintfx(D_ALWAYS, 0,
             "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from "
             "Schedd.\n",
             x->id.chars(), n->id.chars());
    x->get_ref(kFn);
    x->setHistoryPendingOccurrences({}, kFn);
    removals.push_back(x);
    return true;
}

// Like drop_earlier, answers false: n is to be discarded and x is left untouched.
bool drop_active(cmReservation* x)
{
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n",
             x->id.chars());
    return false;
}

bool drop_earlier(cmReservation* x)
{
    dprintfx(D_ALWAYS, 0,
             "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding newly "
             "received reservation.\n",
             x->id.chars());
    return false;
}

// The decision on a collision with a one-time reservation: x stays when
// it holds (already begun), else n stays when it holds, else the one
// made first (x on equal creation times).
bool decide(Reservation* n, cmReservation* x, std::vector<cmReservation*>& removals, bool xHolds, bool nHolds)
{
    if (xHolds)
        return drop_active(x);
    if (nHolds)
        return mark(n, x, removals);
    // With n created at 500 and x at 800 the test fails and x is marked for removal; with n at 800
    // and x at 500 n is dropped.
    if (n->created >= x->created)
        return drop_earlier(x);
    return mark(n, x, removals);
}

// Case 1: both one-time.
bool one_time_pair(Reservation* n, cmReservation* x, std::vector<cmReservation*>& removals)
{
    const int r = overlap_resource(n, n->start, x, x->start);
    const long nEnd = static_cast<long>(n->start) + n->duration;
    const long xEnd = static_cast<long>(x->start) + x->duration;
    // Only a real gap ends the matter here. If n runs from 100 to 200 and x starts at 200, nEnd <
    // x->start is false and the answer of overlap_resource decides.
    if (n->start > xEnd || nEnd < x->start)
        return true;
    if (r != 1)
        return true;
    overlap_line(n, x);
    return decide(n, x, removals, active(x), active(n));
}

// Cases 2 and 3: one recurring reservation R against a one-time T; R is n
// when nRecurring.
bool recurring_against_one_time(Reservation* n, cmReservation* x, bool nRecurring,
                                std::vector<cmReservation*>& removals)
{
    Reservation* R = nRecurring ? n : static_cast<Reservation*>(x);
    Reservation* T = nRecurring ? static_cast<Reservation*>(x) : n;
    // Must not be null. For an existing reservation recover_reservation has already ruled that
    // out; a new recurring one has to arrive with its current occurrence set.
    const Reservation* O = R->firstOccurrence;
    const RecurringSchedule& S = R->recurringSchedule;
    const long s = T->start;
    const long e = static_cast<long>(T->start) + T->duration;
    const int on = O->occurrenceID;
    const long oEnd = static_cast<long>(O->start) + O->duration;

    // The schedule's answer is corrected around the current occurrence, whose real start and
    // duration may differ from the schedule. With on = 4 and O running from 1000 to 1600, a T
    // starting at 1500 gives first = 4 and one starting at 1700 gives 5.
    int first = S.getFirstIncludeInterruptID(s, R->expiration, R->duration);
    if (first == on)
        first = s < oEnd ? on : on + 1;
    else if (first == on + 1 && s < oEnd)
        first = on;
    // The same correction at the other end, measured against the set-up time of O. With on = 4 and
    // set-up at 900, a T ending at 850 gives last = 3; if first is 4 the range is empty and
    // nothing collides.
    int last = S.getLastInterruptID(e, R->expiration, R->setupLead);
    if (last == on)
        last = e > O->setupTime ? on : on - 1;
    else if (last == on - 1 && e > O->setupTime)
        last = on;
    if (first == -1 || last == -1 || first > last)
        return true;

    for (int i = first; i <= last; i++) {
        if (canceled(R, i))
            continue;
        // The current occurrence is compared at its own start, later ones at the time the schedule
        // gives.
        const long t = i == on ? static_cast<long>(O->start) : S.timeAtIndex(i);
        if (overlap_resource(R, t, T, s) != 1)
            continue;
        overlap_line(n, x);
        // The recurring side holds as soon as its current occurrence has left waiting, even when
        // the collision is with a later occurrence i. The one-time side holds only when active.
        if (nRecurring)
            return decide(n, x, removals, active(x), !waiting(O));
        return decide(n, x, removals, !waiting(O), active(n));
    }
    return true;
}

// Case 4: both recurring. Whether some occurrences of the two collide.
bool occurrences_collide(Reservation* n, cmReservation* x, long horizon)
{
    const Reservation* ON = n->firstOccurrence;
    const Reservation* OX = x->firstOccurrence;
    const RecurringSchedule& SN = n->recurringSchedule;
    const RecurringSchedule& SX = x->recurringSchedule;
    long tN = ON->start, tX = OX->start;
    const long DN = ON->duration, DX = OX->duration;
    const long nextN = SN.timeAtIndex(ON->occurrenceID + 1);
    const long nextX = SX.timeAtIndex(OX->occurrenceID + 1);
    // Captures by reference, so each call compares the positions tN and tX have reached by then.
    auto at = [&] { return overlap_resource(n, tN, x, tX); };

    // The current occurrences and their successors (-1: a schedule with
    // no further occurrence, which meets nothing).
    if ((tX < tN && tN < tX + DX) || (tN < tX && tX < tN + DN)) {
        const int r = at();
        if (r == 1)
            return true;
        if (r == 0) {
            // The side that ends later is also tried against the other's successor before both
            // move on. With n from 1000 to 5000, x from 1500 to 2000 and nextX = 3000, tX becomes
            // 3000 and is tested before tN advances.
            if (tN + DN > tX + DX) {
                tX = nextX;
                if (tX >= 0 && tX < tN + DN && at() == 1)
                    return true;
                tN = nextN;
            } else {
                tN = nextN;
                if (tN >= 0 && tN < tX + DX && at() == 1)
                    return true;
                tX = nextX;
            }
        }
    } else if (tN >= tX + DX) {
        tX = nextX;
        if (tX >= 0 && tX < tN + DN) {
            const int r = at();
            if (r == 1)
                return true;
            if (r == 0)
                tN = nextN;
        } else {
            tN = nextN;
        }
    } else if (tX > tN + DN) {
        tN = nextN;
        if (tN < 0) {
            // n has no further occurrence: nothing more can collide.
        } else if (tN >= tX + DX) {
            tX = nextX;
        } else {
            const int r = at();
            if (r == 1)
                return true;
            if (r == 0)
                tX = nextX;
        }
    }

    // The scan of both schedules in time order. A schedule with no
    // occurrence left cannot collide any more.
    const long LN = n->setupLead, LX = x->setupLead;
    // The scan uses the durations of the reservations, the steps above those of the current
    // occurrences. Equal starts match none of the branches above, so their first comparison is
    // made in this loop.
    const long dN = n->duration, dX = x->duration;
    for (int steps = 0; tN >= 0 && tX >= 0;) {
        if (tN >= horizon || steps >= kMaxScanSteps)
            break;
        if (x->expiration != -1 && x->expiration < tX) {
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Reservation %s cur_st has expand %s expiration time.\n",
                     n->id.chars(), x->id.chars());
            break;
        }
        if (x->canceledOccurrences.size() > 0 && canceled(x, SX.indexAtTime(tX))) {
            // Searching from 60 seconds past the start keeps the schedule from giving the same
            // occurrence again.
            tX = SX.nextOccurrence(tX + 60);
            steps++;
            continue;
        }
        if (n->canceledOccurrences.size() > 0 && canceled(n, SN.indexAtTime(tN))) {
            tN = SN.nextOccurrence(tN + 60);
            steps++;
            continue;
        }
        // Set-up leads widen both windows. With tN = 10000, LN = 600, tX = 7000 and dX = 2700, x
        // ends at 9700, after n's set-up begins at 9400, so the pair is tested although the runs
        // themselves do not meet.
        if (tX - LX < tN + dN && tN - LN < tX + dX) {
            const int r = at();
            if (r == 1)
                return true;
            // An answer of -1 ends the whole scan, whereas 0 only rules out this pair: n moves on
            // and x stays, since it may still meet n's next occurrence.
            if (r == -1)
                break;
            tN = SN.nextOccurrence(tN + 60);
        } else if (tX + dX <= tN - LN) {
            tX = SX.nextOccurrence(tX + 60);
        } else {
            tN = SN.nextOccurrence(tN + 60);
        }
        steps++;
    }
    return false;
}

bool recurring_pair(Reservation* n, cmReservation* x, std::vector<cmReservation*>& removals)
{
    if (!RecurringSchedule::checkHourOverlap(n->recurringSchedule, n->setupLead, n->duration, x->recurringSchedule,
                                             x->setupLead, x->duration))
        return true;
    const Reservation* ON = n->firstOccurrence;
    const Reservation* OX = x->firstOccurrence;
    // The winner is settled before the search for a collision, so its log lines appear even when
    // the two turn out not to meet.
    bool nWins;
    if (!waiting(OX)) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Existing reservation %s is already active.\n", x->id.chars());
        nWins = false;
    } else if (!waiting(ON)) {
        nWins = true;
    } else if (n->created < x->created) {
        nWins = true;
    } else {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Existing reservation %s created earlier than newly received reservation.\n",
                 x->id.chars());
        nWins = false;
    }

    // With current starts at 1000000 and 2000000 the horizon is 33622400. cut records that an
    // expiration shortened it, in which case a search without a hit is taken as final.
    long horizon = std::max<long>(ON->start, OX->start) + kHorizon;
    bool cut = false;
    if (n->expiration != -1 && n->expiration < horizon) {
        horizon = n->expiration;
        cut = true;
    }
    if (x->expiration != -1 && x->expiration < horizon) {
        horizon = x->expiration;
        cut = true;
    }
    // Without a valid current occurrence number on both sides no search is possible; n is refused
    // and x stays.
    if (OX->occurrenceID == -1 || ON->occurrenceID == -1)
        return false;

    bool collide = occurrences_collide(n, x, horizon);
    if (!collide) {
        if (cut)
            return true;
        // Both schedules run on past the horizon, so an empty search is not enough. When
        // checkMismatch answers true, the resources alone decide: partitions if n has one,
        // otherwise shared host names.
        if (!RecurringSchedule::checkMismatch(n->recurringSchedule, x->recurringSchedule))
            return true;
        if (n->reservationQxPartition != nullptr)
            collide = partitions_overlap(n->reservationQxPartition, x->reservationQxPartition);
        else
            collide =
                share_a_name(n->reserved_nodes, n->reserved_nodes.size(), x->reserved_nodes, x->reserved_nodes.size());
        if (!collide)
            return true;
    }
    if (nWins)
        return mark(n, x, removals);
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Discarding newly received reservation %s.\n", n->id.chars());
    return false;
}

}  // namespace

// True means n may stay, either because nothing collides or because x was appended to removals;
// false means n is to be discarded. Entries already in removals are never touched.
bool recover_reservation(Reservation* n, cmReservation* x, std::vector<cmReservation*>& removals)
{
    const bool nRecurring = n->isRecurring(), xRecurring = x->isRecurring();
    // An existing recurring reservation without a live occurrence has no
    // occurrence left to meet (it has completed).
    if (xRecurring && x->firstOccurrence == nullptr)
        return true;
    if (!nRecurring && !xRecurring)
        return one_time_pair(n, x, removals);
    if (nRecurring != xRecurring)
        return recurring_against_one_time(n, x, nRecurring, removals);
    return recurring_pair(n, x, removals);
}
