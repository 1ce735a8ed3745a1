// The negotiator's side of ScanSteps: the processing of a selected step
// list, the callback the step walks fill a list with, and the widening of a
// selection to whole recurring jobs and whole coscheduled groups. The user
// requests (cmUserCommand) and the priority rebalancer reach the same code
// through their ScanSteps part.
//
// A list these operations work on holds one reference per entry; the
// caller holds Update Queues around the expansions and the processing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_CM_SCAN_STEPS_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_CM_SCAN_STEPS_H

#include "foundation/wire/vector.h"
#include "kwapi/trans/user_command.h"

class cmStep;

class cmScanSteps {
public:
    // For each entry in order: process_step when check_step accepts it and
    // it is not Terminated; the entry's reference is given back in every
    // case. The list keeps its entries (they must only be cleared).
    static void process_step_list(ScanSteps& scanner, Vector<cmStep*>* steps);
    // Appends the step with a reference of its own when the scanner
    // accepts it; 0 when refused. A null argument stops the daemon.
    static int update_step_list(cmStep* s, Vector<cmStep*>* out, ScanSteps* scanner);
    // Widens every selected step of a recurring job to all steps of its
    // job, in job order, at the place of the first step selected of that
    // job; a job one of whose steps the scanner refuses is left out whole
    // (the steps after the refused one are not offered). Widened steps get
    // the recurring mark.
    static void check_for_recurring_steps(ScanSteps& scanner, Vector<cmStep*>* steps);
    // The same for coscheduled steps (step variables' COSCHEDULE bit): the
    // widening goes over the job's coscheduled steps.
    static void check_for_coschedule_steps(ScanSteps& scanner, Vector<cmStep*>* steps);
};

#endif
