/*
 * Each expiry has the daemon's starter table send accounting totals; without a daemon object
 * nothing happens.
 */
#include "core/acct_timer.h"

#include "core/startd.h"

AcctTimer::~AcctTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void AcctTimer::IntervalAction()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    d->starter_table.send_acct_totals();
}
