// The job command file reader: a job command file (or an NQS script) read
// into the builder, one step a "queue" statement, with its script; and
// the defaults read from the builder's skeleton file (its first step).
#ifndef VORAX_GUI_XVORAX_BUILDER_RESTORE_H
#define VORAX_GUI_XVORAX_BUILDER_RESTORE_H

#include <X11/Intrinsic.h>

// 1 when read; 0 when the file cannot be opened or read, or (not in
// defaults mode) its script cannot be read.
int build_restore(const char* path, int defaults);
// The script lines of a file (no "#" lines, no empty lines) as the first
// step's script: 0 when it cannot be opened.
int cmdGetScript(const char* path);
// The "Restore from File" prompt and its callback.
void Build_Dialogue_Restore(Widget w, XtPointer client, XtPointer call);
void read_input_file(char* path, int why);

#endif
