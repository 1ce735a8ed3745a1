// The command senders and the job access tests.
#include "senders.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app_data.h"
#include "builder_fields.h"
#include "cmd_file_writer.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "job_list.h"
#include "kwapi/process/shell_quote.h"
#include "machine_list.h"
#include "main_window.h"
#include "runners.h"

JobSelection job_selection;
std::vector<std::string> machine_selection;
int cmd_capture_piece = 80;

namespace {

QueueStep* identity_of(const QueueStep* s)
{
    QueueStep* c = static_cast<QueueStep*>(xl_malloc(sizeof(QueueStep)));
    c->version = 10;
    c->cluster = s->cluster;
    c->proc = s->proc;
    c->id_host = xl_strdup(s->id_host ? s->id_host : "");
    c->owner = xl_strdup(s->owner);
    c->class_ = xl_strdup(s->class_);
    c->group = xl_strdup(s->group);
    return c;
}

void release(QueueStep* s)
{
    if (!s) return;
    std::free(s->id_host);
    std::free(s->owner);
    std::free(s->class_);
    std::free(s->group);
    std::free(s);
}

int selection_count() { return static_cast<int>(job_selection.steps.size()); }

void run(const std::string& command, int capture, char*** list)
{
    xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", command.c_str());
    if (capture) collect_output(command, list);
    else tkSystem(command.c_str(), nullptr);
}

void no_valid_jobs()
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 191, "2539-083 No valid jobs selected.  Command not sent\n");
}

bool listed(char** list, int count, const char* name)
{
    for (int i = 0; i < count; i++)
        if (list && list[i] && name && std::strcmp(list[i], name) == 0) return true;
    return false;
}

}  // namespace

JobSelection::JobSelection(const JobSelection& o)
{
    for (QueueStep* s : o.steps) steps.push_back(identity_of(s));
}

JobSelection& JobSelection::operator=(const JobSelection& o)
{
    if (this == &o) return *this;
    clear();
    for (QueueStep* s : o.steps) steps.push_back(identity_of(s));
    return *this;
}

JobSelection::~JobSelection() { clear(); }

void JobSelection::clear()
{
    for (QueueStep* s : steps) release(s);
    steps.clear();
}

int read_job_selection()
{
    tkGetSelectedItems(job_status, cmd_ProcStrings);
    job_selection.clear();
    for (int i = 0; i < cmd_N_SelectedItems; i++) {
        int at = cmd_SelectedItems[i];
        if (at >= 0 && at < cmd_Nprocs && cmd_ProcList[at]) job_selection.steps.push_back(identity_of(cmd_ProcList[at]));
    }
    return selection_count();
}

int read_machine_selection()
{
    tkGetSelectedItems(machine_status, cmd_StatusStrings);
    machine_selection.clear();
    for (int i = 0; i < cmd_N_SelectedItems; i++) {
        int at = cmd_SelectedItems[i];
        if (at >= 0 && at < cmd_Nmachines && cmd_StatusList[at] && cmd_StatusList[at]->machine_name)
            machine_selection.push_back(cmd_StatusList[at]->machine_name);
    }
    return static_cast<int>(machine_selection.size());
}

JobSelection* keep_job_selection() { return new JobSelection(job_selection); }

void use_job_selection(JobSelection* kept)
{
    if (!kept) return;
    job_selection = *kept;
    delete kept;
}

std::vector<std::string>* keep_machine_selection() { return new std::vector<std::string>(machine_selection); }

void use_machine_selection(std::vector<std::string>* kept)
{
    if (!kept) return;
    machine_selection = *kept;
    delete kept;
}

std::string cluster_option()
{
    if (!X_option[0] || !app_data.XCluster) return "";
    return " -X " + shell_quote(app_data.XCluster) + " ";
}

std::string step_identifier(const QueueStep* s)
{
    char id[512];
    std::snprintf(id, sizeof id, "%s.%d.%d", s->id_host ? s->id_host : "", s->cluster, s->proc);
    return " " + shell_quote(id);
}

std::string job_identifier(const QueueStep* s)
{
    char id[512];
    std::snprintf(id, sizeof id, "%s.%d", s->id_host ? s->id_host : "", s->cluster);
    return " " + shell_quote(id);
}

char** cmdSendJobCommand(const char* prefix, int useSelection, int requireValid, int capture, int access)
{
    std::string command = std::string(prefix) + cluster_option();
    int count = 0;
    if (useSelection)
        for (int i = 0; i < selection_count(); i++)
            if (check_status(access, i)) {
                command += step_identifier(job_selection.steps[static_cast<size_t>(i)]);
                count++;
            }
    if (requireValid && count == 0) {
        no_valid_jobs();
        return nullptr;
    }
    char** list = nullptr;
    run(command, capture, &list);
    return list;
}

namespace {

char** send_one_by_one(const char* prefix, int useSelection, int requireValid, int capture, int access, bool steps)
{
    if (requireValid && selection_count() == 0) {
        no_valid_jobs();
        return nullptr;
    }
    char** list = nullptr;
    if (!useSelection) return nullptr;
    for (int i = 0; i < selection_count(); i++) {
        if (!check_status(access, i)) continue;
        const QueueStep* s = job_selection.steps[static_cast<size_t>(i)];
        std::string command = steps ? std::string(prefix) + cluster_option() + step_identifier(s)
                                    : std::string(prefix) + job_identifier(s);
        run(command, capture, &list);
    }
    return list;
}

}  // namespace

