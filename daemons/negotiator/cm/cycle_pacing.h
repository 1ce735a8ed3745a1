// Pacing of the negotiation cycles.
//
// The negotiation thread runs one cycle after the other: apply the pending
// work, then let the scheduler dispatch. Min_CM_cycle_delay is the least
// time from the end of one cycle to the start of the next, Max_CM_cycle_delay
// the time after the start of a cycle at which the next one starts without
// any request; 0 for the maximum means cycles run only on request. A
// request (the dispatch event posted with 1) starts the next cycle earlier,
// but never before the minimum delay has passed, unless immediate steps are
// waiting or the fast-path interrupt is set.
//
// The delays are configured in seconds but measured in milliseconds on a
// monotonic clock: a request shortly after the end of a cycle waits the
// rest of the minimum delay, not a whole second, and one after it waits
// nothing. With a minimum of 0 a request starts a cycle at once.
//
// The event's code -1 (the daemon stops, or the event goes away) ends the
// loop: no cycle runs after it.
//
// The loop talks to the daemon through PacingHooks, so that it can run on
// a simulated clock.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_CYCLE_PACING_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_CYCLE_PACING_H

class PacingHooks {
public:
    virtual ~PacingHooks() {}
    // Milliseconds on a monotonic clock (any origin).
    virtual long long now() = 0;
    // The configured delays, in seconds.
    virtual int minDelay() = 0;
    virtual int maxDelay() = 0;
    // True when a pending reconfiguration was carried out.
    virtual bool performPendingReconfig() = 0;
    virtual void processPendingWork() = 0;
    virtual void dispatch() = 0;
    virtual void checkOrphan() = 0;
    virtual bool immediateStepsWaiting() = 0;
    // Tests and clears the fast-path interrupt flag.
    virtual bool takeFastpathInterrupt() = 0;
    // Arms the cycle timer for the given milliseconds; 1 when armed, 0 or
    // -1 when nothing was armed (nothing left to wait).
    virtual int armTimer(long long ms) = 0;
    // Waits for the dispatch event, then cancels the timer and clears the
    // event; returns the code of the post (0: the timer ran out, -1: stop).
    virtual int waitEvent() = 0;
    // Taken for a cycle and given up around every wait, so that a
    // reconfiguration on another thread can take the configuration lock for
    // write while the loop sleeps.
    virtual void holdConfiguration() {}
    virtual void releaseConfiguration() {}
    // False ends the loop at the top of the next cycle (tests, shutdown).
    virtual bool keepRunning() { return true; }
};

class CyclePacing {
public:
    explicit CyclePacing(PacingHooks& h) : hooks(h), lastOrphanCheck(0), orphanChecked(false), stopped(false), cycles(0) {}
    // Runs cycles until keepRunning() answers false at the top of one.
    void run();
    int cyclesRun() const { return cycles; }

private:
    // After a cycle that ended at t2 (started at t1, both in ms): waits per
    // the pacing rules. Returns when the next cycle is due.
    void waitAfterCycle(long long t1, long long t2);
    void innerWait(long long t2);
    // Arms the timer for ms and waits for the event; 1 when a request
    // ended the wait, 0 when the timer ran out or nothing was armed.
    int timedWait(long long ms);
    // hooks.waitEvent(); a code below 0 stops the loop.
    int waitEvent();
    bool running() { return !stopped && hooks.keepRunning(); }

    PacingHooks& hooks;
    long long lastOrphanCheck;
    bool orphanChecked;
    bool stopped;
    int cycles;
};

#endif
