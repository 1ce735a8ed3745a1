#ifndef VORAX_DAEMONS_STARTD_CORE_STATUS_TIMER_H
#define VORAX_DAEMONS_STARTD_CORE_STATUS_TIMER_H

#include "foundation/concurrency/interval_timer.h"

// One of the execution daemon's six periodic timers; its action calls the
// daemon object (Startd::theStartd).
class StatusTimer : public IntervalTimer {
public:
    StatusTimer() {}
    ~StatusTimer() override;
    void IntervalAction() override;
};

#endif
