// The negotiator's daemon object. One object of class cm exists per
// process (cm::thecm); it holds the step and job indexes, the timed step
// queues, the interval tasks, the pending status updates, the negotiation
// event, the job-key pool, the locks that guard them and the scheduler.
//
// Start-up (NetProcess::main): initialize (command table), config (reads
// the configuration, init_params, start banner), set_sigs, the log hooks,
// init_cm, startThreads (listeners, the notice to the master, the
// negotiation thread).
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_CM_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_CM_H

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>
#include <string>

#include "foundation/wire/all_commands.h"
#include "foundation/objects/btree.h"
#include "foundation/objects/kw_config.h"
#include "foundation/concurrency/event.h"
#include "foundation/concurrency/interval_timer.h"
#include "foundation/concurrency/timer.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/user_command.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/containers/hashtable.h"

#include "model/job_keys.h"
#include "cm/monitor_machines.h"
#include "cm/rebalance.h"
#include "cm/timed_queues.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_queues.h"

class cmStep;
class cmJob;
class cmMachine;
struct MachineLockTexts;
class Scheduler;
class TopDog;
class GroupRec;
class cmMachineGroup;
class ClassRec;
class AuxClassRec;
class UserRec;
class MachineQueue;
class cmFairShareHashtable;
class ClusterAvailabilityVSpace;
class ResourceAllocation;
class Job;
class Step;
class Machine;
class ScaleAcrossClusterStates;
class KwMCluster;
class Machine_Allocation;
class Node;
class NodeMachineUsage;
class Context;
struct RunClassRec;
class cmQxManager;
class cmQxMachine;
class cmQxPartitionManager;
class FileDesc;

// The negotiator's configuration class; it differs from KwConfig only in
// its identity.
class KwConfigCM : public KwConfig {
public:
    const char* type_name() const override { return "KwConfigCM"; }
};

// Periodic report of the transaction counters of all known machines.
class ShowThreadCount : public IntervalTimer {
public:
    ~ShowThreadCount() override;
    void IntervalAction() override;
};

// Every ten minutes, while the machine line is supported and active: the
// partitions the scheduler defined, free or in error, that the partition
// manager no longer holds are deleted from the control system's database
// (cmQxPartitionManager::garbageCollector).
class CleanQxPartitions : public IntervalTimer {
public:
    ~CleanQxPartitions() override;
    void IntervalAction() override;
};
// On the main cluster of a scale-across set, every
// CENTRAL_MANAGER_HEARTBEAT_INTERVAL seconds: the local central managers
// not marked up are polled (cm::pollingLocalCM). Elsewhere the interval
// stays 0 and the timer never fires.
class MonitorLocalCMs : public IntervalTimer {
public:
    ~MonitorLocalCMs() override;
    void IntervalAction() override;
};

class cm : public KwNetProcess, public QueueHost {
public:
    cm();
    ~cm() override;

    static cm* thecm;

