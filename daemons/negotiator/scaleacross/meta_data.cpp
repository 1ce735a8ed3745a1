/*
 * Moves the scale-across messages over a stream, using the same routeFastPath for writing and
 * reading. Each override routes its base class first and then its own fields, so the order of the
 * calls is the wire format and both ends must agree on it. Failures come back as 0 and stop the
 * fields that follow. Nested messages and allocations are held by reference count through
 * holdReference. The reader creates objects from type codes, which works through the creators
 * registered at the end.
 */
#include "scaleacross/meta_data.h"

#include "scaleacross/meta_route.h"
#include "records/machine/kw_cluster.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

namespace {

int routeIntField(KwStream& s, int& v, const char* name, KW_Specification spec, const char* fn)
{
    return metaroute::logged(s.route(v), name, spec, fn);
}

// A vector of deltas; when decoding it is emptied first.
int routeDeltas(KwStream& s, Vector<int>& v, int inheritedOk, const char* name, KW_Specification spec,
                const char* fn, int checkRange)
{
    // Emptied even when the base part has failed, so that a message read only in part does not
    // keep deltas from before.
    if (s.decoding())
        v.clear();
    if (!inheritedOk)
        return 0;
    int ok = v.route(s);
    // Only received values are checked, and the loop stops at the first bad one. For 30, -5, 60 it
    // fails at the second value, and the whole list is then emptied rather than cut short.
    if (ok && s.decoding() && checkRange)
        for (int i = 0; ok && i < v.size(); i++)
            ok = metaroute::deltaInRange(v[i]);
    if (!ok && s.decoding())
        v.clear();
    return metaroute::logged(ok, name, spec, fn);
}

}  // namespace

MetaData::MetaData() : _source_cluster(nullptr) {}

MetaData::~MetaData()
{
    if (_source_cluster != nullptr)
        _source_cluster->rel_ref("virtual MetaData::~MetaData()");
}

void MetaData::setSourceCluster(KwMCluster* c)
{
    holdReference(_source_cluster, c, "void MetaData::setSourceCluster(KwMCluster*)");
}

const char* MetaData::stepText() const { return _step_id.empty() ? "[dispatch cycle]" : _step_id.chars(); }

int MetaData::routeFastPath(KwStream& s)
{
    return metaroute::logged(s.route(_step_id), "_step_id", KWS_METADATA_STEP_ID,
                             "virtual int MetaData::routeFastPath(KwStream&)");
}

// The type code goes first because the reader needs it to create the right object before it can
// read any fields. On a refusal the old nested message is released too, so the wrapper ends up
// with none.
int routeNestedMetaData(KwStream& s, MetaData*& nested, const char* logName, KW_Specification spec, const char* fn)
{
    int code = nested != nullptr ? (int)nested->sub_type() : 0;
    if (!s.route(code))
        return metaroute::logged(0, logName, spec, fn);
    if (s.decoding()) {
        MetaData* made = nullptr;
        if (code != 0) {
            Context* c = Context::allocate_context((KW_Type)code);
            // The code comes from the stream and may name a registered class that is not a
            // message; the cast then yields null.
            made = dynamic_cast<MetaData*>(c);
            // A wrapper inside a wrapper is not a message of the family:
            // the nesting has one level.
            if (dynamic_cast<MetaOrderForScheduling*>(made) || dynamic_cast<MetaResponseForScheduling*>(made))
                made = nullptr;
            if (made == nullptr) {
                // Nothing has taken a reference on the new object yet, so it is deleted directly.
                // c still points to it although made was set to null, and deleting a null c does
                // nothing.
                delete c;
                holdReference(nested, (MetaData*)nullptr, fn);
                // The nested fields cannot be read past.
                return metaroute::logged(0, logName, spec, fn);
            }
        }
        // With code 0 made is null, which drops a nested message left from earlier use.
        holdReference(nested, made, fn);
    }
    if (nested == nullptr)
        return 1;
    return metaroute::logged(nested->routeFastPath(s), logName, spec, fn);
}

MetaOrderAssignResources::~MetaOrderAssignResources() { setAllocation(nullptr); }

void MetaOrderAssignResources::setAllocation(MetaResourceAllocation* a)
{
    holdReference(_meta_resource_allocation, a, "void MetaOrderAssignResources::setAllocation(MetaResourceAllocation*)");
}

int MetaOrderAssignResources::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int MetaOrderAssignResources::routeFastPath(KwStream&)";
    int ok = MetaOrder::routeFastPath(s);
    // Reading goes into a fresh allocation, so nothing old shows through and an object that others
    // still hold is not overwritten. When writing, an empty one stands in for a missing one,
    // because the reader expects its fields. This comes before the test of ok, so the pointer is
    // set even after a failure.
    if (s.decoding() || _meta_resource_allocation == nullptr)
        setAllocation(new MetaResourceAllocation());
    if (!ok)
        return 0;
    return metaroute::logged(_meta_resource_allocation->routeFastPath(s), "(*_meta_resource_allocation)",
                             KWS_METAORDERASSIGNRESOURCES_ALLOCATION, fn);
}

int MetaOrderStartStep::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int MetaOrderStartStep::routeFastPath(KwStream&)";
    if (!MetaOrder::routeFastPath(s))
        return 0;
    // A stream that is neither writing nor reading counts as success here, and the dispatch time
    // is left alone.
    if (!s.encoding() && !s.decoding())
        return 1;
    return routeIntField(s, _dispatch_time, "_dispatch_time", KWS_METAORDERSTARTSTEP_DISPATCH_TIME, fn);
}

