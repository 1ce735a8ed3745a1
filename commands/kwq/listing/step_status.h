// Step status names and short codes of the listings.
#ifndef VORAX_COMMANDS_KWQ_LISTING_STEP_STATUS_H
#define VORAX_COMMANDS_KWQ_LISTING_STEP_STATUS_H

#include "foundation/containers/kw_string.h"

// The status of a step: its long name (form 1) or its short code (any
// other form). running is set for Pending, Starting, Running and
// Checkpointing, idle for the idle codes 0 and 15. The text lives in a
// buffer of the routine until the next call.
char* GetStepStatus(int state, int flags, int form, int* running, int* idle, string preempt_text);

class Step;

// Why an idle or not-queued step is not being scheduled, from its flag
// word: a new heap text (free it), "\n" alone when there is no reason.
char* GetNegotiatorMessage(Step* step);

#endif
