// The builder's dialogs joined to its window: their parts of a commit,
// of emptying the window and of showing the current step.
#ifndef VORAX_GUI_XVORAX_BUILDER_DIALOGS_H
#define VORAX_GUI_XVORAX_BUILDER_DIALOGS_H

#include <X11/Intrinsic.h>

// Sets the builder window's dialog hooks (once a dialog is built).
void builder_dialogs_attach();

// A catalogued error (set 33) of a dialog: in an "Error" box over the
// widget (else over the builder window); without a display, a console
// line.
void dialog_error(Widget over, int help, int number, const char* text, ...);

#endif
