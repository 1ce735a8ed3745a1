// The builder's checkpoint options: the setters of the Checkpoint and
// Start From Ckpt groups, the rule that keeps Restart, the "Ckpt" button
// and the Checkpoint Fields dialog consistent with them, the dialog, and
// the length check of the checkpoint file's full path.
#ifndef VORAX_GUI_XVORAX_CKPT_DIALOG_H
#define VORAX_GUI_XVORAX_CKPT_DIALOG_H

#include <X11/Intrinsic.h>

#include <string>

extern Widget ckpt_window;
// The back-references of the text fields.
struct FieldSpec;
extern FieldSpec* BuildCkptFile;
extern FieldSpec* BuildCkptDir;
extern FieldSpec* BuildCkptExecDir;
extern FieldSpec* BuildCkptLimit;

void Build_Ckpt(Widget w, XtPointer client, XtPointer call);
void cmdSetCheckpoint(int value);
void cmdSetRestartCkpt(int value);
void bldManageCkpt();
void cmdSetCkptFile(const char* text);
void cmdSetCkptDir(const char* text);
// The full path measured (empty when the file is unset or empty); it is
// reported when it may be or is too long.
std::string cmdCheckCkptFileDir(const char* dir, const char* file);

// The main form's groups and the job type's change.
void Build_Checkpoint(int v);
void Build_RestartCkpt(int v);
void builder_manage_ckpt_fields(int type);

void ckpt_commit();
void ckpt_clear();
void ckpt_show();

#endif
