// The parallel machine line as the reservation code sees it: a step of the
// line is one of job type hexaspanone, and the line's system is active
// while the cluster supports it and its bridge is loaded.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MACHINE_LINE_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_MACHINE_LINE_H

class cmStep;

bool qx_step(const cmStep* s);
bool qx_system_active();

#endif
