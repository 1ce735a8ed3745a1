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

Widget qx_window = nullptr;
Widget mcmopts_window = nullptr;

namespace {

BuilderStep* cur() { return BuilderProcs; }

bool machine_line_step() { return cur() && cur()->job_type_code == 2; }

// The rows of the Hexaspan dialog, in table order.
enum { Q_SELECT, Q_SIZE, Q_SHAPE, Q_PARTITION, Q_CONNECTION, Q_ROTATE, Q_MEMORY, Q_REQUIREMENT, Q_COUNT };
Widget qx_rows[Q_COUNT];
Widget qx_texts[Q_COUNT];
Widget qx_toggles[Q_COUNT][3];

void open_qx()
{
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
    found_errors = 1;
}

}  // namespace

void cmdSetQXRequest(int value) { cur()->qx_request = value; }
void cmdSetQXConnection(int value) { cur()->qx_connection = value; }
void cmdSetQXRotate(int value) { cur()->qx_rotate = value; }

void Build_QX_Select(int request)
{
    // size, shape, partition, connection, rotate, memory, requirement
    static const bool kOn[4][7] = {{false, false, false, false, false, false, false},
                                   {true, false, false, true, false, true, true},
                                   {false, true, false, true, true, true, true},
                                   {false, false, true, false, false, false, false}};
    const bool* on = kOn[request >= 1 && request <= 3 ? request : 0];
    for (int r = Q_SIZE; r < Q_COUNT; r++)
        if (qx_rows[r]) XtSetSensitive(qx_rows[r], on[r - Q_SIZE] ? True : False);
    cmdSetQXRequest(request);
}

void cmdSetQXSize(const char* text)
{
    if (!text || !*text || !machine_line_step() || cur()->qx_request != 1) return;
    const bool digits = std::strspn(text, "0123456789") == std::strlen(text);
    // Digits past what an int holds count as not valid.
    long v = digits && std::strlen(text) <= 9 ? std::strtol(text, nullptr, 10) : 0;
    cur()->qx_size = static_cast<int>(v);
    if (cur()->qx_size == 0)
        qx_refused(&saw_XEMSG118, 304, 328, "2539-118 The Hexaspan Size, %1$s, is not valid.", text);
}

void cmdSetQXShape(const char* text)
{
    if (!machine_line_step() || cur()->qx_request != 2) return;
    const std::string t = text ? text : "";
    std::string piece[3];
    size_t at = 0;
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

void cmdSetQXReqMemory(const char* text)
{
    if (machine_line_step()) set_string(&cur()->qx_req_memory, text, "qx_requirements");
}

void cmdSetQXRequirement(const char* text)
{
    if (machine_line_step()) set_string(&cur()->qx_req_expression, text, "qx_requirements");
}

namespace {

struct RadioRow {
    const char* name;
    const char* buttons[3];
    int values[3];
    IntSetter setter;
    int help;
};

void radio_pressed(Widget w, XtPointer setter, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    if (cb && cb->set) Build_Get_Radio(w, setter, call);
}

// A labelled radio group; its form is the row.
Widget radio_row(Widget parent, const RadioRow& r, Widget* toggles, Widget above, bool across)
{
    Widget form = XtVaCreateWidget(r.name, xmFormWidgetClass, parent, XmNtopAttachment, XmATTACH_FORM, nullptr);
    if (!above) XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, nullptr);
    else if (across) XtVaSetValues(form, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, above, nullptr);
    else XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above,
                       nullptr);
    XtAddCallback(form, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(r.help)));
    Widget label = XtVaCreateManagedWidget(r.name, xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget box = XmCreateRadioBox(form, const_cast<char*>("radio"), nullptr, 0);
    XtVaSetValues(box, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                  XmNradioAlwaysOne, False, nullptr);
    for (int i = 0; i < 3 && r.buttons[i]; i++) {
        toggles[i] = XtVaCreateManagedWidget(r.buttons[i], xmToggleButtonWidgetClass, box, XmNuserData,
                                             reinterpret_cast<XtPointer>(static_cast<long>(r.values[i])), nullptr);
        XtAddCallback(toggles[i], XmNvalueChangedCallback, radio_pressed, reinterpret_cast<XtPointer>(r.setter));
    }
    XtManageChild(box);
    XtManageChild(form);
    return form;
}

void set_row(Widget* toggles, int n, int on)
{
    for (int i = 0; i < n; i++)
        if (toggles[i]) tkToggleSet(toggles[i], i == on ? 1 : 0, 0);
}

WidgetClass text_class = nullptr;

XtPointer text_setter(TextSetter s) { return reinterpret_cast<XtPointer>(s); }

