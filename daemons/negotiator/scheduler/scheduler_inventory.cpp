// The inventories the scheduler writes to the log at the start of a cycle:
// consumable resources of the cluster and of each machine, each machine's
// adapters and the free machines and initiators of each class. They only
// read what they print.
#include "scheduler/scheduler.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"

namespace {

// The inventories test this pair before they walk a list, and the CONS lines are written under the
// same pair. Keep the two uses together: a guard on other flags would either walk for nothing or
// hide lines that were asked for.
const unsigned int kConsLow = D_FULLDEBUG;
const unsigned int kConsHigh = D_RESOURCE_HI;

// Without a cluster record this is false, so a machine's resources are then printed as not
// scheduled by.
bool scheduled_by(const KwCluster* c, const string& name) { return c != nullptr && c->schedulesBy(name.chars()); }

// Writes one resource. The two callers measure use differently and pass it in: the cluster gives
// the current amount, a machine its get_max_used().
void consumable_line(const KwResource* r, unsigned long long used)
{
    const char* marker = scheduled_by(KwConfig::this_cluster, r->name) ? " " : "(NOT scheduling by)";
    // The amounts are unsigned, so use above the total must not be subtracted. Total 8 with 3 used
    // prints avail=5; total 8 with 10 used prints avail=0 instead of a huge wrapped figure.
    unsigned long long avail = used <= r->total ? r->total - used : 0;
    dprintfx(kConsLow, kConsHigh, "CONS| \t%s:  avail=%llu, total=%llu %s\n", r->name.chars(), avail, r->total,
             marker);
    if (used == 0)
        return;
    string text;
    r->usageString(text);
    const char* t = text.chars();
    int n = strlenx(t);
    // The usage text may or may not end its own line, so the format adds a newline just when there
    // is none. The test of n comes first because an empty text has no last character to look at.
    dprintfx(kConsLow, kConsHigh, n > 0 && t[n - 1] == '\n' ? "CONS| %s" : "CONS| %s\n", t);
}

}  // namespace

void Scheduler::consumableResourceInventoryForCluster()
{
    if (!dprintf_flag_is_set(kConsLow, kConsHigh))
        return;
    dprintfx(kConsLow, kConsHigh, "CONS| Consumable Resource inventory for cluster:\n");
    KwCluster* c = KwConfig::this_cluster;
    // The heading is already out by now, so a cluster that is not set up shows as a heading with
    // nothing under it.
    if (c == nullptr)
        return;
    UiList<KwResource>::cursor_t cur = nullptr;
    for (KwResource* r = c->getFirstResource(cur); r != nullptr; r = c->getNextResource(cur))
        consumable_line(r, r->current().getReal());
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine* m)
{
    if (!dprintf_flag_is_set(kConsLow, kConsHigh))
        return;
    dprintfx(kConsLow, kConsHigh, "CONS| Consumable Resource inventory for machine %s: \n", m->name.chars());
    UiList<KwResource>::cursor_t cur = nullptr;
    for (KwResource* r = m->getFirstResource(cur); r != nullptr; r = m->getNextResource(cur))
        consumable_line(r, r->get_max_used());
}

void Scheduler::printResourceInventoryForCluster()
{
    if (!dprintf_flag_is_set(D_FULLDEBUG | D_NEGOTIATE, D_RESOURCE_HI))
        return;
    consumableResourceInventoryForCluster();
    dprintfx(D_ALWAYS, 0, "KW: Resource inventory: \n");
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    static const char* const fn = "static void Scheduler::printResourceInventoryForCluster()";
    // The lock is held over the whole walk because the loop goes through the map's entries and the
    // class records behind them. The return for a null cm comes before it, so no path leaves with
    // the lock held.
    traced_write_lock(d->classpathLock, fn, "classpath");
    for (auto& c : d->classpath)
        dprintfx(D_NEGOTIATE, 0, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c.first.c_str(),
                 c.second->num_node_avail.getReal(), c.second->num_init_avail.getReal());
    traced_release(d->classpathLock, fn, "classpath");
}

void Scheduler::printResourceInventoryForMachine(cmMachine* m)
{
    if (!dprintf_flag_is_set(D_FULLDEBUG | D_ADAPTER, D_RESOURCE_HI))
        return;
    if (m->adapterCount() > 0) {
        const unsigned int adp = D_FULLDEBUG | D_ADAPTER;
        dprintfx(adp, 0, "adapter list size is %d\n", m->adapterCount());
        UiList<KwAdapter>::cursor_t cur = nullptr;
        while (KwAdapter* a = m->adapters().next(cur)) {
            // Beside the use count (x): the adapter's exclusive uses, those
            // of not-shared requirements. The adapter's current flag is its
            // operational state as last reported.
            const int x = a->exclusive_use.getReal();
            KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a);
            // Windows and memory exist only on the derived type, so the cast must succeed before
            // sw is used. An adapter that also answers to KWT_IB_SWITCH_ADAPTER_144 gets the short
            // line, without those two figures.
            if (sw != nullptr && a->isType(KWT_SWITCH_ADAPTER) && a->isType(KWT_IB_SWITCH_ADAPTER_144) != 1)
                dprintfx(adp, 0,
                         "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                         a->adapterName().chars(), a->networkType().chars(), a->useCount(), x, a->opState,
                         sw->windowIds.size(), a->memory);
            else
                dprintfx(adp, 0, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                         a->adapterName().chars(), a->networkType().chars(), a->useCount(), x, a->opState);
        }
    }
    // Outside the adapter test, so a machine with no adapters still has its consumables listed.
    consumableResourceInventoryForMachine(m);
}
