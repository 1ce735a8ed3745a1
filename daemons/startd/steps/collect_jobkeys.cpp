/*
 * Gathers the job keys of visited steps that are not preempted, reading each state under its
 * status lock.
 */
#include "steps/collect_jobkeys.h"

#include "steps/startd_step.h"

CollectJobkeys::~CollectJobkeys() { keys.clear(); }

int CollectJobkeys::operator()(StartdStep* s)
{
    s->statusLock.pr();
    int preempted = s->_status.state() == Status::PREEMPTED;
    s->statusLock.v();
    if (!preempted)
        keys.insert(s->jobKey);
    return 1;
}
