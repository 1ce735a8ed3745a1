// The step's adapter usages in the real amounts of the adapters that carry
// them: charged when the step's resources are charged (its start, or a
// recount of a step found running), given back when they are released or
// a suspension gives them back, and taken again, each with its own
// window, when the suspended step resumes.
#include "model/cm_step.h"

#include <algorithm>
#include <vector>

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

int cmStep::restoreAdapters()
{
    static const char* const fn = "int cmStep::restoreAdapters()";
    if (!adaptersReleased)
        return 0;
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    machineTasks(machines, tasks);
    std::vector<cmMachine*> done;
    struct Taken {
        cmMachine* machine;
        KwAdapter* adapter;
        KwAdapterUsage* usage;
    };
    std::vector<Taken> taken;
    int rc = 0;
    for (int i = 0; i < machines.size() && rc == 0; i++) {
        cmMachine* m = machines[i];
        if (std::find(done.begin(), done.end(), m) != done.end())
            continue;
        done.push_back(m);
        m->lockMachine(fn);
        each_adapter_usage(*this, *m, [&](KwAdapter& a, KwAdapterUsage* u) {
            if (rc != 0 || u->charged)
                return;
            if (!a.restoreWindows(u)) {
                dprintfx(D_ALWAYS, 0,
                         "Step %s: adapter %s on machine %s cannot take back window %d of the step; it stays "
                         "preempted.\n",
                         id().chars(), a.adapterName().chars(), m->name.chars(), u->window);
                rc = -1;
                return;
            }
            taken.push_back(Taken{m, &a, u});
            if (u->window >= 0)
                dprintfx(D_NEGOTIATE, 0, "StartCommand::reassign_step: step %s has adapter %s, window: %d, exclusive: %d\n",
                         id().chars(), a.adapterName().chars(), u->window, u->exclusive);
        });
        m->unlockMachine(fn);
    }
    if (rc == 0) {
        adaptersReleased = 0;
        return 0;
    }
    // Nothing stays taken: the machines are locked again, one at a time.
    for (cmMachine* m : done) {
        m->lockMachine(fn);
        for (const Taken& t : taken)
            if (t.machine == m)
                t.adapter->release(t.usage);
        m->unlockMachine(fn);
    }
    return -1;
}
