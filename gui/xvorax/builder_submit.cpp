// Submitting jobs from the builder and from "Submit a Job".
#include "builder_submit.h"

#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <limits.h>
#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_data.h"
#include "builder_setters.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "config_facts.h"
#include "console_startup.h"
#include "console_temp.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "job_actions.h"
#include "kwapi/process/shell_quote.h"
#include "main_window.h"
#include "cluster_dialog.h"
#include "runners.h"

// Turns a job command file into a kwsubmit command line and runs it as a child, counting the
// submissions still running. The builder's path writes the current job to a private file that is
// removed once the child ends, while the file selection path submits a file of the user's and
// leaves it in place. Both meet in cmdSubmit, which hands a heap record to the child's end hook;
// that hook lowers the count, refreshes the job list when nothing is pending, and frees the
// record. The selection window is built on first use and hidden, not destroyed, between uses.
int cmd_Pending_Submits = 0;
char* submit_cluster = nullptr;
void (*submit_refresh)() = [] { JobRefresh(); };
Widget job_submit_window = nullptr;
Widget job_submit = nullptr;

namespace {

const char* Default_File_Mask = "*.cmd";

// Lives from cmdSubmit until the end hook runs, which frees both the path and the record; if the
// child never starts, cmdSubmit frees them itself. The path is a separate copy because the
// caller's string may be gone long before the child ends.
struct SubmitDone {
    DoneHook hook;
    char* path;
};

void cmdSubmit_Refresh(XtPointer client, XtIntervalId*)
{
    auto* done = static_cast<SubmitDone*>(client);
    // With two submissions pending, the first end takes the count from 2 to 1 and refreshes
    // nothing; the second takes it to 0 and refreshes once. The reset to 0 keeps the count from
    // staying negative.
    if (--cmd_Pending_Submits <= 0) {
        cmd_Pending_Submits = 0;
        submit_refresh();
    }
    std::free(done->path);
    delete done;
}

void cmdSubmit_Cleanup(XtPointer client, XtIntervalId* id)
{
    auto* done = static_cast<SubmitDone*>(client);
    // The unlink has to come first, since cmdSubmit_Refresh frees the path and the record. It
    // waits for the end of the child because kwsubmit reads the file while it runs.
    unlink(done->path);
    cmdSubmit_Refresh(client, id);
}

}  // namespace

void bldReallySubmit(Widget, XtPointer path, XtPointer)
{
    // cmdSubmit takes its own copy of the path, so this one can be freed at once, whether or not
    // the child started.
    cmdSubmit(static_cast<char*>(path), 1, 1);
    std::free(path);
}

std::string submit_command(const char* path, int temporary)
{
    // Only a user's file goes to the chosen cluster; a job from the builder gets no -X even when
    // submit_cluster is set. With submit_cluster "c2" and the path /u/a.cmd the line is kwsubmit
    // -X c2 /u/a.cmd, both words quoted, and with temporary set it is kwsubmit /u/a.cmd.
    if (!temporary && submit_cluster && *submit_cluster)
        return "kwsubmit -X " + shell_quote(submit_cluster) + " " + shell_quote(path);
    return "kwsubmit " + shell_quote(path);
}

bool cmdSubmit(const char* path, int quiet, int temporary)
{
    if (!quiet) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 99, "Submitting %1$s\n", path);
    const std::string line = submit_command(path, temporary);
    auto* done = new SubmitDone;
    done->hook.proc = temporary ? cmdSubmit_Cleanup : cmdSubmit_Refresh;
    done->hook.arg = nullptr;
    done->path = xl_strdup(path);
    // The record is the hook's client data: the hook is its first member.
    cmd_Pending_Submits++;
    // The count is raised before the start, so a hook always finds its own submission counted.
    // After a successful start the record belongs to the hook and must not be touched here.
    if (tkSystem(line.c_str(), &done->hook)) return true;
    // A child that never started never ends: its submission is undone.
    cmd_Pending_Submits--;
    if (temporary) unlink(path);
    std::free(done->path);
    delete done;
    return false;
}

void cmdBuildJob()
{
    // The process number keeps the names of two running consoles apart: process 4321 asks for a
    // name with the prefix "CON4321." and the suffix ".cmd".
    const std::string name = console_private_name(("CON" + std::to_string(getpid()) + ".").c_str(), ".cmd");
    if (name.empty()) return;
    if (!cmdSaveJob(name.c_str(), 1)) return;
    // The flag is cleared before the question is shown, so errors already reported to the user do
    // not count against a later submission. Control returns at once; the file then waits on disk
    // until one of the two answers submits or removes it.
    if (found_errors) {
        found_errors = 0;
        // One copy of the name, freed by whichever answer comes.
        char* copy = xl_strdup(name.c_str());
        tkQuestionDialogue(job_build_window, "verify", title_text(63, "Continue Submit"),
                           title_text(37, "Errors occurred during creation of cmd file.  Continue submit with "
                                          "errors?"),
                           bldReallySubmit, copy,
                           [](Widget, XtPointer p, XtPointer) {
                               // No: nothing is submitted, and the copy goes.
                               unlink(static_cast<char*>(p));
                               std::free(p);
                           },
                           copy);
        return;
    }
    cmdSubmit(name.c_str(), 1, 1);
}

void Build_Dialogue_Submit(Widget, XtPointer, XtPointer)
{
    // Text still sitting in the window's fields must reach the step before the job is written, or
    // the submitted file would miss the latest typing.
    press_enter();
    cmdBuildJob();
}

