/*
 * Keeps the process's one collection of starting steps and their victims, created on first use
 * under a mutex, and copies a step's victims from it into the step's own wait list.
 */
#include "cm/job_start_preempt_collection.h"

#include <mutex>

#include "cm/cm_step.h"

JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

namespace {
std::mutex creation;
}

JobStartPreemptCollection::JobStartPreemptCollection() : lock(1, 0), scheduler(nullptr) {}

JobStartPreemptCollection::~JobStartPreemptCollection()
{
    if (me == this)
        me = nullptr;
}

JobStartPreemptCollection* JobStartPreemptCollection::theInstance()
{
    std::lock_guard<std::mutex> g(creation);
    if (me == nullptr)
        me = new JobStartPreemptCollection();
    return me;
}

int JobStartPreemptCollection::buildPreemptWaitList(cmStep* s)
{
    // Cleared and marked before the lookup, so a step without an entry ends with an empty list
    // that still counts as built.
    s->preemptWaitList.clear();
    s->preemptWaitListBuilt = 1;
    auto it = startingSteps.find(s->id().chars());
    if (it == startingSteps.end())
        return 0;
    for (const std::string& victim : it->second)
        s->preemptWaitList.insert(string(victim.c_str()));
    return s->preemptWaitList.size();
}
