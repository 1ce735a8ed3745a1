// The job-step record and the builder's list of steps.
#include "builder_step.h"

#include <cstdlib>
#include <cstring>

#include "config_facts.h"
#include "debug_print.h"

// Keeps the builder's job steps as a doubly linked list, and creates, inserts, deletes and resets
// them. First_Proc is its head, BuilderProcs the step being edited, and Step_Num and
// Total_Num_Steps must be changed together with the links. Each step owns its texts, which two
// member tables list so that release is a loop over them. The job name, cluster list and script
// belong to the job and sit in the first step, so they move when another step becomes first. To
// empty a step for reuse, freeProc and release_builder_part come before Init_Proc, which
// overwrites the pointers.
int cluster_outfile_slots = 10;
// Both counts apply to every step's cluster file arrays, so neither may exceed the length of an
// array already allocated.
int cluster_infile_slots = 10;

// The list must already have a first and a current step before a step is inserted or deleted;
// those functions use the pointers unchecked.
BuilderStep* First_Proc = nullptr;
BuilderStep* BuilderProcs = nullptr;
// The current step's position, counted from 1.
int Step_Num = 1;
int Total_Num_Steps = 1;

// Hooks into the window, called only when set, so the list also works without one.
void (*builder_clear_window)() = nullptr;
void (*builder_show_current)() = nullptr;

