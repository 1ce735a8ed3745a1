// The "Build a Job" window and the moves between its steps.
#include "builder_window.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builder_dialogs.h"
#include "builder_restore.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_submit.h"
#include "ckpt_dialog.h"
#include "cluster_dialog.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"
#include "mcm_dialog.h"
#include "menus.h"
#include "network_dialog.h"
#include "nodes_dialog.h"
#include "builder_tools.h"
#include "requirements_dialog.h"
#include "resources_dialog.h"

// Builds the main job window from tables of field descriptions and keeps it in step with
// BuilderProcs, the step being edited. Text fields reach the step through press_enter, which runs
// each row's setter, while combo boxes and radio buttons act through their own callbacks. Moving
// between steps follows a fixed order: store the fields, change BuilderProcs and Step_Num
// together, then refill the widgets with Set_Fields. The dialogs of other modules join in through
// hook pointers that may be null, and closing hides the window without dropping the job.
Widget job_build_window = nullptr;
// press_enter sets this to 0 before the setters run, and cmdBuildJob looks at it after the job has
// been written, to decide whether to ask before submitting.
int found_errors = 0;
char* keep_fileid = nullptr;
int saw_NO_CKPT_FILE = 0;
int saw_XEMSG089 = 0, saw_XEMSG181 = 0, saw_XEMSG182 = 0, saw_XEMSG192 = 0, saw_XEMSG103 = 0, saw_XEMSG117 = 0,
    saw_XEMSG118 = 0, saw_XINFO125 = 0;
int conv_adapter = 0, conv_varn_user = 0, found_adapter = 0;
void (*builder_commit_dialogs)() = nullptr;
void (*builder_clear_dialogs)() = nullptr;
void (*builder_show_dialogs)() = nullptr;
void (*builder_close_dialogs)() = nullptr;

FieldSpec* BuildExecutable = nullptr;
FieldSpec* BuildClass = nullptr;

namespace {

FieldSpec* BuildOther = nullptr;   // the back-reference of the other fields
// The tables hold the addresses of these variables, not the classes, so BuildJob must fill them
// before it creates the first field. The address also serves as a mark: a row is a text row when
// it points to text_class.
WidgetClass text_class = nullptr;
WidgetClass combo_class = nullptr;
WidgetClass button_class = nullptr;

// Editable boxes accept a value that is not in the list, used for Group and Rset; the others let
// the user pick from the list only.
Arg kEditable[] = {{const_cast<char*>(XmNcomboBoxType), XmDROP_DOWN_COMBO_BOX}, {nullptr, 0}};
Arg kListOnly[] = {{const_cast<char*>(XmNcomboBoxType), XmDROP_DOWN_LIST}, {nullptr, 0}};

// The tag "choices" matters to bldCreate_Field: as the first child of a combo box such a row fills
// the list, and under a text field it becomes a button.
#define CHOICE(label, proc) \
    {label, "choices", nullptr, &button_class, XmNactivateCallback, proc, nullptr, nullptr, nullptr, nullptr, 0}
FieldSpec kClassKids[] = {CHOICE("Class_Choice", Build_Class_Choices), {}};
FieldSpec kHoldKids[] = {CHOICE("choices", Build_Hold_Choices), {}};
FieldSpec kCopyEnvKids[] = {CHOICE("choices", Build_CopyEnv_Choices), {}};
FieldSpec kGroupKids[] = {CHOICE("choices", Build_Group_Choices), {}};
FieldSpec kNodeUsageKids[] = {CHOICE("choices", Build_NodeUsage_Choices), {}};
FieldSpec kSMTKids[] = {CHOICE("choices", Build_SMT_Choices), {}};
FieldSpec kLargePageKids[] = {CHOICE("choices", Build_LargePage_Choices), {}};
FieldSpec kBulkXferKids[] = {CHOICE("choices", Build_BulkXfer_Choices), {}};
// The MCM button must stay at index 1, where builder_set_mcm_sensitive looks for its widget. The
// row before it fills the combo box and does not become a button.
FieldSpec kRsetKids[] = {CHOICE("choices", Build_Rset_Choices), CHOICE("MCMopts_Choice", Build_MCMopts), {}};
FieldSpec kClusterInKids[] = {CHOICE("Cluster_Input", Build_Cluster_Input), {}};
FieldSpec kClusterOutKids[] = {CHOICE("Cluster_Output", Build_Cluster_Output), {}};

// The setter travels as untyped client data and is cast back to TextSetter in Build_Get_String, so
// no function of another signature may be put into a text row.
XtPointer setter(TextSetter s) { return reinterpret_cast<XtPointer>(s); }

// Carrying the setter as client data lets press_enter store a field exactly as the Enter key in
// that field does.
#define TEXT(label, fn, ref, kids, help)                                                                          \
    {label, nullptr, nullptr, &text_class, XmNactivateCallback, Build_Get_String, setter(fn), nullptr, ref, kids, \
     help}
// A combo row has no setter: its value reaches the step when an entry is selected, and press_enter
// passes it over.
#define COMBO(label, cb, args, kids, help) \
    {label, nullptr, nullptr, &combo_class, XmNselectionCallback, cb, nullptr, args, &BuildOther, kids, help}

}  // namespace


