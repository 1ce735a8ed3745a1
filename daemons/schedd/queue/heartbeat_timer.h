// HeartbeatTimer: the watch over the API process of an interactive job,
// made and started by the job's record. Each tick connects to the API
// process's port on the submitting machine, up to three times 1 and 2
// seconds apart; when all three fail, the job is completed (CompleteJob) on
// a thread of the daemon's own. The interval grows with the ticks: one
// minute for 14 ticks, two minutes for 15, five for 12, then ten minutes.
// A timer made without a job, or for a submitting host without a machine,
// keeps an empty job identifier and only slows itself to one hour.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_HEARTBEAT_TIMER_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_HEARTBEAT_TIMER_H

#include <atomic>
#include <ctime>

#include "foundation/concurrency/interval_timer.h"
#include "foundation/containers/kw_string.h"

class KwMachine;
class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
public:
    explicit HeartbeatTimer(ScheddJob* job);
    ~HeartbeatTimer() override;

    void IntervalAction() override;
    // Up to three connections to the API process; 1 when one was taken,
    // 0 when all failed (the forced completion is started then).
    virtual int connectToAPI();
    // The job's completion after the API process stopped answering: the
    // job identifier (a copy the thread deletes) and its submission time.
    static void forceCompleteThread(void* jobId, void* submitTime);

    // How many milliseconds one minute of the schedule lasts
    // (SCHEDD_HEARTBEAT_MS_PER_MINUTE; 60000 but in tests). Read at each
    // change of the interval.
    static std::atomic<int> msPerMinute;
    // The interval of n minutes on that scale.
    static int minutes(int n);

    string jobId;                 // empty when the job or its machine was not found
    time_t submitTime = 0;
    int apiPort = -1;
    KwMachine* submittingMachine = nullptr;   // referenced while the timer lives
    int actionCount = 1;

protected:
    // The forced completion (a thread of the daemon's); overridden in
    // tests.
    virtual void startForcedCompletion();
    // The wait between two attempts.
    virtual void delay(int seconds);
};

#endif
