#ifndef VORAX_DAEMONS_STARTD_CORE_ACCT_TIMER_H
#define VORAX_DAEMONS_STARTD_CORE_ACCT_TIMER_H

#include "foundation/concurrency/interval_timer.h"

// One of the execution daemon's six periodic timers; its action calls the
// daemon object (Startd::theStartd).
class AcctTimer : public IntervalTimer {
public:
    AcctTimer() {}
    ~AcctTimer() override;
    void IntervalAction() override;
};

#endif
