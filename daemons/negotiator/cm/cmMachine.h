// The negotiator's machine record: what the daemon frame reads of a
// machine (its priority, load average, lock and job queue daemon state)
// added to the shared machine record. The machine model proper comes with
// the scheduling subsystem.
#ifndef VORAX_CM_MACHINE_H
#define VORAX_CM_MACHINE_H

#include "kw_machine.h"
#include "semaphore.h"

class MachineQueue;

class cmMachine : public KwMachine {
public:
    cmMachine() : priority(0.0f), loadAvg(0.0f), cmLock(1, 0), state(7), machineNumber(-1), scheddQueue(nullptr) {}
    explicit cmMachine(const char* n) : cmMachine() { name = n; }
    const char* type_name() const override { return "cmMachine"; }

    float priority;
    float loadAvg;
    Semaphore cmLock;   // "cm_machine"
    int state;          // job queue daemon: 0 available, 7 down
    int machineNumber;
    MachineQueue* scheddQueue;   // orders to the job queue daemon on it
};

int machine_prio_compare(void* a, void* b);

#endif
