// The machine pane's actions.
#include "machine_actions.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_data.h"
#include "cm_probe.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/word_lists.h"
#include "kwapi/process/shell_quote.h"
#include "list_sort.h"
#include "machine_list.h"
#include "main_window.h"
#include "detail_popups.h"
#include "job_modify.h"
#include "option_windows.h"
#include "report_window.h"
#include "runners.h"
#include "senders.h"

// Carries out the machine pane's menu items: control commands, accounting and spool tools,
// fair-share data, filtering and sorting. Most actions read the selection into machine_selection,
// perhaps ask through a dialog or prompt, and then build a shell line for tkSystem, with names and
// typed text quoted. Because dialogs answer later through callbacks, whatever an action needs is
// either kept in globals or passed as callback data that the callbacks release. Filter and sort
// choices live in shared globals, and HostRefresh or the resort functions bring the displayed list
// in line with them.
int oldHostSelectionParameters = 8;
// These three hold the last value entered in their prompts, as heap strings owned here, and are
// offered as the initial text next time. Null means nothing has been entered yet.
char* keep_movespool_dirpath = nullptr;
char* keep_fss_savedir = nullptr;
char* keep_fss_savefileid = nullptr;

namespace {

// Cleared by the first HostRefresh, which is the one that sets the starting filter.
int first_refresh = 1;

void refresh_cb(XtPointer, XtIntervalId*) { HostRefresh(); }

// Xt callbacks carry one pointer of client data; the menus store a small integer in it, and this
// turns it back.
long number_of(XtPointer p) { return reinterpret_cast<long>(p); }

// The old string is freed before the new one is copied, so value must not point into the string
// being replaced. A null value leaves the global null.
void replace(char*& global, const char* value)
{
    std::free(global);
    global = value ? xl_strdup(value) : nullptr;
}

void show_machines()
{
    // The list widget may not exist yet; the records are then up to date but nothing is drawn.
    if (!machine_status) return;
    tkListRefresh(machine_status, cmd_StatusStrings, cmd_Nmachines);
    tkHeaderReset(machine_header);
}

// The words of a text, each one quoted word, each after a blank.
std::string quoted_words(const char* text)
{
    std::string out;
    char** words = mkargv(text ? text : "");
    // Splitting first and quoting each word keeps the words as separate arguments, while special
    // characters inside one stay literal. Null text gives an empty result.
    for (int i = 0; words && words[i]; i++) out += " " + shell_quote(words[i]);
    free_argv(words);
    return out;
}

std::string current_directory()
{
    char cwd[4096];
    // Gives an empty string when getcwd fails, for instance because the path does not fit in the
    // buffer; the prompt then starts empty.
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

// The data of a control question: the code and the machines selected when
// it was asked.
struct ControlQuestion {
    int code;
    // Owned by the question until it is answered: the yes callback hands it to
    // use_machine_selection, the no callback deletes it.
    std::vector<std::string>* kept;
};

const char* admin_title() { return title_text(68, "Admin"); }

void no_host() { xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 139, "2539-025 No host is selected.\n"); }

// The case labels are action codes, not text numbers, and the two differ: code 18 uses text 21
// while code 16 happens to use text 16. An unknown code gives an empty question.
const char* control_question(int code)
{
    switch (code) {
    case 69: return title_text(11, "START Vorlane on the selected machines. Are you sure? ");
    case 119: return title_text(130, "START Vorlane DRAINED on the selected machines. Are you sure? ");
    case 76: return title_text(12, "STOP Vorlane on the selected machines. Are you sure? ");
    case 74: return title_text(13, "RECONFIG Vorlane on the selected machines. Are you sure? ");
    case 75: return title_text(14, "RECYCLE Vorlane on the selected machines. Are you sure? ");
    case 70: return title_text(15, "DRAIN Vorlane on the selected machines. Are you sure? ");
    case 16: return title_text(16, "DRAIN Vorlane Schedd on the selected machines. Are you sure? ");
    case 17: return title_text(17, "DRAIN Vorlane Startd on the selected machines. Are you sure? ");
    case 72: return title_text(18, "FLUSH Vorlane on the selected machines. Are you sure? ");
    case 85: return title_text(19, "SUSPEND All Jobs on the selected machines. Are you sure? ");
    case 82: return title_text(20, "RESUME Execution on the selected machines. Are you sure? ");
    case 18: return title_text(21, "RESUME Schedd on the selected machines. Are you sure? ");
    case 19: return title_text(22, "RESUME Startd on the selected machines. Are you sure? ");
    default: return "";
    }
}

struct MachineSortShown {
    int code;
    const char* key;
    int primaryNumber;
    const char* primary;
    int secondaryNumber;
    const char* secondary;
};

// Holds the codes that machine_compare can sort by, plus -1 for no key and 16 for no sort. A new
// sort code needs a row here as well, or it is reported by number.
const MachineSortShown kMachineSorts[] = {
    {-1, "none", 52, "Machine Sort - Primary:  none \n", 66, "Machine Sort - Secondary:  none \n"},
    {0, "name", 41, "Machine Sort - Primary:  name \n", 54, "Machine Sort - Secondary:  name \n"},
    {5, "priority", 44, "Machine Sort - Primary:  priority \n", 57, "Machine Sort - Secondary:  priority \n"},
    {6, "jobs running", 42, "Machine Sort - Primary:  jobs running \n", 55,
     "Machine Sort - Secondary:  jobs running \n"},
    {7, "active", 43, "Machine Sort - Primary:  active \n", 56, "Machine Sort - Secondary:  active \n"},
    {8, "Startd state", 45, "Machine Sort - Primary:  Startd state \n", 58,
     "Machine Sort - Secondary:  Startd state \n"},
    {9, "load average", 46, "Machine Sort - Primary:  load average \n", 59,
     "Machine Sort - Secondary:  load average \n"},
    {10, "keyboard idle time", 47, "Machine Sort - Primary:  keyboard idle time \n", 60,
     "Machine Sort - Secondary:  keyboard idle time \n"},
    {11, "architecture", 48, "Machine Sort - Primary:  architecture \n", 61,
     "Machine Sort - Secondary:  architecture \n"},
    {12, "operating system", 49, "Machine Sort - Primary:  operating system \n", 62,
     "Machine Sort - Secondary:  operating system \n"},
    {14, "jobs scheduled", 50, "Machine Sort - Primary:  jobs scheduled \n", 63,
     "Machine Sort - Secondary:  jobs scheduled \n"},
    {15, "Schedd state", 51, "Machine Sort - Primary:  Schedd state \n", 64,
     "Machine Sort - Secondary:  Schedd state \n"},
    {16, "no sort", 40, "Machine Sort - not sort\n", 65, "Machine Sort - Secondary:  No sort \n"},
};

// Returns null for a code without a row, such as 13; the callers then print the number or
// "unknown".
const MachineSortShown* machine_sort_shown(int code)
{
    for (const MachineSortShown& s : kMachineSorts)
        if (s.code == code) return &s;
    return nullptr;
}

}  // namespace

