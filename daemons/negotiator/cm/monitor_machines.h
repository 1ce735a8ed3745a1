// Machine monitoring. The MonitorMachines timer runs cm::monitor_machines
// once per machine update interval: a pass declares down the machines not
// heard from for longer than one interval, puts those that ran steps on
// the machine-down list, and on the next pass tells the job queue daemon
// of every step still running on such a machine that the machine may be
// down (MachineDownCommand). The same pass asks an execution daemon whose
// initiators do not add up to verify its jobs (VerifyJobsOutboundTransaction),
// one request every second pass.
//
// A notice for a step whose job queue daemon is down is kept
// (MachineDownNotices) and sent once that daemon is up again and has been
// reset, unless the step no longer runs as it did then; so a step never
// stays Running on a dead machine because its daemon was away.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_MONITOR_MACHINES_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_MONITOR_MACHINES_H

#include <map>
#include <mutex>
#include <vector>

#include "foundation/concurrency/interval_timer.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class cmStep;
class cmMachine;

class MonitorMachines : public IntervalTimer {
public:
    ~MonitorMachines() override;
    // One pass of cm::thecm->monitor_machines with the interval in seconds.
    void IntervalAction() override;
};

// Machine-down notices kept for steps whose job queue daemon could not be
// told. Each holds a reference on its step, the step's dispatch time when
// the notice was made and the machine names. Its own lock is innermost:
// nothing is called while it is held.
class MachineDownNotices {
public:
    struct Notice {
        cmStep* step;
        int dispatchTime;
        Vector<string> names;
    };
    MachineDownNotices() {}
    ~MachineDownNotices();
    MachineDownNotices(const MachineDownNotices&) = delete;
    MachineDownNotices& operator=(const MachineDownNotices&) = delete;

    // Keeps a notice for the step naming the machines; a notice kept for
    // the same step already gets the names it lacks.
    void keep(cmStep* s, const Vector<string>& names);
    // Takes every kept notice out (the caller owns their references).
    std::vector<Notice> takeAll();
    int size();

private:
    std::mutex lock;
    std::vector<Notice> notices;
};

// Logs that the step's job queue daemon (on the host named, "" when
// unknown) is down and keeps the notice naming the machines until it is
// up again.
void keep_notice_while_down(MachineDownNotices& kept, cmStep* s, const char* scheddHost,
                            const Vector<string>& names);

// The steps in state Running or Vacate Pending on each machine (any
// machine of any of their nodes), in step identifier order, each with a
// reference that the index gives back when it goes. Built from the step
// index under each step's read lock; the caller holds no machine lock.
class RunningStepIndex {
public:
    RunningStepIndex() {}
    ~RunningStepIndex();
    RunningStepIndex(const RunningStepIndex&) = delete;
    RunningStepIndex& operator=(const RunningStepIndex&) = delete;
    void build();
    const std::vector<cmStep*>& of(cmMachine* m) const;
    int has(cmMachine* m) const { return !of(m).empty(); }

private:
    std::map<cmMachine*, std::vector<cmStep*>> steps;
};

#endif
