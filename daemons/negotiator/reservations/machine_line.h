// The parallel machine line as the reservation code sees it. The line is
// not configured on these clusters: no job type names one of its steps and
// its system is never active.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MACHINE_LINE_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MACHINE_LINE_H

class cmStep;

inline bool qx_step(const cmStep*) { return false; }
inline bool qx_system_active() { return false; }

#endif