void schedule_host_refresh(int ms)
{
    // An Xt timeout fires once, so each call leads to one refresh; calls made close together are
    // not merged.
    XtAppAddTimeOut(AppContext, static_cast<unsigned long>(ms), refresh_cb, nullptr);
}

void HostRefresh(Widget, XtPointer, XtPointer)
{
    // The first refresh sets both the current and the previous filter to 8, all machines, whatever
    // they held before. Later calls keep the user's choice.
    if (first_refresh) {
        first_refresh = 0;
        HostSelectionParameters = oldHostSelectionParameters = 8;
    }
    // The records and lines must be rebuilt before show_machines, which hands those same arrays to
    // the widget.
    cmdStatusList();
    show_machines();
}

// Each suffix begins with a blank because it is appended directly to the quoted host name. Code 69
// has none, since cmdHostControl builds the start command itself. Code 115 with the text "small
// large" gives " drain startd" followed by the two class names as separate words.
std::string control_suffix(int code, const char* text)
{
    switch (code) {
    case 16: return " drain schedd";
    case 17: return " drain startd";
    case 18: return " resume schedd";
    case 19: return " resume startd";
    case 38: return " capture " + shell_quote(text ? text : "");
    case 70: return " drain";
    case 72: return " flush";
    case 74: return " reconfig";
    case 75: return " recycle";
    case 76: return " stop";
    case 82: return " resume";
    case 85: return " suspend";
    case 115: return " drain startd" + quoted_words(text);
    case 116: return " resume startd" + quoted_words(text);
    case 119: return " start drained";
    default: return "";
    }
}

