// The builder's cluster selection and cluster file lists.
#include "cluster_dialog.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "builder_dialogs.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_submit.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"

// Lets the user choose target clusters and edit a step's lists of files copied between the local
// and the remote side. The selection dialog is built anew for both of its uses, and its Ok
// callback turns the toggles into one text that goes to the first step or to submit_cluster. A
// file list is kept in the step as "local,remote" strings, with entry 0 mirrored in the main
// form's field. Opening a list window takes that field in first and then fills the rows; Close
// writes the rows back. Capacities and windows are shared by the steps, so the arrays must grow
// together.
Widget cluster_select_window = nullptr;
Widget cluster_select_ckbox[11] = {};
Widget clinfile_window = nullptr;
Widget cloutfile_window = nullptr;

namespace {

// One of the two lists: its step fields, capacity, window and texts.
struct FileList {
    // Pointers to members, so one function can work on either list of whichever step it is given.
    int BuilderStep::*count;
    char** BuilderStep::*files;
    // Points to the capacity shared by the steps; it is not the number of entries in use, which is
    // the step's count.
    int* slots;
    Widget* window;
    const char* name;
    const char* field;   // the builder's main field
    int help;
    const char* left_label;
    const char* right_label;
};

// Input and output differ just in the data of these two records; the functions below take one as a
// parameter instead of being written twice.
const FileList kIn = {&BuilderStep::cluster_input_count, &BuilderStep::cluster_input_files, &cluster_infile_slots,
                      &clinfile_window, "clinfile", "ClusterInput", 269, "Copy from local file                ",
                      "... to remote file"};
const FileList kOut = {&BuilderStep::cluster_output_count, &BuilderStep::cluster_output_files,
                       &cluster_outfile_slots, &cloutfile_window, "cloutfile", "ClusterOutput", 268,
                       "Copy to local file                  ", "... from remote file"};

char* dup(const char* t) { return xl_strdup(t ? t : ""); }

// Every step's array grows to n entries (new ones empty).
void grow_slots(const FileList& l, int n)
{
    // Capacities do not shrink. A step without an array is skipped here, because entries() later
    // allocates its array at the capacity then in force.
    if (n <= *l.slots) return;
    for (BuilderStep* s = First_Proc; s; s = s->next) {
        char** a = s->*l.files;
        if (!a) continue;
        a = static_cast<char**>(std::realloc(a, sizeof(char*) * n));
        // realloc leaves the new tail undefined, and the other functions free or test these slots,
        // so they must start as null.
        for (int i = *l.slots; i < n; i++) a[i] = nullptr;
        s->*l.files = a;
    }
    *l.slots = n;
}

char** entries(BuilderStep* s, const FileList& l)
{
    // The first use of a list sets its capacity to 10. The array itself is allocated per step on
    // demand, zeroed, so unused slots can be passed to free.
    if (*l.slots < 1) grow_slots(l, 10);
    if (!(s->*l.files)) s->*l.files = static_cast<char**>(std::calloc(*l.slots, sizeof(char*)));
    return s->*l.files;
}

Widget main_field(const FileList& l)
{
    // The table of main fields ends with an entry whose label is null.
    for (FieldSpec* f = Basic_Job_Information; f->label; f++)
        if (std::strcmp(f->label, l.field) == 0) return f->widget;
    return nullptr;
}

void show_main(const FileList& l, const char* text)
{
    Widget w = main_field(l);
    if (w) XmTextFieldSetString(w, const_cast<char*>(text ? text : ""));
}

Widget row_field(Widget window, char side, int row)
{
    char name[32];
    // The leading "*" is a loose binding: the field is found at whatever depth it sits below the
    // window. Row 3 of the left side is looked up as "*l3", the name build_add_cluster_row gave
    // it.
    std::snprintf(name, sizeof name, "*%c%d", side, row);
    return window ? XtNameToWidget(window, name) : nullptr;
}

Widget column(Widget window, const char* name)
{
    char path[32];
    std::snprintf(path, sizeof path, "*%s", name);
    return window ? XtNameToWidget(window, path) : nullptr;
}

int children(Widget w)
{
    // For a column the count includes the heading label, so it is one more than the number of file
    // rows. A null widget counts as 0.
    Cardinal n = 0;
    if (w) XtVaGetValues(w, XmNnumChildren, &n, nullptr);
    return static_cast<int>(n);
}

void empty_rows(Widget window, int from, int to)
{
    // Both ends are included; a range with from above to does nothing, and rows that do not exist
    // are passed over.
    for (int r = from; r <= to; r++)
        for (char side : {'l', 'r'}) {
            Widget f = row_field(window, side, r);
            if (f) XmTextFieldSetString(f, const_cast<char*>(""));
        }
}

// A single space counts as no entry too, the same as null or an empty text.
bool removed(const char* text) { return !text || !*text || std::strcmp(text, " ") == 0; }

// A text with a line break or another control character is refused as
// every setter refuses it (the entries unchanged, found_errors set).
bool acceptable(const char* text, const char* field)
{
    // The check runs on a throwaway pointer, so a refused text cannot disturb the stored entry.
    char* probe = nullptr;
    if (!set_string(&probe, text, field)) return false;
    std::free(probe);
    return true;
}

// Sets entry 0 from the main field. A blank text removes the entry: the later ones move down by
// one and the new first one appears in the main field. With entries A, B, C and a blank text the
// list becomes B, C and the count goes from 3 to 2.
void set_main(BuilderStep* s, const FileList& l, const char* text)
{
    if (!acceptable(text, l.field)) return;
    char** a = entries(s, l);
    std::free(a[0]);
    a[0] = dup(text);
    // An empty list is counted as 1 first, so that a blank text brings it back to 0 below instead
    // of to -1.
    if (s->*l.count == 0) s->*l.count = 1;
    if (*l.window) build_set_cluster_file(*l.window, 0, a[0]);
    if (!removed(text)) return;
    const int n = s->*l.count;
    if (n > 1 && a[1]) {
        show_main(l, a[1]);
        // The blank text just stored in entry 0 is freed before the shift overwrites its pointer.
        // The last slot is then cleared, since its string now belongs to the slot below it.
        std::free(a[0]);
        for (int i = 0; i + 1 < n; i++) a[i] = a[i + 1];
        a[n - 1] = nullptr;
        // Rows from 2 on are blanked because their entries have moved; open_list writes the
        // remaining entries into the rows afterwards.
        if (*l.window) empty_rows(*l.window, 2, children(column(*l.window, "lrowcolumn")) - 1);
    }
    s->*l.count = n - 1;
}

// Appends one line read back from a file. The first one goes through set_main, which checks the
// text and handles a blank one; later ones are put behind the existing entries.
void restore(BuilderStep* s, const FileList& l, const char* value)
{
    if (s->*l.count == 0) {
        set_main(s, l, value);
        return;
    }
    char** a = entries(s, l);
    if (s->*l.count >= *l.slots) {
        // A full array grows by 5, for example from 10 to 15. The array pointer must be fetched
        // again, because realloc may have moved it.
        grow_slots(l, *l.slots + 5);
        a = s->*l.files;
    }
    if (*l.window && s == First_Proc) build_set_cluster_file(*l.window, s->*l.count, value);
    std::free(a[s->*l.count]);
    a[s->*l.count] = dup(value);
    s->*l.count += 1;
}

// Rebuilds the current step's list from the window's rows. Blank rows are skipped and the filled
// ones close up, so rows 1 and 3 become entries 0 and 1. A refused or half-filled row stops the
// saving: the entries from the rows before it stay, and older ones behind them are dropped.
bool save_rows(const FileList& l, const char* const* local, const char* const* remote, int rows)
{
    BuilderStep* s = BuilderProcs;
    entries(s, l);
    // The growth comes before the array pointer is taken, since it may move the array.
    grow_slots(l, rows + 1);
    char** a = s->*l.files;
    // The old count is kept because the count itself restarts at 0 and then serves as the write
    // position. With 4 old entries and 2 new ones, drop_rest frees slots 2 and 3.
    const int before = s->*l.count;
    s->*l.count = 0;
    // Entries of an earlier, longer list go.
    auto drop_rest = [&] {
        for (int i = s->*l.count; i < before; i++) {
            std::free(a[i]);
            a[i] = nullptr;
        }
    };
    for (int r = 0; r < rows; r++) {
        const bool has_l = local[r] && *local[r], has_r = remote[r] && *remote[r];
        if (!has_l && !has_r) continue;
        if (!acceptable(local[r], l.field) || !acceptable(remote[r], l.field)) {
            drop_rest();
            return false;
        }
        // One side alone is an error, since an entry needs both paths; a row with neither was
        // skipped above.
        if (has_l != has_r) {
            dialog_error(*l.window, l.help, 314,
                         "2539-128 Full path names for both local and remote files must be specified for Cluster "
                         "input file or Cluster output file.");
            drop_rest();
            return false;
        }
        std::string entry = std::string(local[r]) + "," + remote[r];
        std::free(a[s->*l.count]);
        a[s->*l.count] = xl_strdup(entry.c_str());
        s->*l.count += 1;
    }
    drop_rest();
    return true;
}

// Packs the panel number into the callback's client data; going through long matches the pointer's
// width.
XtPointer help(int n) { return reinterpret_cast<XtPointer>(static_cast<long>(n)); }

void popdown(Widget w, XtPointer, XtPointer)
{
    // The widget is usually a button inside the dialog, so the walk goes up to the enclosing
    // shell. The shell is popped down and not destroyed, which lets a list window be shown again
    // later.
    Widget shell = w;
    while (shell && !XtIsShell(shell)) shell = XtParent(shell);
    if (shell) XtPopdown(shell);
}

// Close is the button that saves; Cancel merely hides the window and leaves the step's entries
// alone.
ActionItem clin_Actions[] = {
    {"Close", 0, Build_Save_ClusterIn, nullptr, 105},
    {"Add_Row", 0, Build_Add_ClusterIn, nullptr, 269},
    {"Cancel", 0, popdown, nullptr, 106},
    {"Help", 0, tkHelp, help(269), 269},
};
ActionItem clout_Actions[] = {
    {"Close", 0, Build_Save_ClusterOut, nullptr, 105},
    {"Add_Row", 0, Build_Add_ClusterOut, nullptr, 268},
    {"Cancel", 0, popdown, nullptr, 106},
    {"Help", 0, tkHelp, help(268), 268},
};

void add_help(Widget w, int panel) { XtAddCallback(w, XmNhelpCallback, tkHelp, help(panel)); }

// Shows the list window of the current step, building it on first use. The main field is stored as
// entry 0 before anything else, so text typed there but not yet stored shows up in row 1.
void open_list(const FileList& l, ActionItem* actions)
{
    if (!job_build_window) return;
    BuilderStep* s = BuilderProcs;
    char* text = main_field(l) ? XmTextFieldGetString(main_field(l)) : nullptr;
    set_main(s, l, text ? text : "");
    XtFree(text);
    if (!*l.window) {
        // There are at least as many rows as slots, and more when the step already holds more
        // entries than that.
        int rows = s->*l.count > *l.slots ? s->*l.count : *l.slots;
        if (s->*l.count > *l.slots) grow_slots(l, s->*l.count + 1);
        *l.window = tkBuildShell(l.name, popdown);
        Widget work = tkCreate_Scrolled_Dialogue(*l.window, l.name, actions, 4, 0);
        Widget form = XtVaCreateWidget("work_area", xmFormWidgetClass, work, nullptr);
        add_help(form, l.help);
        Widget left = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, form, XmNtopAttachment,
                                              XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                              XmATTACH_POSITION, XmNrightPosition, 50, nullptr);
        Widget right = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, form, XmNtopAttachment,
                                               XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION,
                                               XmNleftPosition, 50, XmNrightAttachment, XmATTACH_FORM, nullptr);
        add_help(left, l.help);
        add_help(right, l.help);
        XmString ls = XmStringCreateLocalized(const_cast<char*>(l.left_label));
        XmString rs = XmStringCreateLocalized(const_cast<char*>(l.right_label));
        // The headings must be created before the rows: they are child 0 of their columns, which
        // makes row r child r. add_row, save_list and cluster_rows count on this.
        add_help(XtVaCreateManagedWidget("llabel", xmLabelGadgetClass, left, XmNlabelString, ls, nullptr), l.help);
        add_help(XtVaCreateManagedWidget("rlabel", xmLabelGadgetClass, right, XmNlabelString, rs, nullptr), l.help);
        XmStringFree(ls);
        XmStringFree(rs);
        for (int r = 1; r <= rows; r++) build_add_cluster_row(r, left, right);
        XtManageChild(form);
        XtManageChild(work);
        builder_dialogs_attach();
    }
    // Runs at each opening, also for a window built earlier, because the current step or its
    // entries may have changed. Entry i goes to row i + 1.
    for (int i = 0; i < s->*l.count; i++) build_set_cluster_file(*l.window, i, (s->*l.files)[i]);
    XtPopup(*l.window, XtGrabNone);
    if (XtIsRealized(*l.window)) XRaiseWindow(XtDisplay(*l.window), XtWindow(*l.window));
}

