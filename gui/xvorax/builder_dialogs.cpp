// The builder window's dialog hooks.
#include "builder_dialogs.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "builder_tools.h"
#include "builder_window.h"
#include "builder_setters.h"
#include "ckpt_dialog.h"
#include "cluster_dialog.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"
#include "mcm_dialog.h"
#include "network_dialog.h"
#include "nodes_dialog.h"
#include "requirements_dialog.h"
#include "resources_dialog.h"

namespace {

// Four functions spread one action of the builder window over its dialogs, and
// builder_dialogs_attach stores them in the window's hook pointers. The other routines are shared
// by the dialogs: they build a radio group, set it and report an error. build_radio_field turns a
// FieldSpec tree into widgets and records them in the specs, where set_radio_field finds them
// later, so the spec tables must live as long as the widgets are used.
void commit_all()
{
    requirements_commit();
    limits_commit();
    nodes_commit();
    qx_commit();
    network_commit();
    ckpt_commit();
}
void clear_all()
{
    requirements_clear();
    resources_clear();
    script_clear();
    network_clear();
    nodes_clear();
    ckpt_clear();
    limits_clear();
    qx_clear();
    // The two cluster file windows share one clearing routine, which is given each window's own
    // row count.
    for (Widget w : {clinfile_window, cloutfile_window}) clear_cluster_files(w, cluster_rows(w));
}
void show_all()
{
    requirements_show();
    resources_show();
    network_show();
    nodes_show();
    ckpt_show();
    limits_show();
    mcm_qx_show();
}
// The builder's Close takes down the dialogs a step is composed in; the
// checkpoint, Hexaspan, MCM, geometry and cluster file windows stay as
// they are.
void close_all()
{
    requirements_close();
    tkClose(nullptr, &script_window, nullptr);
    tkClose(nullptr, &limits_window, nullptr);
    // XtPopdown needs a real widget, so a window whose pointer is still null is passed over.
    for (Widget w : {network_window, nodes_window})
        if (w) XtPopdown(w);
}

// A button reports its value to the group's setter when it comes on.
void radio_pressed(Widget w, XtPointer setter, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    // Moving from one button to another raises a value change for both. The one going off arrives
    // with set at 0 and is dropped, so the setter hears only the new choice.
    if (cb && cb->set) Build_Get_Radio(w, setter, call);
}

}  // namespace

Widget build_radio_field(Widget parent, FieldSpec* spec, Widget above, int across, int label_left)
{
    // The form is created unmanaged and managed at the end, so its parent lays it out once, with
    // the children already in place.
    Widget form = XtVaCreateWidget(spec->label, xmFormWidgetClass, parent, XmNtopAttachment, XmATTACH_FORM, nullptr);
    if (!above) XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, nullptr);
    else if (across) XtVaSetValues(form, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, above, nullptr);
    else XtVaSetValues(form, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above,
                       nullptr);
    XtAddCallback(form, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(spec->help)));
    Widget label = XtVaCreateManagedWidget(spec->label, xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget box = XmCreateRadioBox(form, const_cast<char*>("radio"), nullptr, 0);
    if (label_left)
        XtVaSetValues(box, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, label,
                      nullptr);
    else
        XtVaSetValues(box, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                      nullptr);
    // Lets the group stand with no button on, a state set_radio_field can also produce.
    XtVaSetValues(box, XmNradioAlwaysOne, False, nullptr);
    for (FieldSpec* k = spec->kids; k && k->label; k++) {
        Widget t = add_widget(box, k->label, k);
        // The callback's client data is taken up by the group's setter, so the button's own value
        // travels in its user data.
        XtVaSetValues(t, XmNuserData, k->client_data, nullptr);
        XtAddCallback(t, XmNvalueChangedCallback, spec->callback ? spec->callback : radio_pressed, spec->client_data);
        if (k->help) XtAddCallback(t, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(k->help)));
        for (FieldSpec* c = k->kids; c && c->label; c++) {
            if (!c->tag || std::strcmp(c->tag, "childinput") != 0) continue;
            // The input's parent is the form, not the radio box, which keeps it out of the row of
            // buttons and lets it be attached to the box's right edge.
            Widget input = add_widget(form, c->label, c);
            XtVaSetValues(input, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
                          box, nullptr);
            if (c->ref) *c->ref = c;
        }
    }
    XtManageChild(box);
    XtManageChild(form);
    // set_radio_field does nothing until this is set.
    spec->widget = form;
    if (spec->ref) *spec->ref = spec;
    return form;
}

void set_radio_field(const FieldSpec* spec, int on)
{
    if (!spec || !spec->widget) return;
    int i = 0;
    // The index advances for a kid without a widget too, so `on` is a position in the table. A
    // value matching no position, such as -1, turns all the buttons off.
    for (const FieldSpec* k = spec->kids; k && k->label; k++, i++)
        if (k->widget) tkToggleSet(k->widget, i == on ? 1 : 0, 0);
}

void builder_dialogs_attach()
{
    // Plain assignments, so a second call changes nothing.
    builder_commit_dialogs = commit_all;
    builder_clear_dialogs = clear_all;
    builder_show_dialogs = show_all;
    builder_close_dialogs = close_all;
}

void dialog_error(Widget over, int help, int number, const char* text, ...)
{
    char line[4096];
    va_list ap;
    va_start(ap, text);
    // The catalogue's text is itself the format, so its conversions must agree with the arguments
    // passed, just as the default's must. A message longer than the buffer is cut off.
    std::vsnprintf(line, sizeof line, vorax_catgets(catd, 33, number, text), ap);
    va_end(ap);
    if (!over) over = job_build_window;
    if (!over) {
        xvorax_dprintf(XD_ALWAYS, 0, "%s\n", line);
        return;
    }
    tkErrorDialogue(over, "error", title_text(103, "Error"), line, nullptr, nullptr, nullptr, nullptr, help);
}
