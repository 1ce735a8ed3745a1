// The builder's shared routines that other windows use already: the
// growable string list, the user's default group, and the cancel callback
// that resets a list's selection.
#ifndef VORAX_GUI_XVORAX_BUILDER_FIELDS_H
#define VORAX_GUI_XVORAX_BUILDER_FIELDS_H

#include <X11/Intrinsic.h>

// The capacity and count of the list under construction (one at a time;
// a null slot starts a new list).
extern int cmd_Max_FormattedProc;
extern int cmd_Next_FormattedProc;
// Appends an item to the null-terminated list in *slot: the new count.
int add_string(char*** slot, char* item);
// A new copy of the user's default group, or null.
char* cmdGetGroupDefault(const char* user);
// 1 resets the job list's selection, any other value the machine list's.
int cmdResetSelectionCb(Widget w, XtPointer which, XtPointer call);

#endif
