// Reservation: one advance reservation: a period during which machines or
// a parallel-machine partition are set aside for users and groups,
// possibly recurring. The run-time setters change the record under the
// reservation's own write lock (reservationLock), traced under the lock
// flag. Identifiers are "<schedd host>.<number>.r" (an occurrence adds
// ".<occurrence>"). A reservation is recurring when its schedule is set;
// its live occurrence is a record of its own (firstOccurrence, flagged
// isOccurrence) that travels nested in it.
#ifndef VORAX_RECORDS_JOB_RESERVATION_H
#define VORAX_RECORDS_JOB_RESERVATION_H

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "foundation/objects/context.h"
#include "foundation/wire/vector.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/field_io_fwd.h"
#include "records/job/recurring_schedule.h"

class QxPartition;
struct RESAvailability;

enum Reservation_State_t {
    RESERVATION_WAITING = 0, RESERVATION_SETUP = 1, RESERVATION_ACTIVE = 2, RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4, RESERVATION_COMPLETE = 5
};
typedef int Boolean;

const char* reservation_state(int state);
const char* reservation_mode(int mode);
// The token of a reservation request's return code ("RESERVATION_OK",
// "RESERVATION_TOO_CLOSE", ...); "UNKNOWN_RC" for a code without one.
const char* reservation_rc(int rc);

// The steps bound to a reservation: (step id, occurrence number or -1).
typedef SimpleVector<std::pair<string, int> > BoundStepList;
// The index of the pair with that step id, -1 when there is none.
int locate_bound_step(BoundStepList& list, const string& step);
// Adds the step (once: a step already listed gets the new occurrence);
// its index.
int insert_bound_step(BoundStepList& list, const string& step, int occurrence);

// Orders of reservation indexes, three-way. reservation_id_compare takes a
// stored reservation and a key id (a string) and compares their ids
// without occurrence numbers, so the id of any occurrence finds its
// reservation; reservation_compare takes two reservations, by id.
int reservation_id_compare(void* reservation, void* key);
int reservation_compare(void* a, void* b);

// "<schedd host>.<number>.r", the id of the reservation a job queue
// daemon numbered.
string reservation_id(const string& scheddHost, int number);

class Reservation : public Context {
public:
    enum Mode { SHARED = 0x1, REMOVE_ON_IDLE = 0x2, FIRM_BINDING = 0x4, SOFT_BINDING = 0x8 };
    enum Type { ONE_TIME = 0, RECURRING = 1 };
    // The change kinds of changeUsers and changeGroups.
    enum ListChange { USERS_REPLACE = 10, USERS_ADD = 11, USERS_DELETE = 12,
                      GROUPS_REPLACE = 13, GROUPS_ADD = 14, GROUPS_DELETE = 15 };

    Reservation();
    // The copy of a received record: everything setData copies, and the
    // is-occurrence flag; no first occurrence.
    Reservation(const Reservation& from);
    ~Reservation() override;
    KW_Type sub_type() const override { return KWT_RESERVATION; }
    const char* type_name() const override { return "Reservation"; }
    JOBCODEC_DECLARE();
    int verify_content() override;
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    static Context* createNew() { return new Reservation(); }

    // The id (walks of the indexes keep their place by it).
    Element* key() { return Element::allocate_string(id); }

    // ---- Reservation slots, in order ----
    // Copies the record from another one under this record's write lock:
    // every field but the lock, the reference count, the first occurrence
    // and the is-occurrence flag. Partition references are taken anew.
    virtual void setData(Reservation* from);
    virtual void setupErrorMail(Vector<string>&) {}
    virtual void modeResetMail(int) {}
    // Tells the owner and the administrators that the reservation was
    // removed by the restart exchange (it lost a conflict or was displaced);
    // the negotiator's records mail it, the plain record only logs.
    virtual void reservationRemoveMail();
    virtual void setupErrorMail(SimpleVector<RESAvailability>&, string, string) {}

    // The read-lock bracket of a reader outside the record (traced with
    // the reader's signature, as the write lock is).
    void readLock(const char* sig);
    void readUnlock(const char* sig) { writeUnlock(sig); }

