// The scheduler object of the negotiator: the policy that the negotiation
// cycle asks to dispatch. The API scheduler (kind 2) dispatches nothing:
// an outside program makes the decisions. The backfill scheduler (Hard,
// kind 1) places each waiting step, in dispatch order, node by node on
// the machines of the server path (MACHPRIO order) that offer free
// initiators of the step's class, charges the machines and starts the
// step. The hold-and-defer policy (HoldandDefer, kind 0) is not available
// in this release; its object says so once and dispatches nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_SCHEDULER_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_SCHEDULER_H

#include <vector>

#include "foundation/containers/kw_string.h"

class cmMachine;
class cmJob;
class cmStep;

class Scheduler {
public:
    enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };
    Scheduler(int kind, int bitmapLength) : kind(kind), bitmapLength(bitmapLength) {}
    virtual ~Scheduler() {}
    virtual void addMachine(int number, cmMachine& m) { (void)number; (void)m; }
    virtual void scheduler_init() {}
    virtual void do_dispatching() = 0;
    // Merges the jobs received from job queue daemons into the queues;
    // each job goes to out, or its list reference is released.
    void processNewJobs(std::vector<cmJob*>* out);
    // Files a running step in the hard wall-clock queue (when it has a
    // limit), takes any other step out of it.
    void manage_wallclockqueue(cmStep* s);
    const char* kindName() const;
    // Whether the machine may be used for the step at all: the sharing of
    // its nodes, its START expression, START_CLASS (backfill), memory
    // against the image size, disk, an earlier rejection, then the adapters.
    // 0 usable, -1 not, 1 only an "sn_single" adapter requirement failed.
    // Each refusal adds its text to reasons once. The caller holds the
    // machine lock.
    int check_machine(cmStep* s, cmMachine* m, bool reusable, string& reasons);

    int kind;
    int bitmapLength;
};

class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(API, 32) {}
    void do_dispatching() override {}
};

class Hard : public Scheduler {
public:
    Hard() : Scheduler(BACKFILL, 32), cycles(0), cycleTimeLimit(0) {}
    void do_dispatching() override;
    // 1 once the cycle's deadline (0: none) has passed, with the line
    // naming the queue left unexamined.
    int do_dispatching_time_is_up(long deadline, const char* queue);

    // Texts a waiting step shows in the job query.
    static const char* const NOT_ENOUGH_RESOURCES;
    static const char* const TOP_DOG_LIMIT;

    // One placement attempt of a step on the machines given (in order);
    // on success the step's nodes carry their machines and the machines
    // are charged. 1 placed, 0 not (reasons in why).
    static int place_step(cmStep* s, const std::vector<cmMachine*>& machines, string& why);
    // The map of usable machines for a step: each machine's class and
    // initiator test, the first machine of each reason and a summary line
    // per reason in the reasons a user reads. Answers the usable count.
    static int map_machines(cmStep* s, const std::vector<cmMachine*>& machines, string& reasons);
    // START_CLASS of the step's class, then the cluster's "avaduzozes"
    // rule, against the tasks running on the machine: 0 the step may start
    // there, -1 it may not (reason set). The caller holds the machine lock.
    static int checkStartClass(cmStep* s, cmMachine* m, string& reason);
    int cycles;
    int cycleTimeLimit;            // NEGOTIATOR_CYCLE_TIME_LIMIT of this cycle
};

class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER, 32), told(0) {}
    void do_dispatching() override;
private:
    int told;
};

#endif
