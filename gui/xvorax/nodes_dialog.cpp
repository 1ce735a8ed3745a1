// The builder's Nodes dialog and the geometry window.
#include "nodes_dialog.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <climits>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "builder_checks.h"
#include "builder_dialogs.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"

// Null until Build_Nodes creates the shell. Closing pops it down without destroying it, so the
// same shell and its typed texts come back on the next opening.
Widget nodes_window = nullptr;
Widget geometry_window = nullptr;

namespace {

// The dialog's text fields, in the order of the dialog.
enum { T_MIN, T_MAX, T_TPN, T_TOTAL, T_GEOMETRY, T_BLOCKING, T_COUNT };
// An entry stays null until Build_Nodes fills it, and the helpers below test for that, so the
// setters also work with no dialog on screen. T_MIN to T_GEOMETRY also index the Nodes table.
// T_BLOCKING lies after them because its widget comes from the blocking radio group.
Widget fields[T_COUNT];
Widget blocking_group = nullptr;
// One text field per node of the geometry window, in node order: element 0 is Node 1.
// set_geometry_nodes refills it and Build_Save_Geometry reads it back.
std::vector<Widget> NodeTidInput;

// The setters dereference the result without a test, so a current step has to exist before they
// run. nodes_show does accept a null one.
BuilderStep* cur() { return BuilderProcs; }

void msg(int number, const char* text, const char* a)
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, number, text, a);
}

void open_nodes()
{
    if (!nodes_window) return;
    XtPopup(nodes_window, XtGrabNone);
}

// What a field of the dialog holds; without the dialog, what the step
// holds (what the field would show).
std::string field_text(int f)
{
    if (fields[f]) {
        char* t = XmTextFieldGetString(fields[f]);
        std::string s = t ? t : "";
        XtFree(t);
        return s;
    }
    // Unset (-1) and zero counts both read as empty here, so a caller's empty() test means there
    // is nothing to compare with. Tasks per node and geometry have no case, as no setter asks for
    // them.
    const BuilderStep* s = cur();
    auto count = [](int v) { return v > 0 ? std::to_string(v) : std::string(); };
    switch (f) {
    case T_MIN: return count(s->node_min);
    case T_MAX: return count(s->node_max);
    case T_TOTAL: return s->total_tasks ? s->total_tasks : "";
    case T_BLOCKING: return s->blocking ? s->blocking : "";
    default: return "";
    }
}

void row_sensitive(Widget field, bool on)
{
    // The parent is the row that holds the field. Xt disables the children of an insensitive
    // widget, so the whole row follows.
    if (field) XtSetSensitive(XtParent(field), on ? True : False);
}

void store(char** slot, const char* text) { set_string(slot, text, "nodes"); }

// One of the consistency boxes, once per commit.
void once(int* flag, int help, int number, const char* text, const char* a = nullptr, const char* b = nullptr)
{
    // The flag is not reset in this function: once a box has been shown, later calls with the same
    // flag return here until other code clears it. Setters that share a flag therefore share one
    // box.
    if (*flag) return;
    open_nodes();
    if (b) dialog_error(nodes_window, help, number, text, a, b);
    else dialog_error(nodes_window, help, number, text, a);
    *flag = 1;
    found_errors = 1;
}

// Stores a minimum or maximum node count. Empty text stores -1 for unset; zero, or text that atol
// reads as zero, is reported and stored as 0; a negative number is reported and leaves the slot
// alone; a positive one is checked against the other limit and stored.
void node_count(const char* text, bool minimum)
{
    BuilderStep* s = cur();
    int& slot = minimum ? s->node_min : s->node_max;
    if (!text || !*text) {
        slot = -1;
        return;
    }
    const long v = std::atol(text);
    if (v <= 0) {
        if (minimum) msg(199, "2539-091 Minimum number of nodes, %1$s, is not valid.  It is ignored.\n", text);
        else msg(200, "2539-092 Maximum number of nodes, %1$s, is not valid.  It is ignored.\n", text);
        if (v == 0) slot = 0;
        found_errors = 1;
        return;
    }
    const int other = minimum ? s->node_max : s->node_min;
    // The step's other limit may be stale, since nodes_commit sets the minimum before the maximum,
    // so the text still in the other field has to conflict as well. With a stored maximum of 4 and
    // 8 and 16 typed, 4 < 8 looks wrong but 16 < 8 does not, and no box appears. Equal limits
    // pass.
    const std::string typed = field_text(minimum ? T_MAX : T_MIN);
    auto wrong = [&](long o) { return minimum ? o < v : o > v; };
    if (s->node_model == 1 && other != 0 && wrong(other) && !typed.empty() && wrong(std::atol(typed.c_str())))
        once(&saw_XEMSG089, 199, 197, "2539-089 Min # of Nodes must be less than Max # of Nodes.");
    // The count is stored even after the box. The step then shows what was typed, and found_errors
    // carries the verdict.
    slot = static_cast<int>(v);
}

}  // namespace

