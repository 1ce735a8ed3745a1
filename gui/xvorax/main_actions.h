// The main window's actions that belong to no single list: message
// logging and snapshots of the message pane, the automatic refresh timers,
// refreshing both panes, exit, the reservation tool, and the Debug menus
// (alternate hosts, debug flags, restart).
#ifndef VORAX_GUI_XVORAX_MAIN_ACTIONS_H
#define VORAX_GUI_XVORAX_MAIN_ACTIONS_H

#include <X11/Intrinsic.h>

extern char* Default_Log_File;
extern char* Default_Snapshot_File;
extern int Job_Refresh_Timeout;
extern int Host_Refresh_Timeout;
// The armed refresh timers (-1 none).
extern long job_timer_id;
extern long host_timer_id;

// The two-word debug flag masks of the Debug menu items.
extern unsigned int d_all[2], d_always[2], d_termlog[2], d_xdr[2], d_malloc[2], d_noheader[2], d_load[2],
    d_proc[2], d_fulldebug[2], d_stanzas[2], d_files[2], d_gui_debug[2];

void MainMessageLogging(Widget w, XtPointer client, XtPointer call);
void message_logger(char* name, int why = 0);
void MainMessageNoLogging(Widget w, XtPointer client, XtPointer call);
void MainMessageScreenSave(Widget w, XtPointer client, XtPointer call);
void snapshot_log(char* name, int why = 0);
void Main_Init_Log(const char* logFile, const char* snapFile, int logging);
void MainAutoJob(Widget w, XtPointer client, XtPointer call);
void MainAutoHost(Widget w, XtPointer client, XtPointer call);
void set_job_refresh(char* text, int why = 0);
void set_host_refresh(char* text, int why = 0);
void job_timeout(XtPointer interval, XtIntervalId* id);
void host_timeout(XtPointer interval, XtIntervalId* id);
void Main_Init_Refresh_Times(int jobSeconds, int machineSeconds);
void MainRefresh(Widget w, XtPointer client, XtPointer call);
void MainQuit(Widget w, XtPointer client, XtPointer call);
void MainReserv(Widget w, XtPointer client, XtPointer call);
void MainRestart(Widget w, XtPointer client, XtPointer call);
void MainDebugOverrideHost(Widget w, XtPointer client, XtPointer call);
void MainDebugHoldHost(Widget w, XtPointer client, XtPointer call);
void MainDebugRemoveHost(Widget w, XtPointer client, XtPointer call);
void MainDebugQueryHost(Widget w, XtPointer client, XtPointer call);
void set_override_host(char* text, int why = 0);
void set_hold_host(char* text, int why = 0);
void set_remove_host(char* text, int why = 0);
void set_query_host(char* text, int why = 0);
void MainDebugSet(Widget w, XtPointer client, XtPointer call);
// The reservation tool's command line for the Java runtime and the
// parallel-machine flag.
char* reservation_tool_command(const char* java, int hexaspan);

#endif
