// The "Build a Job" window: its main form of 28 fields, its two groups of
// radio boxes, the column of dialog buttons, its menubar and action area;
// moving values between the window and the current step (commit, show,
// clear, defaults) and moving between steps.
#ifndef VORAX_GUI_XVORAX_BUILDER_WINDOW_H
#define VORAX_GUI_XVORAX_BUILDER_WINDOW_H

#include <X11/Intrinsic.h>

struct FieldSpec;

// The builder's shell, null until first built.
extern Widget job_build_window;
// Set when a value was refused; a user's Save and the submit ask about it.
extern int found_errors;
// The last file name saved or restored.
extern char* keep_fileid;
extern int saw_NO_CKPT_FILE;
// The once-per-commit message flags.
extern int saw_XEMSG089, saw_XEMSG181, saw_XEMSG182, saw_XEMSG192, saw_XEMSG103, saw_XEMSG117, saw_XEMSG118,
    saw_XINFO125;
// The adapter conversion state the reader and the network dialog share.
extern int conv_adapter, conv_varn_user, found_adapter;

// The main form's fields (back-references set when the window is built).
extern FieldSpec* BuildExecutable;
extern FieldSpec* BuildClass;
extern FieldSpec Basic_Job_Information[];
enum { BASIC_FIELD_COUNT = 28 };

// The dialogs' part of a commit and of emptying the window (their text
// fields): set by the dialogs, empty until they exist.
extern void (*builder_commit_dialogs)();
extern void (*builder_clear_dialogs)();
// Showing the current step in the dialogs, and popping them down.
extern void (*builder_show_dialogs)();
extern void (*builder_close_dialogs)();

// The builder emptied to one fresh step (the first made when none is).
void builder_new_job();
// The MCM options button made (in)sensitive, when it exists.
void builder_set_mcm_sensitive(bool on);

void BuildJob(Widget w, XtPointer client, XtPointer call);
void press_enter();
void Set_Fields();
void Builder_Clear();
void set_toggles();
void set_default_toggles();
void Build_JobType(int type);
void Build_Get_String(Widget w, XtPointer setter, XtPointer call);
void Build_Get_Radio(Widget w, XtPointer setter, XtPointer call);
// The notification buttons (values 0 to 4), whose names the reader
// matches too.
extern FieldSpec Notify_Kids[];
// The own callback of a radio button: empty, since its group reports the
// choice.
void Build_Booger(Widget w, XtPointer client, XtPointer call);
void BuilderCloseAll(Widget w, XtPointer client, XtPointer call);
Widget bldCreate_Field(Widget parent, FieldSpec* spec, Widget anchor, int vertical, int wide);
void build_buttons(Widget parent, FieldSpec* table, int count);

// The Edit menu.
void BuildAdd(Widget w, XtPointer client, XtPointer call);
void BuildAddFirst(Widget w, XtPointer client, XtPointer call);
void BuildDelete(Widget w, XtPointer client, XtPointer call);
void Build_Dialogue_Clear(Widget w, XtPointer client, XtPointer call);
void Build_Dialogue_Defaults(Widget w, XtPointer client, XtPointer call);
void BuildNext(Widget w, XtPointer client, XtPointer call);
void BuildPrevious(Widget w, XtPointer client, XtPointer call);
void BuildGet(Widget w, XtPointer client, XtPointer call);
void BuildLast(Widget w, XtPointer client, XtPointer call);
// Going to step n (the Get prompt's number): false when out of range.
bool builder_goto_step(int n);

#endif
