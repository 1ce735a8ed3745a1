// The flat copies of queried jobs and steps that the listings of kwq read.
//
// The records keep C++ containers (strings and vectors) where a counted
// array or a heap text would do: an empty string stands for a missing
// text, an empty vector for a missing list. The library objects a record
// points to stay alive through the reference the job and step records
// take.
#ifndef VORAX_COMMANDS_KWQ_LISTING_KWQ_STEP_H
#define VORAX_COMMANDS_KWQ_LISTING_KWQ_STEP_H

#include <memory>
#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"

class AdapterReq;
class Job;
class KwAdapter;
class KwAdapterUsage;
class KwMachine;
class Node;
class Step;
class StepVars;
class Task;
class TaskInstance;
template <class T>
class Vector;

// The flag word of a flat step.
enum KwqFlag {
    KWQ_USER_HOLD = 0x4,
    KWQ_SYSTEM_HOLD = 0x8,
    KWQ_INTERACTIVE = 0x10000,
    KWQ_NOT_SHARED = 0x100000,
    KWQ_CHECKPOINTING = 0x800000,
    KWQ_SLICE_NOT_SHARED = 0x4000000,
    KWQ_MOVEJOB_HOLD = 0x8000000,
    KWQ_FAVORED = 0x10000000,
    KWQ_DSTG_INBOUND = 0x20000000,
    KWQ_DSTG_OUTBOUND = 0x40000000
};

// One adapter of a machine or task instance with its usage (may be
// missing: window -1).
struct _kwq_adapter {
    KwAdapter* adapter = nullptr;
    KwAdapterUsage* usage = nullptr;
    int window = -1;
};

struct _kwq_adapter_req {
    AdapterReq* req = nullptr;
};

// A CPU usage as text.
struct _kwq_task_cpu {
    std::string text;
};

struct _kwq_mach {
    std::string name;
    std::string vip;
    std::string state;   // only for a machine built with its step
    std::vector<_kwq_adapter> adapters;
    std::vector<_kwq_task_cpu> cpus;
};

struct _kwq_task_inst {
    int task_id = 0;
    std::unique_ptr<_kwq_mach> machine;   // null: the instance has no machine
    int cpu_count = 1;
    std::vector<_kwq_adapter> adapters;
    std::vector<_kwq_task_cpu> cpus;
};

struct _kwq_task {
    int type = 0;   // 1 the master task
    std::string executable;
    std::string exec_args;
    std::vector<_kwq_task_inst> instances;
};

struct _kwq_node {
    std::string name;
    int min = 0;
    int max = 0;
    std::string requirements;
    std::string preferences;
    std::vector<_kwq_mach> machines;
    std::vector<_kwq_task> tasks;
};

// Times and the fourteen counters maxrss .. nivcsw of a usage.
struct rusage64 {
    int utime_sec = 0, utime_usec = 0;
    int stime_sec = 0, stime_usec = 0;
    long long counters[14] = {};
};

struct _kwq_usage {
    std::string running_host;
    double machine_speed = 0;
    rusage64 starter_rusage;
    rusage64 step_rusage;
};

struct _kwq_limits {
    long long cpu_hard = 0, cpu_soft = 0;
    long long data_hard = 0, data_soft = 0;
    long long core_hard = 0, core_soft = 0;
    long long file_hard = 0, file_soft = 0;
    long long rss_hard = 0, rss_soft = 0;
    long long stack_hard = 0, stack_soft = 0;
    long long step_cpu_hard = 0, step_cpu_soft = 0;
    long long wall_clock_hard = 0, wall_clock_soft = 0;
    int ckpt_hard = 0, ckpt_soft = 0;
    long long as_hard = 0, as_soft = 0;
    long long nproc_hard = 0, nproc_soft = 0;
    long long memlock_hard = 0, memlock_soft = 0;
    long long locks_hard = 0, locks_soft = 0;
    long long nofile_hard = 0, nofile_soft = 0;
};

struct _kwq_job;