void HostControl(Widget, XtPointer codep, XtPointer)
{
    const int code = static_cast<int>(number_of(codep));
    if (read_machine_selection() == 0) {
        // Reconfiguring without a selection is valid and concerns this console alone; the other
        // codes need a host.
        if (code == 74) hostReallyControl(code, nullptr);
        else no_host();
        return;
    }
    if (!Prompt) {
        hostReallyControl(code, nullptr);
        return;
    }
    // The user can change the selection while the question is open, so the machines are kept with
    // it and put back before the command runs.
    ControlQuestion* q = new ControlQuestion{code, keep_machine_selection()};
    tkQuestionDialogue(
        main_window, "verify", admin_title(), control_question(code),
        [](Widget, XtPointer data, XtPointer) {
            ControlQuestion* q = static_cast<ControlQuestion*>(data);
            // Must come before hostReallyControl, which works on the current machine_selection and
            // takes no list of its own.
            use_machine_selection(q->kept);
            hostReallyControl(q->code, nullptr);
            delete q;
        },
        q,
        [](Widget, XtPointer data, XtPointer) {
            ControlQuestion* q = static_cast<ControlQuestion*>(data);
            // On refusal nothing takes over the kept selection, so it is deleted along with the
            // question.
            delete q->kept;
            delete q;
        },
        q);
}

// Common way in for the confirmed menu codes and for the prompt callbacks; text is used by codes
// 38, 115 and 116 and ignored by the rest.
void hostReallyControl(int code, const char* text) { cmdHostControl(code, control_suffix(code, text)); }

void cmdHostControl(int code, const std::string& suffix)
{
    // Without machines, code 74 re-reads the console's own configuration and refreshes after 5000
    // ms; other codes do nothing here, as HostControl has already told the user.
    if (machine_selection.empty()) {
        if (code == 74) {
            reconfig_console();
            schedule_host_refresh(5000);
        }
        return;
    }
    if (!Is_Administrator) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 168,
                       "2539-059 Only the Vorlane administrator may issue Vorlane control commands\n");
    } else {
        bool first = true;
        for (const std::string& m : machine_selection) {
            // The flag is tested again before each machine after the first, so if it is cleared
            // during the loop the remaining machines are left alone.
            if (!first && !Is_Administrator) {
                xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 168,
                               "2539-059 Only the Vorlane administrator may issue Vorlane control commands\n");
                break;
            }
            first = false;
            xvorax_dprintf(XD_FULLDEBUG, 0, "host = %s OfficialHostname = %s\n", m.c_str(), OfficialHostname);
            if (code == 69) {
                if (!config_info.master_path || !*config_info.master_path) {
                    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 169,
                                   "2539-060 Can not find name of executable for Vorax_master in config file.\n");
                    // Goes on to the next machine, so the message appears once for each selected
                    // host.
                    continue;
                }
                // A remote master is started by kwctl through the
                // configured remote command, never by a host-trust shell.
                std::string line = m == OfficialHostname ? shell_quote(config_info.master_path)
                                                         : "kwctl -h " + shell_quote(m) + " start";
                tkSystem(line.c_str(), nullptr);
                xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 97, "Restarting Vorlane on %s\n", m.c_str());
            } else {
                // For host node1 and code 70 the line is kwctl -h node1 drain. One command is run
                // per machine.
                std::string line = "kwctl -h " + shell_quote(m) + suffix;
                tkSystem(line.c_str(), nullptr);
            }
        }
    }
    // Reconfig, start and recycle can change what the console has read from the configuration, so
    // it is read again before the delayed refresh.
    if (code == 74 || code == 69 || code == 75) reconfig_console();
    schedule_host_refresh(5000);
}