    // ---- setters under reservationLock ----
    void setOccurrenceID(int n);
    void setActualReservationStartTime(time_t t);
    void setActualReservationEndTime(time_t t);
    void incrementReservationUpdateCount();
    void setReservationStatus(Reservation_State_t s);
    void setModeShared(Boolean on);
    void setModeRemoveOnIdle(Boolean on);
    void setReservationQxPartition(QxPartition* p);
    void addAlternate(time_t t, QxPartition* p);
    void addAlternate(time_t t, std::vector<string>& machines);
    void setReservationDuration(int seconds);
    void setReservationExpiration(time_t t);
    // Also adds 1 to the update count.
    void setReservationModificationTime(time_t t);
    void reservationLastModifiedBy(const string& user);
    // The start time; the set-up time follows it (start less the set-up
    // lead). The int says who moves it: 0 the next occurrence, 1 a change
    // request (only the log line tells them apart; a change anchors the
    // schedule itself, with backOffFirst).
    void setReservationStartTime(long start, int change);
    // The attributes of a new reservation, under the write lock: its id
    // "<schedd host>.<number>.r", creation time now, set-up time = start
    // less the set-up lead (lead below 0 keeps the record's lead).
    void setReservationAttributes(const string& scheddHost, int number, const string& submitHost,
                                  const string& owner, const string& group, int start, int duration, int mode,
                                  const SimpleVector<string>& users, const SimpleVector<string>& groups,
                                  int state, int expiration, const RecurringSchedule& schedule, int type,
                                  int lead = -1);
    // Replace, add or delete names of the users (groups) list; 0, or -1 for
    // a kind that is not one of the list's (nothing changed).
    int changeUsers(int kind, Vector<string>& names);
    int changeGroups(int kind, Vector<string>& names);
    // Takes the names out of the reserved node names.
    void removeReservedNodes(SimpleVector<string>& names);
    // Without lock.
    void setFirstOccurrence(Reservation* r);

    // Whether a user may use the reservation: its owner, a user of its
    // users list, or a member of a group of its groups list. The caller
    // gives the groups the user is a member of (the administration file's
    // say, which this layer cannot read: see config_user_groups).
    int canUse(const char* user, const SimpleVector<string>& memberOf) const;
    // Whether the reservation matches a query's or a remove request's
    // filters: each non-empty list must match (owner among the users,
    // group among the groups, a reserved node among the hosts, its
    // partition's base partitions among the base partitions); all empty
    // lists match every reservation. The base partitions of a partition
    // are not kept here: a base-partition filter matches the partition id.
    int selectReservation(SimpleVector<string>& users, SimpleVector<string>& groups, SimpleVector<string>& hosts,
                          SimpleVector<string>& basePartitions) const;
    // The record as text: one "name = value" line per field.
    string& to_string(string& text) override;
    int isRecurring() const { return recurringSchedule.isSet(); }

    // The history text of the reservation, or of its occurrence number n
    // (-1: the reservation as a whole), as the reservation history file
    // keeps it: one "name: value" line per field, ended by a blank line.
    virtual void getHistory(string& text, int n);
    // The occurrences whose history is still to be written (-1: a one-time
    // reservation as a whole).
    std::vector<int> historyPendingOccurrences;

    // Members the setters use, in order (others between them).
    string id;
    int mode;
    int reservationStatus;
    int reservationUpdateCount;
    time_t actualReservationStartTime;
    time_t actualReservationEndTime;
    QxPartition* reservationQxPartition;
    int occurrenceID;
    std::vector<time_t> alternateTimes;
    std::vector<std::vector<string>> alternateMachines;
    std::vector<QxPartition*> alternatePartitions;
    Reservation* firstOccurrence;
    Semaphore reservationLock;

    // Further members.
    string owner;
    string group;
    string scheddHost;
    int number;
    int start;
    int duration;
    int setupLead;
    int created;
    int expiration;
    string modifiedBy;
    int modifiedTime;
    int reservationType;
    string partitionId;
    SimpleVector<string> users;
    SimpleVector<string> groups;
    SimpleVector<string> reserved_nodes;
    // Steps bound to the reservation, with the occurrence each names.
    BoundStepList bound_steps;
    RecurringSchedule recurringSchedule;
    SimpleVector<int> canceledOccurrences;
    int isOccurrence;
    int setupTime;
    string submitHost;
    // The ids of the alternate partitions as they travel (the partitions
    // themselves are the negotiator's).
    SimpleVector<string> alternatePartitionIds;

protected:
    // The write-lock bracket of the setters (traced with the signature).
    void writeLock(const char* sig);
    void writeUnlock(const char* sig);
    template <class F>
    void locked(const char* sig, F change) {
        writeLock(sig);
        change();
        writeUnlock(sig);
    }

private:
    // setData's copy, without the lock.
    void copyRecord(const Reservation& from);
    // The fields added after the first form of the record, in order.
    void visitLists(jobcodec::FieldIO& io);
};

#endif
