// The negotiator's timed queues of advance reservations: set-up and start
// keyed on a reservation's start time, end and removal on its end time.
// What happens when a reservation's time comes belongs to the reservation
// subsystem; until it is there a due reservation is taken out of its queue
// with a log line saying the action is not available.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_QUEUES_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_QUEUES_H

#include "foundation/objects/time_delay_queue.h"

class Context;

// Orders of reservations: three-way, over two reservations.
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);

class ReservationTimedQueue : public TimeDelayQueue {
public:
    ReservationTimedQueue(int (*order)(void*, void*), int byEnd, const char* what);
    ~ReservationTimedQueue() override;
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;

private:
    int byEnd;
    const char* what;
};

class ReservationSetupQueue : public ReservationTimedQueue {
public:
    ReservationSetupQueue() : ReservationTimedQueue(reservation_start_time_compare, 0, "reservation set-up") {}
};

class ReservationStartQueue : public ReservationTimedQueue {
public:
    ReservationStartQueue() : ReservationTimedQueue(reservation_start_time_compare, 0, "reservation start") {}
};

class ReservationEndQueue : public ReservationTimedQueue {
public:
    ReservationEndQueue() : ReservationTimedQueue(reservation_end_time_compare, 1, "reservation end") {}
};

class ReservationRemoveQueue : public ReservationTimedQueue {
public:
    ReservationRemoveQueue() : ReservationTimedQueue(reservation_end_time_compare, 1, "reservation removal") {}
    // Filing a reservation for removal asks for a negotiation cycle.
    void set_timestamp(Context* entry) override;
};

#endif
