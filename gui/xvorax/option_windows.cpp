// The sort, class-selection, fair-share and launch windows.
#include "option_windows.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "app_data.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "detail_popups.h"
#include "dialogs.h"
#include "job_actions.h"
#include "kwapi/process/shell_quote.h"
#include "machine_actions.h"
#include "main_window.h"
#include "runners.h"
#include "senders.h"

Widget jobsort_window = nullptr;
Widget hostsort_window = nullptr;
Widget fss_build_window = nullptr;
Widget launch_window = nullptr;
std::string launch_args;

const int job_sort_codes[10] = {4, 0, 1, 8, 5, 3, 17, 13, 18, 16};
const int host_sort_codes[11] = {0, 15, 14, 7, 8, 6, 9, 10, 11, 12, 16};

void set_launch_arguments(int argc, char** argv)
{
    launch_args.clear();
    for (int i = 1; i < argc; i++) launch_args += (i > 1 ? " " : "") + shell_quote(argv[i] ? argv[i] : "");
}

int sort_toggle_index(const int* codes, int count, int code)
{
    for (int i = 0; i < count; i++)
        if (codes[i] == code) return i;
    return -1;
}

namespace {

Arg no_args[] = {{nullptr, 0}};
Arg radio_args[] = {{const_cast<char*>(XmNradioBehavior), True},
                    {const_cast<char*>(XmNradioAlwaysOne), True},
                    {const_cast<char*>(XmNorientation), XmVERTICAL},
                    {nullptr, 0}};
Arg text_args[] = {{const_cast<char*>(XmNtraversalOn), True},
                   {const_cast<char*>(XmNcursorPosition), 0},
                   {const_cast<char*>(XmNcursorPositionVisible), True},
                   {nullptr, 0}};

#define END_FIELDS {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}

typedef void (*SortSetter)(int code);

// A toggle chosen by the user passes its code to the box's setter.
void sort_toggle_cb(Widget w, XtPointer setter, XtPointer call)
{
    auto* t = static_cast<XmToggleButtonCallbackStruct*>(call);
    if (!t || !t->set || !t->event) return;
    XtPointer code = nullptr;
    XtVaGetValues(w, XmNuserData, &code, nullptr);
    reinterpret_cast<SortSetter>(setter)(static_cast<int>(reinterpret_cast<long>(code)));
}

void job_sort_setter(int code) { JobSort(code); }
void job_sort2_setter(int code) { JobSort2(code); }
void host_sort_setter(int code) { HostSort(code); }
void host_sort2_setter(int code) { HostSort2(code); }

#define SORT_TOGGLE(name, setter) \
    {name, nullptr, nullptr, &xmToggleButtonWidgetClass, XmNvalueChangedCallback, sort_toggle_cb, \
     reinterpret_cast<XtPointer>(static_cast<SortSetter>(setter)), no_args, nullptr, nullptr, 0}
#define JOB_TOGGLES(setter)                                                                                       \
    {SORT_TOGGLE("by_Machine", setter),    SORT_TOGGLE("by_Name", setter),  SORT_TOGGLE("by_Submission_Time", setter), \
     SORT_TOGGLE("by_State", setter),      SORT_TOGGLE("by_Priority", setter), SORT_TOGGLE("by_Class", setter),        \
     SORT_TOGGLE("by_Group", setter),      SORT_TOGGLE("by_Run_Mach", setter), SORT_TOGGLE("by_Dispatch", setter),     \
     SORT_TOGGLE("NoSort", setter),        END_FIELDS}
#define HOST_TOGGLES(setter)                                                                                          \
    {SORT_TOGGLE("by_Name", setter),  SORT_TOGGLE("by_Schedd", setter), SORT_TOGGLE("by_Queue", setter),             \
     SORT_TOGGLE("by_Active", setter), SORT_TOGGLE("by_Startd", setter), SORT_TOGGLE("by_Run", setter),              \
     SORT_TOGGLE("by_LdAvg", setter), SORT_TOGGLE("by_Idle", setter),   SORT_TOGGLE("by_Arch", setter),              \
     SORT_TOGGLE("by_OpSys", setter), SORT_TOGGLE("NoSort", setter),    END_FIELDS}

FieldSpec JobSort_Kids[] = JOB_TOGGLES(job_sort_setter);
FieldSpec JobSort2_Kids[] = JOB_TOGGLES(job_sort2_setter);
FieldSpec HostSort_Kids[] = HOST_TOGGLES(host_sort_setter);
FieldSpec HostSort2_Kids[] = HOST_TOGGLES(host_sort2_setter);

FieldSpec *BuildJobSortPrimary, *BuildJobSortSecondary, *BuildHostSortPrimary, *BuildHostSortSecondary;

#define SORT_BOX(name, ref, kids, help) \
    {name, nullptr, nullptr, &xmRowColumnWidgetClass, nullptr, nullptr, nullptr, radio_args, &ref, kids, help}

FieldSpec JobSortRadioButtons[] = {SORT_BOX("JobSortPrimary", BuildJobSortPrimary, JobSort_Kids, 242),
                                   SORT_BOX("JobSortSecondary", BuildJobSortSecondary, JobSort2_Kids, 242),
                                   END_FIELDS};
FieldSpec HostSortRadioButtons[] = {SORT_BOX("HostSortPrimary", BuildHostSortPrimary, HostSort_Kids, 243),
                                    SORT_BOX("HostSortSecondary", BuildHostSortSecondary, HostSort2_Kids, 243),
                                    END_FIELDS};

ActionItem JobSort_Actions[] = {{"Close", 1, tkClose, &jobsort_window, 0},
                                {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(242L), 0}};
ActionItem HostSort_Actions[] = {{"Close", 1, tkClose, &hostsort_window, 0},
                                 {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(243L), 0}};

// Presets the first toggle of the box whose code is the resource's,
// without calling the setter.
void preset(FieldSpec* kids, const int* codes, int count, int code)
{
    int at = sort_toggle_index(codes, count, code);
    for (int i = 0; i < count; i++) tkToggleSet(kids[i].widget, i == at, 0);
}

void sort_window(Widget& shell, const char* name, ActionItem* actions, FieldSpec* boxes, FieldSpec* kids1,
                 FieldSpec* kids2, const int* codes, int count, int primary, int secondary)
{
    if (!shell) {
        Widget work = tkCreate_Custom_Dialogue(toplevel, name, actions, 2, 1);
        shell = XtParent(XtParent(work));
        // Popped down while it is filled: it pops up again at its full size.
        XtUnmanageChild(XtParent(work));
        // The two boxes side by side, each its label above its toggles.
        const char* halves[] = {"primary", "secondary"};
        Widget left = nullptr;
        for (int i = 0; i < 2 && boxes[i].label; i++) {
            Widget half = XtVaCreateManagedWidget(halves[i], xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                                  XmNbottomAttachment, XmATTACH_FORM, nullptr);
            if (left) XtVaSetValues(half, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, left, nullptr);
            else XtVaSetValues(half, XmNleftAttachment, XmATTACH_FORM, nullptr);
            if (i == 1) XtVaSetValues(half, XmNrightAttachment, XmATTACH_FORM, nullptr);
            left = half;
            XtAddCallback(half, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(boxes[i].help)));
            Widget label = XtVaCreateManagedWidget(boxes[i].label, xmLabelWidgetClass, half, XmNtopAttachment,
                                                   XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNtopOffset, 8,
                                                   XmNleftOffset, 8, nullptr);
            Widget box = add_widget(half, "input", &boxes[i]);
            XtVaSetValues(box, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment,
                          XmATTACH_FORM, XmNleftOffset, 8, XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 8,
                          XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 8, nullptr);
            for (FieldSpec* k = boxes[i].kids; k && k->label; k++) add_widget(box, k->label, k);
            if (boxes[i].ref) *boxes[i].ref = &boxes[i];
        }
        for (FieldSpec* k : {kids1, kids2}) {
            const int* c = codes;
            for (int i = 0; i < count; i++)
                XtVaSetValues(k[i].widget, XmNuserData, reinterpret_cast<XtPointer>(static_cast<long>(c[i])), nullptr);
        }
        preset(kids2, codes, count, secondary);
        preset(kids1, codes, count, primary);
        XtManageChild(work);
    }
    XtManageChild(XtNameToWidget(shell, "pane"));
    tkRaise(nullptr, &shell, nullptr);
}

}  // namespace

