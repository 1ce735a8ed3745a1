// The negotiation thread: the paced loop of dispatching cycles and the
// events that wake it.
#include "cm/cm.h"

#include <sys/time.h>
#include <chrono>
#include <climits>

#include "cm/cycle_pacing.h"
#include "foundation/concurrency/thread.h"
#include "scheduler/scheduler.h"

namespace {

// The negotiation loop's view of the daemon object.
class CmPacing : public PacingHooks {
public:
    explicit CmPacing(cm& d) : daemon(d) {}
    long long now() override
    {
        // The steady clock never steps back, so a change of the wall time cannot stretch or
        // shorten a pacing delay.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int minDelay() override { return daemon.Min_CM_cycle_delay.load(); }
    int maxDelay() override { return daemon.Max_CM_cycle_delay.load(); }
    bool performPendingReconfig() override { return daemon.performPendingReconfig(); }
    void processPendingWork() override { daemon.processPendingWork(); }
    void dispatch() override
    {
        struct timeval a, b;
        gettimeofday(&a, nullptr);
        if (daemon.scheduler)
            daemon.scheduler->do_dispatching();
        gettimeofday(&b, nullptr);
        // The microsecond difference may be negative; the seconds make up for it: 10.9 s to 12.1 s
        // gives 2 - 0.8 = 1.2 s.
        daemon.dispatchingTime += (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
    }
    void checkOrphan() override { daemon.check_orphan(); }
    bool immediateStepsWaiting() override { return daemon.immediate_steps_list.size() > 0; }
    // Reading and clearing are one atomic step, so an arrival right after the exchange stays set
    // for the next call.
    bool takeFastpathInterrupt() override { return daemon.fastpathArrived.exchange(false); }
    int armTimer(long long ms) override
    {
        if (ms <= 0)
            return 0;
        return timer.enable(ms > INT_MAX ? INT_MAX : static_cast<int>(ms), &daemon.negotiationEvent);
    }
    int waitEvent() override
    {
        int code = daemon.negotiationEvent.wait();
        // The timer goes before the event is cleared, so an expiry that posted in the meantime is
        // wiped by the same clear.
        timer.cancel();
        // -1 is the stop: the event stays posted, so that no later wait
        // of the ending loop blocks.
        if (code >= 0)
            daemon.clearEvent();
        return code;
    }
    void holdConfiguration() override { daemon.configReadLock("void cm::startNegotiations()"); }
    void releaseConfiguration() override { daemon.configUnlock("void cm::startNegotiations()"); }
    bool keepRunning() override { return !daemon.shuttingDown(); }

private:
    cm& daemon;
    Timer timer;
};

}  // namespace

void cm::negotiateThread(void* arg)
{
    cm* d = static_cast<cm*>(arg);
    d->startNegotiations();
    dprintfx(D_NEGOTIATE, 0, "The negotiation thread ends.\n");
    std::lock_guard<std::mutex> g(d->negotiationThreadMtx);
    // Set under the mutex that stopNegotiationThread waits with, so the notify cannot fall between
    // its test of the state and its sleep.
    d->negotiationThreadState = 2;
    d->negotiationThreadCv.notify_all();
}

void cm::stopNegotiationThread()
{
    KwNetProcess::shutdown();
    // Shutdown comes first because postEvent drops the -1 when an event is already posted; the
    // loop then learns of the stop from keepRunning.
    postEvent(-1);
    ControlFreeLock lk(negotiationThreadMtx);
    lk.wait(negotiationThreadCv, [this] { return negotiationThreadState != 1; });
}

void cm::startNegotiations()
{
    CmPacing hooks(*this);
    CyclePacing loop(hooks);
    loop.run();
}

void cm::postEvent(int code)
{
    negotiationEvent.lock.p();
    // The first code stays until clearEvent: a 1 posted twice before the loop wakes counts as one
    // wake-up.
    if (negotiationEvent.posted.load() == 0)
        negotiationEvent.do_post(code);
    negotiationEvent.lock.v();
}

void cm::clearEvent()
{
    negotiationEvent.lock.p();
    // do_post, not post_ready: post_ready takes the event's lock itself.
    if (negotiationEvent.posted.load() == 0)
        negotiationEvent.do_post(0);
    negotiationEvent.posted = 0;
    negotiationEvent.lock.v();
}

void cm::postNegotiationEvent()
{
    // With a maximum delay of 0 or less the request is dropped; direct calls of postEvent are not
    // held back.
    if (Max_CM_cycle_delay.load() > 0)
        postEvent(1);
}
