// The check of an external scheduler's start description.
#include <strings.h>

#include <set>

#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "records/machine/kw_adapter.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "trans/negotiator_cmd.h"
#include "usercmd/start_command.h"

namespace {

// Checks that the machine, device, protocol and subsystem lists of a start description fit the
// step and each other, without changing them. The machine list has one entry per task and the
// devices are read in equal groups, one per entry, so position ties the lists together.
// verifyUsage compares the list size with the step's nodes, then looks at machine order and
// adapters, and last at the protocols. The first mismatch ends the check with a negative code.
const char* const kVerify =
    "int StartCommand::verifyUsage(cmStep*, Vector<cmMachine*>*, Vector<string>&, Vector<string>&, Vector<string>&)";

// The values index both names in slot_of and the slots array in verifyUsage. A new protocol needs
// an enumerator before SLOTS and its name at the same position; a missing name would leave a null
// pointer for strcasecmp.
enum Slot { MPI = 0, ZOMA, MPI_ZOMA, PVM, SLOTS };

int slot_of(const char* protocol)
{
    static const char* const names[SLOTS] = {"MPI", "ZOMA", "MPI_ZOMA", "PVM"};
    for (int i = 0; i < SLOTS; i++)
        if (strcasecmp(protocol, names[i]) == 0)
            return i;
    return -1;
}

const char* name_of(cmMachine* m) { return m != nullptr ? m->name.chars() : ""; }

// Whether the machine has an adapter of that name (its own or its
// interface's).
int has_adapter(cmMachine* m, const string& device)
{
    if (m == nullptr)
        return 0;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = m->adapters().next(cur))
        if (a->adapterName() == device || a->interfaceName == device)
            return 1;
    return 0;
}

// The devices of entry k (w_a of them) on its machine.
int adapters_found(cmMachine* m, Vector<string>& devices, int k, int wa)
{
    // With wa at 3, entry 2 owns devices 6 to 8. When wa is 0 the range is empty and the entry
    // passes.
    for (int i = k * wa; i < (k + 1) * wa && i < devices.size(); i++)
        if (!has_adapter(m, devices[i])) {
            dprintfx(D_ALWAYS, 0, "Adapter %s could not be found for machine %s\n", devices[i].chars(), name_of(m));
            return 0;
        }
    return 1;
}

}  // namespace

