// The setters through which every value reaches the builder's current
// step (the first step for the job name): the window's text fields at
// each commit, its radio and combo boxes when the user chooses, the
// reader and the Clear and Defaults commands.
#ifndef VORAX_GUI_XVORAX_BUILDER_SETTERS_H
#define VORAX_GUI_XVORAX_BUILDER_SETTERS_H

#include <X11/Intrinsic.h>

typedef void (*TextSetter)(const char* text);
typedef void (*IntSetter)(int value);

// The slot's old text released; null or empty leaves it null. A text
// holding a line break or another control character is refused (the
// slot unchanged, found_errors set): false.
bool set_string(char** slot, const char* text, const char* field);

void cmdSetExecutable(const char* t);
void cmdSetParameters(const char* t);
void cmdSetStdin(const char* t);
void cmdSetStdout(const char* t);
void cmdSetStderr(const char* t);
void cmdSetWorkdir(const char* t);
void cmdSetNotifyUser(const char* t);
void cmdSetStartDate(const char* t);
void cmdSetStartTime(const char* t);
void cmdSetPriority(const char* t);
void cmdSetImageSize(const char* t);
void cmdSetClass(const char* t);
void cmdSetHold(const char* t);
void cmdSetAccountNo(const char* t);
void cmdSetEnvironment(const char* t);
void cmdSetCopyEnv(const char* t);
void cmdSetShell(const char* t);
void cmdSetGroup(const char* t);
void cmdSetStepName(const char* t);
void cmdSetNodeUsage(const char* t);
void cmdSetSMT(const char* t);
void cmdSetDependency(const char* t);
void cmdSetLargePage(int v);
void cmdSetBulkXfer(const char* t);
void cmdSetRset(const char* t);
void cmdSetComment(const char* t);
void cmdSetNumber(const char* t);
void cmdSetNotification(int v);
void cmdSetRestart(int v);
void cmdSetSameNodes(int v);
void cmdSetCoschedule(int v);
void cmdSetJobType(int v);
void cmdSetSubmitHost(const char* t);
void cmdSetParPath(const char* t);
void cmdSetCkptExecDir(const char* t);
void cmdSetCkptLimit(const char* t);
void cmdSetJobName(const char* t);
void cmdSetCpuLimit(const char* t);
void cmdSetFileLimit(const char* t);
void cmdSetStackLimit(const char* t);
void cmdSetRssLimit(const char* t);
void cmdSetDataLimit(const char* t);
void cmdSetAsLimit(const char* t);
void cmdSetNprocLimit(const char* t);
void cmdSetMemlockLimit(const char* t);
void cmdSetLocksLimit(const char* t);
void cmdSetNofileLimit(const char* t);
void cmdSetCoreLimit(const char* t);
void cmdSetJobCPULimit(const char* t);
void cmdSetWallClockLimit(const char* t);

// The fixed choice lists of the combo boxes (" " is "no value").
extern const char* const Hold_Choices[];
extern const char* const CopyEnv_Choices[];
extern const char* const NodeUsage_Choices[];
extern const char* const SMT_Choices[];
extern const char* const LargePage_Choices[];
extern const char* const BulkXfer_Choices[];
extern const char* const Rset_Choices[];

// The combo boxes' fill routines and selection callbacks.
void Build_Hold_Choices(Widget w, XtPointer client, XtPointer call);
void Build_CopyEnv_Choices(Widget w, XtPointer client, XtPointer call);
void Build_NodeUsage_Choices(Widget w, XtPointer client, XtPointer call);
void Build_SMT_Choices(Widget w, XtPointer client, XtPointer call);
void Build_LargePage_Choices(Widget w, XtPointer client, XtPointer call);
void Build_BulkXfer_Choices(Widget w, XtPointer client, XtPointer call);
void Build_Rset_Choices(Widget w, XtPointer client, XtPointer call);
void Build_Group_Choices(Widget w, XtPointer client, XtPointer call);
void hold_selected_cb(Widget w, XtPointer client, XtPointer call);
void copyenv_selected_cb(Widget w, XtPointer client, XtPointer call);
void nodeusetype_selected_cb(Widget w, XtPointer client, XtPointer call);
void smt_selected_cb(Widget w, XtPointer client, XtPointer call);
void largepage_selected_cb(Widget w, XtPointer client, XtPointer call);
void bulkxfer_selected_cb(Widget w, XtPointer client, XtPointer call);
void group_selected_cb(Widget w, XtPointer client, XtPointer call);
void rset_selected_cb(Widget w, XtPointer client, XtPointer call);

// The class selection: the names of "kwclass -l" (the blocks' "Name:"
// lines); count is the number of reads of "kwclass" until its end.
char** parse_class_names(const char* listing, int count, int* found);
void Build_Class_Choices(Widget w, XtPointer client, XtPointer call);

// The user's real path of a directory (our layer: the path resolved by
// the console, which runs as the user): a new text, or null.
char* get_real_cwd(const char* dir, const char* user);

#endif
