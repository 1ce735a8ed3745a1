// Reservations: run-time setters, references and the stream form.
#include "records/job/reservation.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

#include "records/machine/qx_partition.h"

namespace {
// Keeps a reservation record: it changes fields under the record's lock, counts references to
// partitions and to the first occurrence, prints the record as text and carries it through the
// stream form. Setters such as setReservationStartTime make their change in a lambda run by
// locked(). copyRecord is the shared body of the copy constructor and setData, and leaves
// isOccurrence and firstOccurrence to them. visit and visitLists walk the fields in one order for
// storing and reading, and some items rely on earlier ones: a schedule's rule comes before its
// first time and index, step ids before their occurrences. A static object registers the record's
// allocator at program start.
struct RegisterReservation {
    RegisterReservation() { context_factory().add_context_allocator(KWT_RESERVATION, Reservation::createNew); }
} registerReservation;

// A result of 0 also stands for a semaphore without an internal object, so the number suits a log
// line but not a decision.
int lockValue(Semaphore& s) { return s.internal() ? s.internal()->value.load() : 0; }

// Partition references (traced by the partition record).
void partitionRef(QxPartition* p, const char* label, int take) {
    // Callers may pass an unset partition; null takes and gives back nothing.
    if (!p)
        return;
    if (take)
        p->get_ref(label);
    else
        p->rel_ref(label);
}
}  // namespace