namespace {

// Taking the pointer by reference leaves the slot null, so releasing the same step's texts twice
// does no harm.
void drop(char*& t)
{
    std::free(t);
    t = nullptr;
}

char* copy(const char* t) { return t ? xl_strdup(t) : nullptr; }

// Every text of the builder part, in record order.
char* BuilderStep::* const kBuilderTexts[] = {
    &BuilderStep::req_arch, &BuilderStep::req_opsys, &BuilderStep::req_disk, &BuilderStep::req_memory,
    &BuilderStep::req_large_page_memory, &BuilderStep::req_total_memory, &BuilderStep::req_machine,
    &BuilderStep::req_feature, &BuilderStep::req_pool, &BuilderStep::req_kw_version,
    &BuilderStep::req_connectivity, &BuilderStep::req_adapter, &BuilderStep::req_expression,
    &BuilderStep::prf_arch, &BuilderStep::prf_opsys, &BuilderStep::prf_disk, &BuilderStep::prf_memory,
    &BuilderStep::prf_large_page_memory, &BuilderStep::prf_total_memory, &BuilderStep::prf_machine,
    &BuilderStep::prf_feature, &BuilderStep::prf_pool, &BuilderStep::prf_kw_version,
    &BuilderStep::prf_connectivity, &BuilderStep::prf_adapter, &BuilderStep::prf_expression,
    &BuilderStep::start_date, &BuilderStep::start_time, &BuilderStep::hold, &BuilderStep::restart,
    &BuilderStep::cpu_limit, &BuilderStep::file_limit, &BuilderStep::stack_limit, &BuilderStep::rss_limit,
    &BuilderStep::data_limit, &BuilderStep::as_limit, &BuilderStep::nproc_limit, &BuilderStep::memlock_limit,
    &BuilderStep::locks_limit, &BuilderStep::nofile_limit, &BuilderStep::core_limit,
    &BuilderStep::job_cpu_limit, &BuilderStep::wall_clock_limit, &BuilderStep::job_type,
    &BuilderStep::node_usage, &BuilderStep::tasks_per_node, &BuilderStep::total_tasks,
    &BuilderStep::task_geometry, &BuilderStep::blocking, &BuilderStep::net_mpi, &BuilderStep::net_mpi_type,
    &BuilderStep::net_mpi_usage, &BuilderStep::net_mpi_mode, &BuilderStep::net_mpi_comm_level,
    &BuilderStep::net_mpi_instances, &BuilderStep::net_mpi_rcxtblocks, &BuilderStep::net_zoma,
    &BuilderStep::net_zoma_type, &BuilderStep::net_zoma_usage, &BuilderStep::net_zoma_mode,
    &BuilderStep::net_zoma_comm_level, &BuilderStep::net_zoma_instances, &BuilderStep::net_zoma_rcxtblocks,
    &BuilderStep::resources, &BuilderStep::ckpt_time_limit, &BuilderStep::image_size, &BuilderStep::bulkxfer,
    &BuilderStep::env_copy, &BuilderStep::cluster_list, &BuilderStep::qx_req_memory,
    &BuilderStep::qx_req_expression, &BuilderStep::smt,
};

// Every text of the common part.
char* BuilderStep::* const kCommonTexts[] = {
    &BuilderStep::executable, &BuilderStep::arguments, &BuilderStep::environment, &BuilderStep::input,
    &BuilderStep::output, &BuilderStep::error, &BuilderStep::initialdir, &BuilderStep::requirements,
    &BuilderStep::preferences, &BuilderStep::submit_host, &BuilderStep::notify_user, &BuilderStep::job_name,
    &BuilderStep::step_name, &BuilderStep::dependency, &BuilderStep::shell, &BuilderStep::group,
    &BuilderStep::class_, &BuilderStep::comment, &BuilderStep::par_path, &BuilderStep::ckpt_dir,
    &BuilderStep::ckpt_file, &BuilderStep::restart_from_ckpt, &BuilderStep::restart_on_same_nodes,
    &BuilderStep::rset, &BuilderStep::ckpt_execute_dir, &BuilderStep::qx_partition,
    &BuilderStep::qx_requirements, &BuilderStep::id_host, &BuilderStep::owner, &BuilderStep::running_host,
    &BuilderStep::job_type_text, &BuilderStep::reservation_id, &BuilderStep::scheduling_cluster,
    &BuilderStep::submitting_cluster, &BuilderStep::sending_cluster, &BuilderStep::requested_cluster,
    &BuilderStep::submitting_user,
};

void empty_slots(char** a, int slots)
{
    // A step without the array is passed over, as the loop tests the pointer too.
    for (int i = 0; a && i < slots; i++) drop(a[i]);
}

// The builder part's owned values released and left empty (the cluster
// file arrays kept, their entries emptied).
void release_builder_part(BuilderStep* s)
{
    for (char* BuilderStep::*t : kBuilderTexts) drop(s->*t);
    empty_slots(s->cluster_output_files, cluster_outfile_slots);
    empty_slots(s->cluster_input_files, cluster_infile_slots);
    free_strings(s->script);
    s->script = nullptr;
}

// The eight choices a new step takes over from the step it follows.
void inherit(BuilderStep* to, const BuilderStep* from)
{
    to->notification = from->notification;
    to->checkpoint = from->checkpoint;
    to->coschedule = from->coschedule;
    to->job_type_code = from->job_type_code;
    // Texts are copied, as both steps free their own. The target must be fresh: its old values are
    // overwritten, not released.
    to->restart = copy(from->restart);
    to->restart_from_ckpt = copy(from->restart_from_ckpt);
    to->restart_on_same_nodes = copy(from->restart_on_same_nodes);
    to->job_type = copy(from->job_type);
}

// The job-level values move from one step to another.
void move_job_values(BuilderStep* to, BuilderStep* from)
{
    // The target's own values are freed first, so the two must be different steps; with one step
    // as both, the values would be lost.
    drop(to->job_name);
    drop(to->cluster_list);
    free_strings(to->script);
    to->job_name = from->job_name;
    to->cluster_list = from->cluster_list;
    to->script = from->script;
    // Ownership has moved, so the source is cleared; otherwise freeing it would also free what the
    // other step now holds.
    from->job_name = nullptr;
    from->cluster_list = nullptr;
    from->script = nullptr;
}

}  // namespace

// Resets a step to its starting values but keeps its two cluster file arrays, with their entries
// emptied. Other owned values are not released here, so a used step must be released first.
void Init_Proc(BuilderStep* s)
{
    // Saved before the assignment below wipes the whole record, and put back at the end.
    char** outs = s->cluster_output_files;
    char** ins = s->cluster_input_files;
    empty_slots(outs, cluster_outfile_slots);
    empty_slots(ins, cluster_infile_slots);
    *s = BuilderStep();
    s->version = 10;
    s->account = static_cast<AccountBlock*>(xl_malloc(sizeof(AccountBlock)));
    // A negative priority stands for "not set"; cmdSetPriority relies on it when it refuses a
    // value.
    s->user_priority = -1;
    s->node_min = -1;
    s->node_max = -1;
    s->mcm_task_affinity = -1;
    s->mcm_mem_affinity = -1;
    s->mcm_sni_affinity = -1;
    s->cluster_output_files = outs;
    s->cluster_input_files = ins;
}

BuilderStep* new_proc()
{
    BuilderStep* s = static_cast<BuilderStep*>(xl_malloc(sizeof(BuilderStep)));
    Init_Proc(s);
    return s;
}