void tkCreate_JobSort_Window()
{
    sort_window(jobsort_window, "jobsort", JobSort_Actions, JobSortRadioButtons, JobSort_Kids, JobSort2_Kids,
                job_sort_codes, 10, app_data.job_sort, app_data.job_sort_2nd);
}

void tkCreate_HostSort_Window()
{
    sort_window(hostsort_window, "hostsort", HostSort_Actions, HostSortRadioButtons, HostSort_Kids, HostSort2_Kids,
                host_sort_codes, 11, app_data.machine_sort, app_data.machine_sort_2nd);
}

void JobSetSort(Widget, XtPointer, XtPointer) { tkCreate_JobSort_Window(); }
void MachineSetSort(Widget, XtPointer, XtPointer) { tkCreate_HostSort_Window(); }

// The class chooser.

std::vector<std::string> distinct_classes(char** classes, int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count && classes && classes[i]; i++) {
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == classes[i];
        if (!seen) names.emplace_back(classes[i]);
    }
    return names;
}

bool class_append(std::string& field, const std::string& item)
{
    if (field.empty() && item.empty()) return false;
    if (!field.empty() && !item.empty()) {
        std::istringstream in(field);
        std::string word;
        while (in >> word)
            if (word == item) return false;
    }
    field += item + " ";
    return true;
}

