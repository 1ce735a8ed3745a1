// The backfill scheduler (kind 1) places each waiting step, in dispatch
// order, node by node on the machines of the server path (MACHPRIO order)
// that offer free initiators of the step's class, charges the machines
// and starts the step.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_HARD_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_HARD_H

#include <ctime>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/qx_partition.h"
#include "scheduler/scheduler.h"

class ClusterAvailabilityVSpace;
class Job;
class ReservationAllocation;
class ResourceAllocation;
class cmReservation;
class TopDog;
class cmQxPartition;
class cmQxPartitionManager;
class cmQxManager;
class cmQxMachine;
class JobStartPreemptCollection;
class KwMCluster;
class MetaOrderAssignResources;
class MetaOrderScheduleMaxSubStep;
class MetaOrderSchedulingAid;
class MetaOrderStartStep;

class Hard : public Scheduler {
public:
    Hard()
        : Scheduler(BACKFILL, 32), cycles(0), cycleTimeLimit(0)
    {
    }
    // One dispatching cycle under "serverpath" and "Update Queues": the
    // inventory, then the passes over the fastpath steps, the preempted
    // steps and the steps waiting for resources, each skipped once the
    // cycle's deadline has passed; immediate steps that did not start are
    // refused at the end.
    void do_dispatching() override;
    // Keeps the machine's group current after a report of its execution
    // daemon: it stays in its group (its pending mark cleared), joins the
    // first listed group that takes it, or founds a group (its emptied
    // old group again, under a new number, or a new one). Its summaries
    // are freed at the end. The caller holds neither the machine's lock
    // nor "serverpath".
    void groupMachine(cmMachine* m);
    // One pass over a queue, in its order; ends after the step during
    // which the deadline passed. A step decided earlier in the cycle is
    // not decided again.
    // Inside a reservation (res not null) the pass places the
    // reservation's bound steps on its machines.
    void do_dispatching(BTreeManager<cmStep, cmStep>& queue, long& deadline, cmReservation* res = nullptr);
    // What becomes of one waiting step: it starts now on the machines
    // found for it, or keeps waiting with the reasons the job query shows.
    void do_dispatching_schedule_step(cmStep* s, int position);
    // After the decision: the step takes over the result its decision
    // recorded (the job query shows it).
    void do_dispatching_post_schedule_step(cmStep* s);

    // ---- scale-across scheduling (scaleacross/hard_scale_across.cpp) ----
    // A scale-across step as this cluster's role in its set says: the
    // main cluster's attempt, the local cluster's handling, or (neither
    // role) skipped with a line. The reasons it leaves are the step's
    // query message.
    void schedule_scale_across_step(cmStep* s);
    // One scheduling attempt of the main cluster.
    void schedule_scale_across_step_main(cmStep* s);
    // (scaleacross/hard_scale_across_main.cpp) The exchange for a start
    // now: each cluster asked for its largest share at once, the shares at
    // delta 0 split and the split's assignment and start ordered; true when
    // a split was found.
    bool schedule_scale_across_now_main(cmStep* s, std::vector<KwMCluster*>& clusters);
    // (scaleacross/hard_scale_across_top_dog.cpp) Asks the clusters when
    // their resources are released and consumed, relative to _t_now, and
    // merges the answers into the step's sorted release and consume deltas.
    void get_scale_across_scheduling_aid_main(cmStep* s, std::vector<KwMCluster*>& clusters);
    // Plans the step as a top dog at the lowest common start the clusters
    // can offer: true when its shares were ordered at that start.
    bool schedule_scale_across_top_dog_main(cmStep* s, std::vector<KwMCluster*>& clusters);
    // The local cluster's handling of a step the main cluster orders
    // (below, with the orders).
    // Why the cycle does not place the step here at all (the main cluster
    // places only scale-across steps, and only the main cluster places
    // those): the reason text, or empty.
    static string scale_across_admission(cmStep* s);
    // After the passes, under serverpath: the start collection starts what
    // no longer waits and sweeps out the starts that are stuck; then the
    // plan is closed under the step index's write lock: the top dogs become
    // the last cycle's record, the schedule-window allocations go, every
    // planning space but V0 is dropped and the availability space deleted.
    void do_dispatching_post_process();
    // After serverpath is released, under Update Queues: the immediate
    // steps that could not start are refused (Not Run); those that arrived
    // during the cycle stay listed for the next one.
    void interactive_steps_post_process();
    // The cycle's inventory from scratch: V0 alone from now; per class the
    // machines that can start a step of it and its free initiators, in
    // the real layer and V0; the idle machines; the machines with free
    // (data-staging) initiators. The caller holds "serverpath" and
    // "Update Queues". Reservations, top dogs, preemption dependencies and
    // scale-across data have nothing to restore in this release.
    void initializeResources(long& now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines, int& numDomains,
                             bool forReservation, string* reservationId);
    // 1 once the cycle's deadline (0: none) has passed, with the line
    // naming the queue left unexamined.
    int do_dispatching_time_is_up(long deadline, const char* queue);

