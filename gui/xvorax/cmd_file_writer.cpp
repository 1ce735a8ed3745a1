// The job command file writer and the requirement composition.
#include "cmd_file_writer.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app_data.h"
#include "builder_step.h"
#include "builder_window.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "mcm_dialog.h"

// Turns the builder's steps into a job command file and saves it. The composers join the single
// requirement fields of a step into one expression, step_block_text writes a step's "# @ keyword =
// value" lines up to its queue line, and job_file_text puts the blocks between the header and the
// script. cmdSaveJob drives this, asking first when errors were recorded, and check_for_file asks
// before overwriting. Texts made here with format_line are heap strings that the receiver frees.
// found_errors and BuilderProcs are shared state that the writing itself changes.
char* format_line(const char* format, ...)
{
    char buf[FORMAT_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    // A longer result is cut to fit the buffer, so the returned text has at most FORMAT_LINE_SIZE
    // - 1 characters.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return xl_strdup(buf);
}

namespace {

bool set(const char* t) { return t && *t; }

// Makes one term per word and joins them with "&&". The value "a b" with the form "(%s == %s)" and
// the name Pool gives "(Pool == a) && (Pool == b)". Runs of spaces make no empty terms.
std::string words_joined(const char* value, const char* form, const char* name)
{
    std::string out;
    std::string v(value);
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && v[i] == ' ') i++;
        size_t j = i;
        while (j < v.size() && v[j] != ' ') j++;
        // Nothing is left when the value ends in spaces.
        if (j > i) {
            char term[TERM_SIZE];
            std::snprintf(term, sizeof term, form, name, v.substr(i, j - i).c_str());
            if (!out.empty()) out += " && ";
            out += term;
        }
        i = j;
    }
    return out;
}

// The joined text is held to the same limit as a single term, with what goes beyond it cut off.
std::string fit_term(const std::string& t) { return t.size() < TERM_SIZE ? t : t.substr(0, TERM_SIZE - 1); }

}  // namespace

// Builds the equality term for a quoted value. An empty value still gives a heap string, so the
// caller can free the result without a test.
char* cmdStringToSet(const char* value, const char* name)
{
    if (!value || !*value) return xl_strdup("");
    if (!std::strchr(value, ' ')) return format_line("(%s == \"%s\")", name, value);
    // Several machine names become one set, as in (Machine == {"a" "b"} ), because joining them
    // with "&&" would ask one machine to have two names. Other names do get the "&&" form, for
    // example two features that must both be present.
    if (strcasecmp(name, "Machine") == 0) {
        std::string out = std::string("(") + name + " == {";
        std::string v(value);
        size_t i = 0;
        bool first = true;
        while (i < v.size()) {
            while (i < v.size() && v[i] == ' ') i++;
            size_t j = i;
            while (j < v.size() && v[j] != ' ') j++;
            if (j > i) {
                out += std::string(first ? "" : " ") + "\"" + v.substr(i, j - i) + "\"";
                first = false;
            }
            i = j;
        }
        out += "} )";
        return xl_strdup(fit_term(out).c_str());
    }
    return xl_strdup(fit_term(words_joined(value, "(%s == \"%s\")", name)).c_str());
}

// Like cmdStringToSet but without quotes around the value and without the set form.
char* cmdStringToReqPref(const char* value, const char* name)
{
    if (!value || !*value) return xl_strdup("");
    if (!std::strchr(value, ' ')) return format_line("(%s == %s)", name, value);
    return xl_strdup(fit_term(words_joined(value, "(%s == %s)", name)).c_str());
}

