// The local cluster's part of scale-across scheduling: the main cluster's
// orders for a step, executed in this cluster's cycle.
#include "scheduler/hard.h"

#include "model/cm_step.h"
#include "foundation/log/kw_debug.h"

void Hard::schedule_scale_across_step_local(cmStep* s)
{
    // The orders are not executed yet: the step waits here.
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
             dprintf_command(), "local-cluster scale-across order execution");
    dprintfx(D_NEGOTIATE, 0, "SA: step %s waits for the main cluster's orders.\n", s->id().chars());
}
