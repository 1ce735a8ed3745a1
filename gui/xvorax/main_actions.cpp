// The main window's actions.
#include "main_actions.h"

#include <Xm/Text.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "job_actions.h"
#include "machine_actions.h"
#include "main_window.h"
#include "runners.h"

char* Default_Log_File = nullptr;
char* Default_Snapshot_File = nullptr;
int Job_Refresh_Timeout = 0;
int Host_Refresh_Timeout = 0;
long job_timer_id = -1;
long host_timer_id = -1;

unsigned int d_all[2] = {0xffffffffu, 0xffffffffu};
unsigned int d_always[2] = {XD_ALWAYS, 0};
unsigned int d_termlog[2] = {XD_TERMLOG, 0};
unsigned int d_xdr[2] = {XD_XDR, 0};
unsigned int d_malloc[2] = {XD_MALLOC, 0};
unsigned int d_noheader[2] = {XD_NOHEADER, 0};
unsigned int d_load[2] = {XD_LOAD, 0};
unsigned int d_proc[2] = {XD_PROC, 0};
unsigned int d_fulldebug[2] = {XD_FULLDEBUG, 0};
unsigned int d_stanzas[2] = {XD_STANZAS, 0};
unsigned int d_files[2] = {XD_FILES, 0};
unsigned int d_gui_debug[2] = {XD_GUI_DEBUG, 0};

namespace {

// A name taken relative to the start-up directory unless it is absolute.
std::string full_name(const char* name)
{
    if (name && name[0] == '/') return name;
    return std::string(Startup_Dir ? Startup_Dir : ".") + "/" + (name ? name : "");
}

void replace(char*& global, const char* value)
{
    std::free(global);
    global = value ? xl_strdup(value) : nullptr;
}

XtIntervalId as_id(long id) { return static_cast<XtIntervalId>(id); }

void arm(long& id, XtTimerCallbackProc proc, int seconds)
{
    id = static_cast<long>(XtAppAddTimeOut(AppContext, static_cast<unsigned long>(seconds) * 1000, proc,
                                           reinterpret_cast<XtPointer>(static_cast<long>(seconds))));
}

void cancel(long& id)
{
    if (id != -1) XtRemoveTimeOut(as_id(id));
    id = -1;
}

int seconds_of(const char* text) { return text ? std::atoi(text) : 0; }

int below_minimum(int seconds)
{
    if (seconds >= 60 || (DebugFlags[0] & XD_GUI_DEBUG)) return seconds;
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 5,
                   "Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
    return 60;
}

char* preset(int value)
{
    char b[32];
    std::snprintf(b, sizeof b, "%d", value);
    return xl_strdup(b);
}

// A private copy of a non-empty text, or none (the console's own copy of
// the old value released; a value from the resources is never freed).
void set_host(char*& global, bool& own, const char* text)
{
    if (own) std::free(global);
    global = nullptr;
    own = false;
    if (text && *text) {
        global = xl_strdup(text);
        own = true;
    }
}

bool own_override = false, own_hold = false, own_remove = false, own_query = false;

}  // namespace

void MainMessageLogging(Widget, XtPointer, XtPointer)
{
    if (message_area.logging) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 124, "2539-008 Logging has already been started to file %s.\n",
                       message_area.path ? message_area.path : "");
        return;
    }
    tkFsbPrompt(main_window, 67, message_area.path ? message_area.path : Default_Log_File, message_logger, nullptr,
                nullptr, title_text(43, "Start Logging to File"), 107);
}

void message_logger(char* name, int)
{
    if (message_area.logging && message_area.file) std::fclose(message_area.file);
    message_area.file = nullptr;
    message_area.logging = 0;
    std::free(message_area.path);
    message_area.path = nullptr;
    std::string full = full_name(name);
    message_area.path = xl_strdup(full.c_str());
    replace(Default_Log_File, full.c_str());
    FILE* f = std::fopen(full.c_str(), "a+");
    if (!f) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n",
                       "xvorax", full.c_str(), static_cast<long>(errno));
        return;
    }
    message_area.file = f;
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 9, "Logging started to %s\n", full.c_str());
    message_area.logging = 1;
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer)
{
    if (message_area.path)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 11, "Message logging to %s has stopped.\n", message_area.path);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 10, "Message logging has stopped.\n");
    if (message_area.logging && message_area.file) std::fclose(message_area.file);
    message_area.file = nullptr;
    std::free(message_area.path);
    message_area.path = nullptr;
    message_area.logging = 0;
}

