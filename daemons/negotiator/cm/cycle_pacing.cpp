/*
 * Drives the loop of cycles: hold the configuration, apply the pending work, dispatch, release,
 * then wait in up to two stages. The first stage sleeps towards the maximum delay; a request that
 * cuts it short leads to the second, which enforces the minimum delay. A negative event code sets
 * a flag that is tested before another cycle does any work.
 */
#include "cm/cycle_pacing.h"

#include "foundation/log/kw_debug.h"

namespace {
const unsigned int D_DISPATCH = D_NEGOTIATE;   // 0x100000
}

int CyclePacing::waitEvent()
{
    int code = hooks.waitEvent();
    if (code < 0)
        stopped = true;
    return code;
}

void CyclePacing::run()
{
    while (running()) {
        // Top of a cycle.
        if (hooks.maxDelay() != 0) {
            hooks.performPendingReconfig();
        } else {
            waitEvent();
            if (!running())
                break;
        }
        hooks.holdConfiguration();
        dprintfx(D_DISPATCH, 0, "Dispatching.\n");
        long long t1 = hooks.now();
        int maxDelay = hooks.maxDelay();
        // The first cycle checks in any case, later ones once the maximum delay has passed since
        // the last check.
        if (!orphanChecked || t1 - lastOrphanCheck >= maxDelay * 1000LL) {
            hooks.checkOrphan();
            lastOrphanCheck = t1;
            orphanChecked = true;
        }
        hooks.processPendingWork();
        hooks.dispatch();
        cycles++;
        hooks.releaseConfiguration();
        if (hooks.maxDelay() <= 0)
            continue;
        waitAfterCycle(t1, hooks.now());
    }
}

int CyclePacing::timedWait(long long ms)
{
    // The log line counts whole seconds; the timer runs the exact time.
    dprintfx(D_DISPATCH, 0, "Enabling dispatching timer for %d seconds.\n", static_cast<int>((ms + 999) / 1000));
    if (hooks.armTimer(ms) <= 0)
        return 0;
    int code = waitEvent();
    dprintfx(D_DISPATCH, 0, "Dispatching event wait %s.\n", code == 0 ? "timed out" : "was interrupted");
    // A stop code also answers 1; innerWait then sees that the loop has ended and returns.
    return code == 0 ? 0 : 1;
}

void CyclePacing::waitAfterCycle(long long t1, long long t2)
{
    long long remaining = hooks.maxDelay() * 1000LL - (t2 - t1);
    // With delays of 10 and 300 seconds, a cycle of 295 leaves 5, so only the minimum delay is
    // waited.
    if (remaining > hooks.minDelay() * 1000LL) {
        if (!timedWait(remaining))
            return;
    }
    innerWait(t2);
}

void CyclePacing::innerWait(long long t2)
{
    for (;;) {
        if (!running())
            return;
        hooks.holdConfiguration();
        hooks.processPendingWork();
        hooks.releaseConfiguration();
        hooks.performPendingReconfig();
        if (hooks.immediateStepsWaiting())
            return;
        if (hooks.takeFastpathInterrupt())
            return;
        // What is left of the minimum delay since the end of the cycle.
        long long wait = hooks.minDelay() * 1000LL - (hooks.now() - t2);
        // Measured from t2 each time round, so repeated requests do not stretch the delay.
        if (!timedWait(wait))
            return;
    }
}
