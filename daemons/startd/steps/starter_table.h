// The table of the node's job steps and their starters: the steps
// accepted here, the starter of each, the machine-wide orders (drain,
// resume), the pool of prestarted starters and the count of starters the
// shutdown waits for.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "steps/process_table.h"
#include "foundation/concurrency/event.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class KwRunpolicy;
class KwStream;
class OutboundTransAction;
class StartdStep;
class StartdMachine;
class StarterProcess;
class StartdPerfData;

class StarterTable {
public:
    // Drain types: every ordinary drain (the DRAIN command, "-d", I/O errors
    // on step files, prolog or epilog access errors, process-tracking
    // failures), and the drain after a switch table could not be unloaded.
    enum drain_type { DRAIN_ORDINARY = 0, DRAIN_SWITCH_TABLE = 1 };
    // Bits of the machine-wide state word. STATE_SWITCH_TABLE is only ever
    // set together with STATE_DRAINED (the word then reads 0x2200).
    enum { STATE_FLUSHED = 0x100, STATE_DRAINED = 0x200, STATE_SUSPENDED = 0x400, STATE_SWITCH_TABLE = 0x2000 };

    StarterTable();
    ~StarterTable();

    // -------- machine-wide orders --------
    // Drain: no new step is admitted and no starter is prestarted. A second
    // drain only logs (an ordinary drain of a machine drained on a
    // switch-table error still makes it an ordinary drain).
    void drain(drain_type type);
    // Suspend: every step with a starter has it told to suspend (SIGUSR1).
    void suspend();
    // Flush: every step is vacated (SIGUSR2) and the idle starters end.
    void flush();
    // Resume: the whole state word is cleared; the steps of a suspended
    // machine have their starters told to continue (SIGCONT).
    void resume();
    // After the last bad switch adapter recovered: a machine drained for a
    // switch-table error alone (the word exactly 0x2200) is resumed when
    // RESUME_ON_SWITCH_TABLE_ERROR_CLEAR is set.
    void resumeStartdOnAdapterRecovery();
    // Sets the word as a whole (a test sets the orders whose commands are
    // not served yet this way).
    void setGlobalState(int word) { _global_state = word; }
    int globalState() const { return _global_state.load(); }
    // 1 while new steps may start; 0, with the refusal logged (Suspend, then
    // Flush, then Drain), under a machine-wide order.
    int startdStateOk() const;
    // The machine-wide order in force names the state ("Suspend", else
    // "Flush", else "Drain"); without one the machine's own word ("Idle",
    // "Running" ...) stays.
    void getGlobalStateInfo(string& state) const;

    // -------- preemption under the backfill scheduler --------
    // A step whose status becomes preempted (18) gives its starter slots
    // back; one that leaves that state takes them again. Only under the
    // backfill scheduler; other scheduler types change nothing.
    void preemptEntry(StartdStep* s);
    void unpreemptEntry(StartdStep* s);
    // Moves the step's initiators out of (preempt) or back into the run
    // policy's starters in use and its class's starters used. Run with the
    // machine lock held.
    static void shiftStarters(KwRunpolicy* p, int schedulerType, StartdStep* s, int preempt, const char* fn);
    // The initiators of the steps whose status is preempted.
    int preemptedInitiators();

