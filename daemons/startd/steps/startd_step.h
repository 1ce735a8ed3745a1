// The execution daemon's record of one step on this machine: the step as
// the job queue daemon sent it (the Step base) and what the node keeps of
// it: its status and usage files, its starter, its place in a hierarchical
// tree. This record carries the node's members, the status-file work, the
// usage a step ends with and the choice of the road its status takes.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTD_STEP_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTD_STEP_H

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/attributed_list.h"
#include "kwapi/status/record_file.h"
#include "records/job/kw_limit.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"

class KwLimit;
class WallClockWatch;
class StartdMachine;
class StatusFile;
class UsageFile;
class KwSwitchAdapter;
class KwStream;
class OutboundTransAction;

class StartdStep : public Step {
public:
    // flags: the first value of _flags (0, or REBUILT_TERMINATED for a
    // step rebuilt from "terminated").
    explicit StartdStep(int flags = 0);
    ~StartdStep() override;
    const char* type_name() const override { return "StartdStep"; }
    static Step* createStartdStep();

    // A reference on a step is one on its job, each change logged with fn
    // (the count after it); a null step, or one without a job, is logged
    // with line and nothing is taken or given back. The count after the
    // change, or 0.
    static int getRef(StartdStep* s, const char* fn, int line);
    static int relRef(StartdStep* s, const char* fn, int line);

    // 1 when a step id read from a peer may name files: the host.job.step
    // form (a host without "/", then two numbers), no "..".
    static int validStepId(const string& id);

    // Binds a step that came with a start order to this machine: its file
    // handles in the daemon's execute directory (the form below), its
    // class, its initiators (at least 1) and its task CPU limits scaled by
    // them. 0 bound; 1 without a daemon.
    int initialize();
    // Makes the status-file handle for the step id in the execute
    // directory (and the usage-file handle).
    void initialize(const string& stepId, const char* executeDir);
    // The dispatch usage the step holds a reference on, made once.
    void makeDispatchUsage();
    // 1 once the step's status is a final one (Status::isTerminated).
    int isTerminated() const { return _status.isTerminated(); }
    // Rebuilds a step found on disk from nothing but its status file
    // (statusFile, bare or with its directory) and the usage file in dir:
    // a job of its own (its number and job queue daemon host from the
    // file's name, a new credential), a step list holding only this step,
    // default step variables, the dispatch usage read back and every
    // record of the status file. 1 rebuilt, 0 when the name or the file
    // cannot give the step back. The step belongs to its new job from the
    // first step on, even when 0 is answered: the caller holds a
    // reference on the job and lets it go to free both.
    int reconstruct(const char* statusFile, const char* dir);

    // -------- status files --------
    // The step's records in one write of its status file. 0 saved; 2 the
    // write failed. stepRecords puts the same records in recs, for a
    // write of the caller's (the acceptance's create).
    int saveToFile();
    void stepRecords(RecordFile::Records& recs);
    // 0 restored; otherwise the failing result.
    int restoreFromFile();
    // This very dispatch has already ended on this machine: its status file
    // in terminatedDir carries the same dispatch time.
    bool alreadyTerminated(const char* terminatedDir);
    // The same for the daemon's "<execute>/terminated" (false without a
    // daemon).
    bool alreadyTerminated();
    // A final state for a step whose starter ended without reporting one:
    // 12 for a step that had not started running, 15 for one that had,
    // both with "Starter terminated abnormally without reporting status.".
    void validateStatus();
    void delete_files();
    void detachFiles();
    // Moves both files into terminatedDir and drops the handles.
    void move_files(const char* terminatedDir);
    // The same into the daemon's "<execute>/terminated" (nothing without a
    // daemon).
    void move_files();
    // The end of a step that leaves the table: its working directory is
    // removed as its owner, then its files move to "terminated" (under
    // statusLock, which the status road reads the usage file under).
    // Nothing without a daemon.
    void finish();
    // A step whose status file cannot be read and whose starter cannot
    // give it back: it ends as vacated with the reason (also record 101),
    // is reported to its job queue daemon (the host its id names), and
    // leaves the daemon's starter table.
    void failedRecovery();
    // Removes the step's working directory (the execute directory's
    // "<step id>" of a step that does not checkpoint) as its owner: uid,
    // or the directory's own owner for -1. A parallel step's directory
    // goes only on the machine of its master task.
    void cleanup_dir(unsigned int uid);
    // The text of record 109: each child followed by one blank.
    string childrenText() const;

