// cmStep: the CPU usages of its resource set taken and given back on its
// machines' affinity managers.
#include <algorithm>
#include <set>

#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/machine/node_machine_usage.h"

namespace {

// The step's distinct machines, in the order its nodes name them.
std::vector<cmMachine*> distinct_machines(cmStep& s)
{
    std::vector<cmMachine*> out;
    // Remembers which machines are already listed, so one that several node entries name is
    // returned once: entries naming A, B, A give A, B. The callers lock a machine and take or give
    // back the whole step's CPUs there, which must happen once per machine.
    std::set<cmMachine*> seen;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s.nodes.next(nc)) {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            if (cmMachine* m = dynamic_cast<cmMachine*>(a->object))
                if (seen.insert(m).second)
                    out.push_back(m);
    }
    return out;
}

}  // namespace

// Safe to repeat, because cpusCharged makes a second call return at once. Machines are locked one
// at a time, never two together.
void cmStep::takeCpus(const char* fn)
{
    if (cpusCharged)
        return;
    for (cmMachine* m : distinct_machines(*this)) {
        m->lockMachine(fn);
        if (m->stateFlags & cmMachine::STARTD_INFO_RECEIVED) {
            dprintfx(D_ALWAYS, 0, "startd already updated, decreasing resources.\n");
            m->takeCpuUsagesOf(this);
        } else if (std::find(m->unaccounted_recovery_steps_list.begin(), m->unaccounted_recovery_steps_list.end(),
                             this) == m->unaccounted_recovery_steps_list.end()) {
            // Its daemon has not reported the machine's CPUs: the first
            // report charges them.
            dprintfx(D_FULLDEBUG, 0, "Adding step %s to unaccounted_recovery_steps_list.\n", id().chars());
            // The list entry holds its own reference to the step, and giveBackCpus drops it under
            // the same tag when it erases the entry.
            get_ref("cmMachine::unaccounted_recovery_steps_list");
            m->unaccounted_recovery_steps_list.push_back(this);
        }
        m->unlockMachine(fn);
    }
    // Set even when some machines only got a list entry, so the flag means taken or waiting for a
    // report, not taken everywhere.
    cpusCharged = 1;
}

// Undoes takeCpus machine by machine. If A had reported and B had not, A gets its CPU usages back
// while B only loses its list entry, since nothing was taken there. The list is searched even when
// cpusCharged is 0; suspending changes only the wording of the log line.
void cmStep::giveBackCpus(const char* fn, bool suspending)
{
    for (cmMachine* m : distinct_machines(*this)) {
        m->lockMachine(fn);
        auto& list = m->unaccounted_recovery_steps_list;
        auto it = std::find(list.begin(), list.end(), this);
        if (it != list.end()) {
            dprintfx(D_FULLDEBUG, 0,
                     suspending ? "Removing step %s to unaccounted_recovery_steps_list.\n"
                                : "Removing step %s from unaccounted_recovery_steps_list.\n",
                     id().chars());
            list.erase(it);
            rel_ref("cmMachine::unaccounted_recovery_steps_list");
        } else if (cpusCharged) {
            m->giveBackCpuUsagesOf(this);
        }
        m->unlockMachine(fn);
    }
    // Cleared only after the loop, because the test for each machine still reads it.
    cpusCharged = 0;
}