namespace {

const char* class_operation(int code) { return code == 116 ? "Resume Startd By Class" : "Drain Startd By Class"; }

Widget class_text(Widget chooser)
{
    Widget t = XtNameToWidget(chooser, "*Text_Append");
    return t;
}

std::string chosen_item(XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    char* text = nullptr;
    if (cb && cb->value) XmStringGetLtoR(cb->value, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
    std::string item = text ? text : "";
    XtFree(text);
    return item;
}

std::string field_text(Widget t)
{
    if (!t) return "";
    char* v = XmTextGetString(t);
    std::string s = v ? v : "";
    XtFree(v);
    return s;
}

// A chooser's code and the machines selected when it opened: a refresh or
// another action meanwhile does not change what it drains or resumes.
struct ClassChooser {
    int code;
    std::vector<std::string> machines;
};

void control(XtPointer client, const char* classes)
{
    auto* chooser = static_cast<ClassChooser*>(client);
    machine_selection = chooser->machines;
    hostReallyControl(chooser->code, classes);
}

void chooser_gone(Widget, XtPointer client, XtPointer) { delete static_cast<ClassChooser*>(client); }

}  // namespace

void tkSelectClass(Widget, int code)
{
    char** classes = nullptr;
    int count = 0;
    int rc = cmdClassSelection(code, &classes, &count);
    if (rc != 0 && count == 0) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 440, "2539-120 Could not get classes for %s.\n",
                       class_operation(code));
        free_strings(classes);
        return;
    }
    std::vector<std::string> names = distinct_classes(classes, count);
    free_strings(classes);
    if (names.empty()) {
        const char* message = code == 116
                                  ? title_text(440, "There are no drained or draining classes for the selected machines.")
                                  : title_text(441, "There are no available classes for the selected machines.");
        tkInformationDialogue(main_window, "class_select", class_operation(code), message, nullptr, nullptr,
                              code == 116 ? 171 : 170);
        return;
    }
    std::vector<char*> items;
    for (std::string& n : names) items.push_back(&n[0]);
    XtPointer client = new ClassChooser{code, machine_selection};
    Widget d = tkCreateChoicesBox(main_window, "Class Selections", code == 116 ? "class_resume" : "class_drain",
                                  code == 116 ? "Resume Startd by Class" : "Drain Startd by Class",
                                  static_cast<int>(items.size()), items.data(), class_ok_cb, nullptr, 172, 0,
                                  class_append_cb, 1, client);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_SELECTION_LABEL));
    Widget form = XtVaCreateManagedWidget("class_form", xmRowColumnWidgetClass, d, XmNorientation, XmHORIZONTAL,
                                          nullptr);
    XtVaCreateManagedWidget("Text_Append", xmTextWidgetClass, form, XmNcolumns, 30, nullptr);
    Widget all = XtVaCreateManagedWidget("all_classes", xmPushButtonWidgetClass, form, nullptr);
    XtAddCallback(all, XmNactivateCallback, class_all_cb, client);
    XtAddCallback(d, XmNdestroyCallback, chooser_gone, client);
}