    // -------- the step's starter --------
    // The step's starter has ended (raw wait status): how is logged; a step
    // that has ended, or whose start failed, is left as it is; a live step
    // whose starter was an ordinary one gets a starter in recovery mode
    // (not while the daemon shuts down); a live step whose recovery
    // starter ended gets its final state from validateStatus and dies.
    void reaper(int waitStatus);
    // Restarts the step's starter in recovery mode ("-r"); the caller holds
    // the Step lock for write. Afterwards _flags is 0x4000 (with 0x4 once a
    // starter runs) and the node state STARTD_JOB_RECOVERING; _starter_pid
    // is below 1 when no starter could be spawned.
    void recover_starter();
    // SMT of a parallel step that does not share its node
    // (startd_step_smt.cpp). switchSmtForStart follows the step's SMT
    // request before its starter is started; restoreSmt gives the node its
    // start-up SMT state back after the step, or when its starter could not
    // be started (failedStart 1; caller: the name of the operation, for the
    // messages). Neither takes the machine's lock: the SMT state is one word.
    void switchSmtForStart(const char* caller);
    void restoreSmt(const char* caller, int failedStart = 0);
    // Always -1: nothing relies on it.
    int check_adapter_windows() { return -1; }
    // Switch the node's SMT off or on through the machine's core manager
    // and record the new state: 0, or -1 when the switch failed (the node
    // is then put back once into the recorded state) or the machine has
    // no core manager.
    int disableSMT();
    int enableSMT();
    // Either switch: to is SMT_OFF or SMT_ON.
    int switchSmt(int to);
    // The starter ended without a final report and none follows it: the
    // usage it left in the status file is taken, validateStatus gives the
    // final state, the status is reported and the step leaves the table.
    void endWithoutReport();

    // -------- task CPU limits --------
    // A limit value scaled by the step's initiators on this machine (-1 and
    // the largest value, no limit, stay; an overflow is no limit).
    long long limitsFactor(long long v) const;
    // 1 when the hard or the soft task CPU limit is in force.
    int jobLimits() const;
    static int limitInForce(long long v) { return v >= 1 && v <= 0x7FFFFFFFFFFFFFFELL; }
    // The CPU seconds of the step's processes (a microsecond sum past a
    // second counts one more).
    static long long usedCpu(const Rusage& r);
    // Which limits a check acts on, each once: bit 0 hard, bit 1 soft;
    // flags gains LIMIT_HARD_DONE / LIMIT_SOFT_DONE.
    static int limitActions(long long used, long long hard, long long soft, int& flags);
    // Checks the step's CPU usage against its task CPU limits: a limit
    // reached is acted on once, hard before soft (redline_cpu). Takes
    // statusLock and the step's lock itself. Answers 0.
    int job_limit_check();
    // Acts on a reached limit: the order (78, with the limit record's
    // resource code, hard and soft values) to the step's starter, which
    // carries it out; a hard limit freezes the step's usage. A step
    // without a starter is removed and reported. The soft checkpoint time
    // limit of a parallel interactive step of the checkpoint product is an
    // abort order (94) to the master of its parallel-environment host.
    void redline_cpu(int type, const char* name, long long value, const KwLimit& limit);

