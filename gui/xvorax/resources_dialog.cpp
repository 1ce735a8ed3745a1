// The builder's Resources dialog.
#include "resources_dialog.h"

#include <Xm/PushB.h>
#include <Xm/TextF.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "builder_checks.h"
#include "builder_dialogs.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "main_window.h"

// Turns one text field per configured resource into the step's resources statement and back.
// Opening the dialog builds the fields from builder_info; Save reads them, composes and checks the
// statement, and stores it through cmdSetResources. In the other direction, resources_attach
// installs set_control as the receiver of amounts before build_restore_resources is given a stored
// statement. Amounts without a field to go to are held in shadow, so composing also works when no
// dialog exists.
Widget resources_window = nullptr;
FieldSpec* Resources_array = nullptr;

namespace {

// Filled in just before the fields are built; each FieldSpec holds its address, not the class
// itself.
WidgetClass text_class = nullptr;
// Set by the first call of Build_Resource_Requirements, which prepares the dialog silently; later
// calls show it.
bool called = false;
// The fields the dialog was built with (a later reconfiguration may change
// the configured resources, not the dialog).
int built_count = 0;

// The dialog's field of a resource, null when there is none.
Widget field_of(int index)
{
    return Resources_array && index >= 0 && index < built_count ? Resources_array[index].widget : nullptr;
}
// The fields' texts while there is no dialog (the statement check's
// amounts).
std::vector<std::string> shadow;

bool named(const char* name, const char* which) { return name && strcasecmp(name, which) == 0; }

// Compares prefixes of 16 and 23 characters, the lengths of the two names, so a longer name with
// the same start also gets the input check that admits units.
bool memory_field(const char* name)
{
    return name && (strncmp(name, "ConsumableMemory", 16) == 0 || strncmp(name, "ConsumableVirtualMemory", 23) == 0);
}

ActionItem res_Actions[] = {
    {"Save", 0, Build_Save_Resources, nullptr, 0},
    {"Cancel", 0, Build_Cancel_Resources, nullptr, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(217L), 217},
};

void set_control(int index, const char* amount)
{
    // An index outside the configuration is ignored, which also keeps the resize below from ever
    // shrinking shadow under the index being written.
    if (index < 0 || index >= builder_info.resource_count) return;
    if (Widget w = field_of(index)) {
        XmTextFieldSetString(w, const_cast<char*>(amount ? amount : ""));
        return;
    }
    // Reached when the index has no field, either because no dialog was built or because the
    // resource was added after it. Resizing keeps the amounts already stored for other resources.
    shadow.resize(static_cast<size_t>(builder_info.resource_count));
    shadow[static_cast<size_t>(index)] = amount ? amount : "";
}

void build_fields()
{
    const int n = builder_info.resource_count;
    // Remembered separately from resource_count, since field_of must stay within the array
    // allocated here even if the configuration grows later.
    built_count = n;
    // Zeroed memory with one spare entry, so the array ends in an empty FieldSpec.
    Resources_array = static_cast<FieldSpec*>(std::calloc(static_cast<size_t>(n + 1), sizeof(FieldSpec)));
    for (int i = 0; i < n; i++) {
        const char* name = builder_info.resource_names[i] ? builder_info.resource_names[i] : "";
        std::string label = name;
        // A resource whose flag is 0 is marked with an asterisk; without a flag array no name is
        // marked.
        if (builder_info.resource_flags && builder_info.resource_flags[i] == 0) label += "*";
        FieldSpec& f = Resources_array[i];
        // Copied because label is a local that ends with this pass of the loop.
        f.label = xl_strdup(label.c_str());
        f.widget_class = &text_class;
        f.help = 217;
    }
}

// Shows the box and raises found_errors, so a caller that looks only at that flag also learns of
// the failure.
void fault(int number, const char* text, const char* a, const char* b = nullptr)
{
    dialog_error(resources_window, 217, number, text, a, b);
    found_errors = 1;
}

}  // namespace

// Each filled field adds "name(amount) ", so 2 for ConsumableCpus gives "ConsumableCpus(2) " with
// the trailing blank kept. The result is gathered in a local string, and value is untouched when
// -1 is returned.
int compose_resources(const std::vector<std::string>& texts, std::string* value)
{
    std::string v;
    // Bounded by both counts, so a vector shorter than the configuration is allowed and the
    // remaining resources count as blank.
    for (int i = 0; i < builder_info.resource_count && i < static_cast<int>(texts.size()); i++) {
        const char* name = builder_info.resource_names[i] ? builder_info.resource_names[i] : "";
        const std::string& typed = texts[static_cast<size_t>(i)];
        size_t lead = 0;
        while (lead < typed.size() && typed[lead] == ' ') lead++;
        // A field that is empty or holds only blanks leaves its resource out of the statement.
        if (lead == typed.size()) continue;
        v += std::string(name) + "(";
        if (named(name, "ConsumableMemory") || named(name, "ConsumableVirtualMemory")) {
            const char* text = typed.c_str() + lead;
            char* number = get_int_value(text);
            char* end = nullptr;
            const long amount = number && *number ? std::strtol(number, &end, 10) : 0;
            // No number counts as given if the helper returned nothing, an empty string, or text
            // that strtol could not use up entirely. This is tested before the range, because
            // amount is 0 in those cases and would otherwise bring up the wrong message.
            const bool none = !number || !*number || !end || *end;
            std::free(number);
            if (none) {
                fault(270, "2539-190 The value %1$s in the input field for %2$s does not start with an integer.",
                      typed.c_str(), name);
                return -1;
            }
            if (amount <= 0) {
                fault(266, "2539-186 The resource requirement %1$s must have a value greater than zero.", name);
                return -1;
            }
            char* unit = get_unit_value(text);
            if (!unit) {
                fault(269, "2539-189 Unexpected value %1$s is found in input field for %2$s.", typed.c_str(), name);
                return -1;
            }
            // Rebuilt from the parsed number and unit, so leading zeros disappear: 0512 with unit
            // mb becomes 512mb.
            v += std::to_string(amount) + unit;
            std::free(unit);
        } else {
            if (named(name, "ConsumableCpus")) {
                const long amount = std::strtol(typed.c_str(), nullptr, 10);
                // With the check configured the amount must be at least 1; without it 0 passes
                // too. A negative amount is refused either way.
                if (config_info.consumable_cpus_check != 0 && amount <= 0) {
                    fault(266, "2539-186 The resource requirement %1$s must have a value greater than zero.", name);
                    return -1;
                }
                if (config_info.consumable_cpus_check == 0 && amount < 0) {
                    fault(304, "2539-121 The resource requirement %1$s must have a value greater than or equal to "
                               "zero.",
                          name);
                    return -1;
                }
            }
            // Resources other than the two memory ones go in exactly as typed, including leading
            // blanks.
            v += typed;
        }
        v += ") ";
    }
    *value = v;
    return 0;
}