// Joins the filled fields into the step's requirements, or into its preferences when prefs is not
// 0. It runs again before each writing, so the composed text is replaced and the single fields are
// the source.
void compose_requirements(BuilderStep* s, int prefs)
{
    enum Form { SET, VALUE, GE, LEADING };
    struct Term {
        const char* name;
        char* BuilderStep::*req;
        char* BuilderStep::*prf;
        Form form;
        const char* req_form;
        const char* prf_form;
    };
    // The order of the rows is the order of the terms in the text. The last row is the user's own
    // expression, put in parentheses so that its operators cannot bind to the neighbouring "&&".
    static const Term kTerms[] = {
        {"Arch", &BuilderStep::req_arch, &BuilderStep::prf_arch, SET, nullptr, nullptr},
        {"OpSys", &BuilderStep::req_opsys, &BuilderStep::prf_opsys, SET, nullptr, nullptr},
        {"Disk", &BuilderStep::req_disk, &BuilderStep::prf_disk, GE, " (Disk >= %s)", "(Disk >= %s)"},
        {"Memory", &BuilderStep::req_memory, &BuilderStep::prf_memory, GE, " (Memory >= %s)", "(Memory >= %s)"},
        {"LargePageMemory", &BuilderStep::req_large_page_memory, &BuilderStep::prf_large_page_memory, GE,
         " (LargePageMemory >= %s)", "(LargePageMemory >= %s)"},
        {"TotalMemory", &BuilderStep::req_total_memory, &BuilderStep::prf_total_memory, GE,
         " (TotalMemory >= %s)", "(TotalMemory >= %s)"},
        {"Machine", &BuilderStep::req_machine, &BuilderStep::prf_machine, SET, nullptr, nullptr},
        {"Feature", &BuilderStep::req_feature, &BuilderStep::prf_feature, SET, nullptr, nullptr},
        {"Pool", &BuilderStep::req_pool, &BuilderStep::prf_pool, VALUE, nullptr, nullptr},
        {"KW_Version", &BuilderStep::req_kw_version, &BuilderStep::prf_kw_version, GE,
         " (KW_Version >= \"%s\")", " (KW_Version == \"%s\")"},
        {"Connectivity", &BuilderStep::req_connectivity, &BuilderStep::prf_connectivity, GE,
         " (Connectivity >= %s)", " (Connectivity >= %s)"},
        {"", &BuilderStep::req_expression, &BuilderStep::prf_expression, GE, " (%s)", "(%s)"},
    };
    std::string text;
    bool written = false;
    for (const Term& t : kTerms) {
        const char* value = s->*(prefs ? t.prf : t.req);
        // Fields that are null or empty add neither a term nor a joining "&&".
        if (!set(value)) continue;
        char* term = nullptr;
        if (t.form == SET)
            term = cmdStringToSet(value, t.name);
        else if (t.form == VALUE)
            term = cmdStringToReqPref(value, t.name);
        else {
            char buf[TERM_SIZE];
            std::snprintf(buf, sizeof buf, prefs ? t.prf_form : t.req_form, value);
            term = xl_strdup(buf);
        }
        // Some forms begin with a space of their own, so a memory of 512 after another term comes
        // out as " && " followed by " (Memory >= 512)", with two spaces.
        if (written) text += " && ";
        text += term;
        std::free(term);
        written = true;
    }
    // The cut happens after joining, so the stored text stays below REQUIREMENTS_SIZE.
    if (text.size() >= REQUIREMENTS_SIZE) text.resize(REQUIREMENTS_SIZE - 1);
    char*& slot = prefs ? s->preferences : s->requirements;
    std::free(slot);
    // Null rather than an empty text, because Block::line then leaves the whole keyword out.
    slot = written ? xl_strdup(text.c_str()) : nullptr;
}

// The same idea for the qx fields, which have just a memory and an expression. With 512 and x the
// text is "(Memory >= 512) &&  (x)"; with neither it is null and no line is written.
void compose_qx_requirements(BuilderStep* s)
{
    std::string text;
    if (set(s->qx_req_memory)) text = std::string("(Memory >= ") + s->qx_req_memory + ")";
    if (set(s->qx_req_memory) && set(s->qx_req_expression)) text += " && ";
    if (set(s->qx_req_expression)) text += std::string(" (") + s->qx_req_expression + ")";
    std::free(s->qx_requirements);
    s->qx_requirements = text.empty() ? nullptr : xl_strdup(text.c_str());
}

WriterFacts writer_facts()
{
    // An unknown scheduler type is treated as an empty name: it counts as not the default one, and
    // not as a backfill one either.
    const char* type = config_info.scheduler_type ? config_info.scheduler_type : "";
    return {strcasecmp(type, "KW_DEFAULT") != 0,
            strcasecmp(type, "BACKFILL") == 0 || strcasecmp(type, "GANG") == 0};
}

