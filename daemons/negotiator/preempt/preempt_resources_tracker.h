// The bookkeeping of the resources a step holds or takes, for the backfill
// scheduler: static operations only, no state of its own. Every counted
// amount keeps a real layer, one value per planning space and a
// requirement: the share of the one step being worked on, under a preempt
// method. A caller resets the requirement layer for the step, fills it and
// applies it in one sequence while it holds the locks of the step's
// machines; only one thread at a time may do so, so the sequence runs
// under "Update Queues" or the job-start collection's lock held for write
// (a sequence without either is logged as an internal error).
//
// Tracked here: per machine its running steps, tasks and data-staging
// tasks, its exclusive use, the initiators in use per run class and its
// consumable resources; the cluster's floating resources; the scheduler's
// idle machines; the steps and tasks of the step's user, group, class and
// class-user records. Those records' real counts are set by the scheduler
// (Scheduler::countUsage, addUsage), which counts every committed step:
// the real commit leaves them alone. The CPU usages a step's nodes hold
// move the used CPUs and the core and MCM task counts of the machines'
// affinity managers with the rest. The adapters the step's usages name
// count their uses, exclusive uses, windows and window memory: under
// TERMINATE always, under every method when preemption gives adapters
// back (isAdptPmpt, PREEMPTION_SUPPORT 2); taking a victim off counts them
// under ASSIGN_STEP too. A real commit charges the usages themselves.
//
// Machine locks: a step's distinct machines are locked once each, in
// machine-number order, after the step's lock (the one lock order of the
// negotiator); a set carries that guarantee across several steps.
#ifndef VORAX_DAEMONS_NEGOTIATOR_PREEMPT_PREEMPT_RESOURCES_TRACKER_H
#define VORAX_DAEMONS_NEGOTIATOR_PREEMPT_PREEMPT_RESOURCES_TRACKER_H

#include <map>
#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "records/machine/resource_amount.h"

class cmMachine;
class cmStep;
class Node;
class ReservationAllocation;
class cmReservation;
class StartingCMStepContainer;

class cmQxMachine;
class cmQxPartitionManager;