// The model decides which fields apply: 1 takes minimum, maximum and tasks per node; 2 minimum and
// total tasks; 3 total tasks and blocking; 4 the task geometry. The table in Build_NodeModel has
// one row for each.
void cmdSetNodeModel(int model) { cur()->node_model = model; }
void cmdSetMinNode(const char* text) { node_count(text, true); }
void cmdSetMaxNode(const char* text) { node_count(text, false); }

void cmdSetTasksPerNode(const char* text)
{
    if (!text || !*text) {
        store(&cur()->tasks_per_node, nullptr);
        return;
    }
    const long v = std::atol(text);
    if (v <= 0) {
        msg(201, "2539-093 Tasks Per Node, %1$s, is not valid.  It is ignored.\n", text);
        // The step keeps the text, not the number. A value that reads as zero is reported yet
        // kept, while a negative one leaves the previous text in place.
        if (v == 0) store(&cur()->tasks_per_node, text);
        found_errors = 1;
        return;
    }
    store(&cur()->tasks_per_node, text);
}

void cmdSetTotalTasks(const char* text)
{
    BuilderStep* s = cur();
    if (!text || !*text) {
        store(&s->total_tasks, nullptr);
        // Blocking needs a total. cmdSetBlockingInteger raises the same box through the same flag,
        // so a commit that meets both cases shows it once.
        if (s->node_model == 3)
            once(&saw_XEMSG182, 219, 262, "2539-182 When %1$s is specified, %2$s must also be specified.",
                 "Blocking", "Total Tasks");
        return;
    }
    const long t = std::atol(text);
    if (t <= 0) {
        msg(202, "2539-094 Total Tasks, %1$s, is not valid.  It is ignored.\n", text);
        if (t == 0) store(&s->total_tasks, text);
        found_errors = 1;
        return;
    }
    store(&s->total_tasks, text);
    if (s->node_model == 3) {
        // Blocking is committed after the total, so the field is read instead of the step, which
        // may still hold the old number. A total of 8 with blocking 10 raises the box; blocking 8
        // passes. The shared flag keeps cmdSetBlockingInteger from repeating it.
        const std::string b = field_text(T_BLOCKING);
        if (!b.empty() && std::atol(b.c_str()) > t && !saw_XEMSG181) {
            open_nodes();
            dialog_error(nodes_window, 220, 261, "2539-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s).",
                         static_cast<int>(std::atol(b.c_str())), text);
            saw_XEMSG181 = 1;
            found_errors = 1;
        }
        return;
    }
    const std::string mn = field_text(T_MIN), mx = field_text(T_MAX);
    long n = 0;
    // The node count to compare is the larger of the two limits, or whichever one is given; with
    // neither there is nothing to check. Minimum 6 and maximum 4 give 6, so a total of 5 is
    // reported. This case prints a message and opens no box.
    if (!mx.empty()) n = std::max(std::atol(mx.c_str()), mn.empty() ? 1L : std::atol(mn.c_str()));
    else if (!mn.empty()) n = std::atol(mn.c_str());
    else return;
    if (t < n) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 206,
                       "2539-098 The number of nodes (%1$d) exceeds the number of tasks (%2$s).\n",
                       static_cast<int>(n), text);
        found_errors = 1;
    }
}

void cmdSetBlocking(int value)
{
    // Maps the radio value to the stored kind: 1 (None) becomes 0, while 2 (Integer) and 3
    // (Unlimited) are kept. Other values leave the kind unchanged. nodes_show does the reverse
    // mapping.
    if (value == 1) cur()->blocking_kind = 0;
    else if (value == 2 || value == 3) cur()->blocking_kind = value;
}

