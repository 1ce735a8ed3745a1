// The job queue daemon's job class.
#include "queue/kv_job.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/job_queue.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

Element* KvJobStructure::fetch(KW_Specification spec)
{
    Element* e = nullptr;
    switch (static_cast<int>(spec)) {
    case KWS_JOB_CLUSTER_FILE_FLAGS: e = Element::allocate_int64(clusterFileFlags); break;
    case KWS_JOB_MOVESPOOL_STEP_COUNT: e = Element::allocate_int(movespool_step_count); break;
    case KWS_JOB_CLUSTER_INPUT_COPIES: e = jobcodec::FieldIO::textArray(clusterInputCopies); break;
    default: e = Job::fetch(spec); break;
    }
    if (e == nullptr)
        dprintfx(0x20082, 0, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), "virtual Element* KvJobStructure::fetch(KW_Specification)",
                 specification_name(spec), static_cast<long>(spec));
    return e;
}

int KvJobStructure::insert(KW_Specification spec, Element* value)
{
    switch (static_cast<int>(spec)) {
    case KWS_JOB_CLUSTER_FILE_FLAGS: {
        long long v = 0;
        if (value && value->to_int64(v)) clusterFileFlags = v;
        if (value) value->deallocate();
        return 1;
    }
    case KWS_JOB_MOVESPOOL_STEP_COUNT: {
        int v = 0;
        if (value && value->to_int(v)) movespool_step_count = v;
        if (value) value->deallocate();
        return 1;
    }
    case KWS_JOB_CLUSTER_INPUT_COPIES: {
        SimpleVector<string> names(0, 5);
        jobcodec::texts(value, names);
        clusterInputCopies.take(names);
        if (value) value->deallocate();
        return 1;
    }
    default:
        Job::insert(spec, value);
        return 1;
    }
}

int KvJobStructure::encode(KwStream& s)
{
    static const char* const fn = "virtual int KvJobStructure::encode(KwStream&)";
    int r = Job::encode(s);
    if (r == 0 || s.routeFlag() != static_cast<unsigned int>(JobQueue::SPOOL_ROUTE)) return r;
    for (KW_Specification spec :
         {KWS_JOB_CLUSTER_FILE_FLAGS, KWS_JOB_CLUSTER_INPUT_COPIES, KWS_JOB_MOVESPOOL_STEP_COUNT}) {
        if (!route_variable(s, spec)) {
            dprintfx(0x83, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(spec), static_cast<long>(spec), fn);
            return 0;
        }
        dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                 static_cast<long>(spec), fn);
    }
    return r;
}

int KvJob::jobNotification()
{
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = getFirstJobStep(cur); s; s = getNextJobStep(cur)) {
        StepVars* v = s->stepVars();
        int n = v ? v->notification : 0;
        if (n != 1 && n != 3) return 1;
    }
    return 0;
}

void KvJobStructure::incrementMoveSpoolStepCount()
{
    movespool_step_count++;
    dprintfx(D_FULLDEBUG, 0, "%s: movespool_step_count = %d\n", "void KvJobStructure::incrementMoveSpoolStepCount()",
             movespool_step_count);
}

int KvJobStructure::decrementMoveSpoolStepCount()
{
    movespool_step_count--;
    dprintfx(D_FULLDEBUG, 0, "%s: movespool_step_count = %d\n", "int KvJobStructure::decrementMoveSpoolStepCount()",
             movespool_step_count);
    return movespool_step_count;
}