class PreemptResourcesTracker {
public:
    enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };
    // Machines already locked by one caller, by name.
    typedef std::map<std::string, cmMachine*> MachineSet;

    // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP", or
    // "UNDEFINED".
    static const char* toString(int method);

    // ---- requirement layer ----
    // Sets the requirement of every amount the step touches to 0.
    static void initializeRequirementsOnResources(cmStep* s, int method);
    // Adds the step's share under the method: per (node, machine) pair one
    // running step, the tasks there (data-staging tasks for the
    // data-staging class), the exclusive use of a not-shared step (at most
    // 1), the run class's initiators, and the consumable resources its
    // tasks ask for (each task's amount times its tasks there; a resource
    // the machine lacks is looked for among the floating ones). SUSPEND and
    // ASSIGN_SUSPENDED_STEP count preemptable resources only. Its adapter
    // usages as the header says. Its user,
    // group and class records count one step (none under the two
    // assignments), its class-user record one step always, each all its
    // tasks.
    static void increaseRequirementsOnResourcesBy(cmStep* s, int method);
    // Subtracts the step's share (the same walk, every amount lowered; one
    // step off each record whatever the method).
    static void decreaseRequirementsOnResourcesBy(cmStep* s, int method);
    // A step's share as its nodes hold it now: per (node, machine) pair in
    // node order, the tasks there. Kept by whoever must later take off the
    // same share after the step has left its machines.
    struct ShareEntry {
        Node* node;
        cmMachine* machine;
        int tasks;
    };
    typedef std::vector<ShareEntry> Share;
    static Share shareOf(cmStep* s);
    // decreaseRequirementsOnResourcesBy over a share kept earlier instead
    // of the step's machines now.
    static void decreaseRequirementsOnResourcesBy(cmStep* s, int method, const Share& share);
    // Whether the requirement layer may be used now (Update Queues or the
    // collection lock held for write); logs an internal error when not.
    static bool requirementLayerHeld(const char* fn);

    // ---- real layer ----
    // Commits the requirement layer to the real layer: each distinct
    // machine once (its requirement holds every node's share), its
    // consumable resources booked under the step's identifier, a machine
    // whose execution daemon has not reported yet keeps the step (once,
    // referenced) on its unaccounted_recovery_steps_list; ASSIGN_STEP marks
    // every machine assigned. Sets the step's "counts charged" mark.
    static void decreaseRealResourcesByRequirements(cmStep* s, int method);
    // Reset, add and commit for the step. A step charged already is left
    // as it is (0); 1 when committed. The caller holds the machines' locks.
    static int decreaseRealResourcesBy(cmStep* s, int method);

    // ---- virtual layer ----
    // Counts the step's share under the method as gone from the current
    // range of planning spaces (increase: what it holds is free there), or
    // as held again (decrease): the preemption search's trial of a victim.
    // Takes and releases the step's machine locks, each once.
    static void increaseVirtualResourcesBy(cmStep* s, int method);
    static void decreaseVirtualResourcesBy(cmStep* s, int method);

    // Carries the requirement layer into the current range of planning
    // spaces (decrease: taken there; increase: given back): per distinct
    // execution machine its counts, its consumable resources and its count
    // of steps preempted in the plan (less, or more, by preemptedStepDelta),
    // its adapters under TERMINATE or when isAdptPmpt; the steps and tasks of the step's
    // user, group, class-user and class records (so a top dog counts there
    // from its planned start on), its job queue daemon's steps_scheduled,
    // the class's free initiators on the scale-across main cluster (where
    // no execution machine changes), and once per call the floating
    // resources; each record once per call. With coscheduleGroup and a
    // coscheduled step its job's coscheduled steps are covered: the
    // decrease passes over ended ones and the matching increase gives back
    // the members that decrease covered (every member when none was made
    // this cycle). The step's top dog's amount moves
    // with it. A step without its user, group, class, class-user record
    // or job queue daemon machine is logged as an internal error and that
    // kind skipped. No lock is taken: the caller holds the step's machine
    // locks.
    static void decreaseVirtualResourcesByRequirements(cmStep* s, _backfill_preempt_method method,
                                                       int preemptedStepDelta, bool coscheduleGroup);
    static void increaseVirtualResourcesByRequirements(cmStep* s, _backfill_preempt_method method,
                                                       int preemptedStepDelta, bool coscheduleGroup);

    // The step's requirements taken from (given back to) the current range;
    // a range that begins at V0 also moves the machines' counts of steps
    // preempted in the plan. With coscheduleGroup the increase gives back
    // the members its decrease took, as above. An empty range (first after
    // last) changes nothing, not even the requirement layer. With
    // bookedCounted an adapter usage booked in the current plan is left
    // out of the move: its booking counts it there already and its
    // unbooking gives it back. No lock is taken.
    static void decreaseVirtualResourcesBy(cmStep* s, _backfill_preempt_method method, bool coscheduleGroup,
                                           bool bookedCounted = false);
    static void increaseVirtualResourcesBy(cmStep* s, _backfill_preempt_method method, bool coscheduleGroup,
                                           bool bookedCounted = false);
    // The same for the step alone, under the step's read lock and its
    // machine locks.
    static void decreaseVirtualResourcesWithLockingBy(cmStep* s, _backfill_preempt_method method);
    static void increaseVirtualResourcesWithLockingBy(cmStep* s, _backfill_preempt_method method);
    // A reservation's machines over the current range: each one's
    // reservation_occupancy requirement set to exactly 1 and given back
    // (increase) or taken (decrease) there. An empty range (first after
    // last) changes nothing. No lock is taken: the caller holds the
    // machines' locks.
    static void increaseVirtualResourcesBy(const std::vector<cmMachine*>& list);
    static void decreaseVirtualResourcesBy(const std::vector<cmMachine*>& list);
    // The same for a planned reservation record's machines, logged ("BF PR:
    // VR +V%d..%d(%s)" or "-V") and under the machines' locks, all taken in
    // list order first; an empty range is still logged and locked.
    static void decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a);
    static void increaseVirtualResourcesWithLockingBy(ReservationAllocation* a);
    // The decrease for every machine a reservation holds (in index order);
    // nothing for none.
    static void decreaseVirtualResourcesWithLockingBy(cmReservation* r);
    // A reservation's machines that it holds now (reserved for it) are
    // given to (increase) or taken back from (decrease) a bound step: one
    // unit of the real reservation_occupancy, and of the planning spaces V0
    // up to the current range's last, under all the machines' locks; logged
    // ("BF PR: VR +R..V%d(%s)" or "-R"). Nothing, and no line, while no
    // space is open (last below 0).
    static void increaseRealResourcesWithLockingBy(cmReservation* r);
    static void decreaseRealResourcesWithLockingBy(cmReservation* r);

    // A starting step's extra: its requirements (its whole coscheduled
    // group when it is coscheduled) less those of each direct victim under
    // the victim's own method. The increase gives back what the last
    // decrease of the container took: the steps it covered, less each
    // victim's share as it stood then (kept on the container). The extra is
    // taken only while not set aside and given back only while it is (else
    // logged as an internal error, nothing changed). The collection's lock
    // is held by the caller; the one-argument forms use the container's
    // method.
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    // The same under the container's step lock (write; not taken when
    // caller is that step), its direct victims' step locks (caller
    // excepted) and the step's machine locks.
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                           _backfill_preempt_method method, cmStep* caller);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                           _backfill_preempt_method method, cmStep* caller);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* caller);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* caller);
    // The extra that is set aside moved over the current range alone, as it
    // was taken, under the same locks (no caller's step left out); the
    // container still counts it as set aside, so its own give-back later
    // is whole. The availability space's walks and the preemption search's
    // trials move a waiting start so. Nothing while none is set aside.
    static void decreaseVirtualResourcesWithLockingByHeldExtra(StartingCMStepContainer* c,
                                                               _backfill_preempt_method method);
    static void increaseVirtualResourcesWithLockingByHeldExtra(StartingCMStepContainer* c,
                                                               _backfill_preempt_method method);

    // A planning space just given its slot (vs, 0 = V0) starts as a copy
    // of the space before it, or of the real layer for V0, in every
    // tracked amount: the steps and tasks of the users (and their
    // class-user records), groups and classes, the classes' machines and
    // initiators, per machine its counts, run classes, consumable
    // resources and adapters, the idle machines, the floating resources
    // and the planned top dogs' amounts. Machine locks are taken one at a
    // time.
    static void initializeVirtualResourcesFromVirtualSpace(const int& vs);

    // ---- machine marks and locks ----
    static void markMachinesOf(cmStep* s);
    static void unmarkMachinesOf(cmStep* s);
    // The step's machines, each once, in machine-number order (a usage
    // without a machine is logged and skipped).
    static std::vector<cmMachine*> machinesOf(cmStep* s);
    // Write-locks the step's machines (of its whole coschedule group when
    // wholeGroup is set; then only with a set). Without a set each machine
    // once; with one, the machines not in it, which are entered.
    static void lockMachinesOf(cmStep* s, MachineSet* set, bool wholeGroup);
    // One step's machines, each once, listed once for the pair: the lock
    // answers the machines it took, and the release gives back those.
    static std::vector<cmMachine*> lockMachinesOfStep(cmStep* s);
    static void unlockMachinesOfStep(const std::vector<cmMachine*>& locked);
    // Releases every machine of the set; the set keeps its entries.
    static void unlockMachinesOf(MachineSet* set);
    // A list of distinct machines, in list order.
    static void lockMachinesOf(const std::vector<cmMachine*>& list);
    static void unlockMachinesOf(const std::vector<cmMachine*>& list);
    // One line per machine of the daemon's machine index with its count of
    // steps preempted in the plan.
    static void printVirtuallyPreemptedStepCounts();

    // ---- diagnostics (preempt_resources_tracker_dump.cpp) ----
    // Written on a DaemonInfo request, whose caller holds "Update Queues"
    // for reading; each takes the step, machine and collection locks it
    // reads under.
    // The real value, then each planning space's ("%2d" and ", %2d" when
    // padded is 1, else "%d" and ",%d"); the 64-bit form "%2lld", ", %2lld".
    static string resourceAmountToString(ResourceAmount<int>& a, int padded);
    static string resourceAmountToString(ResourceAmount<unsigned long long>& a);
    // Every machine's steps, tasks, data-staging tasks and "csss", "css0"
    // and "en0" uses recounted from the steps that hold them, against its
    // real counts; true when one differs (each difference logged).
    static bool printAnalysis();
    // Every step of the global step path with its role in the job-start
    // collection (s starting, p preempt pending, r neither) and its state,
    // and its machines when D_NEGOTIATE is on (printMachineList).
    static void printGlobalStepPath();
    static void printMachineList(cmStep* s);
    // The amounts of every class, group and user record, machine (its
    // run classes, consumable resources and adapters) and floating
    // resource, the planning spaces and their current range.
    static void printInventory();
    // The machine line's inventory (daemons/negotiator/hexaspan): the
    // negotiator's scheduling model and partitions under "qx_machine.lock"
    // and "qx_part_manager.lock" for read, which the caller holds neither
    // of; the forms with a model and a manager print those, the caller
    // holding their locks.
    // The negotiator's scheduling model of the machine line when the line
    // is configured, else null; with a step, null too when the step holds
    // no partition.
    static cmQxMachine* machineLine();
    static cmQxMachine* machineLine(cmStep* s);
    static void printHexaspanOneInventory();
    static void printHexaspanOnePartitionInventory();
    static void printHexaspanOneInventory(cmQxMachine* m, cmQxPartitionManager* pm);
    static void printHexaspanOnePartitionInventory(cmQxPartitionManager* pm);
};

#endif
