#include "ckpt/ckpt_timers.h"

#include <cstring>
#include <ctime>

#include "ckpt/startd_ckpt.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"

namespace {

int now_seconds() { return Timer::now(); }

int compare_by(void* a, void* b, int StartdStep::*field)
{
    StartdStep* x = ckpt_entry_step(a);
    StartdStep* y = ckpt_entry_step(b);
    if (x == nullptr || y == nullptr)
        return x == y ? 0 : (x == nullptr ? 1 : -1);
    if (x->*field != y->*field)
        return x->*field < y->*field ? -1 : 1;
    const int c = strcmp(x->id().chars(), y->id().chars());
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

int timestamp_of(Context* entry, int StartdStep::*field)
{
    StartdStep* s = ckpt_entry_step(entry);
    return s != nullptr ? s->*field : 0;
}

int interval_mode(StartdStep* s)
{
    StepVars* v = s->stepVars();
    return v != nullptr && v->checkpoint == StepVars::CHECKPOINT_INTERVAL;
}

// A filed step's job is held by a reference until it leaves the queue, so
// that a step that leaves the node meanwhile is not freed under the queue.
enum { FILED_INTERVAL = 1, FILED_SOFT = 2, FILED_HARD = 4 };

void file_entry(StartdStep* s, TimeDelayQueue& q, int bit)
{
    Job* j = s->job();
    if (j == nullptr || (s->_ckpt_filed & bit))
        return;
    j->get_ref("checkpoint clock");
    if (q.enqueue(j))
        s->_ckpt_filed |= bit;
    else
        j->rel_ref("checkpoint clock");
}

void unfile_entry(StartdStep* s, TimeDelayQueue& q, int bit)
{
    Job* j = s->job();
    if (j == nullptr || !(s->_ckpt_filed & bit))
        return;
    q.dequeue(j);
    s->_ckpt_filed &= ~bit;
    j->rel_ref("checkpoint clock");
}

// A filed clock stopped with its step: off its queue, keeping what it had
// left (never below 0, so that a deadline passed while stopping comes due
// at once on resuming). logged: the clock's own line (the step, what it
// has left).
void suspend_clock(StartdStep* s, TimeDelayQueue& q, int bit, int now, int expiry, int& left, const char* logged)
{
    unfile_entry(s, q, bit);
    left = expiry > now ? expiry - now : 0;
    dprintfx(D_CKPT, 0, logged, s->id().chars(), left);
}

// The clock filed again, what it had left from now.
void resume_clock(StartdStep* s, TimeDelayQueue& q, int bit, int now, int& expiry, int left, const char* logged)
{
    expiry = StartdStep::ckptExpiry(now, left);
    file_entry(s, q, bit);
    dprintfx(D_CKPT, 0, logged, s->id().chars(), left);
}

// A checkpoint time limit has passed for the entry's step: the exceeded
// limit goes to the step's starter as a job limit of kind type (for a
// parallel interactive step of the checkpoint product the soft one aborts
// the checkpoint at the master instead; StartdStep::redline_cpu decides).
// The clock runs once per checkpoint: the entry is not filed again.
int ckpt_limit_passed(TimeDelayQueue& q, Context* entry, int bit, int type)
{
    StartdStep* s = ckpt_entry_step(entry);
    if (s == nullptr)
        return 0;
    s->stepLock.p();
    // Taken off the queue after it fell due (the checkpoint ended, or the
    // step was stopped and its clock suspended): nothing passed.
    if (!(s->_ckpt_filed & bit)) {
        s->stepLock.v();
        return 0;
    }
    entry->get_ref("ckpt_limit_passed");
    unfile_entry(s, q, bit);
    KwLimit limit(s->_ckpt_time_limit.resourceCode);
    limit.hard = s->_ckpt_time_limit.hard;
    limit.soft = s->_ckpt_time_limit.soft;
    const int running = s->ckptRunning && !s->isTerminated();
    s->stepLock.v();
    if (running) {
        const bool hard = type == StarterTable::LIMIT_CKPT_HARD;
        const long long value = static_cast<int32_t>(hard ? limit.hard : limit.soft);
        s->redline_cpu(type, "CHECKPOINT TIME", value, limit);
    }
    entry->rel_ref("ckpt_limit_passed");
    return 0;
}

}  // namespace

StartdStep* ckpt_entry_step(void* entry)
{
    Job* j = static_cast<Job*>(static_cast<Context*>(entry));
    if (j == nullptr)
        return nullptr;
    UiLink<JobStep>* cur = nullptr;
    return dynamic_cast<StartdStep*>(j->getFirstJobStep(cur));
}

int ckptIntervalCompare(void* a, void* b) { return compare_by(a, b, &StartdStep::_ckpt_interval_expiry); }
int ckptSoftDateCompare(void* a, void* b) { return compare_by(a, b, &StartdStep::_ckpt_soft_expiry); }
int ckptHardDateCompare(void* a, void* b) { return compare_by(a, b, &StartdStep::_ckpt_hard_expiry); }

int CkptIntervalQueue::get_timestamp(Context* e) { return timestamp_of(e, &StartdStep::_ckpt_interval_expiry); }
int CkptSoftLimitQueue::get_timestamp(Context* e) { return timestamp_of(e, &StartdStep::_ckpt_soft_expiry); }
int CkptHardLimitQueue::get_timestamp(Context* e) { return timestamp_of(e, &StartdStep::_ckpt_hard_expiry); }

CkptIntervalQueue& ckpt_interval_queue()
{
    static CkptIntervalQueue* q = new CkptIntervalQueue();
    return *q;
}

CkptSoftLimitQueue& ckpt_soft_limit_queue()
{
    static CkptSoftLimitQueue* q = new CkptSoftLimitQueue();
    return *q;
}

CkptHardLimitQueue& ckpt_hard_limit_queue()
{
    static CkptHardLimitQueue* q = new CkptHardLimitQueue();
    return *q;
}

int CkptIntervalQueue::process(Context* entry)
{
    StartdStep* s = ckpt_entry_step(entry);
    if (s == nullptr)
        return 0;
    s->stepLock.p();
    // Taken off the queue after it fell due (the step was stopped, its
    // clock suspended): the stop has the say, nothing is ordered.
    if (!(s->_ckpt_filed & FILED_INTERVAL)) {
        s->stepLock.v();
        return 0;
    }
    // The queue's reference on the job is the filing's own until here.
    entry->get_ref("CkptIntervalQueue::process");
    unfile_entry(s, *this, FILED_INTERVAL);
    dprintfx(D_CKPT, 0, "Checkpoint interval occured for step %s.\n", s->id().chars());
    if (s->isTerminated()) {
        s->stepLock.v();
        entry->rel_ref("CkptIntervalQueue::process");
        return 0;
    }
    if (s->ckptRunning) {
        dprintfx(D_CKPT, 0, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                 s->id().chars());
        s->stepLock.v();
        entry->rel_ref("CkptIntervalQueue::process");
        return 0;
    }
    // The preemption hooks are asked only where they are on.
    const int answer = ckpt_preemption_hooks_on() ? s->can_checkpoint_with_preemption(3) : 2;
    if (answer != 2) {
        dprintfx(D_CKPT, 0,
                 "Checkpoint interval for step %s is ignored, can_checkpoint_with_preemption return code = %d.\n",
                 s->id().chars(), answer);
        s->stepLock.v();
        entry->rel_ref("CkptIntervalQueue::process");
        return 0;
    }
    s->ckptRunning = 1;
    s->reloadCkptTimeLimit();
    StartdCkptParms* p = new StartdCkptParms();
    p->get_ref("CkptIntervalQueue::process");
    p->stepId = s->id();
    s->stepLock.v();
    // The reference taken above keeps the step while the order goes.
    p->sendToStarter(s);
    p->rel_ref("CkptIntervalQueue::process");
    entry->rel_ref("CkptIntervalQueue::process");
    return 0;
}

int CkptSoftLimitQueue::process(Context* entry)
{
    return ckpt_limit_passed(*this, entry, FILED_SOFT, StarterTable::LIMIT_CKPT_SOFT);
}

int CkptHardLimitQueue::process(Context* entry)
{
    return ckpt_limit_passed(*this, entry, FILED_HARD, StarterTable::LIMIT_CKPT_HARD);
}

// ---------------------------------------------------------------- the step's clocks

int StartdStep::ckptExpiry(int now, int len)
{
    const int sum = static_cast<int>(static_cast<unsigned int>(now) + static_cast<unsigned int>(len));
    return sum < now ? 0x7fffffff : sum;
}

int StartdStep::nextCkptInterval(int cur, int min, int max)
{
    int next = cur == 0 ? min : static_cast<int>(static_cast<unsigned int>(cur) * 2u);
    if (next > max || next < min)
        next = max;
    return next;
}

void StartdStep::startCkptInterval()
{
    if (!isPrimaryNode() || !interval_mode(this))
        return;
    const ConfigStore& c = ConfigStore::instance();
    unfile_entry(this, ckpt_interval_queue(), FILED_INTERVAL);
    _ckpt_interval = nextCkptInterval(_ckpt_interval, c.get_int("MIN_CKPT_INTERVAL", 900),
                                      c.get_int("MAX_CKPT_INTERVAL", 7200));
    _ckpt_interval_expiry = ckptExpiry(now_seconds(), _ckpt_interval);
    _ckpt_interval_used = _ckpt_interval;
    file_entry(this, ckpt_interval_queue(), FILED_INTERVAL);
    dprintfx(D_CKPT, 0, "Step %s added to ckpt interval queue, interval = %d.\n", id().chars(), _ckpt_interval);
}

void StartdStep::stopCkptInterval()
{
    if (!isPrimaryNode() || !interval_mode(this))
        return;
    unfile_entry(this, ckpt_interval_queue(), FILED_INTERVAL);
    dprintfx(D_CKPT, 0, "Step %s removed from ckpt interval queue.\n", id().chars());
}

// A clock stopped with the step keeps what it had left (never below 0, so
// that a deadline passed while stopping comes due at once on resuming);
// resuming files it again that far from now. A clock still filed was not
// stopped: resuming leaves it alone.
void StartdStep::suspendCkptInterval()
{
    if (!isPrimaryNode() || !interval_mode(this) || _ckpt_interval_expiry < 1 ||
        !(_ckpt_filed & FILED_INTERVAL))
        return;
    suspend_clock(this, ckpt_interval_queue(), FILED_INTERVAL, now_seconds(), _ckpt_interval_expiry,
                  _ckpt_interval_used, "Ckpt interval timer suspended for step %s, interval left = %d.\n");
}

void StartdStep::resumeCkptInterval()
{
    if (!isPrimaryNode() || !interval_mode(this) || _ckpt_interval_expiry < 1 || (_ckpt_filed & FILED_INTERVAL))
        return;
    resume_clock(this, ckpt_interval_queue(), FILED_INTERVAL, now_seconds(), _ckpt_interval_expiry,
                 _ckpt_interval_used, "Ckpt interval timer resumed for step %s, interval left = %d.\n");
}

void StartdStep::suspendCkptTimers()
{
    const int now = now_seconds();
    if (!isPrimaryNode())
        return;
    if (_ckpt_hard_expiry > 0 && (_ckpt_filed & FILED_HARD))
        suspend_clock(this, ckpt_hard_limit_queue(), FILED_HARD, now, _ckpt_hard_expiry, _ckpt_hard_left,
                      "Ckpt hard limit timer suspended for step %s, hard limit left = %d.\n");
    if (_ckpt_soft_expiry > 0 && (_ckpt_filed & FILED_SOFT))
        suspend_clock(this, ckpt_soft_limit_queue(), FILED_SOFT, now, _ckpt_soft_expiry, _ckpt_soft_left,
                      "Ckpt soft limit timer suspended for step %s, soft limit left = %d.\n");
}

void StartdStep::resumeCkptTimers()
{
    if (!isPrimaryNode())
        return;
    if (_ckpt_hard_expiry == 0) {
        startCkptTimers();
        return;
    }
    const int now = now_seconds();
    if (!(_ckpt_filed & FILED_HARD))
        resume_clock(this, ckpt_hard_limit_queue(), FILED_HARD, now, _ckpt_hard_expiry, _ckpt_hard_left,
                     "Ckpt hard limit timer resumed for step %s, hard limit left = %d.\n");
    if (_ckpt_soft_expiry > 0 && !(_ckpt_filed & FILED_SOFT))
        resume_clock(this, ckpt_soft_limit_queue(), FILED_SOFT, now, _ckpt_soft_expiry, _ckpt_soft_left,
                     "Ckpt soft limit timer resumed for step %s, soft limit left = %d.\n");
}

void StartdStep::startCkptTimers()
{
    if (!isPrimaryNode())
        return;
    const int hard = ckptSeconds(_ckpt_time_limit.hard);
    const int soft = ckptSeconds(_ckpt_time_limit.soft);
    const int now = now_seconds();
    unfile_entry(this, ckpt_hard_limit_queue(), FILED_HARD);
    unfile_entry(this, ckpt_soft_limit_queue(), FILED_SOFT);
    _ckpt_hard_expiry = ckptExpiry(now, hard);
    file_entry(this, ckpt_hard_limit_queue(), FILED_HARD);
    dprintfx(D_CKPT, 0, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", id().chars(), hard);
    _ckpt_soft_expiry = 0;
    if (soft < hard) {
        _ckpt_soft_expiry = ckptExpiry(now, soft);
        file_entry(this, ckpt_soft_limit_queue(), FILED_SOFT);
        dprintfx(D_CKPT, 0, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", id().chars(), soft);
    }
}

void StartdStep::stopCkptTimers()
{
    if (!isPrimaryNode())
        return;
    unfile_entry(this, ckpt_hard_limit_queue(), FILED_HARD);
    dprintfx(D_CKPT, 0, "Step %s removed from ckpt hard limit queue.\n", id().chars());
    if (_ckpt_soft_expiry > 0) {
        unfile_entry(this, ckpt_soft_limit_queue(), FILED_SOFT);
        dprintfx(D_CKPT, 0, "Step %s removed from ckpt soft limit queue.\n", id().chars());
    }
    // Both deadlines go with the checkpoint: a soft one left behind would
    // be taken for the next checkpoint's.
    _ckpt_hard_expiry = 0;
    _ckpt_soft_expiry = 0;
    _ckpt_hard_left = 0;
    _ckpt_soft_left = 0;
    reloadCkptTimeLimit();
}

void StartdStep::reloadCkptTimeLimit()
{
    StepVars* v = stepVars();
    if (v == nullptr)
        return;
    _ckpt_time_limit.resourceCode = v->ckptTimeLimit->resourceCode;
    _ckpt_time_limit.hard = v->ckptTimeLimit->hard;
    _ckpt_time_limit.soft = v->ckptTimeLimit->soft;
}

int StartdStep::ckptSeconds(long long v)
{
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(v)));
}
