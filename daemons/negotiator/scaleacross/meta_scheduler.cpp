#include "scaleacross/meta_scheduler.h"

#include "scaleacross/meta_resource_allocation.h"
#include "foundation/log/kw_debug.h"

void MetaScheduler::dprintf_MetaResourceAllocation(long long flags, MetaResourceAllocation* r, const char* prefix)
{
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    while (TaskAllocation* a = r->_task_allocations.list.next(cur))
        if (TaskNodeAllocation* t = dynamic_cast<TaskNodeAllocation*>(a))
            dprintfx((unsigned int)flags, (unsigned int)(flags >> 32), "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n",
                     prefix, t->_node_count, t->_tasks_per_node, t->_node_set_id, r->_cluster_name.chars());
}