#define QX_TEXT(label, fn, help) \
    {label, nullptr, nullptr, &text_class, XmNactivateCallback, Build_Get_String, text_setter(fn), nullptr, nullptr, \
     nullptr, help}

// The text rows of HexaspanOne; the radio rows are built from kQxRadios.
FieldSpec HexaspanOne[] = {
    QX_TEXT("size", cmdSetQXSize, 304),           QX_TEXT("shape", cmdSetQXShape, 305),
    QX_TEXT("partition", cmdSetQXPartition, 306), QX_TEXT("QXmemory", cmdSetQXReqMemory, 308),
    QX_TEXT("QXrequirement", cmdSetQXRequirement, 307), {},
};
FieldSpec* BuildQXSize = nullptr;
FieldSpec* BuildQXShape = nullptr;
FieldSpec* BuildQXPartition = nullptr;
FieldSpec* BuildQXReqMemory = nullptr;
FieldSpec* BuildQXRequirement = nullptr;

const RadioRow kQxSelect = {"qx_select", {"QX_BySize", "QX_ByShape", "QX_ByPartition"}, {1, 2, 3}, Build_QX_Select, 295};
const RadioRow kQxConnection = {"connection", {"Torus", "Mesh", "Prefer_Torus"}, {1, 2, 3}, cmdSetQXConnection, 301};
const RadioRow kQxRotate = {"rotate", {"True", "False", nullptr}, {1, 2, 0}, cmdSetQXRotate, 302};

void qx_close(Widget, XtPointer, XtPointer)
{
    if (qx_window) XtPopdown(qx_window);
}

ActionItem qx_Actions[] = {
    {"Close", 0, qx_close, nullptr, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(295L), 295},
};

const TextSetter kQxSetters[Q_COUNT] = {nullptr,           cmdSetQXSize, cmdSetQXShape,     cmdSetQXPartition, nullptr,
                                        nullptr,           cmdSetQXReqMemory, cmdSetQXRequirement};

}  // namespace

