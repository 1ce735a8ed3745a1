// The machine's side of adapter accounting: its switch adapters' usable
// windows, an adapter found by name, the start of a cycle's plan, its
// adapters made current after a report (each multi-chip module given its
// own), with the fabrics they are on, and the adapter affinity usages a
// module's adapters can give a step.
#include "model/cm_machine.h"

#include "foundation/log/kw_debug.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"

void cmMachine::cacheUsableWindows(int space)
{
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur))
        if (a->isType(KWT_SWITCH_ADAPTER) || a->isType(KWT_ADAPTER_MANAGER))
            a->cacheUsableWindows(space);
}

int cmMachine::checkAffinityAdapterUsage(AdapterReq* r, int wanted, std::vector<KwAdapterUsage*>& usages,
                                         const std::list<KwSwitchAdapter*>& adapters, int when) const
{
    if (r == nullptr || adapters.empty())
        return 0;
    int total = 0;
    for (KwSwitchAdapter* a : adapters) {
        total += a->check_affinity_usage(*r, wanted, usages, when, 1);
        if (total >= wanted)
            break;
    }
    return total;
}

KwAdapter* cmMachine::adapterNamed(const string& n)
{
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur)) {
        if (a->adapterName() == n)
            return a;
        if (KwAdapterManager* m = dynamic_cast<KwAdapterManager*>(a))
            if (KwSwitchAdapter* member = m->memberNamed(n))
                return member;
    }
    return nullptr;
}

void cmMachine::resetAdapterPlans()
{
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur))
        a->resetVirtual(0);
}

void cmMachine::initAdapters()
{
    makeAdaptersCurrent();
    SimpleVector<KwSwitchAdapter*> switches;
    getSwitchAdapters(switches);
    KwCluster* cluster = KwConfig::this_cluster;
    for (int i = 0; i < switches.size(); i++) {
        const int usable = switches[i]->usableWindows();
        if (usable != switches[i]->windowIds.size())
            dprintfx(D_ALWAYS, 0,
                     "Machine %s: adapter %s reports %d window ids of which %d are negative or repeated; they are not used.\n",
                     name.chars(), switches[i]->adapterName().chars(), switches[i]->windowIds.size(),
                     switches[i]->windowIds.size() - usable);
        if (cluster != nullptr && switches[i]->ready && switches[i]->networkId != 0)
            cluster->addNetworkId(switches[i]->networkId);
    }
}