// The question appears whatever Prompt says, unlike in HostControl, because the action reaches
// every machine. No callback data is needed, as the command does not depend on the selection.
void HostStartAll(Widget, XtPointer, XtPointer)
{
    tkQuestionDialogue(main_window, "verify", admin_title(), title_text(23, "Start ALL machines. Are you sure?"),
                       hostReallyStartAll, nullptr, nullptr, nullptr);
}

void hostReallyStartAll(Widget, XtPointer, XtPointer)
{
    // A single command with -g covers all machines in place of a loop over names. The displayed
    // list is not refreshed from here.
    tkSystem("kwctl -g start", nullptr);
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 78, "Restarting Vorlane on all Machines.\n");
}

void HostStopAll(Widget, XtPointer, XtPointer)
{
    tkQuestionDialogue(main_window, "verify", admin_title(), title_text(24, "Stop ALL machines. Are you sure?"),
                       hostReallyStopAll, nullptr, nullptr, nullptr);
}

// Counterpart of hostReallyStartAll: it runs after the confirmation and likewise schedules no
// refresh.
void hostReallyStopAll(Widget, XtPointer, XtPointer)
{
    tkSystem("kwctl -g stop", nullptr);
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 39, "Stopping Vorlane on all Machines.\n");
}

void StartTG(Widget, XtPointer, XtPointer) { tkSystem("kwtg", nullptr); }

// Reads the selection before the class window opens, because both cmdClassSelection and the later
// control command work from machine_selection.
void HostControlClass(Widget w, XtPointer codep, XtPointer)
{
    if (read_machine_selection() == 0) {
        no_host();
        return;
    }
    tkSelectClass(w, static_cast<int>(number_of(codep)));
}

// Adds the classes of the selected machines to one list. A failing machine is reported and
// skipped, and the result is the code of the last failure, or 0 if there was none. Names gathered
// from other machines stay in the list even then, so a nonzero result does not mean an empty one.
int cmdClassSelection(int code, char*** classes, int* count)
{
    // Declared outside the loop because xl_GetClasses is given the same array, count and capacity
    // for each machine.
    int result = 0, capacity = 0;
    for (const std::string& m : machine_selection) {
        // One query for each machine: a request of the library's query
        // adds its names to the ones it had.
        KwQuery* q = kw_query(KW_QUERY_MACHINES);
        // Without a query object the work stops at once with -1; names already collected remain
        // with the caller.
        if (!q) return -1;
        // The request takes a null-terminated array of names, here holding a single machine.
        char* names[2] = {const_cast<char*>(m.c_str()), nullptr};
        int rc = kw_set_request(q, 64, names, 0);
        int n = 0, err = 0;
        Element* obj = nullptr;
        int failed = 0;
        if (rc != 0) {
            xvorax_dprintf(XD_FULLDEBUG, 0, "kw_set_request error is %1$ld.\n", static_cast<long>(rc));
            failed = rc;
        } else if (!(obj = kw_get_objs(q, KW_CM, CM_connected, &n, &err)) || err != 0) {
            xvorax_dprintf(XD_FULLDEBUG, 0, "kw_get_objs error is %1$ld.\n", static_cast<long>(err));
            // A null object with err still 0 would otherwise look like success, so -1 stands in
            // for the missing code.
            failed = err ? err : -1;
        } else {
            // Code 116, which resumes classes, asks with 't'; any other code asks with 's'.
            failed = xl_GetClasses(obj, m.c_str(), code == 116 ? 't' : 's', classes, count, &capacity);
        }
        if (failed) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 171, "2539-063 Could not get class information for %s.\n",
                           m.c_str());
            result = failed;
        }
        // Reached on success and on failure alike, so each query is released before the next is
        // made; the objects go before the query that supplied them.
        kw_free_objs(q);
        kw_deallocate(q);
    }
    return result;
}

