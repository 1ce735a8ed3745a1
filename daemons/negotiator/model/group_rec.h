// Per-group record: the group's limits and counters, and one class-group
// record per class in which the group has steps.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_GROUP_REC_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_GROUP_REC_H

#include <map>
#include <string>

#include "records/machine/resource_amount.h"

class ClassRec;
class AuxClassRec;
class ConfigStanza;

struct GroupLimits {
    int maxjobs = -1;
    int maxqueued = -1;
    int maxidle = -1;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int max_reservation_expiration = -1;
    int fair_shares = 0;
};

class GroupRec {
public:
    enum { GROUP_FULL = 0x1 };

    // Reads the group's stanza, else the "default" group stanza; with
    // neither the daemon cannot go on.
    explicit GroupRec(char* name);
    GroupRec(const char* name, const GroupLimits& limits);
    ~GroupRec();
    GroupRec(const GroupRec&) = delete;
    GroupRec& operator=(const GroupRec&) = delete;

    // The group's record for a class, made on first use.
    AuxClassRec* get_gclass(ClassRec* cls);
    // Moves not-queued steps of the group into the queues, one per pass,
    // while the group, the step's user and its class-user record have room.
    void check_maxqueued_group();
    // The group's queued, running and preempted steps against its limits
    // (D_FULLDEBUG).
    void logQueued() const;

    // Whether the group has no room for one more step: queued steps
    // (dependent ones too when dependent is 1) against max_steps_queued,
    // their idle part against max_steps_idle.
    int isFullFor(int dependent) const;

    // Limits of a stanza (null: the built-in defaults).
    static GroupLimits limitsOf(ConfigStanza* stanza);

    char* name;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int running_steps;
    int max_steps_running;
    int steps_queued;
    int max_steps_queued;
    int dependent_steps_queued;
    int max_steps_idle;
    int total_steps;        // the group's steps known, in any state
    int flags;
    int max_total_tasks;
    int max_reservations;
    int max_reservation_duration;
    int further_value;
    int fair_shares;
    int sys_preempted_steps_queued;
    int user_preempted_steps_queued;
    int max_reservation_expiration;
    int cur_total_reservations = 0;   // the group's registered reservations
    // The class-group records in class-name order.
    std::map<std::string, AuxClassRec*> gclasses;

private:
    void init(const GroupLimits& l);
    int idlePart(int v) const { return v - running_steps - sys_preempted_steps_queued - user_preempted_steps_queued; }
    int atLimits(int v) const;
    void logTest(int d) const;
};

int group_name_compare(void* record, void* name);

#endif
