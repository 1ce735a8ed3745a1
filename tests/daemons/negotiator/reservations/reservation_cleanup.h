// Test set-up and cleanup: the timed queues held still; a registered reservation taken off every timed queue (its
// queue object and itself), the active index and the registry.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_CLEANUP_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_CLEANUP_H

#include <vector>

#include "cm/cm.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_registry.h"

// The four timed queues are looked at, not run: no entry is processed.
inline void hold_reservation_queues(cm& d)
{
    for (TimeDelayQueue* q : {static_cast<TimeDelayQueue*>(&d.reservationSetupQueue),
                              static_cast<TimeDelayQueue*>(&d.reservationStartQueue),
                              static_cast<TimeDelayQueue*>(&d.reservationEndQueue),
                              static_cast<TimeDelayQueue*>(&d.reservationRemoveQueue)})
        q->update_interval(0);
}

// Every entry of the remove queue taken off, with the reference the queue
// holds on each (an ended occurrence may have no other holder).
inline void empty_remove_queue(cm& d)
{
    std::vector<Context*> entries;
    d.reservationRemoveQueue.scan(
        [](Context* e, void* out, void*) {
            static_cast<std::vector<Context*>*>(out)->push_back(e);
            return 0;
        },
        &entries, nullptr);
    for (Context* e : entries)
        if (d.reservationRemoveQueue.dequeue(e))
            e->rel_ref("ReservationRemoveQueue");
}

inline void unregister_reservation(cm& d, cmReservation* r)
{
    cmReservation* q = r->firstOccurrence ? static_cast<cmReservation*>(r->firstOccurrence) : r;
    for (cmReservation* x : {q, r}) {
        d.reservationSetupQueue.dequeue(x);
        d.reservationStartQueue.dequeue(x);
        d.reservationEndQueue.dequeue(x);
        d.active_reservation_path.dequeue(x);
    }
    r->historyPendingOccurrences.clear();
    removeReservationFromQueue(r);
}

#endif
