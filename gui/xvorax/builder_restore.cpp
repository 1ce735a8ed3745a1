// The job command file reader of the builder.
#include "builder_restore.h"

#include <Xm/Xm.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "builder_checks.h"
#include "cluster_dialog.h"
#include "builder_fields.h"
#include "builder_requirements.h"
#include "requirements_dialog.h"
#include "resources_dialog.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_tools.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "config_facts.h"
#include "console_temp.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "kwapi/jcf/jcf_reader.h"
#include "main_window.h"
#include "mcm_dialog.h"
#include "network_dialog.h"
#include "kwapi/net/kw_version.h"

namespace {

// Sends one message of catalog set 33 to the console log, with def as the English text. Only
// strings can go in: a fills %1$s and b fills %2$s, so a message with a number in it has to call
// xvorax_dprintf itself.
void msg(int number, const char* def, const char* a = "", const char* b = "")
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, number, def, a, b);
}

// An option keyword: the value's position among the names, or -1.
int option(const char* prefix, const char* value, const char* const* names)
{
    // The position found is itself the stored setting, so the order of the name table matters.
    // With prefix "Checkpoint_" and value "YES" the joined "Checkpoint_YES" matches the second
    // name of kCkpt in any letter case and gives 1. The table must end in a null pointer.
    std::string want = std::string(prefix) + value;
    for (int i = 0; names[i]; i++)
        if (strcasecmp(names[i], want.c_str()) == 0) return i;
    return -1;
}

// The same against the buttons of a radio group's table.
int option(const char* prefix, const char* value, const FieldSpec* kids)
{
    // Here the table ends at the first entry without a label, and the position of the matching
    // button is the result. A radio group whose buttons are reordered therefore changes the number
    // a keyword is read as.
    std::string want = std::string(prefix) + value;
    for (int i = 0; kids[i].label; i++)
        if (strcasecmp(kids[i].label, want.c_str()) == 0) return i;
    return -1;
}

// A network request of the current step (the MPI or ZOMA check box).
bool network_requested() { return BuilderProcs && (BuilderProcs->net_mpi || BuilderProcs->net_zoma); }

// False when the configuration names no scheduler. In that case blocking and task_geometry are
// refused, while tasks_per_node and total_tasks, which are refused only under KW_DEFAULT, are
// taken.
bool scheduler_is(const char* name)
{
    return config_info.scheduler_type && strcasecmp(config_info.scheduler_type, name) == 0;
}

// What one pass over the file's keyword pairs has to remember from one statement to the next. It
// holds no copy of the path, so the caller's string must outlive it.
struct Walk {
    const char* path;
    // True until the first queue statement has been applied. Job name, cluster list and the
    // warning about an unconfigured group depend on it.
    bool first = true;
    // Set once a total_tasks statement was accepted, so that a node count read after it can still
    // choose the total tasks model.
    bool total_seen = false;
};

// Chooses the node model for a minimum given alone: 0 under KW_DEFAULT, 2 when total_tasks came
// earlier, otherwise 1. For total_tasks followed by node = 4 the result is 2; with the two lines
// swapped, node gives 1 first and total_tasks then raises it to 2.
void node_model_min(BuilderStep* s, const Walk& w)
{
    s->node_model = scheduler_is("KW_DEFAULT") ? 0 : (w.total_seen ? 2 : 1);
}

void set_min_node(BuilderStep* s, const std::string& v)
{
    // An empty text leaves the minimum as it was, which is what a value such as ",8" needs: only
    // its maximum is given. Text that does not start with a number is read as 0.
    if (!v.empty()) s->node_min = std::atoi(v.c_str());
}

// Only reports the keyword. The caller has to leave its case without storing anything, or the
// message would be untrue.
void refused_by_scheduler(const char* keyword)
{
    msg(234, "2539-155  The %1$s keyword from your input file is not supported by the %2$s scheduler.  It is "
             "ignored.\n",
        keyword, config_info.scheduler_type ? config_info.scheduler_type : "");
}