    // ---- the waiting steps at the start of a cycle ----
    // Clears the arrival mark of every waiting step (fastpath, preempted,
    // global wait), so that each takes part in this cycle.
    void initializeStepJustArrived();
    // Numbers the waiting steps in the order the dispatcher visits them
    // (preempted, then global wait; the fastpath is not numbered).
    void initializeStepQueuePositions();
    // Numbers the queue's steps from start on; the number after the last.
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int start);
    // ---- distribution of scale-across jobs (scaleacross/hard_scale_across_distribution.cpp) ----
    // Main cluster: every waiting scale-across step's job is distributed,
    // the arrivals are waited for step by step, and each step's clusters
    // that hold it enter the cycle's synchronisation table (emptied first).
    void initializeScaleAcrossStepsMain();
    void prepare_scale_across_step_main(cmStep* s);
    // Other clusters: the cycle's index of waiting scale-across steps.
    void initializeScaleAcrossIdleStepHash();
    // Set while the dispatch cycle takes its inventory: only the cycle
    // distributes scale-across jobs and waits for them (the inventory of a
    // reservation request waits for no cluster).
    bool dispatchSetUp = false;
    // The daemon's longest_wall_clock_limit: the longest expected run of a
    // preempted or globally waiting step, 0 when none waits.
    void computeLongestWallClockLimit();
    int computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);

    // ---- what the job query shows of a step being decided ----
    // For a coscheduled step each action applies to every coscheduled step
    // of its job, each under its own write lock; the caller holds no lock
    // of the step.
    // Clears the task-limit and maxjobs bits (not the job queue daemon's).
    void clearQueryData(cmStep* s);
    // The step's query message becomes the text (replace), or the text is
    // added to it.
    void setQueryMessage(cmStep* s, string& text, bool replace);
    // The step's static reasons become its message text.
    void addStaticReasons(cmStep* s);
    // The time the step was last considered.
    void setConsideredAt(cmStep* s, long& when);
    enum { QUERY_DATA_KEPT = static_cast<int>(0xe3ffd0ffu) };

    // Whether the pass decides the step: true for a step that is not
    // coscheduled, and for the first member of a coscheduled set the pass
    // meets when every member waits, ready, among the pass's steps (the
    // others are marked and passed over); otherwise false, with the member
    // that holds the set back in the step's messages.
    bool isStepPrimaryCoSchedule(cmStep* s, const std::set<cmStep*>& queued);
    // After each decision of a pass: the jobs received meanwhile enter the
    // queues; while the cycle may be interrupted, the fastpath steps that
    // arrived are decided at once and a decision the arrival cut short is
    // made again (at most two arrivals per decision).
    void do_dispatching_process_interrupt(cmStep* s, int position);
    // True (and the decision marked as cut short) when a fastpath arrival
    // is pending while the cycle may be interrupted; logs line (the place).
    bool fastpath_interrupt_pending(const char* line);
    // Marks every waiting step that a step later in this cycle's order
    // (the preempted steps, then the global wait) could preempt: its class
    // is named by that step's PREEMPT_CLASS rule, or the rule names
    // "avaduzozes" (which alone counts for data-staging and scale-across
    // steps).
    void initializeStepPreemptDependencies();
    // Whether serverpath and Update Queues are both held for write, as the
    // planning state needs; logs an internal error when not.
    static bool planningStateHeld(const char* fn);

    // Texts a waiting step shows in the job query.
    static const char* const NOT_ENOUGH_RESOURCES;
    static const char* const COSCHEDULED_SET_NOT_PLACED;

    // ---- preemption (preempt/hard_preempt.cpp) ----
    // The steps whose going could make room for the step: running, pending
    // and starting steps on the machines its map allows that its rule
    // names and that may be preempted (each referenced; the caller
    // releases them); a coscheduled set's members come together, all or
    // none.
    std::vector<cmStep*> preemptionCandidates(cmStep* s);
    // The fewest candidates whose going lets the step start now: true when
    // found, the step then booked and waiting in the job-start collection
    // for them to go; false with the planning spaces as they were.
    bool schedule_step_using_preemption(cmStep* s);
    // Whether a Preempted step (every member of its coscheduled set) has
    // given its share back and holds only machines that are up.
    bool preempted_step_may_resume(cmStep* s);
    // Whether what the Preempted step gave up is free again on its own
    // machines over the current range (the requirement layer's trial).
    bool preempted_step_fits(cmStep* s);
    // The resume line of the step's history (of every member of its
    // coscheduled set): now, and the planned start (now when < 0).
    void record_resume(cmStep* s, int plannedAt = -1);
    // Hands a booked step to the job-start collection from the per-step
    // pass (which holds the collection's lock for read): dispatched now,
    // or, when a later step of the cycle may preempt it, registered to go
    // out at the cycle's end under the lock taken for write meanwhile.
    void registerStart(cmStep* s);
    // The trials of the last search, and how many of them were
    // placements (the others tried a victim kept against the requirement
    // layer).
    int lastPreemptionTrials = 0;
    int lastPreemptionPlacements = 0;
    // (scheduler/hard_test_schedule.cpp) Whether the step, whose nodes
    // carry their machine usages, fits over the current range of planning
    // spaces with the tracker's requirement layer held as well: start
    // classes, the job queue daemon's scheduled steps, the running steps
    // and tasks of its user, group, class-user and class, its class's free
    // initiators, then per machine usage the server path, running steps,
    // exclusive use, starters, run class, reservations and consumable
    // resources, then the floating resources. SUSPEND tests only the
    // preemptable resources. Changes nothing; a refusal logs its line. The
    // caller holds the machines' locks and the requirement layer.
    bool do_test_schedule_with_requirements(cmStep* s, PreemptResourcesTracker::_backfill_preempt_method method);
    // The same for a step, or for its coscheduled set member by member in
    // order of expected end, each member's requirements added to the layer
    // before the next is tested (they stay there).
    bool test_schedule_with_requirements(cmStep* s, PreemptResourcesTracker::_backfill_preempt_method method);

    // ---- a local cluster's share of a scale-across step (scaleacross/hard_scale_across_local.cpp) ----
    // The main cluster's orders for the step, queued as they arrive, are
    // carried out in turn while this cluster is synchronised on the step;
    // the loop ends when the queue is empty and the synchronisation is
    // over, or when the wait for an order times out. A virtual space it
    // made for future start times stays only as the space of a top dog.
    void schedule_scale_across_step_local(cmStep* s);
    // After every pass over a scale-across step (not on the main cluster):
    // orders that still arrive are answered empty, assignments and starts
    // dropped, so that the main cluster never waits for this cluster.
    void post_schedule_scale_across_step(cmStep* s);
    // The largest part of the step this cluster can hold now, or at each
    // proposed start (one virtual space, moved from time to time); the
    // placements are kept for an assignment and offered to the main
    // cluster, which is always answered.
    void schedule_scale_across_step_local(cmStep* s, MetaOrderScheduleMaxSubStep* o, int& vspace);
    // When this cluster's resources are consumed and released, relative to
    // the main cluster's reference time, which becomes this cycle's.
    void get_scale_across_scheduling_aid_local(cmStep* s, MetaOrderSchedulingAid* o);
    // The share the main cluster assigned, cut from a placement offered in
    // this loop: booked now, or held by a persistent top dog in vspace.
    void assign_scale_across_step_local(cmStep* s, MetaOrderAssignResources* o, int& vspace, bool& assigned);
    // The start of this cluster's share, at the main cluster's dispatch
    // time.
    void start_scale_across_step_local(cmStep* s, MetaOrderStartStep* o);

    // ---- the dispatch cycles of a scale-across set kept in step (scaleacross/hard_scale_across_sync.cpp) ----
    // Main cluster: the local clusters of this cycle's synchronisation
    // table are synchronised on the dispatch cycle (s null: every one
    // marked up) or on the step s (those that answered the cycle's
    // synchronisation; the ones holding s are told its id). Returns when
    // all have answered or half the scale-across time-out has passed (the
    // others time out and are marked down).
    void synchronizeWithLocalClusters(cmStep* s);
    // Main cluster, at the end of the cycle: every cluster that answered
    // is released; no answer is awaited.
    void unsynchronizeWithLocalClusters();
    // Whether the main cluster keeps this local cluster synchronised.
    bool scaleAcrossSynchronized();
    // Local cluster: the one answer owed for the synchronise orders
    // accepted since the last one, sent to the main cluster.
    void respondToMainWithSynchronization();
    // Local cluster: the waiting scale-across step the main cluster
    // synchronises on, or null (not synchronised, synchronised on the
    // dispatch cycle, or the step is unknown here, which ends the
    // synchronisation).
    cmStep* getScaleAcrossSynchronizeStep();
    // Local cluster synchronised on the dispatch cycle: blocks until the
    // next order or the time-out, which ends the synchronisation.
    void waitNextScaleAcrossSynchronizeStep();
    // Local cluster: the step to decide in place of current (the
    // synchronisation step when it stands above current in the queue,
    // current itself when it is current), or null to go on normally.
    cmStep* getNextScaleAcrossSynchronizeStep(cmStep* current);
    // Local cluster, before each step of a pass: answers the main cluster
    // and, before a scale-across step, decides the step synchronised on
    // out of the queue's order while it stands above current. The count,
    // time and reservation are the pass's own.
    void processScaleAcrossSynchronization(cmStep* current, int& count, time_t& time, cmReservation* res);
    // Local cluster, after the cycle's passes: while synchronised, the
    // answer owed, then the step synchronised on through a pass of its own
    // (not bounded by the cycle's time limit), or the wait for the next
    // order.
    void scale_across_end_of_cycle();
    // One decision of a pass: the step decided and its result taken over
    // under the start collection's read lock, a scale-across step's not
    // cut short by a fastpath arrival; with interrupt, the fastpath
    // arrivals are processed after it.
    void decide_step(cmStep* s, int position, bool interrupt);

    // ---- placement ----
    // The machines for the step now: the not-shared idle-machine test,
    // the cluster-wide check (which bounds max_cluster_tasks_virtual),
    // then one placement attempt per fabric (network id) the step can
    // use, starting at the rotation counter, which advances once per
    // placement. The solution (the caller deletes it) or null, with the
    // reasons in reasons.
    Accumulator* do_schedule_step(cmStep* s, int whatfor);
    // The placement the cycle asks for: do_schedule_step over the spaces
    // the step's run would meet. A coscheduled step places its whole set
    // in one pass, one accumulator per member chained in the job's order:
    // each member but the last is booked (an Idle one virtually assigned,
    // its requirements taken from the planning spaces, a Preempted one's
    // under SUSPEND) so that the next ones are placed around it, and every
    // booking is taken back before the return. A member that cannot be
    // placed fails the set: null, with "Not enough resources to start all
    // job steps in the set of coscheduled job steps." the only reason.
    Accumulator* schedule_step(cmStep* s, int whatfor);
    // The coscheduled form of schedule_step.
    Accumulator* schedule_coscheduled_set(cmStep* s, int whatfor);
    // The placement of a step the dispatching cycle decides, with the
    // reasons empty: most steps of a cycle are placed and their reasons
    // dropped, and each is refused first by the full machines before its
    // free one. A one-node step without adapter requirements on the
    // node-count road is therefore placed first without the per-machine
    // reasons and results, passing over the machines whose starters are
    // short (which the full walk refuses anyway), on the first fabric
    // only. Only when that finds no placement is the step placed again
    // the full way (the rotation counter as it was), for its reasons:
    // the solution is the one schedule_step gives.
    Accumulator* schedule_step_for_cycle(cmStep* s);
    // Whether the step's job has a data-staging step
    // (DstgSchedHelper::isDstgJob), answered once per job while a cycle
    // runs.
    bool stagingJob(cmStep* s);
    // Places a step whose nodes ask for machine counts: each machine of
    // the server path, in order, goes to the first node that can use it
    // (a master-node-exclusive machine only as the master of a class that
    // needs one); machines that do not meet the preferences are taken only
    // to reach the nodes' minimums. 0 placed, 1 another fabric may help,
    // -1 no fabric can.
    int schedule_by_nodes(cmStep* s, Accumulator* acc, unsigned long long fabric, int whatfor);
    // The machine-line partition of a step of the parallel machine line
    // (job type hexaspanone) whose machines were placed: 0 when a partition
    // is in the accumulator, -1 with the reasons otherwise (the line not
    // configured, not active, or no partition for the request). Under the
    // scheduling model's and the partition manager's locks (write): a
    // booted partition reused (reuse on, mode 0, no HTC type, planning
    // now, no name), else the partition named, the size or the shape asked
    // for; a step preferring a torus falls back to a reusable mesh one.
    // Mode 1: a reservation's computation.
    int schedule_hexaspanone(cmStep* s, Accumulator* acc, int whatfor);
    // ---- the machine line's placements (daemons/negotiator/hexaspan) ----
    // Offers a trial partition (cur) against the best so far (null before
    // the first): afterwards best is the one kept and the loser is
    // destroyed; true when the search stops (reuse off, or a trial that
    // disturbs no reusable partition).
    bool evaluate_and_compare_hexaspanone_solutions(cmQxPartition*& cur, cmQxPartition*& best, const char* label);
    // The step on the partition it names: 0 with the partition in the
    // accumulator, -1 with the reason. Mode 1: a reservation's computation.
    // Only a placement to start now (first virtual space 0, mode 0)
    // prepares and boots an HTC partition; any other decides as after a
    // successful preparation.
    int schedule_hexaspanone_by_partition(cmStep* s, Accumulator* acc, cmQxPartition* p, int mode);
    // Whether a reusable partition matches the step's size, shape and
    // connection: 0, or -1. Changes nothing.
    int check_hexaspanone_reusable_partition(cmStep* s, cmQxPartition* p);
    // The step on a matching reusable partition not planned for another
    // step in the spaces in use: 0 with it in the accumulator, -1.
    int schedule_hexaspanone_by_reusable_partition(cmStep* s, Accumulator* acc);
    // Once a cycle: every reusable partition weighed 2, or, when an idle
    // step of the line claims it, higher the nearer the step is to the
    // head of the queue; the weights go onto the components. Takes
    // "qx_part_manager.lock", "idle_queue.lock" and "qx_machine.lock" in
    // turn; the caller holds none of them.
    void preschedule_hexaspanone_reusable_partitions(BTreeManager<cmStep, cmStep>& idle);
    // The machine line's picture at the start of a cycle (every steps'
    // partition linked again, reserved partitions, partitions freed for
    // starting steps or without reuse, the three layers, the fair-share
    // c-node count); the reservation named is left out. Nothing without
    // the machine line. Failures are logged.
    void initializeHexaspanOneResources(string* reservationId);
    // Its work past the checks; the source line of its exit.
    int initializeHexaspanOneCycle(string* reservationId, cmQxManager* mgr, cmQxMachine* m,
                                   cmQxPartitionManager* pm, JobStartPreemptCollection* collection);
    // The step on a small partition of size c-nodes (16, 32, 64, 128 or
    // 256) of one base partition: 0 with it in the accumulator, -1 with
    // the reasons met.
    int schedule_hexaspanone_by_small(cmStep* s, int size, Accumulator* acc, int mode);
    // The step on a new partition of whole base partitions, or on a small
    // one below a base partition: by its c-node count, by a list of shapes
    // in order (a step preferring a torus: torus, then mesh), and by one
    // shape and connection over the machine's wirings. 0 with the best
    // trial partition in the accumulator, -1 with the reasons met.
    int schedule_hexaspanone_by_size(cmStep* s, Accumulator* acc, int mode);
    int schedule_hexaspanone_by_shapes(cmStep* s, std::vector<Size3D>& shapes, Accumulator* acc, int mode);
    int schedule_hexaspanone_by_shape(cmStep* s, Size3D& shape, qx_connection_t conn, Accumulator* acc, int mode);
    // The partition manager the placements use: the one set, else the
    // negotiator's.
    cmQxPartitionManager* qxPartitions() const;
    cmQxPartitionManager* qxPartitionManager = nullptr;
    // Places the tasks of a step of blocking UNLIMITED (packing: the
    // machines with the most free task slots first) or of a blocking
    // factor (whole blocks, one per machine per sweep, the remainder block
    // last); the first node's instances are its tasks. Results as
    // schedule_by_nodes.
    int schedule_by_packing(cmStep* s, Accumulator* acc, unsigned long long fabric, int whatfor);
    int schedule_by_blocking(cmStep* s, Accumulator* acc, unsigned long long fabric, int whatfor);
    // Places each node of a step with a host list on the machine its entry
    // names: 0 all placed, 1 the nodes left failed only their adapters
    // (another fabric may help), -1 otherwise (an entry that is not in the
    // list, a machine unknown or off the server path, or one that cannot
    // serve its node, each with a reason).
    int schedule_by_hostlist(cmStep* s, Accumulator* acc, unsigned long long fabric, int whatfor);
    // Places a step with a task geometry: each node (a group of tasks) on
    // a machine of its own, the groups filled in the step's geometry order
    // from the top row down; a machine that fits a lower row waits there
    // as a candidate. Results as schedule_by_nodes.
    int schedule_by_task_geometry(cmStep* s, Accumulator* acc, unsigned long long fabric, int whatfor);
    // One machine's turn in a task-geometry placement: 1 when the step is
    // complete, else 0 (also when the machine was refused or kept as a
    // candidate). nodesToGo counts the groups still without a machine.
    int check_all_nodes(cmStep* s, Accumulator* acc, cmMachine* m, int& nodesToGo, int whatfor);
    // Keeps the allocation's machine as a candidate for the rows from seq
    // on (the master's group passed over). 0.
    int process_secondary_nodes(cmStep* s, Accumulator* acc, Machine_Allocation* a, int prefer, int seq);
    // Fills the rows from the top row on from their first candidates, up
    // to a row without one, or parks a candidate that is not preferred
    // and stops; 1 when the step is complete.
    int move_top_row_down(cmStep* s, Accumulator* acc, int& nodesToGo);
    // Fills the rows still without a machine, in geometry order, from
    // their candidates and the parked machines kept for that row or an
    // earlier one; 0 when every group has its machine, else -1.
    int preference_nodes_for_tg(cmStep* s, Accumulator* acc);
    // The distributions themselves, over the candidates' free task slots
    // in the order they were met: the tasks each candidate gets. Packing
    // places at most quota tasks; blocking lifts the total above limit
    // with no block, and a factor below 1 places nothing. A scale-across
    // step that can take no further full block still tries its remainder
    // block, and stops once that is placed: its cluster's share may be a
    // partial one.
    static std::vector<int> pack_tasks(const std::vector<int>& slots, int tasks, int quota);
    // What a deal of blocks does, told as it goes: each candidate
    // considered (its tasks so far, the tasks placed, the block size and
    // the remainder), and each block given (its size, whether it is the
    // remainder, the candidate's total and the tasks left to place).
    struct BlockTrace {
        std::function<void(size_t i, int given, int placed, int block, int remainder)> consider;
        std::function<void(size_t i, int n, bool remainder, int total, int workers)> assigned;
    };
    static std::vector<int> deal_blocks(const std::vector<int>& slots, int tasks, int factor, int limit,
                                        const BlockTrace* trace = nullptr, bool scaleAcross = false);
    // The candidates of a task placement: each usable machine of the
    // server path with free task slots, with its allocation (referenced).
    // A firmly bound step's candidates are its reservation's machines
    // only (the others refused as "RES(schedule_by_<how>)").
    int collect_task_slots(cmStep* s, Accumulator* acc, int whatfor, const char* fn, const char* how,
                           std::vector<Machine_Allocation*>& allocations, std::vector<int>& slots);
    // Hands the candidates their tasks in the first node's run list (the
    // others are let go) and answers as schedule_by_nodes.
    int place_tasks(cmStep* s, Accumulator* acc, const char* fn, const char* how,
                    std::vector<Machine_Allocation*>& allocations, const std::vector<int>& given, int requested);
    // The tasks of a step placed by tasks: its first node's instances, of
    // one task each; -1 (with a reason) for another shape.
    int task_count_node(cmStep* s, const char* how);
    // -2 the machine cannot serve the step this cycle, 0 first look at it
    // for the node (now recorded), 1 looked at and reusable, -1 looked at
    // and not.
    int reuse_check(cmStep* s, Accumulator* acc, int node, cmMachine* m);
    // 0 when every node has at least its minimum of machines, else -1.
    int minimum_nodes(cmStep* s, Accumulator* acc);
    // Moves machines that are not preferred into the nodes' run lists,
    // to every node's minimum, then to its maximum within the step's task
    // limit; then as minimum_nodes.
    int preference_nodes(cmStep* s, Accumulator* acc, int whatfor);
    // Books the solution into the step: each node's machines with their
    // instances (a machine that two nodes use carries both shares).
    void virtual_assign_single_step(cmStep* s, Accumulator* acc);
    // Takes the booked machines out of the step again.
    void virtual_unassign_single_step(cmStep* s);
    // A step of the machine line booked with its placement: the partition
    // the accumulator chose becomes the step's (name, reference, assigned
    // mark) with the partitions that interfere with it. The caller holds
    // the step's write lock.
    void assign_placed_partition(cmStep* s, Accumulator* acc, const char* fn);
    // The same for the step as the cycle books it: a coscheduled step books
    // every member of its set with its accumulator of the chain (in the
    // job's order, as schedule_step returns it). The caller holds no lock
    // of the step.
    void virtual_assign_step(cmStep* s, Accumulator* acc);
    // Takes back the bookings of the step, or of every member of its set.
    // The caller holds the step's write lock; for a set it is given up
    // while each member is unbooked under its own write lock, and taken
    // again before the return.
    void virtual_unassign_step(cmStep* s);
    // Gives the node's usage of the allocation's machine the CPUs and
    // adapter windows the placement chose: the allocation's CPU usages
    // from first on (count of them; all for a negative count) and all its
    // adapter usages, each on the machine's adapter of its name.
    void virtual_assign_cpus_adps(NodeMachineUsage* nmu, Machine_Allocation* ma, int first, int count);
    // Books one instance of the node's adapter requirements on the
    // allocation's machine into the usage record, in the planning spaces of
    // the current range, one task at a time (tasks per machine): each
    // current adapter the requirements its allocation holds (the fabric
    // comes through KwSwitchAdapter::_use_fabric_global; taskCount and
    // fabric are not read). A parallel step without requirements gets one
    // IP booking per task on the adapter whose interface name is the
    // node's host-list entry (a step with a host list) or the machine's
    // name; a host-list index outside the list books nothing. A booking an
    // adapter refuses is logged and the others go on.
    void virtual_assign_adapters(cmStep* s, Node* n, Machine_Allocation* a, NodeMachineUsage* u, int taskCount,
                                 unsigned long long fabric);
    // The adapter bookings of the instances an allocation places on its
    // machine (none for a usage exempt from them).
    void book_instances(cmStep* s, Node* n, Machine_Allocation* a, NodeMachineUsage* u, int instances,
                        Accumulator* acc);
    // Gives back, in the current range of planning spaces, the adapter
    // windows and uses the step's booked machine usages (those not marked
    // by the virtual assignment) hold in the plan they were booked in.
    void virtual_free_res_adapters(cmStep* s);
    // Whether every machine booked for the step still has the starters and
    // class initiators for all the step's tasks there (the nodes' shares
    // of one machine counted together), and still serves.
    int verify_assigned_resources(cmStep* s);
    // The same for steps that start together (a coscheduled set): their
    // shares of one machine are counted together.
    int verify_assigned_resources(const std::vector<cmStep*>& steps);
    // The last planning space whose start is earlier than the step's
    // expected end if it started at the first space of the current range
    // (V0 at least).
    int computeLastInterferingVirtualSpace(cmStep* s);
    // The largest such space over the job's coscheduled steps (0 when it
    // has none).
    int computeLastInterferingVirtualSpace_coschedule(cmJob* j);

    // ---- the planning spaces (scheduler/hard_virtual_spaces.cpp) ----
    // Inserts a space at time t, after every space not later than t and
    // never before V1: it starts as a copy of its predecessor and is then
    // walked to t along the availability space. Its number, or -1 for a
    // time before V0 (nothing changes).
    int addVirtualSpace(long t);
    // Removes Vi; 1 whatever the outcome (a refusal, out of range, V0, or
    // an allocation starting there, is logged only). The planned allocations after it are
    // renumbered; its slot stays as the first spare one.
    int removeVirtualSpace(int i);
    // Moves Vi to time t along the availability space: its new number, or
    // -1 when refused (out of range, V0, occupied, or before V0; logged).
    int moveVirtualSpace(int i, long t);
    // Whether 1 <= i < count and no planned allocation starts at Vi.
    bool isEmptyVirtualSpace(int i);
    // The end of the top-dog search: the last holder's end (0 when none)
    // plus the cycle's longest wall-clock limit, 2147483647 at most.
    long compute_top_dog_search_interval(ClusterAvailabilityVSpace& space);

    // ---- top dogs (scheduler/hard_top_dog.cpp) ----
    // Plans the step at the earliest release point of the availability
    // space where it fits, in a planning space of its own, and records the
    // top dog (resource allocation list, availability space, the step's
    // resources taken from its space on). Null when nothing fits within
    // the search interval or a fastpath arrival cut the search short.
    TopDog* compute_top_dog_start_time(cmStep* s);
    // Start of a cycle: each persistent top dog kept from the last cycle
    // enters the new plan at its start time (one due now moves to now + 1
    // when its step's fudge covers the delay) or is dropped with its
    // planned machines; the list is emptied.
    void initializePersistentTopDogs();
    // The plan's top dogs; a coscheduled set counts once.
    int activeTopDogCount();
    // Takes the top dog and its planned step out of the plan: its step's
    // resources given back from its planning space to its expected end,
    // the top dog preempted (its space removed when nothing else begins
    // there), no longer persistent, the step's planned placement removed.
    // Its start is kept in the step's scale-across data. The object is
    // not deleted here. The caller holds the step's write lock.
    void removeTopDogConsumer(TopDog* td);
    // The top-dog data kept on the step between cycles (mark, start time):
    // stored, cleared, and traced as compared with the top dog's.
    void setTopDogData(TopDog* td);
    void clearTopDogData(TopDog* td);
    void printTopDogData(TopDog* td);
    void formerTopDog(TopDog* td);
    // End of a cycle: the machines' top-dog lists are emptied and the
    // plan's Idle, not persistent top dogs give their planned machines back
    // (each under its step's write lock).
    void top_dog_release_plan();
    // Then, under the step index's write lock ("global_steppath") held by
    // the caller: the plan's top dogs become the record of the last cycle
    // (the persistent ones are kept for the next) and leave the allocation
    // list, and those of the cycle before are destroyed.
    void top_dog_post_process();
    // End of a cycle: the schedule-window allocations of the plan are
    // deleted (their windows stay for the next cycle).
    void dstg_post_process();

    // ---- reservations in the plan (reservations/reservation_virtual_spaces.cpp) ----
    // Files a record for every WAITING one-time reservation and every
    // occurrence of a recurring one whose span (set-up to end) meets
    // (start, end); none twice. id with occurrence -1 leaves that
    // reservation out, with an occurrence only its occurrences below it
    // are filed. requestMode 1 from reservation requests, 0 from planning.
    void insert_reservation_virtual_space(long start, long end, string* id, int occurrence, int requestMode);
    // Each record gets its space (at V0's time with fakeStart when its
    // set-up is past; a record whose space is refused is held from V0),
    // its machines are taken out of the planning spaces it spans, and it
    // joins the resource allocation list and the availability space.
    void addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>& records, bool fakeStart);
    // The record out of the plan (machines given back, container and space
    // removed); the record itself stays the caller's.
    void removeReservationAllocation(ResourceAllocation* record);
    // Every record of the reservation (with ended occurrences pending,
    // only theirs) out of the plan and destroyed.
    void removeReservationAllocationfromResourcesAllocationList(cmReservation* res);
    // Every record not on alternate resources out and destroyed; the
    // availability space is deleted.
    void clearReservationVirtualSpace();
    // Start of a cycle: the alternate-resource records are filed anew (the
    // ones of the reservation named go to the change resource list), the
    // other reservation records leave the list.
    void recover_alt_resource_reservation_occurrence(string* id);
    // The first record of the reservation (with that start) in the resource
    // allocation list, or in the change resource list; null when none.
    ReservationAllocation* reservation_in_resource_list(cmReservation* res);
    ReservationAllocation* reservation_in_resource_list(cmReservation* res, long start);
    ReservationAllocation* reservation_in_change_resource_list(cmReservation* res, long start);

    // ---- the reservation pass (scheduler/hard_reservation_pass.cpp) ----
    // Each active reservation's waiting bound steps, dispatched inside it;
    // then a SHARED reservation with none left waiting becomes
    // ACTIVE_SHARED and an idle REMOVE_ON_IDLE one is cancelled. True when
    // either freed reserved machines.
    bool do_dispatching_reservation(long& deadline);
    // Every active reservation with the holder of its bound steps (itself,
    // or for a recurring one the registered reservation of its id; one not
    // registered is passed over), in start-time order; collected under the
    // active index's read lock and visited after it, each referenced.
    void forEachActiveBoundQueue(const char* fn, const std::function<void(cmReservation* active, cmReservation* holder)>& visit);
    // A machine of the placement walk refused for reservations: held by
    // one over the current range (check A4), or, for a firmly bound step
    // (res its current reservation, or null), not one of its
    // reservation's machines. The reason is added and logged as
    // "RES(<where>): ...". False while no reservation exists.
    bool reservationRefusesMachine(cmStep* s, cmMachine* m, cmReservation* res, const char* where);
    // A machine refused to a firmly bound step (binding method 4, res its
    // current reservation, or null) because it is not one of res's
    // machines: logged "RES(<where>): Machine %s is not in reservation
    // %s.", and the reason added, "Machine %s is not in reservation %s.",
    // or for a host-list entry "Machine %s in hostlist is not in
    // reservation %s." with the id the step asked for.
    bool firmBindingRefusesMachine(cmStep* s, cmMachine* m, cmReservation* res, const char* where,
                                   bool hostListEntry = false);
    // The current reservation of a step for a placement walk's firm
    // binding test, referenced while held: none in mode 1 (whatfor) or for
    // a step asking for no reservation.
    using HeldReservation = std::unique_ptr<cmReservation, void (*)(cmReservation*)>;
    static HeldReservation placementReservation(cmStep* s, int whatfor);
    // The reservation spaces one step's run would meet, from the current
    // space on, enter the plan (a firmly bound step meets those after its
    // reservation's end only). Mode 1 does nothing, nor does a plan
    // without any reservation. The range is the caller's to set
    // (schedule_step ends it at the step's last interfering space).
    void calculateInterfereTime(cmStep* s, int mode);
    // The reservation whose bound steps the running pass dispatches.
    cmReservation* dispatchReservation = nullptr;

    // ---- steps bound to reservations (reservations/bound_step_scheduling.cpp) ----
    // Around one bound step's placement: prepare hands the reservation's
    // machines to the step (when the bound occurrence holds them now) and
    // takes the reservation's records from the bound occurrence on out of
    // the plan; post takes the machines back and files the records again.
    // Outside the reservation pass (res null) only a softly bound step is
    // treated.
    void reservation_prepare_schedule_step(cmStep* step, cmReservation* res,
                                           SimpleVector<ResourceAllocation*>& removed, cmReservation*& handed);
    void removeReservationVirtualSpace(cmReservation* res, int occurrence, SimpleVector<ResourceAllocation*>& removed,
                                       cmReservation*& handed);
    void reservation_post_schedule_step(SimpleVector<ResourceAllocation*>& removed, cmReservation*& handed);
    // False while the step must wait for a later occurrence of res.
    bool arrivedOccurrenceDispatchingTime(cmStep* step, cmReservation* res);
    // False (with the step's reason) when a firmly bound step would end
    // after its reservation and RESERVATION_OVERRUN is 0; mode 1 skips it.
    bool stepWCLLessThanReservationDuration(cmStep* step, int mode);
    // The reservation's machines held (1) or released (0) by the machine
    // status update; its own record leaves the plan with its space.
    void change_reserved_machine_status(cmReservation* res, int status);
    // The reservation's records out of the plan; when the cancelled
    // reservation (or occurrence) holds its machines now, those held for it
    // are freed, a machine handed over to another reservation stays the
    // other's.
    void cancel_reservation(cmReservation* res);

    // START_CLASS of the step's class, then the cluster's "avaduzozes"
    // rule, against the tasks running on the machine (with flag, plus the
    // requirement the tracker put on each amount): 0 the step may start
    // there, -1 it may not (reason set). The caller holds the machine lock.
    static int checkStartClass(cmStep* s, cmMachine* m, string& reason, bool flag = false);
    // The same on every machine already assigned to the step, node by
    // node: the first refusal (-1), else the last answer.
    int checkStartClass(cmStep* s, bool flag) override;
    // One machine: a refusal's text joins the scheduler's reasons once and
    // is logged.
    int checkStartClass(cmStep* s, cmMachine* m, bool flag) override;
    int cycles;
    unsigned long long fabricCounter = 0;   // fabric rotation
    bool quietPlacement = false;   // schedule_step_for_cycle's first walk
    // The machines the first walks of this cycle found short of starters
    // for a step of one node, by data-staging mark and initiators per
    // instance (all that starters_short reads of the step). They stay
    // short while no count has been lowered nor starters rebuilt
    // (MachineCount::roomChanges), nothing the map reads has changed
    // (cmMachine::mapInputChanges) and the planning range and its slots
    // are the same; the next first walk passes them without their lock.
    // A walk down the server path itself also keeps how many of the
    // path's first machines it found all marked, at the path's version:
    // the next such walk starts after them (as far as the path's changes
    // since then leave them first), having nothing to do at any of them.
    // Emptied at each cycle's start and end.
    struct ShortMarks {
        std::vector<unsigned char> marks;   // by machine number
        int lead = 0;                       // leading marked machines of the server path
        unsigned long leadVersion = 0;      // the path's version lead was counted at
    };
    struct ShortOfStarters {
        unsigned long roomChanges = 0;
        unsigned long mapChanges = 0;
        int first = -1, last = -1;
        std::vector<int> slots;
        std::map<std::pair<bool, int>, ShortMarks> machines;
    };
    ShortOfStarters shortOfStarters;
    // The server path as schedule_by_nodes walks it (its storage kept from
    // one walk to the next).
    std::vector<cmMachine*> walkMachines;
    // The marks of the shape, emptied first when what they rest on changed.
    ShortMarks& shortOfStartersFor(bool dataStage, int inits);
    double cumulativeTime = 0;     // seconds spent dispatching since start
    int started = 0;               // steps started in this cycle
    std::vector<cmStep*> immediateRefused;   // referenced until the cycle's end
    std::set<cmStep*> decided;     // steps decided in this cycle
    // Whether a job has a data-staging step, asked once per job in a
    // cycle (a job's steps and their marks do not change under the
    // cycle's locks); emptied at the start and the end of each cycle.
    std::unordered_map<const ::Job*, bool> stagingJobs;
    int cycleTimeLimit;            // NEGOTIATOR_CYCLE_TIME_LIMIT of this cycle
};

#endif
