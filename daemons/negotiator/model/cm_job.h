// The negotiator's job: the shared Job with the counts that tell when the
// job is finished. Every step set up counts once as live and once as
// active (job_new); a completed step is no longer active (job_completed),
// and a job without an active step waits on the inactive-job queue; a
// terminated step is no longer live (job_terminated), and the job leaves
// the inactive-job queue and the job index with its last live step.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_JOB_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_JOB_H

#include <gdbm.h>

#include <atomic>

#include "foundation/objects/btree.h"
#include "records/job/job.h"

class cmJob : public Job {
public:
    // Job flag word.
    // RECURRING_RUN: the next run of a recurring job (RecurringJobArrived).
    enum { DUPLICATE = 0x1, SEND_ALL_JOB = 0x2, RECURRING_RUN = 0x4 };
    cmJob() : removalTime(0), jobFlags(0), retired(0), liveSteps(0), activeSteps(0) {}
    explicit cmJob(const char* id) : cmJob() { identifier = id; }
    const char* type_name() const override { return "cmJob"; }

    // One step more set up: the job leaves the inactive-job queue when it
    // is there, and counts one more live and one more active step. The
    // caller holds the job index's lock; the job's own lock is not taken
    // (the counts are atomic), so a step that only waits makes none.
    void job_new();
    // One active step less; at none the job goes on the inactive-job
    // queue. A count below 0, or a job already on that queue, is an
    // internal error that ends the daemon. The count left.
    int job_completed();
    // One live step less; at none the job leaves the inactive-job queue
    // and the job index.
    void job_terminated();
    // The job's coscheduled steps, skipping those that have ended
    // (Completed, Removed, Canceled, Not Run).
    JobStep* getFirstCoscheduleStep(UiLink<JobStep>*& cur) override;
    JobStep* getNextCoscheduleStep(UiLink<JobStep>*& cur) override;

    // The job encoded, as the job route writes it for the route selector
    // (0x3a000069 job map, 0x3a00006a credential map, 0x3a00006b mapped
    // credential map), for protocol version 193, into a new buffer whose
    // bytes are malloc'ed; the caller owns both (free the bytes, delete
    // the buffer). Null, after a log line, when no buffer can be made or
    // the job cannot be routed.
    datum* prepareMap(unsigned int route);

    int removalTime;               // stamp of the inactive-job queue
    int jobFlags;
    int retired;                   // on the inactive queue
    std::atomic<int> liveSteps;    // set up and not yet terminated
    std::atomic<int> activeSteps;  // set up and not yet completed
};

// The job index's get of a job it does not hold names the class.
template <>
struct BTreeTexts<cmJob> : BTreeTexts<void> {
    static const char* invalidGet() { return "Invalid use of get function for cmJob %s"; }
};

#endif