void add_row(const FileList& l)
{
    Widget left = column(*l.window, "lrowcolumn"), right = column(*l.window, "rrowcolumn");
    // The child count including the heading is the next row number: 10 rows make 11 children, and
    // the new row is 11.
    if (left && right) build_add_cluster_row(children(left), left, right);
}

void save_list(const FileList& l)
{
    Widget window = *l.window;
    const int n = children(column(window, "lrowcolumn"));
    // With no window, or a column holding just its heading, there are no rows to save.
    if (n <= 1) {
        if (window) XtPopdown(window);
        return;
    }
    // These strings own the texts; lp and rp merely point into them, so the vectors must not be
    // resized before save_rows is done.
    std::vector<std::string> left(n), right(n);
    std::vector<const char*> lp(n), rp(n);
    for (int r = 1; r < n; r++) {
        for (char side : {'l', 'r'}) {
            Widget f = row_field(window, side, r);
            char* t = f ? XmTextFieldGetString(f) : nullptr;
            (side == 'l' ? left : right)[r - 1] = t ? t : "";
            XtFree(t);
        }
        lp[r - 1] = left[r - 1].c_str();
        rp[r - 1] = right[r - 1].c_str();
    }
    // On an error the window stays up with its rows as typed, so the user can correct them.
    if (!save_rows(l, lp.data(), rp.data(), n - 1)) return;
    BuilderStep* s = BuilderProcs;
    // Row n - 1 is the last one, because n includes the heading. Gaps between saved rows need no
    // closing here, since open_list refills the rows from the entries.
    empty_rows(window, s->*l.count + 1, n - 1);
    show_main(l, s->*l.count > 0 ? (s->*l.files)[0] : "");
    XtPopdown(window);
}

