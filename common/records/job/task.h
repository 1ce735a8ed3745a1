// Task: a group of identical task instances of a node (the master task or
// the parallel tasks), with its executable settings (TaskVars) and its
// consumable-resource requirements.
#ifndef VORAX_RECORDS_JOB_TASK_H
#define VORAX_RECORDS_JOB_TASK_H

#include "foundation/containers/rare_text.h"
#include "foundation/containers/rare_texts.h"
#include "foundation/containers/shared_text.h"
#include "foundation/objects/context.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/objects/field_io_fwd.h"

class TaskInstance;

// A requirement list kept as paired names and decimal amounts (a task's,
// a node's). set adds the name or gives the one there the amount; get
// answers -1 for a name not there. Names match exactly, or without
// regard to case when caseless.
void resource_list_set(SimpleVector<string>& names, SimpleVector<string>& counts, const char* name, long long amount,
                       int caseless);
long long resource_list_get(const SimpleVector<string>& names, const SimpleVector<string>& counts, const char* name,
                            int caseless);

// The executable settings of a task: eight texts (the executable and its
// arguments, the task executable and its arguments, then the base names
// and directories of both), the executable's size and the index of the
// job's executable the task runs.
class TaskVars : public Context {
public:
    TaskVars() : execSize(0), executableIndex(0) {}
    // A fresh record (own Context part) with the arguments, the size and
    // the index copied and both executables set through their setters.
    TaskVars(TaskVars& other);
    KW_Type sub_type() const override { return KWT_TASK_VARS; }
    const char* type_name() const override { return "TaskVars"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new TaskVars(); }
    static TaskVars* make() { return new TaskVars(); }

    // Set the path and derive its base name and directory.
    void executable(const string& path);
    void taskExecutable(const string& path);
    // Whether o holds what this record holds in every field of visit().
    bool sameAs(const TaskVars& o) const;
    // A new record holding every field of visit() as this one does.
    TaskVars* exactCopy() const;

    SharedText exec;        // 1
    RareText execArgs;      // 2
    RareText taskExec;      // 3
    RareText taskExecArgs;  // 4
    SharedText execBase;    // 5
    SharedText execPath;    // 6
    RareText taskExecBase;  // 7
    RareText taskExecPath;  // 8
    long long execSize;
    int executableIndex;
};

class Task : public Context {
public:
    enum ParallelType { UNSPECIFIED = 0, MASTER = 1, PARALLEL = 2 };

    Task();
    ~Task() override;
    KW_Type sub_type() const override { return KWT_TASK; }
    const char* type_name() const override { return "Task"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new Task(); }
    int verify_content() override;

    int isMaster() const { return parallelType == MASTER; }
    // Tasks of a step received with equal variables share one record
    // (Step::verify_content); a decode into a shared record first gives
    // the task a copy of its own.
    TaskVars* taskVars() const { return vars; }
    // Replaces the task variables (the task keeps one reference).
    void taskVars(TaskVars* v);
    // Adds (or replaces) a consumable-resource requirement.
    void addResourceReq(const char* name, long long amount);
    long long resourceReq(const char* name) const;   // -1 when none
    // Adds an instance (the task keeps one reference).
    void addTaskInstance(TaskInstance* ti);
    int instanceCount() const { return instances.count; }
    template <class F>
    void traverseTaskInstances(F& fn) {
        UiList<TaskInstance>::cursor_t cur = nullptr;
        for (TaskInstance* ti = instances.next(cur); ti; ti = instances.next(cur))
            fn(ti);
    }

    RareText name;
    int parallelType;
    int numTasks;
    // Of a data-staging step's master task: 1 runs the step on the
    // application's master machine only, 2 on all its machines, 0 where
    // the step is placed itself.
    int dstgNode;
    TaskVars* vars;
    UiList<TaskInstance> instances;
    RareTexts resourceNames;
    RareTexts resourceCounts;   // decimal amounts, paired by index
};

#endif
