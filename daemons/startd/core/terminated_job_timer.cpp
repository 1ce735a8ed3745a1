/*
 * Periodically calls the daemon's check of the terminated directory with 60; destruction first
 * waits until inactive.
 */
#include "core/terminated_job_timer.h"

#include "core/startd.h"

TerminatedJobTimer::~TerminatedJobTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void TerminatedJobTimer::IntervalAction()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    d->check_terminated_dir(60);
}