namespace {

class Block {
public:
    std::string text;
    void line(const char* keyword, const char* value)
    {
        // Null means the keyword is not set and writes nothing, whereas an empty text still writes
        // the line with nothing after the equals sign.
        if (value) text += std::string("# @ ") + keyword + " = " + value + "\n";
    }
    // There is no unset value for a number here, so callers test the range first.
    void number(const char* keyword, int value) { text += std::string("# @ ") + keyword + " = " + std::to_string(value) + "\n"; }
    void raw(const std::string& t) { text += t; }
};

// One element of a network tail: ",value" when set, else a lone ",".
std::string elem(const char* v) { return std::string(",") + (v ? v : ""); }

// Builds the part of a network line behind the type. The fields count by position, so an unset one
// in the middle leaves its comma, while unset ones at the end are left out. A mode alone gives
// ",,IP".
std::string network_tail(const char* U, const char* M, const char* C, const char* I, const char* R)
{
    // The communication level counts just when the mode is US. With shared, IP, a level and 2
    // instances the tail is ",shared,IP,,instances=2": the level is dropped but its comma stays.
    const bool c_counts = M && strcasecmp(M, "US") == 0 && C;
    const std::string c = c_counts ? elem(C) : ",";
    if (R) return elem(U) + elem(M) + c + (I ? std::string(",instances=") + I : ",") + ",rcxtblocks=" + R;
    if (I) return elem(U) + elem(M) + c + ",instances=" + I;
    if (c_counts) return elem(U) + elem(M) + elem(C);
    if (M) return elem(U) + elem(M);
    if (U) return elem(U);
    return "";
}

void network_lines(Block& b, BuilderStep* s)
{
    if (s->net_mpi && strcasecmp(s->net_mpi, "MPI") == 0) {
        const char* type = s->net_mpi_type ? s->net_mpi_type : "";
        b.raw(std::string(s->net_mpi_zoma ? "# @ network.MPI_ZOMA = " : "# @ network.MPI = ") + type +
              network_tail(s->net_mpi_usage, s->net_mpi_mode, s->net_mpi_comm_level, s->net_mpi_instances,
                           s->net_mpi_rcxtblocks) +
              "\n");
    }
    // A line of its own is written just while net_mpi_zoma is 0; a set flag selects the joint
    // MPI_ZOMA keyword above.
    if (s->net_zoma && std::strcmp(s->net_zoma, "ZOMA") == 0 && s->net_mpi_zoma == 0) {
        b.raw(std::string("# @ network.ZOMA = ") + (s->net_zoma_type ? s->net_zoma_type : "") +
              network_tail(s->net_zoma_usage, s->net_zoma_mode, s->net_zoma_comm_level, s->net_zoma_instances,
                           s->net_zoma_rcxtblocks) +
              "\n");
    }
}

// A negative bound is unset. Bounds 2 and 4 give "node = 2,4", a maximum alone gives "node = ,4",
// a minimum alone "node = 2", and with neither there is no line.
void node_min_max_line(Block& b, BuilderStep* s)
{
    const bool min = s->node_min >= 0;
    if (min) b.raw("# @ node = " + std::to_string(s->node_min));
    if (s->node_max >= 0)
        b.raw((min ? "," : "# @ node = ,") + std::to_string(s->node_max) + "\n");
    else if (min)
        b.raw("\n");
}

// Each node model has its own set of keywords, so values left over from another model are not
// written. The scheduler decides further which of them go out.
void node_task_network_lines(Block& b, BuilderStep* s, const WriterFacts& f)
{
    switch (s->node_model) {
    case 1:
        node_min_max_line(b, s);
        if (f.non_default) b.line("tasks_per_node", s->tasks_per_node);
        break;
    case 2:
        // This model takes the minimum as the one node count and ignores the maximum.
        if (s->node_min >= 0) b.number("node", s->node_min);
        if (f.non_default) b.line("total_tasks", s->total_tasks);
        break;
    case 3:
        // Kind 2 writes the number the user gave and higher kinds write "unlimited"; lower ones
        // mean that blocking is not set.
        if (f.backfill && s->blocking_kind >= 2)
            b.line("blocking", s->blocking_kind == 2 ? (s->blocking ? s->blocking : "") : "unlimited");
        if (f.non_default) b.line("total_tasks", s->total_tasks);
        break;
    case 4:
        if (f.backfill) b.line("task_geometry", s->task_geometry);
        break;
    default:
        node_min_max_line(b, s);
        break;
    }
    // Network lines follow for each node model, but not for the default scheduler.
    if (f.non_default) network_lines(b, s);
}

void qx_lines(Block& b, BuilderStep* s)
{
    // Must come first, because the last line of this function writes the text composed here.
    compose_qx_requirements(s);
    // Index 0 has no word in these tables; the range tests below keep it and values beyond the end
    // from being used.
    static const char* const kConnection[] = {nullptr, "torus", "mesh", "prefer_torus"};
    static const char* const kNodeMode[] = {nullptr, "CO", "VN"};
    auto connection = [&] {
        if (s->qx_connection >= 1 && s->qx_connection <= 3) b.line("qx_connection", kConnection[s->qx_connection]);
    };
    auto node_mode = [&] {
        if (s->qx_node_mode >= 1 && s->qx_node_mode <= 2) b.line("qx_node_mode", kNodeMode[s->qx_node_mode]);
    };
    switch (s->qx_request) {
    case 1:
        // A negative size is unset and writes no line.
        if (s->qx_size >= 0) b.number("qx_size", s->qx_size);
        // A size of 0 is written as it is, counted as an error and shown
        // in the Hexaspan dialog.
        if (s->qx_size == 0) {
            found_errors = 1;
            if (job_build_window) Build_QX(nullptr, nullptr, reinterpret_cast<XtPointer>(1L));
        }
        connection();
        node_mode();
        break;
    case 2:
        // A first dimension of 0 means that no shape was given. Dimensions 4, 4 and 8 are written
        // as "4x4x8".
        if (s->qx_shape[0] != 0) {
            char shape[64];
            std::snprintf(shape, sizeof shape, "%dx%dx%d", s->qx_shape[0], s->qx_shape[1], s->qx_shape[2]);
            b.line("qx_shape", shape);
        }
        if (s->qx_rotate == 1) b.line("qx_rotate", "true");
        if (s->qx_rotate == 2) b.line("qx_rotate", "false");
        connection();
        node_mode();
        break;
    // A named partition is written with the node mode but without a connection.
    case 3:
        b.line("qx_partition", s->qx_partition);
        node_mode();
        break;
    default:
        break;
    }
    b.line("qx_requirements", s->qx_requirements);
}

// The three settings index one shared table: 0 to 2 for memory, 3 to 5 for SNI, 6 and 7 for tasks.
// The values 1, 5 and 6 give " mcm_mem_pref mcm_sni_none mcm_distribute". A value outside its own
// range, such as -1, adds no word.
void affinity_line(Block& b, BuilderStep* s)
{
    static const char* const kWords[] = {"mcm_mem_req",  "mcm_mem_pref",   "mcm_mem_none",  "mcm_sni_req",
                                         "mcm_sni_pref", "mcm_sni_none",   "mcm_distribute", "mcm_accumulate"};
    std::string words;
    if (s->mcm_mem_affinity >= 0 && s->mcm_mem_affinity <= 2) words += std::string(" ") + kWords[s->mcm_mem_affinity];
    if (s->mcm_sni_affinity >= 3 && s->mcm_sni_affinity <= 5) words += std::string(" ") + kWords[s->mcm_sni_affinity];
    if (s->mcm_task_affinity >= 6 && s->mcm_task_affinity <= 7)
        words += std::string(" ") + kWords[s->mcm_task_affinity];
    // There is no space after the equals sign, because each word brings its own in front.
    b.raw("# @ mcm_affinity_options =" + words + "\n");
}

}  // namespace

