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
    // 0 saved; 2 a write failed (the first failing write ends it).
    int saveToFile();
    // 0 restored; otherwise the failing result.
    int restoreFromFile();
    // This very dispatch has already ended on this machine: its status file
    // in terminatedDir carries the same dispatch time.
    bool alreadyTerminated(const char* terminatedDir);
    // A final state for a step whose starter ended without reporting one.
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
        // Rebuilt from a status file of "terminated".
        REBUILT_TERMINATED = 0x8000,
        // Its job queue daemon host was replaced when it was rebuilt.
        SCHEDD_HOST_CHANGED = 0x100000
    };
    // The hierarchical state of a step without an open collection.
    enum { HIER_NO_COLLECTION = 17 };
    // Values of _state the orders set.
    enum { STATE_KILL_ORDERED = 4, STATE_VACATE_ORDERED = 8 };
    // Node states (_state): one bit each, the record holds exactly one.
    enum {
        STARTD_JOB_NEW = 1, STARTD_JOB_RUNNING = 2, STARTD_JOB_KILLED = 4, STARTD_JOB_VACATED = 8,
        STARTD_JOB_SUSPENDED = 16, STARTD_JOB_RECOVERING = 128, STARTD_JOB_PENDING = 2048,
        STARTD_JOB_FINISHED = 4096, STARTD_JOB_TASKS_ENDED = 16384
    };
    void change_state(int state) { _state = state; }

    // -------- the start --------
    // After initialize: 1 accepted (status files written, the files of an
    // earlier dispatch in "terminated" gone), 2 a repeat of an order taken
    // here already or of a dispatch that has ended here, 0 the status file
    // could not be written, -1 another dispatch of the step is here.
    int accept_start_job_request();
    // Hands the step to a starter (an idle prestarted one, else a new
    // one): the starter's pid, or a value below 1.
    int start_job();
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

    // After a restart: a ping (75) to the step's starter, waited for; 1
    // when the starter answered.
    int queueDeferredStatus();
    // After a restart, with childrenStatusLock held: the children of a
    // step whose collection of statuses was open when its status file was
    // last written are asked (a verify order down the tree) to report
    // again. 1 when that was started; 0 when the caller reports the step's
    // status itself.
    int reCollectHierStatus();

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
    // The machine-wide suspend and resume of one step (the step's lock
    // held): its starter is told to suspend (SIGUSR1) or continue
    // (SIGCONT) and the node state follows; a step without a starter only
    // logs.
    void suspend_order();
    void resume_order();
    // The flush of one step: vacated with SIGUSR2. (Steps that checkpoint
    // are not started in this release, so none is checkpointed first.)
    void ckpt_and_vacate_order();
    // Stops the processes of the step's starter through process tracking
    // (a second try ignores the tracked state): 0, and _stopped set, or -1.
    int suspend_job();
    // Results of a stop or resume of the step's processes.
    enum { RC_STOP_RESUME_OK = 0, RC_STOP_RESUME_WINDOWS = 1, RC_STOP_RESUME_PROCESSES = 2, RC_STOP_RESUME_ENDED = 3 };
    void explainStopResumeRC(int rc);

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
    int _stopped;   // the starter's processes were stopped by suspend_job
    Semaphore statusLock;           // "statusLock"
    Semaphore childrenStatusLock;   // "childrenStatusLock"
};

#endif