void class_append_cb(Widget w, XtPointer, XtPointer call)
{
    Widget t = class_text(w);
    std::string field = field_text(t), item = chosen_item(call);
    if (field.empty() && item.empty()) return;
    if (!class_append(field, item)) {
        XBell(XtDisplay(w), 100);
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 441,
                       "The selected class %1$s is already in the list.  The selection is ignored.\n", item.c_str());
        return;
    }
    XmTextSetString(t, const_cast<char*>(field.c_str()));
}

void class_ok_cb(Widget w, XtPointer client, XtPointer call)
{
    std::string text = field_text(class_text(w)) + chosen_item(call);
    control(client, text.c_str());
}

void class_all_cb(Widget w, XtPointer client, XtPointer)
{
    // The control command's word for every class.
    control(client, "avaduzozes");
    Widget shell = tkTopShell(w);
    if (shell) XtPopdown(shell);
}

// The fair-share window.

namespace {

typedef void (*TextSetter)(const char* text);

void fss_text_cb(Widget w, XtPointer setter, XtPointer)
{
    char* text = XmTextGetString(w);
    reinterpret_cast<TextSetter>(setter)(text);
    XtFree(text);
}

FieldSpec Basic_FSS_Information[] = {
    {"Users", nullptr, nullptr, &xmTextWidgetClass, XmNactivateCallback, fss_text_cb,
     reinterpret_cast<XtPointer>(static_cast<TextSetter>(cmdSetFSSUser)), text_args, nullptr, nullptr, 314},
    {"Groups", nullptr, nullptr, &xmTextWidgetClass, XmNactivateCallback, fss_text_cb,
     reinterpret_cast<XtPointer>(static_cast<TextSetter>(cmdSetFSSGroup)), text_args, nullptr, nullptr, 315},
    END_FIELDS};

ActionItem FSS_Actions[] = {{"Ok", 0, tkHostFairShareShowUG_Cb, nullptr, 0},
                            {"Cancel", 1, tkClose, &fss_build_window, 0},
                            {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(316L), 0}};

}  // namespace

