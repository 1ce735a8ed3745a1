// The table of the node's job steps and their starters: the steps
// accepted here, the starter of each, the machine-wide orders (drain,
// resume), the pool of prestarted starters and the count of starters the
// shutdown waits for.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/process_table.h"
#include "foundation/concurrency/event.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class KwRunpolicy;
class OutboundTransAction;
class StartdStep;
class StarterProcess;

class StarterTable {
public:
    // Drain types.
    enum { DRAIN_ORDINARY = 0, DRAIN_SWITCH_TABLE = 1 };
    // Machine-wide order bits of the table's state word.
    enum { STATE_DRAINED = 0x1, STATE_FLUSHED = 0x2, STATE_SUSPENDED = 0x4 };

    StarterTable();
    ~StarterTable();

    // -------- machine-wide orders --------
    void drain(int type);
    void resume();
    int isDrained() const { return (orderState.load() & STATE_DRAINED) != 0; }
    // 1 while new steps may start (no drain, flush or suspend order).
    int startdStateOk() const { return orderState.load() == 0; }
    // The machine-wide order in force names the state ("Suspend", else
    // "Flush", else "Drain"); without one the machine's own word ("Idle",
    // "Running" ...) stays.
    void getGlobalStateInfo(string& state) const;

    // -------- periodic work (the timers) --------
    void send_acct_totals();
    // Checks every step's CPU usage against its task CPU limits; a limit
    // reached is acted on once (redline_cpu).
    void job_limit_check();
    // 1 when some step of the table has a task CPU limit in force.
    int jobLimits();
    // Limit types passed to the starter.
    enum {
        LIMIT_TASK_CPU_HARD = 0, LIMIT_TASK_CPU_SOFT = 1, LIMIT_WALL_CLOCK_HARD = 2, LIMIT_WALL_CLOCK_SOFT = 3,
        LIMIT_CKPT_HARD = 4, LIMIT_CKPT_SOFT = 5
    };
    // Acts on a reached limit: the order (78) to the step's starter, which
    // carries it out; a hard limit freezes the step's usage. A step without
    // a starter is removed and reported.
    void redline_cpu(StartdStep* s, int type, const char* name, long long value);
    void checkStatusUpdates();
    void evaluate_situation();

    // -------- orders on steps --------
    // Brings the usage of every live step up to date (one walk of the
    // process table).
    void calc_job_usage();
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
    // Waits until no starter is active, at most ms. 1 when none is.
    int active_starters_wait(int ms);
    void cleanPrestarters();
    void incrShutdownActiveCount() { shutdownActive++; }
    void decrShutdownActiveCount() { shutdownActive--; }
    int shutdownActiveCount() const { return shutdownActive.load(); }

    // -------- prestarted starters --------
    // Codes posted to the prestarter thread (one pending at a time).
    enum { POST_NONE = 0, POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };
    // Starts the thread that keeps the pool of idle starters at its target.
    void startPrestartersThread();
    static void preStartersMain(void* self);
    void monitorPrestarters();
    // One adjustment of the pool: the target from the run policy, the
    // excess killed newest first, the rest spawned.
    void updatePrestarters(int code);
    // The target size of the pool: free starter slots, at most the
    // configured number; never negative.
    static int prestarterTarget(int maxStarters, int dstgMaxStarters, int used, int dstgUsed, int configured);
    // Posts the code unless a code is pending.
    void postPrestarters(int code);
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
    void display_table();

    // -------- the steps --------
    // Enters a step (the table keeps a reference on its job). 0, or -1 when
    // a step of that id is in the table already.
    int addEntry(StartdStep* s);
    // The step of that id with a reference on its job (give it back with
    // release), or null.
    StartdStep* getEntry(const string& id);
    StartdStep* findByStarterPid(int pid);
    static void release(StartdStep* s);
    // Takes the step out of the table and finishes it: its files move to
    // terminated. The table's reference on its job is given back.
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
    // Spawns the step's starter ("-s <id>"), records its pid and start
    // time in the step and its status file, registers it with process
    // tracking. The pid, or -1.
    int startStarter(StartdStep* s);
    // A starter ended: its leftovers are ended through its tracking group;
    // an idle prestarted starter leaves the pool, a step's starter gives
    // its step a final state when it has none, and the step leaves the
    // table.
    void reaper(StarterProcess* p);
    // The end of a step's starter, however noticed: the step gets its
    // final status and leaves the table, the shutdown count goes down.
    void starterEnded(int pid);
    // After a restart: the step of a status file in the execute directory
    // is rebuilt; a starter that still runs (same pid, same start time) is
    // pinged and the step's status sent again; otherwise a recovery
    // starter ("-r") takes the step.
    int recover_starter(StartdStep* s);
    // Asks a starter that outlived the daemon for its job (88): the step
    // of that id from the job it sends back, with a reference on the job
    // (give it back with release), or null.
    StartdStep* fetchJob(int pid, const string& stepId);
    // A step whose status file cannot be read and whose starter cannot give
    // it back: it ends as vacated with the reason, reported to its job
    // queue daemon (the host its id names).
    void failedRecovery(StartdStep* s);
    // The starters that outlived a restart are not this daemon's children:
    // each one whose process has gone (its start time no longer matches)
    // ends as a child's end does; a live step gets one recovery starter.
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

    Semaphore tableLock;            // "StarterTable"
    Semaphore prestartedLock;       // "Prestarted Starters Table"
    ProcessTable processTable;
    std::atomic<int> prestartedStarters;   // the target number of idle starters (set by a reread)

private:
    // Gives a prestarted starter the step (128); 1 when it took it.
    int assignJobStep(int pid, StartdStep* s);
    // Runs one exchange on a starter's command socket from a thread that
    // may hold the thread control; 1 when it completed.
    static int exchangeWithStarter(int pid, OutboundTransAction* t, int retries = 0);
    // The steps not ended yet, each with a reference on its job.
    std::vector<StartdStep*> liveSteps(const char* who);
    // Sums each step's usage over its starter's process tree into its
    // dispatch usage (one walk of the process table).
    void collectUsage(const std::vector<StartdStep*>& live);
    // Takes every idle starter off the pool with SIGTERM (the pool's lock
    // held).
    void terminatePool();
    // Records the step's starter in the step and its status file.
    static void recordStarter(StartdStep* s, int pid);

    std::vector<StarterProcess*> spawnedPrestarters;
    std::vector<StarterProcess*> availablePrestarters;
    Event prestarterEvent;
    int prestarterSeq;
    mutable std::mutex stepsMutex;
    std::vector<StartdStep*> steps;
    Semaphore hicTableLock;   // "hicTableLock", over hicTable
    std::vector<StartdStep*> hicTable;
    std::atomic<int> statusCheckPlaceholderLogged;
    std::atomic<int> orderState;
    std::atomic<int> shutdownActive;
    std::atomic<int> policyPlaceholderLogged;
};

#endif
