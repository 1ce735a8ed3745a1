// The builder's dialogs joined to its window: their parts of a commit,
// of emptying the window and of showing the current step.
#ifndef VORAX_GUI_XVORAX_BUILDER_DIALOGS_H
#define VORAX_GUI_XVORAX_BUILDER_DIALOGS_H

// Sets the builder window's dialog hooks (once a dialog is built).
void builder_dialogs_attach();

#endif