    // Bits of _flags.
    enum {
        STARTER_STARTED = 0x4,
        LIMIT_SOFT_DONE = 0x20, LIMIT_HARD_DONE = 0x40, USAGE_FROZEN = 0x100, HAS_JOB = 0x2000, RECOVERING = 0x4000,
        // The record was rebuilt for a step that had already ended.
        REBUILT_TERMINATED = 0x8000,
        ADOPTED_STARTER = 0x10000,
        // The step's final status was queued to its job queue daemon: the
        // starter's own report and the reaper of its process both reach
        // the end, and only the first sends it.
        FINAL_REPORTED = 0x20000,
        KILL_ORDERED = 0x40000,
        // Rebuilt from "terminated" and held in the Hic table until its
        // final status is sent.
        HIC_HELD = 0x80000,
        // Its job queue daemon host was replaced when it was rebuilt.
        SCHEDD_HOST_CHANGED = 0x100000,
        // The start failed after the starter was spawned (its pid could
        // not be saved): the step is being rejected, the starter is killed,
        // and its end gives the step no recovery starter.
        START_FAILED = 0x200000,
        // The start is under way: the step is being handed to its starter
        // and the starter is not recorded yet (StarterTable::beginStart).
        START_UNDER_WAY = 0x400000,
        // A CPU of the affinity table is reserved for the step and not yet
        // given to its starter: a rejection gives it back, once.
        CPU_RESERVED = 0x800000,
        // The recovery starter's pid could not be saved: the starter is
        // killed and nothing it sends is taken; its end ends the step.
        RECOVERY_DISOWNED = 0x1000000,
        // The step has asked the pool of prestarted starters for its
        // starter (StarterTable::getAvailableStarterProcess); until then
        // the pool keeps one for it.
        POOL_ASKED = 0x2000000,
        // The step's final status went into an open collection up the
        // tree: it stays in the starter table (whose walks force a stalled
        // collection out) until the collection is sent.
        TREE_HOLDS_ENTRY = 0x4000000,
        // Its job queue daemon had its files removed (RmStartdFiles) while
        // the ended step was still on its way out of the table: they go as
        // soon as its end has moved them to "terminated".
        FILES_RELEASED = 0x8000000,
        // Marks of the run-policy pass, between a step's evaluation and the
        // action in the same pass: KILL became true while the step was being
        // vacated, VACATE while it was suspended.
        POLICY_KILL_MARK = 0x800, POLICY_VACATE_MARK = 0x1000
    };
    // Node states (_state): each one bit, the record holds one of them.
    enum {
        STARTD_JOB_NEW = 1, STARTD_JOB_RUNNING = 2, STARTD_JOB_KILLED = 4, STARTD_JOB_VACATED = 8,
        STARTD_JOB_SUSPENDED = 16, STARTD_JOB_RECOVERING = 128, STARTD_JOB_PENDING = 2048,
        STARTD_JOB_FINISHED = 4096, STARTD_JOB_TASKS_ENDED = 16384
    };
    // Values of _state the orders set.
    enum { STATE_KILL_ORDERED = STARTD_JOB_KILLED, STATE_VACATE_ORDERED = STARTD_JOB_VACATED };
    // Sets the node state and the time of the change.
    void change_state(int state);
    static const char* stateName(int state);

