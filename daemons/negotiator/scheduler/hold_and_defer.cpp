// The hold-and-defer policy: a cycle is the daemon's negotiation.
#include "scheduler/hold_and_defer.h"

#include "cm/cm.h"

void HoldandDefer::do_dispatching()
{
    if (cm::thecm != nullptr)
        cm::thecm->do_negotiations();
}