    // -------- periodic work (the timers) --------
    // The running accounting of every live step (StartdStep::send_acct_totals)
    // after one collection of their usage.
    void send_acct_totals();
    // Checks every step's CPU usage against its task CPU limits; a limit
    // reached is acted on once (StartdStep::job_limit_check).
    void job_limit_check();
    // 1 when some step of the table has a task CPU limit in force.
    int jobLimits();
    // Limit types passed to the starter.
    enum {
        LIMIT_TASK_CPU_HARD = 0, LIMIT_TASK_CPU_SOFT = 1, LIMIT_WALL_CLOCK_HARD = 2, LIMIT_WALL_CLOCK_SOFT = 3,
        LIMIT_CKPT_HARD = 4, LIMIT_CKPT_SOFT = 5
    };
    // (StartdStep::redline_cpu acts on a reached limit.)
    // The periodic check of the collections of statuses up the tree: a
    // collection that has taken in nothing for more than 30 seconds is
    // forced out to the job queue daemon with what it holds.
    void checkStatusUpdates();
    // One pass of the run policy over the steps that have a starter (none
    // while the machine is suspended): each is evaluated under its own
    // lock alone; a kill or vacate it calls for is ordered after, with no
    // lock held; a step pending for more than 120 seconds since it became
    // pending or was last verified has its status sent again to its job
    // queue daemon. Then the starters adopted after a restart are watched.
    // The policy is the daemon's machine's, or m's.
    void evaluate_situation();
    void evaluate_situation(StartdMachine* m);

    // -------- orders on steps --------
    // Brings the usage of every live step up to date (one walk of the
    // process table).
    void calc_job_usage();
    // An accounting event of every live step (the master's capture): the
    // usage collected now is recorded under the event code and name in
    // each step's dispatch usage, which its next accounting record carries.
    // Nothing while accounting is off.
    void job_usage(int code, const char* name);
    // Records the accounting event of that name (event 1, no usage) in the
    // step's dispatch usage under its statusLock; the event's number is
    // kept in the step's _acct_event and answered.
    int recordAcctingEvent(StartdStep* s, const char* name);
    // Vacates one step: its starter is told to vacate it (SIGTSTP).
    void vacate_order(StartdStep* s);
    // Vacates every step of the table (the daemon found itself orphaned).
    void vacateAll();
    // Terminates the step of that id (ok: removed, else killed); an
    // unknown step is only logged.
    void terminate_job(int ok, const string& id);
    // A step that has no starter to tell ends now with state (and the
    // reason, when given): reported and taken out of the table. Nothing
    // happens to a step that has ended already.
    void endWithoutStarter(StartdStep* s, int state, const char* why);

    // Sends once more the status of every step with a starter that has
    // made it ready or running (the central manager's recovery asks).
    void verifySteps();

    // -------- shutdown --------
    void kill_starters(int sig);
    // Waits until no starter or counted status report is outstanding, at
    // most ms; a decrement to 0 during the shutdown ends the wait at once.
    // 1 when none is left.
    int active_starters_wait(int ms);
    // The same for 60 seconds of the daemon's clock.
    int active_starters_wait();
    // Ends every idle prestarted starter (SIGTERM) and waits for their ends
    // at most ms; the ones still running then get SIGKILL and their ends
    // are waited for at most 5 seconds more. 1 when every one has ended.
    int cleanPrestarters(int ms);
    // The same with 10 seconds of the daemon's clock.
    int cleanPrestarters();
    // Pool starters told to end whose ends have not been reaped yet.
    int endingPrestarterCount();
    // The count of outstanding starters and counted status reports that
    // the shutdown waits for; it never goes below 0.
    void incrShutdownActiveCount();
    void decrShutdownActiveCount();
    int shutdownActiveCount() const { return shutdown_active_count.load(); }

    // -------- prestarted starters --------
    // Codes posted to the prestarter thread (one pending at a time).
    enum thread_post_code { POST_NONE = 0, POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };
    // Starts the thread that keeps the pool of idle starters at its target.
    void startPrestartersThread();
    static void preStartersMain(void* self);
    void monitorPrestarters();
    // One adjustment of the pool: the target from the run policy, the
    // excess killed newest first, the rest spawned.
    void updatePrestarters(thread_post_code code);
    // The steps in the table, counted among the starters in use, that are
    // still to ask the pool for a starter (under _prestarted_lock).
    int stepsAwaitingPool();
    // The target size of the pool: free starter slots, at most the
    // configured number; never negative.
    static int prestarterTarget(int maxStarters, int dstgMaxStarters, int used, int dstgUsed, int configured);
    // Posts the code unless a code is pending.
    void postPrestarters(thread_post_code code);
    // A prestarted starter reported ready (129): 1 when it was a spawned
    // one, which is now available.
    int makeAvailable(int pid);
    // 1 when pid is a spawned prestarted starter that has not reported.
    int isSpawnedPrestarter(int pid);
    // Takes an ended starter off the pool; 1 when it was on it.
    int removeStarterProcess(int pid);
    // Idle starters in the pool (spawned and available).
    int prestarterCount();
    int availablePrestarterCount();