    // -------- the start --------
    // After initialize: 1 accepted (status files written, the files of an
    // earlier dispatch in "terminated" gone), 2 a repeat of an order taken
    // here already or of a dispatch that has ended here, 0 the status file
    // could not be written, -1 another dispatch of the step is here.
    int accept_start_job_request();
    // Hands the step to a starter (an idle prestarted one, else a new
    // one): the starter's pid, or a value below 1.
    int start_job();
    // 1 for a step whose master has a virtual address on this machine
    // while it runs: a parallel step of the checkpoint product that is not
    // an MPICH step.
    int hasVirtualMaster() const;
    // Registers the step's master virtual address as an address of its
    // parallel-environment host (Machine::add_aux_in_addr); throws a
    // KwError (2512-020) when the address is not a dotted IPv4 address or
    // the host is not known.
    void setupVirtualMaster();
    // Takes the address off the host again at the step's end; failures are
    // only logged.
    void removeVirtualMaster();
    // Reasons a step is rejected; each known one has a text for the user.
    enum {
        REJECT_STATUS_FILE = 1, REJECT_MACHINE_STATE = 2, REJECT_STARTER = 3, REJECT_CLASS = 4,
        REJECT_CHECKPOINT = 5, REJECT_START = 5, REJECT_MAX_STARTERS = 6, REJECT_KILLED = 7, REJECT_LOAD_WINDOWS = 10,
        REJECT_UNLOAD_WINDOWS = 11, REJECT_ENABLE_WINDOWS = 12, REJECT_DISABLE_WINDOWS = 13,
        REJECT_DUPLICATE_JOB_KEY = 14, REJECT_ADAPTER_USAGE = 15, REJECT_PVM = 16, REJECT_NQS = 17,
        REJECT_CHECKPOINT_PLATFORM = 20, REJECT_NO_EXCLUSIVE_CPU = 25
    };
    // The reason's text (16, 17 and 20 with the release in place of "%s");
    // empty for a code without one.
    static string rejectText(int code);
    // Rejects the step with the reason: takes the step's lock and calls
    // doRejectJob. The note does not enter the text.
    void rejectJob(int code, const string& note);
    // The rejection, with the step's lock held by the caller (dropped while
    // the status is reported, held again on return). A live step gets state
    // 12 and "<this machine>: <reason text>" as its message (none for a
    // code without text); its status goes to its job queue daemon at once
    // and it leaves the table. A step that has ended keeps its state and is
    // only reported again.
    void doRejectJob(int code, const string& note);
    // -------- the step's switch tables --------
    // Calls f for each (switch adapter, table) pair of the step over the
    // machine's adapters as they are now (each held by a reference, the
    // machine's lock not held while f runs); 0 when f stopped the walk.
    int walkSwitchTables(StepSwitchTableFunctor& f);
    // Loads the step's switch tables (LoadSWT labelled "<fn>: Load Switch
    // Table"): 1 loaded; 0 when the load failed, logged with the adapter's
    // reason and the step rejected with REJECT_LOAD_WINDOWS.
    int loadSwitchTables(const char* fn);
    // Cleans the step's switch tables (CleanSWT labelled "<fn> StartdStep").
    void cleanSwitchTables(const char* fn);
    // The switch type of the adapter that serves the step's tables (of the
    // pairs of the walk, the last); -1 while none does (asked again then).
    int adapterType();
    // The windows' parts of a stop (the step's lock held): disabled before
    // the processes are suspended (a failure makes the stop's result 1 and
    // owes its mail), then enabled and cleaned for the next time slice.
    // Nothing under preemption support 3 or without tables.
    void disableWindows(const char* fn);
    void freeWindows(const char* fn);
    // The windows' parts of a resume, after a stop that disabled them:
    // loaded again before the processes continue (one clean and second
    // load after a failed one) on adapters other than type 32, enabled
    // after them on type 32. 1 when it failed, else 0.
    int reloadWindows(const char* fn);
    int enableWindows();
    // -------- the step's status --------
    // The node state that follows a state the starter reported: running
    // 2, completed 0x1000, rejected or removed 4, vacated 8; any other
    // state leaves it. A stop that came before the start completed takes
    // the processes at the set-up report of a step that is not serial, or
    // at the first running report of a serial one (stopStepProcesses).
    // Under statusLock and the step's lock.
    void handle_state_change(int state);
    // Reports the step's status: up the tree of a hierarchically started
    // step (statusGoesUp), or straight to its job's job queue daemon
    // (processStatusAlways). Takes statusLock and childrenStatusLock
    // itself, in that order.
    void processStatus();
    // 1 when the step came down a tree and is not a lone top node: a node
    // below the top, or a top node with children.
    int inTree() const { return !_parent_node.empty() && (_tree_level != 0 || _child_count > 0); }
    // 1 when the current status goes up the tree (inTree, then the first
    // of the step's collection conditions that holds); under
    // childrenStatusLock.
    int statusGoesUp() const;
    // 1 when a status going up the tree takes the step's accounting along:
    // the step ended here, or it is held rebuilt in the Hic table.
    int accountingGoesUp() const;
    // The node's own status into the collection of the tree's statuses
    // (its entry first in the list, a copy of s; the collection opened when
    // none is open; sent once complete, or at once while the daemon shuts
    // down) and into the accounting cycle (with a copy of the step's
    // usage). Under statusLock and childrenStatusLock.
    void updateHierarchicalStatus(Status& s);
    void updateHierarchicalAcct(Status& s);
    // The status (a final one after the step's accounting) to the job
    // queue daemon, then processStatusFinal.
    void processStatusAlways();
    // What follows a status report of a live step that has checkpointed,
    // on its primary node: its latest checkpoint stage again to its job
    // queue daemon (93): started while it checkpoints, else the end this
    // node knows from the status file, once (none when it knows no end, or
    // has said it). Takes the step's lock.
    void processStatusFinal();

    // Accounting events of the step's dispatch usage.
    enum { ACCT_EVENT_STARTED = 1 };
    // The step's running accounting: its usage file written, then up the
    // tree of a hierarchically started step, else 60 for its job queue
    // daemon. Nothing for a step that has ended. Takes statusLock (and
    // childrenStatusLock).
    void send_acct_totals();
    // -------- wall-clock limits (the API scheduler: on the primary node) --------
    // Arms a clock for each of the step's wall-clock limits that is set and
    // has none yet (the soft one first) and starts its watcher, which tells
    // the central manager (StepLimitCmd, type 3 soft, 2 hard) when the
    // clock runs out. Nothing on a node that is not the step's primary
    // node. A second call arms nothing new.
    void setupWallClock();
    // The clocks stop while the step does not run and run again when it
    // does. Both answer the seconds used of the hard limit when its clock
    // acted, else of the soft one when it did, else 0 (0 too on a node
    // that is not the primary node).
    int ignoreWallClock();
    int monitorWallClock();
    // An extension of the running step's limits by seconds (hard, soft:
    // which of them): the stored limit is raised, a clock with time left is
    // prolonged, an expired one only logs. Only on the primary node.
    void adjustWallClock(long long seconds, int hard, int soft);
    // A limit of old seconds raised by inc, kept within 0 to 0x7fffffff;
    // a limit not in force (negative) stays as it is.
    static long long extendedLimit(long long old, long long inc);
    // The clocks' watchers end (the step record goes, or the step ended).
    void endWallClock();
    // 1 while a clock of that kind (2 hard, 3 soft) exists.
    int wallClockArmed(int kind);

