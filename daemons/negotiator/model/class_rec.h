// Class records: one per class (ClassRec), and one per class and user or
// class and group (AuxClassRec, the class-user and class-group records)
// holding the counters of that pairing and its steps that are not queued.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CLASS_REC_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CLASS_REC_H

#include <string>
#include <vector>

#include "foundation/objects/btree.h"
#include "records/machine/resource_amount.h"

class cmStep;
class ClassRec;
class ConfigStanza;
class UserRec;

// A class's START_CLASS rule as read: per term its class name, the class's
// record (null for "avaduzozes" and for a class without a record yet) and
// its limit; the classes the "avaduzozes" terms leave out.
struct StartClassRec {
    std::vector<std::string> names;
    std::vector<ClassRec*> classes;
    std::vector<int> limits;
    std::vector<std::string> excluded;
};

// A class's PREEMPT_CLASS rule: the kept terms (a "data_stage" term is
// dropped), each with its class (null for "avaduzozes"), its kind (0 all,
// 1 enough), its method and its position in the configured rule.
struct PreemptClassRec {
    std::vector<std::string> names;
    std::vector<ClassRec*> classes;
    std::vector<int> kinds;
    std::vector<int> methods;
    std::vector<int> positions;
};

class ClassRec {
public:
    enum { CLASS_RESCAN = 0x2 };
    explicit ClassRec(const char* name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    // The class records by name: the record of that name, made when it is
    // missing and create is 1, else null.
    typedef ClassRec* (*ClassLookup)(const char* name, int create);
    // Replace the class's START_CLASS (PREEMPT_CLASS) rule record from the
    // configuration in force; no rule, or no kept term, leaves none. A
    // start term never makes a class record; a preempt term makes the
    // record of the class it names, so the record being read must be
    // in the lookup's records already.
    void readStartClass(ClassLookup lookup);
    void readPreemptClass(ClassLookup lookup);
    // Reconfiguration, as a callback of a walk over the class records (both
    // further arguments null): the record rereads its stanza and its
    // PREEMPT_CLASS and START_CLASS rules.
    static void reconfig(ClassRec* c, void* unused1, void* unused2);

    char* name;
    int flags;
    int is_data_stage;              // the name is "data_stage", in any case
    int running_steps;              // steps of the class on the running path
    // The steps and tasks of the class charged to machines (real: counted
    // at each cycle's start and raised by each start in it), with the
    // planned starts and ends of the plan per planning space.
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    // The cycle's inventory (real and per planning space): machines that
    // can still start a step of the class ("avail machine") and its free
    // initiators.
    ResourceAmount<int> num_node_avail;
    ResourceAmount<int> num_init_avail;
    int last_preemptor_position;
    int max_steps_running;          // the stanza's running-step limit (maxjobs); negative: none
    int top_dogs;
    int domain = 0;                 // class domain (Scheduler::scheduler_init)
    PreemptClassRec* preempt_rule;  // owned, null without a rule
    StartClassRec* start_rule;      // owned, null without a rule
    // The base partitions of the parallel machine line the class's steps
    // may use: its stanza's "machine_line_bps"; empty: every one.
    std::vector<std::string> qxBasePartitions;
    // Non-zero when the class may use the base partition.
    int canUseQxClass(const char* bpId) const;
    int cycleFlag;
    // The class's admitted Idle steps of the fast path and the global wait
    // queue, highest priority first (step_prio_compare), each referenced:
    // filed and taken off with those queues, under Update Queues, which
    // also guards a walk of it.
    BTreeManager<cmStep, cmStep> step_queue;
};

int class_name_compare(void* record, void* key);

class AuxClassRec {
public:
    typedef int (*step_order)(void*, void*);
    AuxClassRec(ClassRec* cls, step_order order);
    ~AuxClassRec();
    AuxClassRec(const AuxClassRec&) = delete;
    AuxClassRec& operator=(const AuxClassRec&) = delete;

    // 1 while max_steps_queued (on queued minus dependent, unless dependent
    // is 1) and max_steps_idle leave room; otherwise sets at_max_queued and
    // answers 0.
    int test_maxqueued(int dependent);
    // Binds a class-user record to its user and reads its limits from the
    // user's substanza of the class stanza (else the "default" ones).
    // Called once, before the record enters the user's index.
    void initialize(UserRec* user);
    // The queued and idle limits of a user substanza of the class stanza.
    void readLimits(ConfigStanza* userSubstanza);
    void incrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementStepsQueued();
    void decrementDependentStepsQueued();
    // The user's admitted Idle, Pending and Starting steps of the class.
    void incrementStepsIdle();
    void decrementStepsIdle();
    int stepsIdle() const { return steps_idle; }
    int stepsQueued() const { return steps_queued; }
    int dependentStepsQueued() const { return dependent_steps_queued; }

    // The not-queued steps, in the record's step order.
    void addNotQueued(cmStep* s);
    // 1 when the step was there.
    int removeNotQueued(cmStep* s);
    const std::vector<cmStep*>& notQueued() const { return notQueuedSteps; }
    // The counted steps, in the record's step order (the user class queue
    // of a class-user record). No reference is held: a step leaves the
    // queue when it leaves the counts.
    void addQueued(cmStep* s);
    int removeQueued(cmStep* s);
    const std::vector<cmStep*>& queued() const { return queuedSteps; }
    // The step before (after) s in the queue, null at its end or when s
    // is not there.
    cmStep* queuedBefore(cmStep* s) const;
    cmStep* queuedAfter(cmStep* s) const;
    // Both queues sorted again by the record's step order (stable), after
    // the keys of their steps changed in place.
    void reorder();
    // Admits the steps its limits held back, the first in the record's
    // order that its user and group have room for, while the record has
    // room; clears at_max_queued when none is left to admit.
    void check_maxqueued();

    // The class's name ("" without a class record), for keys and log lines.
    const char* className() const { return class_rec != nullptr && class_rec->name != nullptr ? class_rec->name : ""; }

    unsigned char at_max_queued;    // a queued or idle limit was reached
    int max_steps_queued;
    int max_steps_idle;
    int running_steps;              // the pairing's steps on the running path
    // The pairing's charged steps and tasks, real and per planning space
    // (as the class record's).
    ResourceAmount<int> steps_running;
    ResourceAmount<int> cur_total_tasks;
    int steps_idle;
    int steps_queued;
    int dependent_steps_queued;
    ClassRec* class_rec;            // not owned
    const char* ownerName;          // the user or group, for log lines
    int preempted_steps_queued;

private:
    std::vector<cmStep*> notQueuedSteps;
    std::vector<cmStep*> queuedSteps;
    step_order order;
};

int auxclass_name_compare(void* record, void* key);

// Admits one step a limit held back (the daemon object files it), or
// counts it as a dependent queued step while its dependency cannot be
// decided. 0 when the admission held it back again. The user's and the
// group's pass log each count they raise for a dependent step; the
// class-user record's pass (logCounts 0) does not.
int admit_held(cmStep* s, int logCounts = 1);

#endif
