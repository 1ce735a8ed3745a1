// The builder's Requirements and Preferences dialogs.
#include "requirements_dialog.h"

#include <Xm/Form.h>
#include <Xm/PushB.h>
#include <Xm/TextF.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builder_dialogs.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "foundation/log/kw_catalog.h"
#include "kwapi/jcf/jcf_text.h"
#include "main_window.h"
#include "network_dialog.h"

// Keeps the requirement and preference terms of the current builder step in two parallel dialogs,
// built on first use by one shared routine. Two field tables of twelve entries each drive
// creation, commit, clear and show, and term_slot ties a table index to the step member it
// displays. Setters write through BuilderProcs and do nothing while it is null. The Features and
// Pool choosers copy a picked item back into the field through the Build pointers.
// display_requirements works apart from the widgets, on a scanned expression, and shares only
// found_adapter with cmdSetRequirement.
Widget requirements_window = nullptr;
Widget preferences_window = nullptr;

// Each term yields two field pointers and two setters: X(Disk, disk, "Disk", 34) defines
// BuildReqDisk, BuildPrfDisk, cmdSetReqDisk and cmdSetPrfDisk, which store into req_disk and
// prf_disk. The pointers start null and the tables below pass on their addresses, so code using
// them has to allow for a dialog that has not been built.
#define XVORAX_TERM_DEF(fn, member, name, help)                                                              \
    FieldSpec* BuildReq##fn = nullptr;                                                                     \
    FieldSpec* BuildPrf##fn = nullptr;                                                                     \
    void cmdSetReq##fn(const char* t) { if (BuilderProcs) set_string(&BuilderProcs->req_##member, t, name); } \
    void cmdSetPrf##fn(const char* t) { if (BuilderProcs) set_string(&BuilderProcs->prf_##member, t, name); }
// The same list makes the declarations in the header, but a new term also has to be added by hand
// to both tables, to term_slot and to FIELD_COUNT.
XVORAX_TERMS(XVORAX_TERM_DEF)
#undef XVORAX_TERM_DEF

FieldSpec* BuildRequirement = nullptr;
FieldSpec* BuildPreference = nullptr;

// Ends with a null entry, so it can be walked without a count.
const char* const Adapter_Choices[] = {"varn_ip", "varn_user", "ethernet", "fddi", "tokenring", "fcs", nullptr};

void cmdSetReqAdapter(const char* t)
{
    if (BuilderProcs) set_string(&BuilderProcs->req_adapter, t, "Adapter");
}
void cmdSetPrfAdapter(const char* t)
{
    if (BuilderProcs) set_string(&BuilderProcs->prf_adapter, t, "Adapter");
}