    // After a restart: a ping (75) to the step's starter, waited for; 1
    // when the starter answered.
    int queueDeferredStatus();
    // After a restart, with childrenStatusLock held: the children of a
    // step whose collection of statuses was open when its status file was
    // last written are asked (a verify order down the tree) to report
    // again. 1 when that was started; 0 when the caller reports the step's
    // status itself.
    int reCollectHierStatus();
    // -------- usage at the step's end --------
    // Keeps a copy of the dispatch usage's starter and step blocks (no
    // events) in _saved_usage, made on first use. Answers 0.
    int save_usage();
    // The usage the step ends with: of the dispatch usage, the saved copy
    // and the starter's final report (_step_rusage), the one whose step
    // block has the most user CPU time, with the starter block it came
    // with; a tie keeps the dispatch usage.
    void set_best_usage();
    // 1 when a's user CPU time is greater than b's.
    static int moreUserCpu(const Rusage& a, const Rusage& b);
    // The starter is stopped (process tracking says so after a restart):
    // the step counts as stopped, so a resume order continues it. Takes
    // the Step lock itself.
    void update_stop();
    // The step's last accounting event, named by its state ("completed",
    // "rejected", "removed", "vacated", else the state's number), with
    // the time it was recorded. Under statusLock.
    void last_acct_event();
    // The step ended: its best usage is taken and its last accounting
    // event recorded (under statusLock, then the Step lock), its
    // checkpoint clocks stopped and its master's virtual address taken off
    // this machine, then its final status reported.
    void step_dies();

    // -------- transactions and connections to the step's starter --------
    // (startd_step_hand_off.cpp)
    // The step's queue of transactions to its starter: they go in the
    // order queued, each on the command socket of the starter the step has
    // when its turn comes, from a thread of the queue's own that holds a
    // reference on the step's job while anything is queued. Each is tried
    // once; its reInit answers a failure. The queue takes over the caller's
    // reference on t. Without a thread the caller's thread sends them.
    void queueToStarter(OutboundTransAction* t);
    // A new connection to the starter's socket-passing socket
    // ("<comm>/.<pid>_pos_sun"): its descriptor, or -1 (logged).
    int contact_starter();
    // Hands the stream's connection to the step's starter: the command
    // code, then the descriptor. The stream keeps no connection afterwards
    // and the daemon's descriptor is closed whether the hand-off succeeded
    // or not. 1 when the starter has it.
    int pass_open_socket(KwStream& s, int code);
    // The user the step runs as: its job's credential's uid, else the one
    // its status file gave back.
    uid_t ownerUid();

    // -------- orders to the step's starter --------
    // Terminates the step: with ok its starter is told to remove it
    // (SIGINT), otherwise to kill it (SIGQUIT). A step without a starter
    // is rejected and reported at once.
    void kill_job(int mode);
    // Vacates the step: its starter is told with sig (SIGTSTP). A step
    // without a starter ends vacated and is reported at once.
    void vacate_order(int sig);
    // Sends sig to the step's starter (only the process it started); 0
    // when sent.
    int kill_starter(int sig);
    // The machine-wide suspend and resume of one step (the step's lock
    // held): its starter is told to suspend (SIGUSR1) or continue
    // (SIGCONT) and the node state follows; a step without a starter only
    // logs.
    void suspend_order();
    void resume_order();
    // The flush of one step: a parallel step checkpointed through the
    // checkpoint product (and not barred from checkpointing) asks its job
    // queue daemon for a checkpoint-and-flush order; any other is vacated
    // with SIGUSR2.
    void ckpt_and_vacate_order();

    // -------- checkpoint clocks (daemons/startd/ckpt) --------
    // Kept on the step's primary node only; elsewhere they change nothing.
    // The caller holds the step's write lock. The interval clock runs for
    // a step of checkpoint mode "interval": min, then doubled after each
    // checkpoint up to max (MIN_CKPT_INTERVAL, MAX_CKPT_INTERVAL).
    void startCkptInterval();
    void stopCkptInterval();
    // A stop of the step takes the interval clock off its queue keeping
    // the time it had left; a resume files it again that far from now.
    void suspendCkptInterval();
    void resumeCkptInterval();
    // The limit clocks of one checkpoint, from _ckpt_time_limit: the hard
    // one always, the soft one only when soft < hard. Stopping them clears
    // both deadlines and gives the step its own limits back.
    void startCkptTimers();
    void stopCkptTimers();
    // The same for the limit clocks of a running checkpoint; resuming
    // clocks that never ran starts them afresh.
    void suspendCkptTimers();
    void resumeCkptTimers();
    // The execution daemon lets every checkpoint go ahead (2); the end
    // hook does nothing. A stop that process tracking answers with 19 (the
    // step is being checkpointed) does not wait for the checkpoint (0).
    int wait_for_checkpoint(int state) { (void)state; return 0; }
    int can_checkpoint_with_preemption(int why) { (void)why; return 2; }
    void checkpoint_done_with_preemption() {}
    // now + len as a 32-bit count of seconds; a sum below now (a negative
    // length, an overflow) is 0x7fffffff.
    static int ckptExpiry(int now, int len);
    // The interval after cur (0: none yet) between min and max.
    static int nextCkptInterval(int cur, int min, int max);
    // The low 32 bits of a limit value as signed seconds.
    static int ckptSeconds(long long v);
    // _ckpt_time_limit from the step variables' checkpoint time limit.
    void reloadCkptTimeLimit();

