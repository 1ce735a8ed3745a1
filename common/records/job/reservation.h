// Reservation: one advance reservation: a period during which machines or
// a parallel-machine partition are set aside for users and groups,
// possibly recurring. The run-time setters change the record under the
// reservation's own write lock (reservationLock), traced under the lock
// flag. Identifiers are "<schedd host>.<number>.r" (an occurrence adds
// ".<occurrence>").
#ifndef VORAX_RECORDS_JOB_RESERVATION_H
#define VORAX_RECORDS_JOB_RESERVATION_H

#include <ctime>
#include <string>
#include <vector>

#include "foundation/objects/context.h"
#include "foundation/wire/vector.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/field_io_fwd.h"

class QxPartition;
struct RESAvailability;

enum Reservation_State_t {
    RESERVATION_WAITING = 0, RESERVATION_SETUP = 1, RESERVATION_ACTIVE = 2, RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4, RESERVATION_COMPLETE = 5
};
typedef int Boolean;

const char* reservation_state(int state);
const char* reservation_mode(int mode);

class Reservation : public Context {
public:
    enum Mode { SHARED = 0x1, REMOVE_ON_IDLE = 0x2 };

    Reservation();
    ~Reservation() override;
    KW_Type sub_type() const override { return KWT_RESERVATION; }
    const char* type_name() const override { return "Reservation"; }
    JOBCODEC_DECLARE();
    int verify_content() override;
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    static Context* createNew() { return new Reservation(); }

    // ---- Reservation slots, in order ----
    virtual void setData(Reservation*) {}
    virtual void setupErrorMail(Vector<string>&) {}
    virtual void modeResetMail(int) {}
    virtual void reservationRemoveMail();
    virtual void setupErrorMail(SimpleVector<RESAvailability>&, string, string) {}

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
    // Without lock.
    void setFirstOccurrence(Reservation* r);

    int canUse(const char* user) const;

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
    SimpleVector<string> reservedNodes;
    SimpleVector<string> boundSteps;

private:
    // The write-lock bracket of the setters.
    template <class F>
    void locked(const char* sig, F change);
};

#endif
