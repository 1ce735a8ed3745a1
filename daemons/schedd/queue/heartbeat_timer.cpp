// The heartbeat timer of an interactive job's record.
#include "queue/heartbeat_timer.h"

#include "foundation/log/kw_debug.h"
#include "queue/schedd_job.h"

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
    // Without a heartbeat the job identifier stays empty, as for a job
    // whose submitting machine is unknown: the timer never connects.
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5, "%1$s: The job queue daemon's %2$s is not available in this release.\n",
             dprintf_command(), "heartbeat to the API process of an interactive job");
}

HeartbeatTimer::~HeartbeatTimer()
{
    update_interval(0);
    wait_till_inactive();
}

void HeartbeatTimer::IntervalAction()
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5, "%1$s: The job queue daemon's %2$s is not available in this release.\n",
             dprintf_command(), "heartbeat to the API process of an interactive job");
}