    int _ckpt_interval = 0;
    int _ckpt_interval_expiry = 0;
    int _ckpt_interval_used = 0;   // what the interval has left (whole at its start)
    int _ckpt_hard_expiry = 0;
    int _ckpt_hard_left = 0;
    int _ckpt_soft_expiry = 0;
    int _ckpt_soft_left = 0;
    KwLimit _ckpt_time_limit{KwLimit::CKPT_TIME};
    // The clock queues the step's job is filed in (one bit each); a filed
    // job is held by a reference.
    int _ckpt_filed = 0;
    // The reply port of the order of the running checkpoint (-1: none).
    int _ckpt_reply_port = -1;
    // Stops the processes of the step's starter through process tracking
    // (a second try ignores the tracked state): 0, and _stopped set, or -1.
    int suspend_job();
    // Results of a stop or resume of the step's processes.
    enum rc_stop_resume {
        RC_STOP_RESUME_OK = 0, RC_STOP_RESUME_WINDOWS = 1, RC_STOP_RESUME_PROCESSES = 2, RC_STOP_RESUME_ENDED = 3
    };
    // One log line for a result (an unknown value has a line of its own).
    void explainStopResumeRC(int rc);

    // -------- preempting in place --------
    // What the preempt reads of the step's status, taken under statusLock
    // before the step's lock (the daemon's lock order: statusLock, then
    // the step's lock).
    struct StatusView {
        int state = 0;
        int preemptable = 0;
        int terminated = 0;
    };
    StatusView statusView();
    // The preempt (95) and resume (96) of the step where it runs, the
    // step's lock held by the caller. preempt: 1 when the step is ending or
    // its stop failed, else 0 (stopped, or the request kept pending while
    // the starter has not reported the step ready). unpreempt: 1 when the
    // step is ending or its resume failed (result 1 or 2), else 0. Both
    // leave the order to the starter and any error mail owed for
    // finishOrders, which the caller runs once the lock is released.
    int preempt(const StatusView& v);
    int unpreempt(const StatusView& v);
    rc_stop_resume stop(int unused);
    rc_stop_resume resume(const StatusView& v);
    // A stop deferred while a kill or vacate was under way, done now.
    void stopStepProcesses();
    // After the step's lock: the mails the last stop or resume owes the
    // administrators, then the order owed to the starter (95 or 96).
    void finishOrders();
    // The administrators' mail about a stop or a resume that failed with
    // the result rc; sent by finishOrders, without the step's lock.
    void stopErrorMail(int rc);
    void resumeErrorMail(int rc);
    // The step is ending: its status cannot be preempted (and it is not
    // waiting to be ready), or a kill, vacate or end is under way.
    int preemptEnding(const StatusView& v) const;

    // -------- the run policy --------
    // Applies the machine's run policy to the step (its lock held for
    // write): a vacated step with KILL true and a suspended one with VACATE
    // true are marked (answer 1, the caller acts after the lock is
    // released); a running step with SUSPEND true is suspended, a suspended
    // one with CONTINUE true resumed; a kill older than KILL_FORCE_SECONDS
    // is forced with SIGKILL. An expression that cannot be evaluated counts
    // as false and is logged once for the step. The machine's lock is held
    // for read by the caller.
    int evaluate_situation(StartdMachine* m);
    // The kill order of the pass, logged (nothing calls it on its own).
    int send_kill_signal();
    enum { KILL_FORCE_SECONDS = 240, PENDING_VERIFY_SECONDS = 120 };

    // Under the step's lock: with a starter, marks the order (state) and
    // signals it; without one the step ends now with endState (noStarter,
    // when given, logged first with the step's id).
    void orderStarter(int sig, int state, int endState, const char* why, const char* noStarter = nullptr);