void cmdSetBlockingInteger(const char* text)
{
    BuilderStep* s = cur();
    if (!text || !*text) {
        if (s->blocking_kind == 2)
            once(&saw_XEMSG192, 221, 272, "2539-192 A value is required for Blocking Integer.");
    } else {
        // An empty number matters only for kind 2, but a given number is checked against the total
        // whatever the model or kind is.
        const std::string total = field_text(T_TOTAL);
        if (total.empty()) {
            once(&saw_XEMSG182, 219, 262, "2539-182 When %1$s is specified, %2$s must also be specified.",
                 "Blocking", "Total Tasks");
        } else if (std::atol(total.c_str()) < std::atol(text) && !saw_XEMSG181) {
            open_nodes();
            dialog_error(nodes_window, 220, 261,
                         "2539-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s).",
                         static_cast<int>(std::atol(text)), total.c_str());
            saw_XEMSG181 = 1;
            found_errors = 1;
        }
    }
    // Reached from every branch, so the step takes the text even when a box was shown.
    store(&s->blocking, text);
}

void cmdSetTaskGeometry(const char* text)
{
    // Text that fails the check leaves the step's previous geometry in place. Empty text skips the
    // check and goes straight to the slot.
    if (text && *text && build_check_geometry(cur(), text, 0) != 0) {
        found_errors = 1;
        return;
    }
    store(&cur()->task_geometry, text);
}

void Build_NodeModel(int model)
{
    static const bool kOn[5][7] = {
        // min, max, tpn, total, geometry, blocking group, blocking number
        {false, false, false, false, false, false, false}, {true, true, true, false, false, false, false},
        {true, false, false, true, false, false, false},   {false, false, false, true, false, true, true},
        {false, false, false, false, true, false, false},
    };
    // A model outside 1 to 4 picks row 0, which disables everything, but cmdSetNodeModel below
    // still receives the value as it came.
    const int m = model >= 1 && model <= 4 ? model : 0;
    const int order[] = {T_MIN, T_MAX, T_TPN, T_TOTAL, T_GEOMETRY};
    for (int i = 0; i < 5; i++) row_sensitive(fields[order[i]], kOn[m][i]);
    if (blocking_group) XtSetSensitive(blocking_group, kOn[m][5] ? True : False);
    // Models 1, 2 and 4 leave the number field's own state untouched. Model 3 enables it whatever
    // the blocking kind, so Build_Blocking has to run afterwards to limit it to Integer.
    if (fields[T_BLOCKING] && (m == 0 || m == 3)) XtSetSensitive(fields[T_BLOCKING], kOn[m][6] ? True : False);
    cmdSetNodeModel(model);
}

void Build_Blocking(int value)
{
    if (fields[T_BLOCKING]) XtSetSensitive(fields[T_BLOCKING], value == 2 ? True : False);
    cmdSetBlocking(value);
}

// Turns one text per node into a geometry and stores it: rows "0,1" and "2 3" give "{(0,1)(2,3)}".
// The IDs must run from 0 to the largest without a gap or a repeat. On failure a box explains why,
// false is returned, and result and the step stay unchanged.
bool save_geometry_rows(const std::vector<std::string>& rows, std::string* result)
{
    std::string text = "{";
    // Shared by all the rows, so an ID repeated on another node is caught just like one repeated
    // in its own row.
    std::set<int> seen;
    int largest = 0;
    for (size_t k = 1; k <= rows.size(); k++) {
        const std::string& row = rows[k - 1];
        // A row of blanks and commas counts as empty too. Without this test it would add "()" to
        // the text.
        if (row.find_first_of("0123456789") == std::string::npos) {
            dialog_error(geometry_window, 208, 243, "2539-163 A task ID is needed for Node %1$d.",
                         static_cast<int>(k));
            return false;
        }
        text += "(";
        bool first = true;
        size_t i = 0;
        while (i < row.size()) {
            while (i < row.size() && (row[i] == ' ' || row[i] == ',')) i++;
            const size_t from = i;
            while (i < row.size() && row[i] != ' ' && row[i] != ',') i++;
            // An empty piece means that the row ended in separators, as in "0,1, ".
            if (i == from) break;
            const std::string piece = row.substr(from, i - from);
            // An ID beyond the int range counts as the largest int.
            errno = 0;
            // strtoull sets errno on overflow but does not clear it on success, hence the reset
            // before it. Two IDs beyond the int range both become INT_MAX, so the second is
            // reported as a duplicate.
            const unsigned long long wide = std::strtoull(piece.c_str(), nullptr, 10);
            const int id = errno == ERANGE || wide > INT_MAX ? INT_MAX : static_cast<int>(wide);
            largest = std::max(largest, id);
            if (!seen.insert(id).second) {
                dialog_error(geometry_window, 208, 244, "2539-164 Task ID %1$d on Node %2$d is a duplicate.", id,
                             static_cast<int>(k));
                return false;
            }
            // The piece goes in as typed, so "01" keeps its zero although it counts as ID 1 in the
            // set.
            text += (first ? "" : ",") + piece;
            first = false;
        }
        text += ")";
    }
    text += "}";
    // Every ID from 0 to the largest is there once exactly when as many
    // were seen as the largest plus one.
    if (!seen.empty() && static_cast<size_t>(largest) == seen.size() - 1) {
        if (fields[T_GEOMETRY]) XmTextFieldSetString(fields[T_GEOMETRY], const_cast<char*>(text.c_str()));
        cmdSetTaskGeometry(text.c_str());
        if (geometry_window) XtPopdown(geometry_window);
        if (result) *result = text;
        return true;
    }
    std::string missing;
    int listed = 0;
    // The end test sits at the bottom of the loop because largest can be INT_MAX: a condition of
    // id <= largest would hold for every int, and the increment would overflow.
    for (int id = 0;; id++) {
        if (!seen.count(id)) {
            // At most 100 IDs are listed, then "...". This also keeps the loop short when one huge
            // ID leaves an enormous gap.
            if (listed == 100) {
                missing += "...";
                break;
            }
            missing += std::to_string(id) + " ";
            listed++;
        }
        if (id == largest) break;
    }
    dialog_error(geometry_window, 208, 245, "2539-165 These task IDs are missing from the specified range: %1$s",
                 missing.c_str());
    return false;
}

