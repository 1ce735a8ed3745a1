// The job record of the job tree.
#include "queue/schedd_job.h"

#include <cstdlib>
#include <ctime>

#include "foundation/log/kw_debug.h"
#include "queue/heartbeat_timer.h"
#include "records/machine/kw_machine.h"

ScheddJob::ScheddJob(KvJob* j) : kvJob(j), steps(0), completedSteps(0), refCount(0), heartbeatTimer(nullptr)
{
    kvJob->get_ref("ScheddJob::ScheddJob(KvJob*)");
    steps = kvJob->stepCount();
    if (kvJob->isInteractive()) {
        heartbeatTimer = new HeartbeatTimer(this);
        heartbeatTimer->update_interval(HeartbeatTimer::minutes(1));
    }
}

ScheddJob::~ScheddJob()
{
    delete heartbeatTimer;
    heartbeatTimer = nullptr;
    // The interactive job's queue to its API process goes with the job,
    // once the notices still on it are sent.
    if (kvJob->isInteractive() && !kvJob->submitHost().empty())
        if (Machine* m = Machine::find_machine(kvJob->submitHost().chars())) {
            if (KwMachine* k = dynamic_cast<KwMachine*>(m)) k->deleteQueue("API", kvJob->apiPort, KW_SOCK_STREAM);
            m->rel_ref("ScheddJob::~ScheddJob()");
        }
    kvJob->rel_ref("ScheddJob::~ScheddJob()");
    kvJob = nullptr;
}

int ScheddJob::get_ref(const char*)
{
    std::lock_guard<std::mutex> g(refMutex);
    return ++refCount;
}

int ScheddJob::rel_ref(const char*)
{
    int left;
    {
        std::lock_guard<std::mutex> g(refMutex);
        if (refCount <= 0) {
            dprintfx(D_ALWAYS, 0, "ScheddJob::rel_ref: Job %s reference count would go below 0.\n", id().chars());
            abort();
        }
        left = --refCount;
    }
    // The lock is released before the record goes.
    if (left == 0) delete this;
    return left;
}

int ScheddJob::display_ref() const
{
    std::lock_guard<std::mutex> g(refMutex);
    return refCount;
}

void ScheddJob::Lock(const char* caller)
{
    static const char* const fn = "void ScheddJob::Lock(const char*)";
    (void)caller;
    if (kvJob == nullptr) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Job exclusive at line %d\n", fn, 110);
        return;
    }
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock Job %s for write, value = %d\n", fn, id().chars(),
             kvJob->jobLock.internal()->value.load());
    kvJob->jobLock.p();
    dprintfx(D_LOCKING, 0, "%s: Got Job write lock, value = %d\n", fn, kvJob->jobLock.internal()->value.load());
}

void ScheddJob::ShareLock(const char* caller)
{
    static const char* const fn = "void ScheddJob::ShareLock(const char*)";
    (void)caller;
    if (kvJob == nullptr) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Job shared at line %d\n", fn, 118);
        return;
    }
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock Job %s for read, value = %d\n", fn, id().chars(),
             kvJob->jobLock.internal()->value.load());
    kvJob->jobLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got Job read lock, value = %d\n", fn, kvJob->jobLock.internal()->value.load());
}

void ScheddJob::UnLock(const char* caller)
{
    static const char* const fn = "void ScheddJob::UnLock(const char*)";
    (void)caller;
    if (kvJob == nullptr) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to release lock on null Job at line %d\n", fn, 114);
        return;
    }
    dprintfx(D_LOCKING, 0, "%s: Releasing lock on Job %s , value = %d\n", fn, id().chars(),
             kvJob->jobLock.internal()->value.load());
    kvJob->jobLock.v();
}

namespace {

// The completed-step count's lock, held exclusively with its traces.
struct CompletedCountHold {
    CompletedCountHold(Semaphore& s, const char* who) : l(s), fn(who)
    {
        dprintfx(D_LOCKING, 0, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", fn,
                 l.internal()->value.load());
        l.p();
        dprintfx(D_LOCKING, 0, "%s: Got completedStepCount_lock, value = %d\n", fn, l.internal()->value.load());
    }
    ~CompletedCountHold()
    {
        dprintfx(D_LOCKING, 0, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn,
                 l.internal()->value.load());
        l.v();
    }
    Semaphore& l;
    const char* fn;
};

}  // namespace

int ScheddJob::incrementCompletedCount()
{
    CompletedCountHold g(completedStepCount_lock, "int ScheddJob::incrementCompletedCount()");
    completedSteps++;
    return steps - completedSteps;
}

void ScheddJob::restoreJobToIdle()
{
    {
        CompletedCountHold g(completedStepCount_lock, "void ScheddJob::restoreJobToIdle()");
        completedSteps = 0;
    }
    kvJob->queueTime = static_cast<int>(time(nullptr));
}

int ScheddJob::completedCount() const
{
    CompletedCountHold g(completedStepCount_lock, "int ScheddJob::completedCount() const");
    return completedSteps;
}

void schedd_job_release(ScheddJob* j, const char* fn)
{
    if (j == nullptr) return;
    string id = j->id();
    int left = j->rel_ref(fn);
    if (left == 0)
        dprintfx(D_ALWAYS, 0, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.chars(), left);
    else
        dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.chars(), left);
}
