/*
 * Wraps the base class's handling of a checkpoint's start and end in the negotiator's wall-clock
 * bookkeeping; the base runs first and its result is returned unchanged.
 */
#include "trans/cm_ckpt_update_data.h"

#include <algorithm>

#include "cm/cm.h"
#include "model/cm_step.h"
#include "scheduler/scheduler.h"

int CmCkptUpdateData::processCkptStart(Step* s)
{
    int rc = CkptUpdateData::processCkptStart(s);
    cm* d = cm::thecm;
    if (d != nullptr) {
        d->wallClockHardQueue.dequeue(s);
        d->wallClockSoftQueue.dequeue(s);
    }
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* s)
{
    int rc = CkptUpdateData::processCkptEnd(s);
    cmStep* st = static_cast<cmStep*>(s);
    // A report without a start time gives no duration.
    const long long took = startTime > 0 ? static_cast<long long>(endTime) - startTime : 0;
    // Start 1000 and end 1090 move both limits on by 90; an end before the start gives a negative
    // value and moves nothing.
    if (took > 0) {
        const int by = static_cast<int>(std::min<long long>(took, 2147483647LL));
        st->adj_expected_end_time(by);
        st->adj_soft_limit_end_time(by);
    }
    cm* d = cm::thecm;
    if (d != nullptr && d->scheduler != nullptr)
        d->scheduler->manage_wallclockqueue(st);
    return rc;
}