// The row without a label ends the loops over this table. Executable and Class have
// back-references of their own; the other rows share one.
FieldSpec Basic_Job_Information[] = {
    TEXT("Executable", cmdSetExecutable, &BuildExecutable, nullptr, 22),
    TEXT("Arguments", cmdSetParameters, &BuildOther, nullptr, 23),
    TEXT("Stdin", cmdSetStdin, &BuildOther, nullptr, 24),
    TEXT("Stdout", cmdSetStdout, &BuildOther, nullptr, 25),
    TEXT("Stderr", cmdSetStderr, &BuildOther, nullptr, 26),
    TEXT("ClusterInput", cmdSetClusterIn, &BuildOther, kClusterInKids, 269),
    TEXT("ClusterOutput", cmdSetClusterOut, &BuildOther, kClusterOutKids, 268),
    TEXT("Workdir", cmdSetWorkdir, &BuildOther, nullptr, 27),
    TEXT("NotifyUser", cmdSetNotifyUser, &BuildOther, nullptr, 28),
    TEXT("StartDate", cmdSetStartDate, &BuildOther, nullptr, 30),
    TEXT("StartTime", cmdSetStartTime, &BuildOther, nullptr, 31),
    TEXT("Priority", cmdSetPriority, &BuildOther, nullptr, 47),
    TEXT("ImageSize", cmdSetImageSize, &BuildOther, nullptr, 39),
    TEXT("Class", cmdSetClass, &BuildClass, kClassKids, 38),
    COMBO("Hold", hold_selected_cb, kListOnly, kHoldKids, 82),
    TEXT("AccountNo", cmdSetAccountNo, &BuildOther, nullptr, 91),
    TEXT("Environment", cmdSetEnvironment, &BuildOther, nullptr, 94),
    COMBO("CopyEnvironment", copyenv_selected_cb, kListOnly, kCopyEnvKids, 262),
    TEXT("Shell", cmdSetShell, &BuildOther, nullptr, 108),
    COMBO("Group", group_selected_cb, kEditable, kGroupKids, 123),
    TEXT("StepName", cmdSetStepName, &BuildOther, nullptr, 124),
    COMBO("NodeUsage", nodeusetype_selected_cb, kListOnly, kNodeUsageKids, 175),
    COMBO("SMT", smt_selected_cb, kListOnly, kSMTKids, 310),
    TEXT("Depend", cmdSetDependency, &BuildOther, nullptr, 125),
    COMBO("LargePage", largepage_selected_cb, kListOnly, kLargePageKids, 245),
    COMBO("BulkXfer", bulkxfer_selected_cb, kListOnly, kBulkXferKids, 259),
    COMBO("Rset", rset_selected_cb, kEditable, kRsetKids, 271),
    TEXT("Comment", cmdSetComment, &BuildOther, nullptr, 92),
    {},
};

// The notification buttons, also the reader's names of the options.
FieldSpec Notify_Kids[] = {
    radio_kid("Notify_Always", 0, 0, nullptr, &xmToggleButtonGadgetClass),
    radio_kid("Notify_Complete", 1, 0, nullptr, &xmToggleButtonGadgetClass),
    radio_kid("Notify_Error", 2, 0, nullptr, &xmToggleButtonGadgetClass),
    radio_kid("Notify_Never", 3, 0, nullptr, &xmToggleButtonGadgetClass),
    radio_kid("Notify_Start", 4, 0, nullptr, &xmToggleButtonGadgetClass),
    {},
};

