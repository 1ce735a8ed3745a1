// The table of the node's job steps and their starters. This is the
// table's frame: its locks, the prestarted-starter settings, the drain
// state and the counters the daemon core reads. Steps are not entered yet:
// every walk of the table sees it empty, and the operations that act on
// steps log that they have nothing to do.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTER_TABLE_H

#include <atomic>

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
    int stepCount() const { return 0; }

    Semaphore tableLock;            // "StarterTable"
    Semaphore prestartedLock;       // "Prestarted Starters Table"
    ProcessTable processTable;
    int prestartedStarters;         // the target number of idle starters

private:
    std::atomic<int> orderState;
    std::atomic<int> shutdownActive;
    std::atomic<int> placeholderLogged;
};

#endif