void HostCapture(Widget, XtPointer, XtPointer)
{
    if (read_machine_selection() == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 150, "2539-036 No host selected for Capture\n");
        return;
    }
    // The selection is read before the prompt opens, and HostCaptureCb later applies the typed
    // text to machine_selection as it stands by then.
    tkPrompt(main_window, 149, nullptr, HostCaptureCb, nullptr, nullptr, title_text(61, "Capture Account Data"), 150);
}

// Code 38 makes control_suffix quote the whole text as one word after "capture", blanks included.
void HostCaptureCb(char* value, int) { hostReallyControl(38, value); }

void HostCollectData(Widget, XtPointer, XtPointer)
{
    if (read_machine_selection() == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 147, "2539-033 No host selected for Collecting data.\n");
        return;
    }
    tkPrompt(main_window, 95, nullptr, HostCollectCb, nullptr, nullptr, title_text(58, "Collect Account Data"), 96);
}

void HostCollectCb(char* value, int)
{
    // The command line comes back as a heap string that belongs to this callback, which frees it
    // once tkSystem returns.
    char* line = cmdCollectAcctMrg(value);
    tkSystem(line, nullptr);
    std::free(line);
}

void HostCollectResData(Widget, XtPointer, XtPointer)
{
    if (read_machine_selection() == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 147, "2539-033 No host selected for Collecting data.\n");
        return;
    }
    tkPrompt(main_window, 95, nullptr, HostCollectResCb, nullptr, nullptr, title_text(132, "Collect Reservation Data"),
             257);
}

// Works like HostCollectCb but takes its line from cmdCollectAcctRes, for reservation data.
void HostCollectResCb(char* value, int)
{
    char* line = cmdCollectAcctRes(value);
    tkSystem(line, nullptr);
    std::free(line);
}

void HostMoveSpool(Widget, XtPointer, XtPointer)
{
    // The count is kept because this command takes exactly one host: none and several are refused
    // with different messages.
    const int n = read_machine_selection();
    if (n == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 334,
                       "A schedd host was not selected in the Machines window when trying to run the Move Spool "
                       "command.\n");
        return;
    }
    if (n > 1) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 335,
                       "Multiple schedd hosts cannot be selected in the Machines window when trying to run the Move "
                       "Spool command.\n");
        return;
    }
    // Offers the directory from the last move, or the working directory the first time.
    std::string initial = keep_movespool_dirpath ? keep_movespool_dirpath : current_directory();
    tkPrompt(main_window, 321, initial.c_str(), HostMoveSpoolCb, nullptr, nullptr, title_text(177, "Move Spool"), 320);
}

// Uses the first selected machine. For node3 and /var/spool the line is kwmovespool -h node3 -d
// /var/spool; the caller frees the returned copy. A null directory becomes an empty word, so -d
// still has an argument.
char* cmdSetMoveSpool(const char* directory)
{
    const std::string machine = machine_selection.empty() ? "" : machine_selection[0];
    std::string line = "kwmovespool -h " + shell_quote(machine) + " -d " + shell_quote(directory ? directory : "");
    return xl_strdup(line.c_str());
}

