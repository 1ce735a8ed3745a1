// ScheddMachine: the job queue daemon's machine record, with the steps
// queued on that machine.
//
// One record stands for a machine in every step that runs there (and, for
// this daemon's own host, in the daemon's machine report), so it is
// decoded into (a start order from the negotiator, a status roll-up of the
// execution daemons) while other threads write it out (a history record,
// the job store, a start order). A decode therefore reads the record whole
// into a record of its own first and only then takes it over, under the
// record's lock held for write; an encode writes a copy taken under the
// same lock held shared. No writer of the record waits for a peer, and no
// record written out is half of one version and half of another.
#ifndef VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_MACHINE_H
#define VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_MACHINE_H

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/ui_list.h"
#include "records/machine/kw_machine.h"

class ScheddStep;

class ScheddMachine : public KwMachine {
public:
    ScheddMachine() : routeLock(1, 0) {}
    ~ScheddMachine() override {}

    int route(KwStream& s) override;

    // Runs change with the record held for write (the daemon's own step
    // counts in its machine report).
    template <class F>
    void update(F change)
    {
        routeLock.p();
        change(*this);
        routeLock.v();
    }

    UiList<ScheddStep> queuedSteps;

private:
    Semaphore routeLock;
};

#endif