    // -------- members of the node --------
    Status _status;
    StatusFile* _status_file;
    DispatchUsage* _dispatch_usage;
    uid_t _uid;
    string _user_name;
    std::atomic<int> _starter_pid;              // read by the timers and the reapers
    std::atomic<unsigned long long> _starter_start_time;   // field 22 of the starter's stat
    int _initiators;
    long long _task_cpu_hard_limit;
    long long _task_cpu_soft_limit;
    string _job_class;
    string _schedd_host;
    string _parent_node;
    SimpleVector<string> _children;   // the start order's destinations, in its order
    void allChildren(const string& name) { _children.insert(name); }
    int _tree_level;
    int _hier_state;
    int _hier_pending_state;   // the state the tree's collection waits for (17: none)
    int _hier_recollect;       // 1: the job queue daemon asked for the tree's statuses again
    int _child_count;
    int _is_primary_node;
    int _ckpt_values[2];
    DispatchUsage* _saved_usage;   // owned; a copy kept when the step is killed, vacated or limited
    Rusage _step_rusage;           // the starter's final report of the step's usage
    Rusage _starter_rusage;        // and of its own
    std::atomic<int> _flags;   // set and read from several threads
    // Set under statusLock (a starter's report) or the step's lock (the
    // orders) and read by the table's walks under the step's lock alone.
    std::atomic<int> _state;
    int _stopped;   // the starter's processes were stopped by suspend_job
    // The preempt's marks and results (the step's lock): the stop deferred
    // until a kill or vacate settles, the adapter windows left alone, the
    // last stop and resume results, a preempt waiting for the step to be
    // ready; and what finishOrders owes: the mails (stop 1, resume 2, one
    // entry each with its result) and the order to the starter (0: none).
    int _stop_pending;
    int _windows_kept;
    int _adapter_type = -1;   // adapterType's answer once found (the step's lock)
    int _last_stop_rc;
    int _last_resume_rc;
    int _pending_preempt;
    int _running_count;   // the running reports of the starter so far (statusLock)
    std::vector<std::pair<int, int>> _owed_mails;
    int _owed_starter_order;
    std::atomic<int> _state_timer;   // when _state last changed (seconds since the epoch)
    // The start of the current pending period, then the last verification
    // of a pending step with its job queue daemon (the step's lock).
    int _pending_state_timer;
    // The run policy's expressions already logged as not evaluable for the
    // step, one bit each (the step's lock).
    int _policy_unevaluable;
    int _acct_event;           // the number of the last accounting event recorded
    Semaphore statusLock;           // "statusLock"
    Semaphore childrenStatusLock;   // "childrenStatusLock"

    // -------- the collection of statuses up the tree --------
    // A node of a tree collects the status of its own machine and one
    // report from each direct child, then sends the collection up in one
    // report. Everything below is used with childrenStatusLock held for
    // write. A collection is open while _hier_state is not 17; the state
    // of the status that opened it is kept in record 27 of the status file.

