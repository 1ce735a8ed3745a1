/*
 * Each expiry runs the orphan check first and then updates the context, provided the daemon object
 * exists.
 */
#include "core/context_timer.h"

#include "core/startd.h"

ContextTimer::~ContextTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void ContextTimer::IntervalAction()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    d->check_orphan();
    d->updateContext();
}
