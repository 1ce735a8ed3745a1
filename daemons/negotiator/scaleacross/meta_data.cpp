#include "scaleacross/meta_data.h"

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