// Either takes the expression apart into the step's fields, keeps it whole as free text, or drops
// it with a message. The tests run from refusal to acceptance, so nothing is stored before the
// line has passed the checks on its form and its Adapter terms.
void requirements_line(const char* value, const Walk& w, int kind)
{
    const bool req = kind == REQ_KIND_REQUIREMENTS;
    // The Adapter count stays the requirement line's: a preferences line
    // after it must not hide its "varn_user" adapter from the end of the
    // read.
    const int requirement_adapters = found_adapter;
    KW_TOKEN* tokens = nullptr;
    const int n = scan(value, &tokens);
    // An expression without tokens gets -1 and falls into the refusal below. Of the other results,
    // 0 means the fields can hold it, 4 and 16 mean it is kept as text, and the rest refuse it.
    const int check = n > 0 ? display_requirements(tokens, n) : -1;
    // The count has to be read after display_requirements has gone over the tokens, and before the
    // end of this function puts the earlier one back for a preferences line.
    const int adapters = found_adapter;
    // A name outside the dialogs' attributes (16) is an expression the
    // console may have written itself from the free field: it is kept whole
    // as the free expression, like any other one the fields cannot hold.
    if (n <= 0 || (check != 0 && check != 4 && check != 16)) {
        if (req) msg(214, "2539-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n", w.path);
        else msg(217, "2539-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n", w.path);
    } else if (req && adapters >= 2) {
        msg(215, "2539-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" line "
                 "is ignored.\n");
    } else if (!req && adapters > 0) {
        msg(216, "2539-137  The \"Preference\" line in %1$s is ignored because Adapter Preferences are not "
                 "valid.\n",
            w.path);
    } else if (check == 0) {
        // The kind tells the parser which group of fields to fill, and w.first whether the walk is
        // still in the first step.
        build_parse_requirements(tokens, n, kind, w.first);
    } else if (req && adapters == 1 && network_requested()) {
        // A free expression cannot have its Adapter term removed, so with a network statement
        // already in the step the whole line is given up, not just that term.
        msg(232, "XEMSG153  The \"Requirements\" line is ignored because there is already a network keyword in "
                 "the job cmd file.\n");
    } else if (req) {
        cmdSetRequirement(value);
    } else {
        cmdSetPreference(value);
    }
    if (!req) found_adapter = requirement_adapters;
    if (tokens) free_tokens(tokens, n);
}

// A resources statement: its amounts into the Resources dialog's fields,
// which then compose the step's value.
void resources_line(const char* value)
{
    // With no consumable resource configured there are no dialog fields to fill, so the statement
    // is refused before the dialog's array is touched.
    if (builder_info.resource_count == 0) {
        msg(268, "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n", value);
        return;
    }
    // The order matters: the array is emptied and attached first, then filled from the statement.
    // Amounts left from an earlier step or job would otherwise be mixed into this one.
    clear_Resources_array();
    resources_attach();
    if (build_restore_resources(value) != 0) {
        // A statement can fail after some of its amounts were already entered, so the array is
        // emptied again and no half of it survives.
        clear_Resources_array();
        msg(263, "2539-183 The resources statement is not valid.  It is ignored.\n");
        return;
    }
    cmdSetResources(value);
    Build_Save_Resources(nullptr, nullptr, nullptr);
}

// Decides whether the expression is simple enough for the single memory field. One "memory =="
// term goes to the field, a more complex expression is kept whole as text, and a name other than
// memory met before that is decided refuses the line.
void qx_requirements_line(const char* value, const Walk& w)
{
    KW_TOKEN* tokens = nullptr;
    const int n = scan(value, &tokens);
    auto invalid = [&] {
        msg(336, "2539-023  \"Hexaspan Requirements\" line in %1$s is not valid. It is ignored.\n", w.path);
    };
    if (n <= 0) {
        invalid();
        return;
    }
    bool whole = false, memory = false;
    // The tokens are in postfix order: a comparison stands as name, value, operator. "Memory ==
    // 512" is therefore three tokens with the operator at i + 2. The walk stops as soon as the
    // expression is known to be kept whole.
    for (int i = 0; i < n && !whole; i++) {
        const KW_TOKEN& t = tokens[i];
        if (t.type == TOK_END || t.type == TOK_AND) continue;
        if (t.type == TOK_NAME) {
            if (strcasecmp(parse_display_elem(&t), "memory") != 0) {
                invalid();
                free_tokens(tokens, n);
                return;
            }
            // The field can hold one equality only. A second memory term, another operator such as
            // >=, or a term cut short before its operator means the text is kept instead.
            if (memory || i + 2 >= n || tokens[i + 2].type != TOK_EQ) whole = true;
            memory = true;
            // Skips the value and the operator; the loop's own step then passes the name, three
            // tokens in all.
            i += 2;
            continue;
        }
        // A token that is neither a name, an AND nor the end mark, for example an OR, cannot be
        // shown in the field.
        whole = true;
    }
    if (whole) cmdSetQXRequirement(value);
    else build_parse_requirements(tokens, n, REQ_KIND_QX, w.first);
    free_tokens(tokens, n);
}

