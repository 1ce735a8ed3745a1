// The job command file reader: a job command file (or an NQS script) read
// into the builder, one step a "queue" statement, with its script; and
// the defaults read from the builder's skeleton file (its first step).
#ifndef VORAX_GUI_XVORAX_BUILDER_RESTORE_H
#define VORAX_GUI_XVORAX_BUILDER_RESTORE_H

#include <X11/Intrinsic.h>

#include <cstdio>

// 1 when read; 0 when the file cannot be opened or read, or (not in
// defaults mode) its script cannot be read.
int build_restore(const char* path, int defaults);
// The script lines of a file (no "#" lines, no empty lines) as the first
// step's script: 0 when it cannot be opened.
int cmdGetScript(const char* path);
// With text null, the lines of path (each with its line end); else the
// length bytes of text (a line end added when they lack one), put through
// a fresh private file removed after. A new list, or null.
char** cmdReadScriptFile(const char* path, const char* text, int length);
// Logs each line outside printable ASCII that is not a comment line
// (2539-159); their number. The file is rewound.
int nls_check_file(FILE* file);
// The field's callback list run on its widget without a user event; a
// non-zero value reaches the callbacks as the call data's data member.
struct FieldSpec;
void call_callback(FieldSpec* control, int value);
// The "Restore from File" prompt and its callback.
void Build_Dialogue_Restore(Widget w, XtPointer client, XtPointer call);
void read_input_file(char* path, int why);
// The "Get Script File" prompt's callback: the file's lines into the
// script window's text.
void read_file(char* path, int why);

#endif
