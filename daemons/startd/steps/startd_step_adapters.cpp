// The switch-adapter type a step uses, found among the machine's switch
// adapters once and kept.
#include "steps/startd_step.h"

#include "core/startd_machine.h"
#include "foundation/log/kw_debug.h"
#include "records/job/switch_table.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/switch_adapter_back_end.h"

int StartdStep::adapterType()
{
    static const char* const fn = "int StartdStep::adapterType()";
    if (_adapter_type != -1) {
        dprintfx(0x800000, 0, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
        return _adapter_type;
    }
    dprintfx(0x800000, 0, "%s: Determining _adapter_type.\n", fn);
    KwMachine* m = Step::localMachine != nullptr ? Step::localMachine() : nullptr;
    if (m != nullptr) {
        StartdMachine* sm = dynamic_cast<StartdMachine*>(m);
        SimpleVector<KwSwitchAdapter*> adapters(0, 5);
        if (sm != nullptr)
            sm->machineLock.pr();
        m->getSwitchAdapters(adapters);
        UiList<KwSwitchTable>::cursor_t tc = nullptr;
        for (KwSwitchTable* t = switchTables.next(tc); t != nullptr; t = switchTables.next(tc)) {
            unsigned long long network = t->networkId();
            for (int i = 0; i < adapters.size(); ++i) {
                KwSwitchAdapter* a = adapters[i];
                if (a->networkId == network && t->hasLid(a->lid)) {
                    _adapter_type = SwitchAdapterBackEnd::get().adapterType(*a);
                    _adapter_of_type = a;
                }
            }
        }
        if (sm != nullptr)
            sm->machineLock.v();
    }
    dprintfx(0x800000, 0, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
    return _adapter_type;
}
