// The job-step record of the console (BuilderStep; the job list names it
// QueueStep) and the builder's list of steps with its primitive
// operations.
//
// The record begins with the common part every job step has, its first
// word the format version (10): the fields the builder uses, then those
// only the job list fills; then the builder's own part. Texts are owned
// copies or null (never empty strings in the builder); the account block,
// the limits block, the cluster file arrays and the script list are owned
// too. The job-level values (job_name, cluster_list, script) live in the
// first step only.
#ifndef VORAX_GUI_XVORAX_BUILDER_STEP_H
#define VORAX_GUI_XVORAX_BUILDER_STEP_H

// The two-word account block: the account number, the owner's Unix group.
struct AccountBlock {
    char* account_no;
    char* unix_group;
};

// Slots of the limits block and the two the job list fills.
enum { LIMIT_SLOTS = 54, CKPT_TIME_HARD_SLOT = 32, CKPT_TIME_SOFT_SLOT = 33 };

struct BuilderStep {
    // ---- common part: the builder's fields ----
    int version;
    int q_date;
    int completion_date;
    int status;
    int notification;
    int user_priority;
    char* executable;
    char* arguments;
    char* environment;
    char* input;
    char* output;
    char* error;
    char* initialdir;
    char* requirements;
    char* preferences;
    char* submit_host;
    char* notify_user;
    char* job_name;
    char* step_name;
    char* dependency;
    char* shell;
    char* group;
    char* class_;   // the field "class"
    char* comment;
    int number;
    AccountBlock* account;   // account->account_no is the field account_no
    char* par_path;
    int* geometry_work;
    char* ckpt_dir;
    char* ckpt_file;
    char* restart_from_ckpt;
    char* restart_on_same_nodes;
    int large_page;
    char* rset;
    int mcm_task_affinity;
    int mcm_mem_affinity;
    int mcm_sni_affinity;
    char* ckpt_execute_dir;
    int qx_size;
    int qx_shape[3];
    int qx_connection;
    int qx_node_mode;
    int qx_rotate;
    char* qx_partition;
    char* qx_requirements;
    int coschedule;
    // ---- common part: the job list's fields ----
    int cluster;   // job number
    int proc;      // step number
    char* id_host;
    char* owner;
    int dispatch_date;
    int step_start_date;
    int hold_date;
    int completion_code;
    int step_flags;   // 0x04 favoured, 0x08 system hold, 0x10 user hold
    int dispatch_priority;
    long long virtual_image_size;
    int* limits;      // LIMIT_SLOTS slots
    int checkpointing;
    int host_count;
    int task_count;   // behind the always blank "#W" column: -1
    char* running_host;
    char* job_type_text;
    char* reservation_id;
    int checkpointable;
    char* scheduling_cluster;
    char* submitting_cluster;
    char* sending_cluster;
    char* requested_cluster;
    char* submitting_user;
    // ---- builder part ----
    char* req_arch;
    char* req_opsys;
    char* req_disk;
    char* req_memory;
    char* req_large_page_memory;
    char* req_total_memory;
    char* req_machine;
    char* req_feature;
    char* req_pool;
    char* req_kw_version;
    char* req_connectivity;
    char* req_adapter;
    char* req_expression;
    char* prf_arch;
    char* prf_opsys;
    char* prf_disk;
    char* prf_memory;
    char* prf_large_page_memory;
    char* prf_total_memory;
    char* prf_machine;
    char* prf_feature;
    char* prf_pool;
    char* prf_kw_version;
    char* prf_connectivity;
    char* prf_adapter;
    char* prf_expression;
    char* start_date;
    char* start_time;
    char* hold;
    char* restart;
    int checkpoint;
    char* cpu_limit;
    char* file_limit;
    char* stack_limit;
    char* rss_limit;
    char* data_limit;
    char* as_limit;
    char* nproc_limit;
    char* memlock_limit;
    char* locks_limit;
    char* nofile_limit;
    char* core_limit;
    char* job_cpu_limit;
    char* wall_clock_limit;
    char* job_type;
    int job_type_code;
    char* node_usage;
    int node_min;
    int node_max;
    char* tasks_per_node;
    char* total_tasks;
    char* task_geometry;
    int blocking_kind;
    char* blocking;
    int node_model;
    int qx_request;
    char* net_mpi;
    char* net_mpi_type;
    char* net_mpi_usage;
    char* net_mpi_mode;
    char* net_mpi_comm_level;
    char* net_mpi_instances;
    char* net_mpi_rcxtblocks;
    char* net_zoma;
    char* net_zoma_type;
    char* net_zoma_usage;
    char* net_zoma_mode;
    char* net_zoma_comm_level;
    char* net_zoma_instances;
    char* net_zoma_rcxtblocks;
    int net_mpi_zoma;
    char* resources;
    char* ckpt_time_limit;
    char* image_size;
    char* bulkxfer;
    char* env_copy;
    char* cluster_list;
    int cluster_output_count;
    char** cluster_output_files;
    int cluster_input_count;
    char** cluster_input_files;
    char** script;
    char* qx_req_memory;
    char* qx_req_expression;
    char* smt;
    BuilderStep* next;
    BuilderStep* prev;
};
typedef BuilderStep QueueStep;

// The capacities of the cluster file arrays, 10 at start; the cluster
// file lists raise them and grow every step's array with them.
extern int cluster_outfile_slots;
extern int cluster_infile_slots;

extern BuilderStep* First_Proc;
extern BuilderStep* BuilderProcs;
extern int Step_Num;
extern int Total_Num_Steps;

// The builder window's part of deleting a step and resetting the job
// (emptying its fields, showing the current step): set by the window,
// empty until it exists.
extern void (*builder_clear_window)();
extern void (*builder_show_current)();
// Stores the job type of a step as the job-type setter does.
void store_job_type(BuilderStep* step, int code);

void Init_Proc(BuilderStep* step);
BuilderStep* create_next_proc(BuilderStep* step);
// A new, initialised step (the first step of a new job).
BuilderStep* new_proc();
// "Add a Step" and "Add a First Step".
void insert_proc_after_current();
void insert_first_proc();
void really_delete();
void fresh_procs();
// The common part's owned values released (the part left empty).
void freeProc(BuilderStep* step);
// Every owned value released, then the record.
void free_builder_step(BuilderStep* step);

#endif
