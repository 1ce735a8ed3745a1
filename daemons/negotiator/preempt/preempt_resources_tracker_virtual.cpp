#include "preempt/preempt_resources_tracker.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "scheduler/scheduler.h"

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& vs)
{
    static const char* const fn = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
    dprintfx(0, D_PERF_DETAIL_HI, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        // The users' steps and tasks are counted afresh each cycle in the
        // scheduler's usage table, which keeps no planning spaces.
        for (auto& g : d->GroupList) {
            g.second->steps_running.resetVirtual(vs);
            g.second->cur_total_tasks.resetVirtual(vs);
        }
        for (auto& c : d->classpath) {
            c.second->num_init_avail.resetVirtual(vs);
            c.second->num_node_avail.resetVirtual(vs);
        }
        for (int i = 0; i < d->machinesByNumber.size(); i++) {
            cmMachine* m = d->machinesByNumber[i];
            if (m == nullptr)
                continue;
            m->lockMachine(fn);
            m->steps_running.resetVirtual(vs);
            m->tasks_running.resetVirtual(vs);
            m->dstg_tasks_running.resetVirtual(vs);
            m->exclusive_use.resetVirtual(vs);
            m->steps_scheduled.resetVirtual(vs);
            m->reservation_occupancy.resetVirtual(vs);
            for (auto& r : m->runclasses)
                r.second.count.resetVirtual(vs);
            UiList<KwResource>::cursor_t rc = nullptr;
            for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc))
                r->current().resetVirtual(vs);
            UiList<KwAdapter>::cursor_t ac = nullptr;
            while (KwAdapter* a = m->adapters().next(ac))
                a->use_count.resetVirtual(vs);
            m->unlockMachine(fn);
        }
        if (d->scheduler != nullptr)
            d->scheduler->idle_machines.resetVirtual(vs);
    }
    if (KwCluster* c = KwConfig::this_cluster) {
        UiList<KwResource>::cursor_t rc = nullptr;
        while (KwResource* r = c->floatingResources().next(rc))
            r->current().resetVirtual(vs);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}