// The back-references of the text fields.
FieldSpec* BuildMinNodes = nullptr;
FieldSpec* BuildMaxNodes = nullptr;
FieldSpec* BuildTasksPerNode = nullptr;
FieldSpec* BuildTotalTasks = nullptr;
FieldSpec* BuildTaskGeometry = nullptr;
FieldSpec* BuildNodeModel = nullptr;
FieldSpec* BuildBlocking = nullptr;
// Build_Nodes takes the blocking number's widget from here, which works only once the blocking
// radio group has been built.
FieldSpec* BuildBlockingEdit = nullptr;

namespace {

// The geometry button's table entry holds the address of this variable, so Build_Nodes must assign
// the class before it creates the fields.
WidgetClass button_class = nullptr;

// Packs a setter into callback client data. The receiving callback has to cast it back to
// TextSetter before calling it.
XtPointer text_setter(TextSetter s) { return reinterpret_cast<XtPointer>(s); }

FieldSpec kGeometryKids[] = {
    {"Create_Geometry", "choices", nullptr, &button_class, XmNactivateCallback, Build_Size_Geometry, nullptr, nullptr,
     nullptr, nullptr, 205},
    {},
};

// The text fields of the dialog, in the order of T_MIN .. T_GEOMETRY.
FieldSpec Nodes[] = {
    text_field("min_nodes", cmdSetMinNode, &BuildMinNodes, 183),
    text_field("max_nodes", cmdSetMaxNode, &BuildMaxNodes, 184),
    text_field("tasks_per_node", cmdSetTasksPerNode, &BuildTasksPerNode, 186),
    text_field("total_tasks", cmdSetTotalTasks, &BuildTotalTasks, 185),
    text_field("task_geometry", cmdSetTaskGeometry, &BuildTaskGeometry, 205, kGeometryKids),
    {},
};

Arg kBlockingColumns[] = {{const_cast<char*>(XmNcolumns), 6}, {nullptr, 0}};

// The numbers are the values Build_NodeModel receives and the rows of its table. nodes_show
// selects a button by number minus one, so the order here must stay 1 to 4.
FieldSpec NodeModel_Kids[] = {
    radio_kid("NodeModel_TPN", 1, 204),
    radio_kid("NodeModel_TT", 2, 204),
    radio_kid("NodeModel_Block", 3, 204),
    radio_kid("NodeModel_TaskGeom", 4, 204),
    {},
};

FieldSpec BlockingInteger_Kid[] = {
    {"childinput", "childinput", nullptr, &xmTextFieldWidgetClass, XmNactivateCallback, Build_Get_String,
     text_setter(cmdSetBlockingInteger), kBlockingColumns, &BuildBlockingEdit, nullptr, 214},
    {},
};

FieldSpec Blocking_Kids[] = {
    radio_kid("None", 1, 214),
    radio_kid("Integer", 2, 214, BlockingInteger_Kid),
    radio_kid("Unlimited", 3, 214),
    {},
};

// The radio groups of the dialog: the parallel model above the text
// fields, the blocking kind below Total Tasks.
FieldSpec NodeModel_Group = radio_group("node_model", Build_NodeModel, &BuildNodeModel, NodeModel_Kids, 204);
FieldSpec Blocking_Group = radio_group("Blocking", Build_Blocking, &BuildBlocking, Blocking_Kids, 214);

void nodes_close(Widget, XtPointer, XtPointer)
{
    if (nodes_window) XtPopdown(nodes_window);
}

void geometry_cancel(Widget, XtPointer, XtPointer)
{
    if (geometry_window) XtPopdown(geometry_window);
}

ActionItem nodes_Actions[] = {
    {"Close", 0, nodes_close, nullptr, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(181L), 181},
};

ActionItem geometry_Actions[] = {
    {"Save", 0, Build_Save_Geometry, nullptr, 208},
    {"Cancel", 0, geometry_cancel, nullptr, 208},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(208L), 208},
};