namespace {

// These are row numbers of Basic_Job_Information and must follow its order exactly. F_PRIORITY is
// 11, the twelfth row; a row inserted before it without a matching name here would put values into
// the wrong fields.
enum Field {
    F_EXECUTABLE, F_ARGUMENTS, F_STDIN, F_STDOUT, F_STDERR, F_CLUSTER_IN, F_CLUSTER_OUT, F_WORKDIR, F_NOTIFY,
    F_START_DATE, F_START_TIME, F_PRIORITY, F_IMAGE_SIZE, F_CLASS, F_HOLD, F_ACCOUNT, F_ENVIRONMENT, F_COPY_ENV,
    F_SHELL, F_GROUP, F_STEP_NAME, F_NODE_USAGE, F_SMT, F_DEPEND, F_LARGE_PAGE, F_BULKXFER, F_RSET, F_COMMENT
};

Widget field_widget(int f) { return Basic_Job_Information[f].widget; }

bool is_text(int f) { return Basic_Job_Information[f].widget_class == &text_class; }

// Declared ahead because the group tables below name it as their callback.
void radio_changed(Widget w, XtPointer client, XtPointer call);

FieldSpec gadget(const char* name, long value) { return radio_kid(name, value, 0, nullptr, &xmToggleButtonGadgetClass); }

// These values are the job type codes: Build_JobType treats 1 and 3 as parallel and 2 as
// HexaspanOne, and set_toggles selects the button by the step's job_type_code.
FieldSpec JobType_Kids[] = {gadget("JobType_Serial", 0), gadget("JobType_Parallel", 1),
                            gadget("JobType_HexaspanOne", 2), gadget("JobType_MPICH", 3), {}};
FieldSpec Restart_Kids[] = {gadget("Restart_no", 0), gadget("Restart_yes", 1), {}};
FieldSpec SameNodes_Kids[] = {gadget("SameNodes_no", 0), gadget("SameNodes_yes", 1), {}};
FieldSpec Checkpoint_Kids[] = {gadget("Checkpoint_no", 0), gadget("Checkpoint_yes", 1),
                               gadget("Checkpoint_interval", 2), {}};
FieldSpec RestartCkpt_Kids[] = {gadget("RestartCkpt_no", 0), gadget("RestartCkpt_yes", 1), {}};
FieldSpec Coschedule_Kids[] = {gadget("Coschedule_no", 0), gadget("Coschedule_yes", 1), {}};

FieldSpec RadioButtons[] = {
    radio_group("JobType", Build_JobType, nullptr, JobType_Kids, 121, radio_changed),
    radio_group("Notification", cmdSetNotification, nullptr, Notify_Kids, 29, radio_changed),
    radio_group("Restart", cmdSetRestart, nullptr, Restart_Kids, 126, radio_changed),
    radio_group("SameNodes", cmdSetSameNodes, nullptr, SameNodes_Kids, 224, radio_changed),
};
FieldSpec RadioButtonsB[] = {
    radio_group("Checkpoint", Build_Checkpoint, nullptr, Checkpoint_Kids, 222, radio_changed),
    radio_group("RestartCkpt", Build_RestartCkpt, nullptr, RestartCkpt_Kids, 223, radio_changed),
    radio_group("Coschedule", cmdSetCoschedule, nullptr, Coschedule_Kids, 309, radio_changed),
};
// The two enums index RadioButtons and RadioButtonsB and have to keep the order of their rows.
enum { R_JOBTYPE, R_NOTIFY, R_RESTART, R_SAMENODES };
enum { R_CKPT, R_RESTARTCKPT, R_COSCHEDULE };

// The eight dialog buttons.
FieldSpec Other_Job_Information[] = {
    {"Nodes", nullptr, nullptr, &button_class, XmNactivateCallback, Build_Nodes, nullptr, nullptr, nullptr, nullptr,
     179},
    {"Network", nullptr, nullptr, &button_class, XmNactivateCallback, Build_Network, nullptr, nullptr, nullptr,
     nullptr, 180},
    {"Requirements", nullptr, nullptr, &button_class, XmNactivateCallback, Build_Requirements, nullptr, nullptr,
     nullptr, nullptr, 18},
    {"Resources", nullptr, nullptr, &button_class, XmNactivateCallback, Build_Resource_Requirements, nullptr, nullptr, nullptr,
     nullptr, 216},
    {"Preferences", nullptr, nullptr, &button_class, XmNactivateCallback, Build_Preferences, nullptr, nullptr,
     nullptr, nullptr, 16},
    {"Limits", nullptr, nullptr, &button_class, XmNactivateCallback, Build_Limits, nullptr, nullptr, nullptr, nullptr,
     20},
    {"Ckpt", nullptr, nullptr, &button_class, XmNactivateCallback, Build_Ckpt, nullptr, nullptr, nullptr, nullptr,
     229},
    {"HexaspanOne", nullptr, nullptr, &button_class, XmNactivateCallback, Build_QX, nullptr, nullptr, nullptr,
     nullptr, 294},
};
// B_COUNT comes out as 8, the number of buttons, as long as it stays last and the names follow the
// table.
enum { B_NODES, B_NETWORK, B_REQ, B_RES, B_PREF, B_LIMITS, B_CKPT, B_QX, B_COUNT };

ActionItem Build_Actions[] = {
    {"Submit", 0, Build_Dialogue_Submit, nullptr, 58},
    {"Save", 0, Build_Dialogue_Save, nullptr, 59},
    {"Close", 0, BuilderCloseAll, nullptr, 105},
};

bool built = false;

void radio_changed(Widget w, XtPointer client, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    // In a radio group one click reports twice, for the button that goes off and the one that goes
    // on; only the latter counts. Changes made by the program carry no event and are dropped, so
    // showing a step does not write back into it.
    if (!cb || !cb->set || !cb->event) return;
    Build_Get_Radio(w, client, call);
}

void make_radio_boxes(Widget parent, FieldSpec* boxes, int n)
{
    Widget left = nullptr;
    // Each box becomes the left neighbour of the next one.
    for (int b = 0; b < n; b++) left = build_radio_field(parent, &boxes[b], left, 1, 0);
}

void set_group(const FieldSpec& r, int on) { set_radio_field(&r, on); }

// Null counts as no, and case is ignored: "YES" and "yes" are both true.
bool yes(const char* t) { return t && strcasecmp(t, "yes") == 0; }

void set_text(int f, const char* value)
{
    Widget w = field_widget(f);
    // Changes the widget only, never the step, so a caller that sets a default must also call the
    // setter. Null empties the field; combo rows and rows not yet created are left alone.
    if (w && is_text(f)) XmTextFieldSetString(w, const_cast<char*>(value ? value : ""));
}

// A combo box shows the entry equal to the value (" " when none).
void set_combo(int f, const char* value)
{
    Widget w = field_widget(f);
    if (!w) return;
    XmString s = XmStringCreateLocalized(const_cast<char*>(value && *value ? value : " "));
    XmComboBoxSelectItem(w, s);
    XmStringFree(s);
}

void error_box(int number, const char* text, int help)
{
    tkErrorDialogue(job_build_window, "error", title_text(103, "Error"), title_text(number, text), nullptr, nullptr,
                    nullptr, nullptr, help);
}

void clear_window() { Builder_Clear(); }
void show_current() { Set_Fields(); }

// Hides the main window alone; BuilderCloseAll also closes the dialogs.
void close_shell(Widget, XtPointer, XtPointer)
{
    if (job_build_window) XtPopdown(job_build_window);
}

}  // namespace

