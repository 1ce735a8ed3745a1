// KvStep: the scale-across admission of a step against its class, a
// stand-in until scale-across scheduling comes.
#include "step/kv_step.h"

#include "foundation/log/kw_debug.h"

int KvStep::validClass(string&)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5, "%1$s: The job queue daemon's %2$s is not available in this release.\n",
             dprintf_command(), "check of the class of a scale-across step");
    return 1;
}

int KvStep::validWallClockLimit(string&)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5, "%1$s: The job queue daemon's %2$s is not available in this release.\n",
             dprintf_command(), "check of the wall-clock limits of a scale-across step");
    return 1;
}

void KvStep::applyClassDefaultResources()
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5, "%1$s: The job queue daemon's %2$s is not available in this release.\n",
             dprintf_command(), "default resources of the class of a scale-across step");
}