struct _kwq_step {
    int job_number = 0;
    int step_number = 0;
    std::string id_host;   // the job identifier without its job number
    std::string step_name;
    int step_type = 0;     // 0 serial, 1 parallel, 2 PVM3, 4 Hexaspan
    int mpich = 0;
    long dispatch_time = 0;
    long completion_date = 0;
    int completion_code = 0;
    int flags = 0;
    int state = 0;
    int user_priority = 0;
    int system_priority = 0;
    int user_hold_time = 0;
    int class_sysprio = 0, group_sysprio = 0, user_sysprio = 0;
    int q_sysprio = 0;
    int prev_q_sysprio = 0;
    std::vector<std::string> machines;   // names of the machines the step runs on
    std::string dependency;
    std::string dstg_dependency;
    std::string task_geometry;
    std::unique_ptr<_kwq_usage> usage;   // null without machines
    int bulk_transfer = 0;
    std::vector<_kwq_adapter_req> adapter_reqs;
    std::string account;
    std::string blocking;
    std::unique_ptr<_kwq_limits> limits;
    int checkpoint = 0;
    std::string class_name;
    std::string comment;
    std::string environment;
    std::string err_file;
    long long image_size = 0;   // kilobytes
    std::string iwd;
    std::string shell;
    std::string group_name;
    std::string in_file;
    std::string out_file;
    int notification = 0;
    std::string notify_user;
    int restart = 0;
    long hold_until = 0;
    int us_windows = 0;
    std::vector<_kwq_node> nodes;
    _kwq_job* job = nullptr;
    Step* step_obj = nullptr;
    long ckpt_start_time = 0;
    long good_ckpt_time = 0;
    int ckpt_elapse_time = 0;
    long fail_ckpt_time = 0;
    int ckpt_accum_time = 0;
    int restart_same_nodes = 0;
    int restart_from_ckpt = 0;
    std::string ckpt_dir;
    std::string ckpt_file;
    std::string ckpt_execute_dir;
    std::string reservation_id;
    std::string requested_res_id;
    int large_page = 0;
    int preemptable = 0;
    int preempt_wait_count = 0;
    std::string rset;
    std::string mcm_affinity;
    std::string task_affinity;
    int cpus_per_core = 0;
    int parallel_threads = 0;
    std::string preempt_text;
    int coschedule = 0;
    int smt_required = 0;
    int replikon_job = 0;
    int replikon_job_id = 0;
    std::string vip;
    int fanout = 0;
    std::string recurring;
    std::string res_soft;
    std::string cluster_option;
    std::string preempt_history;
    long queue_date = 0;
};

struct _kwq_job {
    int version = 10;
    int job_number = 0;
    std::string job_name;
    std::string schedd_host;   // the host of the job queue daemon that holds the job
    std::string submit_host;
    long queue_date = 0;
    std::string owner;
    std::string unix_group;
    std::string dce_principal;
    std::vector<_kwq_step> steps;
    Job* job_obj = nullptr;
    std::string scheduling_cluster;
    std::string submitting_cluster;
    std::string sending_cluster;
    std::string requested_cluster;
    std::string schedd_history;
    std::string outbound_schedds;
    std::string submitting_user;
    int job_queue_key = 0;
};

typedef _kwq_job KWQ_JOB;
typedef _kwq_step KWQ_STEP;

// 1 when DCE security is in use (the principal is then copied).
extern int DCE_is_inuse;

// The flat copy of a queried job with all its steps; null for null.
KWQ_JOB* Create_KWQ_JOB(Job* job);
// Fills the step record from its library step (and its job record).
void Create_KWQ_STEP(Step* s, KWQ_JOB* job, KWQ_STEP& out);
void Create_KWQ_NODE(Node* n, KWQ_STEP& step, Step* s, _kwq_node& out);
void Create_KWQ_TASK(Task* t, _kwq_task& out);
void Create_KWQ_TASK_INST(TaskInstance* ti, _kwq_task_inst& out);
// A machine record: its state only with a step, its adapters, CPUs and
// virtual address only with a node that uses the machine.
void Create_KWQ_MACH(KwMachine* m, Step* s, Node* n, int replikon, _kwq_mach& out);
_kwq_adapter Create_KWQ_ADAPTER(KwAdapter* a, KwAdapterUsage* u);
std::unique_ptr<_kwq_usage> Create_KWQ_USAGE(Step* s);
std::unique_ptr<_kwq_limits> Create_KWQ_LIMITS(StepVars* v);
// Counts the user-space windows (adapters with a window of 0 or more) of
// the step's task instances.
void Update_KWQ_STEP(KWQ_STEP* step);
// Drops the references the records hold and frees the job record.
void Free_KWQ_JOB(KWQ_JOB* job);
void Free_KWQ_STEP(KWQ_STEP* step);

// The strings joined with single blanks (null for a null vector; the
// caller frees the text).
char* VectorStringToChar3(Vector<string>* strings);

#endif