void builder_new_job()
{
    // Makes sure a first step exists before the job is reset, so that BuilderProcs, Step_Num and
    // Total_Num_Steps agree from the start. An existing list goes straight to fresh_procs.
    if (!First_Proc) {
        First_Proc = BuilderProcs = new_proc();
        Total_Num_Steps = Step_Num = 1;
    }
    fresh_procs();
}

void builder_set_mcm_sensitive(bool on)
{
    if (kRsetKids[1].widget) XtSetSensitive(kRsetKids[1].widget, on ? True : False);
}

void Build_Get_String(Widget w, XtPointer setter, XtPointer)
{
    if (!setter || !w) return;
    char* text = XmTextFieldGetString(w);
    // The text is freed as soon as the setter returns, so a setter must copy what it wants to
    // keep.
    reinterpret_cast<TextSetter>(setter)(text);
    XtFree(text);
}

void Build_Get_Radio(Widget w, XtPointer setter, XtPointer)
{
    XtPointer value = nullptr;
    // The button's number is kept in its user data as a pointer-sized integer: Checkpoint_interval
    // hands 2 to Build_Checkpoint.
    XtVaGetValues(w, XmNuserData, &value, nullptr);
    if (setter) reinterpret_cast<IntSetter>(setter)(static_cast<int>(reinterpret_cast<long>(value)));
}

void Build_Booger(Widget, XtPointer, XtPointer) {}

Widget bldCreate_Field(Widget parent, FieldSpec* spec, Widget anchor, int vertical, int wide)
{
    if (!spec || !spec->label) return nullptr;
    // A combo box's first "choices" child fills its list instead of
    // becoming a button.
    FieldSpec* kids = spec->kids;
    FieldSpec* fill = nullptr;
    if (spec->widget_class == &combo_class && kids && kids[0].label && kids[0].tag &&
        std::strcmp(kids[0].tag, "choices") == 0) {
        // The children are moved on by one just for the call of Create_Field and put back after
        // it, so the table is unchanged. For Rset the first child is held back to fill the list
        // and MCMopts_Choice still becomes a button; for Hold nothing but the empty end row
        // remains.
        fill = &kids[0];
        spec->kids = kids + 1;
    }
    Widget input = Create_Field(parent, spec, anchor, vertical, wide);
    spec->kids = kids;
    // Text inputs but the comment take printable text only.
    if (input && spec->widget_class == &text_class && std::strcmp(spec->label, "Comment") != 0)
        XtAddCallback(input, XmNmodifyVerifyCallback, tkAscio, nullptr);
    // The filler gets the combo box itself as its widget, so it can run only after the box exists.
    if (fill && fill->callback) fill->callback(input, nullptr, nullptr);
    return input;
}

void build_buttons(Widget parent, FieldSpec* table, int count)
{
    // Each button takes two units with one unit of space between. Eight buttons give a base of 23:
    // the first spans 0 to 2, the second 3 to 5 and the last 21 to 23, flush with the bottom edge.
    XtVaSetValues(parent, XmNfractionBase, 3 * count - 1, nullptr);
    for (int i = 0; i < count; i++) {
        Widget b = add_widget(parent, table[i].label, &table[i]);
        XtVaSetValues(b, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 3 * i, XmNbottomAttachment,
                      XmATTACH_POSITION, XmNbottomPosition, 3 * i + 2, XmNleftAttachment, XmATTACH_FORM,
                      XmNrightAttachment, XmATTACH_FORM, nullptr);
        XtAddCallback(b, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(table[i].help)));
    }
}

