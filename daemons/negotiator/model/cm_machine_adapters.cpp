// The machine's side of adapter accounting: its switch adapters' usable
// windows, an adapter found by name, the start of a cycle's plan, and its
// adapters made current after a report, with the fabrics they are on.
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
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = adapterList.next(cur))
        a->set_config_count(KwConfig::global_config_count);
    SimpleVector<KwSwitchAdapter*> switches;
    getSwitchAdapters(switches);
    KwCluster* cluster = KwConfig::this_cluster;
    for (int i = 0; i < switches.size(); i++) {
        switches[i]->set_config_count(KwConfig::global_config_count);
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
