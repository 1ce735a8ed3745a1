// Tasks, task instances and task variables.
#include "records/job/task.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/job/task_instance.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
struct RegisterTasks {
    RegisterTasks() {
        context_factory().add_context_allocator(KWT_TASK, Task::createNew);
        context_factory().add_context_allocator(KWT_TASK_VARS, TaskVars::createNew);
        context_factory().add_context_allocator(KWT_TASK_INSTANCE, TaskInstance::createNew);
    }
} registerTasks;

void splitPath(const string& path, string& base, string& dir) {
    const char* p = path.chars();
    const char* slash = strrchr(p, '/');
    if (!slash) {
        base = path;
        dir = "";
        return;
    }
    base = slash + 1;
    std::string d(p, slash - p);
    dir = d.empty() ? "/" : d.c_str();
}
}  // namespace

// ---------------------------------------------------------------------

const char* TaskInstance::stateName(int s) {
    static const char* const n[] = {"NOT_STARTED", "READY", "RUNNING", "ENDED", "ENDED_REJECTED",
                                    "ENDED_REMOVED", "ENDED_VACATED", "ENDED"};
    return s >= 0 && s <= 7 ? n[s] : "UNKNOWN";
}

void TaskInstance::visit(jobcodec::FieldIO& io) {
    io.item(JS_TINST_ID, taskId);
    io.item(JS_TINST_STATE, state);
    io.item(JS_TINST_STARTED_TOGETHER, startedTogether);
    io.item(JS_TINST_MACHINE, machineName);
    io.item(JS_TINST_PID, pid, jobcodec::S_NO_STORE);
    io.item(JS_TINST_CPUS, cpus);
}
JOBCODEC_DEFINE(TaskInstance)

// ---------------------------------------------------------------------

TaskVars::TaskVars(TaskVars& o) : Context(), execSize(o.execSize), executableIndex(o.executableIndex) {
    execArgs = o.execArgs;
    taskExecArgs = o.taskExecArgs;
    executable(o.exec);
    taskExecutable(o.taskExec);
}

namespace {
// Sets a program's full name and its name and directory split from it.
template <class Text>
void setExecutable(const string& path, Text& full, Text& base, Text& dir) {
    string b, d;
    splitPath(path, b, d);
    full = path;
    base = b;
    dir = d;
}
}  // namespace

void TaskVars::executable(const string& path) {
    setExecutable(path, exec, execBase, execPath);
}

void TaskVars::taskExecutable(const string& path) {
    setExecutable(path, taskExec, taskExecBase, taskExecPath);
}

void TaskVars::visit(jobcodec::FieldIO& io) {
    io.item(JS_TVARS_TEXT + 1, exec);
    io.item(JS_TVARS_TEXT + 2, execArgs);
    io.item(JS_TVARS_TEXT + 3, taskExec);
    io.item(JS_TVARS_TEXT + 4, taskExecArgs);
    io.item(JS_TVARS_TEXT + 5, execBase);
    io.item(JS_TVARS_TEXT + 6, execPath);
    io.item(JS_TVARS_TEXT + 7, taskExecBase);
    io.item(JS_TVARS_TEXT + 8, taskExecPath);
    io.item(JS_TVARS_VALUE64, execSize);
    io.item(JS_TVARS_INDEX, executableIndex);
}
JOBCODEC_DEFINE(TaskVars)

bool TaskVars::sameAs(const TaskVars& o) const {
    return execSize == o.execSize && executableIndex == o.executableIndex && exec == o.exec &&
           execArgs == o.execArgs && taskExec == o.taskExec && taskExecArgs == o.taskExecArgs &&
           execBase == o.execBase && execPath == o.execPath && taskExecBase == o.taskExecBase &&
           taskExecPath == o.taskExecPath;
}

TaskVars* TaskVars::exactCopy() const {
    TaskVars* n = new TaskVars();
    n->exec = exec;
    n->execArgs = execArgs;
    n->taskExec = taskExec;
    n->taskExecArgs = taskExecArgs;
    n->execBase = execBase;
    n->execPath = execPath;
    n->taskExecBase = taskExecBase;
    n->taskExecPath = taskExecPath;
    n->execSize = execSize;
    n->executableIndex = executableIndex;
    return n;
}

// ---------------------------------------------------------------------

Task::Task() : parallelType(UNSPECIFIED), numTasks(0), dstgNode(0), vars(nullptr) {}

Task::~Task() {
    while (TaskInstance* ti = instances.delete_first())
        ti->rel_ref(nullptr);
    if (vars)
        vars->rel_ref(nullptr);
}

void Task::taskVars(TaskVars* v) {
    if (v)
        v->get_ref(nullptr);
    if (vars)
        vars->rel_ref(nullptr);
    vars = v;
}

void resource_list_set(SimpleVector<string>& names, SimpleVector<string>& counts, const char* n, long long amount,
                       int caseless) {
    if (!n || !*n)
        return;
    string text;
    text.sprintf("%lld", amount);
    for (int i = 0; i < names.size() && i < counts.size(); i++) {
        if ((caseless ? strcasecmp(names[i].chars(), n) : strcmp(names[i].chars(), n)) == 0) {
            counts[i] = text;
            return;
        }
    }
    names.insert(string(n));
    counts.insert(text);
}

long long resource_list_get(const SimpleVector<string>& names, const SimpleVector<string>& counts, const char* n,
                            int caseless) {
    for (int i = 0; n && i < names.size() && i < counts.size(); i++)
        if ((caseless ? strcasecmp(names[i].chars(), n) : strcmp(names[i].chars(), n)) == 0)
            return strtoll(counts[i].chars(), nullptr, 10);
    return -1;
}

void Task::addResourceReq(const char* n, long long amount) { resource_list_set(resourceNames.list(), resourceCounts.list(), n, amount, 0); }

long long Task::resourceReq(const char* n) const { return resource_list_get(resourceNames, resourceCounts, n, 0); }

void Task::addTaskInstance(TaskInstance* ti) {
    if (!ti)
        return;
    ti->get_ref(nullptr);
    instances.insert_last(ti);
}

void Task::visit(jobcodec::FieldIO& io) {
    io.item(JS_TASK_NAME, name);
    io.item(JS_TASK_PARALLEL_TYPE, parallelType);
    io.item(JS_TASK_NUM_TASKS, numTasks);
    if (io.mode == jobcodec::FieldIO::DECODE && io.spec == JS_TASK_VARS && vars && vars->display_ref() > 1)
        taskVars(vars->exactCopy());   // the other holders keep what they have
    io.record(JS_TASK_VARS, vars, &TaskVars::make);
    io.records(JS_TASK_INSTANCES, instances);
    io.item(JS_TASK_RESOURCE_NAMES, resourceNames);
    io.item(JS_TASK_RESOURCE_COUNTS, resourceCounts);
}
JOBCODEC_DEFINE(Task)

// Requirement names and amounts are paired by index.
int Task::verify_content() { return resourceNames.size() == resourceCounts.size(); }
