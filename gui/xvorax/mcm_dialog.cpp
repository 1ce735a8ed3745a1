// The builder's Hexaspan and MCM options dialogs and their setters.
#include "mcm_dialog.h"

#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "builder_dialogs.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "debug_print.h"
#include "dialogs.h"
#include "main_window.h"

// Builds the two option dialogs of the job builder and carries values both ways between their
// widgets and the current BuilderStep. Field tables pair each row with its setter: radio groups
// hand over a number, while the text rows are stored when qx_commit reads them. mcm_qx_show goes
// the other way and fills the widgets from the step. The request decides which rows are open and
// which texts are accepted, so it has to be in the step before the texts are committed. Closing
// pops a window down without destroying it, so its widgets and text stay for the next use.
Widget qx_window = nullptr;
Widget mcmopts_window = nullptr;

namespace {

// Reads BuilderProcs anew on each call, so the setters follow the builder to whichever step is
// current. It can be null; the numeric setters need a step to exist when they run.
BuilderStep* cur() { return BuilderProcs; }

// Gate for the text setters: with no step, or a step of another job type, they leave the data
// untouched.
bool machine_line_step() { return cur() && cur()->job_type_code == 2; }

// The rows of the Hexaspan dialog, in table order.
enum { Q_SELECT, Q_SIZE, Q_SHAPE, Q_PARTITION, Q_CONNECTION, Q_ROTATE, Q_MEMORY, Q_REQUIREMENT, Q_COUNT };
Widget qx_rows[Q_COUNT];
// Stays null for the three radio rows, which is how commit, clear and show skip them. qx_rows is
// filled for every row and serves to grey rows out.
Widget qx_texts[Q_COUNT];

void open_qx()
{
    // The null call argument makes Build_QX create and fill the window without popping it up; that
    // is left to the next line.
    if (!qx_window) Build_QX(nullptr, nullptr, nullptr);
    if (qx_window) XtPopup(qx_window, XtGrabNone);
}

// A refused size or shape: shown once per commit.
void qx_refused(int* saw, int help, int number, const char* text, const char* value)
{
    if (!*saw) {
        if (job_build_window) open_qx();
        dialog_error(qx_window, help, number, text, value);
        *saw = 1;
    }
    // Set on every refusal, also when *saw has already held the message back.
    found_errors = 1;
}

}  // namespace

void cmdSetQXRequest(int value) { cur()->qx_request = value; }
void cmdSetQXConnection(int value) { cur()->qx_connection = value; }
void cmdSetQXRotate(int value) { cur()->qx_rotate = value; }

// Opens the rows that suit the request and stores it in the step. Request 2, for example, opens
// shape, connection, rotate, memory and requirement, and greys size and partition.
void Build_QX_Select(int request)
{
    // size, shape, partition, connection, rotate, memory, requirement
    static const bool kOn[4][7] = {{false, false, false, false, false, false, false},
                                   {true, false, false, true, false, true, true},
                                   {false, true, false, true, true, true, true},
                                   {false, false, true, false, false, false, false}};
    // A request outside 1 to 3, such as 0 for none chosen, takes the first line of the table and
    // greys all seven rows.
    const bool* on = kOn[request >= 1 && request <= 3 ? request : 0];
    // The select row has no column in kOn, hence the shift by Q_SIZE; it stays open so that a
    // request can be picked.
    for (int r = Q_SIZE; r < Q_COUNT; r++)
        if (qx_rows[r]) XtSetSensitive(qx_rows[r], on[r - Q_SIZE] ? True : False);
    cmdSetQXRequest(request);
}

void cmdSetQXSize(const char* text)
{
    // Empty text returns here and leaves qx_size as it was, whereas an empty shape is parsed and
    // refused.
    if (!text || !*text || !machine_line_step() || cur()->qx_request != 1) return;
    const bool digits = std::strspn(text, "0123456789") == std::strlen(text);
    // Digits past what an int holds count as not valid.
    long v = digits && std::strlen(text) <= 9 ? std::strtol(text, nullptr, 10) : 0;
    // Stored before the check, so refused text such as "12a" leaves 0 in the step and not an
    // earlier size. A typed "0" is refused as well.
    cur()->qx_size = static_cast<int>(v);
    if (cur()->qx_size == 0)
        qx_refused(&saw_XEMSG118, 304, 328, "2539-118 The Hexaspan Size, %1$s, is not valid.", text);
}