void build_chdir(const char* path)
{
    // dirname may change the string it is given, hence the copy. "/u/jobs/a.cmd" gives "/u/jobs"
    // and moves there; "a.cmd", an empty or a null path gives "." and changes nothing. The move
    // holds for the whole console, and children started later inherit it. A failed move is only
    // logged.
    std::string copy = path ? path : "";
    std::string dir = dirname(&copy[0]);
    if (dir == ".") return;
    xvorax_dprintf(XD_FULLDEBUG, 0, "Changing directories to %s\n", dir.c_str());
    if (chdir(dir.c_str()) != 0) xvorax_dprintf(XD_FULLDEBUG, 0, "chdir %s: errno = %d\n", dir.c_str(), errno);
}

namespace {

std::string box_text(Widget box, int child)
{
    Widget t = XmFileSelectionBoxGetChild(box, static_cast<unsigned char>(child));
    // Motif allocates the text, so it is copied into the string and released with XtFree, which
    // accepts null. A missing child widget gives an empty string.
    char* s = t ? XmTextGetString(t) : nullptr;
    std::string out = s ? s : "";
    XtFree(s);
    return out;
}

void build_submit(Widget, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmFileSelectionBoxCallbackStruct*>(call);
    std::string file;
    // The value in the callback is preferred; the text field is read only when the callback brings
    // none. An empty name submits nothing.
    if (cb && cb->value) {
        char* s = static_cast<char*>(
            XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
        file = s ? s : "";
        XtFree(s);
    } else {
        file = box_text(job_submit, XmDIALOG_TEXT);
    }
    if (file.empty()) return;
    build_chdir(file.c_str());
    cmdSubmit(file.c_str(), 0, 0);
}

void run_in_background(const char* command, const std::string& file, bool with_file)
{
    // The folder is changed first, so the editor or shell starts where the file lies. The closing
    // "&" lets the command outlive the shell that starts it, and the null hook means its end is
    // not followed. For the shell button the file serves only to find the folder.
    build_chdir(file.c_str());
    std::string line = std::string(command) + (with_file ? " " + shell_quote(file) : "") + " &";
    tkSystem(line.c_str(), nullptr);
}

void build_submit_edit(Widget, XtPointer, XtPointer)
{
    run_in_background(app_data.editCommand ? app_data.editCommand : "xterm -e vi", box_text(job_submit, XmDIALOG_TEXT),
                      true);
}

void build_submit_shell(Widget, XtPointer, XtPointer)
{
    run_in_background(app_data.shellCommand ? app_data.shellCommand : "xterm", box_text(job_submit, XmDIALOG_TEXT),
                      false);
}

void popdown_submit(Widget, XtPointer, XtPointer)
{
    if (job_submit_window) XtPopdown(job_submit_window);
}

}  // namespace

void BuildSubmit(Widget, XtPointer, XtPointer)
{
    // The widgets, the starting mask and the cluster are settled once, on the first call; later
    // calls only show the window again.
    if (!job_submit_window) {
        char dir[PATH_MAX];
        std::string pattern = Default_File_Mask;
        if (getcwd(dir, sizeof dir)) {
            if (char* real = get_real_cwd(dir, this_user.name)) {
                pattern = std::string(real) + "/" + Default_File_Mask;
                std::free(real);
            }
        }
        job_submit_window = tkBuildShell("submit", popdown_submit);
        XmString mask = XmStringCreateLocalized(const_cast<char*>(pattern.c_str()));
        job_submit = XtVaCreateWidget("submit", xmFileSelectionBoxWidgetClass, job_submit_window, XmNdirMask, mask,
                                      nullptr);
        XmStringFree(mask);
        Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, job_submit, XmNfractionBase, 100, nullptr);
        // With a local cluster there are three buttons, at 0 to 32, 34 to 65 and 67 to 100
        // percent; without one Edit and Shell share the row, at 0 to 48 and 52 to 100.
        const bool cluster = config_info.local_cluster && *config_info.local_cluster;
        Widget edit = XtVaCreateManagedWidget("Edit", xmPushButtonWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                              XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 0,
                                              XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition,
                                              cluster ? 32 : 48, nullptr);
        Widget shell = XtVaCreateManagedWidget("Shell", xmPushButtonWidgetClass, form, XmNtopAttachment,
                                               XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition,
                                               cluster ? 34 : 52, XmNrightAttachment, XmATTACH_POSITION,
                                               XmNrightPosition, cluster ? 65 : 100, nullptr);
        XtAddCallback(edit, XmNactivateCallback, build_submit_edit, nullptr);
        XtAddCallback(edit, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(64L));
        XtAddCallback(shell, XmNactivateCallback, build_submit_shell, nullptr);
        XtAddCallback(shell, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(81L));
        if (cluster) {
            Widget change = XtVaCreateManagedWidget("Change_Cluster", xmPushButtonWidgetClass, form,
                                                    XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                                    XmATTACH_POSITION, XmNleftPosition, 67, XmNrightAttachment,
                                                    XmATTACH_POSITION, XmNrightPosition, 100, nullptr);
            XtAddCallback(change, XmNactivateCallback, build_submit_cluster, nullptr);
            XtAddCallback(change, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(278L));
        }
        XtAddCallback(job_submit, XmNokCallback, build_submit, nullptr);
        XtAddCallback(job_submit, XmNcancelCallback, popdown_submit, nullptr);
        XtAddCallback(job_submit, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(7L));
        XtManageChild(job_submit);
        if (app_data.XCluster) {
            submit_cluster = xl_strdup(app_data.XCluster);
            char* title = format_line(title_text(151, "Submit a job to %1$s "), app_data.XCluster);
            XtVaSetValues(job_submit_window, XmNtitle, title, nullptr);
            std::free(title);
        }
    }
    XtPopup(job_submit_window, XtGrabNone);
    // XtPopup does nothing to the stacking of a shell that is already up, so the window is also
    // raised here.
    XMapRaised(XtDisplay(job_submit_window), XtWindow(job_submit_window));
}