void tkHostFairShareShowUG(Widget, XtPointer, XtPointer)
{
    if (!fss_build_window) {
        Widget work = tkCreate_Custom_Dialogue(toplevel, "fss", FSS_Actions, 3, 1);
        fss_build_window = XtParent(XtParent(work));
        XtUnmanageChild(XtParent(work));
        Widget frame = XtVaCreateManagedWidget("fssfrm", xmFrameWidgetClass, work, XmNtopAttachment,
                                               XmATTACH_POSITION, XmNtopPosition, 1, XmNleftAttachment,
                                               XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
        Widget form = XtVaCreateWidget("fssform", xmFormWidgetClass, frame, XmNfractionBase, 100, XmNresizePolicy,
                                       XmRESIZE_NONE, XmNwidth, 520, XmNheight, 90, nullptr);
        // Each field in a row of its own ("users", "groups"), stacked.
        const char* rows[] = {"users", "groups"};
        Widget above = nullptr;
        for (int i = 0; i < 2; i++) {
            Widget row = XtVaCreateManagedWidget(rows[i], xmFormWidgetClass, form, XmNfractionBase, 100,
                                                 XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                                 XmNheight, 40, nullptr);
            if (above) XtVaSetValues(row, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, nullptr);
            else XtVaSetValues(row, XmNtopAttachment, XmATTACH_FORM, nullptr);
            Create_Field(row, &Basic_FSS_Information[i], row, 1, 1);
            above = row;
        }
        XtManageChild(form);
        XtManageChild(work);
    }
    XtManageChild(XtNameToWidget(fss_build_window, "pane"));
    tkRaise(nullptr, &fss_build_window, nullptr);
}

void tkHostFairShareShowUG_Cb(Widget w, XtPointer, XtPointer)
{
    for (FieldSpec* f = Basic_FSS_Information; f->label; f++)
        if (f->widget) XtCallCallbacks(f->widget, XmNactivateCallback, nullptr);
    char* command = cmdSetFSS_UG();
    if (command) HostReallySetFairShareUG(command);
    else HostFairShareShowALL(w, nullptr, nullptr);
    std::free(command);
    tkClose(w, &fss_build_window, nullptr);
}

// The launch dialogue.

namespace {

Widget launch_ckbox[11];
Widget launch_box = nullptr;

ActionItem Launch_Actions[] = {{"Start", 0, cluster_launch_cb, nullptr, 0},
                               {"Cancel", 1, tkClose, &launch_window, 0},
                               {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(263L), 0}};

bool is_local(const char* name)
{
    return name && config_info.local_cluster && strcasecmp(name, config_info.local_cluster) == 0;
}

}  // namespace

std::string launch_command(const char* cluster, int width, int height, int x, int y)
{
    std::string line = "xvorax -X " + shell_quote(cluster ? cluster : "") + " " + launch_args;
    char place[96];
    std::snprintf(place, sizeof place, " -geometry %dx%d+%d+%d &", width, height, x, y - 24);
    return line + place;
}

void tkLaunchDialog(Widget parent)
{
    if (launch_window) XtDestroyWidget(launch_window);
    Widget work = tkCreate_Custom_Dialogue(parent, "launch", Launch_Actions, 3, 1);
    launch_window = XtParent(XtParent(work));
    XtUnmanageChild(XtParent(work));
    XtVaSetValues(launch_window, XmNtitle, title_text(147, "Start xvorax for remote clusters"), nullptr);
    Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XmString label = XmStringCreateLocalized(const_cast<char*>(title_text(149, "Start xvorax for the checked clusters")));
    XtVaCreateManagedWidget("launch_label", xmLabelWidgetClass, frame, XmNchildType, XmFRAME_TITLE_CHILD,
                            XmNlabelString, label, nullptr);
    XmStringFree(label);
    launch_box = XtVaCreateManagedWidget("launch_box", xmRowColumnWidgetClass, frame, XmNradioBehavior, False,
                                         XmNorientation, XmVERTICAL, nullptr);
    std::memset(launch_ckbox, 0, sizeof launch_ckbox);
    for (int i = 0; i < config_info.cluster_count && i < 11; i++) {
        const char* name = config_info.cluster_names[i] ? config_info.cluster_names[i] : "";
        launch_ckbox[i] = XtVaCreateWidget(name, xmToggleButtonWidgetClass, launch_box, XmNset, True, nullptr);
        if (!is_local(name)) XtManageChild(launch_ckbox[i]);
    }
    XtAddCallback(XtNameToWidget(launch_window, "pane"), XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(263L));
    XtManageChild(work);
    XtManageChild(XtParent(work));
    center_me(parent, launch_window);
    XtPopup(launch_window, XtGrabExclusive);
}

void cluster_launch_cb(Widget w, XtPointer, XtPointer)
{
    Position x = 0, y = 0;
    Dimension width = 0, height = 0;
    XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
    int px = x, py = y;
    for (int i = 0; i < config_info.cluster_count && i < 11; i++) {
        const char* name = config_info.cluster_names[i];
        if (!name || is_local(name) || !launch_ckbox[i] || !XmToggleButtonGetState(launch_ckbox[i])) continue;
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 442, "Launching xvorax for cluster %1$s.\n", name);
        px += 100;
        py += 25;
        std::string line = launch_command(name, width, height, px, py);
        xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
        tkSystem(line.c_str(), nullptr);
    }
    tkClose(w, &launch_window, nullptr);
}
