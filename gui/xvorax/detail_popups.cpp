// The information popups of the job and machine panes.
#include "detail_popups.h"

#include <Xm/SelectioB.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "builder_fields.h"
#include "cmd_file_writer.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "kwapi/jcf/jcf_reader.h"
#include "kwapi/process/shell_quote.h"
#include "machine_list.h"
#include "senders.h"

// Turns the selected steps and machines into command lines, runs them, and shows the collected
// output in the details window. A menu callback reads the selection where it needs one, a cmd
// function builds and runs the line through collect, and show displays the list or prints the
// failure message. The command builders take the selection from shared globals, so it must be read
// before they are called. Lists are heap arrays ending in null, and show frees those it is given.
// The two strings here hold the fair-share users and groups until cmdSetFSS_UG turns them into a
// command.
char* fss_usr_list = nullptr;
char* fss_grp_list = nullptr;

namespace {

void no_jobs() { xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 125, "2539-009 No jobs are selected.\n"); }
void no_host_for_details()
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 142, "2539-028 No host is selected for details.\n");
}

// Runs the line and appends its output, in pieces of at most piece
// characters, to the list.
void collect(const std::string& command, int piece, char*** list)
{
    xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", command.c_str());
    // The piece length is a global setting, so it is changed for this run only and then put back.
    // The list is appended to, which lets callers gather several commands in one list.
    const int kept = cmd_capture_piece;
    cmd_capture_piece = piece;
    collect_output(command, list);
    cmd_capture_piece = kept;
}

char** collected(const std::string& command, int piece)
{
    // Starting from null matters: a list that is still null after the run is what show reports as
    // a failure.
    char** list = nullptr;
    collect(command, piece, &list);
    return list;
}

// Shows the list in the details window (then releases it), or prints the
// failure message of the popup.
void show(char** list, int title, const char* title_default, int help, int failure, const char* failure_default)
{
    // A null list stands for any failure, so the user gets the popup's own message and the details
    // window is left as it was.
    if (!list) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, failure, failure_default);
        return;
    }
    tkStringsPopup(list, title_text(title, title_default), help);
    // The list is released straight after the call, so the window must not keep pointers into it.
    free_strings(list);
}

// The old string is freed before the new text is copied, so text must not point into stored. Null
// and empty text both leave stored null, which lets later code test for "not given" in one way.
void replace(char*& stored, const char* text)
{
    std::free(stored);
    stored = text && *text ? xl_strdup(text) : nullptr;
}

// Each blank-separated word of the text as one quoted word after a blank.
std::string quoted_words(const char* text)
{
    // Quoting each word on its own keeps shell characters in the typed text from being
    // interpreted, while blanks still separate the names.
    std::istringstream in(text ? text : "");
    std::string word, out;
    while (in >> word) out += " " + shell_quote(word);
    return out;
}

}  // namespace

// No separator is put between the steps here; each identifier has to bring its own leading blank.
std::string step_id_list()
{
    std::string ids;
    for (const QueueStep* s : job_selection.steps) ids += step_identifier(s);
    return ids;
}

std::string machine_name_list()
{
    std::string names;
    for (const std::string& m : machine_selection) names += " " + shell_quote(m);
    return names;
}

// The "-h " must come last, because the callers append the machine names directly behind it.
std::string cluster_option_h()
{
    const std::string x = cluster_option();
    return x.empty() ? "" : x + "-h ";
}

std::string job_details_command() { return "kwq -l " + step_id_list() + cluster_option(); }
std::string job_ex_status_command(int details) { return std::string("kwq -x ") + (details ? "-l " : "   ") + step_id_list(); }
// Error output is dropped, so only the report itself can reach the window.
std::string job_status_report_command() { return "kwq -s " + step_id_list() + " 2>/dev/null"; }
std::string job_status_qx_command() { return "kwq -b " + step_id_list() + cluster_option(); }
std::string host_status_long_command(const std::string& machine)
{
    return "kwstatus -l " + cluster_option_h() + shell_quote(machine);
}
std::string host_version_command(const std::string& machine)
{
    // Error output is merged in, so the reason a machine did not answer can be read in the window
    // beside the versions of the others.
    return "kwctl -h " + shell_quote(machine) + " version 2>&1";
}
std::string host_list_command(const char* prefix) { return prefix + cluster_option_h() + machine_name_list(); }

// With a host the line covers the one given step. Without a host the step argument is ignored and
// a single line names all selected steps.
std::string job_res_use_command(const std::string& step, const char* host)
{
    if (host && *host) return "kwq -w " + step + " -h " + shell_quote(host);
    return "kwq -w " + step_id_list();
}

void cmdSetFSSUser(const char* text) { replace(fss_usr_list, text); }
void cmdSetFSSGroup(const char* text) { replace(fss_grp_list, text); }

