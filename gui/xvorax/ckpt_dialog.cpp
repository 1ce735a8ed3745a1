// The builder's Checkpoint Fields dialog and the checkpoint settings.
#include "ckpt_dialog.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/TextF.h>

#include <cstdlib>
#include <cstring>

#include "builder_dialogs.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"

// Keeps the checkpoint settings of the current step, the popup that edits four of them, and the
// builder buttons that depend on them in agreement. Text travels from the popup's fields through
// ckpt_commit and the setters into BuilderProcs, and ckpt_show carries it back. The file and
// directory setters also test the length of the joined path. bldManageCkpt reconciles the
// checkpoint and restart choices, and messages go to the debug print instead of a dialog while no
// builder window exists.
Widget ckpt_window = nullptr;
// The back-references of the four fields.
FieldSpec* BuildCkptFile = nullptr;
FieldSpec* BuildCkptDir = nullptr;
FieldSpec* BuildCkptExecDir = nullptr;
FieldSpec* BuildCkptLimit = nullptr;

namespace {

BuilderStep* cur() { return BuilderProcs; }

Widget builder_child(const char* name)
{
    return job_build_window ? XtNameToWidget(job_build_window, name) : nullptr;
}

// Accepts a null widget, so callers can pass a failed builder_child lookup straight in.
void sensitive(Widget w, bool on)
{
    if (w) XtSetSensitive(w, on ? True : False);
}

// The null call argument makes Build_Ckpt build without popping up; the popup is then done here.
void open_ckpt()
{
    if (!ckpt_window) Build_Ckpt(nullptr, nullptr, nullptr);
    if (ckpt_window) XtPopup(ckpt_window, XtGrabNone);
}

// An empty path stays empty, since adding a slash would turn "no directory" into the root.
void slash(std::string* path)
{
    if (!path->empty() && path->back() != '/') *path += '/';
}

// This order is shared by fields, Ckpt, kSetters and the values in ckpt_show, which are matched by
// index; change them together.
enum { C_FILE, C_DIR, C_EXEC_DIR, C_LIMIT, C_COUNT };
// Null until Build_Ckpt runs, which the loops below rely on to skip unbuilt fields.
Widget fields[C_COUNT];

}  // namespace

void cmdSetCheckpoint(int value)
{
    cur()->checkpoint = value;
    bldManageCkpt();
}

// -1 unsets the value, 0 stores "no" and other values store "yes". A current step must exist.
void cmdSetRestartCkpt(int value)
{
    set_string(&cur()->restart_from_ckpt, value == -1 ? nullptr : value == 0 ? "no" : "yes", "restart_from_ckpt");
    bldManageCkpt();
}

void Build_Checkpoint(int v) { cmdSetCheckpoint(v); }
void Build_RestartCkpt(int v) { cmdSetRestartCkpt(v); }
void builder_manage_ckpt_fields(int) { bldManageCkpt(); }

// Run after each change to either checkpoint choice. Missing widgets are skipped, so the step
// itself is still corrected when there is no window.
void bldManageCkpt()
{
    BuilderStep* s = cur();
    if (!s) return;
    Widget button = builder_child("*Ckpt");
    Widget restart_no = builder_child("*Restart_no");
    if (s->checkpoint != 0 && s->job_type_code != 2) {
        sensitive(button, true);
        if (s->restart && std::strcmp(s->restart, "no") == 0) {
            if (Widget yes = builder_child("*Restart_yes")) {
                tkToggleSet(yes, 1, 1);
                if (restart_no) tkToggleSet(restart_no, 0, 0);
            }
            // Stored directly as well, because the toggles may not exist.
            set_string(&s->restart, "yes", "restart");
            const char* text = vorax_catgets(catd, 2, 288,
                                             "Because the values yes or interval for Checkpoint and no for "
                                             "Restart conflict, Restart has been reset to yes.");
            if (job_build_window)
                tkInformationDialogue(job_build_window, "Reset_restart", title_text(102, "Information"), text,
                                      nullptr, nullptr, 237);
            else
                xvorax_dprintf(XD_ALWAYS, 0, "%s\n", text);
        }
        // Blocks choosing the conflicting value again while checkpointing is on.
        sensitive(restart_no, false);
        return;
    }
    // With checkpointing off, restarting from a checkpoint still keeps the dialog reachable;
    // otherwise it is also popped down.
    if (s->restart_from_ckpt && std::strcmp(s->restart_from_ckpt, "yes") == 0 && s->job_type_code != 2) {
        sensitive(button, true);
    } else {
        sensitive(button, false);
        if (ckpt_window) XtPopdown(ckpt_window);
    }
    sensitive(restart_no, true);
}

