// How well machines can serve a reservation period, the ranked list of the
// machines that qualify (cm::RESserverpath) and the choice of machines by
// host list, count or job step. Callers hold "serverpath" (read), Update
// Queues and the preemption collection; the machine lock is taken per
// machine.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_MACHINE_SELECTION_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_MACHINE_SELECTION_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class cmMachine;
class cmReservation;
class cmStep;

// How well a machine serves a period; also the threshold of a request (a
// machine qualifies when its value is at least the threshold: 4 for
// ordinary requesters, 3 for administrators).
enum RESPrio {
    RES_PRIO_NOT_PERMITTED = 0,   // reservation_permitted is false
    RES_PRIO_RESERVED = 1,        // another reservation holds it in the period
    RES_PRIO_BUSY = 2,            // running steps end after the period begins
    RES_PRIO_ADMIN_ONLY = 3,      // only preemptable steps end late (administrators, RESERVATION_PRIORITY high)
    RES_PRIO_FREE = 4             // every counted running step ends by the start
};

// Which running steps count in cmMachine::runningStepsEndtime.
enum StepSubset { ALL_RUNNING_STEPS = 0, NONPREEMPTABLE_RUNNING_STEPS = 1 };

// The readiness of one reserved machine when its reservation's set-up
// begins (one value per reserved node name; the set-up notice lists the
// values that are not RES_AVAILABLE).
struct RESAvailability {
    enum Value {
        RES_AVAILABLE = 0,
        RES_NOT_IN_MACHINE_LIST = 1,
        RES_STARTD_NOT_RUNNING = 2,
        RES_NONPREEMPTABLE_STEPS = 3,
        RES_STARTD_FLUSH = 4,
        RES_STARTD_DRAIN = 5,
        RES_STARTD_SUSPEND = 6
    };
    RESAvailability(int v = RES_AVAILABLE) : value(v) {}
    operator int() const { return value; }
    int value;
};

// Empties cm::RESserverpath, then enters every machine of the server path
// whose availableForReservation is at least the threshold; the count.
int gatherMachinesAvailableForReservation(int begin_time, int end_time, cmReservation* existing_res,
                                          RESPrio who_can_reserve);
// The order of RESserverpath: already reserved first, then higher RESprio,
// earlier latest_end_time, higher machine priority, name.
int RESmachine_prio_compare(void* a, void* b);

// By host list (or the single entry "all" or "free": every machine that
// qualifies, gathered here). rc: -11 a name without a machine, -12 a host
// that does not permit reservations, -13 one that does not qualify
// otherwise. Null when more names are missing than allowed_unavailable.
SimpleVector<cmMachine*>* selectMachinesForReservation(SimpleVector<string>& host_list, int& rc, int begin_time,
                                                       int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed_unavailable);
// The first count machines of RESserverpath as the last gathering left it.
SimpleVector<cmMachine*>* selectMachinesForReservation(int count);
// The same, with the names excluded (names_required <= 0) or required
// first (>= 1; a required name that did not qualify gives null).
SimpleVector<cmMachine*>* selectMachinesForReservation(int count, SimpleVector<string>& names, int names_required);
// The machines the step would run on now, each once.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmStep* step);

#endif