int StartCommand::verifyUsage(cmStep* s, Vector<cmMachine*>* list, Vector<string>& devices, Vector<string>& protocols,
                              Vector<string>& subsystems)
{
    Vector<cmMachine*>& machines = *list;
    const int m = machines.size();
    // Devices per machine entry: 8 devices over 4 entries give 2. An empty machine list must not
    // reach the division.
    const int wa = m > 0 ? devices.size() / m : 0;
    int minTasks = 0, maxTasks = 0, minInstances = 0, maxInstances = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n != nullptr; n = s->nodes.next(nc)) {
        const int per = n->initiatorCount(0);
        // A node with 2 to 3 instances and 4 initiators each allows 8 to 12 tasks; the ranges of
        // the nodes add up.
        minTasks += n->minInstances * per;
        maxTasks += n->maxInstances * per;
        minInstances += n->minInstances;
        maxInstances += n->maxInstances;
    }
    if (m < minTasks || m > maxTasks) {
        dprintfx(D_FULLDEBUG, 0, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", kVerify, minTasks, m, maxTasks);
        return -13;
    }
    StepVars* v = s->stepVars();
    // Missing step variables count as unspecified. An unlimited distribution enters neither branch
    // below and goes straight to the protocols.
    const int distribution = v != nullptr ? v->blocking : StepVars::BLOCKING_UNSPECIFIED;
    if (distribution == StepVars::BLOCKING_UNSPECIFIED) {
        std::set<cmMachine*> seen;
        for (int k = 0; k < m; k++) {
            // A machine may come back only directly after itself: A, A, B, B passes, while A, A,
            // B, A fails at the last entry with -15.
            if (k > 0 && machines[k] != machines[k - 1] && seen.count(machines[k])) {
                dprintfx(D_FULLDEBUG, 0, "%s: Out of order node %s (follows %s)\n", kVerify, name_of(machines[k]),
                         name_of(machines[k - 1]));
                return -15;
            }
            seen.insert(machines[k]);
        }
        const int distinct = static_cast<int>(seen.size());
        if (distinct < minInstances || distinct > maxInstances) {
            dprintfx(D_FULLDEBUG, 0, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", kVerify,
                     minInstances, distinct, maxInstances);
            return -13;
        }
        // Deals the entries out to node instances: each takes the next run of per entries, and
        // earlier nodes fill up to maxInstances before later ones get any. With per at 2, A, A, B,
        // B serves two instances, while A, B fails at the second entry with -13.
        int k = 0;
        cmMachine* previous = nullptr;
        nc = nullptr;
        for (Node* n = s->nodes.next(nc); n != nullptr && k < m; n = s->nodes.next(nc)) {
            const int per = n->initiatorCount(0);
            for (int inst = 0; inst < n->maxInstances && k < m; inst++) {
                cmMachine* first = machines[k];
                // Neighbouring instances need different machines, across node borders too, as
                // previous is not reset between nodes.
                if (previous != nullptr && first == previous) {
                    dprintfx(D_FULLDEBUG, 0, "%s: Machine %s assigned to node after  %s\n", kVerify, name_of(first),
                             name_of(previous));
                    return -13;
                }
                for (int t = 0; t < per && k < m; t++, k++) {
                    if (machines[k] != first) {
                        dprintfx(D_FULLDEBUG, 0, "%s: Found Machine %s instead of %d occurances of %s\n", kVerify,
                                 name_of(machines[k]), per, name_of(first));
                        return -13;
                    }
                    if (!adapters_found(machines[k], devices, k, wa))
                        return -21;
                }
                previous = first;
            }
        }
    } else if (distribution != StepVars::BLOCKING_UNLIMITED) {
        // A missing or non-positive factor counts as 1. Groups here are factor entries long,
        // whatever the node's initiator count: with 3, the list A, A, B fails at its third entry.
        const int factor = v != nullptr && v->blockingFactor > 0 ? v->blockingFactor : 1;
        int k = 0;
        nc = nullptr;
        for (Node* n = s->nodes.next(nc); n != nullptr && k < m; n = s->nodes.next(nc))
            for (int inst = 0; inst < n->maxInstances && k < m; inst++) {
                cmMachine* first = machines[k];
                for (int t = 0; t < factor && k < m; t++, k++) {
                    if (machines[k] != first) {
                        dprintfx(D_FULLDEBUG, 0, "%s: Found Machine %s instead of %d occurances of %s\n", kVerify,
                                 name_of(machines[k]), factor, name_of(first));
                        return -13;
                    }
                    if (!adapters_found(machines[k], devices, k, wa))
                        return -21;
                }
            }
    }
    if (protocols.size() == 0) {
        dprintfx(D_ALWAYS, 0, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", kVerify);
        return 0;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: Protocols = %d, Machines = %d\n", kVerify, protocols.size(), m);
    // Without devices there is nothing to pair the protocols with (and
    // nothing to divide by).
    if (wa == 0 || protocols.size() % wa != 0)
        return -22;
    // The first task's wa protocols are the pattern for the other tasks. With wa at 2, j at 5 is
    // window 1 of task 2 and is compared with protocols[1].
    for (int j = wa; j < protocols.size(); j++)
        if (strcasecmp(protocols[j].chars(), protocols[j % wa].chars()) != 0) {
            dprintfx(D_ALWAYS, 0, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", j % wa,
                     j / wa, protocols[j].chars(), protocols[j % wa].chars());
            return -1;
        }
    string slots[SLOTS];
    for (int j = 0; j < protocols.size(); j++) {
        const int slot = slot_of(protocols[j].chars());
        if (slot < 0)
            return -24;
        const string sub = j < subsystems.size() ? subsystems[j] : string("");
        // An empty slot takes the entry's subsystem, and later entries of that protocol must agree
        // with it. MPI on US and then on IP gives -23, while MPI on US beside ZOMA on IP gets
        // through this loop.
        if (slots[slot].empty())
            slots[slot] = sub;
        else if (strcasecmp(slots[slot].chars(), sub.chars()) != 0) {
            dprintfx(D_ALWAYS, 0, "The protocol for %s communication is specified as both IP and User\n",
                     protocols[j].chars());
            return -23;
        }
    }
    // A non-empty slot is what marks a protocol as in use. MPI and ZOMA may go together; the other
    // two stand alone.
    if (!slots[MPI_ZOMA].empty() && (!slots[MPI].empty() || !slots[ZOMA].empty() || !slots[PVM].empty())) {
        dprintfx(D_ALWAYS, 0, "MPI_ZOMA cannot be specified with any other protocol\n");
        return -25;
    }
    if (!slots[PVM].empty() && (!slots[MPI].empty() || !slots[ZOMA].empty() || !slots[MPI_ZOMA].empty())) {
        dprintfx(D_ALWAYS, 0, "PVM cannot be specified with any other protocol\n");
        return -25;
    }
    // Comes last, so a conflict between protocols is reported ahead of an unknown subsystem name.
    for (const string& sub : slots)
        if (!sub.empty() && strcasecmp(sub.chars(), "US") != 0 && strcasecmp(sub.chars(), "IP") != 0) {
            dprintfx(D_ALWAYS, 0, "%s is an unrecognized protocol\n", sub.chars());
            return -26;
        }
    dprintfx(D_FULLDEBUG, 0, "%s successful\n", kVerify);
    return 0;
}
