// The preemption history of kwq ("-p"): one small table per step.
#ifndef VORAX_COMMANDS_KWQ_LISTING_PREEMPTION_LISTING_H
#define VORAX_COMMANDS_KWQ_LISTING_PREEMPTION_LISTING_H

#include "listing/kwq_step.h"

// Header (1), separator (2) and history (4, then an empty line) passes.
void DisplayStepPmpt(int pass, _kwq_step* step, int form);

#endif
