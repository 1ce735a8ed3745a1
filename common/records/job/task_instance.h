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
    // Resource sets (CPU sets of a step's tasks) are not available in this
    // release: both log so and do nothing. setupRSet adds no name to
    // names; both answer 0.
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
};

#endif
