// What the machine pane's menu items do: the machine filter, refreshing,
// the sort keys, the control of the selected machines' daemons, moving a
// job queue daemon's spool, the fair-share history, accounting data
// collection, the central manager probe and user-defined commands.
#ifndef VORAX_GUI_XVORAX_MACHINE_ACTIONS_H
#define VORAX_GUI_XVORAX_MACHINE_ACTIONS_H

#include <X11/Intrinsic.h>

#include <string>

extern int oldHostSelectionParameters;
extern char* keep_movespool_dirpath;
extern char* keep_fss_savedir;
extern char* keep_fss_savefileid;

void schedule_host_refresh(int ms);

void HostRefresh(Widget w = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostControl(Widget w, XtPointer code, XtPointer call);
void hostReallyControl(int code, const char* text);
void cmdHostControl(int code, const std::string& suffix);
// The suffix after "kwctl -h <machine>" of a control code, with the text
// (event name, class list) where the code takes one; every word quoted.
std::string control_suffix(int code, const char* text);
void HostStartAll(Widget w, XtPointer client, XtPointer call);
void hostReallyStartAll(Widget w, XtPointer client, XtPointer call);
void HostStopAll(Widget w, XtPointer client, XtPointer call);
void hostReallyStopAll(Widget w, XtPointer client, XtPointer call);
void StartTG(Widget w, XtPointer client, XtPointer call);
void HostControlClass(Widget w, XtPointer code, XtPointer call);
int cmdClassSelection(int code, char*** classes, int* count);
void HostCapture(Widget w, XtPointer client, XtPointer call);
void HostCaptureCb(char* value, int why);
void HostCollectData(Widget w, XtPointer client, XtPointer call);
void HostCollectCb(char* value, int why);
void HostCollectResData(Widget w, XtPointer client, XtPointer call);
void HostCollectResCb(char* value, int why);
void HostMoveSpool(Widget w, XtPointer client, XtPointer call);
void HostMoveSpoolCb(char* value, int why);
char* cmdSetMoveSpool(const char* directory);
void hostReallyHostMoveSpool(Widget w, XtPointer command, XtPointer call);
void HostFairShareSave(Widget w, XtPointer client, XtPointer call);
void FairShareSaveCb(char* value, int why);
void HostFairShareRestore(Widget w, XtPointer client, XtPointer call);
void FairShareRestoreCb(char* value, int why);
void HostFairShareReset(Widget w, XtPointer client, XtPointer call);
void hostReallyFairShareReset(Widget w, XtPointer client, XtPointer call);
void HostFindCM(Widget w, XtPointer client, XtPointer call);
void HostFindSchedd(Widget w, XtPointer client, XtPointer call);
void HostFindScheduler(Widget w, XtPointer client, XtPointer call);
void HostLineSelect(Widget w, XtPointer which, XtPointer call);
void MachineShowSort(Widget w, XtPointer client, XtPointer call);
void MachineSelect(Widget w, XtPointer kind, XtPointer call);
void HostResetSelect(Widget w, XtPointer client, XtPointer call);
void HostOpSysSelectCb(char* value, int why);
void HostArchSelectCb(char* value, int why);
void MachineShowQueryParms(Widget w, XtPointer client, XtPointer call);
void HostSort(int code);
void HostSort2(int code);
void UserMachineDefined(Widget w, XtPointer n, XtPointer call);

#endif