    // ---- NetProcess and KwNetProcess hooks ----
    void startThreads() override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    const char* myName() override;
    const char* myDebugName() override;
    void form_logfilename(string& name) override;
    const char* get_debugflags() override;
    long get_max_log_size() override;
    long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int init_log() override;
    int init_cm() override;
    int init_cm_recovery() override;
    int init_params() override;
    // When PRINT_BTREE_INFO or PRINT_BTREE_INFO_CM is "true", writes the
    // orphan path and the global step index into the named file of the log
    // directory (made afresh, owner only).
    void print_cmStep(const char* file);
    int transactionOrigin() override { return 3; }
    const char* myDCEName() override;
    int allocateConfig() override;
    // ---- liveness of the other clusters' central managers (cm_cluster_liveness.cpp) ----
    // A cluster marked up is marked down on a thread of its own.
    void startClusterDownThread(KwMCluster* c) override;
    // A cluster not marked up: without a known contact its central
    // manager is asked for one; with it the cluster is marked up on a
    // thread of its own.
    void startClusterUpThread(KwMCluster* c) override;
    // Marks the cluster down (when up), then up, on a thread of its own.
    void startResetClusterThread(KwMCluster* c);
    // Thread bodies; the argument is the cluster, whose reference the
    // starter took and the body gives back.
    static void markClusterDownThread(void* cluster);
    static void markClusterUpThread(void* cluster);
    static void resetClusterThread(void* cluster);
    // The marking itself. On the main cluster the scale-across steps'
    // distribution entries for the cluster follow: down, the entries time
    // out and a Pending step's arrivals elsewhere are awaited again (its
    // job queue daemon is told, 187); up, an Idle step is sent again or
    // waited on again and the job queue daemons refetch the cluster's jobs.
    void markClusterDown(KwMCluster* c);
    void markClusterUp(KwMCluster* c);
    // Polls every member cluster other than the main that is not marked up.
    void pollingLocalCM();
    // A transaction that only the main cluster's side sends arrived: the
    // main cluster, when it is not marked up, is marked up.
    static void markMainClusterHeardFrom();
    // Returns once no marking thread runs (a reread or a test that needs
    // the marks settled).
    static void waitForClusterMarkings();
    // The contact exchange this process makes for
    // KwMCluster::requestRemoteCMContact: a local cluster asks the main
    // cluster's first inbound job queue daemon (104), any other the
    // target's central manager (a poll, 184). The answer marks the contact
    // known and marks the cluster up through startClusterUpThread.
    static void contactCentralManager(KwMCluster* from, KwMCluster* target);
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void shutdown() override;
    virtual int default_timer_interval() { return 60; }
    // The sending machine of a daemon-only command. Without a MACHINE_LIST
    // every machine belongs to the cluster (belongsToConfiguration), so a
    // privileged sender on any machine fits the cluster and job queue
    // daemon rules; with one, and for the other rules, the layer decides.
    int commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m) override;

    // ---- factories ----
    static Step* allocStep();
    static Job* allocJob();
    static Machine* alloccmMachine();
    void incMachineIndex(cmMachine* m);
    void init_admin_lists() {}

    // ---- collector listener ----
    int startCollectorConnectionThread();
    int collectorPort() const { return collectorListener.port; }

    // ---- negotiation thread ----
    static void negotiateThread(void* arg);
    // Tear-down: the daemon is marked stopping and the negotiation event
    // posted with -1; returns once the negotiation thread (when started)
    // has left its loop. The loop ends at the top of a cycle without
    // running one.
    void stopNegotiationThread();
    // Tear-down: every interval timer and timed queue of the daemon gets
    // interval 0 and is waited for until its action is not running.
    void stopTimers();
    // Tear-down: every machine record's outbound queues are ended and their
    // senders joined (cmMachine::shutdownQueues), with the thread control
    // given up meanwhile; queues made afterwards start shut down.
    void stopMachineQueues();
    // Tear-down: every listed machine group lets its members go and loses
    // the table's reference, which frees it once no caller holds one; the
    // table is left empty. Nothing may regroup a machine meanwhile.
    void releaseMachineGroups();
    void startNegotiations();
    bool performPendingReconfig();
    void setReconfigFlag(bool v);
    bool needsReconfig();
    // Brings the running daemon in line with the reread configuration:
    // parameters, the limits of every user, group, class-user and class
    // record, every machine's working copies; where a raised limit frees
    // held-back work, the steps concerned are restamped for a rescan. A
    // reread never ends the negotiator.
    void reconfig();
    // Whether changing a limit from oldLimit to newLimit may free work held
    // back at the current amount: the old one was a limit (not negative),
    // it changed, and the new one is no limit or above the amount.
    static int limit_frees_work(int oldLimit, int newLimit, int current);
    // Posts the negotiation event with the code unless it is posted already.
    void postEvent(int code);
    // Under the event's lock: marks it posted (code 0) when it is not, then
    // clears the mark, so that the next post wakes the waiter again.
    void clearEvent();

    // ---- pending work ----
    void pendingStatusUpdate(cmStep* s, AllCommands cmd);
    int pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds);
    int pendingStatusUpdates();
    int pendingStatusUpdatesFastpath(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds);
    void processPendingWork();
    int processPendingStatusUpdates();
    int processPendingStatusUpdatesFastpath();
    void processPendingStatusUpdate(cmStep* s, AllCommands cmd);
    void tapNegotiatorThread();
    static int sendRefetchTx(cmMachine* m, void* cluster);
    void process_received_steps(Vector<cmJob*>* jobs);
    // Reads one job batch (jobs, then the ending integer element) from the
    // stream; each accepted job is appended with a reference for the
    // vector. 1 at the ending integer, 0 on any failure (the jobs already
    // appended stay for the caller to release).
    int receive_steps(KwStream& s, Vector<cmJob*>* jobs, int code);
    // After a job of a code-181 answer: marks its first step distributed,
    // then reads its job map and credential map (each a kind, 0 for none,
    // and the buffer) and applies each to the job. A buffer that does not
    // decode, or names another job, is reported and leaves the job as it
    // was. 0 when the stream failed.
    int receiveJobMaps(KwStream& s, cmJob* job);
    // The steps of a received job whose class is a fastpath class (its
    // stanza's "fastpath" keyword) get the fastpath mark, unless the step
    // is scheduled across clusters or the job has a data-staging step;
    // a marked step raises the fastpath interrupt.
    void mark_fastpath_steps(cmJob* job);
    // Tests new steps against the limits of the scheduler in force; a step
    // it cannot run gets JobNotRun and ends Not Run.
    void check_new_steps(std::vector<cmStep*>& steps);
    // Set-up of a received step: a state that cannot be filed refuses it
    // (0); otherwise cmStep::initialize, then its job key, and for a
    // running step the end times and the recount of what it holds.
    int setup_step(cmStep* s, cmMachine* schedd);
    // Files a step that has just arrived and been set up: by its
    // dependency when it has one, else on the queues of its state.
    void add_step_queue(cmStep* s);
    // Starts a placed step: Pending, dispatched at when (0: now), end
    // times, the start order to its job queue daemon.
    void start_step(cmStep* s, long when = 0);
    // After a start: raises the assumed load of each machine of the step
    // by the step's tasks there and re-sorts it on the server path.
    void adjust_loadavg(cmStep* s);
    // Raises each machine's assumed load by its count (1 each without
    // counts) and re-sorts it on the server path, one machine lock at a
    // time; a machine whose server-path change is pending stays off the
    // path. The caller holds "serverpath" for writing.
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts);
    // ---- hold-and-defer negotiation ----
    // One negotiation: every machine of the server path, in MACHPRIO
    // order, picks the best waiting step of its classes, first among the
    // steps that prefer it (pass 1), then among all it can take (pass 0).
    // A step given all its machines starts at once; when neither pass
    // chose anything, the steps holding at least their minimum start with
    // what they hold, else the next negotiation is asked for at once.
    void do_negotiations();
    // One pass over the machines of the server path (in its order, taken
    // once by the negotiation); 1 when a machine chose a step.
    int negotiate_machs(const std::vector<cmMachine*>& machines, Vector<cmMachine*>* started_machines, int pass);
    // Walks the class's waiting steps (ClassRec::step_queue, priority
    // order) for the first the machine can take now; chosen is replaced
    // when it is null or the step found comes first in priority order.
    // 1 found, -1 none found and a step was deferred, 0 none.
    int negotiate_steps(Machine_Allocation* a, RunClassRec* runclass, BTreeManager<cmStep, cmStep>* step_queue,
                        cmStep*& chosen, int pass);
    // Gives the allocation's machine to the step as one more processor and
    // charges it there; 1 when the step is to start now, 0 while it keeps
    // waiting for machines (held below its minimum on the assigned queue,
    // or on the minimum path).
    int assign_step(Machine_Allocation* mach_alloc, cmStep* s, Vector<cmMachine*>* started_machines);
    // The hold-and-defer adapter check of the step's node on the
    // allocation's machine: Scheduler::check_au_for_nonstarted_job without
    // its call and success lines, the adapters' reports logged (newest
    // first) only when it fails. The last argument is not used.
    int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int mode);
    // The adapter windows of the step's node on the allocation's machine
    // for one instance, charged at once: each current adapter books the
    // requirements its allocation holds, one task at a time.
    void assign_step_adapters(Machine_Allocation* a, cmStep* s, Node* n, NodeMachineUsage* usage);
    // The IP adapter a parallel step without adapter requirements uses on
    // the machine: the one of the node's host list entry when the step has
    // a host list (none for an entry past the list), else of the machine's
    // name.
    static void add_ip_adapter(cmStep* s, Node* n, cmMachine* m, NodeMachineUsage* usage, int tasks);
    // Scan callback of the assigned queue: the step (referenced) goes to
    // the vector when it holds the machine.
    static int check_machine_assigned(Context* step, void* holding_steps, void* machine);
    // The machine left the server path: every waiting step holding it
    // gives all its machines back and waits again.
    void release_assigned(cmMachine* m);
    // Sends JobNotRun for the step to its job queue daemon.
    void send_not_run(cmStep* s, bool immediateNotScheduled = false);
    // The machine record of the step's job queue daemon, referenced.
    cmMachine* scheddMachine(cmStep* s);
    // A step counted active in its job is no longer (cmJob::job_completed).
    void count_completed_in_job(cmStep* s);
    // The final removal of a Terminated step: out of the step index, its
    // counts and machines given back; the job leaves the job index and the
    // inactive queue with its last live step.
    void enqueue_step_terminated(cmStep* s);
    // A step the job queue daemon resent (received) for the step held (held):
    // a step held back for the daemon's absence is admitted again, the
    // verification mark cleared, and the daemon's view followed forward
    // along the start sequence and to an ending state. Update Queues held
    // by the caller; the held step's write lock is taken here.
    void update_step_queue(cmStep* held, cmStep* received);
    // A step left a running-like filing (Pending, Starting, Running,
    // Vacate Pending): when that freed a running limit its schedd, user or
    // group had filled exactly, the Idle steps the limit held back get a
    // fresh step stamp and their class the rescan mark.
    void check_maxrunning(cmStep* s);
    // Scan callback: restamps an Idle step (not the one in skip) and marks
    // its class for a rescan. The third argument must be null.
    static void set_rescan_on(cmStep* s, void* skip, void* third);
    // Microseconds since the negotiator started, the unit of step stamps.
    double stepStamp();
    // The step's DEPENDENCY over its job's attributes: 1 true, 0 false, -1
    // not decidable yet (a step it names has not ended), -2 a text that is
    // not exactly one expression.
    int evaluate_dependency(cmStep* s);
    // Files a step with a dependency by its value: Idle when true, Not Run
    // (2544-869, JobNotRun) when false or unreadable, Not Queued while it
    // cannot be decided. 1 when the step was filed here.
    int file_dependent(cmStep* s);
    // Completion of a step in an ending state: its completion code, the
    // return code published on its job under the step's name, the steps
    // of the job that waited for it evaluated again. 1 when the step was
    // Completed and filed so already, else 0.
    int enqueue_step_completed(cmStep* s, int nested);
    // A step ending on its machines under hold-and-defer: every run-class
    // record of each machine it was assigned loses its run and defer
    // stamps and its rescan mark, so that the next negotiation looks at
    // every waiting step there again. Called before the step gives its
    // machines back; the caller holds the step's write lock.
    void rescan_machines_of(cmStep* s);
    void addNewJob(cmJob* job);

    // ---- job keys ----
    int createJobKey() { return jobKeys.createJobKey(); }
    void returnJobKey(cmStep* s, int key) { jobKeys.returnJobKey(s, key); }
    void recordJobKey(cmStep* s, int key) { jobKeys.recordJobKey(s, key); }

    // ---- groups, users and classes ----
    GroupRec* do_get_group(const char* name);
    // The user's record, made on first use with the limits of its user
    // stanza (the "default" stanza when it has none).
    UserRec* do_get_user(const char* name);
    // The class's record, made on first use with its stanza's limits and
    // its START_CLASS and PREEMPT_CLASS rules.
    ClassRec* do_get_class(const char* name);
    // Reconfiguration: every class record rereads its stanza and rules.
    void reread_classes();
    // Links a step to its user, group, class and class records.
    void attach_records(cmStep* s);
    // A queued step left the queues for good: off the not-queued lists
    // and its user class queue, and out of the queued counts.
    void release_queued(cmStep* s);
    void release_dependent(cmStep* s);
    // Takes the step off its user's and group's class lists and out of the
    // queued counts, which add_to_user makes again.
    void leave_class_lists(cmStep* s);
    // A counted step leaves the queued counts: they are given back and the
    // steps its user, group and class-user record held back are admitted
    // again as far as the limits allow.
    void unqueue_step(cmStep* s);
    // Files one step a limit held back: out of the not-queued lists, its
    // queue date renewed, its priority evaluated again, admitted and filed.
    void addmax_step(cmStep* s) override;

    // ---- step filing ----
    // Counts a newly queued or released step in its user, group, class-user
    // and class-group records, or, when one of the user, the group or the
    // class-user record is at its limit, marks why and keeps the step on
    // the not-queued lists of its class-user and class-group records.
    void add_to_user(cmStep* s) override;
    // Exchanges the system priority keys of two steps (q_sysprio, the
    // queue date, the arrival sequence); nothing when either has a fixed
    // priority. The caller takes both out of the priority-ordered queues
    // first.
    void swap_key(cmStep* a, cmStep* b);
    // A newly counted step among the user's steps of its class: keys are
    // exchanged so that the priority order of those steps follows the
    // user's own priorities.
    void reposition(cmStep* s);
    // Files a step on the queues of its state; an idle step goes through
    // enqueue_step_idle.
    void enqueue_step(cmStep* s) override;
    // A step whose start date lies ahead is deferred until then.
    void enqueue_step_idle(cmStep* s);
    // Takes a step off every queue of its state, the timed queues included.
    void dequeue_step(cmStep* s) override;
    // The trees of held, minimum-served and completed steps: 1 when the
    // step went in (out), 0 when it was there (not there) already; the
    // caller decides whether that is fatal.
    int enqueue_hold(cmStep* s);
    int dequeue_hold(cmStep* s);
    int enqueue_minimum(cmStep* s);
    int dequeue_minimum(cmStep* s);
    int enqueue_completed(cmStep* s);
    int dequeue_completed(cmStep* s);
    // The two waiting queues of admitted Idle steps; a step already there
    // (not there) is fatal. Filing marks the queue's positions stale,
    // leaving it clears the step's position.
    void enqueue_fastpath(cmStep* s);
    void dequeue_fastpath(cmStep* s);
    void enqueue_globalwait(cmStep* s);
    void dequeue_globalwait(cmStep* s);
    // Files a step that holds machines (Pending, Starting, Running, Vacate
    // Pending, Resume Pending) on its first machine's pending or running
    // queue. A step without any machine is discarded: it is terminated
    // and 1 is answered; 0 when filed.
    int enqueue_step_running(cmStep* s);
    // Preempt Pending and Preempted: the step's initiators counted as
    // preempted on its machines, the step on the user-preempted queue
    // (preempted by a user: no preempting step) or the system-preempted
    // one, counted in its user and group. A step without machines is
    // discarded as above.
    void enqueue_step_preempted(cmStep* s);
    // The two kinds of preempted step: logged, then filed on the user- or
    // system-preempted queue (a step already there is fatal) and counted in
    // its user and group.
    void enqueue_step_user_preempted(cmStep* s);
    void enqueue_step_system_preempted(cmStep* s);
    void enqueue_userpreempted(cmStep* s);
    void enqueue_systempreempted(cmStep* s);
    // A step that asks for an advance reservation: with the backfill
    // scheduler it waits on the orphan path (no reservation is kept, so
    // none can be bound), an Idle counted step as Not Queued; another
    // scheduler drops the request. A soft binding (method 8) files the
    // step as any other.
    void enqueue_step_reservation(cmStep* s);
    // A step bound to a reservation leaves it (the orphan path here).
    void dequeue_step_reservation(cmStep* s);
    // A step first counted by its Idle filing, after its binding was
    // tried: an orphan among them is Not Queued as well.
    void hold_back_admitted_orphan(cmStep* s);
    // The preempted initiators a Preempt Pending or Preempted step counts
    // on its machines (enqueue_step_preempted) are given back.
    // text and dstgText are the caller's log lines (count, machine), fn
    // the lock name.
    void decrement_preempted_initiators(
        cmStep* s, const char* text = "dequeue_preempted: preempted_initiators decremented to %d on machine %s\n",
        const char* dstgText = "dequeue_preempted: dstg_preempted_initiators decremented to %d on machine %s\n",
        const char* fn = "void cm::decrement_preempted_initiators(cmStep*)");
    // A preempted step leaves its machines' preempted initiators and the
    // preempted queue it is on (on neither is logged).
    void dequeue_preempted(cmStep* s);
    // Out of the system- (user-) preempted queue and its user's and
    // group's count: 1, or 0 when it was not there.
    int dequeue_systempreempted(cmStep* s);
    int dequeue_userpreempted(cmStep* s);

    // ---- selections and status walks of the user requests ----
    // The steps of the job of that identifier, in the job's order, that
    // the scanner accepts, each with a reference for the vector.
    void scan_steps(Vector<cmStep*>* out, string* jobId, ScanSteps* scanner);
    // The steps of one user record: for each of its class-user records in
    // class-name order, the user class queue and then its not-queued
    // steps, each offered to the scanner (cmScanSteps::update_step_list).
    // No lock is taken: the caller holds Update Queues.
    void scan_steps(Vector<cmStep*>* out, UserRec* user, ScanSteps* scanner);
    // The steps held for the job queue daemon of the machine, offered the
    // same way.
    void scan_steps(Vector<cmStep*>* out, cmMachine* machine, ScanSteps* scanner);
    // All steps, under Update Queues (taken here: the caller must not hold
    // it): the running and pending steps of every machine of the current
    // configuration (a step on several machines once per machine), then,
    // each step once, the queued and not-queued steps of every class-user
    // record, the deferred steps, the held and the completed steps. Steps
    // that stand only on the waiting, fast-path, preempted or orphan
    // queues are not offered.
    void scan_steps(Vector<cmStep*>* out, ScanSteps* scanner);
    // Lists (D_QUEUE) the queued and not-queued queues of every class-user
    // record of every user, then of every class-group record of every
    // group; no lock.
    void show_queues_usergroup();
    // With D_QUEUE on: an empty line, the heading (its own line end),
    // show_queues_usergroup and an empty line. The caller holds the Update
    // Queues lock.
    void trace_queues_usergroup(const char* heading);
    // Lists (debug category D_QUEUE) the user class, group class and class
    // queues of the step's records; no lock.
    void show_queues(cmStep* s);
    // Renumbers the waiting queues whose dirty bit is set (0x1 system
    // preempted, 0x2 global wait, 0x4 fast path): each step gets the bit
    // as its queue number and its 1-based position; the bit is cleared.
    void update_queue_info();
    // Scan callback of update_queue_info: the step gets the queue's code
    // and the next position of the numbering (a pointer to the code and
    // the last position given) as its queue number and position, under its
    // waitingqueue lock. The third argument is not used.
    static void set_queue_info(cmStep* s, void* numbering, void* unused);
    // Marks a waiting queue's positions stale (bit 0x1, 0x2 or 0x4).
    void mark_queue_dirty(int bit);
    // Calls fn for every machine of the current configuration that has
    // reported (heard-from bit), in name order, each under its cm_machine
    // lock held shared; stops after the first 0. The last result, or 1
    // when fn never ran.
    // The walk's lines around each machine's shared lock.
    static const MachineLockTexts SEND_STATUS_LOCK_TEXTS;
    int send_status(int (*fn)(cmMachine*, void*), void* arg,
                    const MachineLockTexts& lockTexts = SEND_STATUS_LOCK_TEXTS);
    // Whether the machine of that name belongs to the configuration read
    // last: every machine when MACHINE_LIST is empty, else those it names.
    int belongsToConfiguration(const char* name);
    // After a configuration reading: every known machine that belongs to
    // it is made current (KwConfig::isCurrent); the others stay behind.
    void markConfiguredMachines();
    // Calls fn once without a machine.
    int send_cluster_status(int (*fn)(cmMachine*, void*), void* arg);
    // The machines of the registry in name order (only those of the
    // current configuration when currentOnly), each referenced under the
    // label; taken under MachineSync (read), which is given up before the
    // caller locks any machine: a report being decoded holds its machine's
    // lock and may take MachineSync for write. release_machines gives the
    // references back.
    static std::vector<cmMachine*> machine_snapshot(int currentOnly, const char* label);
    static void release_machines(std::vector<cmMachine*>& machines, const char* label);

    // ---- the parallel machine line (cm_machine_line.cpp) ----
    // The scheduling model of the machine line; null before init_params has
    // made it (the machine line is not supported).
    cmQxMachine* qxMachine() const { return qxMachineModel; }
    // The parameters' machine-line step: on the first call that finds the
    // machine line supported, the manager, both models and the partition
    // manager are made, the bridge loaded for the scheduling model and the
    // partition clean-up armed; then, with D_FULLDEBUG, the bridge log
    // started once, and the bridge given its message stream while the line
    // is active.
    void initMachineLine();
    // The bridge log thread: its entry, and its loop, which copies every
    // line the bridge writes into the pipe to the log (D_FULLDEBUG without
    // the header) until the pipe fails or ends.
    static void qxBridgeLogThread(void* self, void* readEnd);
    void startQxBridgeLog(FileDesc* readEnd);
    // Opens the bridge's message stream (openQxBridgePipe) and starts the
    // thread; the descriptor of the write end, or -1 with the failure
    // logged.
    int openQxBridgeLog();
    // The pipe, its write end made non-blocking (a line the pipe cannot
    // take is lost, the bridge's caller never waits), and the stream on
    // it, each made once; 0, or -1 with the failure logged.
    int openQxBridgePipe();
    // Tear-down: the partition manager, both models and the manager go (the
    // bridge log's pipe stays, its thread may be reading it).
    void releaseMachineLine();
    cmQxManager* qxManager = nullptr;
    cmQxMachine* qxMachineModel = nullptr;
    cmQxMachine* qxQueryMachine = nullptr;
    cmQxPartitionManager* qxPartitionManager = nullptr;
    // The bridge log's pipe (read end, write end) and the stream on its
    // write end; kept open for the life of the negotiator.
    FileDesc* qxBridgePipe[2] = {nullptr, nullptr};
    FILE* qxBridgeStream = nullptr;
    int qxBridgeFd = -1;

    // ---- machine monitoring ----
    // One pass of the machine monitor with the interval in seconds.
    void monitor_machines(int interval);

    // ---- QueueHost ----
    Semaphore& queuesLock() override { return queuesLockSem; }
    void postNegotiationEvent() override;
    int startTime() override { return startTimeSec; }
    cmStep* findStep(const char* id) override;

    // ---- members ----
    int startTimeSec;
    int rescanQueueInterval;
    double loadAvgIncrement;
    std::atomic<int> negotiationRequested;
    int nextMachineNumber;
    UiList<cmMachine> machineList;
    Scheduler* scheduler;
    // The machine groups by id, one reference held on each, under
    // "globalMachineGroup_lock" (Hard::groupMachine).
    Hashtable<int, cmMachineGroup*, hashfunction<int>, std::equal_to<int> > machineGroups;
    Semaphore machineGroupLock;
    std::atomic<int> Min_CM_cycle_delay;
    std::atomic<int> Max_CM_cycle_delay;
    double dispatchingTime;
    // Declared before the timers, so that the monitor stops before they go.
    UiList<cmMachine> machine_down_list;        // declared down, steps not yet reported
    MachineDownNotices machineDownNotices;      // notices kept for a job queue daemon that was down
    ShowThreadCount threadCountTimer;
    MonitorMachines machineMonitor;
    Rebalance rebalanceTimer;
    CleanQxPartitions partitionCleanup;
    MonitorLocalCMs localCMPolling;
    BTreeManager<cmMachine, cmMachine> serverpath;  // machines by priority
    // The machines that qualified at the last reservation gathering, in
    // their order for the request (RESmachine_prio_compare).
    BTreeManager<cmMachine, cmMachine> RESserverpath;
    BTreeManager<cmStep, char> global_steppath; // steps by identifier
    BTreeManager<cmJob, char> jobpath;          // "jobpath"
    InactiveQueue inactiveQueue;
    RejectQueue rejectQueue;
    WallClockHardQueue wallClockHardQueue;
    WallClockSoftQueue wallClockSoftQueue;
    Vector<cmStep*> immediate_steps_list;
    Vector<cmJob*> new_jobs_list;
    Semaphore newJobsLock;                      // "new_jobs_list"
    Vector<cmMachine*> machinesByNumber;
    BTreeManager<cmStep, char> userpreemptedpath;
    BTreeManager<cmStep, cmStep> systempreemptedpath;   // "Sys preempted path lock"
    BTreeManager<cmStep, cmStep> unaccounted_recovery_steps_list;
    BTreeManager<cmStep, cmStep> globalwaitpath;
    BTreeManager<cmStep, cmStep> fastpath;
    // The admitted Idle steps off the fast path, by priority: the global
    // wait queue under the name the scheduler's passes use.
    BTreeManager<cmStep, cmStep>& idlepath;
    std::atomic<bool> fastpathArrived;
    // The fastpath interrupt flag above is the arrival the backfill cycle
    // polls; these say whether an arrival may cut the cycle short now, and
    // whether the decision under way was cut short.
    std::atomic<bool> fastpathInterruptible{true};
    std::atomic<bool> dispatchInterrupted{false};
    int maxTopDogs;
    int dispatchCycles;
    int longest_wall_clock_limit = 0;           // seconds; the longest expected run of a waiting step
    // The planned allocations of the backfill plan (not owned here); the
    // planning-space operations renumber their spaces.
    SimpleVector<ResourceAllocation*> resource_allocation_list;
    // The last cycle's top dogs (owned), destroyed by the next cycle's
    // post-processing, and the persistent ones kept for the next plan.
    SimpleVector<TopDog*> previous_top_dogs;
    SimpleVector<TopDog*> persistent_top_dogs;
    // The cycle's availability space, built on first use and kept until
    // the cycle code deletes it.
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace();
    void deleteClusterAvailabilityVSpace();
    ClusterAvailabilityVSpace* availabilityVSpace = nullptr;
    // Alternate-resource records of the reservation a change request is
    // changing, set aside while the request runs (not owned here).
    SimpleVector<ResourceAllocation*> change_resource_list;
    // Reservation records that left the plan while containers of the
    // availability space still refer to them: destroyed with the space.
    std::vector<ResourceAllocation*> retired_allocations;
    SimpleVector<cmStep*> pendingSteps;
    SimpleVector<AllCommands> pendingCommands;
    SimpleVector<cmStep*> fastpathSteps;
    SimpleVector<AllCommands> fastpathCommands;
    Semaphore pending_status_update_lock;       // guards the four vectors above
    BTreeManager<cmStep, cmStep> orphanpath;   // steps whose reservation binding failed
    // The registry: every reservation (never an occurrence object) by id,
    // one reference each; an occurrence id finds its reservation.
    BTreeManager<cmReservation, string> global_reservation_path;
    // The objects that are ACTIVE or ACTIVE_SHARED (a one-time reservation
    // or the live occurrence of a recurring one) by start time, one
    // reference each.
    BTreeManager<cmReservation, cmReservation> active_reservation_path;
    ReservationSetupQueue reservationSetupQueue;
    ReservationStartQueue reservationStartQueue;
    ReservationEndQueue reservationEndQueue;
    ReservationRemoveQueue reservationRemoveQueue;
    int max_steps_running_per_machine;
    string unixPath;
    InetListenInfo collectorListener;
    Semaphore queuesLockSem;                    // "Update Queues"
    Semaphore machineNumberLock;                // "MachineNumber"
    int backfill;
    AssignedQueue assignedQueue;
    DeferredQueue deferredQueue;
    Event negotiationEvent;
    // The negotiation thread: 0 not started, 1 running, 2 ended.
    int negotiationThreadState = 0;
    std::mutex negotiationThreadMtx;
    std::condition_variable negotiationThreadCv;
    JobKeyPool jobKeys;
    int queue_dirty_flags;                      // bits 1, 2 and 4
    Semaphore queueDirtyFlagsLock;              // "queue_dirty_flags"
    bool reconfigPending;
    Semaphore reconfigLock;
    bool dispatcherFlags[2];
    // Scale-across scheduling: the synchronisation table of the dispatch
    // cycle (guarded by _scale_across_lock, waiting on the negotiator's own
    // timer and event; scaleacross/), a local cluster's synchronisation
    // with the main cluster, and the reference time T_NOW of the cycle's
    // scale-across time deltas.
    Semaphore _scale_across_lock;
    Timer _scale_across_timer;
    Event _scale_across_event;
    ScaleAcrossClusterStates* _sync_states;     // owned
    bool _scale_across_synchronized;
    string _scale_across_synchronize_step;
    bool _scale_across_respond_to_main;
    long _t_now;
    // Off the main cluster: the scale-across steps of the global wait queue
    // at the start of the cycle, by identifier (plain pointers, rebuilt
    // every cycle by the dispatch thread, which alone reads it).
    Hashtable<string, cmStep*, hashfunction<string>, std::equal_to<string> > _scale_across_idle_step_hash;
    int availabilitySpaceTime;
    // The configuration lock ("Configuration") is the process base's configLock.
    Semaphore serverpathLock;                   // "serverpath"
    int apiScheduler;
    KwConfigCM* configObject;
    // The group, user and class records by name, made on first use and
    // kept for the run.
    std::map<std::string, GroupRec*> GroupList;
    std::map<std::string, UserRec*> UserList;
    std::map<std::string, ClassRec*> classpath;
    // "classpath": held for writing while a class record is added and while
    // the class inventory walks the index; nothing is taken under it.
    Semaphore classpathLock;
    MachineQueue* masterQueue;
    cmFairShareHashtable* fairShareTable;
    BTreeManager<cmStep, cmStep> holdpath;      // steps in state Hold
    BTreeManager<cmStep, cmStep> minimumpath;   // steps given their minimum machines
    BTreeManager<cmStep, cmStep> completedpath; // ended steps kept until their job ends

    // Role of this cluster in scale-across scheduling.
    enum { SCALE_ACROSS_NONE = 0, SCALE_ACROSS_MAIN = 1, SCALE_ACROSS_LOCAL = 2 };
    int scaleAcrossRole();
    void requestMainCMContact();
    // Queues the contact (104) of this cluster's record self with the main
    // cluster's first inbound job queue daemon; asked: made for a contact
    // request (ended with KwMCluster::endContact when it is done with).
    static void queueMainCMContact(KwMCluster* self, KwMCluster* main, int asked);
    // On a local cluster whose main cluster's stanza says SSL the contact
    // goes over TLS: the link's security is made from this cluster's key
    // material (or its keys read again); a failure is logged, and the
    // contact then cannot be queued.
    void setUpContactSecurity();

    // ---- distribution of scale-across jobs (scaleacross/cm_scale_across_distribution.cpp) ----
    // Chooses the clusters the job's first step still has to go to (they
    // are SENT from then on; the reasons for the others go into the step's
    // distribution report), queues one DistributeJobCmd (173) to the job's
    // job queue daemon and arms the step's timer. Nothing is sent when no
    // cluster is chosen; without a machine for that daemon the chosen
    // clusters go back to NOT_SENT.
    void distribute_job(cmJob* job);
    // One cluster offered for the step: appended to names (and SENT) when
    // it is up, its contact known and nothing is outstanding or settled
    // with it; a down or unknown one is reported. The caller holds the
    // step's _scale_across_lock for write.
    void insert_sending_list(cmStep* s, KwMCluster* c, Vector<string>& names);
    // A local cluster tells the main cluster's negotiator that the step
    // arrived (MetaResponseStepArrived on 172); nothing without a main.
    void distributed_step_arrived(string stepId);
    // The job intake's hooks for a scale-across step, new or arriving
    // again (existing: the step held, received: the arriving copy).
    void processNewScaleAcrossStep(cmStep* s);
    void processDuplicateScaleAcrossStep(cmStep* existing, cmStep* received);

    // Recomputes and logs the per-share figures (fair share in force).
    void refreshFairShareFigures(const char* label);
    enum { REFRESH_CONFIG_COPIES = 0, REFRESH_MACHINE_SETUP = 1 };
    void refreshMachines(int what, const char* fn, const MachineLockTexts& lockTexts);

private:
    // The filings in which a step holds machines and counts as scheduled.
    static int running_filing(int state);
    // An end time of a step: start plus both terms, capped at 32 bits.
    static long long clamp_end(long long start, long long a, long long b);
    // A wall-clock limit of the step variables as 32 bits: -1 (or any
    // negative value) is no limit; a larger one than 32 bits hold is capped.
    static int wall_clock_limit32(long long v);
    int readConfiguration(int atStart);
    // The parts of reconfig: the user and class-user records, the group
    // records, and the machines (the machines marked down whose server-path
    // change is due are appended, referenced).
    void reconfigUsers();
    void reconfigGroups();
    void reconfigMachines(std::vector<cmMachine*>& serverpathChanges);
    // Every step's evaluated SYSPRIO forgotten (Step::resetSysprio); the
    // class-user queues, which order by it, are sorted again.
    void resetStepSysprios();
    void openLog();
    // PRINT_BTREE_INFO or PRINT_BTREE_INFO_CM is "true" (any case).
    bool indexDumpsWanted();
    void dumpIndex(const char* what);
    void writeStepIndex(FILE* f);
    int configLoaded;
    int logOpened;
    string debugFlagsText;
    string logFileName;
};

#endif
