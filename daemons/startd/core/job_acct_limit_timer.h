#ifndef VORAX_DAEMONS_STARTD_CORE_JOB_ACCT_LIMIT_TIMER_H
#define VORAX_DAEMONS_STARTD_CORE_JOB_ACCT_LIMIT_TIMER_H

#include "foundation/concurrency/interval_timer.h"

// One of the execution daemon's six periodic timers; its action calls the
// daemon object (Startd::theStartd).
class JobAcctLimitTimer : public IntervalTimer {
public:
    JobAcctLimitTimer() {}
    ~JobAcctLimitTimer() override;
    void IntervalAction() override;
};

#endif
