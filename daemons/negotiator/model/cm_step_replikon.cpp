// The network identity a parallel step checkpointed through the checkpoint
// product carries from its start: the partition manager's host, adapter
// and physical network, and the primary adapter of every machine of the
// step. The start order takes it to the job queue daemon, which asks for
// the step's virtual addresses with it, and on to the helper that starts
// the step under the product.
#include "model/cm_step.h"

#include "model/cm_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/attributed_list.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/primary_adapter.h"

namespace {

// The machine's primary adapter, read under the machine's lock (shared):
// an execution daemon's report replaces the adapters under it.
int primary_adapter(KwMachine* m, string& address, string& netmask)
{
    cmMachine* locked = dynamic_cast<cmMachine*>(m);
    if (locked != nullptr)
        locked->cmLock.pr();
    int rc = getPrimaryAdapterInfo(m, address, netmask);
    if (locked != nullptr)
        locked->cmLock.v();
    return rc;
}

}  // namespace

int cmStep::replikonAddVimbrePmdAdapterInfo()
{
    static const char* const fn = "int cmStep::replikonAddVimbrePmdAdapterInfo()";
    StepVars* v = stepVars();
    if (v == nullptr || v->checkpoint == StepVars::CHECKPOINT_NO || mode != Step::PARALLEL ||
        !(v->flags & StepVars::REPLIKON))
        return 0;

    string host, address, netmask;
    Job* j = job();
    if (j != nullptr && j->isInteractive()) {
        // The partition manager runs where the job was submitted.
        host = j->submitHost();
        Machine* m = Machine::find_machine(host.chars());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "Cannot find machine %s.\n", host.chars());
            return -1;
        }
        int rc = primary_adapter(dynamic_cast<KwMachine*>(m), address, netmask);
        m->rel_ref(fn);
        if (rc != 0)
            return -1;
    } else {
        UiList<Node>::cursor_t nc = nullptr;
        Node* first = nodes.next(nc);
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        auto* a = first != nullptr ? first->machineList().associations.next(mc) : nullptr;
        if (a == nullptr || a->object == nullptr)
            return -1;
        host = a->object->name;
        if (primary_adapter(a->object, address, netmask) != 0)
            return -1;
    }
    // The parallel environment runs on the partition manager's host: the
    // execution daemons give the master's virtual address to that machine.
    pmdHostName = host;
    peHost = host;
    pmdAdapterAddress = address;
    pmdNetmask = netmask;

    // Without both halves, or with a netmask that is none, the network is
    // the cluster's default; this configuration names none, so the step
    // goes without one.
    string physnet;
    if (address.empty() || netmask.empty() || EvaluateAdapterPhysnet(address, netmask, physnet) != 0)
        physnet = "";
    pmdPhysnet = physnet;
    physicalNetwork = physnet;

    UiList<Node>::cursor_t nc = nullptr;
    for (int i = 0; i < nodeCount(); i++) {
        Node* n = nodes.next(nc);
        if (n == nullptr)
            return -1;
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        for (int k = 0; k < n->machineCount(); k++) {
            auto* a = n->machineList().associations.next(mc);
            if (a == nullptr || a->object == nullptr || a->attribute == nullptr)
                return -1;
            string usageAddress, usageNetmask;
            if (primary_adapter(a->object, usageAddress, usageNetmask) != 0)
                return -1;
            a->attribute->address = usageAddress;
            a->attribute->netmask = usageNetmask;
        }
    }
    return 0;
}
