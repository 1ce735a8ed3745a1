// The builder's Tools items, its Save button and the limits dialog.
#include "builder_tools.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/PanedW.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "builder_dialogs.h"
#include "builder_restore.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "console_startup.h"
#include "console_temp.h"
#include "debug_print.h"
#include "detail_popups.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"

// Serves the builder's side windows and prompts: the job name, a view of the whole job, the script
// editor, the save prompt and the limits dialog. Actions that need the job as typed first call
// press_enter, which moves field text into the steps, and then work on the step list. Job name and
// script belong to First_Proc, while the limits shown are those of BuilderProcs, the current step.
// The limits dialog and the script window are built once and their widgets kept, so the helpers
// that fill or read them must cope with widgets not yet created.
Widget limits_window = nullptr;
Widget script_window = nullptr;
Widget script_text = nullptr;

namespace {

void log_msg(int number, const char* text) { xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, number, text); }

// The row order is shared with limit_slot: row 8 is rss_limit and so is slot 8. A limit added or
// moved here has to change there in the same way, and LIMIT_COUNT counts the rows without the
// empty one at the end.
FieldSpec Limits[] = {
    text_field("cpu_limit", cmdSetCpuLimit, nullptr, 41),
    text_field("data_limit", cmdSetDataLimit, nullptr, 42),
    text_field("as_limit", cmdSetAsLimit, nullptr, 322),
    text_field("nproc_limit", cmdSetNprocLimit, nullptr, 323),
    text_field("memlock_limit", cmdSetMemlockLimit, nullptr, 324),
    text_field("locks_limit", cmdSetLocksLimit, nullptr, 325),
    text_field("nofile_limit", cmdSetNofileLimit, nullptr, 326),
    text_field("core_limit", cmdSetCoreLimit, nullptr, 43),
    text_field("rss_limit", cmdSetRssLimit, nullptr, 46),
    text_field("file_limit", cmdSetFileLimit, nullptr, 44),
    text_field("stack_limit", cmdSetStackLimit, nullptr, 45),
    text_field("job_cpu_limit", cmdSetJobCPULimit, nullptr, 148),
    text_field("wall_clock_limit", cmdSetWallClockLimit, nullptr, 169),
    {},
};
enum { LIMIT_COUNT = 13 };

// The step's field of each limit, in the table's order.
char** limit_slot(BuilderStep* s, int i)
{
    // The returned pointer leads into the step, not into this local array, so it stays good as
    // long as the step does. The index must be 0 to 12; it is not checked.
    char** slots[LIMIT_COUNT] = {&s->cpu_limit,     &s->data_limit,    &s->as_limit,     &s->nproc_limit,
                                 &s->memlock_limit, &s->locks_limit,   &s->nofile_limit, &s->core_limit,
                                 &s->rss_limit,     &s->file_limit,    &s->stack_limit,  &s->job_cpu_limit,
                                 &s->wall_clock_limit};
    return slots[i];
}

// Close is given the address of the window variable, not its value, because the variable is still
// null when the table is set up.
ActionItem lim_Actions[] = {
    {"Close", 0, tkClose, &limits_window, 105},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(21L), 49},
};

void name_done(char* text, int why)
{
    // Any other reason than 0 leaves the job name as it was.
    if (why == 0) cmdSetJobName(text);
}

void new_job_ok(Widget, XtPointer, XtPointer) { new_job(); }

ActionItem script_Actions[] = {
    {"Ok", 0, Build_Save_Script, nullptr, 135},
    {"Close", 0, tkClose, &script_window, 104},
    {"Get", 0, Build_Get_Script, nullptr, 136},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(137L), 49},
};