BuilderStep* create_next_proc(BuilderStep* from)
{
    BuilderStep* s = new_proc();
    inherit(s, from);
    // Only the new step's side is linked; the caller must set the neighbours' pointers, next and
    // the counters.
    s->prev = from;
    s->next = nullptr;
    return s;
}

void store_job_type(BuilderStep* s, int code)
{
    static const char* const kTypes[] = {"serial", "parallel", "HexaspanOne", "MPICH"};
    // The codes index kTypes: 0 gives "serial", 3 gives "MPICH". Any other code is stored below
    // while the earlier text stays.
    if (code >= 0 && code <= 3) {
        drop(s->job_type);
        s->job_type = xl_strdup(kTypes[code]);
    }
    s->job_type_code = code;
}

void insert_proc_after_current()
{
    BuilderStep* cur = BuilderProcs;
    BuilderStep* s = create_next_proc(cur);
    // The old successor must be taken over before cur->next is changed, or the rest of the list
    // would be lost.
    s->next = cur->next;
    if (cur->next) cur->next->prev = s;
    cur->next = s;
    BuilderProcs = s;
    // The new step becomes the current one: inserting after step 2 of 3 makes it step 3 of 4.
    Step_Num++;
    Total_Num_Steps++;
}

void insert_first_proc()
{
    BuilderStep* old = First_Proc;
    BuilderStep* s = new_proc();
    inherit(s, old);
    // The new step is now first, so the job name, cluster list and script move to it from the old
    // head.
    move_job_values(s, old);
    s->next = old;
    old->prev = s;
    First_Proc = s;
    BuilderProcs = s;
    Step_Num = 1;
    Total_Num_Steps++;
}

void really_delete()
{
    // The window is cleared while BuilderProcs still points to a live step.
    if (builder_clear_window) builder_clear_window();
    BuilderStep* s = BuilderProcs;
    // The last step is never removed, only emptied, so the list keeps a first step.
    if (Total_Num_Steps <= 1) {
        fresh_procs();
        return;
    }
    BuilderStep* next;
    // Deleting the first step makes its successor first and current, and it takes over the job's
    // values before they can be freed. Otherwise the step before becomes current: deleting step 3
    // of 3 leaves step 2 of 2.
    if (s == First_Proc) {
        next = s->next;
        move_job_values(next, s);
        First_Proc = next;
        Step_Num = 1;
    } else {
        next = s->prev;
        Step_Num--;
    }
    Total_Num_Steps--;
    // The step must be out of the list before it is freed, as free_builder_step does not unlink
    // it.
    if (s->prev) s->prev->next = s->next;
    if (s->next) s->next->prev = s->prev;
    free_builder_step(s);
    BuilderProcs = next;
    if (builder_show_current) builder_show_current();
}

void fresh_procs()
{
    BuilderStep* first = First_Proc;
    if (!first) return;
    BuilderStep* last = first;
    while (last->next) last = last->next;
    // Steps are freed from the end backwards, with prev read before its step is gone; the first
    // record itself is kept and reused.
    while (last != first) {
        BuilderStep* before = last->prev;
        free_builder_step(last);
        last = before;
    }
    first->next = nullptr;
    free_strings(first->script);
    first->script = nullptr;
    // The job type outlives the reset: Init_Proc clears it, and store_job_type at the end restores
    // the code with its text.
    const int type = first->job_type_code;
    freeProc(first);
    release_builder_part(first);
    Init_Proc(first);
    Total_Num_Steps = 1;
    Step_Num = 1;
    BuilderProcs = first;
    store_job_type(first, type);
}

// Releases the common texts, account, limits and geometry work area, but neither the builder part
// nor the record itself.
void freeProc(BuilderStep* s)
{
    if (!s) return;
    for (char* BuilderStep::*t : kCommonTexts) drop(s->*t);
    if (s->account) {
        // The account's texts go before the block that holds them.
        drop(s->account->account_no);
        drop(s->account->unix_group);
        std::free(s->account);
        s->account = nullptr;
    }
    std::free(s->limits);
    s->limits = nullptr;
    std::free(s->geometry_work);
    s->geometry_work = nullptr;
}

void free_builder_step(BuilderStep* s)
{
    if (!s) return;
    freeProc(s);
    // Empties the entries of the cluster file arrays, so it must come before the arrays themselves
    // are freed.
    release_builder_part(s);
    std::free(s->cluster_output_files);
    std::free(s->cluster_input_files);
    std::free(s);
}