// Returns the lines of one step; unset fields leave no line. The requirements and preferences are
// written as they stand, so they must have been composed before, which stamp_step does.
std::string step_block_text(BuilderStep* s, const WriterFacts& f, bool* ckpt_block)
{
    Block b;
    b.line("job_type", s->job_type);
    b.line("executable", s->executable);
    b.line("arguments", s->arguments);
    b.line("input", s->input);
    b.line("output", s->output);
    b.line("error", s->error);
    // A null array has no entries, whatever the count says.
    for (int i = 0; s->cluster_output_files && i < s->cluster_output_count; i++) {
        const char* e = s->cluster_output_files[i];
        if (e && std::strcmp(e, "") != 0 && std::strcmp(e, " ") != 0) b.line("cluster_output_file", e);
    }
    for (int i = 0; s->cluster_input_files && i < s->cluster_input_count; i++)
        b.line("cluster_input_file", s->cluster_input_files[i] ? s->cluster_input_files[i] : "");
    b.line("initialdir", s->initialdir);
    b.line("notify_user", s->notify_user);
    // Date and time share one keyword and either may be missing, so the line is put together from
    // pieces.
    if (s->start_date || s->start_time) {
        b.raw("# @ startdate =");
        if (s->start_date) b.raw(std::string(" ") + s->start_date);
        if (s->start_time) b.raw(std::string(" ") + s->start_time);
        b.raw("\n");
    }
    if (s->user_priority >= 0) b.number("user_priority", s->user_priority);
    b.line("image_size", s->image_size);
    b.line("class", s->class_);
    b.line("hold", s->hold);
    b.line("account_no", s->account ? s->account->account_no : nullptr);
    b.line("environment", s->environment);
    b.line("env_copy", s->env_copy);
    b.line("shell", s->shell);
    b.line("group", s->group);
    b.line("step_name", s->step_name);
    b.line("dependency", s->dependency);
    // The step number is left out when it is 0.
    if (s->number != 0) b.number("number", s->number);
    b.line("comment", s->comment);
    static const char* const kNotification[] = {"always", "complete", "error", "never", "start"};
    if (s->notification >= 0 && s->notification <= 4) b.line("notification", kNotification[s->notification]);
    // Job type 2 gets the qx lines further down in place of the checkpoint keywords, which are
    // skipped here and in the checkpoint block.
    const bool machine_line = s->job_type_code == 2;
    static const char* const kCheckpoint[] = {"no", "yes", "interval"};
    if (!machine_line && s->checkpoint >= 0 && s->checkpoint <= 2) b.line("checkpoint", kCheckpoint[s->checkpoint]);
    if (!machine_line) b.line("restart_from_ckpt", s->restart_from_ckpt);
    b.line("restart", s->restart);
    b.line("restart_on_same_nodes", s->restart_on_same_nodes);
    b.raw(s->coschedule ? "# @ coschedule = yes \n" : "# @ coschedule = no \n");
    b.line("requirements", s->requirements);
    b.line("preferences", s->preferences);
    b.line("Cpu_Limit", s->cpu_limit);
    b.line("Core_Limit", s->core_limit);
    b.line("Data_Limit", s->data_limit);
    b.line("As_Limit", s->as_limit);
    b.line("Nproc_Limit", s->nproc_limit);
    b.line("Memlock_Limit", s->memlock_limit);
    b.line("Locks_Limit", s->locks_limit);
    b.line("Nofile_Limit", s->nofile_limit);
    b.line("File_Limit", s->file_limit);
    b.line("Stack_Limit", s->stack_limit);
    b.line("Rss_Limit", s->rss_limit);
    b.line("job_cpu_limit", s->job_cpu_limit);
    b.line("wall_clock_limit", s->wall_clock_limit);
    b.line("node_usage", s->node_usage);
    b.line("resources", s->resources);
    // Node, task and network keywords go with job types 1 and 3 alone.
    if (s->job_type_code == 1 || s->job_type_code == 3) node_task_network_lines(b, s, f);
    if (machine_line) qx_lines(b, s);
    // The file, directory and time limit matter when checkpoints are taken or when the job
    // restarts from one, so either setting brings the block in.
    const bool ckpt = !machine_line && (s->checkpoint != 0 || (s->restart_from_ckpt &&
                                                               strcasecmp(s->restart_from_ckpt, "yes") == 0));
    if (ckpt) {
        b.line("ckpt_file", s->ckpt_file);
        b.line("ckpt_dir", s->ckpt_dir);
        b.line("ckpt_execute_dir", s->ckpt_execute_dir);
        b.line("ckpt_time_limit", s->ckpt_time_limit);
    }
    // The caller may pass null when it does not need to know; job_file_text uses the answer to
    // decide whether the file becomes executable.
    if (ckpt_block) *ckpt_block = ckpt;
    static const char* const kLargePage[] = {nullptr, "Y", "M", "N"};
    if (s->large_page >= 1 && s->large_page <= 3) b.line("large_page", kLargePage[s->large_page]);
    b.line("bulkxfer", s->bulkxfer);
    b.line("rset", s->rset);
    // The affinity options go with the rset_mcm_affinity value alone, and are left out when all
    // three are -1, which avoids a line without words.
    if (s->rset && strcasecmp(s->rset, "rset_mcm_affinity") == 0 &&
        (s->mcm_mem_affinity != -1 || s->mcm_sni_affinity != -1 || s->mcm_task_affinity != -1))
        affinity_line(b, s);
    b.line("smt", s->smt);
    // Closes the step, so this has to stay the last line; what follows belongs to the next step or
    // the script.
    b.raw("# @ queue\n\n");
    return b.text;
}

