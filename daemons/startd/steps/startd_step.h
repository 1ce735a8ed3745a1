// The execution daemon's record of one step on this machine: the step as
// the job queue daemon sent it (the Step base) and what the node keeps of
// it: its status and usage files, its starter, its place in a hierarchical
// tree. This record carries the node's members and the status-file work;
// starting, accounting and the status road are not built on it yet.
#ifndef VORAX_DAEMONS_STARTD_STEPS_STARTD_STEP_H
#define VORAX_DAEMONS_STARTD_STEPS_STARTD_STEP_H

#include <sys/types.h>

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

    // Bits of _flags.
    enum { HAS_JOB = 0x2000, RECOVERING = 0x4000, ADOPTED_STARTER = 0x10000 };

    // -------- members of the node --------
    Status _status;
    StatusFile* _status_file;
    DispatchUsage* _dispatch_usage;
    uid_t _uid;
    string _user_name;
    int _starter_pid;
    unsigned long long _starter_start_time;   // field 22 of the starter's stat
    int _initiators;
    long long _task_cpu_hard_limit;
    long long _task_cpu_soft_limit;
    string _job_class;
    string _schedd_host;
    string _parent_node;
    SimpleVector<string> _children;
    int _tree_level;
    int _hier_state;
    int _child_count;
    int _is_primary_node;
    int _ckpt_values[2];
    int _flags;
    int _state;
    Semaphore statusLock;           // "statusLock"
    Semaphore childrenStatusLock;   // "childrenStatusLock"
};

#endif