// The selection dialog.
ActionItem cluster_bld_Actions[] = {
    {"Ok", 0, bld_cluster_select_cb, nullptr, 265},
    {"Cancel", 0, popdown, nullptr, 106},
    {"Help", 0, tkHelp, help(265), 265},
};
ActionItem cluster_submit_Actions[] = {
    {"Ok", 0, cluster_select_cb, nullptr, 265},
    {"Cancel", 0, popdown, nullptr, 106},
    {"Help", 0, tkHelp, help(265), 265},
};

// At most 10 clusters are offered, plus the "any" toggle, which keeps the count within the 11
// elements of cluster_select_ckbox: 3 clusters give 4 toggles, 25 give 11.
int toggle_count() { return (config_info.cluster_count < 10 ? config_info.cluster_count : 10) + 1; }

// The dialog's selection, then the dialog destroyed.
std::string take_selection()
{
    bool on[11] = {};
    const int n = toggle_count();
    // The states are read before the dialog goes, because the toggles are destroyed with it.
    for (int i = 0; i < n; i++) on[i] = cluster_select_ckbox[i] && XmToggleButtonGetState(cluster_select_ckbox[i]);
    if (cluster_select_window) XtDestroyWidget(cluster_select_window);
    cluster_select_window = nullptr;
    for (Widget& w : cluster_select_ckbox) w = nullptr;
    return compose_cluster_selection(on, n);
}