// Splits text such as "4x4x8" at x or X into three numbers, all of which must be above 0. "4x4"
// leaves the third piece empty, which counts as 0 and is refused.
void cmdSetQXShape(const char* text)
{
    if (!machine_line_step() || cur()->qx_request != 2) return;
    const std::string t = text ? text : "";
    std::string piece[3];
    size_t at = 0;
    // The bound keeps substr from throwing: once a piece reaches the end of the text, at is size +
    // 1 and the loop stops, leaving the remaining pieces empty.
    for (int i = 0; i < 3 && at <= t.size(); i++) {
        size_t end = t.find_first_of("xX", at);
        if (i == 2 || end == std::string::npos) end = t.size();
        piece[i] = t.substr(at, end - at);
        at = end + 1;
    }
    int n[3];
    for (int i = 0; i < 3; i++) {
        // The piece's leading digits; more than an int holds count as 0.
        const size_t digits = std::strspn(piece[i].c_str(), "0123456789");
        n[i] = digits <= 9 ? std::atoi(piece[i].substr(0, digits).c_str()) : 0;
        // Kept even when the shape is then refused: "4x0x8" puts 4, 0 and 8 in the step, and
        // qx_show would display them again.
        cur()->qx_shape[i] = n[i];
    }
    xvorax_dprintf(XD_FULLDEBUG, 0, "x=%s y=%s z=%s ; X=%d Y=%d Z=%d.\n", piece[0].c_str(), piece[1].c_str(),
                   piece[2].c_str(), n[0], n[1], n[2]);
    if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0)
        qx_refused(&saw_XEMSG117, 305, 327, "2539-117 The Hexaspan Shape, %1$s, is not valid.", t.c_str());
}

void cmdSetQXPartition(const char* text)
{
    if (machine_line_step() && cur()->qx_request == 3) set_string(&cur()->qx_partition, text, "qx_partition");
}

// Depends on the step's type but not on the request, unlike size, shape and partition; the same
// holds for cmdSetQXRequirement.
void cmdSetQXReqMemory(const char* text)
{
    if (machine_line_step()) set_string(&cur()->qx_req_memory, text, "qx_requirements");
}

void cmdSetQXRequirement(const char* text)
{
    if (machine_line_step()) set_string(&cur()->qx_req_expression, text, "qx_requirements");
}

namespace {

// Handed by address to HexaspanOne. The request, connection and rotate pointers are used again by
// qx_clear and qx_show to set the buttons.
FieldSpec* BuildQXRequest = nullptr;
FieldSpec* BuildQXSize = nullptr;
FieldSpec* BuildQXShape = nullptr;
FieldSpec* BuildQXPartition = nullptr;
FieldSpec* BuildQXConnection = nullptr;
FieldSpec* BuildQXRotate = nullptr;
FieldSpec* BuildQXReqMemory = nullptr;
FieldSpec* BuildQXRequirement = nullptr;

FieldSpec QX_Select_Kids[] = {
    radio_kid("QX_BySize", 1, 295), radio_kid("QX_ByShape", 2, 295), radio_kid("QX_ByPartition", 3, 295), {}};
}  // namespace

// Sits outside the unnamed namespace because the header declares it extern; so does
// QX_Rotate_Kids. Values start at 1, which leaves 0 for no choice.
FieldSpec QX_Connection_Kids[] = {
    radio_kid("Torus", 1, 301), radio_kid("Mesh", 2, 301), radio_kid("Prefer_Torus", 3, 301), {}};
FieldSpec QX_Rotate_Kids[] = {radio_kid("True", 1, 302), radio_kid("False", 2, 302), {}};

namespace {


// The rows of the dialog, in the order of Q_SELECT .. Q_REQUIREMENT.
FieldSpec HexaspanOne[] = {
    radio_group("qx_select", Build_QX_Select, &BuildQXRequest, QX_Select_Kids, 295),
    text_field("size", cmdSetQXSize, &BuildQXSize, 304),
    text_field("shape", cmdSetQXShape, &BuildQXShape, 305),
    text_field("partition", cmdSetQXPartition, &BuildQXPartition, 306),
    radio_group("connection", cmdSetQXConnection, &BuildQXConnection, QX_Connection_Kids, 301),
    radio_group("rotate", cmdSetQXRotate, &BuildQXRotate, QX_Rotate_Kids, 302),
    text_field("QXmemory", cmdSetQXReqMemory, &BuildQXReqMemory, 308),
    text_field("QXrequirement", cmdSetQXRequirement, &BuildQXRequirement, 307),
    {},
};

void qx_close(Widget, XtPointer, XtPointer)
{
    if (qx_window) XtPopdown(qx_window);
}

ActionItem qx_Actions[] = {
    {"Close", 0, qx_close, nullptr, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(295L), 295},
};

}  // namespace