// The script window: its work area a row-column of the label and the
// scrolled text, over the action buttons.
void build_script_window()
{
    script_window = tkBuildShell("script", tkClose);
    // The pane is created unmanaged and managed last, so its layout is worked out once, with its
    // children in place. The sash of one pixel leaves the user next to nothing to drag.
    Widget pane = XtVaCreateWidget("pane", xmPanedWindowWidgetClass, script_window, XmNsashWidth, 1, XmNsashHeight,
                                   1, nullptr);
    Widget work = XtVaCreateWidget("work_area", xmRowColumnWidgetClass, pane, nullptr);
    XtVaCreateManagedWidget("label", xmLabelWidgetClass, work, nullptr);
    Arg a[4];
    int n = 0;
    XtSetArg(a[n], XmNrows, 20); n++;
    XtSetArg(a[n], XmNcolumns, 80); n++;
    XtSetArg(a[n], XmNeditable, True); n++;
    XtSetArg(a[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
    // XmCreateScrolledText returns the text widget itself, which sits inside a scrolled window it
    // also creates. That is what script_text must hold for the later reads and writes.
    script_text = XmCreateScrolledText(work, const_cast<char*>("text_w"), a, n);
    XtAddCallback(script_text, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(137L));
    XtManageChild(script_text);
    XtManageChild(work);
    tkCreate_Action_Area(pane, script_Actions, 4);
    XtManageChild(pane);
}

}  // namespace

void BuildName(Widget, XtPointer, XtPointer)
{
    // The job name is read from the first step whatever step is shown, and the fields are stored
    // beforehand so the prompt works on an up-to-date job.
    press_enter();
    tkPrompt(job_build_window, 133, First_Proc ? First_Proc->job_name : nullptr, name_done, nullptr, nullptr,
             title_text(48, "Set Job Name"), 134);
}

void BuildNum(Widget, XtPointer, XtPointer)
{
    char* text = format_line(title_text(26, "Currently displaying Step # %1$d"), Step_Num);
    tkInformationDialogue(job_build_window, "num_step", title_text(102, "Information"), text, nullptr, nullptr,
                          140);
    std::free(text);
}

char** view_job_lines()
{
    const std::string path = console_private_name("xvorax_", ".view");
    if (path.empty()) {
        log_msg(306, "2539-123 Unable to create a temporary file.\n");
        log_msg(226, "2539-147 Cannot View this job.\n");
        return nullptr;
    }
    char** lines = nullptr;
    // The job makes a round trip through a file, so the view shows the command file a save would
    // write rather than the fields. The private file is removed on success and on failure alike.
    // The caller releases the returned list with free_strings.
    if (cmdSaveJob(path.c_str(), 1)) {
        lines = cmdViewJob(path.c_str());
        if (!lines) log_msg(226, "2539-147 Cannot View this job.\n");
    } else {
        log_msg(226, "2539-147 Cannot View this job.\n");
    }
    unlink(path.c_str());
    return lines;
}

void BuildView(Widget, XtPointer, XtPointer)
{
    press_enter();
    char** lines = view_job_lines();
    if (!lines) return;
    tkStringsPopup(lines, title_text(93, "View the Entire Job"), 139);
    free_strings(lines);
}

int new_job()
{
    // The step list is reset first and the window's fields are emptied after it, so that no text
    // of the old job is left to be stored into the new one by the next press_enter.
    builder_new_job();
    Builder_Clear();
    return 0;
}

void BuildNewJob(Widget, XtPointer, XtPointer)
{
    tkWarningDialogue(job_build_window, "warning", title_text(101, "Attention"),
                      title_text(32, "The current job will not be automatically saved. Continue?"), new_job_ok,
                      nullptr, nullptr, nullptr, 155);
}

void BuildScript(Widget, XtPointer, XtPointer)
{
    if (!script_window) build_script_window();
    std::string all;
    if (First_Proc)
        for (char** p = First_Proc->script; p && *p; p++) all += *p;
    // The list entries are joined as they stand, with no separator added: "a\n" and "b\n" give
    // "a\nb\n". When the first step has no script the window keeps its text, so typing not yet
    // stored survives closing and reopening.
    if (First_Proc && First_Proc->script) XmTextSetString(script_text, const_cast<char*>(all.c_str()));
    tkRaise(nullptr, &script_window, nullptr);
}

void store_script(const char* text)
{
    if (!text || !*text || !First_Proc) return;
    // The new list is made before the old one is freed, so text that yields no list leaves the
    // present script untouched. Empty text is turned away above and therefore cannot be used to
    // remove a script.
    char** lines = cmdReadScriptFile(nullptr, text, static_cast<int>(std::strlen(text)));
    if (!lines) return;
    if (First_Proc->script) {
        free_strings(First_Proc->script);
        log_msg(111, "Current job script has been changed.\n");
    } else {
        log_msg(112, "Job script has been created.\n");
    }
    First_Proc->script = lines;
}

void Build_Save_Script(Widget, XtPointer, XtPointer)
{
    if (!script_text) return;
    char* text = XmTextGetString(script_text);
    store_script(text);
    XtFree(text);
}

void Build_Get_Script(Widget, XtPointer, XtPointer)
{
    tkPrompt(script_window, 138, nullptr, read_file, nullptr, nullptr, title_text(50, "Get Script File"), 80);
}

void script_clear()
{
    // Empties the window's text only; the script held by the first step stays.
    if (script_text) XmTextSetString(script_text, const_cast<char*>(""));
}

std::string proposed_save_name(const char* executable)
{
    // The file last used wins over the executable: with no such file, "a.out" proposes
    // "a.out.cmd".
    if (keep_fileid && *keep_fileid) return keep_fileid;
    if (executable && *executable) return std::string(executable) + ".cmd";
    return "";
}

void Build_Dialogue_Save(Widget, XtPointer, XtPointer)
{
    // The executable is read straight from its field, so the proposal follows what is typed there
    // at this moment. The proposed name is a copy, which lets the widget's text be freed before
    // the prompt opens.
    char* exe = BuildExecutable && BuildExecutable->widget ? XmTextFieldGetString(BuildExecutable->widget) : nullptr;
    const std::string name = proposed_save_name(exe);
    XtFree(exe);
    press_enter();
    tkFsbPrompt(job_build_window, 78, name.c_str(), check_for_file, nullptr, nullptr, title_text(46, "Save"), 90);
}

void Build_Limits(Widget, XtPointer, XtPointer)
{
    // The first call only builds the dialog; a later one raises it. BuildJob makes that first call
    // itself while setting up the main window, so the user's first press of Limits already finds
    // the dialog there.
    if (limits_window) {
        tkRaise(nullptr, &limits_window, nullptr);
        return;
    }
    if (!job_build_window) return;
    limits_window = tkBuildShell("limits", tkClose);
    Widget work = tkCreate_Custom_Dialogue(limits_window, "limits", lim_Actions, 2, 0);
    Widget anchor = work;
    // Each field is placed against the parent of the previous input, the container that holds its
    // label and text, which stacks the thirteen rows.
    for (int i = 0; i < LIMIT_COUNT; i++) anchor = XtParent(Create_Field(work, &Limits[i], anchor, 1, 1));
    XtManageChild(work);
    builder_dialogs_attach();
}

void limits_commit()
{
    // Every limit goes through the same setter that its Enter key would call, with the setter
    // taken from the row's client data. Rows without a widget are skipped, as the dialog may not
    // be built yet.
    for (int i = 0; i < LIMIT_COUNT; i++)
        if (Limits[i].widget) Build_Get_String(Limits[i].widget, Limits[i].client_data, nullptr);
}

void limits_clear()
{
    // Works on the widgets alone and calls no setter, so the step's limits are unchanged until the
    // empty text is committed.
    for (int i = 0; i < LIMIT_COUNT; i++)
        if (Limits[i].widget) XmTextFieldSetString(Limits[i].widget, const_cast<char*>(""));
}

void limits_show()
{
    if (!BuilderProcs) return;
    for (int i = 0; i < LIMIT_COUNT; i++) {
        // A limit that is not set is null in the step and shows as an empty field, which also
        // wipes the value of the step shown before.
        const char* v = *limit_slot(BuilderProcs, i);
        if (Limits[i].widget) XmTextFieldSetString(Limits[i].widget, const_cast<char*>(v ? v : ""));
    }
}
