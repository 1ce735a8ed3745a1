// The scheduler object of the negotiator: the policy that the negotiation
// cycle asks to dispatch. The API scheduler (kind 2) dispatches nothing:
// an outside program makes the decisions. The backfill (Hard, kind 1) and
// hold-and-defer (HoldandDefer, kind 0) policies are not available in
// this release; their objects say so once and dispatch nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_SCHEDULER_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_SCHEDULER_H

#include <vector>

class cmMachine;
class cmJob;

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
    virtual void processNewJobs(std::vector<cmJob*>* out);
    const char* kindName() const;

    int kind;
    int bitmapLength;
};

class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(API, 32) {}
    void do_dispatching() override {}
};

// Placeholders until the scheduling policies are built.
class Hard : public Scheduler {
public:
    Hard() : Scheduler(BACKFILL, 32), told(0) {}
    void do_dispatching() override;
private:
    int told;
};

class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER, 32), told(0) {}
    void do_dispatching() override;
private:
    int told;
};

#endif