void HostMoveSpoolCb(char* value, int)
{
    // The command is built before the question is shown, so a selection changed in the meantime
    // does not redirect the move.
    char* command = cmdSetMoveSpool(value);
    const std::string machine = machine_selection.empty() ? "" : machine_selection[0];
    char question[2048];
    // snprintf cuts the text to the buffer; this affects the wording shown, not the command, which
    // was built separately.
    std::snprintf(question, sizeof question, title_text(178, "Moving the job spool records to %1$s. Are you sure?"),
                  machine.c_str());
    // The command is passed as data to both answers. Yes runs and frees it in
    // hostReallyHostMoveSpool, no frees it in the lambda, so one answer releases it once.
    tkQuestionDialogue(main_window, "verify", title_text(177, "Move Spool"), question, hostReallyHostMoveSpool,
                       command, [](Widget, XtPointer c, XtPointer) { std::free(c); }, command);
    // The directory is remembered as soon as it is entered, even if the move is then refused.
    replace(keep_movespool_dirpath, value);
}

// Takes ownership of the command string and must therefore be given one from malloc, as
// xl_strdup's result is treated throughout this code.
void hostReallyHostMoveSpool(Widget, XtPointer command, XtPointer)
{
    tkSystem(static_cast<char*>(command), nullptr);
    std::free(command);
}

void HostFairShareSave(Widget, XtPointer, XtPointer)
{
    std::string initial = keep_fss_savedir ? keep_fss_savedir : current_directory();
    tkPrompt(main_window, 312, initial.c_str(), FairShareSaveCb, nullptr, nullptr,
             title_text(171, "Save Fair Share Historic Data"), 318);
}

void FairShareSaveCb(char* value, int)
{
    // An empty answer leaves the remembered directory untouched and runs nothing.
    if (!value || !*value) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 330,
                       "2539-129 No directory path was specified when using the Save option for the Fair Share "
                       "Command.\n");
        return;
    }
    std::string line = "kwfs -s " + shell_quote(value);
    tkSystem(line.c_str(), nullptr);
    // Stored for the next HostFairShareSave; the command's outcome is not consulted.
    replace(keep_fss_savedir, value);
}

void HostFairShareRestore(Widget, XtPointer, XtPointer)
{
    tkFsbPrompt(main_window, 313, keep_fss_savefileid ? keep_fss_savefileid : "", FairShareRestoreCb, nullptr, nullptr,
                title_text(172, "Restore Fair Share Historic Data"), 319);
}

void FairShareRestoreCb(char* value, int)
{
    // This check also keeps a restore apart from a reset, which is the same -r option without a
    // file name.
    if (!value || !*value) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 331,
                       "No filename was specified when using the Restore option for the Fair Share Command.\n");
        return;
    }
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 318, "Restoring Fair Share information from %1$s.\n", value);
    std::string line = "kwfs -r " + shell_quote(value);
    tkSystem(line.c_str(), nullptr);
    replace(keep_fss_savefileid, value);
}

void HostFairShareReset(Widget, XtPointer, XtPointer)
{
    // With Prompt off the reset runs at once; the null arguments are harmless because
    // hostReallyFairShareReset ignores all three.
    if (!Prompt) {
        hostReallyFairShareReset(nullptr, nullptr, nullptr);
        return;
    }
    tkQuestionDialogue(main_window, "verify", title_text(173, "Resetting Fair Share Historic Data"),
                       title_text(174, "Resetting Fair Share Historic Data. Are you sure?"), hostReallyFairShareReset,
                       nullptr, nullptr, nullptr);
}

void hostReallyFairShareReset(Widget, XtPointer, XtPointer)
{
    // The fair-share command's restore option without a file clears the
    // historic data.
    tkSystem("kwfs -r", nullptr);
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 319, "Resetting Fair Share Historic Data.\n");
}

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer which, XtPointer)
{
    if (!machine_status) return;
    // Client data 0 selects all lines and any other value clears the selection.
    if (number_of(which) == 0) tkListSelectAll(machine_status);
    else tkListDeselectAll(machine_status);
}

