#ifndef VORAX_DAEMONS_STARTD_CORE_TERMINATED_JOB_TIMER_H
#define VORAX_DAEMONS_STARTD_CORE_TERMINATED_JOB_TIMER_H

#include "foundation/concurrency/interval_timer.h"

// One of the execution daemon's six periodic timers; its action calls the
// daemon object (Startd::theStartd).
class TerminatedJobTimer : public IntervalTimer {
public:
    TerminatedJobTimer() {}
    ~TerminatedJobTimer() override;
    void IntervalAction() override;
};

#endif
