// Reservations: run-time setters, references and the stream form.
#include "records/job/reservation.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

#include "records/machine/qx_partition.h"

namespace {
struct RegisterReservation {
    RegisterReservation() { context_factory().add_context_allocator(KWT_RESERVATION, Reservation::createNew); }
} registerReservation;

int lockValue(Semaphore& s) { return s.internal() ? s.internal()->value.load() : 0; }

// Partition references (traced by the partition record).
void partitionRef(QxPartition* p, const char* label, int take) {
    if (!p)
        return;
    if (take)
        p->get_ref(label);
    else
        p->rel_ref(label);
}
}  // namespace

const char* reservation_state(int s) {
    static const char* const n[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    return s >= 0 && s <= 5 ? n[s] : "UNKNOWN";
}

const char* reservation_mode(int m) {
    switch (m & 3) {
    case 0: return "DEFAULT";
    case 1: return "SHARED";
    case 2: return "REMOVE_ON_IDLE";
    default: return "SHARED REMOVE_ON_IDLE";
    }
}

Reservation::Reservation()
    : mode(0), reservationStatus(RESERVATION_WAITING), reservationUpdateCount(0), actualReservationStartTime(0),
      actualReservationEndTime(0), reservationQxPartition(nullptr), occurrenceID(0), firstOccurrence(nullptr),
      reservationLock(1, 0, Semaphore::SEM_DEFAULT), number(0), start(0), duration(0), setupLead(0), created(0),
      expiration(0), modifiedTime(0), reservationType(0), users(0, 5), groups(0, 5), reservedNodes(0, 5),
      boundSteps(0, 5) {}

Reservation::~Reservation() {
    partitionRef(reservationQxPartition, "virtual Reservation::~Reservation()", 0);
    for (QxPartition* p : alternatePartitions)
        partitionRef(p, "virtual Reservation::~Reservation()", 0);
    if (firstOccurrence)
        firstOccurrence->rel_ref("virtual Reservation::~Reservation()");
}

int Reservation::get_ref(const char* label) { return traced_ref(1, "RES", id, label); }

int Reservation::rel_ref(const char* label) { return traced_ref(-1, "RES", id, label); }

void Reservation::reservationRemoveMail() {
    dprintfx(D_ALWAYS, 0, "Reservation %s: removal mail is sent by the job queue daemon's mail service\n",
             id.chars());
}

namespace {

void history_line(string& text, const char* name, const string& value)
{
    string line;
    line.sprintf("%s: %s\n", name, value.chars());
    text += line;
}

void history_line(string& text, const char* name, long long value)
{
    string line;
    line.sprintf("%s: %lld\n", name, value);
    text += line;
}

void history_list(string& text, const char* name, const SimpleVector<string>& v)
{
    string joined;
    for (int i = 0; i < v.size(); i++) {
        if (i) joined += " ";
        joined += v[i];
    }
    history_line(text, name, joined);
}

}  // namespace

void Reservation::getHistory(string& text, int n) {
    text = "";
    history_line(text, "Reservation", id);
    history_line(text, "Occurrence", n);
    history_line(text, "Owner", owner);
    history_line(text, "Group", group);
    history_line(text, "Status", string(reservation_state(reservationStatus)));
    history_line(text, "Mode", string(reservation_mode(mode)));
    history_line(text, "Created", created);
    history_line(text, "Start", start);
    history_line(text, "Duration", duration);
    history_line(text, "Actual Start", static_cast<long long>(actualReservationStartTime));
    history_line(text, "Actual End", static_cast<long long>(actualReservationEndTime));
    history_line(text, "Modified By", modifiedBy);
    history_line(text, "Modified", modifiedTime);
    history_list(text, "Users", users);
    history_list(text, "Groups", groups);
    history_list(text, "Nodes", reservedNodes);
    history_list(text, "Bound Steps", boundSteps);
    text += "\n";
}

template <class F>
void Reservation::locked(const char* sig, F change) {
    dprintfx(D_LOCKING, 0, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", sig, id.chars(),
             lockValue(reservationLock));
    reservationLock.p();
    dprintfx(D_LOCKING, 0, "RES: %s: Got Reservation write lock, value = %d\n", sig, lockValue(reservationLock));
    change();
    dprintfx(D_LOCKING, 0, "RES: %s: Releasing lock on Reservation %s , value = %d\n", sig, id.chars(),
             lockValue(reservationLock));
    reservationLock.v();
}

void Reservation::setOccurrenceID(int n) {
    locked("void Reservation::setOccurrenceID(int)", [&] { occurrenceID = n; });
}
void Reservation::setActualReservationStartTime(time_t t) {
    locked("void Reservation::setActualReservationStartTime(time_t)", [&] { actualReservationStartTime = t; });
}
void Reservation::setActualReservationEndTime(time_t t) {
    locked("void Reservation::setActualReservationEndTime(time_t)", [&] { actualReservationEndTime = t; });
}
void Reservation::incrementReservationUpdateCount() {
    locked("void Reservation::incrementReservationUpdateCount()", [&] { reservationUpdateCount++; });
}
void Reservation::setReservationStatus(Reservation_State_t s) {
    locked("void Reservation::setReservationStatus(Reservation_State_t)", [&] { reservationStatus = s; });
}
void Reservation::setModeShared(Boolean on) {
    locked("void Reservation::setModeShared(Boolean)", [&] { mode = on ? (mode | SHARED) : (mode & ~SHARED); });
}
void Reservation::setModeRemoveOnIdle(Boolean on) {
    locked("void Reservation::setModeRemoveOnIdle(Boolean)",
           [&] { mode = on ? (mode | REMOVE_ON_IDLE) : (mode & ~REMOVE_ON_IDLE); });
}
void Reservation::setReservationQxPartition(QxPartition* p) {
    static const char* const sig = "void Reservation::setReservationQxPartition(QxPartition*)";
    locked(sig, [&] {
        // The new reference is taken before the old one is given back, so
        // setting the partition already held cannot free it.
        partitionRef(p, sig, 1);
        partitionRef(reservationQxPartition, sig, 0);
        reservationQxPartition = p;
    });
}
void Reservation::addAlternate(time_t t, QxPartition* p) {
    static const char* const sig = "void Reservation::addAlternate(time_t, QxPartition*)";
    locked(sig, [&] {
        alternateTimes.push_back(t);
        if (p) {
            partitionRef(p, sig, 1);
            alternatePartitions.push_back(p);
        }
    });
}
void Reservation::addAlternate(time_t t, std::vector<string>& machines) {
    locked("void Reservation::addAlternate(time_t, std::vector<string, std::allocator<string> >&)", [&] {
        alternateTimes.push_back(t);
        alternateMachines.push_back(machines);
    });
}
void Reservation::setFirstOccurrence(Reservation* r) {
    static const char* const sig = "void Reservation::setFirstOccurrence(Reservation*)";
    // Take the new reference before giving back the old one: the two may
    // be the same record.
    if (r)
        r->get_ref(sig);
    if (firstOccurrence)
        firstOccurrence->rel_ref(sig);
    firstOccurrence = r;
}

int Reservation::canUse(const char* user) const {
    if (!user)
        return 0;
    if (strcmp(owner.chars(), user) == 0)
        return 1;
    for (int i = 0; i < users.size(); i++)
        if (strcmp(users[i].chars(), user) == 0)
            return 1;
    return 0;
}

void Reservation::visit(jobcodec::FieldIO& io) {
    io.item(JS_RES_ID, id);
    io.item(JS_RES_MODE, mode);
    io.item(JS_RES_STATUS, reservationStatus);
    io.item(JS_RES_UPDATE_COUNT, reservationUpdateCount);
    long long s = (long long)actualReservationStartTime, e = (long long)actualReservationEndTime;
    io.item(JS_RES_ACTUAL_START, s);
    io.item(JS_RES_ACTUAL_END, e);
    actualReservationStartTime = (time_t)s;
    actualReservationEndTime = (time_t)e;
    io.item(JS_RES_OCCURRENCE_ID, occurrenceID);
    // Alternate times as decimal texts (the element form has no 64-bit array).
    SimpleVector<string> times(0, 5);
    if (io.mode == jobcodec::FieldIO::ENCODE || io.mode == jobcodec::FieldIO::FETCH)
        for (time_t t : alternateTimes) {
            string x;
            x.sprintf("%lld", (long long)t);
            times.insert(x);
        }
    int before = io.found;
    io.item(JS_RES_ALTERNATE_TIMES, times);
    if (!before && io.found && io.rc && (io.mode == jobcodec::FieldIO::DECODE || io.mode == jobcodec::FieldIO::INSERT)) {
        if (times.size() > jobcodec::MAX_CHILDREN) {
            io.rc = 0;
        } else {
            alternateTimes.clear();
            for (int i = 0; i < times.size(); i++)
                alternateTimes.push_back((time_t)strtoll(times[i].chars(), nullptr, 10));
        }
    }
    io.item(JS_RES_OWNER, owner);
    io.item(JS_RES_GROUP, group);
    io.item(JS_RES_SCHEDD_HOST, scheddHost);
    io.item(JS_RES_NUMBER, number);
    io.item(JS_RES_START, start);
    io.item(JS_RES_DURATION, duration);
    io.item(JS_RES_SETUP_LEAD, setupLead);
    io.item(JS_RES_CREATED, created);
    io.item(JS_RES_EXPIRATION, expiration);
    io.item(JS_RES_MODIFIED_BY, modifiedBy);
    io.item(JS_RES_MODIFIED_TIME, modifiedTime);
    io.item(JS_RES_TYPE, reservationType);
    io.item(JS_RES_PARTITION, partitionId);
    io.item(JS_RES_USERS, users);
    io.item(JS_RES_GROUPS, groups);
    io.item(JS_RES_NODES, reservedNodes);
    io.item(JS_RES_BOUND_STEPS, boundSteps);
}
JOBCODEC_DEFINE(Reservation)

int Reservation::verify_content() {
    if (id.length() < 1 || id.length() > 1024) {
        dprintfx(D_ALWAYS, 0, "Reservation::verify_content: received reservation has no valid identifier\n");
        return 0;
    }
    if (reservationStatus < RESERVATION_WAITING || reservationStatus > RESERVATION_COMPLETE)
        return 0;
    return 1;
}
