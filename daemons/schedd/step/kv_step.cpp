// The job queue daemon's step.
#include "step/kv_step.h"

#include "foundation/concurrency/thread.h"
#include "kwapi/trans/trans_action.h"

int KvStep::enableRoute()
{
    TransAction* t = Thread::origin_thread->current_thread()->transaction();
    return t ? t->enableRoute(this) : 1;
}