void MainMessageScreenSave(Widget, XtPointer, XtPointer)
{
    tkFsbPrompt(main_window, 72, Default_Snapshot_File, snapshot_log, nullptr, nullptr,
                title_text(44, "Create Snapshot of Messages"), 106);
}

void snapshot_log(char* name, int)
{
    std::string full = full_name(name);
    FILE* f = std::fopen(full.c_str(), "w+");
    if (!f) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$d\n",
                       "xvorax", full.c_str(), errno);
        return;
    }
    replace(Default_Snapshot_File, name);
    char* text = message_area.text ? XmTextGetString(message_area.text) : nullptr;
    if (std::fprintf(f, "%s", text ? text : "") < 0 || std::fflush(f) != 0)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 1, 11, "%1$s: 2512-016 Unable to write file %2$s\n", "xvorax",
                       full.c_str());
    XtFree(text);
    std::fclose(f);
}

void Main_Init_Log(const char* logFile, const char* snapFile, int logging)
{
    if (logFile) replace(Default_Log_File, logFile);
    if (snapFile) replace(Default_Snapshot_File, snapFile);
    if (logging && Default_Log_File) {
        char* copy = xl_strdup(Default_Log_File);
        message_logger(copy, 0);
        std::free(copy);
    }
}

void MainAutoJob(Widget, XtPointer, XtPointer)
{
    char* now = preset(Job_Refresh_Timeout);
    tkPrompt(main_window, 65, now, set_job_refresh, tkDgto, nullptr, title_text(41, "Set Auto Refresh: Jobs"), 83);
    std::free(now);
}

void MainAutoHost(Widget, XtPointer, XtPointer)
{
    char* now = preset(Host_Refresh_Timeout);
    tkPrompt(main_window, 66, now, set_host_refresh, tkDgto, nullptr, title_text(42, "Set Auto Refresh: Machines"),
             84);
    std::free(now);
}

void set_job_refresh(char* text, int)
{
    int seconds = seconds_of(text);
    job_timeout(reinterpret_cast<XtPointer>(-1L), nullptr);
    if (seconds == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 4, "Cancelling Automatic Job Status Refresh\n");
        Job_Refresh_Timeout = 0;
        return;
    }
    seconds = below_minimum(seconds);
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 6, "Setting Job Status timeout to %d seconds\n", seconds);
    Job_Refresh_Timeout = seconds;
    arm(job_timer_id, job_timeout, seconds);
}

void set_host_refresh(char* text, int)
{
    int seconds = seconds_of(text);
    host_timeout(reinterpret_cast<XtPointer>(-1L), nullptr);
    if (seconds == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 7, "Cancelling Automatic Host Status Refresh\n");
        Host_Refresh_Timeout = 0;
        return;
    }
    seconds = below_minimum(seconds);
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 8, "Setting Host Status timeout to %d seconds\n", seconds);
    Host_Refresh_Timeout = seconds;
    arm(host_timer_id, host_timeout, seconds);
    if (config_info.dce_enabled && config_info.administrator != 1)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 278,
                       "DCE principal %1$s is not a member of DCE group %2$s. Administrative options will be "
                       "disabled.\n",
                       this_user.dce_name ? this_user.dce_name : "",
                       config_info.admin_group ? config_info.admin_group : "");
}

void job_timeout(XtPointer interval, XtIntervalId* id)
{
    const long seconds = reinterpret_cast<long>(interval);
    if (seconds == -1) {
        cancel(job_timer_id);
        return;
    }
    // The timer that called has fired: it is no longer armed.
    if (id && job_timer_id == static_cast<long>(*id)) job_timer_id = -1;
    JobRefresh();
    arm(job_timer_id, job_timeout, static_cast<int>(seconds));
}

