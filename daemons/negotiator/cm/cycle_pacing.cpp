#include "cm/cycle_pacing.h"

#include "foundation/log/kw_debug.h"

namespace {
const unsigned int D_DISPATCH = D_NEGOTIATE;   // 0x100000
}

void CyclePacing::run()
{
    while (hooks.keepRunning()) {
        // Top of a cycle.
        if (hooks.maxDelay() != 0) {
            hooks.performPendingReconfig();
        } else {
            hooks.waitEvent();
            if (!hooks.keepRunning())
                break;
        }
        hooks.holdConfiguration();
        dprintfx(D_DISPATCH, 0, "Dispatching.\n");
        int t1 = hooks.now();
        int maxDelay = hooks.maxDelay();
        if (t1 - lastOrphanCheck >= maxDelay) {
            hooks.checkOrphan();
            lastOrphanCheck = t1;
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

void CyclePacing::waitAfterCycle(int t1, int t2)
{
    int remaining = hooks.maxDelay() - (t2 - t1);
    if (remaining > hooks.minDelay()) {
        dprintfx(D_DISPATCH, 0, "Enabling dispatching timer for %d seconds.\n", remaining);
        if (hooks.armTimer(remaining) <= 0)
            return;
        int code = hooks.waitEvent();
        dprintfx(D_DISPATCH, 0, "Dispatching event wait %s.\n", code == 0 ? "timed out" : "was interrupted");
        if (code == 0)
            return;
    }
    innerWait(t2);
}

void CyclePacing::innerWait(int t2)
{
    for (;;) {
        if (!hooks.keepRunning())
            return;
        hooks.holdConfiguration();
        hooks.processPendingWork();
        hooks.releaseConfiguration();
        hooks.performPendingReconfig();
        if (hooks.immediateStepsWaiting())
            return;
        if (hooks.takeFastpathInterrupt())
            return;
        int wait = hooks.minDelay() - (hooks.now() - t2);
        dprintfx(D_DISPATCH, 0, "Enabling dispatching timer for %d seconds.\n", wait);
        if (hooks.armTimer(wait) <= 0)
            return;
        int code = hooks.waitEvent();
        dprintfx(D_DISPATCH, 0, "Dispatching event wait %s.\n", code == 0 ? "timed out" : "was interrupted");
        if (code == 0)
            return;
    }
}
