// The execution daemon's record of one step on this machine: the step as
// the job queue daemon sent it (the Step base) and what the node keeps of
// it: its status and usage files, its starter, its place in a hierarchical
// tree. This record carries the node's members and the status-file work;
// starting, accounting and the status road are not built on it yet.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTD_STEP_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTD_STEP_H

#include <sys/types.h>

#include <atomic>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/concurrency/semaphore.h"
#include "records/job/status.h"
#include "records/job/step.h"

class StatusFile;
class UsageFile;

class StartdStep : public Step {
public:
    StartdStep();
    ~StartdStep() override;
    const char* type_name() const override { return "StartdStep"; }
    static Step* createStartdStep();

    // 1 when a step id read from a peer may name files: the host.job.step
    // form (a host without "/", then two numbers), no "..".
    static int validStepId(const string& id);

    // Makes the status-file handle for the step id in the execute
    // directory (and the usage-file handle).
    void initialize(const string& stepId, const char* executeDir);

    // -------- status files --------
    // 0 saved; 2 a write failed (the first failing write ends it).
    int saveToFile();
    // 0 restored; otherwise the failing result.
    int restoreFromFile();
    // This very dispatch has already ended on this machine: its status file
    // in terminatedDir carries the same dispatch time.
    bool alreadyTerminated(const char* terminatedDir);
    // A final state for a step whose starter ended without reporting one:
    // 12 for a step that had not started running, 15 for one that had,
    // both with "Starter terminated abnormally without reporting status.".
    void validateStatus();
    void delete_files();
    void detachFiles();
    // Moves both files into terminatedDir and drops the handles.
    void move_files(const char* terminatedDir);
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
    // Puts the machine's SMT state back after the step (caller: the name of
    // the operation, for the messages).
    void restoreSmt(const char* caller);
    // The starter ended without a final report and none follows it: the
    // usage it left in the status file is taken, validateStatus gives the
    // final state, the status is reported and the step leaves the table.
    void endWithoutReport();
    static void copyUsage(Rusage& to, const Rusage& from);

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

    // Bits of _flags.
    enum {
        STARTER_STARTED = 0x4,
        LIMIT_SOFT_DONE = 0x20, LIMIT_HARD_DONE = 0x40, USAGE_FROZEN = 0x100, HAS_JOB = 0x2000, RECOVERING = 0x4000,
        ADOPTED_STARTER = 0x10000,
        // The step's final status was queued to its job queue daemon: the
        // starter's own report and the reaper of its process both reach
        // the end, and only the first sends it.
        FINAL_REPORTED = 0x20000,
        KILL_ORDERED = 0x40000,
        // Rebuilt from "terminated" and held in the Hic table until its
        // final status is sent.
        HIC_HELD = 0x80000,
        // The start failed after the starter was spawned (its pid could
        // not be saved): the step is being rejected, the starter is killed,
        // and its end gives the step no recovery starter.
        START_FAILED = 0x100000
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
    // Reasons a start is refused, and their texts.
    enum {
        REJECT_MACHINE_STATE = 2, REJECT_STARTER = 3, REJECT_CLASS = 4, REJECT_CHECKPOINT = 5
    };
    static const char* rejectText(int code);
    // Marks the step rejected with the reason (the code's text when empty),
    // reports it and takes it out of the table.
    void rejectJob(int code, const string& reason);

    // -------- the step's status --------
    // The node state that follows a state the starter reported: running
    // 2, completed 0x1000, rejected or removed 4, vacated 8; any other
    // state leaves it.
    void handle_state_change(int state);
    // Reports the step's status. A step reports straight to its job's job
    // queue daemon (processStatusAlways): the collection of statuses up
    // the tree is not built. Takes statusLock itself.
    void processStatus();
    // The status (a final one after the step's accounting) to the job
    // queue daemon, then processStatusFinal.
    void processStatusAlways();
    // What follows a status report: a checkpoint report, which no step
    // owes while checkpointing is off.
    void processStatusFinal();

    // -------- orders to the step's starter --------
    // Terminates the step: with ok its starter is told to remove it
    // (SIGINT), otherwise to kill it (SIGQUIT). A step without a starter
    // is rejected and reported at once.
    void kill_job(int ok);
    // Vacates the step: its starter is told with sig (SIGTSTP). A step
    // without a starter ends vacated and is reported at once.
    void vacate_order(int sig);
    // Sends sig to the step's starter (only the process it started); 0
    // when sent.
    int kill_starter(int sig);
    // Under the step's lock: with a starter, marks the order (state) and
    // signals it; without one the step ends now with endState.
    void orderStarter(int sig, int state, int endState, const char* why);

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
    int _child_count;
    int _is_primary_node;
    int _ckpt_values[2];
    std::atomic<int> _flags;   // set and read from several threads
    int _state;
    int _state_timer;          // when _state last changed (seconds since the epoch)
    // The final usage of the step's processes and of its starter, read back
    // from the status file when a recovery starter ended without a report.
    Rusage _step_rusage;
    Rusage _starter_rusage;
    Semaphore statusLock;           // "statusLock"
    Semaphore childrenStatusLock;   // "childrenStatusLock"
};

#endif