// Changes no text itself; the callers set the label or title first. The shell ends up shown and on
// top, even if it was popped down before.
void relabel(Widget shell)
{
    if (!shell) return;
    XtPopdown(shell);
    XtPopup(shell, XtGrabNone);
    if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

bool is_any(const char* s) { return s && strcasecmp(s, "any") == 0; }

}  // namespace

std::string compose_cluster_selection(const bool* on, int count)
{
    // The last toggle is "any" and overrides the others. Otherwise the names are joined with a
    // space after each: with clusters a, b, c and the first and third on, the result is "a c ".
    // Nothing chosen gives an empty text.
    if (count > 0 && on[count - 1]) return "any";
    std::string sel;
    for (int i = 0; i + 1 < count; i++)
        if (on[i] && config_info.cluster_names && config_info.cluster_names[i])
            sel += std::string(config_info.cluster_names[i]) + " ";
    return sel;
}

namespace {

// The text of a selection: "any" (case ignored), another non-empty text
// in its format, or none.
std::string by_selection(const char* selection, int any, const char* any_text, int some, const char* some_text,
                         int none, const char* none_text)
{
    if (is_any(selection)) return title_text(any, any_text);
    if (!selection || !*selection) return title_text(none, none_text);
    // format_line returns a heap string, so it is copied into the result and freed.
    char* t = format_line(title_text(some, some_text), selection);
    std::string r = t;
    std::free(t);
    return r;
}

}  // namespace

