// The machine's switch adapters before each update: every switch adapter
// is refreshed from its adapter, and the adapter list is marked changed
// when anything the scheduling side reads of one changed.
#include "core/startd_machine.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_specification.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/switch_adapter_back_end.h"

namespace {

// What the central manager schedules by of one switch adapter.
struct _old {
    unsigned long long networkId = 0;
    int lid = 0;
    int windowCount = 0;
    int ready = 0;
    unsigned long long memory = 0;
    SimpleVector<int> windows{0, 5};

    explicit _old(const KwSwitchAdapter& a)
        : networkId(a.networkId), lid(a.lid), windowCount(a.windowCount), ready(a.ready), memory(a.memory)
    {
        for (int i = 0; i < a.windowIds.size(); ++i)
            windows.insert(a.windowIds[i]);
    }
    ~_old() { windows.clear(); }

    // Element by element: the same windows in another order differ.
    bool differs(const KwSwitchAdapter& a) const
    {
        if (a.networkId != networkId || a.lid != lid || a.windowCount != windowCount || a.ready != ready ||
            a.memory != memory || a.windowIds.size() != windows.size())
            return true;
        for (int i = 0; i < windows.size(); ++i)
            if (a.windowIds[i] != windows[i])
                return true;
        return false;
    }
};

}  // namespace

void StartdMachine::evaluateSwitch()
{
    static const char* const fn = "void StartdMachine::evaluateSwitch()";
    UiList<KwAdapter>::cursor_t cur = nullptr;
    for (KwAdapter* a = adapters().next(cur); a != nullptr; a = adapters().next(cur)) {
        if (!a->isType(KWT_SWITCH_ADAPTER))
            continue;
        KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a);
        if (sw == nullptr)
            continue;
        _old before(*sw);
        string err;
        if (SwitchAdapterBackEnd::get().refresh(*sw, err) == 0) {
            if (before.differs(*sw))
                setChangebit(KWS_MACHINE_ADAPTERS);
        } else {
            dprintfx(D_ALWAYS, 0, "%s\n", err.chars());
        }
        dprintfx(0x20000, 0, "%s: (%p) %s\n", fn, static_cast<void*>(sw), sw->adapterName().chars());
    }
}
