#include "cm/cm_machine.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"

cmMachine::cmMachine()
    : priority(0.0f), loadAvg(0.0f), cmLock(1, 0), state(7), stateFlags(0), machineNumber(-1),
      workingMaxJobsScheduled(0), scheddQueue(nullptr)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    traced_write_lock(d->machineNumberLock, "cmMachine::cmMachine()", "MachineNumber");
    machineNumber = d->nextMachineNumber;
    while (d->machinesByNumber.size() <= machineNumber)
        d->machinesByNumber.insert(nullptr);
    d->machinesByNumber[machineNumber] = this;
    d->nextMachineNumber++;
    traced_release(d->machineNumberLock, "cmMachine::cmMachine()", "MachineNumber");
}

cmMachine::cmMachine(const char* n) : cmMachine() { name = n; }

void cmMachine::cmInit(string)
{
    dprintfx(D_FULLDEBUG, 0, "Machine Number index is %d, adapter list size is %d\n", machineNumber, adapterCount());
    if (cm::thecm != nullptr)
        cm::thecm->incMachineIndex(this);
}