std::string submit_button_label(const char* selection)
{
    return by_selection(selection, 155, "Submit to any cluster", 156, "Submit to\n%1$s ", 87, "Submit");
}

std::string submit_window_title(const char* selection)
{
    return by_selection(selection, 152, "Submit a job to any cluster", 151, "Submit a job to %1$s ", 153,
                        "Submit a job");
}

void bldClusterSelect(Widget parent, ActionItem* actions, int n)
{
    if (!parent) return;
    // Both uses share one dialog. One that Cancel merely popped down is still there and goes
    // before a new one fills cluster_select_ckbox.
    if (cluster_select_window) XtDestroyWidget(cluster_select_window);
    cluster_select_window = XtVaCreatePopupShell("launch", topLevelShellWidgetClass, parent, XmNtitle,
                                                 title_text(157, "Select cluster"), nullptr);
    Widget work = tkCreate_Custom_Dialogue(cluster_select_window, "cluster_select", actions, n, 0);
    add_help(work, 265);
    Widget frame = XtVaCreateManagedWidget("cluster_select_frame", xmFrameWidgetClass, work, nullptr);
    Widget inner = XtVaCreateManagedWidget("cluster_select_inner", xmRowColumnWidgetClass, frame, nullptr);
    XmString label = XmStringCreateLocalized(const_cast<char*>(title_text(158, "Select one or more clusters or any")));
    XtVaCreateManagedWidget("cluster_select_label", xmLabelWidgetClass, inner, XmNlabelString, label, nullptr);
    XmStringFree(label);
    Widget box = XmCreateSimpleCheckBox(inner, const_cast<char*>("cluster_select_box"), nullptr, 0);
    const int count = toggle_count();
    for (int i = 0; i < count; i++) {
        // The toggles follow the order of cluster_names with "any" last, the order
        // compose_cluster_selection reads them in.
        const char* name = i + 1 < count ? config_info.cluster_names[i] : "any";
        cluster_select_ckbox[i] = XtVaCreateManagedWidget(name, xmToggleButtonWidgetClass, box, XmNset, False,
                                                          nullptr);
    }
    XtManageChild(box);
    XtManageChild(work);
    center_me(parent, cluster_select_window);
    XtPopup(cluster_select_window, XtGrabNone);
}

void BuildCluster(Widget, XtPointer, XtPointer) { bldClusterSelect(job_build_window, cluster_bld_Actions, 3); }

void build_submit_cluster(Widget w, XtPointer, XtPointer)
{
    // The same dialog as BuildCluster, but placed over the shell of the button pressed and with an
    // Ok that leads to bldSubmitCluster instead of cmdSetCluster.
    Widget shell = w;
    while (shell && !XtIsShell(shell)) shell = XtParent(shell);
    bldClusterSelect(shell, cluster_submit_Actions, 3);
}

void bld_cluster_select_cb(Widget, XtPointer, XtPointer) { cmdSetCluster(take_selection().c_str()); }

void cluster_select_cb(Widget, XtPointer, XtPointer) { bldSubmitCluster(take_selection().c_str()); }

void cmdSetCluster(const char* selection)
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 312, "Setting cluster list to %1$s\n",
                   selection ? selection : "");
    if (First_Proc) {
        // The list is kept on the first step alone, which is where job_file_text reads it. An
        // empty selection is stored as null, so no cluster_list line is written.
        std::free(First_Proc->cluster_list);
        First_Proc->cluster_list = selection && *selection ? xl_strdup(selection) : nullptr;
    }
    bldJobSubmitCluster(selection);
}

