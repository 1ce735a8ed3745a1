/*
 * Periodically has the starter table check for status updates; destruction first waits until the
 * timer is inactive.
 */
#include "core/status_timer.h"

#include "core/startd.h"

StatusTimer::~StatusTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void StatusTimer::IntervalAction()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    d->starter_table.checkStatusUpdates();
}
