// The public start call of an external scheduler: starts one idle job step
// on the machines the caller names (Start, 84), through the central
// manager, which serves it only under SCHEDULER_TYPE API and only for a
// Vorlane administrator (the connection's authenticated identity).
//
// The caller fills a StartParms (records/command/cmd_parms.h): the step's
// full identifier, one machine name per task in task order, and, when it
// assigns the adapter usages itself, the five parallel usage lists. The
// answer is the central manager's result code:
//    0  the step was started          -5  no such step
//   -6  the request could not be read -7  the requester is no administrator
//   -9  the step may not be started   -10 a machine is unknown, unavailable or busy
//   -11 no free initiator of the step's class on a machine
//   -12 a node's requirements or adapter check not met on a machine
//   -14 the central manager does not run the API scheduler
//   -13, -15, -1, -21 to -26  the machine list or usages do not fit the step
// and KW_START_NOT_SENT when the central manager was not reached or gave no
// answer.
#ifndef VORAX_KWAPI_CLIENT_KW_START_API_H
#define VORAX_KWAPI_CLIENT_KW_START_API_H

class StartParms;

enum { KW_START_NOT_SENT = -2 };

int kw_start_step(StartParms* parms);

#endif
