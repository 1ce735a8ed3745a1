// The collection of job starts that wait on preemptions, kept for the
// backfill scheduler. The daemon frame creates it, registers the backfill
// scheduler with it and holds its lock while it applies status updates;
// its lists (starting steps, victims pending preemption, steps to preempt
// once a start succeeds) and their handlers come with preemption.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_JOB_START_PREEMPT_COLLECTION_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_JOB_START_PREEMPT_COLLECTION_H

#include <map>
#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"

class Scheduler;
class cmStep;

class JobStartPreemptCollection {
public:
    JobStartPreemptCollection();
    ~JobStartPreemptCollection();
    JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
    JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;

    // Guards the collection; traced as "JobStartPreemptCollection".
    Semaphore lock;

    // The process's collection, null until created.
    static JobStartPreemptCollection* me;
    // The collection, created empty on first use.
    static JobStartPreemptCollection* theInstance();

    // Fills the step's preemption wait list with the identifiers of the
    // steps it waits for when it is a start waiting for preemptions, else
    // empties it; marks the list built either way. The list's size. The
    // caller holds the collection's lock (read) and the step's write lock.
    int buildPreemptWaitList(cmStep* s);

    // Starting steps waiting for their victims to go: step identifier to
    // the identifiers of the steps that must vacate first.
    std::map<std::string, std::vector<std::string>> startingSteps;

    void registerScheduler(Scheduler* s) { scheduler = s; }
    Scheduler* registeredScheduler() const { return scheduler; }

private:
    Scheduler* scheduler;
};

#endif
