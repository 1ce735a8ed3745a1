// The negotiator's reservation registry: entry of a reservation (a new one
// or one received after a restart), the object its time queues and the
// active index carry (the reservation, or the live occurrence of a
// recurring one), its removal, and the two notices to the job queue daemon
// that owns it. Callers hold Update Queues.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_REGISTRY_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_REGISTRY_H

#include "foundation/containers/kw_string.h"

class Reservation;
class cmReservation;

// The queue object of the reservation: itself when it is not recurring,
// else its first occurrence, made anew (occurrence 0 for a new
// reservation; after a restart the first number not canceled, null when
// that lies past the expiration) or kept. Null on failure.
cmReservation* create_first_occurrence(cmReservation* reservation, bool after_restart);

// Registers the reservation, files its queue object by its state (set-up,
// start or end queue; an active one also on the active index), resets the
// modes a restart no longer allows (the owner is told) and requeues the
// orphan steps that name it. False when no queue object could be had (the
// reservation is not registered); else whether the mode was changed.
bool enqueue_reservation(cmReservation* reservation, bool after_restart);

// Takes the reservation off the registry; a recurring one with ended
// occurrences still pending for the daemon's history only has that list
// cleared. Occurrence objects and null do nothing.
void removeReservationFromQueue(Reservation* reservation);

// Queue the whole record (124) or the removal order (125) to the
// reservation's job queue daemon.
void sendReservationData(cmReservation* reservation);
void sendReservationRemoveOrder(Reservation* reservation);

#endif
