// The keyboard-idle daemon's polling timer: each expiry checks whether the
// daemon is orphaned, then polls the keyboard outside the thread control.
#ifndef VORAX_DAEMONS_KBDD_KBDD_KEYBOARD_TIMER_H
#define VORAX_DAEMONS_KBDD_KBDD_KEYBOARD_TIMER_H

#include "foundation/concurrency/interval_timer.h"

class KeyboardTimer : public IntervalTimer {
public:
    ~KeyboardTimer() override;
    void IntervalAction() override;
};

#endif