void geometry_prompt_done(char* text, int why)
{
    // With another reason code the prompt's text is dropped and no geometry window is built.
    if (why == 0) set_geometry_nodes(text);
}

void set_field(int f, const char* text)
{
    if (fields[f]) XmTextFieldSetString(fields[f], const_cast<char*>(text ? text : ""));
}

void text_of(int f, TextSetter set)
{
    // Without the widget the setter is not called, so a commit with the dialog unbuilt leaves the
    // step's values alone instead of clearing them.
    if (!fields[f]) return;
    char* t = XmTextFieldGetString(fields[f]);
    set(t);
    // The widget's copy is released as soon as the setter returns, so a setter must not hold on to
    // the pointer itself.
    XtFree(t);
}

}  // namespace

void Build_Nodes(Widget, XtPointer, XtPointer)
{
    // The widgets are built once; a later call just shows the shell and raises it.
    if (nodes_window) {
        XtPopup(nodes_window, XtGrabNone);
        XRaiseWindow(XtDisplay(nodes_window), XtWindow(nodes_window));
        return;
    }
    button_class = xmPushButtonWidgetClass;
    nodes_window = tkBuildShell("nodes", nodes_close);
    Widget work = tkCreate_Custom_Dialogue(nodes_window, "nodes", nodes_Actions, 2, 0);
    Widget above = build_radio_field(work, &NodeModel_Group, nullptr, 0, 1);
    Widget anchor = above;
    for (int f = T_MIN; f <= T_GEOMETRY; f++) {
        fields[f] = Create_Field(work, &Nodes[f], anchor, 1, 0);
        // Each row is anchored to the one before it, so the enum order is also the order on
        // screen.
        anchor = XtParent(fields[f]);
        // The geometry holds braces, parentheses and commas, so it goes without the tkDgto filter
        // that the counts get.
        if (f != T_GEOMETRY) XtAddCallback(fields[f], XmNmodifyVerifyCallback, tkDgto, nullptr);
        if (f == T_TOTAL) {
            // Placed inside the loop so that the blocking group lands between Total Tasks and the
            // geometry, whose row is then anchored to the group.
            blocking_group = build_radio_field(work, &Blocking_Group, anchor, 0, 1);
            fields[T_BLOCKING] = BuildBlockingEdit->widget;
            XtAddCallback(fields[T_BLOCKING], XmNmodifyVerifyCallback, tkDgto, nullptr);
            anchor = blocking_group;
        }
    }
    XtManageChild(work);
    // No model is chosen yet, so all inputs start disabled. Build_NodeModel enables those that the
    // chosen model uses.
    for (int f = T_MIN; f <= T_GEOMETRY; f++) row_sensitive(fields[f], false);
    XtSetSensitive(blocking_group, False);
    XtSetSensitive(fields[T_BLOCKING], False);
    builder_dialogs_attach();
}

void Build_Size_Geometry(Widget w, XtPointer, XtPointer)
{
    tkPrompt(w ? w : nodes_window, 206, nullptr, geometry_prompt_done, tkDgto, nullptr,
             title_text(105, "Nodes for Custom Geometry"), 207);
}

