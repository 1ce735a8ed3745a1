// Run policy of a machine (starters, task limits, the START .. KILL
// expressions) and its run classes (per-class starters and flags).
#ifndef VORAX_RECORDS_MACHINE_KW_RUNCLASS_H
#define VORAX_RECORDS_MACHINE_KW_RUNCLASS_H

#include "foundation/objects/context.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/field_io_fwd.h"

class KwRunpolicy;

class KwRunclass : public Context {
public:
    enum Flag { DRAINING = 0x2, UNCONFIGURED = 0x4, DRAINING_PARTIALLY = 0x8 };

    KwRunclass() : maxStarters(0), flags(0), startersUsed(0), policy(nullptr), stepIds(0, 5) {}
    KW_Type sub_type() const override { return KWT_RUNCLASS; }
    const char* type_name() const override { return "KwRunclass"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new KwRunclass(); }

    // 1 when the class offers no initiators (draining or no longer configured).
    int offersNoInitiators() const { return (flags & (DRAINING | UNCONFIGURED)) != 0; }
    int freeStarters() const { return maxStarters - startersUsed; }

    string name;
    int maxStarters;
    int flags;
    int startersUsed;
    KwRunpolicy* policy;            // the owning policy (not referenced)
    SimpleVector<string> stepIds;
};

class KwRunpolicy : public Context {
public:
    KwRunpolicy();
    ~KwRunpolicy() override;
    KW_Type sub_type() const override { return KWT_RUNPOLICY; }
    const char* type_name() const override { return "KwRunpolicy"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new KwRunpolicy(); }

    // The class of that name, or null.
    KwRunclass* get_runclass(const char* name);
    // Removes (and gives back) the named class; 1 when it was there.
    int remove_runclass(const char* name);
    // Adds a class (the policy keeps one reference).
    void append_runclass(KwRunclass* rc);
    void append_runclass_list(SimpleVector<KwRunclass*>& list);
    int classCount() const { return runclasses.size(); }
    KwRunclass* runclass(int i) { return i >= 0 && i < runclasses.size() ? runclasses[i] : nullptr; }

    KwRunpolicy* previous;          // previous policy (not referenced)
    SimpleVector<KwRunclass*> runclasses;
    int max_starters;               // negative: unlimited
    int dstg_max_starters;          // negative: unlimited
    int startersUsed;
    int dstgStartersUsed;
    int prestarted;
    int machineMode;
    int maxTasks;                   // -1: none
    int maxTasks2;                  // -1: none

    // The tasks the machine runs at most at once, and its data-staging
    // tasks: the maximum tasks when one is set, else the machine's starters
    // (MAX_STARTERS, DSTG_MAX_STARTERS), which is what the execution daemon
    // reports. Negative: no limit.
    int maxTasksPerMachine() const { return maxTasks >= 0 ? maxTasks : max_starters; }
    int dstgMaxTasksPerMachine() const { return maxTasks2 >= 0 ? maxTasks2 : dstg_max_starters; }
    // START, SUSPEND, CONTINUE, VACATE, KILL expression texts (compiled by
    // the configuration code).
    SimpleVector<string> expressions;
};

#endif
