// Per-user record of the negotiator: the user's queued, dependent, running
// and preempted steps and the limits that decide whether a further step of
// the user may enter the queues.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_USER_REC_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_USER_REC_H

#include <map>
#include <string>

#include "records/machine/resource_amount.h"

class ClassRec;
class AuxClassRec;

class UserRec {
public:
    enum { USER_ORDERED = 0x1, USER_FULL = 0x2 };
    explicit UserRec(const char* name, int max_steps_queued = -1, int max_steps_idle = -1);
    ~UserRec();
    UserRec(const UserRec&) = delete;
    UserRec& operator=(const UserRec&) = delete;

    // Whether the user has no room for one more step: queued steps
    // (dependent ones too when dependent is 1) against max_steps_queued,
    // their idle part against max_steps_idle. Logs the test line.
    int isFullFor(int dependent) const;
    // The user's record for a class (class-user record), made on first use.
    AuxClassRec* get_uclass(ClassRec* cls);
    // Admits the steps the user's limits held back while the user has
    // room: in each pass the best of the first qualifying step of each of
    // the user's class records.
    void check_maxqueued_user();
    // The user's queued, running and preempted steps against its limits
    // (D_FULLDEBUG).
    void logQueued() const;

    char* name;
    int running_steps;      // the user's steps on the running path
    // The user's steps and tasks charged to machines: real (counted at each
    // cycle's start, raised by each start in it) and per planning space,
    // where planned starts and ends change them.
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int max_steps_running;  // below 0: no limit
    int steps_queued;
    int dependent_steps_queued;
    int max_steps_queued;   // below 0: no limit
    int max_steps_idle;     // below 0: no limit
    int total_steps;        // the user's steps known, in any state
    int flags;
    int fair_shares = 0;    // shares granted to the user (its stanza's fair_shares)
    int sys_preempted_steps_queued;
    int user_preempted_steps_queued;
    // Advance reservations: the user's registered ones and the limits of
    // its stanza (below 0: none; seconds for the two times).
    int cur_total_reservations = 0;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int max_reservation_expiration = -1;
    // The class-user records in class-name order.
    std::map<std::string, AuxClassRec*> uclasses;
};

#endif
