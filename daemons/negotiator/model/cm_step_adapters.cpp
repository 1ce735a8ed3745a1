// The step's adapter usages in the real amounts of the adapters that carry
// them: charged when the step's resources are charged (its start, or a
// recount of a step found running), given back when they are released.
#include "model/cm_step.h"

#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "records/job/node.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/node_machine_usage.h"

namespace {

// Each (adapter, usage) pair of the step's usages of the machine; the
// adapter is the machine's own of the usage's name (a usage decoded with
// the step names an adapter record of its own, which the pair is moved
// off; a usage charged to a record the machine no longer has is released
// there first).
template <class F>
void each_adapter_usage(cmStep& s, cmMachine& m, F f)
{
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s.nodes.next(nc)) {
        NodeMachineUsage* u = n->machineUsage(m);
        if (u == nullptr)
            continue;
        UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
        while (auto* a = u->adapterUsages.associations.next(ac)) {
            if (a->object == nullptr || a->attribute == nullptr)
                continue;
            KwAdapter* own = m.adapterNamed(a->object->adapterName());
            if (own == nullptr) {
                dprintfx(D_ALWAYS, 0, "Step %s: machine %s has no adapter %s; its usage is not counted.\n",
                         s.id().chars(), m.name.chars(), a->object->adapterName().chars());
                continue;
            }
            if (own != a->object) {
                // A charged usage's counts are on the adapter record it was
                // charged to, which a report replaced since (the adapter
                // left a report and came back): they go with that record,
                // and the machine's own is charged only from now on.
                a->object->release(a->attribute);
                own->get_ref(nullptr);
                a->object->rel_ref(nullptr);
                a->object = own;
            }
            f(*own, a->attribute);
        }
    }
}

}  // namespace

void cmStep::chargeAdapters(cmMachine& m)
{
    each_adapter_usage(*this, m, [&](KwAdapter& a, KwAdapterUsage* u) {
        a.charge(u);
        if (u->window >= 0)
            dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s has adapter %s, window: %d, exclusive: %d\n",
                     id().chars(), a.adapterName().chars(), u->window, u->exclusive);
    });
}

void cmStep::releaseAdapters(cmMachine& m)
{
    each_adapter_usage(*this, m, [&](KwAdapter& a, KwAdapterUsage* u) { a.release(u); });
}
