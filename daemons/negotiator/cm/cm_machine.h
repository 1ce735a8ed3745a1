// The negotiator's machine record: what the daemon frame reads of a
// machine (its priority, load average, lock, state flags and job queue
// daemon state) added to the shared machine record. The machine model
// proper comes with the scheduling subsystem.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_CM_MACHINE_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_CM_MACHINE_H

#include "records/machine/kw_machine.h"
#include "foundation/concurrency/semaphore.h"

class MachineQueue;

class cmMachine : public KwMachine {
public:
    // Machine state flags.
    enum { MASTER_NODE_EXCLUSIVE = 0x400 };

    // Takes the daemon's next machine number (under its "MachineNumber"
    // lock) and stores itself in the daemon's machines by number.
    cmMachine();
    explicit cmMachine(const char* n);
    const char* type_name() const override { return "cmMachine"; }

    // Per-machine set-up from the configuration for the machine of that
    // name: logs its number and adapter count and lets the scheduler know
    // the machine. Called with the machine's cm_machine lock held.
    void cmInit(string name);

    float priority;
    float loadAvg;
    Semaphore cmLock;            // "cm_machine"
    int state;                   // job queue daemon: 0 available, 7 down
    int stateFlags;              // machine state flags
    int machineNumber;
    int workingMaxJobsScheduled; // the negotiator's copy of max_jobs_scheduled
    MachineQueue* scheddQueue;   // orders to the job queue daemon on it
};

int machine_prio_compare(void* a, void* b);

#endif
