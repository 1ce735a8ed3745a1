// The daemon's record of one starter child: its fixed command line, the
// spawn through the process service (argument vector and environment built
// before the fork), its start time (so that after a restart only the same
// process is ever signalled), its registration with process tracking and
// the wait thread that hands its end to the starter table.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTER_PROCESS_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTER_PROCESS_H

#include <string>

#include "foundation/concurrency/event.h"
#include "kwapi/process/process.h"

class StarterProcess : public Process {
public:
    StarterProcess();
    ~StarterProcess() override;

    // The starter of a step (recovery: with "-r"); the pid or -1. Only the
    // child is made: the caller keeps the pid where the end of the starter
    // looks for it, then counts it and starts its wait (starterWait).
    int exec_starter(const std::string& stepId, int recovery = 0);
    // A prestarted starter: the same without a step.
    int exec_starter() { return exec_starter(std::string(), 0); }
    // The starter of a live step in recovery mode, as exec_starter does it.
    int exec_recover_starter(const std::string& stepId) { return exec_starter(stepId, 1); }
    // Starts the thread that waits for the child and runs the table's
    // reaper; it deletes the record afterwards.
    void starterWait();
    static void reaper(void* self);

    // Field 22 of /proc/<pid>/stat (ticks after boot); 0 when unknown or
    // when the process has ended (a zombie not reaped yet).
    static unsigned long long startTimeOf(int pid);
    // Removes the command socket path of this starter ("<comm>/.<pid>_startd_sun")
    // when it is there; a missing path is no error.
    void deleteStarterUnixPath();

    // The cgroup.procs file the child enters before its program runs
    // (empty: none).
    void enterGroup(const std::string& procsPath) { groupProcs = procsPath; }

    Event exitEvent;
    std::string stepId;
    int checkpoint;   // 1: CHECKPOINT=yes in the environment

protected:
    // In the child, before the exec: system calls only.
    int initialize() override;
    // The starter's orders, blocked until it has set its handlers.
    void startMask(sigset_t* mask) override;

private:
    std::string groupProcs;
};

#endif