void MachineShowSort(Widget, XtPointer, XtPointer)
{
    // A stored code without a row in kMachineSorts is shown as a bare number, so an unexpected
    // setting still produces a line.
    const MachineSortShown* p = machine_sort_shown(MachineSortParametersPrimary);
    if (p) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, p->primaryNumber, p->primary);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 53, "Machine Sort - Primary:  %1$ld \n",
                       static_cast<long>(MachineSortParametersPrimary));
    const MachineSortShown* s = machine_sort_shown(MachineSortParametersSecondary);
    if (s) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, s->secondaryNumber, s->secondary);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 67, "Machine Sort - Secondary:  unknown %1$ld \n",
                       static_cast<long>(MachineSortParametersSecondary));
}

void MachineSelect(Widget, XtPointer kind, XtPointer)
{
    // The previous filter is saved before the new one is set, so that a prompt left empty or reset
    // can go back to it.
    oldHostSelectionParameters = HostSelectionParameters;
    HostSelectionParameters = static_cast<int>(number_of(kind));
    XtPointer reset = reinterpret_cast<XtPointer>(2L);
    // Kinds 1 to 8 need no further input and refresh at once. Kinds 9 and 10 need a name first, so
    // their refresh is left to the prompt callbacks. Other values are stored without any action.
    if (HostSelectionParameters >= 1 && HostSelectionParameters <= 8)
        HostRefresh();
    else if (HostSelectionParameters == 9)
        tkPrompt(main_window, 110, HostOpSysSelectionString, HostOpSysSelectCb, nullptr, reset,
                 title_text(59, "Select by Operating System"), 111);
    else if (HostSelectionParameters == 10)
        tkPrompt(main_window, 112, HostArchSelectionString, HostArchSelectCb, nullptr, reset,
                 title_text(60, "Select by Architecture"), 113);
}

// No refresh is needed: the list on screen was not rebuilt for the abandoned filter.
void HostResetSelect(Widget, XtPointer, XtPointer) { HostSelectionParameters = oldHostSelectionParameters; }

void HostOpSysSelectCb(char* value, int)
{
    if (value && *value) {
        // The new name must be in place before HostRefresh rebuilds the list for filter 9.
        replace(HostOpSysSelectionString, value);
        HostRefresh();
        return;
    }
    // Goes back to the filter in force before the prompt. If that was already 9, it stays 9 with
    // the earlier system name, since the string has not been replaced.
    HostSelectionParameters = oldHostSelectionParameters;
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 148,
                   "2539-034 No Operating System specified. No selection performed.\n");
}

void HostArchSelectCb(char* value, int)
{
    // Same rule as for the operating system: a name is stored and applied, an empty answer
    // restores the previous filter and leaves the stored architecture alone.
    if (value && *value) {
        replace(HostArchSelectionString, value);
        HostRefresh();
        return;
    }
    HostSelectionParameters = oldHostSelectionParameters;
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 149, "2539-035 No Architecture specified. No selection performed.\n");
}

void MachineShowQueryParms(Widget, XtPointer, XtPointer)
{
    struct Shown {
        int kind, number;
        const char* text;
    } shown[] = {
        {1, 71, "All Down Machines are displayed\n"},
        {2, 72, "All Machines Not Down are displayed\n"},
        {3, 73, "All Flushed Machines are displayed\n"},
        {4, 74, "All Suspended Machines are displayed\n"},
        {5, 75, "All Drained Machines are displayed\n"},
        {6, 76, "All Machines in the Flush, Drain or Suspend state are displayed\n"},
        {7, 77, "All Machines not in the Flush, Drain or Suspend state are displayed\n"},
        {8, 68, "All Machines are displayed\n"},
    };
    const int k = HostSelectionParameters;
    // Kinds 9 and 10 are handled apart from the table because their messages include the stored
    // name; a null name prints as empty.
    if (k == 9) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 69, "Machines with the %s operating system are displayed\n",
                       HostOpSysSelectionString ? HostOpSysSelectionString : "");
        return;
    }
    if (k == 10) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 70, "Machines with %s Architecture are displayed\n",
                       HostArchSelectionString ? HostArchSelectionString : "");
        return;
    }
    // A filter value that is in neither group prints nothing.
    for (const Shown& s : shown)
        if (s.kind == k) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, s.number, s.text);
}

