// The negotiator's reservation requests. MakeReservation (123) comes from
// a job queue daemon that forwards its user's make request: it is read,
// checked against the request rules and the cluster's, owner's and
// group's limits, planned around the existing reservations and their
// occurrences, given machines, made, registered and answered with one
// int. ChangeReservation (124) comes from a user's kwchres: the owner or
// an administrator changes an existing reservation, one of its
// occurrences or its whole series; the change is checked, planned,
// applied whole or not at all and answered with one int.
//
// The work is split by concern: make_reservation_request.cpp (reading,
// checks, limits, the driver), make_reservation_resources.cpp (the
// request's planning space and the selection of its machines) and
// make_reservation_create.cpp (the reservation made, entered and its
// steps bound); the alternate resources of a recurring request are
// alt_resources.cpp's; change_reservation_request.cpp (reading, the
// driver, the roll-back), change_reservation_checks.cpp (validation and
// limits), change_reservation_resources.cpp (planning space and machines)
// and change_reservation_apply.cpp (the change written, answered and told).
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MAKE_RESERVATION_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MAKE_RESERVATION_INBOUND_TRANSACTION_H

#include <functional>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/user_command.h"
#include "usercmd/cm_user_command.h"
#include "records/job/recurring_schedule.h"
#include "reservations/reservation_machine_selection.h"

class cmMachine;
class cmReservation;
class cmStep;
class QxPartition;
class ResourceAllocation;
class UserRec;
class GroupRec;
class KwMakeReservationParms;
class KwChangeReservationParms;

// The machine selection a reservation request uses: availability of each
// machine over the request's period, the ranked list it leaves, and the
// selections by host list, by count and by step. Each entry defaults to
// the availability selection (reservation_machine_selection.h); tests put
// their own in its place.
struct ReservationMachineSelection {
    // The number of machines that qualify for (begin, end).
    static int (*gather)(int begin, int end, cmReservation* existing, int prio);
    // The named machines (or every free one for "free"/"all"); rc gets
    // -11, -12 or -13 for a name that is unknown or does not qualify.
    static SimpleVector<cmMachine*>* (*byHostList)(SimpleVector<string>& hosts, int& rc, int begin, int end,
                                                    cmReservation* existing, int prio, int allowedUnavailable);
    // The first count machines of the last gathering.
    static SimpleVector<cmMachine*>* (*byCount)(int count);
    // The same, without the names (required 0) or with them first (1).
    static SimpleVector<cmMachine*>* (*byCountAndNames)(int count, SimpleVector<string>& names, int required);
    // The machines the step would run on.
    static SimpleVector<cmMachine*>* (*byStep)(cmStep* step);
};

class MakeReservationInboundTransaction : public UserCommand {
public:
    MakeReservationInboundTransaction(KwStream& s, KwMachine* m);
    ~MakeReservationInboundTransaction() override;
    void do_command() override;

    // ---- the request (make_reservation_request.cpp) ----
    // Reads the routed request off the stream into the fields: 0, or -1
    // when nothing valid could be read.
    int receiveRequestfromSchedd();
    // Takes the request's fields (a recurring request starts at its
    // schedule's first occurrence).
    void takeRequest(KwMakeReservationParms& p);
    // Whether the request's job queue daemon host is the sending machine.
    bool fromOwnSchedd();
    int checkRequest();
    int checkLimits();

    // ---- the planning space and the selection (make_reservation_resources.cpp) ----
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    int selectHexaspanOneResources();
    // Alternates for the occurrences of a recurring request
    // (alt_resources.cpp).
    int selectAltResourceForRecurringReservation(int prio);

    // ---- the reservation (make_reservation_create.cpp) ----
    int makeReservation();
    // One int, then the end of the record; false when the int could not be
    // written (the record is then not ended).
    bool reply(int code);

    // The requesting priority: administrators 3, others 4.
    int requestPrio() const { return is_admin ? RES_PRIO_ADMIN_ONLY : RES_PRIO_FREE; }
    // The set-up lead of the cluster (RESERVATION_SETUP_TIME, seconds).
    static int setupLead();

