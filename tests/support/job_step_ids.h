// Test helper: the ids of a job's steps, in the job's order.
#ifndef VORAX_TESTS_SUPPORT_JOB_STEP_IDS_H
#define VORAX_TESTS_SUPPORT_JOB_STEP_IDS_H

#include <string>
#include <vector>

#include "records/job/job.h"
#include "records/job/step.h"

// None for no job.
inline std::vector<std::string> step_ids(Job* job)
{
    std::vector<std::string> ids;
    if (job == nullptr) return ids;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) ids.push_back(st->id().chars());
    return ids;
}

#endif