std::vector<std::string> resource_texts()
{
    // Sized to the configuration, so a resource with neither field nor stored amount comes back as
    // an empty string.
    std::vector<std::string> texts(static_cast<size_t>(builder_info.resource_count));
    for (int i = 0; i < builder_info.resource_count; i++) {
        if (Widget w = field_of(i)) {
            char* t = XmTextFieldGetString(w);
            texts[static_cast<size_t>(i)] = t ? t : "";
            // The text field hands out a copy that the caller must release with XtFree.
            XtFree(t);
        } else if (static_cast<size_t>(i) < shadow.size()) {
            texts[static_cast<size_t>(i)] = shadow[static_cast<size_t>(i)];
        }
    }
    return texts;
}

void cmdSetResources(const char* text)
{
    if (BuilderProcs) set_string(&BuilderProcs->resources, text, "resources");
}

void clear_Resources_array()
{
    // Both places that can hold an amount are emptied, so resource_texts returns only blanks
    // afterwards.
    shadow.clear();
    for (int i = 0; i < built_count; i++)
        if (Widget w = field_of(i)) XmTextFieldSetString(w, const_cast<char*>(""));
}

void Build_Save_Resources(Widget, XtPointer, XtPointer)
{
    std::string value;
    // On a fault the dialog stays open with the typed text, and the step keeps its previous
    // statement.
    if (compose_resources(resource_texts(), &value) != 0) return;
    cmdSetResources(value.c_str());
    tkClose(nullptr, &resources_window, nullptr);
}

void Build_Cancel_Resources(Widget, XtPointer, XtPointer)
{
    // Typed changes are thrown away first and the step's stored statement is then shown again. If
    // it has none, the fields stay empty.
    clear_Resources_array();
    if (BuilderProcs && BuilderProcs->resources) {
        resources_attach();
        build_restore_resources(BuilderProcs->resources);
    }
    tkClose(nullptr, &resources_window, nullptr);
}

void Build_Resource_Requirements(Widget, XtPointer, XtPointer)
{
    resources_attach();
    const bool first = !called;
    called = true;
    // With nothing configured no dialog is made. The first call only relabels the button, and the
    // information box waits for later calls.
    if (builder_info.resource_count == 0) {
        if (!first && job_build_window)
            tkInformationDialogue(job_build_window, "No Resources defined", title_text(102, "Information"),
                                  title_text(112, "There are no consumable machine or floating resources defined."),
                                  nullptr, nullptr, 218);
        if (Widget b = job_build_window ? XtNameToWidget(job_build_window, "*Resources") : nullptr) {
            XmString s = XmStringCreateLocalized(const_cast<char*>(title_text(111, "No Resources")));
            XtVaSetValues(b, XmNlabelString, s, nullptr);
            XmStringFree(s);
        }
        return;
    }
    if (resources_window) {
        if (!first) tkRaise(nullptr, &resources_window, nullptr);
        return;
    }
    if (!job_build_window) return;
    text_class = xmTextFieldWidgetClass;
    build_fields();
    resources_window = XtVaCreatePopupShell("resources", topLevelShellWidgetClass, job_build_window, nullptr);
    tkSetCloseCallback(&resources_window, tkClose);
    Widget work = tkCreate_Custom_Dialogue(resources_window, "resources", res_Actions, 3, 0);
    Widget anchor = work;
    // resource_count equals built_count here, as build_fields has just run, so every index has its
    // entry in Resources_array.
    for (int i = 0; i < builder_info.resource_count; i++) {
        Widget input = Create_Field(work, &Resources_array[i], anchor, 1, 0);
        // Filters typing as it happens: memory fields use the check that allows a unit, the others
        // the one for digits.
        XtAddCallback(input, XmNmodifyVerifyCallback,
                      memory_field(builder_info.resource_names[i]) ? tkDgtUnito : tkDgto, nullptr);
        anchor = XtParent(input);
    }
    XtManageChild(work);
    builder_dialogs_attach();
    if (!first) tkRaise(nullptr, &resources_window, nullptr);
}

void resources_clear() { clear_Resources_array(); }

void resources_show()
{
    // A step without a statement leaves the fields as they are; emptying them is the work of
    // resources_clear.
    if (!BuilderProcs || !BuilderProcs->resources) return;
    resources_attach();
    build_restore_resources(BuilderProcs->resources);
}

void resources_attach() { resource_control_set = set_control; }

void resources_close()
{
    tkClose(nullptr, &resources_window, nullptr);
}
