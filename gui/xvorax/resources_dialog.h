// The builder's Resources dialog: one field per consumable resource of the
// configuration, whose Save composes the step's resources statement.
#ifndef VORAX_GUI_XVORAX_RESOURCES_DIALOG_H
#define VORAX_GUI_XVORAX_RESOURCES_DIALOG_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

struct FieldSpec;

extern Widget resources_window;
// The dialog's fields, built at its first opening (resource_count + 1
// entries, the last empty).
extern FieldSpec* Resources_array;

void Build_Resource_Requirements(Widget w, XtPointer client, XtPointer call);
void Build_Save_Resources(Widget w, XtPointer client, XtPointer call);
void Build_Cancel_Resources(Widget w, XtPointer client, XtPointer call);
void clear_Resources_array();
void cmdSetResources(const char* text);

// The statement of the fields' texts (one per configured resource, in
// builder_info's order): 0 and the value, or -1 after the first fault's
// error box (found_errors set).
int compose_resources(const std::vector<std::string>& texts, std::string* value);
// The fields' texts: the dialog's fields, or (without a display) what the
// statement check last put there.
std::vector<std::string> resource_texts();

// The statement check's amounts sent to the dialog's fields.
void resources_attach();

// The dialog's part of emptying the builder window and of showing a step.
void resources_clear();
void resources_show();
void resources_close();

#endif