char** cmdSendJob1by1Command(const char* prefix, int useSelection, int requireValid, int capture, int access)
{
    return send_one_by_one(prefix, useSelection, requireValid, capture, access, true);
}

char** cmdSendJob1by1(const char* prefix, int useSelection, int requireValid, int capture, int access)
{
    return send_one_by_one(prefix, useSelection, requireValid, capture, access, false);
}

int check_status(int access, int i)
{
    if (i < 0 || i >= selection_count()) return 0;
    const QueueStep* s = job_selection.steps[static_cast<size_t>(i)];
    const char* host = s->id_host ? s->id_host : "";
    switch (access) {
    case JOB_ACCESS_OWNER: return cmdJobAccess(s, ACCESS_OWNER);
    case JOB_ACCESS_ADMIN:
        if (this_user.is_admin) return 1;
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 188,
                       "2539-080 You are not a Vorlane Administrator.\n\tYou cannot access Job %s.%d.%d.\n", host,
                       s->cluster, s->proc);
        return 0;
    case JOB_ACCESS_OWNER_OR_CLASS_GROUP_ADMIN:
        if (cmdJobAccess(s, ACCESS_CLASS_ADMIN) || cmdJobAccess(s, ACCESS_GROUP_ADMIN) ||
            cmdJobAccess(s, ACCESS_OWNER))
            return 1;
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 189,
                       "2539-081 You do not have the needed admin privileges and you do not own this job.\n\tYou "
                       "cannot access Job %s.%d.%d.\n",
                       host, s->cluster, s->proc);
        return 0;
    case JOB_ACCESS_CLASS_GROUP_ADMIN:
        if (cmdJobAccess(s, ACCESS_CLASS_ADMIN) || cmdJobAccess(s, ACCESS_GROUP_ADMIN)) return 1;
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 190,
                       "2539-082 You do not have the needed admin privileges.\n\tYou cannot access Job "
                       "%1$s.%2$ld.%3$ld.\n",
                       host, static_cast<long>(s->cluster), static_cast<long>(s->proc));
        return 0;
    default: return 0;
    }
}

int cmdJobAccess(const QueueStep* s, int kind)
{
    if (!s) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 161, "2539-051 Access to this job is denied.\n");
        return 0;
    }
    if (this_user.is_admin) return 1;
    switch (kind) {
    case ACCESS_OWNER:
        if (this_user.name && s->owner && std::strcmp(this_user.name, s->owner) == 0) return 1;
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 162,
                       "2539-052 You do not own Job %1$ld.%2$ld.  Access to this job denied.\n",
                       static_cast<long>(s->cluster), static_cast<long>(s->proc));
        return 0;
    case ACCESS_CLASS_ADMIN:
        return this_user.class_admin && listed(this_user.admin_classes, this_user.admin_class_count, s->class_);
    case ACCESS_GROUP_ADMIN:
        return this_user.group_admin && listed(this_user.admin_groups, this_user.admin_group_count, s->group);
    default: return 0;
    }
}

std::string output_redirection(const char* value)
{
    if (!value || !*value || std::strcmp(value, "stdout") == 0) return "";
    if (std::strcmp(value, "window") == 0) return "window";
    if (std::strcmp(value, "none") == 0) return ">/dev/null ";
    return "> " + shell_quote(value) + " ";
}

namespace {

void user_command(const std::string& command, const char* redirection)
{
    std::string r = redirection ? redirection : "";
    const bool window = strcasecmp(r.c_str(), "window") == 0;
    std::string line = command + " 2>&1 ";
    if (!r.empty() && !window) line += r;
    xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    if (window) tkPopen(line.c_str());
    else tkSystem(line.c_str(), nullptr);
}

}  // namespace

void cmdUserJobCommand(const char* command, int append, const char* redirection)
{
    int n = job_status ? read_job_selection() : selection_count();
    if (append && n == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 108, "No job is selected.\n");
        return;
    }
    std::string line = command ? command : "";
    if (append)
        for (const QueueStep* s : job_selection.steps) line += step_identifier(s);
    user_command(line, redirection);
}

void cmdUserMachineCommand(const char* command, int append, const char* redirection)
{
    int n = machine_status ? read_machine_selection() : static_cast<int>(machine_selection.size());
    if (append && n == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 109, "No machine is selected.\n");
        return;
    }
    std::string line = command ? command : "";
    if (append)
        for (const std::string& m : machine_selection) line += " " + shell_quote(m);
    user_command(line, redirection);
}

void collect_output(const std::string& command, char*** list)
{
    int out = -1;
    if (!start_child(command.c_str(), &out, nullptr)) return;
    const int piece = cmd_capture_piece > 0 ? cmd_capture_piece : 80;
    char* buf = static_cast<char*>(xl_malloc(static_cast<size_t>(piece) + 1));
    for (;;) {
        ssize_t n = read(out, buf, static_cast<size_t>(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf[n] = '\0';
        add_string(list, format_line("%s", buf));
    }
    std::free(buf);
    close(out);
}