void Build_QX(Widget, XtPointer, XtPointer call)
{
    if (qx_window) {
        XtPopup(qx_window, XtGrabNone);
        XRaiseWindow(XtDisplay(qx_window), XtWindow(qx_window));
        return;
    }
    if (!job_build_window) return;
    text_class = xmTextFieldWidgetClass;
    qx_window = tkBuildShell("qx", qx_close);
    Widget work = tkCreate_Custom_Dialogue(qx_window, "qx", qx_Actions, 2, 0);
    XtVaSetValues(work, XmNfractionBase, 70, nullptr);
    Widget frame = XtVaCreateManagedWidget("frmqx1", xmFrameWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION,
                                           XmNrightPosition, 70, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    Widget form = XtVaCreateWidget("frqx1", xmFormWidgetClass, frame, nullptr);
    FieldSpec** cells[] = {&BuildQXSize, &BuildQXShape, &BuildQXPartition, &BuildQXReqMemory, &BuildQXRequirement};
    Widget above = radio_row(form, kQxSelect, qx_toggles[Q_SELECT], nullptr, false);
    qx_rows[Q_SELECT] = above;
    int t = 0;
    for (int r = Q_SIZE; r < Q_COUNT; r++) {
        if (r == Q_CONNECTION || r == Q_ROTATE) {
            qx_rows[r] = radio_row(form, r == Q_CONNECTION ? kQxConnection : kQxRotate, qx_toggles[r], above, false);
        } else {
            *cells[t] = &HexaspanOne[t];
            qx_texts[r] = Create_Field(form, &HexaspanOne[t], above, 1, 1);
            qx_rows[r] = XtParent(qx_texts[r]);
            t++;
        }
        above = qx_rows[r];
    }
    XtAddCallback(qx_texts[Q_SIZE], XmNmodifyVerifyCallback, tkDgto, nullptr);
    XtAddCallback(qx_texts[Q_SHAPE], XmNmodifyVerifyCallback, tkDgtxo, nullptr);
    for (int r = Q_SIZE; r < Q_COUNT; r++) XtSetSensitive(qx_rows[r], False);
    XtManageChild(form);
    XtManageChild(work);
    builder_dialogs_attach();
    mcm_qx_show();
    if (call) XtPopup(qx_window, XtGrabNone);
}

void qx_commit()
{
    for (int r = 0; r < Q_COUNT; r++) {
        if (!qx_texts[r] || !kQxSetters[r]) continue;
        char* text = XmTextFieldGetString(qx_texts[r]);
        kQxSetters[r](text);
        XtFree(text);
    }
}

void qx_clear()
{
    for (Widget w : qx_texts)
        if (w) XmTextFieldSetString(w, const_cast<char*>(""));
    for (int r : {Q_SELECT, Q_CONNECTION, Q_ROTATE}) set_row(qx_toggles[r], 3, -1);
    for (int r = Q_SIZE; r < Q_COUNT; r++)
        if (qx_rows[r]) XtSetSensitive(qx_rows[r], False);
}

namespace {

void qx_show(const BuilderStep* s)
{
    if (!qx_window) return;
    std::string shape;
    if (s->qx_shape[0] > 0 || s->qx_shape[1] > 0 || s->qx_shape[2] > 0)
        shape = std::to_string(s->qx_shape[0]) + "x" + std::to_string(s->qx_shape[1]) + "x" +
                std::to_string(s->qx_shape[2]);
    const std::string size = s->qx_size > 0 ? std::to_string(s->qx_size) : "";
    const char* values[Q_COUNT] = {nullptr, size.c_str(), shape.c_str(), s->qx_partition, nullptr, nullptr,
                                   s->qx_req_memory, s->qx_req_expression};
    for (int r = 0; r < Q_COUNT; r++)
        if (qx_texts[r]) XmTextFieldSetString(qx_texts[r], const_cast<char*>(values[r] ? values[r] : ""));
    set_row(qx_toggles[Q_SELECT], 3, s->qx_request - 1);
    set_row(qx_toggles[Q_CONNECTION], 3, s->qx_connection - 1);
    set_row(qx_toggles[Q_ROTATE], 2, s->qx_rotate - 1);
    // The rows follow the request; the step keeps its value.
    const int request = s->qx_request;
    Build_QX_Select(request);
}

enum { M_MEM, M_SNI, M_ALLOC, M_COUNT };
Widget mcm_toggles[M_COUNT][3];
FieldSpec McmMem = {"MCM_MEM", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 274};
FieldSpec McmSni = {"MCM_SNI", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 275};
FieldSpec McmAlloc = {"MCM_ALLOC", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      276};

const RadioRow MCMOptsRadioButtons[M_COUNT] = {
    {"MCM_MEM", {"MCM_MEM_REQ", "MCM_MEM_PREF", "MCM_MEM_NONE"}, {0, 1, 2}, cmdSetMcm, 274},
    {"MCM_SNI", {"MCM_SNI_REQ", "MCM_SNI_PREF", "MCM_SNI_NONE"}, {3, 4, 5}, cmdSetMcm, 275},
    {"MCM_ALLOC", {"MCM_DISTRIBUTE", "MCM_ACCUMULATE", nullptr}, {6, 7, 0}, cmdSetMcm, 276},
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

void cmdSetMcm(int value)
{
    BuilderStep* s = cur();
    if (value >= 0 && value <= 2) s->mcm_mem_affinity = value;
    else if (value >= 3 && value <= 5) s->mcm_sni_affinity = value;
    else if (value == 6 || value == 7) s->mcm_task_affinity = value;
}

void sensitize_MCMbtn(int on) { builder_set_mcm_sensitive(on != 0); }

void set_mcm_mem_toggles(int value) { set_row(mcm_toggles[M_MEM], 3, value); }
void set_mcm_sni_toggles(int value) { set_row(mcm_toggles[M_SNI], 3, value - 3); }
void set_mcm_alloc_toggles(int value) { set_row(mcm_toggles[M_ALLOC], 2, value - 6); }

void Build_MCMopts(Widget, XtPointer, XtPointer)
{
    if (!mcmopts_window) {
        if (!job_build_window) return;
        mcmopts_window = tkBuildShell("mcmopts", mcm_close);
        Widget work = tkCreate_Custom_Dialogue(mcmopts_window, "mcmopts", mcm_Actions, 2, 0);
        Widget form = XtVaCreateWidget("mcmopts", xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                       XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                       XmNbottomAttachment, XmATTACH_FORM, nullptr);
        FieldSpec* cells[M_COUNT] = {&McmMem, &McmSni, &McmAlloc};
        Widget left = nullptr;
        for (int g = 0; g < M_COUNT; g++) {
            left = radio_row(form, MCMOptsRadioButtons[g], mcm_toggles[g], left, true);
            cells[g]->widget = left;
        }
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

void mcm_qx_show()
{
    const BuilderStep* s = cur();
    if (!s) return;
    set_mcm_mem_toggles(s->mcm_mem_affinity);
    set_mcm_sni_toggles(s->mcm_sni_affinity);
    set_mcm_alloc_toggles(s->mcm_task_affinity);
    qx_show(s);
}
