// The objects of the reservation queue tests: a clock standing still, a
// machine ready for a reservation and a one-time reservation of alice's
// on named machines.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_OBJECTS_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_OBJECTS_H

#include <vector>

#include "foundation/concurrency/timer.h"
#include "model/cm_machine.h"
#include "negotiator_objects.h"
#include "offset_clock.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "scheduler/scheduler.h"

// The clock stands at now (the times the queues read from it are then
// exactly the test's), the plan starts empty there and the scheduler is
// the test's. Answers now.
inline long stand_still(cm& d, Scheduler* scheduler)
{
    long now = Timer::now();
    OffsetClock::standing = now;
    d.deleteClusterAvailabilityVSpace();
    virtual_spaces().startCycle(now);
    d.scheduler = scheduler;
    return now;
}

// The scheduler and the plan go, the machines are given back and orders
// are sent again.
inline void move_on(cm& d, const std::vector<cmMachine*>& machines)
{
    d.scheduler = nullptr;
    d.deleteClusterAvailabilityVSpace();
    negotiator_objects::release_machines(d, machines, true);
    cmMachine::orderSink = nullptr;
}

// A registered machine of the current configuration whose execution
// daemon runs, Idle, held by no reservation; listed in made.
inline cmMachine* ready_machine(const char* name, std::vector<cmMachine*>& made)
{
    cmMachine* m = negotiator_objects::current_machine(name, made);
    m->startd_runs_here = 1;
    m->startd_state = "Idle";
    m->reservation_occupancy.setReal(0, 31);
    m->reserving_reservation_id = string();
    m->reservation_handed_over = false;
    return m;
}

// A reservation of alice's (group qgrp) from the job queue daemon on
// schedd, its set-up 60 s before its start, referenced for the test and
// listed in made.
inline cmReservation* one_time_reservation(const char* id, const char* schedd, long start, int duration,
                                           const std::vector<const char*>& nodes, std::vector<cmReservation*>& made)
{
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = id;
    r->owner = "alice";
    r->group = "qgrp";
    r->scheddHost = schedd;
    r->start = static_cast<int>(start);
    r->duration = duration;
    r->setupLead = 60;
    r->setupTime = static_cast<int>(start - 60);
    r->expiration = -1;
    Vector<string> names(0, 5);
    for (const char* n : nodes)
        names.insert(n);
    r->addMachines(names);
    made.push_back(r);
    return r;
}

#endif