void set_geometry_nodes(const char* text)
{
    if (geometry_window) XtPopdown(geometry_window);
    // Null or non-numeric text gives 0, and the window then opens without rows.
    const int n = text ? std::atoi(text) : 0;
    geometry_window = tkBuildShell("tgeometry", geometry_cancel);
    Widget work = tkCreate_Custom_Dialogue(geometry_window, "tgeometry", geometry_Actions, 3, 0);
    Widget frame = XtVaCreateManagedWidget("fr_geometry", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, nullptr);
    Widget sw = XtVaCreateManagedWidget("sw_geometry", xmScrolledWindowWidgetClass, frame, XmNscrollingPolicy,
                                        XmAUTOMATIC, nullptr);
    Widget form = XtVaCreateWidget("form_geometry", xmFormWidgetClass, sw, nullptr);
    // The old entries belong to the previous window; keeping them would mix its rows into the next
    // save.
    NodeTidInput.clear();
    Widget above = nullptr;
    for (int k = 1; k <= n; k++) {
        char name[32];
        std::snprintf(name, sizeof name, "Node %d", k);
        XmString s = XmStringCreateLocalized(name);
        Widget label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, form, XmNlabelString, s,
                                               XmNleftAttachment, XmATTACH_FORM, nullptr);
        // The label has its own copy of the string by now, so this one can be released.
        XmStringFree(s);
        Widget text_w = XtVaCreateManagedWidget("text", xmTextFieldWidgetClass, form, XmNleftAttachment,
                                                XmATTACH_WIDGET, XmNleftWidget, label, XmNrightAttachment,
                                                XmATTACH_FORM, nullptr);
        for (Widget w : {label, text_w}) {
            // The first row hangs from the top of the form, and each later one from the text field
            // of the row above.
            if (above) XtVaSetValues(w, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, nullptr);
            else XtVaSetValues(w, XmNtopAttachment, XmATTACH_FORM, nullptr);
        }
        XtAddCallback(text_w, XmNmodifyVerifyCallback, tkDgtListo, nullptr);
        XtAddCallback(text_w, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(208L));
        NodeTidInput.push_back(text_w);
        above = text_w;
    }
    // The form is managed after its rows exist, so its layout is worked out once and not for each
    // added child.
    XtManageChild(form);
    XtManageChild(work);
    XtPopup(geometry_window, XtGrabNone);
}

void Build_Save_Geometry(Widget, XtPointer, XtPointer)
{
    std::vector<std::string> rows;
    for (Widget w : NodeTidInput) {
        char* t = XmTextFieldGetString(w);
        rows.push_back(t ? t : "");
        XtFree(t);
    }
    save_geometry_rows(rows, nullptr);
}

// Passes the fields to the setters whatever the model, disabled ones included. Total tasks come
// before blocking and the minimum before the maximum, which is why the setters compare with field
// text and not just with the step.
void nodes_commit()
{
    text_of(T_MIN, cmdSetMinNode);
    text_of(T_MAX, cmdSetMaxNode);
    text_of(T_TPN, cmdSetTasksPerNode);
    text_of(T_TOTAL, cmdSetTotalTasks);
    text_of(T_BLOCKING, cmdSetBlockingInteger);
    text_of(T_GEOMETRY, cmdSetTaskGeometry);
}

void nodes_clear()
{
    for (int f = 0; f < T_COUNT; f++) set_field(f, "");
    set_radio_field(BuildNodeModel, -1);
    set_radio_field(BuildBlocking, -1);
}

void nodes_show()
{
    // Clearing comes first, so a null step leaves a blank dialog instead of the previous step's
    // values.
    nodes_clear();
    const BuilderStep* s = cur();
    if (!s || !nodes_window) return;
    // Unlike the count in field_text, this one shows 0, so a zero that was reported but stored
    // stays visible. Only the unset -1 appears blank.
    auto count = [](int v) { return v >= 0 ? std::to_string(v) : std::string(); };
    set_field(T_MIN, count(s->node_min).c_str());
    set_field(T_MAX, count(s->node_max).c_str());
    set_field(T_TPN, s->tasks_per_node);
    set_field(T_TOTAL, s->total_tasks);
    set_field(T_GEOMETRY, s->task_geometry);
    set_field(T_BLOCKING, s->blocking);
    set_radio_field(BuildNodeModel, s->node_model - 1);
    // Kind 0 is the None button, value 1. Buttons are selected from zero, so kind 2 (Integer)
    // selects index 1. Outside model 3 no blocking button is selected.
    const int b = s->blocking_kind == 0 ? 1 : s->blocking_kind;
    set_radio_field(BuildBlocking, s->node_model == 3 ? b - 1 : -1);
    // Must come before Build_Blocking: model 3 enables the number field here, and the call below
    // disables it again unless the kind is Integer.
    Build_NodeModel(s->node_model);
    if (s->node_model == 3) Build_Blocking(b);
}
