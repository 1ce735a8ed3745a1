// ScheddJob: the job queue daemon's record of one job in its job tree. It
// holds a reference on its job and counts its steps and their completions.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_SCHEDD_JOB_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_SCHEDD_JOB_H

#include <atomic>
#include <mutex>

#include "foundation/concurrency/semaphore.h"
#include "queue/kv_job.h"

class HeartbeatTimer;

class ScheddJob {
public:
    // Takes a reference on the job. The record starts with no reference of
    // its own: whoever makes it takes the first (the tree).
    explicit ScheddJob(KvJob* j);

    KvJob* job() const { return kvJob; }
    const string& id() const { return kvJob->id(); }

    int get_ref(const char* label);
    // Lowers the count and deletes the record at 0; ends the process when
    // the count would go below 0. Returns the count left.
    int rel_ref(const char* label);
    int display_ref() const;

    // The job's own lock, with its trace lines.
    void Lock(const char* caller);
    void ShareLock(const char* caller);
    void UnLock(const char* caller);

    // Counts one more step completed and answers, under the same hold, the
    // steps still to complete: exactly one caller sees 0, however many
    // steps of the job end at once.
    int incrementCompletedCount();
    // A job that runs again (its next occurrence): no step counted as
    // completed, submitted now.
    void restoreJobToIdle();
    int completedCount() const;
    int stepCount() const { return steps; }

    // The completing mark: set once a CompleteJob order was accepted for
    // the job. markCompleting answers the mark it found (0: now set).
    int markCompleting() { return completingMark.exchange(1); }
    void clearCompleting() { completingMark = 0; }
    int completing() const { return completingMark.load(); }

    // The watch over an interactive job's API process; null for a batch
    // job. Made, started (one minute) and deleted by the record.
    HeartbeatTimer* heartbeat() const { return heartbeatTimer; }

    // The job's cluster file names made full for this cluster
    // (Job::resolveRemoteClusterFiles); 0.
    int resolvePathNames()
    {
        kvJob->resolveRemoteClusterFiles();
        return 0;
    }

private:
    ~ScheddJob();

    KvJob* kvJob;
    int steps;
    int completedSteps;
    mutable std::mutex refMutex;
    mutable Semaphore completedStepCount_lock;
    int refCount;
    HeartbeatTimer* heartbeatTimer;
    std::atomic<int> completingMark{0};
};

// Drops a lookup reference and writes the trace line of the job records.
void schedd_job_release(ScheddJob* j, const char* fn);

#endif