void Build_JobType(int t)
{
    auto sensitive = [](int b, bool on) {
        if (Other_Job_Information[b].widget) XtSetSensitive(Other_Job_Information[b].widget, on ? True : False);
    };
    // Nodes and Network are open to types 1 and 3 and the HexaspanOne button to type 2, while type
    // 2 closes the two checkpoint groups. Type 0 leaves just the checkpoint groups open out of
    // these.
    const bool parallel = t == 1 || t == 3;
    sensitive(B_NODES, parallel);
    sensitive(B_NETWORK, parallel);
    sensitive(B_QX, t == 2);
    for (int r : {R_CKPT, R_RESTARTCKPT})
        if (RadioButtonsB[r].widget) XtSetSensitive(RadioButtonsB[r].widget, t == 2 ? False : True);
    // Besides the widgets the type is stored as well, so calling this changes the job and not
    // merely its display.
    cmdSetJobType(t);
    builder_manage_ckpt_fields(t);
}

void press_enter()
{
    // The flags start at zero for the round of setter calls below and are zeroed again after it,
    // so nothing seen in one round carries over to the next. They and found_errors are reset even
    // when there is no window.
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XEMSG118 =
        saw_XINFO125 = 0;
    found_errors = 0;
    if (!job_build_window) return;
    // Stores every text field, not just the one with the cursor. The setters work on the current
    // step, so this must run before BuilderProcs changes; afterwards the old step's text would
    // land in the new one.
    for (FieldSpec* f = Basic_Job_Information; f->label; f++)
        if (f->widget_class == &text_class && f->widget) Build_Get_String(f->widget, f->client_data, nullptr);
    if (builder_commit_dialogs) builder_commit_dialogs();
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XEMSG118 =
        saw_XINFO125 = 0;
}

void set_default_toggles()
{
    if (!job_build_window) return;
    // Button values start at 0, so -1 names no button. After this the job type, SameNodes and
    // RestartCkpt groups get no default of their own.
    for (const FieldSpec& r : RadioButtons) set_group(r, -1);
    for (const FieldSpec& r : RadioButtonsB) set_group(r, -1);
    // Value 1 is Notify_Complete. The step itself is not touched; callers store the same default
    // with cmdSetNotification(1).
    set_group(RadioButtons[R_NOTIFY], 1);
    set_group(RadioButtons[R_RESTART], 0);
    set_group(RadioButtonsB[R_CKPT], 0);
    set_group(RadioButtonsB[R_COSCHEDULE], 0);
}

void set_toggles()
{
    BuilderStep* s = BuilderProcs;
    if (!job_build_window || !s) return;
    set_group(RadioButtons[R_JOBTYPE], s->job_type_code);
    set_group(RadioButtons[R_NOTIFY], s->notification);
    // The step holds these answers as text, and the buttons are numbered 0 for no and 1 for yes. A
    // text that is null or anything but yes selects no.
    set_group(RadioButtons[R_RESTART], yes(s->restart) ? 1 : 0);
    set_group(RadioButtons[R_SAMENODES], yes(s->restart_on_same_nodes) ? 1 : 0);
    set_group(RadioButtonsB[R_CKPT], s->checkpoint);
    set_group(RadioButtonsB[R_RESTARTCKPT], yes(s->restart_from_ckpt) ? 1 : 0);
    set_group(RadioButtonsB[R_COSCHEDULE], s->coschedule);
}

// Empties the display and leaves the step's values alone. Text not yet stored is lost, which is
// why the step moves call press_enter beforehand.
void Builder_Clear()
{
    conv_adapter = conv_varn_user = found_adapter = 0;
    if (!job_build_window) return;
    for (int f = 0; f < BASIC_FIELD_COUNT; f++) {
        if (is_text(f)) set_text(f, nullptr);
        else set_combo(f, nullptr);
    }
    if (builder_clear_dialogs) builder_clear_dialogs();
    saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XEMSG118 =
        saw_XINFO125 = 0;
    set_default_toggles();
}