// "type,usage,mode,communication level,instances=I,rcxtblocks=R".
void network_line(const char* value, const Walk& w, bool mpi)
{
    BuilderStep* s = BuilderProcs;
    // Once an Adapter requirement has been turned into a network request, that request wins, and a
    // network statement read later must not overwrite it.
    if (conv_adapter) {
        msg(237, "2539-158  The network statement in your input file is ignored because an Adapter Requirement was "
                 "converted to a network statement.\n");
        return;
    }
    (void)w;
    std::vector<std::string> parts;
    std::string v = value;
    // Splits at each comma and keeps empty parts, because the first four parts are known by
    // position. "a,,c" gives three parts, the second one empty, so c still lands in the mode
    // field. The part after the last comma is added before the loop ends.
    for (size_t from = 0;;) {
        size_t comma = v.find(',', from);
        parts.push_back(v.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // The four positional targets, in the order of the statement. They are addresses of the step's
    // own strings, so set_string can replace the text behind them.
    char** fields[] = {mpi ? &s->net_mpi_type : &s->net_zoma_type, mpi ? &s->net_mpi_usage : &s->net_zoma_usage,
                       mpi ? &s->net_mpi_mode : &s->net_zoma_mode,
                       mpi ? &s->net_mpi_comm_level : &s->net_zoma_comm_level};
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string& p = parts[i];
        // The two named parts are recognised by prefix wherever they stand, before position is
        // looked at. They still use up their place: in "type,instances=2,mode" the third part goes
        // to the mode field. The prefix lengths 10 and 11 must match the literals.
        if (p.compare(0, 10, "instances=") == 0)
            set_string(mpi ? &s->net_mpi_instances : &s->net_zoma_instances, p.substr(10).c_str(), "network");
        else if (p.compare(0, 11, "rcxtblocks=") == 0)
            set_string(mpi ? &s->net_mpi_rcxtblocks : &s->net_zoma_rcxtblocks, p.substr(11).c_str(), "network");
        else if (i < 4)
            set_string(fields[i], p.c_str(), "network");
    }
    // Filled last and regardless of the parts found: this string is what network_requested looks
    // at to see that the step asks for a network.
    set_string(mpi ? &s->net_mpi : &s->net_zoma, mpi ? "MPI" : "ZOMA", "network");
}

// Takes at most one option from each of three groups: memory, sni and task placement. The first
// one in the statement wins and later ones of the same group are reported and skipped. With
// "mcm_mem_pref mcm_mem_req" the memory setting becomes 1 and the second word is refused.
void affinity_line(const char* value)
{
    // The index in this list is the stored value and also decides the group: 0 to 2, 3 to 5, 6 and
    // 7. A new word put in the middle would shift both.
    static const char* const kWords[] = {"mcm_mem_req",  "mcm_mem_pref", "mcm_mem_none",   "mcm_sni_req",
                                         "mcm_sni_pref", "mcm_sni_none", "mcm_distribute", "mcm_accumulate"};
    BuilderStep* s = BuilderProcs;
    std::string kept[3];
    std::istringstream in(value);
    for (std::string word; in >> word;) {
        int code = -1;
        for (int i = 0; i < 8; i++)
            if (strcasecmp(word.c_str(), kWords[i]) == 0) code = i;
        // Unknown words are passed over without a message.
        if (code < 0) continue;
        const int group = code < 3 ? 0 : code < 6 ? 1 : 2;
        int& slot = group == 0 ? s->mcm_mem_affinity : group == 1 ? s->mcm_sni_affinity : s->mcm_task_affinity;
        if (!kept[group].empty()) {
            msg(316, "The mcm affinity option %1$s is ignored because it cannot be used with the option %2$s.\n",
                word.c_str(), kept[group].c_str());
            continue;
        }
        // Remembers the word as the user wrote it, both to block the rest of the group and to name
        // it in the message.
        kept[group] = word;
        slot = code;
    }
}

// One pair's action; false ends the walk (a queue in defaults mode).
bool apply(int code, const char* keyword, const char* value, Walk& w, bool more, int defaults)
{
    // Read afresh for each pair, because a queue statement may have added a step since the last
    // one. The pointer should not be kept across calls.
    BuilderStep* s = BuilderProcs;
    static const char* const kCkpt[] = {"Checkpoint_no", "Checkpoint_yes", "Checkpoint_interval", nullptr};
    static const char* const kNoYes[] = {"_no", "_yes", nullptr};
    static const char* const kTypes[] = {"JobType_Serial", "JobType_Parallel", "JobType_HexaspanOne",
                                         "JobType_MPICH", nullptr};
    // Gives 0 for no, 1 for yes, in any letter case, and -1 for everything else. The callers that
    // get -1 report the value and go on with 0, so a wrong option reads as no.
    auto no_yes = [&](const char* prefix) {
        std::string v = std::string(prefix) + value;
        std::string p = prefix;
        const char* names[] = {nullptr, nullptr, nullptr};
        std::string n0 = p + "no", n1 = p + "yes";
        names[0] = n0.c_str();
        names[1] = n1.c_str();
        (void)kNoYes;
        return option("", v.c_str(), names);
    };
    switch (code) {
    case KWC_EXECUTABLE: cmdSetExecutable(value); break;
    case KWC_ARGUMENTS: cmdSetParameters(value); break;
    case KWC_INPUT: cmdSetStdin(value); break;
    case KWC_OUTPUT: cmdSetStdout(value); break;
    case KWC_ERROR: cmdSetStderr(value); break;
    case KWC_INITIALDIR: cmdSetWorkdir(value); break;
    case KWC_NOTIFY_USER: cmdSetNotifyUser(value); break;
    case KWC_NOTIFICATION: {
        int v = option("Notify_", value, Notify_Kids);
        if (v < 0) {
            msg(211, "2539-132  %1$s is not a valid notification option. It is ignored.\n", value);
            // The fallback here is position 1 of the notification buttons, not 0, and it is set
            // even though the message calls the value ignored.
            v = 1;
        }
        cmdSetNotification(v);
        break;
    }
    case KWC_CHECKPOINT: {
        int v = option("Checkpoint_", value, kCkpt);
        // Two older spellings are translated rather than refused: user_initiated becomes 1 (yes)
        // and system_initiated becomes 2 (interval). They are tested only after the plain names
        // failed.
        if (v < 0 && strcasecmp(value, "user_initiated") == 0) {
            msg(281, "checkpoint = user_initiated is translated to yes.\n");
            v = 1;
        } else if (v < 0 && strcasecmp(value, "system_initiated") == 0) {
            msg(282, "checkpoint = system_initiated is translated to interval.\n");
            v = 2;
        } else if (v < 0) {
            msg(212, "2539-133  %1$s is not a valid checkpoint option. It is ignored.\n", value);
            v = 0;
        }
        s->checkpoint = v;
        break;
    }
    case KWC_ENVIRONMENT: cmdSetEnvironment(value); break;
    case KWC_JOB_NAME:
        if (w.first) cmdSetJobName(value);
        break;
    case KWC_SHELL: cmdSetShell(value); break;
    case KWC_STARTDATE: {
        // Date and time may come in either order and are split at the first blank. If the first
        // half holds a colon it is the time, so "18:30" ahead of a day is swapped behind it. A
        // value without a blank sets neither field.
        const char* blank = std::strchr(value, ' ');
        if (!blank) break;
        std::string a(value, static_cast<size_t>(blank - value)), b(blank + 1);
        if (a.find(':') != std::string::npos) std::swap(a, b);
        cmdSetStartDate(a.c_str());
        cmdSetStartTime(b.c_str());
        break;
    }
    case KWC_USER_PRIORITY: cmdSetPriority(value); break;
    case KWC_CLASS: cmdSetClass(value); break;
    case KWC_QUEUE:
        // When defaults are read, only the statements before the first queue count, so the walk
        // ends here.
        if (defaults) return false;
        // A queue closes the current step. A new one is inserted only if another pair follows,
        // otherwise the usual queue at the end of the file would leave an empty step behind.
        if (more) insert_proc_after_current();
        w.first = false;
        break;
    // Accepted without effect. Its own case keeps it from the default branch, which would report
    // it as unsupported.
    case KWC_QX_NODE_MODE: break;
    case KWC_RESTART: {
        int v = no_yes("Restart_");
        if (v < 0) {
            msg(213, "2539-134  %1$s is not a valid Restart option. It is ignored.\n", value);
            v = 0;
        }
        cmdSetRestart(v);
        break;
    }
    case KWC_IMAGE_SIZE: cmdSetImageSize(value); break;
    case KWC_CPU_LIMIT: cmdSetCpuLimit(value); break;
    case KWC_DATA_LIMIT: cmdSetDataLimit(value); break;
    case KWC_CORE_LIMIT: cmdSetCoreLimit(value); break;
    case KWC_FILE_LIMIT: cmdSetFileLimit(value); break;
    case KWC_STACK_LIMIT: cmdSetStackLimit(value); break;
    case KWC_RSS_LIMIT: cmdSetRssLimit(value); break;
    case KWC_AS_LIMIT: cmdSetAsLimit(value); break;
    case KWC_NPROC_LIMIT: cmdSetNprocLimit(value); break;
    case KWC_MEMLOCK_LIMIT: cmdSetMemlockLimit(value); break;
    case KWC_LOCKS_LIMIT: cmdSetLocksLimit(value); break;
    case KWC_NOFILE_LIMIT: cmdSetNofileLimit(value); break;
    case KWC_JOB_CPU_LIMIT: cmdSetJobCPULimit(value); break;
    case KWC_WALL_CLOCK_LIMIT: cmdSetWallClockLimit(value); break;
    case KWC_HOLD: {
        std::string v = value;
        // The lowered text is compared and also stored, so "User" in the file becomes "user" in
        // the step.
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "user" || v == "system" || v == "usersys") cmdSetHold(v.c_str());
        else msg(207, "2539-099 Hold, %1$s, is not valid.  It is ignored.\n", value);
        break;
    }
    case KWC_ACCOUNT_NO: cmdSetAccountNo(value); break;
    case KWC_COMMENT: cmdSetComment(value); break;
    case KWC_MIN_PROCESSORS:
        set_min_node(s, value);
        node_model_min(s, w);
        break;
    case KWC_MAX_PROCESSORS:
        // An empty value keeps the old maximum, but the node model is still changed to a range.
        if (*value) s->node_max = std::atoi(value);
        s->node_model = scheduler_is("KW_DEFAULT") ? 0 : 1;
        break;
    case KWC_JOB_TYPE: {
        int v = option("JobType_", value, kTypes);
        if (v < 0) msg(218, "2539-139  %1$s is not a valid job type option. It is ignored.\n", value);
        else cmdSetJobType(v);
        break;
    }
    case KWC_STEP_NAME: cmdSetStepName(value); break;
    case KWC_DEPENDENCY: cmdSetDependency(value); break;
    case KWC_PARALLEL_PATH: cmdSetParPath(value); break;
    case KWC_GROUP: {
        bool configured = false;
        // An unconfigured group only draws a warning, and only in the first step. The name is
        // stored in either case, since the user may add the group before submitting.
        for (int i = 0; i < builder_info.group_count; i++)
            configured = configured || (builder_info.groups[i] && std::strcmp(builder_info.groups[i], value) == 0);
        if (w.first && !configured)
            msg(303, "2539-109 %1$s is not a configured %2$s name. Verify the %2$s statement before submitting the "
                     "job.\n",
                value, "group");
        cmdSetGroup(value);
        break;
    }
    case KWC_NUMBER: cmdSetNumber(value); break;
    case KWC_NODE: {
        // "2,8" sets minimum 2 and maximum 8, and "2" sets the minimum only. With a comma present
        // the model chosen for a lone minimum is overwritten by 1, even if total_tasks was seen.
        std::string v = value;
        size_t comma = v.find(',');
        set_min_node(s, v.substr(0, comma));
        node_model_min(s, w);
        if (comma != std::string::npos) {
            std::string max = v.substr(comma + 1);
            if (!max.empty()) s->node_max = std::atoi(max.c_str());
            s->node_model = scheduler_is("KW_DEFAULT") ? 0 : 1;
        }
        break;
    }
    case KWC_NODE_USAGE: {
        std::string v = value;
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "shared" || v == "not_shared" || v == "slice_not_shared") cmdSetNodeUsage(v.c_str());
        else msg(205, "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n", value);
        break;
    }
    case KWC_TASKS_PER_NODE:
    case KWC_TASKS_PER_NODE2:
        if (scheduler_is("KW_DEFAULT")) {
            refused_by_scheduler("tasks_per_node");
            break;
        }
        set_string(&s->tasks_per_node, value, "tasks_per_node");
        s->node_model = 1;
        break;
    case KWC_TOTAL_TASKS:
        if (scheduler_is("KW_DEFAULT")) {
            refused_by_scheduler("total_tasks");
            break;
        }
        set_string(&s->total_tasks, value, "total_tasks");
        // A blocking statement read earlier has already set model 3, and total tasks belong to
        // that model too, so it is left alone. In the other order blocking sets 3 itself, and both
        // orders end the same.
        if (s->blocking_kind < 1) s->node_model = 2;
        w.total_seen = true;
        break;
    case KWC_PVM_TYPE:
        // The keyword is known but no longer supported, so it is reported in each case and nothing
        // is stored.
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 26, 148, "%1$s: 2512-618 Version %2$s of Vorlane does not support %3$s.\n",
                       "build_restore", kw_command_version().release, "PVM3");
        break;
    case KWC_RESTART_FROM_CKPT: {
        int v = no_yes("RestartCkpt_");
        if (v < 0) {
            msg(283, "2539-196  %1$s is not a valid Start From Ckpt option. It is ignored.\n", value);
            v = 0;
        }
        set_string(&s->restart_from_ckpt, v ? "yes" : "no", "restart_from_ckpt");
        break;
    }
    case KWC_CKPT_DIR: set_string(&s->ckpt_dir, value, "ckpt_dir"); break;
    case KWC_CKPT_FILE: set_string(&s->ckpt_file, value, "ckpt_file"); break;
    case KWC_RESTART_ON_SAME_NODES: {
        int v = no_yes("SameNodes_");
        if (v < 0) {
            msg(284, "2539-197  %1$s is not a valid Same Nodes option. It is ignored.\n", value);
            v = 0;
        }
        cmdSetSameNodes(v);
        break;
    }
    case KWC_CKPT_TIME_LIMIT: cmdSetCkptLimit(value); break;
    case KWC_LARGE_PAGE: {
        std::string v = value;
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The setter takes a code and not the word: 0 for an empty value, 1 for yes, 2 for
        // mandatory, 3 for no. The order is not that of the usual no and yes pair.
        if (v.empty()) cmdSetLargePage(0);
        else if (v == "n" || v == "no") cmdSetLargePage(3);
        else if (v == "y" || v == "yes") cmdSetLargePage(1);
        else if (v == "m" || v == "mandatory") cmdSetLargePage(2);
        else msg(300, "2539-106 Large Page, %1$s, is not valid.  It is ignored.\n", value);
        break;
    }
    case KWC_BULKXFER:
        if (strcasecmp(value, "yes") == 0 || strcasecmp(value, "no") == 0) cmdSetBulkXfer(value);
        else msg(309, "2539-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n", value);
        break;
    case KWC_ENV_COPY:
        if (strcasecmp(value, "master") == 0 || strcasecmp(value, "all") == 0) cmdSetCopyEnv(value);
        else msg(310, "2539-126 %1$s is not a valid Copy Environment option. It is ignored.\n", value);
        break;
    case KWC_CLUSTER_LIST:
        // Belongs to the whole job, so it is kept on the first step and ignored after the first
        // queue.
        if (w.first && First_Proc) set_string(&First_Proc->cluster_list, value, "cluster_list");
        break;
    case KWC_RSET:
        // Brings the one known keyword value to its lower-case spelling; other names are passed on
        // exactly as written.
        cmdSetRset(strcasecmp(value, "rset_mcm_affinity") == 0 ? "rset_mcm_affinity" : value);
        break;
    case KWC_CKPT_EXECUTE_DIR: cmdSetCkptExecDir(value); break;
    case KWC_COSCHEDULE: {
        int v = no_yes("Coschedule_");
        if (v < 0) {
            msg(333, "2539-197  %1$s is not a valid coschedule option. It is ignored.\n", value);
            v = 0;
        }
        cmdSetCoschedule(v);
        break;
    }
    case KWC_SMT:
        if (strcasecmp(value, "yes") == 0 || strcasecmp(value, "no") == 0 || strcasecmp(value, "as_is") == 0)
            cmdSetSMT(value);
        else msg(337, "2539-024 %1$s is not a valid smt option. It is ignored.\n", value);
        break;
    case KWC_REQUIREMENTS: requirements_line(value, w, REQ_KIND_REQUIREMENTS); break;
    case KWC_PREFERENCES: requirements_line(value, w, REQ_KIND_PREFERENCES); break;
    case KWC_QX_REQUIREMENTS: qx_requirements_line(value, w); break;
    case KWC_NETWORK_MPI_ZOMA:
        // The combined form shares the MPI fields; this flag is what tells it from a plain MPI
        // statement.
        s->net_mpi_zoma = 1;
        network_line(value, w, true);
        break;
    case KWC_NETWORK_MPI: network_line(value, w, true); break;
    case KWC_NETWORK_ZOMA: network_line(value, w, false); break;
    case KWC_BLOCKING:
        if (!scheduler_is("BACKFILL") && !scheduler_is("GANG")) {
            refused_by_scheduler("blocking");
        } else if (std::isdigit(static_cast<unsigned char>(value[0]))) {
            // A value that starts with a digit is kept as text with kind 2. "unlimited" needs no
            // text and is told by kind 3 alone. Both move the step to node model 3.
            s->blocking_kind = 2;
            set_string(&s->blocking, value, "blocking");
            s->node_model = 3;
        } else if (strcasecmp(value, "unlimited") == 0) {
            s->blocking_kind = 3;
            s->node_model = 3;
        } else {
            msg(260, "2539-180 Blocking, %1$s, is not valid.  It is ignored.\n", value);
        }
        break;
    case KWC_TASK_GEOMETRY:
        if (!scheduler_is("BACKFILL") && !scheduler_is("GANG")) {
            refused_by_scheduler("task_geometry");
            break;
        }
        // The geometry is checked before anything is stored, so a refused one leaves the step's
        // earlier geometry and node model as they were.
        if (build_check_geometry(s, value, 1) != 0) {
            msg(259, "2539-179  task_geometry, %1$s, is not valid.  It is ignored.\n", value);
            break;
        }
        set_string(&s->task_geometry, value, "task_geometry");
        s->node_model = 4;
        break;
    case KWC_RESOURCES: resources_line(value); break;
    case KWC_MCM_AFFINITY_OPTIONS: affinity_line(value); break;
    case KWC_QX_SIZE:
        s->qx_size = std::atoi(value);
        s->qx_request = 1;
        break;
    case KWC_QX_SHAPE:
        // "8x4x2" fills the three sizes in turn. sscanf stops at the first part that does not fit,
        // and the sizes after it keep their old values.
        std::sscanf(value, "%dx%dx%d", &s->qx_shape[0], &s->qx_shape[1], &s->qx_shape[2]);
        s->qx_request = 2;
        break;
    case KWC_QX_CONNECTION: {
        const int v = option("", value, QX_Connection_Kids);
        if (v < 0) msg(323, "2539-113 %1$s is not a valid qx_connection option. It is ignored.\n", value);
        // Shifted by one against the button table so that 0 can mean no choice: the first button
        // is stored as 1, and an invalid value as 0. The rotate option below follows the same
        // rule.
        s->qx_connection = v < 0 ? 0 : v + 1;
        break;
    }
    case KWC_QX_ROTATE: {
        const int v = option("", value, QX_Rotate_Kids);
        if (v < 0) msg(324, "2539-114 %1$s is not a valid qx_rotate option. It is ignored.\n", value);
        s->qx_rotate = v < 0 ? 0 : v + 1;
        break;
    }
    case KWC_QX_PARTITION:
        set_string(&s->qx_partition, value, "qx_partition");
        s->qx_request = 3;
        break;
    case KWC_CLUSTER_INPUT_FILE:
        cluster_file_restore(s, false, value);
        break;
    case KWC_CLUSTER_OUTPUT_FILE:
        cluster_file_restore(s, true, value);
        break;
    default:
        msg(222, "2539-143 The \"%1$s\" keyword in %2$s is not supported by the job builder.\n", keyword, w.path);
        break;
    }
    return true;
}

}  // namespace

