// The negotiator's reservation requests. MakeReservation (123) comes from
// a job queue daemon that forwards its user's make request: it is read,
// checked against the request rules and the cluster's, owner's and
// group's limits, planned around the existing reservations and their
// occurrences, given machines, made, registered and answered with one
// int. ChangeReservation (124) is refused until reservation changes are
// served.
//
// The work is split by concern: make_reservation_request.cpp (reading,
// checks, limits, the driver), make_reservation_resources.cpp (the
// request's planning space and the selection of its machines) and
// make_reservation_create.cpp (the reservation made, entered and its
// steps bound); the alternate resources of a recurring request are
// alt_resources.cpp's.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MAKE_RESERVATION_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MAKE_RESERVATION_INBOUND_TRANSACTION_H

#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/user_command.h"
#include "records/job/recurring_schedule.h"
#include "reservations/reservation_machine_selection.h"

class cmMachine;
class cmReservation;
class cmStep;
class QxPartition;
class UserRec;
class GroupRec;
class KwMakeReservationParms;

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
    void bindOne(cmStep* s, cmReservation* r, bool only);
};

// Reservation changes are not served yet: the request is read off and
// refused with a logged reason, and the sender is told -1.
class ChangeReservationInboundTransaction : public UserCommand {
public:
    ChangeReservationInboundTransaction(KwStream& s, KwMachine* m);
    void do_command() override;
};

// The machines a reservation holds (resnodespath), in index order.
std::vector<cmMachine*> reserved_machines_in_order(cmReservation* r);

// A view of the machine line at one future time for a reservation that
// begins then: the plan with exactly two spaces, V1 at that time.
void prepareResourceSpaceForHexaspanOneReservation(int time, int prio);

#endif