namespace {

WidgetClass button_class = nullptr;

// The label doubles as the name label_choices looks for, so it has to match the strings
// Build_Requirements and Build_Preferences pass. The class is given as the address of
// button_class, which is filled in only when a dialog is built.
#define CHOICE(label, proc) \
    {label, "choices", nullptr, &button_class, XmNactivateCallback, proc, nullptr, nullptr, nullptr, nullptr, 0}

// The empty entry ends each list of child controls.
FieldSpec kReqFeatureKids[] = {CHOICE("Req_Feature_Choice", Build_ReqFeature_Choices), {}};
FieldSpec kReqPoolKids[] = {CHOICE("Req_Pool_Choice", Build_ReqPool_Choices), {}};
FieldSpec kPrfFeatureKids[] = {CHOICE("Prf_Feature_Choice", Build_PrfFeature_Choices), {}};
FieldSpec kPrfPoolKids[] = {CHOICE("Prf_Pool_Choice", Build_PrfPool_Choices), {}};

// F_FEATURE and F_POOL are positions in both tables, and FIELD_COUNT leaves out the closing empty
// entry. Inserting a row above Features shifts all three.
enum { F_FEATURE = 7, F_POOL = 8, FIELD_COUNT = 12 };

// Row order is a contract: term_slot uses the same index, so swapping two rows here alone would
// show one attribute's value in another's field. The free expression stays last, at index 11.
FieldSpec Requirements[] = {
    text_field("Architecture", cmdSetReqArchitecture, &BuildReqArchitecture, 32),
    text_field("OpSys", cmdSetReqOpSys, &BuildReqOpSys, 33),
    text_field("Disk", cmdSetReqDisk, &BuildReqDisk, 34),
    text_field("Memory", cmdSetReqMemory, &BuildReqMemory, 35),
    text_field("LargePageMemory", cmdSetReqLargeMemory, &BuildReqLargeMemory, 246),
    text_field("TotalMemory", cmdSetReqTotalMemory, &BuildReqTotalMemory, 247),
    text_field("Machines", cmdSetReqMachine, &BuildReqMachine, 36),
    text_field("Features", cmdSetReqFeature, &BuildReqFeature, 37, kReqFeatureKids),
    text_field("Pool", cmdSetReqPool, &BuildReqPool, 129, kReqPoolKids),
    text_field("KW_Version", cmdSetReqKW_Version, &BuildReqKW_Version, 203),
    text_field("Connectivity", cmdSetReqConnectivity, &BuildReqConnectivity, 256),
    text_field("Requirement", cmdSetRequirement, &BuildRequirement, 131),
    {},
};

// Has to keep the row order of Requirements, since both tables are indexed with the same
// constants.
FieldSpec Preferences[] = {
    text_field("Architecture", cmdSetPrfArchitecture, &BuildPrfArchitecture, 32),
    text_field("OpSys", cmdSetPrfOpSys, &BuildPrfOpSys, 33),
    text_field("Disk", cmdSetPrfDisk, &BuildPrfDisk, 34),
    text_field("Memory", cmdSetPrfMemory, &BuildPrfMemory, 35),
    text_field("LargePageMemory", cmdSetPrfLargeMemory, &BuildPrfLargeMemory, 246),
    text_field("TotalMemory", cmdSetPrfTotalMemory, &BuildPrfTotalMemory, 247),
    text_field("Machines", cmdSetPrfMachine, &BuildPrfMachine, 36),
    text_field("Features", cmdSetPrfFeature, &BuildPrfFeature, 37, kPrfFeatureKids),
    text_field("Pool", cmdSetPrfPool, &BuildPrfPool, 129, kPrfPoolKids),
    text_field("KW_Version", cmdSetPrfKW_Version, &BuildPrfKW_Version, 203),
    text_field("Connectivity", cmdSetPrfConnectivity, &BuildPrfConnectivity, 256),
    text_field("Preference", cmdSetPreference, &BuildPreference, 132),
    {},
};

// The step's field of each entry, in the tables' order.
char** term_slot(BuilderStep* s, int prefs, int i)
{
    // The arrays hold addresses inside the step, so s must not be null, and a result is good only
    // as long as the step is. For example, prefs 0 with i 9 gives &s->req_kw_version, matching the
    // KW_Version row.
    char** req[FIELD_COUNT] = {&s->req_arch,    &s->req_opsys,      &s->req_disk,         &s->req_memory,
                               &s->req_large_page_memory, &s->req_total_memory, &s->req_machine, &s->req_feature,
                               &s->req_pool,    &s->req_kw_version, &s->req_connectivity, &s->req_expression};
    char** prf[FIELD_COUNT] = {&s->prf_arch,    &s->prf_opsys,      &s->prf_disk,         &s->prf_memory,
                               &s->prf_large_page_memory, &s->prf_total_memory, &s->prf_machine, &s->prf_feature,
                               &s->prf_pool,    &s->prf_kw_version, &s->prf_connectivity, &s->prf_expression};
    return prefs ? prf[i] : req[i];
}

// tkClose receives the address of the window variable, not its value, because the shell does not
// exist yet when this table is initialized.
ActionItem req_Actions[] = {
    {"Close", 0, tkClose, &requirements_window, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(19L), 19},
};
ActionItem prf_Actions[] = {
    {"Close", 0, tkClose, &preferences_window, 0},
    {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(17L), 17},
};

// A "Choices" button reads "No Choices" when the configuration offers none.
void label_choices(Widget field, const char* button, bool none)
{
    // The button is looked up from the field's parent, as the two sit side by side there. A field
    // that was never created gives no button and nothing happens.
    Widget b = field ? XtNameToWidget(XtParent(field), button) : nullptr;
    if (!b || !none) return;
    XmString s = XmStringCreateLocalized(const_cast<char*>(title_text(86, "No Choices")));
    XtVaSetValues(b, XmNlabelString, s, nullptr);
    // The widget keeps its own copy of the label string, so this one is released here.
    XmStringFree(s);
}

// The dialog: a top-level shell owned by the builder window, so that the
// builder's resources (its "Choices" buttons) reach it.
void build_dialog(Widget* shell, const char* name, ActionItem* actions, FieldSpec* table, const char* feature_button,
                  const char* pool_button)
{
    // Must come before the first Create_Field, because the CHOICE entries point at this variable
    // and it is null until now.
    button_class = xmPushButtonWidgetClass;
    *shell = XtVaCreatePopupShell(name, topLevelShellWidgetClass, job_build_window, nullptr);
    tkSetCloseCallback(shell, tkClose);
    Widget work = tkCreate_Custom_Dialogue(*shell, name, actions, 2, 0);
    Widget anchor = work;
    // Each field is attached to the parent of the one before it, the first to the work area
    // itself, which makes a single column in table order.
    for (int i = 0; i < FIELD_COUNT; i++) anchor = XtParent(Create_Field(work, &table[i], anchor, 1, 1));
    // Done after the loop, since the field widgets that lead to the buttons exist only then.
    label_choices(table[F_FEATURE].widget, feature_button, builder_info.feature_count < 1);
    label_choices(table[F_POOL].widget, pool_button, builder_info.pool_count < 1);
    // Managed last, so the layout is worked out once with all the fields in place.
    XtManageChild(work);
    builder_dialogs_attach();
}

void open_dialog(Widget* shell, const char* name, ActionItem* actions, FieldSpec* table, const char* feature_button,
                 const char* pool_button, XtPointer call)
{
    // An existing dialog is raised whatever call holds; call matters only for a dialog built just
    // now.
    if (*shell) {
        tkRaise(nullptr, shell, nullptr);
        return;
    }
    // Without the builder window there is no parent for the shell, so the request is dropped.
    if (!job_build_window) return;
    build_dialog(shell, name, actions, table, feature_button, pool_button);
    // A null call builds the dialog without showing it. A button press brings callback data and so
    // raises it, and cmdSetPreference passes 1 for the same effect.
    if (call) tkRaise(nullptr, shell, nullptr);
}

// The pieces of a lower-cased copy split at blanks and parentheses that
// are "adapter".
int adapter_pieces(const char* text)
{
    // A null text counts as empty and gives 0. As an example, (Adapter == "a") && (Adapter == "b")
    // splits into pieces of which two are "adapter", so the result is 2.
    std::string t = text ? text : "";
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 may become.
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int n = 0;
    for (const std::string& w : jcf::split_words(t, " ()"))
        if (w == "adapter") n++;
    return n;
}

// The chooser of a Features or Pool field: over the button, or an
// information box when there is nothing to choose.
void choices(Widget button, int count, char** items, const char* info_name, int info_number, const char* info_text,
             int info_help, const char* name, int title_number, const char* title, int label_number,
             const char* label, int help, XtCallbackProc cb)
{
    if (count < 1) {
        tkInformationDialogue(button, info_name, title_text(102, "Information"), title_text(info_number, info_text),
                              nullptr, nullptr, info_help);
        return;
    }
    tkCreateChoicesBox(button, title_text(label_number, label), name, title_text(title_number, title), count, items,
                       cb, cb, help, 1, nullptr, 0, nullptr);
}

// Serves both dialogs: the list and texts are the same, and only cb decides whether the
// requirement or the preference field receives the pick.
void feature_choices(Widget w, XtCallbackProc cb)
{
    choices(w, builder_info.feature_count, builder_info.features, "Configured Features", 34,
            "There are no configured Feature choices available.", 195, "features", 75, "List of Features", 76,
            "Configured Features", 177, cb);
}

void pool_choices(Widget w, XtCallbackProc cb)
{
    choices(w, builder_info.pool_count, builder_info.pools, "Configured Pools", 35,
            "There are no configured Pool choices available.", 196, "pools", 77, "List of Pools", 78,
            "Configured Pools", 176, cb);
}

// Over the dialog of the field (the chooser's shell is a child of the
// Choices button): the chooser goes once popped down.
void chosen(Widget w, XtPointer call, FieldSpec* field, int help)
{
    // The climb starts at the grandparent so that tkTopShell looks above the chooser instead of
    // stopping at the chooser's own shell. If either parent is missing, w itself is used.
    Widget over = w && XtParent(w) && XtParent(XtParent(w)) ? tkTopShell(XtParent(XtParent(w))) : w;
    tkChoiceToField(over ? over : w, call, field ? field->widget : nullptr, help);
}

void commit_table(FieldSpec* table)
{
    // Fields without a widget are skipped, so a dialog that was never opened leaves the step's
    // values as they are. The free expression, being the last row, is committed after the single
    // attributes.
    for (int i = 0; i < FIELD_COUNT; i++)
        if (table[i].widget) Build_Get_String(table[i].widget, table[i].client_data, nullptr);
}

void clear_table(FieldSpec* table)
{
    // Only the displayed text is emptied; the step keeps its values until a later commit.
    for (int i = 0; i < FIELD_COUNT; i++)
        if (table[i].widget) XmTextFieldSetString(table[i].widget, const_cast<char*>(""));
}

void show_table(FieldSpec* table, int prefs)
{
    // term_slot takes addresses inside the step, so a missing step has to be caught before the
    // loop.
    if (!BuilderProcs) return;
    for (int i = 0; i < FIELD_COUNT; i++) {
        const char* v = *term_slot(BuilderProcs, prefs, i);
        // A term the step does not hold is shown as an empty field, which also wipes what an
        // earlier step left there.
        if (table[i].widget) XmTextFieldSetString(table[i].widget, const_cast<char*>(v ? v : ""));
    }
}

}  // namespace

