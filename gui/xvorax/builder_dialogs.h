// The builder's dialogs joined to its window: their parts of a commit,
// of emptying the window and of showing the current step.
#ifndef VORAX_GUI_XVORAX_BUILDER_DIALOGS_H
#define VORAX_GUI_XVORAX_BUILDER_DIALOGS_H

#include <X11/Intrinsic.h>

#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include "builder_setters.h"
#include "builder_window.h"
#include "dialogs.h"

// A text field of a dialog's table: Enter hands its text to the setter;
// ref keeps the spec, kids are built beside the field, args (ending with
// a null name) go to the widget.
inline FieldSpec text_field(const char* label, TextSetter setter, FieldSpec** ref, int help, FieldSpec* kids = nullptr,
                            ArgList args = nullptr)
{
    return {label, nullptr, nullptr, &xmTextFieldWidgetClass, XmNactivateCallback, Build_Get_String,
            reinterpret_cast<XtPointer>(setter), args, ref, kids, help};
}
// A radio button of a group's table: its value reaches the group's
// setter; kids holds a "childinput" field placed beside the buttons.
inline FieldSpec radio_kid(const char* name, long value, int help, FieldSpec* kids = nullptr,
                           WidgetClass* cls = &xmToggleButtonWidgetClass)
{
    return {name, nullptr, nullptr, cls, XmNvalueChangedCallback, Build_Booger,
            reinterpret_cast<XtPointer>(value), nullptr, nullptr, kids, help};
}
// A radio group of the given buttons, reporting to the setter through
// `report` (by default whenever a button comes on).
inline FieldSpec radio_group(const char* name, IntSetter setter, FieldSpec** cell, FieldSpec* kids, int help,
                             XtCallbackProc report = nullptr)
{
    return {name, nullptr, nullptr, nullptr, nullptr, report, reinterpret_cast<XtPointer>(setter), nullptr, cell,
            kids, help};
}

// A labelled radio group built from its FieldSpec: the spec's client data
// is the group's setter and its kids are the buttons, each carrying its
// value as client data (the spec's callback, when set, reports a
// button's change instead of the default); a button's "childinput" kid becomes a text field
// beside the buttons. The group's form goes below `above` (across 0) or
// beside it (across 1), its label left of the buttons (label_left 1) or
// above them. The spec keeps the form, each kid its widget. Returns the
// form.
Widget build_radio_field(Widget parent, FieldSpec* spec, Widget above, int across, int label_left);
// Turns the group's button `on` (counted from 0) on and the others off,
// without notification.
void set_radio_field(const FieldSpec* spec, int on);

// Sets the builder window's dialog hooks (once a dialog is built).
void builder_dialogs_attach();

// A catalogued error (set 33) of a dialog: in an "Error" box over the
// widget (else over the builder window); without a display, a console
// line.
void dialog_error(Widget over, int help, int number, const char* text, ...);

#endif