namespace {

// The stamps and the recomposed terms a step gets before it is written.
void stamp_step(BuilderStep* s)
{
    s->version = 10;
    s->q_date = static_cast<int>(std::time(nullptr));
    s->completion_date = 0;
    s->status = 0;
    // Without a password entry for the user, the composed texts and the submit host keep their
    // earlier values.
    if (getpwuid(getuid())) {
        compose_requirements(s, 0);
        compose_requirements(s, 1);
        std::free(s->submit_host);
        s->submit_host = xl_strdup(OfficialHostname ? OfficialHostname : "");
    } else {
        xvorax_dprintf(XD_ALWAYS, 0, "Cannot find your userid in /etc/passwd.\n");
    }
}

}  // namespace

// Joins the header, the steps and the script. Job name and cluster list come from the first step
// and appear once. Without a first step the text is just the shell line and an empty line.
std::string job_file_text(BuilderStep* first, const WriterFacts& f, bool* executable)
{
    std::string text = "#!/bin/ksh\n";
    if (first && first->job_name) text += std::string("# @ job_name = ") + first->job_name + "\n";
    if (first && first->cluster_list) text += std::string("# @ cluster_list = ") + first->cluster_list + "\n";
    bool any_ckpt = false;
    BuilderStep* keep = BuilderProcs;
    for (BuilderStep* s = first; s; s = s->next) {
        // The current step follows the loop, so code reached from the writing, such as the dialog
        // qx_lines may open, finds the step being written. It is put back after the loop.
        BuilderProcs = s;
        stamp_step(s);
        bool ckpt = false;
        text += step_block_text(s, f, &ckpt);
        any_ckpt = any_ckpt || ckpt;
    }
    BuilderProcs = keep;
    text += "\n";
    // The script is an array ended by a null pointer; its lines go out unchanged, with no newline
    // added.
    for (char** line = first ? first->script : nullptr; line && *line; line++) text += *line;
    // One step with a checkpoint block is enough to make the whole file executable.
    if (executable) *executable = any_ckpt;
    return text;
}

