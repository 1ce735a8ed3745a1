// TaskInstance: one running copy of a task on one machine: its task id,
// state, machine, process and CPUs.
#ifndef VORAX_RECORDS_JOB_TASK_INSTANCE_H
#define VORAX_RECORDS_JOB_TASK_INSTANCE_H

#include "foundation/objects/context.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/field_io_fwd.h"

class TaskInstance : public Context {
public:
    enum state_code { NOT_STARTED = 0, READY = 1, RUNNING = 2, ENDED = 3, ENDED_REJECTED = 4,
                      ENDED_REMOVED = 5, ENDED_VACATED = 6, ENDED_OTHER = 7 };

    TaskInstance() : taskId(-1), state(NOT_STARTED), startedTogether(0), pid(-1), cpus(0, 5) {}
    KW_Type sub_type() const override { return KWT_TASK_INSTANCE; }
    const char* type_name() const override { return "TaskInstance"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new TaskInstance(); }

    void setPid(int p) { pid = p; }
    // The instance's resource set: a named CPU set of its CPUs (none for
    // an instance without CPUs). setupRSet makes it and adds its name to
    // names (blank-separated); attachRSet binds the instance's process
    // (its pid; the calling process while it has none) to it. Both answer
    // 0, attachRSet -1 when the binding failed (logged).
    int attachRSet();
    int setupRSet(string& names);
    int isEnded() const { return state >= ENDED; }
    static const char* stateName(int s);

    int taskId;
    int state;
    int startedTogether;
    string machineName;
    int pid;
    SimpleVector<int> cpus;
    // The name of its CPU set in this process, empty without one (not
    // carried on the wire).
    string rsetName;
};

#endif