    // -------- start-up --------
    int reconstruct_step(const char* statusFile);
    // Logs one line per step.
    void display_table();

    // -------- walks and counts --------
    // A function on each step of a walk: it answers non-zero to go on.
    class StepFunctor {
    public:
        explicit StepFunctor(const string& l) : label(l) {}
        virtual ~StepFunctor() {}
        virtual int operator()(StartdStep* s) = 0;
        string label;
    };
    // Calls f on each step (a referenced copy of the list, the table's lock
    // released) until it answers 0: that step, or null.
    StartdStep* traverse(StepFunctor& f);
    // The run policy of the daemon's machine (null without one).
    KwRunpolicy* runPolicy();
    // The four current job counts of the performance record: the steps with
    // a starter, running, suspended and pending among them.
    void setCurrentJobCounts(StartdPerfData& perf);

    // -------- the steps --------
    // Enters a step (the table keeps a reference on its job) and takes its
    // starters and its place in its class: 1. -2 when it is not entered: a
    // step of that id is in the table already, or another step holds its
    // job key (then it is rejected with reason 14).
    int addEntry(StartdStep* s);
    // 1 when a step of the table holds the job key (-1, no key, is never a
    // duplicate). The caller holds the table's lock.
    int duplicateJobKey(int key);
    // The step of that id with a reference on its job (give it back with
    // release), or null.
    StartdStep* getEntry(const string& id);
    // The same for the step whose starter has that pid.
    StartdStep* getEntry(int starterPid);
    static void release(StartdStep* s);
    // Hands the client's connection on s (its request read to the end) to
    // the starter of the step of that id with the command code (76, 130,
    // 167): only for the step's owner, root or the administrative user.
    // A step that is not here, or a requester who may not use it, gets -8
    // on the connection instead (logged). 1 when the starter has it.
    int pass_open_socket(KwStream& s, const string& id, int code);
    // Takes the step out of the table and finishes it: its files move to
    // terminated before it leaves the table, so that a lookup of the step
    // finds it held or ended here at every moment. The table's reference
    // on its job is given back. A step whose final status waits in an open
    // collection up the tree (TREE_HOLDS_ENTRY) is left until it is sent.
    void removeEntry(StartdStep* s);
    int stepCount();
    // -------- the Hic table --------
    // Steps rebuilt from their status files in "terminated" whose final
    // status is still to be sent; they are not in the table of steps.
    // Each entry keeps a reference on its step's job (none for a step
    // without one). addHicEntry answers 1.
    int addHicEntry(StartdStep* s);
    // The first held step of exactly that id, with a reference on its job
    // (give it back with release), or null.
    StartdStep* getHicEntry(const string& id);
    // Takes the step (by identity) out and gives back its reference; a
    // step that is not held changes nothing.
    void removeHicEntry(StartdStep* s);
    int hicEntryCount();
    // The start of an accepted step: the machine's state and the step's
    // class are checked, then the step is handed to a starter. 0 started,
    // else the reason it was rejected for (reported).
    int start_job_request(StartdStep* s);
    // The checks under the step's lock and the hand-off: 0 started, 3 or 5
    // the reason (not reported yet).
    int jobStarts(StartdStep* s);
    // Hands the step to an idle prestarted starter, else spawns its starter
    // ("-s <id>"); records the pid and start time in the step and its
    // status file, registers it with process tracking; a step with a
    // starter is then pending, with its "started" accounting event. The
    // pid; 0 when the starter's pid could not be saved (the step is being
    // rejected); -1 when no starter could be started.
    int startStarter(StartdStep* s);
    // The start of a step is under way from the hand-off of its step to a
    // starter until its starter is recorded or its start has failed. What
    // that starter sends meanwhile (its request for the job, its statuses)
    // and its end wait for the start to settle, so that the start and the
    // end of the starter never both settle the step.
    void beginStart(StartdStep* s);
    void endStart(StartdStep* s);
    // Waits (the thread control given up) until no start of the step is
    // under way, at most ms: 0 when its start failed, else 1.
    int awaitStart(StartdStep* s, int ms = 30000);
    // Takes the first idle prestarted starter off the pool for the step
    // (the pool is then refilled behind it): its pid, or 0 when the pool
    // has none.
    int getAvailableStarterProcess(StartdStep* s);
    // A starter ended: its leftovers are ended through its tracking group;
    // an idle prestarted starter leaves the pool, a step's starter is
    // settled by reaper(pid, waitStatus).
    void reaper(StarterProcess* p);
    // The end of a step's starter, however noticed (raw wait status, -1
    // when unknown): the shutdown count goes down and the step's reaper
    // runs (a recovery starter for a live step, or the step's end). 1 when
    // a recovery start has tidied the ended starter's log.
    int reaper(int pid, int waitStatus = -1);
    // Restarts the step's starter in recovery mode under the starter
    // shutdown lock (shared) and the step's lock, unless the daemon is
    // shutting down or the step had its recovery starter already: the new
    // pid, 0 when none was due. A starter that cannot be spawned leaves no
    // step waiting: the step ends at once with its final state (-1).
    int recover_starter(StartdStep* s);
    // Asks a starter that outlived the daemon for its job (88): the step
    // of that id from the job it sends back, with a reference on the job
    // (give it back with release), or null.
    StartdStep* fetchJob(int pid, const string& stepId);
    // Asks a starter named by a rebuilt step that had not reported yet
    // whether it holds the step (88): 0 only when it answers without it (a
    // prestarted starter that never got the step); a starter that does not
    // answer in time is busy with its step (1).
    int starterHoldsStep(int pid, const string& stepId);
    // How long the exchanges of a restart wait for a starter: one that can
    // answer does so at once, and the daemon listens only once its steps
    // are rebuilt.
    static const int RESTART_ANSWER_MS = 2000;
    // The recovery of a step rebuilt from its status file (reconstruct
    // answered 1): back in the table, its starter pinged (asked whether it
    // holds the step while the step has not reported); a starter that still
    // runs keeps the step, a starter gone (or one without the step, which
    // is ended) gives a live step one recovery starter.
    int recoverRebuilt(StartdStep* s);
    // The recovery of a step whose status file could not be read: its
    // starter, while it still runs, is asked for the step.
    int recoverFromStarter(StartdStep* s);
    // The step a starter sent back enters the table in place of the
    // rebuilt record, with that starter (pid, start time); its status goes
    // out again.
    int insertStep(StartdStep* back, int pid, unsigned long long started);
    // The same with the starter the step names (its pid and start time).
    int insertStep(StartdStep* back);
    // A rebuilt record nobody can give back: entered, then failed
    // (StartdStep::failedRecovery).
    void insertReconStep(StartdStep* s);
    // The starters that outlived a restart are not this daemon's children:
    // each one whose process has gone (its start time no longer matches,
    // or it has ended and waits to be reaped by whoever is its parent now)
    // ends as a child's end does; a live step gets one recovery starter.
    // One whose step has left the table loses what is left of its
    // tracking group once it has gone.
    void watchAdoptedStarters();
    // 1 when the step's starter answered a ping (75) on its command socket.
    int pingStarter(StartdStep* s);
    // What a step holds of the machine's run policy while it is in the
    // table: its initiators in the starters in use (data staging steps in
    // their own count) and, in its class, its place in the step list and
    // its initiators in the starters used. A class missing from the policy
    // is made (maximum 0, kept although not configured). A preempted step
    // (takes 0) holds nothing but its class. Run with the machine lock held.
    static void takeStarters(KwRunpolicy* p, const string& cls, const string& id, int initiators, int dataStaging,
                             int takes);
    // Gives back what takeStarters took; a class no longer configured goes
    // with its last starter, a partial drain ends when the class is back
    // within its maximum.
    static void giveStarters(KwRunpolicy* p, const string& cls, const string& id, int initiators, int dataStaging);