void cmdSetRequirement(const char* text)
{
    if (!BuilderProcs) return;
    // The old expression goes before the new one is judged, so a refused text leaves the step with
    // no requirement at all. For the same reason text must not point at the step's own
    // req_expression.
    std::free(BuilderProcs->req_expression);
    BuilderProcs->req_expression = nullptr;
    // The count stays in the shared found_adapter after this call, even when the text is refused.
    found_adapter = adapter_pieces(text);
    if (found_adapter >= 2) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 215,
                       "2539-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" "
                       "line is ignored.\n");
        return;
    }
    // One Adapter term is acceptable only while no network is set; the two are alternative ways of
    // asking for an adapter.
    if (found_adapter == 1 && is_net_set()) {
        dialog_error(requirements_window, 198, 233, "2539-154 Cannot set both Adapter Requirement and Network.");
        return;
    }
    set_string(&BuilderProcs->req_expression, text, "Requirement");
}

void cmdSetPreference(const char* text)
{
    if (!BuilderProcs) return;
    // As with the requirement, the stored expression is dropped first, so a refused text leaves
    // none, and text must not alias it.
    std::free(BuilderProcs->prf_expression);
    BuilderProcs->prf_expression = nullptr;
    // A single Adapter term is enough for refusal here, unlike in requirements. The count is used
    // directly and found_adapter is left untouched.
    if (adapter_pieces(text) > 0) {
        if (job_build_window) {
            // The non-null call makes the dialog come to the front, so the user sees the field the
            // error box is about. Without a builder window the message goes to the log instead.
            Build_Preferences(nullptr, nullptr, reinterpret_cast<XtPointer>(1));
            tkErrorDialogue(job_build_window, "error", title_text(103, "Error"),
                            title_text(209, "2539-130 Adapter preference is not supported.  It is ignored."), nullptr,
                            nullptr, nullptr, nullptr, 194);
        } else {
            xvorax_dprintf(XD_ALWAYS, 0, "%s\n",
                           title_text(209, "2539-130 Adapter preference is not supported.  It is ignored."));
        }
        return;
    }
    set_string(&BuilderProcs->prf_expression, text, "Preference");
}