// Both stored strings are cleared before the test, so a second call without new input returns
// null. With only users "a b" stored, no -g part is added. The result is a heap string that the
// caller owns.
char* cmdSetFSS_UG()
{
    std::string users = quoted_words(fss_usr_list), groups = quoted_words(fss_grp_list);
    replace(fss_usr_list, nullptr);
    replace(fss_grp_list, nullptr);
    if (users.empty() && groups.empty()) return nullptr;
    std::string line = "kwfs ";
    if (!users.empty()) line += " -u" + users;
    if (!groups.empty()) line += " -g" + groups;
    return xl_strdup(line.c_str());
}

char** cmdJobDetails() { return collected(job_details_command(), 80); }
char** cmdFormatExStatus(int details) { return collected(job_ex_status_command(details), 80); }
char** cmdJobStatusReport() { return collected(job_status_report_command(), 80); }
char** cmdJobStatusQX() { return collected(job_status_qx_command(), 80); }

// With a host, one command runs per selected step and all output goes into one list; without a
// host, one command covers every step. The list stays null if nothing was collected.
char** cmdJobResUse(const char* host)
{
    char** list = nullptr;
    if (host && *host)
        for (const QueueStep* s : job_selection.steps) collect(job_res_use_command(step_identifier(s), host), 80, &list);
    else
        collect(job_res_use_command("", nullptr), 80, &list);
    return list;
}

// One command per machine, in selection order, with all output appended to the same list. An empty
// selection runs nothing and returns null.
char** cmdHostStatusLong()
{
    char** list = nullptr;
    for (const std::string& m : machine_selection) collect(host_status_long_command(m), 80, &list);
    return list;
}

char** cmdMachineAdapters() { return collected(host_list_command("kwstatus -a "), 80); }
char** cmdMachineMCMs() { return collected(host_list_command("kwstatus -M "), 80); }
char** cmdHostFloatingResources() { return collected("kwstatus -F " + cluster_option(), 80); }
// Output is collected in pieces of up to 1023 characters instead of 80 here, so long lines are
// split less often.
char** cmdHostResources() { return collected(host_list_command("kwstatus -R "), 1023); }
char** cmdHostStatusX() { return collected("kwstatus -X all ", 1023); }
char** cmdHostClusters() { return collected("kwstatus -C " + cluster_option(), 1023); }
char** cmdMachineQX(const char* prefix) { return collected(prefix + cluster_option(), 80); }

char** cmdHostVersion()
{
    char** list = nullptr;
    for (const std::string& m : machine_selection) collect(host_version_command(m), 80, &list);
    return list;
}

char** cmdFairShareShowALL() { return collected("kwfs ", 80); }

// A null command gives a null list, which show then reports as a failure. The command text is not
// freed here.
char** cmdFairShareShowUG(const char* command)
{
    xvorax_dprintf(XD_FULLDEBUG, 0, "cmdFairShareShowUG() run command=%s \n", command ? command : "");
    return command ? collected(command, 80) : nullptr;
}

char** cmdClassDetails(const char* class_name)
{
    return collected("kwclass -l " + shell_quote(class_name ? class_name : "") + " 2>&1", 80);
}

// A file that cannot be opened and a file without lines both give null. Each line read is released
// once its formatted text has been added to the list.
char** cmdViewJob(const char* path)
{
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return nullptr;
    char** list = nullptr;
    while (char* line = kw_getline(f)) {
        add_string(&list, format_line("%s\n", line));
        std::free(line);
    }
    std::fclose(f);
    return list;
}

void JobDetails(Widget, XtPointer, XtPointer)
{
    // The selection is read afresh at each click, since the command builders use whatever was read
    // last. With nothing selected the popup stops with a message, as the command would otherwise
    // carry no step.
    if (read_job_selection() == 0) return no_jobs();
    show(cmdJobDetails(), 94, "Job Details", 61, 126, "2539-010 Could not get details for selected jobs.\n");
}

void JobExStatus(Widget, XtPointer, XtPointer)
{
    if (read_job_selection() == 0) return no_jobs();
    show(cmdFormatExStatus(0), 96, "Job Extended Status", 152, 127,
         "2539-011 Could not get Status for selected jobs.\n");
}

void JobExDetails(Widget, XtPointer, XtPointer)
{
    if (read_job_selection() == 0) return no_jobs();
    show(cmdFormatExStatus(1), 95, "Job Extended Details", 151, 126,
         "2539-010 Could not get details for selected jobs.\n");
}

void JobStatusReport(Widget, XtPointer, XtPointer)
{
    if (read_job_selection() == 0) return no_jobs();
    show(cmdJobStatusReport(), 97, "Job Status Report", 114, 128,
         "2539-012 Could not get Report for selected jobs.\n");
}

void JobResUse(Widget, XtPointer, XtPointer)
{
    // Without a selected step the statistics are fetched at once, using only the cluster option
    // and without asking for a host.
    if (read_job_selection() == 0) {
        show(collected("kwq -w " + cluster_option(), 80), 122, "Job Resource Use", 235, 128,
             "2539-012 Could not get Report for selected jobs.\n");
        return;
    }
    // The entries are borrowed pointers into the status list. That is enough, because the choices
    // box builds its own strings from them before it returns.
    std::vector<char*> names;
    for (int i = 0; i < cmd_Nmachines; i++)
        if (cmd_StatusList[i] && cmd_StatusList[i]->machine_name) names.push_back(cmd_StatusList[i]->machine_name);
    tkCreateChoicesBox(main_window, title_text(123, "Select a host or blank for no host"), "mach_selection",
                       title_text(124, "Resource Use Statistics on Host"), static_cast<int>(names.size()),
                       names.data(), jobResUse_cb, nullptr, 236, 0, nullptr, 0, nullptr);
}

