#ifndef VORAX_DAEMONS_STARTD_CORE_CONTEXT_TIMER_H
#define VORAX_DAEMONS_STARTD_CORE_CONTEXT_TIMER_H

#include "foundation/concurrency/interval_timer.h"

// One of the execution daemon's six periodic timers; its action calls the
// daemon object (Startd::theStartd).
class ContextTimer : public IntervalTimer {
public:
    ContextTimer() {}
    ~ContextTimer() override;
    void IntervalAction() override;
};

#endif