void host_timeout(XtPointer interval, XtIntervalId* id)
{
    const long seconds = reinterpret_cast<long>(interval);
    if (seconds == -1) {
        cancel(host_timer_id);
        return;
    }
    if (id && host_timer_id == static_cast<long>(*id)) host_timer_id = -1;
    HostRefresh();
    arm(host_timer_id, host_timeout, static_cast<int>(seconds));
}

void Main_Init_Refresh_Times(int jobSeconds, int machineSeconds)
{
    char text[32];
    if (jobSeconds > 0) {
        std::snprintf(text, sizeof text, "%d\n", jobSeconds);
        set_job_refresh(text, 0);
    }
    if (machineSeconds > 0) {
        std::snprintf(text, sizeof text, "%d\n", machineSeconds);
        set_host_refresh(text, 0);
    }
}

void MainRefresh(Widget, XtPointer, XtPointer)
{
    JobRefresh();
    HostRefresh();
}

void MainQuit(Widget, XtPointer, XtPointer)
{
    tkQuestionDialogue(main_window, "exit", title_text(62, "Exit"), title_text(3, "Exit xvorax.  Are you sure?"),
                       reallyquit, nullptr, nullptr, nullptr);
}

char* reservation_tool_command(const char* java, int hexaspan)
{
    char line[4096 + 256];
    std::snprintf(line, sizeof line,
                  "export CLASSPATH=/opt/qorvixkw/Vorax/full/lib/kwres.jar:$CLASSPATH ; export JAVA_COMPILER=NONE ; "
                  "%1$s kwres.KWRes %2$d 2>&1 >/dev/null &",
                  java, hexaspan);
    return xl_strdup(line);
}

void MainReserv(Widget, XtPointer, XtPointer)
{
    if (!java_loc[0]) {
        xvorax_dprintf(XD_ALWAYS, 0, "Cannot start Reservations window because java was not found.\n");
        return;
    }
    char* line = reservation_tool_command(java_loc, config_info.hexaspan_enabled ? 1 : 0);
    tkSystem(line, nullptr);
    std::free(line);
    xvorax_dprintf(XD_ALWAYS, 0, "Starting Reservations Window.\n");
}

void MainRestart(Widget, XtPointer, XtPointer)
{
    pid_t pid = fork();
    if (pid > 0) std::exit(0);
    setsid();
    close_descriptors_above_2();
    execl("/bin/sh", "sh", "-c", "xvorax -debug", static_cast<char*>(nullptr));
    _exit(127);
}

void MainDebugOverrideHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 71, Override_Host, set_override_host, nullptr, nullptr, nullptr, 0);
}

void MainDebugHoldHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 70, Hold_Host, set_hold_host, nullptr, nullptr, nullptr, 0);
}

void MainDebugRemoveHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 69, Remove_Host, set_remove_host, nullptr, nullptr, nullptr, 0);
}

void MainDebugQueryHost(Widget, XtPointer, XtPointer)
{
    tkPrompt(main_window, 68, Query_Host, set_query_host, nullptr, nullptr, nullptr, 0);
}

void set_override_host(char* text, int) { set_host(Override_Host, own_override, text); }
void set_hold_host(char* text, int) { set_host(Hold_Host, own_hold, text); }
void set_remove_host(char* text, int) { set_host(Remove_Host, own_remove, text); }

void set_query_host(char* text, int)
{
    set_host(Query_Host, own_query, text);
    JobRefresh();
}

void MainDebugSet(Widget, XtPointer client, XtPointer)
{
    const unsigned int* pair = static_cast<const unsigned int*>(client);
    if ((DebugFlags[0] & pair[0]) || (DebugFlags[1] & pair[1])) {
        xvorax_dprintf(XD_ALWAYS, 0, "Unsetting debug flag\n");
        DebugFlags[0] &= ~pair[0];
        DebugFlags[1] &= ~pair[1];
    } else {
        xvorax_dprintf(XD_ALWAYS, 0, "Setting debug flag\n");
        DebugFlags[0] |= pair[0];
        DebugFlags[1] |= pair[1];
    }
}