    // Signals a starter only while the pid still names the process it
    // started (start time compared); never a pid of 1 or less.
    static int signalStarter(StartdStep* s, int sig);
    // Runs one exchange on a starter's command socket from a thread that
    // may hold the thread control, waiting ioMs for the connection and
    // for each answer; 1 when it completed.
    static int exchangeWithStarter(int pid, OutboundTransAction* t, int retries = 0, int ioMs = 5000);

    Semaphore tableLock;            // "StarterTable"
    Semaphore _prestarted_lock;       // "Prestarted Starters Table"
    ProcessTable _process_table;
    std::atomic<int> prestartedStarters;   // the target number of idle starters (a reread sets it)

private:
    // Gives a prestarted starter the step (128); 1 when it took it.
    int assignJobStep(int pid, StartdStep* s);
    // The steps not ended yet, each with a reference on its job.
    std::vector<StartdStep*> liveSteps(const char* who);
    // Sums each step's usage over its starter's process tree into its
    // dispatch usage (one walk of the process table). 0, or -1 (logged,
    // no usage changed) when the process table cannot be read.
    int collectUsage(const std::vector<StartdStep*>& live);
    // Takes every idle starter off the pool with SIGTERM (the pool's lock
    // held); each is kept among the ending ones until its end is reaped.
    void terminatePool();
    // SIGTERM to a pool starter that leaves the pool: kept among the ending
    // ones until its end is reaped.
    void endPoolStarter(int pid);
    // A pool starter's end was reaped: it is no longer among the ending.
    void poolStarterEnded(int pid);
    // The hand-off or spawn of startStarter.
    int assignOrSpawn(StartdStep* s);
    // What a start that has a starter sets: the step's flags, its pending
    // node state (unless its starter has reported already), its "started"
    // accounting event, its wall-clock watch.
    void markStarted(StartdStep* s, int pid);
    // Records the step's starter in the step and its status file: 0, or 2
    // when the status file could not be written.
    static int recordStarter(StartdStep* s, int pid);
    // Marks a step whose start failed after its starter was spawned; takes
    // the step's lock (the start path hands the step off without it).
    static void markStartFailed(StartdStep* s);
    // The common end of a machine-wide order: the next poll sends the
    // machine's context (the polling timer woken unless shutting down).
    static void wakeUp();
    // Every step of the table, each with a reference on its job.
    std::vector<StartdStep*> referencedSteps(const char* who);

    std::vector<StarterProcess*> spawned_prestarters;
    std::vector<StarterProcess*> _available_prestarters;
    Event _prestarter_event;
    int prestarterSeq;
    mutable std::mutex _table_lock;
    std::vector<StartdStep*> _steps;
    Semaphore _hic_table_lock;   // "Hic table", over _hic_steps
    std::vector<StartdStep*> _hic_steps;
    std::atomic<int> _global_state;   // written under _table_lock, read without it
    // Starters that outlived a restart whose steps have left the table
    // (pid, start time): their tracking groups go once they end.
    std::vector<std::pair<int, unsigned long long>> adoptedGone;
    // Pool starters told to end (their pids) until their ends are reaped.
    std::vector<int> _ending_prestarters;
    std::mutex _ending_lock;                  // over _ending_prestarters
    std::condition_variable _prestarter_ended;
    // The starts under way (StartdStep::START_UNDER_WAY) settle under it.
    std::mutex _start_lock;
    std::condition_variable _start_settled;
    std::atomic<int> shutdown_active_count;
    std::mutex shutdown_count_lock;            // over the count's changes
    std::condition_variable _active_wait_event;   // the count reached 0 while shutting down
};

#endif
