// Whether a step, keeping its machines until its expected end (moved by
// add_time seconds), would run into a reservation: one that has begun or
// begins its set-up before the step ends and shares a machine with it.
// The reservation the step is bound to never counts against it. Both
// functions only read.
#include <climits>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_partition.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/qx_partition.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_queues.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"

namespace {

const char* const kWithSig = "bool cmStep::overlapWith(cmReservation*, int)";
const char* const kAnySig = "bool cmStep::overlapWithReservation(int)";

// The step's end: its expected end plus add_time, summed in 64 bits and
// 2147483647 at most.
long long step_end(const cmStep& s, int add_time)
{
    long long e = static_cast<long long>(s.expected_end_time) + add_time;
    return e > INT_MAX ? INT_MAX : e;
}

bool ignored_state(int state)
{
    return state == RESERVATION_ACTIVE_SHARED || state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE;
}

// Names compare exactly: two names that differ in letter case are two
// machines.
bool shares_machine(const std::vector<string>& mine, const SimpleVector<string>& theirs)
{
    for (const string& a : mine)
        for (int i = 0; i < theirs.size(); i++)
            if (a == theirs[i])
                return true;
    return false;
}

bool shares_machine(const std::vector<string>& mine, const std::vector<string>& theirs)
{
    for (const string& a : mine)
        for (const string& b : theirs)
            if (a == b)
                return true;
    return false;
}

bool shares_machine(const std::vector<string>& mine, const std::vector<cmMachine*>& theirs)
{
    for (const string& a : mine)
        for (cmMachine* m : theirs)
            if (m != nullptr && a == m->name)
                return true;
    return false;
}

bool listed(const SimpleVector<int>& numbers, int n)
{
    for (int i = 0; i < numbers.size(); i++)
        if (numbers[i] == n)
            return true;
    return false;
}

struct Walk {
    cmStep& step;
    QxPartition* partition;                // the step's, null off the machine line
    const std::vector<string>& machines;   // M
    long long end;                         // E
    string boundBase;                      // B
    int boundOccurrence;                   // o
    const char* sig;
    // overlapWith stops at the first occurrence it can test only through a
    // partition; overlapWithReservation goes on with the next one.
    bool stopWithoutPartition;
};

enum Outcome { OVERLAP, NO_OVERLAP, GO_ON };

void log_occurrence_overlap(const Walk& w, cmReservation* r, int n)
{
    dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", w.sig,
             w.step.id().chars(), r->id.chars(), n);
}

// A missed machine test of occurrence n: what follows when its partition
// would have to be tested.
Outcome partition_miss(const Walk& w) { return w.stopWithoutPartition ? NO_OVERLAP : GO_ON; }

// The partition test of occurrence n against partition p (its machines
// missed): without a partition on either side, as partition_miss.
// qxLine: the overlap is logged as one over the machine line's resources.
Outcome partition_test(const Walk& w, cmReservation* r, int n, QxPartition* p, bool qxLine)
{
    if (w.partition == nullptr || p == nullptr)
        return partition_miss(w);
    if (!partitions_overlap(w.partition, p))
        return GO_ON;
    if (qxLine)
        dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s overlaps with reservation %s occurrence id %d over QX resources.\n",
                 w.sig, w.step.id().chars(), r->id.chars(), n);
    else
        log_occurrence_overlap(w, r, n);
    return OVERLAP;
}

