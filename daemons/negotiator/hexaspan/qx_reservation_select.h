// The machine-line resources of advance reservations: the partition a step
// of the line, or a c-node count through a placeholder step, would get for
// a reservation's window, computed by the step placement in its mode for
// reservations. Each answer carries a reference for the caller, or is
// null (logged under D_RESERVATION).
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_RESERVATION_SELECT_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_QX_RESERVATION_SELECT_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "reservations/reservation_machine_selection.h"

class QxPartition;
class cmQxPartition;
class cmReservation;
class cmStep;

// The step's partition for a window of end - begin seconds; with an
// existing reservation the step counts that reservation's components as
// its own, and a step naming the reservation's id is computed on the
// reservation's partition.
QxPartition* selectHexaspanOneResourcesForReservation(cmStep* step, int begin, int end, cmReservation* existing,
                                                      RESPrio who_can_reserve);
// At least cnodes c-nodes, or (0 or less) the existing reservation's
// partition again.
QxPartition* selectHexaspanOneResourcesForReservation(int cnodes, int begin, int end, cmReservation* existing,
                                                      RESPrio who_can_reserve);
// Reservations by base partition list get no machine-line partition: null.
QxPartition* selectHexaspanOneResourcesForReservation(SimpleVector<string>& bps, int& unused, int begin, int end,
                                                      cmReservation* existing, RESPrio who_can_reserve);
// The placeholder step of a computation (a job of its own, one reference
// each), and its release.
cmStep* allocateHexaspanOneReservationStep(string& name, int duration);
void destroyHexaspanOneReservationStep(cmStep* step);

#endif
