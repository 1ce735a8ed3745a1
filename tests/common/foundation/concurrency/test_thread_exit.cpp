// The exit of a program whose library threads still run when its tests are
// done, as they do for a daemon object a test leaves behind: an interval
// timer's thread, the timer thread posting a one-shot timer that re-arms
// itself, and a machine queue's sender resending a transaction. Each of
// them touches the witness, one of the program's static objects, every
// millisecond. They must all have ended before the static objects go: a
// touch of the witness once it is gone fails the program at its very end
// (status 3).
#include <gtest/gtest.h>

#include "exit_witness.h"
#include "foundation/concurrency/interval_timer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/timer.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "wait_for.h"

namespace {

enum Toucher { INTERVAL_TIMER, ONE_SHOT_TIMER, QUEUE_SENDER, TOUCHERS };

class TouchingTimer : public IntervalTimer {
public:
    void IntervalAction() override { touch_witness(INTERVAL_TIMER); }
};

// Posted by the timer thread, it touches the witness and arms itself again.
class TouchingEvent : public SynchronizationEvent {
public:
    void post_ready() override
    {
        touch_witness(ONE_SHOT_TIMER);
        timer.enable(1, this);
    }
    Timer timer;
};

// Fails every time, so that its queue's sender sends it again and again.
class TouchingTransaction : public OutboundTransAction {
public:
    TouchingTransaction() : OutboundTransAction(CMD_EOTCmd, KW_SOCK_STREAM) {}
    void do_command() override
    {
        touch_witness(QUEUE_SENDER);
        status = 0;
    }
};

// Left behind on purpose, running, as a test leaves a daemon object (held
// here, so that they are not taken for leaks).
TouchingTimer* g_interval = nullptr;
TouchingEvent* g_one_shot = nullptr;
MachineQueue* g_queue = nullptr;

TEST(ThreadExit, TheLibrarysThreadsEndBeforeTheProgramsStaticObjectsGo)
{
    g_interval = new TouchingTimer;
    g_interval->update_interval(1);
    g_one_shot = new TouchingEvent;
    g_one_shot->timer.enable(1, g_one_shot);
    g_queue = new MachineQueue("exit.host");
    g_queue->setRetryLimit(1 << 30);
    g_queue->setBackoff(1, 1);
    g_queue->enQueue(new TouchingTransaction, nullptr);
    // Each has touched it while the program runs.
    for (int by = 0; by < TOUCHERS; by++)
        ASSERT_TRUE(wait_for([by] { return g_witness.touches[by].load() > 5; })) << "toucher " << by;
}

}  // namespace