// One occurrence of recurring reservation r starting at t.
Outcome examine_occurrence(const Walk& w, cmReservation* r, int n, long t, long now)
{
    const int lead = r->setupLead;
    if (now >= t - lead) {
        for (size_t k = 0; k < r->alternateTimes.size(); k++) {
            if (static_cast<long>(r->alternateTimes[k]) != t)
                continue;
            if (k < r->alternateMachines.size()) {
                if (shares_machine(w.machines, r->alternateMachines[k])) {
                    log_occurrence_overlap(w, r, n);
                    return OVERLAP;
                }
                return GO_ON;
            }
            if (k < r->alternatePartitions.size())
                return partition_test(w, r, n, r->alternatePartitions[k], true);
            return GO_ON;
        }
    }
    Hard* hard = cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
    ReservationAllocation* record = hard ? hard->reservation_in_resource_list(r, t) : nullptr;
    const bool hit =
        record ? shares_machine(w.machines, record->machines) : shares_machine(w.machines, r->reserved_nodes);
    if (hit) {
        log_occurrence_overlap(w, r, n);
        return OVERLAP;
    }
    if (record != nullptr)
        return partition_test(w, r, n, record->partition, true);
    return partition_test(w, r, n, r->reservationQxPartition, w.stopWithoutPartition);
}

// The occurrences of recurring reservation r the step's window reaches.
// checkOwnNumber: an occurrence object outside them is not run into.
bool examine_recurring(const Walk& w, cmReservation* r, bool checkOwnNumber)
{
    cmReservation* occurrence = r->isOccurrence ? r : dynamic_cast<cmReservation*>(r->firstOccurrence);
    // A user's request reaches this walk: a reservation found without its
    // occurrence is logged and not run into, never an end of the daemon.
    if (occurrence == nullptr) {
        dprintfx(D_ALWAYS, 0, "RES: Reservation %s no first occurrence.\n", r->id.chars());
        return false;
    }
    const int cur = occurrence->occurrenceID;
    const long now = Timer::now();
    const RecurringSchedule& schedule = r->recurringSchedule;
    const int lead = r->setupLead;
    int first = schedule.getFirstInterruptID(now, r->expiration, lead);
    int last = schedule.getLastInterruptID(static_cast<long>(w.end), r->expiration, lead);
    // The live occurrence whose set-up has begun is still to be cleared;
    // the first set-up at or after now is a later one.
    if (cur != -1 && now >= occurrence->setupTime && !ignored_state(occurrence->reservationStatus) &&
        (first == -1 || cur < first))
        first = cur;
    if (last != -1) {
        if (cur == last && w.end <= occurrence->setupTime)
            last = cur - 1;
        else if (cur == last + 1 && w.end > occurrence->setupTime)
            last = cur;
    }
    if (first == -1 || last == -1 || last < first)
        return false;
    if (checkOwnNumber && r->occurrenceID != -1 && (r->occurrenceID < first || r->occurrenceID > last))
        return false;
    const string base = cut_occurrence_id(r->id);
    for (int n = first; n <= last; n++) {
        if (base == w.boundBase && n >= w.boundOccurrence)
            continue;
        if (listed(r->canceledOccurrences, n))
            continue;
        long t = n == cur ? occurrence->start : schedule.timeAtIndex(n);
        Outcome o = examine_occurrence(w, r, n, t, now);
        if (o == OVERLAP)
            return true;
        if (o == NO_OVERLAP)
            return false;
    }
    return false;
}

}  // namespace

