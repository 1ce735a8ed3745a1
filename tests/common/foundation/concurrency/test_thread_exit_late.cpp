// The exit of a program that starts an interval timer as its last test
// ends, as a test does that starts a checkpoint's clocks and returns: the
// timer's thread has not run once yet when the program ends. Here that is
// made sure of: the program runs on one processor under a real-time
// priority, so the thread it starts (which inherits both) runs only once
// the program waits. The thread must still end before the program's
// static objects go: its action touches the witness, one of them, and a
// touch once it is gone fails the program at its very end (status 3).
#include <gtest/gtest.h>

#include <sched.h>

#include "exit_witness.h"
#include "foundation/concurrency/interval_timer.h"

namespace {

class LateTimer : public IntervalTimer {
public:
    void IntervalAction() override { touch_witness(0); }
};

LateTimer* g_late = nullptr;   // left running, held so that it is no leak

TEST(ThreadExit, ATimerStartedAsTheTestsEndHasItsThreadEndedBeforeTheStaticObjectsGo)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    sched_param prio{};
    prio.sched_priority = 1;
    if (sched_setaffinity(0, sizeof(one), &one) != 0 || sched_setscheduler(0, SCHED_FIFO, &prio) != 0)
        GTEST_SKIP() << "no real-time priority here: the late start cannot be made sure of";
    g_late = new LateTimer;
    g_late->update_interval(1);
    EXPECT_EQ(0, g_witness.touches[0].load()) << "the timer's thread waits for the program";
}

}  // namespace
