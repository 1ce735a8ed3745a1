// The hold-and-defer policy: it says once that it cannot dispatch.
#include "scheduler/hold_and_defer.h"

void HoldandDefer::do_dispatching()
{
    if (told)
        return;
    told = 1;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 7, "%1$s: The %2$s scheduler cannot dispatch in this release: no step is dispatched.\n",
             dprintf_command(), kindName());
}