void Build_Requirements(Widget, XtPointer, XtPointer call)
{
    open_dialog(&requirements_window, "requirements", req_Actions, Requirements, "Req_Feature_Choice",
                "Req_Pool_Choice", call);
}

void Build_Preferences(Widget, XtPointer, XtPointer call)
{
    open_dialog(&preferences_window, "preferences", prf_Actions, Preferences, "Prf_Feature_Choice",
                "Prf_Pool_Choice", call);
}

void Build_ReqFeature_Choices(Widget w, XtPointer, XtPointer) { feature_choices(w, req_feature_selected_cb); }
void Build_PrfFeature_Choices(Widget w, XtPointer, XtPointer) { feature_choices(w, prf_feature_selected_cb); }
void Build_ReqPool_Choices(Widget w, XtPointer, XtPointer) { pool_choices(w, req_pool_selected_cb); }
void Build_PrfPool_Choices(Widget w, XtPointer, XtPointer) { pool_choices(w, prf_pool_selected_cb); }

// BuildReqFeature is read when the pick is made, not when the callback is registered, so it is
// seen as set by then; chosen passes on a null widget if it is not.
void req_feature_selected_cb(Widget w, XtPointer, XtPointer call) { chosen(w, call, BuildReqFeature, 177); }
void prf_feature_selected_cb(Widget w, XtPointer, XtPointer call) { chosen(w, call, BuildPrfFeature, 177); }
void req_pool_selected_cb(Widget w, XtPointer, XtPointer call) { chosen(w, call, BuildReqPool, 176); }
void prf_pool_selected_cb(Widget w, XtPointer, XtPointer call) { chosen(w, call, BuildPrfPool, 176); }