    // 1 when this machine is the step's primary node: it runs task 0 of an
    // interactive job, or the master task of any other. Computed once.
    int isPrimaryNode();
    void addReportedChild(const string& name) { _reported_children.insert(name); }
    void clearReportedChildren() { _reported_children.clear(); }
    // 1 when name has not been counted in the open collection (exact,
    // case-sensitive comparison).
    int newStatusUpdate(const string& name) const;
    // Opens a collection with a status of that state when none is open:
    // _hier_state takes the state, the collection holds a reference on the
    // step's job, record 27 is written through file (when given) and every
    // failed child counts as reported. 0, or 2 when record 27 could not be
    // written (logged; the collection goes on in memory). With a
    // collection open already nothing changes and 0 is answered.
    int openHierarchicalStatus(int state, StatusFile* file);
    // A status taken into the open collection from reporter (this machine's
    // name for the local status, the sending machine's for a child's
    // report): the time is noted and a reporter not counted yet is counted
    // and remembered. 1 when the collection is complete (the local status
    // and a report from every child that has not failed).
    int countHierarchicalStatus(const string& reporter);
    // Closes the counters: no collection, any state expected, no verify
    // asked; record 27 written with 17. Lists and references stay.
    void resetHierarchicalStatus();
    // Forgets the failed children and abandons an open collection (its
    // reference on the job given back); the statuses collected stay.
    void cleanHierarchicalStatus();
    // The children among nodes (positions 1 to _child_count of _children)
    // will not report: each counts as reported in the open collection (and
    // accounting cycle) and in every later one until cleanHierarchicalStatus.
    // A collection so completed is sent.
    void anyChildrenFailed(const SimpleVector<string>* nodes);
    // Sends the collection (158) and closes it: to the job queue daemon at
    // level 0 or when forced, else to the node above; nothing with no
    // collection open. A collection that carries a final status has the
    // accounting cycle sent ahead of it, on the same road. A step whose
    // final status it carries leaves the starter table, on a thread of its
    // own (the caller holds childrenStatusLock, which comes after
    // statusLock).
    void sendHierarchicalStatus(int force);
    // The accounting cycle: counters reset, the collected accounting
    // dropped.
    void clearHierarchicalAcct();
    // Sends the cycle's accounting (160) to the job queue daemon at level
    // 0 or with toSchedd, else to the node above, and clears the cycle;
    // ahead: a cycle sent before it is complete, ahead of final statuses
    // (its log line says so).
    void sendHierarchicalAcct(int toSchedd = 0, int ahead = 0);
    // What counting a reporter of the accounting cycle did.
    enum { REPORT_WAITING = 0, REPORT_COMPLETES = 1, REPORT_REPEATED = -1 };
    // Counts reporter in the accounting cycle (a failed child is taken,
    // not counted again); REPORT_COMPLETES when this node and every child
    // that has not failed have reported. Once this node's final accounting
    // has gone (_acct_final_local) a cycle a child opens counts this node
    // as reported. The caller sends the cycle.
    int countHierarchicalAcct(const string& reporter);
    // Where mergeHierarchical files a status: this machine's own entry
    // (first, a full copy), or another machine's, merged into an entry
    // made last (a child's statuses) or first (a child's accounting).
    enum { MERGE_LAST = 0, OWN_ENTRY = 1, MERGE_FIRST = 2 };
    // s into the entry of machine m (by name) of list: a new entry is made
    // for a machine not in it (first or last, as where says); the entry's
    // status takes s over with a copy of its usage record of its own.
    static void mergeHierarchical(AttributedList<KwMachine, Status>& list, KwMachine& m, Status& s, int where);
    // This node's machine record, with a reference for the caller; null
    // without a daemon.
    static KwMachine* treeMachine();
    // The host of the job queue daemon of the step's job.
    string hierarchicalScheddHost() const;
    // Takes the step out of the starter table on a thread of its own (a
    // reference on its job held meanwhile), once its collection is sent.
    void leaveTableAfterTree();
    static void leaveTableThread(void* step);
    // How that thread is started (Thread::start); a test may replace it.
    static int (*treeThreadStart)(void (*entry)(void*), void* arg, const char* name);
    // The collection after a send: counters reset, statuses dropped,
    // reporters forgotten, its reference on the job given back.
    void closeHierarchicalStatus();
    // How long a collection waits for its last reporters (seconds).
    enum { HIER_STATUS_WAIT = 30 };

    int _status_reports;                          // reporters counted plus failed children, from -1
    SimpleVector<string> _reported_children;      // reporters counted in the open collection
    SimpleVector<string> _failed_children;        // children that will not report; kept across collections
    int _hier_update_time;                      // when the last status was taken into the collection
    AttributedList<KwMachine, Status> _hier_status;   // the statuses collected, one per machine
    int _acct_reports;                     // accounting reporters plus failed children, from -1
    SimpleVector<string> _acct_reported_children;
    AttributedList<KwMachine, Status> _hier_acct;   // the cycle's accounting, one status per machine
    // This machine's name once its final accounting has been taken (into
    // a cycle, or straight to the job queue daemon); empty before. Never
    // cleared: a new run of the step is a new record.
    string _acct_final_local;
    // This machine's name once its final status has gone up (in a
    // collection, or straight to the job queue daemon); empty before. A
    // collection a child's report opens later counts this node as reported
    // and holds the step in the table until it is sent: this node will not
    // report again. Never cleared, as _acct_final_local.
    string _status_final_local;
    // 1 while the open collection holds its reference on the step's job (a
    // collection restored from the status file holds none).
    int _collection_ref;

private:
    // The queue of queueToStarter (_starter_queue_lock): the transactions
    // waiting, and whether a thread serves them now.
    std::mutex _starter_queue_lock;
    std::deque<OutboundTransAction*> _starter_queue;
    int _starter_queue_busy = 0;
    static void starterQueueThread(void* step);
    void serveStarterQueue();
    // The wall-clock limits' clocks, shared with their watchers; set and
    // read under _wall_clock_lock.
    std::mutex _wall_clock_lock;
    std::shared_ptr<WallClockWatch> _soft_wall_clock;
    std::shared_ptr<WallClockWatch> _hard_wall_clock;
    static void waitForWallClock(void* block);
};

#endif