void Set_Fields()
{
    BuilderStep* s = BuilderProcs;
    // Clearing first means a value the new step lacks shows as blank instead of keeping the text
    // of the step shown before.
    Builder_Clear();
    if (!s || !job_build_window) return;
    set_text(F_EXECUTABLE, s->executable);
    set_text(F_ARGUMENTS, s->arguments);
    set_text(F_STDIN, s->input);
    set_text(F_STDOUT, s->output);
    set_text(F_STDERR, s->error);
    // The step may hold several cluster files, but the main window has room for the first of them
    // only.
    if (s->cluster_input_files && s->cluster_input_count > 0) set_text(F_CLUSTER_IN, s->cluster_input_files[0]);
    if (s->cluster_output_files && s->cluster_output_count > 0) set_text(F_CLUSTER_OUT, s->cluster_output_files[0]);
    set_text(F_WORKDIR, s->initialdir);
    set_text(F_NOTIFY, s->notify_user);
    set_text(F_START_TIME, s->start_time);
    set_text(F_START_DATE, s->start_date);
    // A negative priority means none is set and leaves the field blank, while 0 is a real value
    // and is shown as "0".
    if (s->user_priority >= 0) set_text(F_PRIORITY, std::to_string(s->user_priority).c_str());
    set_text(F_IMAGE_SIZE, s->image_size);
    set_text(F_CLASS, s->class_);
    set_text(F_ACCOUNT, s->account ? s->account->account_no : nullptr);
    set_text(F_ENVIRONMENT, s->environment);
    set_text(F_SHELL, s->shell);
    set_text(F_STEP_NAME, s->step_name);
    set_text(F_DEPEND, s->dependency);
    set_text(F_COMMENT, s->comment);
    set_combo(F_HOLD, s->hold);
    set_combo(F_COPY_ENV, s->env_copy);
    set_combo(F_GROUP, s->group);
    set_combo(F_NODE_USAGE, s->node_usage);
    set_combo(F_SMT, s->smt);
    set_combo(F_BULKXFER, s->bulkxfer);
    set_combo(F_RSET, s->rset);
    static const char* const kLarge[] = {" ", "Yes", "Mandatory", "No"};
    // Codes 1 to 3 pick an entry, so 2 shows Mandatory. Any other number falls back to the blank
    // entry and never reaches the array.
    set_combo(F_LARGE_PAGE, s->large_page >= 1 && s->large_page <= 3 ? kLarge[s->large_page] : " ");
    set_toggles();
    if (builder_show_dialogs) builder_show_dialogs();
    // Sends the text just shown back through the setters into BuilderProcs. That pointer must
    // therefore already be the step on display when this method is called.
    press_enter();
}

// The menu item passes the job type as client data. The widgets are built on the first call alone;
// the type is applied on each call, so reopening the window with another type changes the current
// step.
void BuildJob(Widget, XtPointer client, XtPointer)
{
    const int t = static_cast<int>(reinterpret_cast<long>(client));
    if (!built) {
        built = true;
        text_class = xmTextFieldWidgetClass;
        combo_class = xmComboBoxWidgetClass;
        button_class = xmPushButtonWidgetClass;
        xl_get_builder_config(this_user.name);
        job_build_window = tkBuildShell("builder", close_shell);
        Widget work = tkCreate_Custom_Dialogue(job_build_window, "builder", Build_Actions, 3, 0);
        XtVaSetValues(work, XmNfractionBase, 100, nullptr);
        Widget bar = tkBuildMenubar(work, builder_menu_items, 1);
        XtManageChild(bar);
        XtVaSetValues(bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                      XmATTACH_FORM, nullptr);
        Widget frm1 = XtVaCreateManagedWidget("frm1", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_WIDGET,
                                              XmNtopWidget, bar, XmNleftAttachment, XmATTACH_FORM,
                                              XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                                              XmATTACH_POSITION, XmNbottomPosition, 61, nullptr);
        Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1, XmNscrollingPolicy,
                                             XmAUTOMATIC, nullptr);
        Widget fr1 = XtVaCreateManagedWidget("fr1", xmFormWidgetClass, sw1, nullptr);
        // A negative edge is attached to the form's border, any other value is a percentage. The
        // call for frm2 with 62, 85, -1 and 66 covers the height from 62 to 85 percent and the
        // width from the left border to 66. The form inside the frame is returned, ready for
        // fields.
        auto frame = [&](const char* fname, const char* form, int top, int bottom, int left, int right) {
            Widget f = XtVaCreateManagedWidget(fname, xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_POSITION,
                                               XmNtopPosition, top, nullptr);
            if (bottom < 0) XtVaSetValues(f, XmNbottomAttachment, XmATTACH_FORM, nullptr);
            else XtVaSetValues(f, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, bottom, nullptr);
            if (left < 0) XtVaSetValues(f, XmNleftAttachment, XmATTACH_FORM, nullptr);
            else XtVaSetValues(f, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, left, nullptr);
            if (right < 0) XtVaSetValues(f, XmNrightAttachment, XmATTACH_FORM, nullptr);
            else XtVaSetValues(f, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, right, nullptr);
            return XtVaCreateManagedWidget(form, xmFormWidgetClass, f, nullptr);
        };
        Widget fr2 = frame("frm2", "fr2", 62, 85, -1, 66);
        Widget fr2b = frame("frm2b", "fr2b", 85, -1, -1, 66);
        Widget fr3 = frame("frm3", "fr3", 62, -1, 67, -1);
        Widget anchor = fr1;
        for (FieldSpec* f = Basic_Job_Information; f->label; f++) {
            bldCreate_Field(fr1, f, anchor, 1, 1);
            anchor = nullptr;
        }
        make_radio_boxes(fr2, RadioButtons, 4);
        make_radio_boxes(fr2b, RadioButtonsB, 3);
        build_buttons(fr3, Other_Job_Information, B_COUNT);
        // Calls every dialog's button procedure once by hand, so the dialogs get their chance to
        // create their widgets before any values are shown. Limits, for one, builds on this call
        // and is raised by the next. job_build_window has to be set by now.
        for (FieldSpec& b : Other_Job_Information) b.callback(b.widget, nullptr, nullptr);
        Widget priority = Basic_Job_Information[F_PRIORITY].widget;
        // Priority carries this check in addition to the one bldCreate_Field adds to text fields.
        XtAddCallback(priority, XmNmodifyVerifyCallback, tkDgto, nullptr);
        // The hooks are installed before the job is reset, and a first step is made before the
        // defaults, because the defaults are stored in a step as well as shown.
        builder_clear_window = clear_window;
        builder_show_current = show_current;
        builder_new_job();
        Build_Dialogue_Defaults(nullptr, nullptr, nullptr);
        XtManageChild(work);
        XtPopup(job_build_window, XtGrabNone);
    }
    // set_group does not reach the step, since radio_changed ignores changes without an event. The
    // type is therefore applied here and the matching button set separately.
    Build_JobType(t);
    set_group(RadioButtons[R_JOBTYPE], t);
    const char* type = config_info.scheduler_type ? config_info.scheduler_type : "";
    if (strcasecmp(type, "KW_DEFAULT") == 0)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 115,
                       "The %1$s scheduler is in use, so the following job cmd file keywords are not "
                       "supported:\n%2$s.\n",
                       type, "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry");
    else if (strcasecmp(type, "API") == 0)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 115,
                       "The %1$s scheduler is in use, so the following job cmd file keywords are not "
                       "supported:\n%2$s.\n",
                       type, "\tblocking\n\ttask_geometry");
    builder_set_mcm_sensitive(false);
    XtPopup(job_build_window, XtGrabNone);
    XMapRaised(XtDisplay(job_build_window), XtWindow(job_build_window));
}