    long start_time = 0;
    int duration = 0;
    int data_type = 0;
    int number_of_nodes = 0;
    int number_of_qx_cnodes = 0;
    SimpleVector<string> node_list;
    string job_step;
    int mode = 0;
    SimpleVector<string> users;
    SimpleVector<string> groups;
    string kw_group;
    string owner;
    bool is_admin = false;
    string schedd_host;
    string submit_host;
    int reservation_number = 0;
    int rc = 0;
    string reservation_id;
    SimpleVector<cmMachine*>* selected_machines = nullptr;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    cmStep* step = nullptr;
    bool already_created = false;
    bool is_qx_request = false;
    QxPartition* selected_partition = nullptr;
    long expiration = 0;
    RecurringSchedule recurring_schedule;
    std::vector<cmReservation*> mismatched_reservations;
    std::vector<cmReservation*> overlapping_reservations;
    int virtual_space = -1;
    std::vector<long> alternate_times;
    std::vector<std::vector<string>> alternate_hosts;
    std::vector<QxPartition*> alternate_partitions;
    long collision_horizon = 0;
    // Whether the reply has gone out.
    bool replied = false;

private:
    // The alternates of a recurring request: stored in the reservation and
    // planned as alternate-resource records (step 6 of the making).
    void storeAlternates(cmReservation* r);
    // The steps the made reservation takes (step 12 of the making).
    void bindRequestedSteps(cmReservation* r);
};

// A change of an existing reservation (ChangeReservation, 124). The
// integer change fields hold -1 (the owner and group flags 0 or -1: only a
// value above 0 is a change) when the request leaves that attribute alone.
// Times are kept in 64 bits; every effective time must fit the record's
// int (2147483647 at most).
class ChangeReservationInboundTransaction : public cmUserCommand {
public:
    ChangeReservationInboundTransaction(KwStream& s, KwMachine* m);
    ~ChangeReservationInboundTransaction() override;
    void do_command() override;

    // ---- the request (change_reservation_request.cpp) ----
    // 0 when the record was read and copied, -1 when reading failed.
    int receiveRequestfromAPI();
    // The record's fields into the transaction.
    void takeRequest(KwChangeReservationParms& p);
    // The refused request's code, one int and the end of the record.
    void reply(int code);

    // ---- validation and limits (change_reservation_checks.cpp) ----
    int checkRequest();
    int checkLimits();

    // ---- planning space and machines (change_reservation_resources.cpp) ----
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    int selectHexaspanOneResources();
    int selectAltResourceForRecurringReservation(int prio);

    // ---- the change (change_reservation_apply.cpp) ----
    int changeReservation();

    // Administrators 3, others 4.
    int requestPrio() const { return is_admin ? RES_PRIO_ADMIN_ONLY : RES_PRIO_FREE; }
    // Whether the changed object is a recurring reservation as a whole.
    bool wholeSeries() const;

    int start_time_change = -1;
    long start_time_input = 0;
    long start_time = 0;
    int duration_change = -1;
    long duration_input = 0;
    long duration = 0;
    int node_change = -1;
    int node_number_input = 0;
    int number_of_nodes = 0;
    int number_of_qx_cnodes = 0;
    SimpleVector<string> node_list_input;
    SimpleVector<string> node_list;
    string job_step;
    int shared_mode = -1;
    int remove_on_idle_mode = -1;
    int user_list_change = -1;
    SimpleVector<string> user_list;
    int group_list_change = -1;
    SimpleVector<string> group_list;
    int group_change = -1;
    string new_group;
    int owner_change = -1;
    string new_owner;
    int is_admin = 0;
    string requestor;
    string reservation_id;
    int rc = 0;
    SimpleVector<cmMachine*>* selected_machines = nullptr;
    SimpleVector<cmMachine*>* added_machines = nullptr;
    SimpleVector<cmMachine*> deleted_machines;
    SimpleVector<string> unknown_hosts;
    cmStep* step = nullptr;
    cmReservation* reservation = nullptr;
    int change_time_period = 1;
    int change_machine_resources = 1;
    long begin_time = 0;
    long end_time = 0;
    int nodes_to_add = 0;
    int nodes_to_delete = 0;
    int nodes_to_select = 0;
    bool is_qx_request = false;
    long expiration = 0;
    bool expiration_changed = false;
    int binding_method = 0;
    bool single_occurrence = false;
    RecurringSchedule recurring_schedule;
    bool has_schedule = false;
    bool schedule_not_valid = false;   // the request carried a recurrence that is no crontab rule
    bool start_changed_by_schedule = false;
    int setup_time = 0;
    cmReservation* recurring_reservation = nullptr;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    QxPartition* selected_partition = nullptr;
    std::vector<long> alternate_times;
    std::vector<std::vector<string>> alternate_hosts;
    std::vector<QxPartition*> alternate_partitions;
    cmReservation* set_aside_occurrence = nullptr;
    std::vector<cmReservation*> mismatched_reservations;
    std::vector<cmReservation*> overlapping_reservations;
    int virtual_space = -1;
    long collision_horizon = 0;
    // The reservation whose reference the lookup of validation took (the
    // recurring reservation of a single-occurrence request).
    cmReservation* looked_up = nullptr;

private:
    // The parts of the change (change_reservation_apply.cpp).
    void changeStartTime();
    void changeDuration();
    void changeNodes();
    void changeWholeSeries(long now);
    void restoreReservedMachineStatus();
    void releaseOccurrenceAllocation();
    void addOccurrenceAllocation(long now);
    void rebuildAlternates();
    // The set aside reservation's machines held again (the roll-back and
    // the change share it).
    void putBackSetAside();
    // The time checks of a one-time reservation or occurrence, and of a
    // whole series.
    int checkOneTimeTimes(long now, long advance);
    int checkSeriesTimes(long now, long advance);
    int checkNodes();
    // The machine selections of a whole series and of the others.
    int selectSeriesMachines(int prio);
    int selectOneTimeMachines(int prio);
    int selectListedHosts(int prio);
    int selectByStep(int prio, const std::function<void()>& series_alternates);
    int deleteNodes(bool newPeriod);
    int deleteListedHosts();
    // The existing machines still free over the new period.
    SimpleVector<cmMachine*>* existingStillAvailable(int prio, int allowedMissing);
};

