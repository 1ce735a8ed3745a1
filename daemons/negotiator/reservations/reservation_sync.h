// The negotiator's side of the reservation exchange with a job queue
// daemon after a restart: the daemon's reservations are read, merged into
// the registry (new ones that are still current and win every conflict
// are registered, the others refused with a remove order, existing ones
// that lose are cancelled) and what the daemon must store or replace is
// sent back. Carried by SendAllReservations (131) and ReservationSync
// (132).
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_SYNC_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_SYNC_H

#include <vector>

#include "foundation/containers/kw_string.h"

class KwStream;
class Reservation;
class cmReservation;

// The whole exchange with the daemon of machine host on a decoding
// stream: its record is read up to the end marker, merged and skipped,
// then the send list and the end marker are written (the caller ends the
// record). 1 when both records went through, else 0.
int syncReservations(KwStream& s, string& host);

// Merges the daemon's reservations (one reference each) under Update
// Queues and leaves the send list in their place (one reference each).
// A reservation that names another daemon's host is logged and skipped;
// a recurring one without its current occurrence is not current.
void process_reservations(std::vector<Reservation*>& received, string& host);

// The conflict rules for a received reservation n against an existing x:
// true when n may stay as far as x is concerned (x may have been marked
// for removal: referenced onto removals, its pending history emptied),
// false when n must be dropped. The caller holds the registry's read
// lock; n's current occurrence, when it is recurring, must be there.
bool recover_reservation(Reservation* n, cmReservation* x, std::vector<cmReservation*>& removals);

#endif
