// What the job pane's menu items do: the job filter, refreshing, the sort
// keys, and the actions on the selected steps (cancel, priority, hold and
// release, preemption control, favour, binding to reservations, moving to
// another cluster, checkpoint, user-defined commands). Every action runs
// a command program through the senders; the console changes no job.
#ifndef VORAX_GUI_XVORAX_JOB_ACTIONS_H
#define VORAX_GUI_XVORAX_JOB_ACTIONS_H

#include <X11/Intrinsic.h>

extern int oldJobSelectionParameters;
extern int JobOrderUserSelection;

// Schedules one JobRefresh after ms milliseconds.
void schedule_job_refresh(int ms);

void JobRefresh(Widget w = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobSelect(Widget w, XtPointer kind, XtPointer call);
void JobUserSelectCb(char* value, int why);
void JobHostSelectCb(char* value, int why);
void JobGroupSelectCb(char* value, int why);
void JobSelectCb(char* value, int why);
void JobResetSelect(Widget w, XtPointer client, XtPointer call);
void JobShowQueryParms(Widget w, XtPointer client, XtPointer call);
void JobSort(int code);
void JobSort2(int code);
void JobShowSort(Widget w, XtPointer client, XtPointer call);
void JobLineSelect(Widget w, XtPointer which, XtPointer call);

void JobCancel(Widget w, XtPointer client, XtPointer call);
void jobReallyCancel(Widget w, XtPointer kept, XtPointer call);
void JobPriority(Widget w, XtPointer client, XtPointer call);
void jobReallySetPriority(Widget w, XtPointer kept, XtPointer call);
void JobPrioSelectCb(char* value, int why);
void JobHold(Widget w, XtPointer kind, XtPointer call);
void jobReallyHold(int kind);
void JobModify(Widget w, XtPointer code, XtPointer call);
void jobReallyModify(int code);
void JobCkpt(Widget w, XtPointer kind, XtPointer call);
void JobBind(Widget w, XtPointer client, XtPointer call);
void JobBindCb(Widget w, XtPointer client, XtPointer call);
void JobUnBind(Widget w, XtPointer client, XtPointer call);
void JobMove(Widget w, XtPointer client, XtPointer call);
void JobMoveCb(Widget w, XtPointer client, XtPointer call);
void JobOrderUser(Widget w, XtPointer kind, XtPointer call);
void JobOrderUserCb(char* value, int why);
void cmdJobOrderUser(const char* users);
void JobOrderProc(Widget w, XtPointer kind, XtPointer call);
void cmdJobOrderProc(int kind);
void UserJobDefined(Widget w, XtPointer n, XtPointer call);

// The command lines of the actions (the prefix of each code, as the
// senders take it).
const char* job_modify_prefix(int code);
const char* job_hold_prefix(int kind);
// "kwprio " and a signed value, or "kwprio -p " and an unsigned one.
char* job_priority_command(const char* value);
// The reservations a step may be bound to (identifiers of those not in
// state 4 or 5, shortened to 24 characters for the list), from the
// reservation query; *count their number, or -1 after the message of a
// failed query or of none found.
char** bind_choices(int* count);

#endif
