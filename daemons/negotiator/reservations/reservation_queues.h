// The negotiator's timed queues of advance reservations. Each carries the
// queue object of a reservation (the reservation, or the live occurrence
// of a recurring one) to its next moment: set-up at its set-up time,
// activation at its start, completion at its end (start plus duration)
// and removal from the registry NEGOTIATOR_REMOVE_COMPLETED seconds after
// it actually ended. Each queue is ordered by its own moment, so the
// first entry is always the next one due. Every process step holds
// Update Queues for its whole work.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_QUEUES_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_QUEUES_H

#include "foundation/containers/kw_string.h"
#include "foundation/objects/time_delay_queue.h"

class Context;
class QxPartition;
class Reservation;

// Orders of reservations: three-way, over two reservations, by the time
// named, then by id.
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);
int reservation_setup_time_compare(void* a, void* b);
int reservation_actual_end_time_compare(void* a, void* b);

class ReservationTimedQueue : public TimeDelayQueue {
public:
    ReservationTimedQueue(int (*order)(void*, void*), const char* logName);
    ~ReservationTimedQueue() override;

protected:
    // The common frame of a process step: the arrival line, Update Queues
    // taken, a reference held and the object off this queue while step
    // runs; then the reference and the lock go. The dequeue's result is
    // given to step.
    template <class Step>
    void frame(Context* entry, const char* who, Step step);
    const char* logName;
};

class ReservationSetupQueue : public ReservationTimedQueue {
public:
    ReservationSetupQueue() : ReservationTimedQueue(reservation_setup_time_compare, "reservationsetupqueue") {}
    int get_timestamp(Context* entry) override;
    // SETUP (with the set-up check), then onto the start queue.
    int process(Context* entry) override;
};

class ReservationStartQueue : public ReservationTimedQueue {
public:
    ReservationStartQueue() : ReservationTimedQueue(reservation_start_time_compare, "reservationstartqueue") {}
    int get_timestamp(Context* entry) override;
    // ACTIVE, sent to its job queue daemon, onto the end queue and the
    // active index; a negotiation cycle is asked for in every case.
    int process(Context* entry) override;
};

class ReservationEndQueue : public ReservationTimedQueue {
public:
    ReservationEndQueue() : ReservationTimedQueue(reservation_end_time_compare, "reservationendqueue") {}
    int get_timestamp(Context* entry) override;
    // COMPLETE, off the active index, the remove order sent, the next
    // occurrence of a recurring reservation made, onto the remove queue.
    int process(Context* entry) override;
};

class ReservationRemoveQueue : public ReservationTimedQueue {
public:
    ReservationRemoveQueue() : ReservationTimedQueue(reservation_actual_end_time_compare, "reservationremovequeue") {}
    // As the object comes in: the queue takes a reference on it (given
    // back when process takes it out); its actual end time is now, its
    // steps are unbound and its machines released (a recurring
    // reservation with ended occurrences pending for the daemon's history
    // keeps them); a negotiation cycle is asked for.
    void set_timestamp(Context* entry) override;
    // The actual end plus the remove-completed interval (delay).
    int get_timestamp(Context* entry) override;
    // Off the registry (removeReservationFromQueue).
    int process(Context* entry) override;
};

// After occurrence `id` (the reservation's id, a point and the number) of
// a recurring reservation ended or was cancelled (same false), or is to be
// made again (same true): the reservation's next occurrence that is not
// cancelled becomes its live occurrence, WAITING on the set-up queue, with
// its alternate resources for that start or the reservation's own; past
// the expiration the reservation completes and goes to the remove queue.
// An id that is not registered, of a one-time reservation or without a
// number changes nothing. The caller holds Update Queues.
void processRecurringReservation(string id, bool same);

// Whether the resources of reservation a at start time ta and of b at tb
// have something in common: 1 yes, 0 no, -1 when a holds a partition of
// the machine line but has none for ta. At a time that is one of a
// recurring reservation's alternate start times its alternate machines or
// partition count, else its own (an empty alternate machine list counts as
// its own reserved node names). When a holds a partition, partitions are
// compared; otherwise machine names, exactly. Reads both records, takes no
// lock: the caller holds the registry's read lock.
int overlap_resource(Reservation* a, long ta, Reservation* b, long tb);

// Whether two partitions of the machine line hold a common component (the
// partition manager's test); false when either is null.
bool partitions_overlap(const QxPartition* a, const QxPartition* b);

#endif