// Reads a script into a list of lines, each ending in a newline. If text is given it goes through
// a private temporary file, and path is not used. The result is null on failure and also for a
// file without lines; the caller frees it with free_strings.
char** cmdReadScriptFile(const char* path, const char* text, int length)
{
    std::string temporary;
    if (text) {
        temporary = console_private_name("xvorax_", ".script");
        if (temporary.empty()) return nullptr;
        // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a link, and
        // mode 0600 keeps the script readable by its owner only.
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            msg(187, "2539-079 Unable to save Script.  Error in creating tempfile\n");
            return nullptr;
        }
        std::string body(text, static_cast<size_t>(length > 0 ? length : 0));
        // Makes sure the last line is terminated; an empty text becomes a single empty line.
        if (body.empty() || body.back() != '\n') body += '\n';
        bool ok = true;
        // write may take only part of the buffer, so done moves on by what was really written. An
        // interrupted call is simply repeated; an error or a zero result ends the loop as a
        // failure.
        for (size_t done = 0; ok && done < body.size();) {
            ssize_t n = write(fd, body.data() + done, body.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        // Some write errors show up only at close, so its result counts as well.
        if (close(fd) != 0) ok = false;
        if (!ok) {
            msg(186, "2539-078 Entire Script may not have been saved.\n");
            unlink(temporary.c_str());
            return nullptr;
        }
        path = temporary.c_str();
    }
    FILE* f = std::fopen(path, "r");
    // The name can go at once: the open stream keeps the contents reachable until fclose. Done
    // before the test of f, it also removes the file when the open failed.
    if (!temporary.empty()) unlink(temporary.c_str());
    if (!f) return nullptr;
    char** list = nullptr;
    while (char* line = kw_getline(f)) {
        add_string(&list, xl_strdup((std::string(line) + "\n").c_str()));
        std::free(line);
    }
    std::fclose(f);
    return list;
}

// Reports each line with characters that nls_verify_string objects to and returns the sum of its
// counts. It changes nothing in the file itself.
int nls_check_file(FILE* file)
{
    int found = 0;
    while (char* line = kw_getline(file)) {
        if (!ckcommentln(line)) {
            const int n = nls_verify_string(line, "xvorax");
            if (n > 0) {
                msg(238, "2539-159 The input file contains non-ASCII characters,\n %1$s\nThis line will be "
                         "ignored.\n",
                    line);
                found += n;
            }
        }
        std::free(line);
    }
    // The caller goes on reading from the same stream, so it must be put back to the start.
    std::rewind(file);
    return found;
}

// Runs a control's callbacks as if the user had worked it. A value of 0 is passed as null call
// data. Otherwise the data is a structure on this stack, so a callback may read it but must not
// keep its address.
void call_callback(FieldSpec* control, int value)
{
    if (!control || !control->widget || !control->callback_name || !control->callback) return;
    struct {
        int reason;
        XEvent* event;
        long data;
    } withValue = {0, nullptr, value};
    XtCallCallbacks(control->widget, control->callback_name,
                    value ? static_cast<XtPointer>(&withValue) : static_cast<XtPointer>(nullptr));
}

// Reloads the first step's script from the job file: lines that are empty or start with # are left
// out, so the keyword lines and a "#!" line do not appear. Returns 0 with the old script untouched
// if the file cannot be opened or there is no step, else 1, even when no line was kept.
int cmdGetScript(const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (!f || !First_Proc) {
        if (f) std::fclose(f);
        return 0;
    }
    free_strings(First_Proc->script);
    First_Proc->script = nullptr;
    char** list = nullptr;
    int count = 0;
    while (char* line = kw_getline(f)) {
        if (line[0] != '#' && line[0] != '\0') {
            // Two more than the count: one place for the new line and one for the null that ends
            // the list after each round.
            list = static_cast<char**>(std::realloc(list, sizeof(char*) * static_cast<size_t>(count + 2)));
            list[count++] = xl_strdup((std::string(line) + "\n").c_str());
            list[count] = nullptr;
        }
        std::free(line);
    }
    std::fclose(f);
    First_Proc->script = list;
    return 1;
}

// Fills the builder from a job file and returns 1, or 0 if it cannot be read. With defaults set,
// only the part before the first queue is used and no script is loaded.
int build_restore(const char* path, int defaults)
{
    FILE* f = std::fopen(path, "r");
    if (!f) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 210,
                       "2539-131 Cannot open file %s errno=%d.  Using built-in defaults.\n", path, errno);
        return 0;
    }
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 116, "Setting Job Builder fields from %1$s.\n", path);
    // Comes after the open, so a missing file leaves the fields alone. From here on the old
    // contents are gone, even if no pairs can be read below.
    Builder_Clear();
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XINFO125 = 1;
    nls_check_file(f);
    const int kind = type_of_input_file(f);
    const bool nqs = kind == JCF_KIND_NQS;
    char** pairs = nqs ? read_nqs_file(f, 0) : read_jcf_file(f, kind, 0);
    std::fclose(f);
    if (!pairs) return 0;
    Walk w;
    w.path = path;
    // The list alternates keyword and value and ends at a null keyword. p[2] is therefore the next
    // keyword, and its presence tells apply that more statements follow.
    for (char** p = pairs; p[0]; p += 2) {
        // The library's lookup takes a file keyword in any letter case; the
        // messages name it lower-cased all the same.
        std::string keyword = p[0];
        if (!nqs)
            for (char& c : keyword) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const JcfKeyword* k = nqs ? jcf_find_nqs_keyword(p[0]) : jcf_find_keyword(p[0]);
        // A keyword not in the table gets a code past the limit tested next, so unknown and
        // unsupported keywords share one message and never reach apply.
        const int code = k ? k->code : JCF_KEYTAB_SIZE + 100;
        if (code > 101) {
            msg(222, "2539-143 The \"%1$s\" keyword in %2$s is not supported by the job builder.\n",
                keyword.c_str(), path);
            continue;
        }
        if (!apply(code, keyword.c_str(), p[1] ? p[1] : "", w, p[2] != nullptr, defaults)) break;
    }
    // Still true here means that no queue statement was applied during the walk.
    const bool all_first = w.first;
    jcf_free_pairs(pairs);
    // An Adapter requirement naming "varn_user": its network is asked for
    // once the whole file is read.
    if (conv_varn_user && found_adapter == 1) {
        // An explicit network statement takes precedence over the one the adapter name would be
        // converted to.
        if (network_requested())
            msg(229, "2539-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a "
                     "network keyword in the job cmd file.\n",
                collected_adapter());
        else
            build_confirm_varn_user();
    }
    if (!defaults) {
        // The walk may have ended in a later step; the window is filled from the first one, so
        // pointer and number go back together before Set_Fields.
        BuilderProcs = First_Proc;
        Step_Num = 1;
        if (!cmdGetScript(path)) {
            // Set 33's number 6 is the job refresh's line: the shared text of
            // set 1 is used.
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n",
                           "xvorax", path, static_cast<long>(errno));
            return 0;
        }
        // An NQS file without a queue statement is itself the script to run, so its own path
        // becomes the executable.
        if (nqs && all_first) cmdSetExecutable(path);
    }
    Set_Fields();
    return 1;
}