// The user and group list kinds of a change request (14.110's change
// codes 11-13 and 14-16) as the record's list operations take them; -1
// for a value that is no list change.
int change_request_user_kind(int code);
int change_request_group_kind(int code);
// The mode word after a change of the default binding method (4 firm, 8
// soft): the current method, firm with bit 4 and soft otherwise, gives way
// only to a method it shares no bit with.
int change_binding_mode(int mode, int method);

// Walks the occurrences of the existing recurring reservation r beside
// those of a requested schedule from its first start on, for up to a year
// (or an earlier expiration of either): r joins overlapping when an
// occurrence of it collides with a requested one, else mismatched when the
// two schedules may still meet beyond the walk; the collision horizon
// grows to the span searched unless an expiration cut it. make tells the
// make request's walk from a change's.
void walk_recurring_collisions(cmReservation* r, const RecurringSchedule& mine, long first, long expiration,
                               long duration, long setup, bool make, std::vector<cmReservation*>& overlapping,
                               std::vector<cmReservation*>& mismatched, long& collision_horizon);

// The reservations a recurring request's occurrences could meet, under
// the reservation index's read lock (fn names the caller in its trace):
// waiting one-time reservations that interrupt the series go into batch
// (the collision horizon grows to their end); recurring ones are walked
// by walk_recurring_collisions; skip, when given, is the reservation being
// changed. A make request (make) logs a series that never overlaps.
void gather_series_collisions(const char* fn, const string* skip, const RecurringSchedule& mine, long first,
                              long expiration, long duration, long setup, bool make,
                              SimpleVector<ResourceAllocation*>& batch, std::vector<cmReservation*>& overlapping,
                              std::vector<cmReservation*>& mismatched, long& collision_horizon);

// Why a step may not give a reservation its machines: -19 not the
// requester's own (unless an administrator asks), -32 coscheduled, -41
// scale-across, -40 a soft binding asked for a recurring job's step; 0
// none. The caller holds the step's lock.
int reservation_step_refusal(cmStep* s, bool admin, const char* requester, int binding);

// The machines of the colliding recurring reservations taken out of the
// request's own planning space; the range then runs from that space to
// the last one.
void hold_colliding_recurring(int space, const std::vector<cmReservation*>& mismatched,
                              const std::vector<cmReservation*>& overlapping);

// The steps a make or change request names take the reservation r: the
// step alone, or, for a step asking for "MAKERES" or of a recurring job,
// every step of its job that asks for it (or is recurring); a step whose
// kind (machine line or not) does not match the reservation's keeps its
// queues and, when it asked for "MAKERES", gets a message. Each bound step
// gets the id as given and the reservation's binding method, is filed
// again and its job queue daemon told. The request's own log lines: the
// make request's and the change request's.
struct BindLines {
    const char* bindOnly;      // the step alone (step id, reservation id)
    const char* bind;          // a step of the job (step id, reservation id)
    const char* notBinding;    // a step that does not ask (step id, reservation id)
    const char* stepMessage;   // a step of the other kind (step id, its message)
};
extern const BindLines kMakeBindLines;
extern const BindLines kChangeBindLines;
void bind_reservation_steps(cmStep* step, cmReservation* r, const string& id, const BindLines& lines);

// A view of the machine line at one future time for a reservation that
// begins then: the plan with exactly two spaces, V1 at that time.
void prepareResourceSpaceForHexaspanOneReservation(int time, int prio);

#endif
