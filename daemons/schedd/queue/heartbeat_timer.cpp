// The heartbeat timer of an interactive job's record.
#include "queue/heartbeat_timer.h"

#include <chrono>
#include <thread>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "queue/schedd_job.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

std::atomic<int> HeartbeatTimer::msPerMinute{60000};

int HeartbeatTimer::minutes(int n)
{
    int scale = msPerMinute.load();
    if (scale < 1) scale = 1;
    long long ms = static_cast<long long>(scale) * n;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

HeartbeatTimer::HeartbeatTimer(ScheddJob* job)
{
    if (job == nullptr) {
        dprintfx(D_ALWAYS, 0, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    KvJob* j = job->job();
    if (j == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    submitTime = j->queued();
    apiPort = j->apiPort;
    const string& host = j->submitHost();
    submittingMachine = host.empty() ? nullptr : dynamic_cast<KwMachine*>(Machine::get_machine(host.chars()));
    if (submittingMachine == nullptr) {
        // No one to watch: the identifier stays empty and the timer only
        // slows itself down.
        dprintfx(D_ALWAYS, 0,
                 "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
                 host.chars(), j->id().chars());
        return;
    }
    jobId = j->id();
}

HeartbeatTimer::~HeartbeatTimer()
{
    update_interval(0);
    wait_till_inactive();
    if (submittingMachine) submittingMachine->rel_ref("HeartbeatTimer");
    submittingMachine = nullptr;
}

void HeartbeatTimer::IntervalAction()
{
    if (interval.load() == 0) return;
    if (jobId.empty()) {
        interval = 3600000;
        return;
    }
    if (submittingMachine == nullptr) return;
    int reached = connectToAPI();
    dprintfx(D_FULLDEBUG, 0, "HeartbeatTimer: Heartbeat %d of job %s %s the API process.\n", actionCount,
             jobId.chars(), reached ? "reached" : "did not reach");
    actionCount++;
    // A stop while the tick ran stays a stop.
    if (interval.load() == 0) return;
    if (actionCount == 15) {
        dprintfx(D_FULLDEBUG, 0, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
        interval = minutes(2);
    } else if (actionCount == 30) {
        dprintfx(D_FULLDEBUG, 0, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
        interval = minutes(5);
    } else if (actionCount == 42) {
        dprintfx(D_FULLDEBUG, 0, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
        interval = minutes(10);
    }
}

int HeartbeatTimer::connectToAPI()
{
    int seconds = 1;
    for (int failed = 0;; failed++) {
        if (submittingMachine->attemptConnection("API", apiPort, KW_SOCK_STREAM, 0)) return 1;
        if (failed == 2) break;
        dprintfx(D_DAEMON | D_CATALOG, 0, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n",
                 dprintf_command(), seconds);
        delay(seconds);
        seconds *= 2;
    }
    dprintfx(D_ALWAYS, 0, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             jobId.chars(), KvDaemon::localDate(submitTime).chars());
    startForcedCompletion();
    return 0;
}

void HeartbeatTimer::delay(int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void HeartbeatTimer::startForcedCompletion()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
                 jobId.chars(), -1);
        return;
    }
    string* id = new string(jobId);
    time_t when = submitTime;
    // The daemon's own numbered thread, counted, so a stop waits for it; it
    // runs apart from the timer's thread, which CompleteJob stops and waits
    // for.
    int rc = d->startInBackground(
        [id, when] {
            time_t t = when;
            HeartbeatTimer::forceCompleteThread(id, &t);
        },
        "forceCompleteThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
                 jobId.chars(), rc);
        delete id;
        return;
    }
    dprintfx(D_SCHEDD, 0, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
             jobId.chars());
}

void HeartbeatTimer::forceCompleteThread(void* jobId, void* submitTime)
{
    string* id = static_cast<string*>(jobId);
    time_t when = *static_cast<time_t*>(submitTime);
    if (KvDaemon::theKvDaemon) KvDaemon::theKvDaemon->completeJobCommand(*id, when);
    delete id;
}
