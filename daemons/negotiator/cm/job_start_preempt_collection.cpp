#include "cm/job_start_preempt_collection.h"

#include <mutex>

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