void BuilderCloseAll(Widget, XtPointer, XtPointer)
{
    // The windows are only hidden. The steps stay in memory and show again when the builder is
    // reopened.
    if (builder_close_dialogs) builder_close_dialogs();
    if (job_build_window) XtPopdown(job_build_window);
}

void Build_Dialogue_Clear(Widget, XtPointer, XtPointer)
{
    BuilderStep* s = BuilderProcs;
    if (!s) return;
    // The type and both links are saved before the record is emptied and initialised, then put
    // back. The step so keeps its place in the list and its job type; without the links its
    // neighbours would still point to it while it pointed nowhere.
    const int type = s->job_type_code;
    Builder_Clear();
    BuilderStep* prev = s->prev;
    BuilderStep* next = s->next;
    freeProc(s);
    Init_Proc(s);
    s->prev = prev;
    s->next = next;
    cmdSetJobType(type);
    cmdSetNotification(1);
    s->checkpoint = 0;
    cmdSetRestart(0);
    // Freeing and then setting null leaves the text unset, and free accepts null, so a text
    // already unset needs no test. set_toggles shows such a step as no.
    std::free(s->restart_from_ckpt);
    s->restart_from_ckpt = nullptr;
    std::free(s->restart_on_same_nodes);
    s->restart_on_same_nodes = nullptr;
    s->blocking_kind = 0;
    s->node_model = 0;
    cmdSetCoschedule(0);
    set_toggles();
}

void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer)
{
    if (BuilderSkelFile) {
        // A default file that can be restored replaces all the built-in values below. One that
        // cannot is logged, and the built-in values are used instead.
        if (build_restore(BuilderSkelFile, 1)) return;
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 223, "2539-144 Cannot read the default file, %1$s.\n",
                       BuilderSkelFile);
    }
    // The fields and the step are set separately here and below, because set_text changes the
    // display alone and the cmdSet calls store the value.
    for (int f : {F_STDIN, F_STDOUT, F_STDERR}) set_text(f, "/dev/null");
    cmdSetStdin("/dev/null");
    cmdSetStdout("/dev/null");
    cmdSetStderr("/dev/null");
    char dir[PATH_MAX];
    if (getcwd(dir, sizeof dir)) {
        char* real = get_real_cwd(dir, this_user.name);
        // The folder from getcwd is used as it is when no other name for it is found. If getcwd
        // itself fails, the working directory is left unset.
        set_text(F_WORKDIR, real ? real : dir);
        cmdSetWorkdir(real ? real : dir);
        std::free(real);
    }
    // A user name "user1" on host "node1" gives "user1@node1"; a missing part is simply left out
    // around the "@".
    std::string notify = std::string(this_user.name ? this_user.name : "") + "@" +
                         (OfficialHostname ? OfficialHostname : "");
    set_text(F_NOTIFY, notify.c_str());
    cmdSetNotifyUser(notify.c_str());
    set_text(F_CLASS, builder_info.default_class);
    cmdSetClass(builder_info.default_class);
    set_default_toggles();
    cmdSetNotification(1);
    if (BuilderProcs) {
        BuilderProcs->checkpoint = 0;
        cmdSetRestart(0);
        std::free(BuilderProcs->restart_from_ckpt);
        BuilderProcs->restart_from_ckpt = nullptr;
        std::free(BuilderProcs->restart_on_same_nodes);
        BuilderProcs->restart_on_same_nodes = nullptr;
        BuilderProcs->node_model = 0;
    }
    cmdSetCoschedule(0);
    set_combo(F_BULKXFER, nullptr);
    cmdSetBulkXfer(nullptr);
}