namespace {

// The first argument is itself a format and must contain exactly one %d for the code.
void sort_changed(const char* which, int code)
{
    xvorax_dprintf(XD_FULLDEBUG, 0, which, code);
    const MachineSortShown* s = machine_sort_shown(code);
    xvorax_dprintf(XD_FULLDEBUG, 0, "Machine sort key: %s\n", s ? s->key : "unknown");
}

}  // namespace

void HostSort(int code)
{
    // Choosing the current key again does nothing, which also spares the list a needless rebuild.
    if (code == MachineSortParametersPrimary) return;
    MachineSortParametersPrimary = code;
    sort_changed("HostSort by (%d)\n", code);
    // Code 16 makes resort return without moving a record, so the previous order would remain;
    // reading the list again replaces it. The call after it still rebuilds the lines.
    if (code == 16) cmdStatusList();
    cmdResortMachineList(code, MachineSortParametersSecondary);
    show_machines();
}

void HostSort2(int code)
{
    // If the primary key is 16, a new secondary key is stored but has no visible effect, because
    // resort returns before it looks at the secondary.
    if (code == MachineSortParametersSecondary) return;
    MachineSortParametersSecondary = code;
    sort_changed("Secondary HostSort by (%d)\n", code);
    cmdResortMachineList(MachineSortParametersPrimary, code);
    show_machines();
}

void UserMachineDefined(Widget, XtPointer n, XtPointer)
{
    struct Option {
        // Pointers to members let one table pick the three resource fields of an option from
        // app_data at the time of the call, so the table holds no values itself.
        String AppData::*command;
        Boolean AppData::*parameter;
        String AppData::*output;
    };
    static const Option kOptions[] = {
        {&AppData::userMachine_Option1_command, &AppData::userMachine_Option1_parameter,
         &AppData::userMachine_Option1_output},
        {&AppData::userMachine_Option2_command, &AppData::userMachine_Option2_parameter,
         &AppData::userMachine_Option2_output},
        {&AppData::userMachine_Option3_command, &AppData::userMachine_Option3_parameter,
         &AppData::userMachine_Option3_output},
        {&AppData::userMachine_Option4_command, &AppData::userMachine_Option4_parameter,
         &AppData::userMachine_Option4_output},
        {&AppData::userMachine_Option5_command, &AppData::userMachine_Option5_parameter,
         &AppData::userMachine_Option5_output},
        {&AppData::userMachine_Option6_command, &AppData::userMachine_Option6_parameter,
         &AppData::userMachine_Option6_output},
        {&AppData::userMachine_Option7_command, &AppData::userMachine_Option7_parameter,
         &AppData::userMachine_Option7_output},
        {&AppData::userMachine_Option8_command, &AppData::userMachine_Option8_parameter,
         &AppData::userMachine_Option8_output},
        {&AppData::userMachine_Option9_command, &AppData::userMachine_Option9_parameter,
         &AppData::userMachine_Option9_output},
        {&AppData::userMachine_Option10_command, &AppData::userMachine_Option10_parameter,
         &AppData::userMachine_Option10_output},
    };
    const long i = number_of(n);
    // Menu numbers start at 1 and the table at 0, so option 3 uses kOptions[2]; a number outside 1
    // to 10 is ignored.
    if (i < 1 || i > 10) return;
    const Option& o = kOptions[i - 1];
    // Held in a named string so that the pointer from c_str stays valid during the call below.
    std::string redirection = output_redirection(app_data.*o.output);
    cmdUserMachineCommand(app_data.*o.command, app_data.*o.parameter, redirection.c_str());
}
