/*
 * Each tick runs the starter table's limit check; destruction stops it and waits.
 */
#include "core/limit_timer.h"

#include "core/startd.h"

LimitTimer::~LimitTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void LimitTimer::IntervalAction()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    d->starter_table.job_limit_check();
}