namespace {

int position_of(BuilderStep* s)
{
    int n = 1;
    // Counts from 1: for the third step the loop moves on twice and returns 3. A step that is not
    // in the list gives one more than the number of steps.
    for (BuilderStep* p = First_Proc; p && p != s; p = p->next) n++;
    return n;
}

}  // namespace

void BuildNext(Widget, XtPointer, XtPointer)
{
    if (!BuilderProcs || !BuilderProcs->next) return error_box(28, "This is the last step", 141);
    // Storing comes before the move, as the setters write to the current step. At the last step
    // the call above returns early, with nothing stored and nothing moved.
    press_enter();
    Step_Num++;
    BuilderProcs = BuilderProcs->next;
    Set_Fields();
}

void BuildPrevious(Widget, XtPointer, XtPointer)
{
    if (!BuilderProcs || !BuilderProcs->prev) return error_box(29, "This is the first step", 142);
    // Stores into the step being left, then lowers the number together with the pointer so that
    // the two stay matched.
    press_enter();
    Step_Num--;
    BuilderProcs = BuilderProcs->prev;
    Set_Fields();
}

void BuildLast(Widget, XtPointer, XtPointer)
{
    if (!BuilderProcs || !BuilderProcs->next) {
        tkInformationDialogue(job_build_window, "last_step", title_text(102, "Information"),
                              title_text(31, "This is the last step."), nullptr, nullptr, 146);
        return;
    }
    press_enter();
    while (BuilderProcs->next) BuilderProcs = BuilderProcs->next;
    // The walk does not count its moves, so the number is worked out afresh from the head of the
    // list.
    Step_Num = position_of(BuilderProcs);
    Set_Fields();
}

bool builder_goto_step(int n)
{
    // A number outside 1 to Total_Num_Steps is refused before anything is stored, so the step on
    // display is not disturbed.
    if (n < 1 || n > Total_Num_Steps) {
        error_box(30, "Step Number is out of range.", 145);
        return false;
    }
    press_enter();
    if (n == 1) {
        BuilderProcs = First_Proc;
    } else {
        // Walks from the current step, which works because Step_Num is the place of BuilderProcs.
        // From step 2 to step 5 it follows next three times; from 5 to 2 the second loop follows
        // prev three times.
        while (Step_Num < n && BuilderProcs->next) {
            BuilderProcs = BuilderProcs->next;
            Step_Num++;
        }
        while (Step_Num > n && BuilderProcs->prev) {
            BuilderProcs = BuilderProcs->prev;
            Step_Num--;
        }
    }
    Step_Num = n;
    Set_Fields();
    return true;
}

void BuildGet(Widget, XtPointer, XtPointer)
{
    tkPrompt(job_build_window, 143, nullptr,
             [](char* text, int why) {
                 // Text that is no number, and null, come out as 0, which builder_goto_step
                 // refuses with its error box.
                 if (why == 0) builder_goto_step(text ? std::atoi(text) : 0);
             },
             nullptr, nullptr, title_text(49, "Get Step"), 144);
}

void BuildAdd(Widget, XtPointer, XtPointer)
{
    // The old step is stored first, then the fields are emptied, and only then is the new step
    // inserted, so neither the old text nor the old dialogs' values carry over into it.
    // set_toggles then shows the radio values of BuilderProcs.
    press_enter();
    Builder_Clear();
    insert_proc_after_current();
    set_toggles();
}

void BuildAddFirst(Widget, XtPointer, XtPointer)
{
    // The same order as in BuildAdd, with the new step going to the head of the list.
    press_enter();
    Builder_Clear();
    insert_first_proc();
    set_toggles();
}

void BuildDelete(Widget, XtPointer, XtPointer)
{
    // Nothing is deleted until the question is answered with yes. The lambda only fits
    // really_delete to the callback's signature.
    tkWarningDialogue(job_build_window, "warning", title_text(101, "Attention"),
                      title_text(27, "Do you really want to delete this step?"),
                      [](Widget, XtPointer, XtPointer) { really_delete(); }, nullptr, nullptr, nullptr, 0);
}