// Creates the dialog once; later calls bring the existing window forward whatever call is. On
// creation, a null call leaves it popped down.
void Build_QX(Widget, XtPointer, XtPointer call)
{
    if (qx_window) {
        XtPopup(qx_window, XtGrabNone);
        XRaiseWindow(XtDisplay(qx_window), XtWindow(qx_window));
        return;
    }
    if (!job_build_window) return;
    qx_window = tkBuildShell("qx", qx_close);
    Widget work = tkCreate_Custom_Dialogue(qx_window, "qx", qx_Actions, 2, 0);
    XtVaSetValues(work, XmNfractionBase, 70, nullptr);
    Widget frame = XtVaCreateManagedWidget("frmqx1", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION,
                                           XmNrightPosition, 70, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    Widget form = XtVaCreateWidget("frqx1", xmFormWidgetClass, frame, nullptr);
    Widget above = nullptr;
    for (int r = Q_SELECT; r < Q_COUNT; r++) {
        FieldSpec* f = &HexaspanOne[r];
        // Rows with kids are radio groups; the others are text fields, whose enclosing row is the
        // parent of the text widget.
        if (f->kids) {
            qx_rows[r] = build_radio_field(form, f, above, 0, 0);
        } else {
            qx_texts[r] = Create_Field(form, f, above, 1, 1);
            qx_rows[r] = XtParent(qx_texts[r]);
        }
        above = qx_rows[r];
    }
    // Motif runs these checks on text set by the program too, so what qx_show writes passes
    // through them as well as typed characters.
    XtAddCallback(qx_texts[Q_SIZE], XmNmodifyVerifyCallback, tkDgto, nullptr);
    XtAddCallback(qx_texts[Q_SHAPE], XmNmodifyVerifyCallback, tkDgtxo, nullptr);
    for (int r = Q_SIZE; r < Q_COUNT; r++) XtSetSensitive(qx_rows[r], False);
    XtManageChild(form);
    XtManageChild(work);
    builder_dialogs_attach();
    // Needs qx_window set and the rows built; it opens the rows for the step's request, undoing
    // the greying above.
    mcm_qx_show();
    if (call) XtPopup(qx_window, XtGrabNone);
}

// Runs each text row's setter, found in the table's client_data, in row order. The setters
// themselves drop texts that do not fit the request.
void qx_commit()
{
    for (int r = 0; r < Q_COUNT; r++) {
        if (!qx_texts[r]) continue;
        char* text = XmTextFieldGetString(qx_texts[r]);
        reinterpret_cast<TextSetter>(HexaspanOne[r].client_data)(text);
        XtFree(text);
    }
}

// Empties the widgets only; the step keeps its values.
void qx_clear()
{
    for (Widget w : qx_texts)
        if (w) XmTextFieldSetString(w, const_cast<char*>(""));
    for (FieldSpec* g : {BuildQXRequest, BuildQXConnection, BuildQXRotate}) set_radio_field(g, -1);
    for (int r = Q_SIZE; r < Q_COUNT; r++)
        if (qx_rows[r]) XtSetSensitive(qx_rows[r], False);
}

namespace {

void qx_show(const BuilderStep* s)
{
    if (!qx_window) return;
    std::string shape;
    // One positive part is enough to show the shape; all zeros give an empty field instead of
    // "0x0x0".
    if (s->qx_shape[0] > 0 || s->qx_shape[1] > 0 || s->qx_shape[2] > 0)
        shape = std::to_string(s->qx_shape[0]) + "x" + std::to_string(s->qx_shape[1]) + "x" +
                std::to_string(s->qx_shape[2]);
    const std::string size = s->qx_size > 0 ? std::to_string(s->qx_size) : "";
    const char* values[Q_COUNT] = {nullptr, size.c_str(), shape.c_str(), s->qx_partition, nullptr, nullptr,
                                   s->qx_req_memory, s->qx_req_expression};
    for (int r = 0; r < Q_COUNT; r++)
        if (qx_texts[r]) XmTextFieldSetString(qx_texts[r], const_cast<char*>(values[r] ? values[r] : ""));
    // Stored values count from 1 and button indexes from 0, so request 3 sets index 2 and an unset
    // 0 becomes -1, no button.
    set_radio_field(BuildQXRequest, s->qx_request - 1);
    set_radio_field(BuildQXConnection, s->qx_connection - 1);
    set_radio_field(BuildQXRotate, s->qx_rotate - 1);
    // The rows follow the request; the step keeps its value.
    const int request = s->qx_request;
    Build_QX_Select(request);
}

enum { M_MEM, M_SNI, M_ALLOC, M_COUNT };
FieldSpec* McmMem = nullptr;
FieldSpec* McmSni = nullptr;
FieldSpec* McmAlloc = nullptr;

// The three groups share cmdSetMcm, so their values run on from 0 to 7 without overlap and the
// value alone tells which group was clicked.
FieldSpec McmMem_Kids[] = {
    radio_kid("MCM_MEM_REQ", 0, 274), radio_kid("MCM_MEM_PREF", 1, 274), radio_kid("MCM_MEM_NONE", 2, 274), {}};
FieldSpec McmSni_Kids[] = {
    radio_kid("MCM_SNI_REQ", 3, 275), radio_kid("MCM_SNI_PREF", 4, 275), radio_kid("MCM_SNI_NONE", 5, 275), {}};
FieldSpec McmAlloc_Kids[] = {radio_kid("MCM_DISTRIBUTE", 6, 276), radio_kid("MCM_ACCUMULATE", 7, 276), {}};

FieldSpec MCMOptsRadioButtons[M_COUNT] = {
    radio_group("MCM_MEM", cmdSetMcm, &McmMem, McmMem_Kids, 274),
    radio_group("MCM_SNI", cmdSetMcm, &McmSni, McmSni_Kids, 275),
    radio_group("MCM_ALLOC", cmdSetMcm, &McmAlloc, McmAlloc_Kids, 276),
};

void mcm_close(Widget, XtPointer, XtPointer)
{
    if (mcmopts_window) XtPopdown(mcmopts_window);
}

ActionItem mcm_Actions[] = {
    {"Close", 0, mcm_close, nullptr, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(273L), 273},
};

}  // namespace

// Stores the value as it comes, not relative to its group: MCM_SNI_PREF is kept as 4. Values
// outside 0 to 7 change nothing.
void cmdSetMcm(int value)
{
    BuilderStep* s = cur();
    if (value >= 0 && value <= 2) s->mcm_mem_affinity = value;
    else if (value >= 3 && value <= 5) s->mcm_sni_affinity = value;
    else if (value == 6 || value == 7) s->mcm_task_affinity = value;
}

void sensitize_MCMbtn(int on) { builder_set_mcm_sensitive(on != 0); }

void set_mcm_mem_toggles(int value) { set_radio_field(McmMem, value); }
// Turns the stored value back into a position in its group: 4 - 3 = 1, the second button. The
// alloc group subtracts 6 in the same way.
void set_mcm_sni_toggles(int value) { set_radio_field(McmSni, value - 3); }
void set_mcm_alloc_toggles(int value) { set_radio_field(McmAlloc, value - 6); }

// Unlike Build_QX, reloads the toggles from the step each time it is opened, not just when the
// window is created.
void Build_MCMopts(Widget, XtPointer, XtPointer)
{
    if (!mcmopts_window) {
        if (!job_build_window) return;
        mcmopts_window = tkBuildShell("mcmopts", mcm_close);
        Widget work = tkCreate_Custom_Dialogue(mcmopts_window, "mcmopts", mcm_Actions, 2, 0);
        Widget form = XtVaCreateWidget("mcmopts", xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                       XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                       XmNbottomAttachment, XmATTACH_FORM, nullptr);
        Widget left = nullptr;
        for (FieldSpec& g : MCMOptsRadioButtons) left = build_radio_field(form, &g, left, 1, 0);
        XtManageChild(form);
        XtManageChild(work);
        builder_dialogs_attach();
    }
    sensitize_MCMbtn(1);
    if (const BuilderStep* s = cur()) {
        set_mcm_mem_toggles(s->mcm_mem_affinity);
        set_mcm_sni_toggles(s->mcm_sni_affinity);
        set_mcm_alloc_toggles(s->mcm_task_affinity);
    }
    XtPopup(mcmopts_window, XtGrabNone);
    XRaiseWindow(XtDisplay(mcmopts_window), XtWindow(mcmopts_window));
}

// Refreshes both dialogs from the current step; without a step the widgets keep what they show.
void mcm_qx_show()
{
    const BuilderStep* s = cur();
    if (!s) return;
    set_mcm_mem_toggles(s->mcm_mem_affinity);
    set_mcm_sni_toggles(s->mcm_sni_affinity);
    set_mcm_alloc_toggles(s->mcm_task_affinity);
    qx_show(s);
}