int MetaOrderScheduleMaxSubStep::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int MetaOrderScheduleMaxSubStep::routeFastPath(KwStream&)";
    // A failed base result is passed on instead of returned at once, so that routeDeltas still
    // empties the list when reading.
    int ok = MetaOrder::routeFastPath(s);
    return routeDeltas(s, _proposed_start_time_deltas, ok, "_proposed_start_time_deltas",
                       KWS_METAORDERSCHEDULEMAXSUBSTEP_START_TIME_DELTAS, fn, 1);
}

int MetaOrderSchedulingAid::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int MetaOrderSchedulingAid::routeFastPath(KwStream&)";
    if (!MetaOrder::routeFastPath(s))
        return 0;
    return routeIntField(s, _time_delta_to_prior_T_NOW, "_time_delta_to_prior_T_NOW",
                         KWS_METAORDERSCHEDULINGAID_TIME_DELTA, fn);
}

int MetaResponseMaxSubStep::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int MetaResponseMaxSubStep::routeFastPath(KwStream&)";
    if (!MetaResponse::routeFastPath(s))
        return 0;
    // Written or read in the list's fast form; any other direction fails.
    return metaroute::logged(_max_sub_steps.routeFastPath(s), "_max_sub_steps", KWS_METARESPONSEMAXSUBSTEP_MAX_SUB_STEPS, fn);
}

int MetaResponseSchedulingAid::routeFastPath(KwStream& s)
{
    static const char* const fn = "virtual int MetaResponseSchedulingAid::routeFastPath(KwStream&)";
    int ok = MetaResponse::routeFastPath(s);
    // Consume deltas travel before release deltas. No range check is asked for, so negative values
    // are accepted here, unlike in the proposed start times. If the first list fails, the second
    // is only emptied when reading.
    ok = routeDeltas(s, _resource_consume_time_deltas, ok, "_resource_consume_time_deltas",
                     KWS_METARESPONSESCHEDULINGAID_CONSUME_DELTAS, fn, 0);
    ok = routeDeltas(s, _resource_release_time_deltas, ok, "_resource_release_time_deltas",
                     KWS_METARESPONSESCHEDULINGAID_RELEASE_DELTAS, fn, 0);
    // Peers before 181 send no flags; one whose version is not known yet
    // counts as a current one, as for the lists.
    const int peer = s.peerVersion();
    // A peer at 180 stops here and _flags keeps its value, which is 0 in a new message. Peers at
    // 181, or at 0 for a version not yet known, go on to the flags.
    if (!ok || (peer > 0 && peer < 181))
        return ok;
    return routeIntField(s, _flags, "_flags", KWS_METARESPONSESCHEDULINGAID_FLAGS, fn);
}

// Ties each type code to the function that creates its class. It has to run before messages are
// read, and a new message class needs its own line here, or a reader cannot create it from its
// code.
void register_meta_allocators()
{
    ContextFactory& f = context_factory();
    f.add_context_allocator(KWT_META_RESOURCE_ALLOCATION, &MetaResourceAllocation::createNew);
    f.add_context_allocator(KWT_TASK_ALLOCATION, &TaskAllocation::createNew);
    f.add_context_allocator(KWT_TASK_NODE_ALLOCATION, &TaskNodeAllocation::createNew);
    f.add_context_allocator(KWT_META_DATA, &MetaData::createNew);
    f.add_context_allocator(KWT_META_ORDER, &MetaOrder::createNew);
    f.add_context_allocator(KWT_META_RESPONSE, &MetaResponse::createNew);
    f.add_context_allocator(KWT_META_ORDER_FOR_SCHEDULING, &MetaOrderForScheduling::createNew);
    f.add_context_allocator(KWT_META_RESPONSE_FOR_SCHEDULING, &MetaResponseForScheduling::createNew);
    f.add_context_allocator(KWT_META_ORDER_ASSIGN_RESOURCES, &MetaOrderAssignResources::createNew);
    f.add_context_allocator(KWT_META_ORDER_UNASSIGN_RESOURCES, &MetaOrderUnassignResources::createNew);
    f.add_context_allocator(KWT_META_ORDER_START_STEP, &MetaOrderStartStep::createNew);
    f.add_context_allocator(KWT_META_ORDER_SCHEDULE_MAX_SUB_STEP, &MetaOrderScheduleMaxSubStep::createNew);
    f.add_context_allocator(KWT_META_ORDER_SYNCHRONIZE, &MetaOrderSynchronize::createNew);
    f.add_context_allocator(KWT_META_ORDER_UNSYNCHRONIZE, &MetaOrderUnSynchronize::createNew);
    f.add_context_allocator(KWT_META_ORDER_SCHEDULING_AID, &MetaOrderSchedulingAid::createNew);
    f.add_context_allocator(KWT_META_RESPONSE_STEP_ARRIVED, &MetaResponseStepArrived::createNew);
    f.add_context_allocator(KWT_META_RESPONSE_MAX_SUB_STEP, &MetaResponseMaxSubStep::createNew);
    f.add_context_allocator(KWT_META_RESPONSE_SCHEDULING_AID, &MetaResponseSchedulingAid::createNew);
    f.add_context_allocator(KWT_META_RESPONSE_SYNCHRONIZE, &MetaResponseSynchronize::createNew);
}