bool cmStep::overlapWith(cmReservation* res, int add_time)
{
    int o = -1;
    const string bound = cut_occurrence_id(reservation_id, o);
    if (res == nullptr)
        return false;
    if (machineCount() > 0)
        dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s has %d machines. add_time=%d.\n", kWithSig, id().chars(),
                 machineCount(), add_time);
    QxPartition* mine = qxPartition();
    if (mine != nullptr && mine->size > 0)
        dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s has %d QX c-nodes. add_time=%d.\n", kWithSig, id().chars(),
                 mine->size, add_time);
    // M: each node's machines in order, a node's list ending at its first
    // usage without a machine.
    std::vector<string> machines;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.next(nc)) {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            if (a->object == nullptr)
                break;
            machines.push_back(a->object->name);
        }
    }
    const long long end = step_end(*this, add_time);
    if (ignored_state(res->reservationStatus)) {
        dprintfx(0, D_RESERVATION_HI, "RES: Ignore overlap with reservation %s which is in the %s state.\n",
                 res->id.chars(), reservation_state(res->reservationStatus));
        return false;
    }
    Walk w{*this, mine, machines, end, bound, o, kWithSig, true};
    if (res->isRecurring()) {
        if (cut_occurrence_id(res->id) == bound && o == -1)
            return false;
        return examine_recurring(w, res, true);
    }
    if (res->id == bound) {
        dprintfx(0, D_RESERVATION_HI, "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                 res->id.chars(), id().chars());
        return false;
    }
    if (end < res->setupTime) {
        dprintfx(0, D_RESERVATION_HI, "RES: reservation %s start time = %d, greater than step end time %d\n",
                 res->id.chars(), res->setupTime, static_cast<int>(end));
        return false;
    }
    if (shares_machine(machines, res->reserved_nodes)) {
        dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s overlaps with reservation %s.\n", kWithSig, id().chars(),
                 res->id.chars());
        return true;
    }
    if (partitions_overlap(mine, res->reservationQxPartition)) {
        dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s overlaps with reservation %s over QX resources.\n", kWithSig,
                 id().chars(), res->id.chars());
        return true;
    }
    return false;
}

bool cmStep::overlapWithReservation(int add_time)
{
    cm* d = cm::thecm;
    if (!isRunningLike() || d == nullptr)
        return false;
    int o = -1;
    const string bound = cut_occurrence_id(reservation_id, o);
    if (machineCount() > 0)
        dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s is running on %d machines. add_time=%d.\n", kAnySig,
                 id().chars(), machineCount(), add_time);
    QxPartition* mine = qxPartition();
    if (mine != nullptr && mine->size > 0)
        dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s is running on %d QX c-nodes. add_time=%d.\n", kAnySig,
                 id().chars(), mine->size, add_time);
    std::vector<string> machines;
    MachineCursor cur = nullptr;
    for (KwMachine* m = getFirstMachine(cur); m != nullptr; m = getNextMachine(cur))
        machines.push_back(m->name);
    const long long end = step_end(*this, add_time);
    Walk w{*this, mine, machines, end, bound, o, kAnySig, false};

    BTreeManager<cmReservation, string>& index = d->global_reservation_path;
    BTreeManager<cmReservation, string>::Path p(0, 5);
    bool found = false;
    traced_read_lock(index.lock, kAnySig, "global_reservation_path.lock");
    for (cmReservation* r = static_cast<cmReservation*>(index.path.locate_first(p)); r && !found;
         r = static_cast<cmReservation*>(index.path.locate_next(p))) {
        if (ignored_state(r->reservationStatus)) {
            dprintfx(0, D_RESERVATION_HI, "RES: Skip reservation %s which is in the %s state.\n", r->id.chars(),
                     reservation_state(r->reservationStatus));
            continue;
        }
        if (r->isRecurring()) {
            if (!(r->id == bound && o == -1))
                found = examine_recurring(w, r, false);
            continue;
        }
        if (r->id == bound) {
            dprintfx(0, D_RESERVATION_HI, "RES: Skip reservation %s to which step %s belongs.\n", r->id.chars(),
                     id().chars());
            continue;
        }
        if (r->setupTime >= end)
            continue;
        dprintfx(0, D_RESERVATION_HI, "RES: reservation %s start time %d.\n", r->id.chars(), r->setupTime);
        if (shares_machine(machines, r->reserved_nodes)) {
            dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s overlaps with reservation %s.\n", kAnySig, id().chars(),
                     r->id.chars());
            found = true;
        } else if (partitions_overlap(mine, r->reservationQxPartition)) {
            dprintfx(0, D_RESERVATION_HI, "RES: %s: step %s overlaps with reservation %s over QX resources.\n",
                     kAnySig, id().chars(), r->id.chars());
            found = true;
        }
    }
    traced_release(index.lock, kAnySig, "global_reservation_path.lock");
    return found;
}
