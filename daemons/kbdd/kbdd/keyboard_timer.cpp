/*
 * Stops the timer and waits before destruction, and at each expiry polls without the thread
 * control, so a slow X call doesn't hold it.
 */
#include "kbdd/keyboard_timer.h"

#include "foundation/concurrency/thread.h"
#include "kbdd/kbdd.h"
#include "kbdd/kbdd_generic.h"

KeyboardTimer::~KeyboardTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void KeyboardTimer::IntervalAction()
{
    Kbdd* k = Kbdd::theKbdd;
    if (k == nullptr) return;
    k->check_orphan();
    int held = Thread::loseControl();
    if (k->checker != nullptr) k->checker->checkKeyboard();
    if (held) Thread::gainControl();
}