// The status number indexes the table directly, so the names must stay in the order of the status
// values and the bound 5 must grow with the table. Status 2 gives "ACTIVE"; -1 and 6 give
// "UNKNOWN".
const char* reservation_state(int s) {
    static const char* const n[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    return s >= 0 && s <= 5 ? n[s] : "UNKNOWN";
}

const char* reservation_rc(int rc) {
    // The codes have gaps (there is no -4, for example), so the table is searched by code instead
    // of indexed.
    static const struct { int rc; const char* token; } table[] = {
        {0, "RESERVATION_OK"},
        {-1, "RESERVATION_LIMIT_EXCEEDED"},
        {-2, "RESERVATION_TOO_CLOSE"},
        {-3, "RESERVATION_NO_STORAGE"},
        {-5, "RESERVATION_RECEIVE_FAILED"},
        {-6, "RESERVATION_GROUP_LIMIT_EXCEEDED"},
        {-7, "RESERVATION_USER_LIMIT_EXCEEDED"},
        {-11, "RESERVATION_HOST_NOT_FOUND"},
        {-12, "RESERVATION_HOST_NOT_PERMITTED"},
        {-13, "RESERVATION_NOT_ENOUGH_RESOURCE"},
        {-14, "RESERVATION_SCHEDULER_NOT_SUPPORTED"},
        {-15, "RESERVATION_JOBSTEP_NOT_FOUND"},
        {-16, "RESERVATION_JOBSTEP_NOT_IDLE"},
        {-17, "RESERVATION_NOT_EXIST"},
        {-18, "RESERVATION_REQUEST_DATA_NOT_VALID"},
        {-19, "RESERVATION_NO_PERMISSION"},
        {-20, "RESERVATION_TOO_LONG"},
        {-21, "RESERVATION_WRONG_STATE"},
        {-32, "RESERVATION_COSCHEDULE_STEP"},
        {-37, "RESERVATION_EXPIRE_TOO_LONG"},
        {-38, "RESERVATION_VIRTUAL_SPACE_ERROR"},
        {-39, "RESERVATION_OCCURRENCE_OVERLAP"},
        {-40, "RESERVATION_RECURRING_STEP_SOFT_BIND"},
        {-41, "RESERVATION_SCALE_ACROSS_STEP"},
    };
    for (const auto& e : table)
        if (e.rc == rc)
            return e.token;
    return "UNKNOWN_RC";
}

// Compares the step text exactly, with case, and ignores the occurrence number. The result is an
// index into the list, or -1 when the step is not bound.
int locate_bound_step(BoundStepList& list, const string& step) {
    for (int i = 0; i < list.size(); i++)
        if (strcmp(list[i].first.chars(), step.chars()) == 0)
            return i;
    return -1;
}

// Keeps one entry for a step: binding it again changes the occurrence in place. With ("a", 1) at
// index 0, inserting "a" with 3 leaves ("a", 3) and returns 0.
int insert_bound_step(BoundStepList& list, const string& step, int occurrence) {
    int i = locate_bound_step(list, step);
    if (i >= 0) {
        list[i].second = occurrence;
        return i;
    }
    return list.insert(std::make_pair(step, occurrence));
}

// Cuts the occurrence number from both ids before comparing, so a key that names one occurrence
// finds the whole reservation: "h.5.r.3" equals "h.5.r". The strcmp result is reduced to -1, 0 or
// 1.
int reservation_id_compare(void* reservation, void* key) {
    const Reservation* r = static_cast<const Reservation*>(reservation);
    const string* k = static_cast<const string*>(key);
    string a = cut_occurrence_id(r->id), b = cut_occurrence_id(k ? *k : string(""));
    int c = strcmp(a.chars(), b.chars());
    return c < 0 ? -1 : c > 0;
}

// Compares the full ids, so occurrences of one reservation stay distinct, unlike in
// reservation_id_compare. The order is that of text, not of numbers: "h.10.r" sorts before
// "h.9.r". Neither pointer may be null.
int reservation_compare(void* a, void* b) {
    int c = strcmp(static_cast<const Reservation*>(a)->id.chars(), static_cast<const Reservation*>(b)->id.chars());
    return c < 0 ? -1 : c > 0;
}

// Looks at the two low bits alone; higher bits do not change the answer. Mode 6 is read as 2 and
// gives "REMOVE_ON_IDLE".
const char* reservation_mode(int m) {
    switch (m & 3) {
    case 0: return "DEFAULT";
    case 1: return "SHARED";
    case 2: return "REMOVE_ON_IDLE";
    default: return "SHARED REMOVE_ON_IDLE";
    }
}

// The pointers must start null: the copy constructor runs this one first and then copyRecord,
// which gives back whatever partition reservationQxPartition holds.
Reservation::Reservation()
    : mode(0), reservationStatus(RESERVATION_WAITING), reservationUpdateCount(0), actualReservationStartTime(0),
      actualReservationEndTime(0), reservationQxPartition(nullptr), occurrenceID(0), firstOccurrence(nullptr),
      reservationLock(1, 0, Semaphore::SEM_DEFAULT), number(0), start(0), duration(0), setupLead(0), created(0),
      expiration(0), modifiedTime(0), reservationType(0), users(0, 5), groups(0, 5), reserved_nodes(0, 5),
      bound_steps(0, 5), canceledOccurrences(0, 5), isOccurrence(0), setupTime(0), alternatePartitionIds(0, 5) {}

// The delegated constructor gives the copy a lock of its own and null pointers for copyRecord to
// work on. isOccurrence is set here because copyRecord leaves it alone; the copy has no
// firstOccurrence, whatever the source has.
Reservation::Reservation(const Reservation& from) : Reservation() {
    copyRecord(from);
    isOccurrence = from.isOccurrence;
}

// Gives back one reference for the partition, one for each entry of alternatePartitions and one
// for the first occurrence, matching what the setters and copyRecord took. A partition added twice
// as an alternate is therefore released twice.
Reservation::~Reservation() {
    partitionRef(reservationQxPartition, "virtual Reservation::~Reservation()", 0);
    for (QxPartition* p : alternatePartitions)
        partitionRef(p, "virtual Reservation::~Reservation()", 0);
    if (firstOccurrence)
        firstOccurrence->rel_ref("virtual Reservation::~Reservation()");
}

int Reservation::get_ref(const char* label)
{
    // The text prints id, count and label in that order; the count is supplied by traced_ref, so
    // just the id and the label are passed.
    return traced_ref(1, "+REF(RES): %s: count incremented to %d, label %s.\n", id, label);
}

int Reservation::rel_ref(const char* label)
{
    return traced_ref(-1, "-REF(RES): %s: count decremented to %d, label %s.\n", id, label);
}

void Reservation::reservationRemoveMail() {
    dprintfx(D_ALWAYS, 0, "Reservation %s: removal notice not sent: the record has no mail service\n", id.chars());
}

namespace {

void history_line(string& text, const char* name, const string& value)
{
    string line;
    line.sprintf("%s: %s\n", name, value.chars());
    text += line;
}

// Takes long long so that int and time_t fields share one format; the value must really be that
// wide for %lld.
void history_line(string& text, const char* name, long long value)
{
    string line;
    line.sprintf("%s: %lld\n", name, value);
    text += line;
}

// Joins the names with single blanks, so a and b under "Users" give "Users: a b". An empty list
// still writes its line, which keeps the set of lines the same for every record.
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

// Replaces whatever text held. The occurrence line shows the caller's n and not the record's
// occurrenceID, so one record can be written for different occurrences.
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
    history_list(text, "Nodes", reserved_nodes);
    // Just the step ids go into the history; the occurrence each is bound to is dropped here,
    // while to_string prints both.
    SimpleVector<string> steps(0, 5);
    for (int i = 0; i < bound_steps.size(); i++)
        steps.insert(bound_steps[i].first);
    history_list(text, "Bound Steps", steps);
    // history_line already ends its line, so this adds an empty line that separates one record
    // from the next.
    text += "\n";
}

// Logs before and after the wait, so an "Attempting" line without its "Got" line shows a thread
// still waiting. The logged value is read outside the lock in the first message and may be out of
// date at once.
void Reservation::writeLock(const char* sig) {
    dprintfx(D_LOCKING, 0, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", sig, id.chars(),
             lockValue(reservationLock));
    reservationLock.p();
    dprintfx(D_LOCKING, 0, "RES: %s: Got Reservation write lock, value = %d\n", sig, lockValue(reservationLock));
}

// Same tracing as writeLock, but takes the semaphore through pr() instead of p().
void Reservation::readLock(const char* sig) {
    dprintfx(D_LOCKING, 0, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", sig, id.chars(),
             lockValue(reservationLock));
    reservationLock.pr();
    dprintfx(D_LOCKING, 0, "RES: %s: Got Reservation read lock, value = %d\n", sig, lockValue(reservationLock));
}

void Reservation::writeUnlock(const char* sig) {
    // Logged before v(), while the caller still holds the lock, so the value shown is the one
    // before the release.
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
    // Touches the SHARED bit alone, so the remove-on-idle choice survives. By reservation_mode's
    // numbering, mode 2 becomes 3 when switched on and stays 2 when switched off.
    locked("void Reservation::setModeShared(Boolean)", [&] { mode = on ? (mode | SHARED) : (mode & ~SHARED); });
}
void Reservation::setModeRemoveOnIdle(Boolean on) {
    locked("void Reservation::setModeRemoveOnIdle(Boolean)",
           [&] { mode = on ? (mode | REMOVE_ON_IDLE) : (mode & ~REMOVE_ON_IDLE); });
}
// A null p just drops the partition held. The rule kept here, one reference for a non-null
// reservationQxPartition, is what copyRecord and the destructor rely on.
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
        // The time is recorded even when p is null, so alternateTimes can hold more entries than
        // alternatePartitions; position i means the same alternate in both just while each call
        // brings a partition.
        alternateTimes.push_back(t);
        if (p) {
            // The list holds a reference for each entry, which copyRecord and the destructor give
            // back.
            partitionRef(p, sig, 1);
            alternatePartitions.push_back(p);
        }
    });
}
void Reservation::addAlternate(time_t t, std::vector<string>& machines) {
    locked("void Reservation::addAlternate(time_t, std::vector<string, std::allocator<string> >&)", [&] {
        // Time and machine list are added together, so the list at position i belongs to the time
        // at position i. The names are copied; the caller's vector is not changed.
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

namespace {

// Exact comparison, with case. An empty list gives 0, so callers for whom an empty list means "no
// restriction" must test its size first, as selectReservation does.
int listed(const SimpleVector<string>& list, const char* name) {
    for (int i = 0; i < list.size(); i++)
        if (strcmp(list[i].chars(), name) == 0)
            return 1;
    return 0;
}

// Some name of one list is in the other.
int meets(const SimpleVector<string>& a, const SimpleVector<string>& b) {
    for (int i = 0; i < a.size(); i++)
        if (listed(b, a[i].chars()))
            return 1;
    return 0;
}

// kind 0 replace, 1 add, 2 delete; each name at most once.
void changeList(SimpleVector<string>& list, int kind, const Vector<string>& names) {
    // Replacing is clearing and then adding through the same loop, which also drops repeats:
    // replacing with a, b, a leaves a, b.
    if (kind == 0)
        list.clear();
    for (int i = 0; i < names.size(); i++) {
        const char* n = names[i].chars();
        if (kind == 2) {
            // Goes from the end so that a removal does not shift entries still to be looked at,
            // and goes on after a hit so that repeated names all disappear.
            for (int k = list.size() - 1; k >= 0; k--)
                if (strcmp(list[k].chars(), n) == 0)
                    list.remove(k);
        } else if (!listed(list, n)) {
            list.insert(names[i]);
        }
    }
}

// Holds a wide value at the nearest int limit instead of letting it wrap: 3000000000 becomes
// 2147483647, where a plain cast would typically turn it negative.
int clampInt(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// These two creators are handed to io.record in visitLists for the nested records.
Reservation* newReservation() { return new Reservation(); }
QxPartition* newQxPartition() { return new QxPartition(); }

}  // namespace

int Reservation::canUse(const char* user, const SimpleVector<string>& memberOf) const {
    // Refused before any comparison; otherwise an empty name would match a record whose owner is
    // empty.
    if (!user || !*user)
        return 0;
    if (strcmp(owner.chars(), user) == 0 || listed(users, user))
        return 1;
    // Access through a group comes from the groups list alone; the record's own group field grants
    // nothing.
    return meets(memberOf, groups);
}

// Each filter that is not empty must be met, and within a filter one hit is enough. Users a and b
// with host n1 select the reservations owned by a or b that reserve n1; four empty filters select
// everything.
int Reservation::selectReservation(SimpleVector<string>& u, SimpleVector<string>& g, SimpleVector<string>& h,
                                   SimpleVector<string>& bp) const {
    if (u.size() && !listed(u, owner.chars()))
        return 0;
    if (g.size() && !listed(g, group.chars()))
        return 0;
    if (h.size() && !meets(reserved_nodes, h))
        return 0;
    // The length test keeps a reservation without a partition id from matching an empty name in
    // the filter.
    if (bp.size() && (partitionId.length() == 0 || !listed(bp, partitionId.chars())))
        return 0;
    return 1;
}

// Takes no lock itself: setData calls it inside locked(), and the copy constructor works on an
// object nobody else has yet. isOccurrence, firstOccurrence and the lock keep the receiver's own
// values.
void Reservation::copyRecord(const Reservation& o) {
    if (&o == this)
        return;
    id = o.id;
    mode = o.mode;
    reservationStatus = o.reservationStatus;
    reservationUpdateCount = o.reservationUpdateCount;
    actualReservationStartTime = o.actualReservationStartTime;
    actualReservationEndTime = o.actualReservationEndTime;
    // The new reference is taken before the old one is given back because both records may hold
    // the same partition, and this may be its last reference.
    partitionRef(o.reservationQxPartition, "void Reservation::setData(Reservation*)", 1);
    partitionRef(reservationQxPartition, "void Reservation::setData(Reservation*)", 0);
    reservationQxPartition = o.reservationQxPartition;
    occurrenceID = o.occurrenceID;
    alternateTimes = o.alternateTimes;
    alternateMachines = o.alternateMachines;
    // All incoming partitions are referenced before the present ones are released, and the
    // pointers are replaced last. With A, B coming in over A, the count of A goes up and then
    // down, so A does not reach zero in between.
    for (QxPartition* p : o.alternatePartitions)
        partitionRef(p, "void Reservation::setData(Reservation*)", 1);
    for (QxPartition* p : alternatePartitions)
        partitionRef(p, "void Reservation::setData(Reservation*)", 0);
    alternatePartitions = o.alternatePartitions;
    alternatePartitionIds = o.alternatePartitionIds;
    historyPendingOccurrences = o.historyPendingOccurrences;
    owner = o.owner;
    group = o.group;
    scheddHost = o.scheddHost;
    submitHost = o.submitHost;
    number = o.number;
    start = o.start;
    duration = o.duration;
    setupLead = o.setupLead;
    setupTime = o.setupTime;
    created = o.created;
    expiration = o.expiration;
    modifiedBy = o.modifiedBy;
    modifiedTime = o.modifiedTime;
    reservationType = o.reservationType;
    partitionId = o.partitionId;
    users = o.users;
    groups = o.groups;
    reserved_nodes = o.reserved_nodes;
    bound_steps = o.bound_steps;
    recurringSchedule = o.recurringSchedule;
    canceledOccurrences = o.canceledOccurrences;
}

void Reservation::setData(Reservation* from) {
    // A null source or the record itself changes nothing and does not enter locked().
    if (!from || from == this)
        return;
    locked("virtual void Reservation::setData(Reservation*)", [&] { copyRecord(*from); });
}

void Reservation::setReservationDuration(int seconds) {
    locked("void Reservation::setReservationDuration(int)", [&] { duration = seconds; });
}
void Reservation::setReservationExpiration(time_t t) {
    // The field is an int, so a later time is held at 2147483647.
    locked("void Reservation::setReservationExpiration(time_t)", [&] { expiration = clampInt(t); });
}
// Raises the update count in the same locked step as the new time. It does so directly, since
// incrementReservationUpdateCount() would enter locked() a second time.
void Reservation::setReservationModificationTime(time_t t) {
    locked("void Reservation::setReservationModificationTime(time_t)", [&] {
        modifiedTime = clampInt(t);
        reservationUpdateCount++;
    });
}
// Sets the name alone; the update count moves with setReservationModificationTime.
void Reservation::reservationLastModifiedBy(const string& user) {
    locked("void Reservation::reservationLastModifiedBy(const String&)", [&] { modifiedBy = user; });
}

// Keeps setupTime in step with start: a start of 1000000 with a lead of 600 gives 999400. The
// change argument does not affect the record, it just picks the word in the log line.
void Reservation::setReservationStartTime(long t, int change) {
    locked("void Reservation::setReservationStartTime(long, int)", [&] {
        start = clampInt(t);
        // Subtracted in long long, since an int subtraction near the lower limit could overflow
        // before the clamp sees it.
        setupTime = clampInt((long long)start - setupLead);
    });
    dprintfx(0, D_RESERVATION_HI, "RES: Reservation %s: start time %d, set-up time %d (%s).\n", id.chars(), start,
             setupTime, change ? "changed" : "next occurrence");
}

// Host "h" and number 12 give "h.12.r". Occurrence ids add a point and a number to this form, and
// cut_occurrence_id takes them off again.
string reservation_id(const string& scheddHost, int number) {
    string id;
    id.sprintf("%s.%d.r", scheddHost.chars(), number);
    return id;
}

void Reservation::setReservationAttributes(const string& schedd, int num, const string& submit, const string& own,
                                           const string& grp, int st, int dur, int md,
                                           const SimpleVector<string>& us, const SimpleVector<string>& gs,
                                           int state, int exp, const RecurringSchedule& schedule, int type,
                                           int lead) {
    locked("void Reservation::setReservationAttributes(...)", [&] {
        scheddHost = schedd;
        number = num;
        // Built from the same two arguments as scheddHost and number, so the three agree; changing
        // one of them alone would break that.
        id = reservation_id(schedd, num);
        submitHost = submit;
        owner = own;
        group = grp;
        // A negative lead keeps the present setupLead. This must come before setupTime is
        // computed, which uses the lead just chosen.
        if (lead >= 0)
            setupLead = lead;
        start = st;
        setupTime = clampInt((long long)st - setupLead);
        duration = dur;
        mode = md;
        users = us;
        groups = gs;
        // A state outside the known range is passed over and the present status stays, so
        // reservationStatus remains a value that reservation_state can name.
        if (state >= RESERVATION_WAITING && state <= RESERVATION_COMPLETE)
            reservationStatus = state;
        expiration = exp;
        recurringSchedule = schedule;
        reservationType = type;
        // -1 stands for no occurrence, as in the schedule's answers; 0 would name a real one.
        occurrenceID = -1;
        // Each call stamps the creation time with the present time, so calling this on an existing
        // record makes it look newly created.
        created = clampInt(time(nullptr));
    });
}

// The kinds run in sequence from USERS_REPLACE to USERS_DELETE, and the difference from the first
// gives changeList's 0 replace, 1 add, 2 delete. An unknown kind is logged and returns -1 with the
// list unchanged.
int Reservation::changeUsers(int kind, Vector<string>& names) {
    if (kind < USERS_REPLACE || kind > USERS_DELETE) {
        dprintfx(D_ALWAYS, 0, "RES: Reservation %s: user list change %d is not known.\n", id.chars(), kind);
        return -1;
    }
    locked("void Reservation::changeUsers(int, Vector<string>&)",
           [&] { changeList(users, kind - USERS_REPLACE, names); });
    return 0;
}

// Works as changeUsers does, but group kinds have their own range, so a user kind must not be
// passed here.
int Reservation::changeGroups(int kind, Vector<string>& names) {
    if (kind < GROUPS_REPLACE || kind > GROUPS_DELETE) {
        dprintfx(D_ALWAYS, 0, "RES: Reservation %s: group list change %d is not known.\n", id.chars(), kind);
        return -1;
    }
    locked("void Reservation::changeGroups(int, Vector<string>&)",
           [&] { changeList(groups, kind - GROUPS_REPLACE, names); });
    return 0;
}

void Reservation::removeReservedNodes(SimpleVector<string>& names) {
    // changeList takes a Vector, so the names are copied over first, outside the locked part.
    // Names that are not reserved are ignored.
    Vector<string> gone;
    for (int i = 0; i < names.size(); i++)
        gone.insert(names[i]);
    locked("void Reservation::removeReservedNodes(SimpleVector<string>&)",
           [&] { changeList(reserved_nodes, 2, gone); });
}

namespace {

void text_line(string& text, const char* name, const string& value) {
    string line;
    line.sprintf("\t%s = %s\n", name, value.chars());
    text += line;
}

// Formats the number and hands it to the text overload, so the layout of a line is decided in one
// place.
void text_line(string& text, const char* name, long long value) {
    string v;
    v.sprintf("%lld", value);
    text_line(text, name, v);
}

string joined(const SimpleVector<string>& v) {
    string out;
    for (int i = 0; i < v.size(); i++) {
        if (i) out += " ";
        out += v[i];
    }
    return out;
}

}  // namespace

// Overwrites text and returns the same string, so a call can stand inside a larger expression.
string& Reservation::to_string(string& text) {
    text = "";
    text.sprintf("Reservation %s\n", id.chars());
    text_line(text, "owner", owner);
    text_line(text, "group", group);
    text_line(text, "schedd_host", scheddHost);
    text_line(text, "submit_host", submitHost);
    text_line(text, "state", string(reservation_state(reservationStatus)));
    text_line(text, "mode", string(reservation_mode(mode)));
    text_line(text, "type", reservationType);
    text_line(text, "start", start);
    text_line(text, "setup_time", setupTime);
    text_line(text, "setup_lead", setupLead);
    text_line(text, "duration", duration);
    text_line(text, "created", created);
    text_line(text, "expiration", expiration);
    text_line(text, "schedule", recurringSchedule.text());
    text_line(text, "first_occurrence_time", recurringSchedule.firstTime());
    string canceled;
    for (int i = 0; i < canceledOccurrences.size(); i++) {
        string n;
        // The blank goes before each number but the first: occurrences 3 and 7 print as "3 7".
        n.sprintf(i ? " %d" : "%d", canceledOccurrences[i]);
        canceled += n;
    }
    text_line(text, "canceled_occurrences", canceled);
    text_line(text, "occurrence_id", occurrenceID);
    text_line(text, "is_occurrence", isOccurrence);
    text_line(text, "update_count", reservationUpdateCount);
    text_line(text, "actual_start", (long long)actualReservationStartTime);
    text_line(text, "actual_end", (long long)actualReservationEndTime);
    text_line(text, "users", joined(users));
    text_line(text, "groups", joined(groups));
    text_line(text, "reserved_nodes", joined(reserved_nodes));
    string steps;
    for (int i = 0; i < bound_steps.size(); i++) {
        string n;
        // Prints step and occurrence as "id:occurrence"; a step decoded without an occurrence
        // shows -1.
        n.sprintf(i ? " %s:%d" : "%s:%d", bound_steps[i].first.chars(), bound_steps[i].second);
        steps += n;
    }
    text_line(text, "bound_steps", steps);
    text_line(text, "alternates", (long long)alternateTimes.size());
    string line;
    // Prints just the id of the nested record and not its fields. This last line carries no
    // newline, so the caller adds one if needed.
    line.sprintf("\tfirst_occurrence = %s", firstOccurrence ? firstOccurrence->id.chars() : "none");
    text += line;
    return text;
}

// One walk serves every mode of io, so a field is added in one place and is then both written and
// read. Keys tie the items to their fields.
void Reservation::visit(jobcodec::FieldIO& io) {
    io.item(JS_RES_ID, id);
    io.item(JS_RES_MODE, mode);
    io.item(JS_RES_STATUS, reservationStatus);
    io.item(JS_RES_UPDATE_COUNT, reservationUpdateCount);
    // The times pass through long long because the width of time_t depends on the platform. They
    // are written back in every mode; where io stored nothing the same values return.
    long long s = (long long)actualReservationStartTime, e = (long long)actualReservationEndTime;
    io.item(JS_RES_ACTUAL_START, s);
    io.item(JS_RES_ACTUAL_END, e);
    actualReservationStartTime = (time_t)s;
    actualReservationEndTime = (time_t)e;
    io.item(JS_RES_OCCURRENCE_ID, occurrenceID);
    // Alternate times as decimal texts (the element form has no 64-bit array).
    SimpleVector<string> times(0, 5);
    // The texts are built just when the record is being read. When storing, the list must start
    // empty and receive what io delivers.
    if (io.mode == jobcodec::FieldIO::ENCODE || io.mode == jobcodec::FieldIO::FETCH)
        for (time_t t : alternateTimes) {
            string x;
            x.sprintf("%lld", (long long)t);
            times.insert(x);
        }
    // Remembers whether an earlier field was already found. If it was, times was not filled by the
    // item below, and copying it would wipe alternateTimes.
    int before = io.found;
    io.item(JS_RES_ALTERNATE_TIMES, times);
    if (!before && io.found && io.rc && (io.mode == jobcodec::FieldIO::DECODE || io.mode == jobcodec::FieldIO::INSERT)) {
        // Too many entries mark the operation as failed before the list is cleared, so the present
        // alternateTimes stay.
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
    io.item(JS_RES_NODES, reserved_nodes);
    visitLists(io);
}
JOBCODEC_DEFINE(Reservation)

void Reservation::visitLists(jobcodec::FieldIO& io) {
    using jobcodec::FieldIO;
    const int storing = io.mode == FieldIO::DECODE || io.mode == FieldIO::INSERT;
    // Bound steps: their ids (the first item), then the occurrence of each.
    SimpleVector<string> ids(0, 5);
    SimpleVector<int> occurrences(0, 5);
    // Either key needs the pair of lists, in which position i describes the same step.
    if (io.reads(JS_RES_BOUND_STEPS) || io.reads(JS_RES_BOUND_STEP_OCCURRENCES))
        for (int i = 0; i < bound_steps.size(); i++) {
            ids.insert(bound_steps[i].first);
            occurrences.insert(bound_steps[i].second);
        }
    if (io.item(JS_RES_BOUND_STEPS, ids)) {
        if (ids.size() > jobcodec::MAX_CHILDREN) {
            io.refuse();
        } else {
            // The steps are rebuilt with occurrence -1; the occurrences item further down fills in
            // the real numbers, and without it they stay -1.
            bound_steps.clear();
            for (int i = 0; i < ids.size(); i++)
                bound_steps.insert(std::make_pair(ids[i], -1));
        }
    }
    // The recurring schedule: its rule and its first occurrence.
    string rule = recurringSchedule.text();
    long long first = recurringSchedule.firstTime();
    int firstIndex = recurringSchedule.firstIndex();
    if (io.item(JS_RES_SCHEDULE, rule)) {
        if (rule.length() == 0)
            recurringSchedule.clear();
        else if (!recurringSchedule.setRule(rule))
            io.refuse();
    }
    // setRule leaves the first occurrence as it was, so it is anchored separately here, under the
    // index held so far. A negative time means there is none and is skipped.
    if (io.item(JS_RES_SCHEDULE_FIRST, first) && first >= 0)
        recurringSchedule.backOffFirst((long)first, recurringSchedule.firstIndex());
    // Anchors the same time again under the new index: first time 1000 with index 4 makes the
    // occurrence at 1000 number 4. This needs the time item before it; without a first time the
    // index has nothing to number and is dropped.
    if (io.item(JS_RES_SCHEDULE_FIRST_INDEX, firstIndex)) {
        if (firstIndex < 0)
            io.refuse();
        else if (recurringSchedule.firstTime() >= 0)
            recurringSchedule.backOffFirst(recurringSchedule.firstTime(), firstIndex);
    }
    io.item(JS_RES_CANCELED_OCCURRENCES, canceledOccurrences);
    // Alternate machine lists, one text list per alternate start time.
    SimpleVector<Vector<string>*> lists(0, 5);
    // The vectors are allocated here and freed at the end of this step, together with any that
    // textLists leaves in lists.
    if (io.reads(JS_RES_ALTERNATE_MACHINES))
        for (const std::vector<string>& m : alternateMachines) {
            Vector<string>* v = new Vector<string>(0, 5);
            for (const string& n : m)
                v->insert(n);
            lists.insert(v);
        }
    int before = io.found;
    io.textLists(JS_RES_ALTERNATE_MACHINES, lists);
    if (!before && io.found && io.rc && storing) {
        alternateMachines.clear();
        for (int i = 0; i < lists.size(); i++) {
            std::vector<string> m;
            // A null entry still adds an empty machine list, so later lists keep their position
            // next to the alternate times.
            if (lists[i])
                for (int k = 0; k < lists[i]->size(); k++)
                    m.push_back((*lists[i])[k]);
            alternateMachines.push_back(m);
        }
    }
    for (int i = 0; i < lists.size(); i++)
        delete lists[i];
    // Alternate partitions travel as their ids.
    SimpleVector<string> partitionIds(alternatePartitionIds);
    // Live partitions supply the ids when there are some. Otherwise the ids kept from an earlier
    // decode go out, so a record passed on without its partition objects does not lose them.
    if (io.reads(JS_RES_ALTERNATE_PARTITIONS) && !alternatePartitions.empty()) {
        partitionIds.clear();
        for (QxPartition* p : alternatePartitions)
            partitionIds.insert(p ? p->id : string(""));
    }
    // Storing sets the ids alone; alternatePartitions and its references are not touched.
    if (io.item(JS_RES_ALTERNATE_PARTITIONS, partitionIds))
        alternatePartitionIds = partitionIds;
    if (io.item(JS_RES_BOUND_STEP_OCCURRENCES, occurrences)) {
        // The numbers are matched to the steps by position, so the counts must agree: two steps
        // with three numbers are refused. The ids item has to be visited first.
        if (occurrences.size() != bound_steps.size())
            io.refuse();
        else
            for (int i = 0; i < occurrences.size(); i++)
                bound_steps[i].second = occurrences[i];
    }
    io.item(JS_RES_SETUP_TIME, setupTime);
    io.item(JS_RES_IS_OCCURRENCE, isOccurrence);
    io.item(JS_RES_SUBMIT_HOST, submitHost);
    // The live occurrence of a recurring reservation, nested; an occurrence
    // has none of its own.
    before = io.found;
    io.record(JS_RES_FIRST_OCCURRENCE, firstOccurrence, &newReservation);
    // The reserved partition of the machine line travels to the commands
    // (its size, wiring, shape and base partitions); it is never stored.
    io.record(JS_RES_QX_PARTITION, reservationQxPartition, &newQxPartition, jobcodec::S_NO_STORE);
    // Checks the nested record after it is stored: it must be marked as an occurrence and hold no
    // first occurrence itself, which keeps the nesting one level deep.
    if (!before && io.found && io.rc && storing && firstOccurrence &&
        (firstOccurrence->firstOccurrence || !firstOccurrence->isOccurrence)) {
        dprintfx(D_ALWAYS, 0, "Reservation::decode: the first occurrence of reservation %s is not an occurrence\n",
                 id.chars());
        io.refuse();
    }
}


// Returns 1 for an acceptable record: an id of 1 to 1024 characters and a known status. It checks
// no other field, and a bad status is refused without a log line.
int Reservation::verify_content() {
    if (id.length() < 1 || id.length() > 1024) {
        dprintfx(D_ALWAYS, 0, "Reservation::verify_content: received reservation has no valid identifier\n");
        return 0;
    }
    if (reservationStatus < RESERVATION_WAITING || reservationStatus > RESERVATION_COMPLETE)
        return 0;
    return 1;
}