void bldJobSubmitCluster(const char* selection)
{
    Widget button = job_build_window ? XtNameToWidget(job_build_window, "*Submit") : nullptr;
    if (!button) return;
    // The label may have two lines, as in "Submit to" above the cluster names; XmStringCreateLtoR
    // turns the newline into a separator.
    XmString s = XmStringCreateLtoR(const_cast<char*>(submit_button_label(selection).c_str()),
                                    const_cast<char*>(XmFONTLIST_DEFAULT_TAG));
    XtVaSetValues(button, XmNlabelString, s, nullptr);
    XmStringFree(s);
    relabel(job_build_window);
}

void bldSubmitCluster(const char* selection)
{
    // The selection is kept even without a submit window. Unlike the step's list, an empty text is
    // stored as an empty string and not as null.
    std::free(submit_cluster);
    submit_cluster = selection ? xl_strdup(selection) : nullptr;
    Widget shell = job_submit_window;
    if (!shell) return;
    XtVaSetValues(shell, XmNtitle, submit_window_title(selection).c_str(), nullptr);
    relabel(shell);
}

void cmdSetClusterIn(const char* text) { set_main(BuilderProcs, kIn, text); }
void cmdSetClusterOut(const char* text) { set_main(BuilderProcs, kOut, text); }

void cluster_file_restore(BuilderStep* s, bool output, const char* value)
{
    restore(s, output ? kOut : kIn, value);
}

void Build_Cluster_Input(Widget, XtPointer, XtPointer) { open_list(kIn, clin_Actions); }
void Build_Cluster_Output(Widget, XtPointer, XtPointer) { open_list(kOut, clout_Actions); }
void Build_Add_ClusterIn(Widget, XtPointer, XtPointer) { add_row(kIn); }
void Build_Add_ClusterOut(Widget, XtPointer, XtPointer) { add_row(kOut); }
void Build_Save_ClusterIn(Widget, XtPointer, XtPointer) { save_list(kIn); }
void Build_Save_ClusterOut(Widget, XtPointer, XtPointer) { save_list(kOut); }

bool cluster_rows_save(bool output, const char* const* local, const char* const* remote, int rows)
{
    return save_rows(output ? kOut : kIn, local, remote, rows);
}

void build_add_cluster_row(int row, Widget left, Widget right)
{
    char name[16];
    // The help panel follows from the shell the column sits in. open_list stores the new shell in
    // the window variable before it adds rows, so the comparison already works for the first ones.
    Widget shell = left;
    while (shell && !XtIsShell(shell)) shell = XtParent(shell);
    const int panel = shell && shell == cloutfile_window ? 268 : 269;
    // row_field finds the fields by these names, so their form must match there.
    std::snprintf(name, sizeof name, "l%d", row);
    add_help(XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, left, nullptr), panel);
    std::snprintf(name, sizeof name, "r%d", row);
    add_help(XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, right, nullptr), panel);
}

void build_set_cluster_file(Widget window, int index, const char* entry)
{
    if (!window) return;
    // Rows are added until the one wanted exists. For index 10 and 10 rows there are 11 children,
    // so row 11 is added and the loop ends at 12.
    if (!row_field(window, 'l', index + 1)) {
        Widget left = column(window, "lrowcolumn"), right = column(window, "rrowcolumn");
        if (!left || !right) return;
        while (children(left) <= index + 1) build_add_cluster_row(children(left), left, right);
    }
    std::string text = entry ? entry : "";
    std::string pieces[2];
    size_t p = 0;
    // Commas and spaces both separate. "/a/x,/b/y" gives "/a/x" up to position 4, then "/b/y" from
    // position 5; whatever follows a second piece is ignored. A missing piece stays empty, so old
    // text in its field is cleared.
    for (auto& piece : pieces) {
        p = text.find_first_not_of(", ", p);
        if (p == std::string::npos) break;
        const size_t e = text.find_first_of(", ", p);
        piece = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e;
        if (p == std::string::npos) break;
    }
    XmTextFieldSetString(row_field(window, 'l', index + 1), const_cast<char*>(pieces[0].c_str()));
    Widget r = row_field(window, 'r', index + 1);
    if (r) XmTextFieldSetString(r, const_cast<char*>(pieces[1].c_str()));
}

void clear_cluster_files(Widget window, int count) { empty_rows(window, 1, count); }

int cluster_rows(Widget window)
{
    // The heading is not a file row and is taken off the count.
    const int n = children(column(window, "lrowcolumn"));
    return n > 0 ? n - 1 : 0;
}