namespace {

// An error of the writer: in the error box over the builder window, or
// in the message log while there is no window.
void show_error(char* message)
{
    // Takes the message over and frees it, so callers pass a fresh string and do not touch it
    // afterwards.
    if (job_build_window)
        tkErrorDialogue(job_build_window, "error", title_text(103, "Error"), message, nullptr, nullptr, nullptr,
                        nullptr, 0);
    else
        xvorax_dprintf(XD_ALWAYS, 0, "%s\n", message);
    std::free(message);
}

void write_error(int set, int number, const char* def, const char* path, int err = 0)
{
    // The message texts pick their arguments by position; one that has no use for the error number
    // simply does not refer to it.
    show_error(format_line(vorax_catgets(catd, set, number, def), path, err));
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may accept just part of the text, so the rest is offered again from where it
        // stopped. An interrupted call is repeated, while any other failure or a count of 0 ends
        // the writing.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The restart-without-checkpoint-file check of the first step.
void check_restart_file(BuilderStep* first)
{
    // Nothing to complain about when there is no step, when the job type writes no checkpoint
    // keywords, when no restart is asked for, or when a checkpoint file is set.
    if (!first || first->job_type_code == 2 || !first->restart_from_ckpt ||
        strcasecmp(first->restart_from_ckpt, "yes") != 0 || first->ckpt_file)
        return;
    char* message = format_line(
        vorax_catgets(catd, 33, 262, "2539-182 When %1$s is specified, %2$s must also be specified."),
        "Restart From Ckpt", "Ckpt File");
    show_error(message);
    found_errors = 1;
    saw_NO_CKPT_FILE = 1;
}

}  // namespace

// Writes the job to the path and returns true once the file is complete. False can also mean that
// a question was put to the user; the save then happens later from the dialog's callback. An
// internal save skips that question and the closing message.
bool cmdSaveJob(const char* path, int internal)
{
    if (!internal && found_errors) {
        // Cleared before the question is asked, so that the second call, made by really_save after
        // a yes, goes straight on to the writing.
        found_errors = 0;
        if (app_data.prompt) {
            // One copy of the path, freed by whichever answer comes.
            char* copy = xl_strdup(path);
            // really_save frees the path it gets, so the dialog needs a copy that outlives this
            // call.
            tkQuestionDialogue(job_build_window, "verify", "Continue Save",
                               "Errors occurred during creation of cmd file.  Do you really want to save it?",
                               [](Widget, XtPointer p, XtPointer) { really_save(static_cast<char*>(p)); }, copy,
                               [](Widget, XtPointer p, XtPointer) { std::free(p); }, copy);
            return false;
        }
    }
    // The mask can be read just by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // An internal file must be new: O_EXCL makes the open fail if the name exists, and the mode
    // keeps it to the owner. A file the user named is emptied and rewritten instead.
    const int fd = internal ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                            : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        write_error(1, 289, "2539-101 Open failed for file %1$s, errno = %2$d.", path, errno);
        return false;
    }
    // Comes after the question above, so an error found here does not stop this save; the flag it
    // sets is seen by the next one.
    check_restart_file(First_Proc);
    bool executable = false;
    const std::string text = job_file_text(First_Proc, writer_facts(), &executable);
    bool ok = write_all(fd, text);
    // fchmod does not apply the umask, so it is taken off by hand: a mask of 022 gives 0755.
    if (ok && executable) ok = fchmod(fd, 0777 & ~mask) == 0;
    // Some file systems report a failed write just at closing, so the result counts as part of the
    // writing.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        write_error(1, 290, "2539-102 Unable to write to file %1$s.", path);
        // A half-written internal file is removed; a file the user named is left in place.
        if (internal) unlink(path);
        return false;
    }
    if (!internal)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 102, "File %s was written.\n", path);
    return true;
}

// The callback side of the dialogs: it owns the path and frees it after the save. The result can
// be dropped because cmdSaveJob has already shown any error.
void really_save(char* path)
{
    cmdSaveJob(path, 0);
    std::free(path);
}

void check_for_file(char* path, int why)
{
    // A reason other than 0, or an empty name, means there is nothing to save.
    if (why != 0 || !path || !*path) return;
    if (FILE* f = std::fopen(path, "r")) {
        std::fclose(f);
        // The dialog answers after this function has returned, so it gets its own copy, freed by
        // really_save on a yes and by the second callback on a no.
        char* copy = xl_strdup(path);
        tkWarningDialogue(job_build_window, "attention", title_text(101, "Attention"),
                          "Attention! File already exists.  Overwrite it?",
                          [](Widget, XtPointer p, XtPointer) { really_save(static_cast<char*>(p)); }, copy,
                          [](Widget, XtPointer p, XtPointer) { std::free(p); }, copy, 0);
    } else {
        cmdSaveJob(path, 0);
    }
    // The name is remembered at once, whether or not the user then agrees to overwrite.
    std::free(keep_fileid);
    keep_fileid = xl_strdup(path);
}