void read_input_file(char* path, int why)
{
    // Only a reason of 0 together with a path loads anything; other endings of the file prompt do
    // nothing.
    if (why != 0 || !path) return;
    builder_new_job();
    if (build_restore(path, 0)) {
        // The remembered name changes only after a successful read. After a failure it still names
        // the previous file, although the builder has already been set to a new job.
        std::free(keep_fileid);
        keep_fileid = xl_strdup(path);
        return;
    }
    char* text = format_line(title_text(25, "Error reading input file, %1$s."), path);
    tkErrorDialogue(job_build_window, "error", title_text(103, "Error"), text, nullptr, nullptr, nullptr, nullptr, 0);
    std::free(text);
}

void read_file(char* path, int why)
{
    if (why != 0 || !path) return;
    char** lines = cmdReadScriptFile(path, nullptr, 0);
    if (!lines || !lines[0]) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 227, "2539-148 No input to append from script file %1$s.\n",
                       path);
        // The list may be non-null and still have no lines, so it is released on this way out as
        // well.
        free_strings(lines);
        return;
    }
    if (script_text) tkTextRefresh(script_text, lines);
    free_strings(lines);
}

void Build_Dialogue_Restore(Widget, XtPointer, XtPointer)
{
    // Only opens the file prompt, starting from the remembered file. The reading itself is left to
    // read_input_file, which is handed over as its callback.
    tkFsbPrompt(job_build_window, 147, keep_fileid, read_input_file, nullptr, nullptr,
                title_text(47, "Restore from File"), 0);
}
