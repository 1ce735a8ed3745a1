// The builder's Tools menu (job name, step number, the whole job viewed,
// a new job), its Save button and the limits dialog.
#ifndef VORAX_GUI_XVORAX_BUILDER_TOOLS_H
#define VORAX_GUI_XVORAX_BUILDER_TOOLS_H

#include <X11/Intrinsic.h>

#include <string>

extern Widget limits_window;
// The script window and its text, null until first shown.
extern Widget script_window;
extern Widget script_text;

void BuildName(Widget w, XtPointer client, XtPointer call);
void BuildNum(Widget w, XtPointer client, XtPointer call);
void BuildView(Widget w, XtPointer client, XtPointer call);
void BuildNewJob(Widget w, XtPointer client, XtPointer call);
void Build_Dialogue_Save(Widget w, XtPointer client, XtPointer call);
void Build_Limits(Widget w, XtPointer client, XtPointer call);
void BuildScript(Widget w, XtPointer client, XtPointer call);
void Build_Save_Script(Widget w, XtPointer client, XtPointer call);
void Build_Get_Script(Widget w, XtPointer client, XtPointer call);
// The text as the first step's script (nothing for an empty text): the
// old list replaced, said in the message log.
void store_script(const char* text);
void script_clear();
int new_job();
// The name the Save prompt proposes: the last file saved or restored,
// else the executable with ".cmd", else empty.
std::string proposed_save_name(const char* executable);
// The whole job as View shows it, written to a private copy that is
// removed after: null when it could not be written or read.
char** view_job_lines();

void limits_commit();
void limits_clear();
void limits_show();

#endif