// Joins directory and file and returns the result even when it is too long; length only raises a
// message. An absolute file ignores the directory, and an absolute directory ignores the base.
// With base "/u/x", directory "ck" and file "a", the result is "/u/x/ck/a".
std::string cmdCheckCkptFileDir(const char* dir, const char* file)
{
    if (!file || !*file) return "";
    BuilderStep* s = cur();
    std::string path;
    std::string d = dir ? dir : "";
    slash(&d);
    if (file[0] == '/') {
        path = file;
    } else if (!d.empty() && d[0] == '/') {
        path = d + file;
    } else {
        char* class_dir = xl_get_class_ckpt_dir(s->class_);
        // The class directory wins over initialdir. It is copied into base before being freed, as
        // this function owns the returned string.
        std::string base = class_dir ? class_dir : (s->initialdir ? s->initialdir : "");
        std::free(class_dir);
        slash(&base);
        path = base + d + file;
    }
    // Unexpanded macros make the final length unknown, so these paths get a warning from 246
    // characters on; without macros the error starts at 256. Each flag limits its message to one
    // showing until it is reset.
    if (path.find("$(") != std::string::npos && path.size() > 245) {
        if (!saw_XINFO125) {
            const char* f = vorax_catgets(catd, 33, 292,
                                          "The length of the ckpt file full path name may exceed 255 characters "
                                          "after macros are expanded: %1$s.");
            // The format plus the path is room enough for the substituted text; the resize then
            // drops the unused zero bytes.
            std::string line(path.size() + std::strlen(f) + 1, '\0');
            std::snprintf(&line[0], line.size(), f, path.c_str());
            line.resize(std::strlen(line.c_str()));
            if (job_build_window) {
                // The dialog must exist first, since it is the message's parent.
                open_ckpt();
                tkInformationDialogue(ckpt_window, "info", title_text(102, "Information"), line.c_str(), nullptr,
                                      nullptr, 238);
            } else {
                xvorax_dprintf(XD_ALWAYS, 0, "%s\n", line.c_str());
            }
            saw_XINFO125 = 1;
            found_errors = 1;
        }
    } else if (path.size() > 255 && !saw_XEMSG103) {
        if (job_build_window) open_ckpt();
        dialog_error(ckpt_window, 239, 291, "2539-103 The length of the ckpt file full path name exceeds 255 characters: %1$s.",
                     path.c_str());
        saw_XEMSG103 = 1;
        found_errors = 1;
    }
    return path;
}

void cmdSetCkptFile(const char* text)
{
    set_string(&cur()->ckpt_file, text, "ckpt_file");
    // Called for its messages alone; the returned path is dropped.
    if (text && *text) cmdCheckCkptFileDir(cur()->ckpt_dir, text);
}

void cmdSetCkptDir(const char* text)
{
    set_string(&cur()->ckpt_dir, text, "ckpt_dir");
    // Tests again with the stored file name, so a change of directory alone is also checked.
    if (text && *text) cmdCheckCkptFileDir(text, cur()->ckpt_file);
}

namespace {

FieldSpec Ckpt[] = {
    text_field("ckpt_file", cmdSetCkptFile, &BuildCkptFile, 225),
    text_field("ckpt_dir", cmdSetCkptDir, &BuildCkptDir, 226),
    text_field("ckpt_exec_dir", cmdSetCkptExecDir, &BuildCkptExecDir, 266),
    text_field("ckpt_time_limit", cmdSetCkptLimit, &BuildCkptLimit, 227),
    {},
};

// Hides the shell without destroying it, so its fields keep their text and ckpt_commit can still
// read them.
void ckpt_close(Widget, XtPointer, XtPointer)
{
    if (ckpt_window) XtPopdown(ckpt_window);
}

ActionItem ckpt_Actions[] = {
    {"Close", 0, ckpt_close, nullptr, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(230L), 230},
};

TextSetter const kSetters[C_COUNT] = {cmdSetCkptFile, cmdSetCkptDir, cmdSetCkptExecDir, cmdSetCkptLimit};

}  // namespace

// Builds the dialog once and afterwards only shows and raises it. A null call builds it hidden,
// and without a builder window nothing happens.
void Build_Ckpt(Widget, XtPointer, XtPointer call)
{
    if (ckpt_window) {
        XtPopup(ckpt_window, XtGrabNone);
        XRaiseWindow(XtDisplay(ckpt_window), XtWindow(ckpt_window));
        return;
    }
    if (!job_build_window) return;
    ckpt_window = tkBuildShell("ckpt", ckpt_close);
    Widget work = tkCreate_Custom_Dialogue(ckpt_window, "ckpt", ckpt_Actions, 2, 0);
    Widget frame = XtVaCreateManagedWidget("fldfrm", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, nullptr);
    Widget form = XtVaCreateWidget("fldform", xmFormWidgetClass, frame, nullptr);
    Widget anchor = form;
    for (int f = 0; f < C_COUNT; f++) {
        fields[f] = Create_Field(form, &Ckpt[f], anchor, 1, 1);
        // Each field hangs from the container of the one before; the first hangs from the form.
        anchor = XtParent(fields[f]);
    }
    // Managed only after its children exist, so the form lays them out together.
    XtManageChild(form);
    XtManageChild(work);
    builder_dialogs_attach();
    if (call) XtPopup(ckpt_window, XtGrabNone);
}

// Does nothing before the dialog is built, leaving the step's values as they were.
void ckpt_commit()
{
    for (int f = 0; f < C_COUNT; f++) {
        if (!fields[f]) continue;
        char* t = XmTextFieldGetString(fields[f]);
        kSetters[f](t);
        // Motif returns an allocated copy, which must be released with XtFree once the setter is
        // done.
        XtFree(t);
    }
}

// Empties the widgets only; the step keeps its values until a commit.
void ckpt_clear()
{
    for (Widget w : fields)
        if (w) XmTextFieldSetString(w, const_cast<char*>(""));
}

void ckpt_show()
{
    const BuilderStep* s = cur();
    if (!s) return;
    const char* values[C_COUNT] = {s->ckpt_file, s->ckpt_dir, s->ckpt_execute_dir, s->ckpt_time_limit};
    for (int f = 0; f < C_COUNT; f++)
        if (fields[f]) XmTextFieldSetString(fields[f], const_cast<char*>(values[f] ? values[f] : ""));
    // The newly shown step may have other checkpoint choices, so the buttons are brought into line
    // with it.
    bldManageCkpt();
}
