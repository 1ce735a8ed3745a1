// ScheddMachine: the job queue daemon's machine record, with the steps
// queued on that machine.
//
// The daemon keeps one record per host (the machine registry's, made by
// KvDaemon::allocateMachine), and every step whose status on the host is one
// of the queued codes is filed on it (ScheddStep's filing): a purge of the
// host finds there the steps it has to vacate. Each entry of queuedSteps
// holds one step reference; a step filed twice is there twice. The list has
// a lock of its own, taken after a step's lock and holding nothing under it.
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

#include <functional>
#include <mutex>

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

    // Files the step on this machine: takes a step reference and appends
    // it to queuedSteps.
    void enqueueStep(ScheddStep* ss);
    // Takes the first entry of the step off queuedSteps and lets go of its
    // reference: 1; 0 when the step was not filed here.
    int dequeueStep(ScheddStep* ss);
    // Calls f for every filed step, in filing order, under the list's lock:
    // f takes no lock (a caller that has work to do for the steps gathers
    // referenced steps here and does it afterwards).
    void scanQueuedSteps(const std::function<void(ScheddStep*)>& f);
    // The entries of the step on this machine (every step: nullptr).
    int queuedCount(const ScheddStep* ss = nullptr);

private:
    Semaphore routeLock;
    std::mutex queuedStepsLock;
    UiList<ScheddStep> queuedSteps;
};

#endif