int display_requirements(const KW_TOKEN* tokens, int count)
{
    // Position links this list to kGreater and seen, and "adapter" must stay first because index 0
    // is what gets counted. The names are lower case, to match the folded token text.
    static const char* const kNames[] = {"adapter", "arch",    "connectivity", "disk",  "feature",
                                         "largepagememory",    "kw_version",   "machine", "memory",
                                         "opsys",   "pool",    "totalmemory"};
    // True marks the attributes that need >=: connectivity, disk, largepagememory, memory and
    // totalmemory. The others need ==.
    static const bool kGreater[] = {false, false, true, true, false, true, false, false, true, false, false, true};
    bool seen[12] = {};
    found_adapter = 0;
    for (int i = 0; i < count; i++) {
        const KW_TOKEN& t = tokens[i];
        // Terms may be joined only by AND. Any other token found where a name is expected, such as
        // another operator, ends the check with 4.
        if (t.type == TOK_AND || t.type == TOK_END) continue;
        if (t.type != TOK_NAME) return 4;
        const char* shown = parse_display_elem(&t);
        std::string lower = shown ? shown : "";
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int n = -1;
        for (int k = 0; k < 12; k++)
            if (lower == kNames[k]) n = k;
        if (n < 0) return 16;
        // Counted before the duplicate test, so a second Adapter still raises found_adapter to 2
        // although the result is 4.
        if (n == 0) found_adapter++;
        // The tokens are in postfix order: name, value, comparison. Memory >= 64 && Disk >= 100
        // arrives as name, 64, GE, name, 100, GE, AND, so the comparisons are found at 2 and 5.
        // The bound test keeps the look-ahead inside the array.
        if (seen[n] || i + 2 >= count || tokens[i + 2].type != (kGreater[n] ? TOK_GE : TOK_EQ)) return 4;
        seen[n] = true;
        // Moves to the comparison, and the loop's own step then goes past it to the next name or
        // AND.
        i += 2;
    }
    return 0;
}

void requirements_commit()
{
    commit_table(Requirements);
    commit_table(Preferences);
}

void requirements_clear()
{
    clear_table(Requirements);
    clear_table(Preferences);
}

void requirements_show()
{
    show_table(Requirements, 0);
    show_table(Preferences, 1);
}

// Passes the addresses of the window variables, the same client data the Close buttons use.
void requirements_close()
{
    tkClose(nullptr, &requirements_window, nullptr);
    tkClose(nullptr, &preferences_window, nullptr);
}