// Runs when the host box is confirmed. The steps are those of the last selection read, not read
// again here. A blank entry reaches cmdJobResUse as an empty host and selects the single command
// for all steps.
void jobResUse_cb(Widget, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* host = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &host);
    show(cmdJobResUse(host), 122, "Job Resource Use", 235, 128, "2539-012 Could not get Report for selected jobs.\n");
    XtFree(host);
}

void JobStatusQX(Widget, XtPointer, XtPointer)
{
    // The count is not tested: with no step selected the command runs without step names.
    read_job_selection();
    show(cmdJobStatusQX(), 169, "Hexaspan Job Status", 298, 126, "2539-010 Could not get details for selected jobs.\n");
}

void HostDetails(Widget, XtPointer, XtPointer)
{
    if (read_machine_selection() == 0) return no_host_for_details();
    show(cmdHostStatusLong(), 99, "Machine Details", 60, 143,
         "2539-029 Could not get details for selected machines.\n");
}

void HostAdapter(Widget, XtPointer, XtPointer)
{
    if (read_machine_selection() == 0) return no_host_for_details();
    show(cmdMachineAdapters(), 107, "Machine Adapter Information", 210, 240,
         "2539-100 Could not get adapter information for selected machines.\n");
}

void HostMCMs(Widget, XtPointer, XtPointer)
{
    if (read_machine_selection() == 0) return no_host_for_details();
    show(cmdMachineMCMs(), 146, "Machine MCMs Information", 270, 143,
         "2539-029 Could not get details for selected machines.\n");
}

void HostFloatingResources(Widget, XtPointer, XtPointer)
{
    show(cmdHostFloatingResources(), 109, "Floating Resources", 212, 241,
         "2539-161 Could not get consumable floating resources.\n");
}

void HostResources(Widget, XtPointer, XtPointer)
{
    // Machines are optional here, so an empty selection still runs the command with an empty
    // machine list.
    read_machine_selection();
    show(cmdHostResources(), 110, "Machine Resources", 213, 242,
         "2539-162 Could not get consumable machine resources.\n");
}

void HostStatusX(Widget, XtPointer, XtPointer)
{
    show(cmdHostStatusX(), 142, "Cluster Status", 279, 313, "2539-127 Cannot get requested cluster information.\n");
}

void HostClusters(Widget, XtPointer, XtPointer)
{
    show(cmdHostClusters(), 143, "Cluster Configuration", 280, 313,
         "2539-127 Cannot get requested cluster information.\n");
}

namespace {

// The Hexaspan popups differ only in command prefix, title and help panel. They need no selection,
// because the command is completed by the cluster option alone.
void qx_popup(const char* prefix, int title, const char* title_default, int help)
{
    show(cmdMachineQX(prefix), title, title_default, help, 326,
         "2539-116 Cannot get information about the Hexaspan system.\n");
}

}  // namespace

void HostQXInfo(Widget, XtPointer, XtPointer) { qx_popup("kwstatus -b ", 165, "Hexaspan Machine Information", 296); }
void HostQXDetails(Widget, XtPointer, XtPointer) { qx_popup("kwstatus -b -l ", 166, "Hexaspan Machine Details", 297); }
void HostQXBasePartitions(Widget, XtPointer, XtPointer)
{
    qx_popup("kwstatus -B all ", 168, "Hexaspan Machine Base Partitions", 300);
}
void HostQXPartitions(Widget, XtPointer, XtPointer)
{
    qx_popup("kwstatus -P all ", 168, "Hexaspan Machine Base Partitions", 299);
}

void HostVersion(Widget, XtPointer, XtPointer)
{
    // Has a message of its own instead of no_host_for_details, as this item asks for versions and
    // not for details.
    if (read_machine_selection() == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 145, "2539-031 No host selected for Version.\n");
        return;
    }
    show(cmdHostVersion(), 100, "Versions", 93, 146, "2539-032 Could not get Version for selected machines.\n");
}

void HostFairShareShowALL(Widget, XtPointer, XtPointer)
{
    show(cmdFairShareShowALL(), 170, "Show Fair Share Historic Data", 317, 329,
         "2539-119 Cannot get the Fair Share information.\n");
}

// Runs a finished command line, such as one made by cmdSetFSS_UG, and shows its output. The caller
// keeps ownership of the string.
void HostReallySetFairShareUG(const char* command)
{
    show(cmdFairShareShowUG(command), 170, "Show Fair Share Historic Data", 317, 329,
         "2539-119 Cannot get the Fair Share information.\n");
}
