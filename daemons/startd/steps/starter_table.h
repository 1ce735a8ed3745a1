// The table of the node's job steps and their starters: the steps
// accepted here, the starter of each, the machine-wide orders (drain,
// resume) and the count of starters the shutdown waits for. Prestarted
// starters are not kept yet: every step gets a starter of its own.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/process_table.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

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
    // Refines the machine's state word ("Idle", "Running" ...) with the
    // table's orders: "Drained" or "Draining".
    void refineState(string& state) const;

    // -------- periodic work (the timers) --------
    void send_acct_totals();
    void job_limit_check();
    void checkStatusUpdates();
    void evaluate_situation();

    // -------- shutdown --------
    void kill_starters(int sig);
    // Waits until no starter is active, at most ms. 1 when none is.
    int active_starters_wait(int ms);
    void cleanPrestarters();
    void incrShutdownActiveCount() { shutdownActive++; }
    void decrShutdownActiveCount() { shutdownActive--; }
    int shutdownActiveCount() const { return shutdownActive.load(); }

    // -------- start-up --------
    void startPrestartersThread();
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
    // Spawns the step's starter ("-s <id>"), records its pid and start
    // time in the step and its status file, registers it with process
    // tracking. The pid, or -1.
    int startStarter(StartdStep* s);
    // A starter ended: its leftovers are ended through its tracking group,
    // its step gets a final state when it has none and leaves the table.
    void reaper(int pid, int waitStatus, const std::string& stepId);
    // Signals a starter only while the pid still names the process it
    // started (start time compared); never a pid of 1 or less.
    static int signalStarter(StartdStep* s, int sig);

    Semaphore tableLock;            // "StarterTable"
    Semaphore prestartedLock;       // "Prestarted Starters Table"
    ProcessTable processTable;
    int prestartedStarters;         // the target number of idle starters

private:
    std::mutex stepsMutex;
    std::vector<StartdStep*> steps;
    std::atomic<int> orderState;
    std::atomic<int> shutdownActive;
    std::atomic<int> placeholderLogged;
};

#endif
