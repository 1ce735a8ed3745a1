/*
 * Each expiry checks job limits before sending accounting totals, both through the starter table,
 * and does nothing without a daemon object.
 */
#include "core/job_acct_limit_timer.h"

#include "core/startd.h"

JobAcctLimitTimer::~JobAcctLimitTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void JobAcctLimitTimer::IntervalAction()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    d->starter_table.job_limit_check();
    d->starter_table.send_acct_totals();
}
