// The accounting report window and the accounting command lines.
#include "report_window.h"

#include <Xm/Form.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "config_facts.h"
#include "foundation/log/kw_catalog.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "kwapi/process/shell_quote.h"
#include "main_window.h"
#include "runners.h"
#include "senders.h"

// Builds the command lines for accounting reports and history, and runs the report from a Motif
// window. The setters keep each option in Summary_Commands as an owned text, already prefixed and
// quoted; cmdReport joins them in a fixed order and clears them. In the window each text field
// carries its setter as callback data, so OK can fire all those callbacks, build the line, hand it
// to tkSystem and close. The two kwacctmrg lines don't use the options: they take their machines
// from machine_selection.
SummaryCommands Summary_Commands = {};
Widget report_data = nullptr;

namespace {

// The words of a list as quoted words, blank-separated.
std::string quoted_words(const char* text)
{
    // Reading with >> splits on any run of white space, and each word is quoted by itself, so the
    // blanks between words still separate arguments in the shell.
    std::istringstream in(text ? text : "");
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + shell_quote(word);
    return out;
}

// Replaces an option. The old text is freed before the new one is read, so text must not point
// into field. Null or empty leaves the field null, which cmdReport takes as not given. The prefix
// stays outside the quotes, so the shell sees it as an option or a redirection; words quotes each
// word separately instead of the whole text.
void store(char*& field, const char* prefix, const char* text, bool words = false)
{
    std::free(field);
    field = nullptr;
    if (!text || !*text) return;
    std::string value = words ? quoted_words(text) : shell_quote(text);
    field = xl_strdup((std::string(prefix) + value).c_str());
}

void clear(char*& field)
{
    std::free(field);
    field = nullptr;
}

}  // namespace

void cmdSetReportStart(const char* t) { store(Summary_Commands.start, "-s ", t); }
// Has no option letter of its own: cmdReport puts it right after start, so the two read "-s ... to
// ...".
void cmdSetReportStartTo(const char* t) { store(Summary_Commands.start_to, "to ", t); }
void cmdSetReportEnd(const char* t) { store(Summary_Commands.end, "-e ", t); }
void cmdSetReportEndTo(const char* t) { store(Summary_Commands.end_to, "to ", t); }
// No prefix: the input files are plain arguments, placed after the options.
void cmdSetReportInput(const char* t) { store(Summary_Commands.input, "", t, true); }
// The "> " is left unquoted for the shell to act on; only the file name is quoted.
void cmdSetReportOutput(const char* t) { store(Summary_Commands.output, "> ", t); }
void cmdSetReportUser(const char* t) { store(Summary_Commands.user, "-u ", t); }
void cmdSetReportClass(const char* t) { store(Summary_Commands.class_name, "-c ", t); }
void cmdSetReportVoraxlGroup(const char* t) { store(Summary_Commands.group, "-g ", t); }
void cmdSetReportUnixGroup(const char* t) { store(Summary_Commands.unix_group, "-G ", t); }
void cmdSetReportHost(const char* t) { store(Summary_Commands.host, "-a ", t); }
void cmdSetReportType(const char* t) { store(Summary_Commands.type, "-r ", t, true); }
void cmdSetReportSection(const char* t) { store(Summary_Commands.section, "-d ", t, true); }
void cmdSetReportJobid(const char* t) { store(Summary_Commands.jobid, "-j ", t); }
// Kept as a number and not cleared by cmdReport, so the choice carries over to the next report, as
// the toggles do not report it again.
void cmdSetReportFormat(int code) { Summary_Commands.report_format = code; }

// Empties the options as it reads them, so a second call without new setter calls gives a line
// with the format alone.
char* cmdReport()
{
    SummaryCommands& s = Summary_Commands;
    clear(s.format);
    // Any code other than 1 or 2 gives the short report, written as two blanks.
    s.format = xl_strdup(s.report_format == 1 ? "-l" : s.report_format == 2 ? "-l -x" : "  ");
    // The order of this list is the order on the command line: each "to" part must follow its
    // start or end, and the output redirection comes last.
    char** fields[] = {&s.format, &s.start,      &s.start_to, &s.end,  &s.end_to, &s.user,    &s.class_name, &s.group,
                       &s.unix_group, &s.host,  &s.jobid,    &s.type, &s.section, &s.input, &s.output};
    std::string line = "kwsummary";
    for (char** f : fields) {
        // A field that is null still adds its blank, which the shell ignores: format 2 with just a
        // user gives "kwsummary -l -x", five blanks, then "-u" and the name.
        line += " ";
        if (*f) line += *f;
        clear(*f);
    }
    return xl_strdup(line.c_str());
}

char* cmdCollectAcctMrg(const char* directory)
{
    std::string line = "kwacctmrg -h ";
    // Each name brings its own trailing blank, so "-d " can follow directly.
    for (const std::string& m : machine_selection) line += shell_quote(m) + " ";
    if (directory && *directory) line += "-d " + shell_quote(directory);
    return xl_strdup(line.c_str());
}

char* cmdCollectAcctRes(const char* directory)
{
    std::string line = "kwacctmrg -R ";
    // With no machine selected -h is left out altogether, so it doesn't stand without a value.
    if (!machine_selection.empty()) {
        line += " -h ";
        for (const std::string& m : machine_selection) line += shell_quote(m) + " ";
    }
    if (directory && *directory) line += "-d " + shell_quote(directory);
    xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
    return xl_strdup(line.c_str());
}

// The window.

namespace {

// The one signature shared by the text setters, which lets a single callback serve all the text
// fields.
typedef void (*ReportSetter)(const char* text);

// The tables below hold the addresses of these pointers. The chooser code reads two of them and
// allows for null.
FieldSpec *ReportUser, *ReportClass, *ReportVoraxlGroup, *ReportUnixGroup, *ReportHost, *ReportJobid, *ReportType,
    *ReportSection, *ReportStart, *ReportEnd, *ReportStartTo, *ReportEndTo, *ReportInput, *ReportOutput,
    *ReportFormat;

// A text field's activation stores its text through the setter.
void report_text_cb(Widget w, XtPointer setter, XtPointer)
{
    // The text is a copy that belongs to this callback; the setter makes its own, so it can be
    // freed here.
    char* text = XmTextGetString(w);
    reinterpret_cast<ReportSetter>(setter)(text);
    XtFree(text);
}

void report_format_cb(Widget, XtPointer code, XtPointer call)
{
    auto* t = static_cast<XmToggleButtonCallbackStruct*>(call);
    // In a radio box the button going off calls back too, hence the test of set. A call without an
    // event, such as a change made by code, leaves the format as it was.
    if (t && t->set && t->event) cmdSetReportFormat(static_cast<int>(reinterpret_cast<long>(code)));
}

// Thin margins: the eight option fields fit the upper part of the window.
Arg text_args[] = {{const_cast<char*>(XmNtraversalOn), True}, {const_cast<char*>(XmNmarginHeight), 1},
                   {nullptr, 0}};
Arg radio_args[] = {{const_cast<char*>(XmNradioBehavior), True},
                    {const_cast<char*>(XmNradioAlwaysOne), True},
                    {const_cast<char*>(XmNorientation), XmVERTICAL},
                    {nullptr, 0}};
Arg no_args[] = {{nullptr, 0}};

// The static_cast makes a setter of the wrong signature fail to compile; the reinterpret_cast
// alone would hide the mistake.
#define TEXT_FIELD(label, setter, ref, help, kids)                                                                  \
    {label, nullptr, nullptr, &xmTextWidgetClass, XmNactivateCallback, report_text_cb,                             \
     reinterpret_cast<XtPointer>(static_cast<ReportSetter>(setter)), text_args, &ref, kids, help}
#define CHOICES(proc) \
    {"Choices", "choices", nullptr, &xmPushButtonWidgetClass, XmNactivateCallback, proc, nullptr, no_args, nullptr, nullptr, 0}
#define TOGGLE(label, code) \
    {label, nullptr, nullptr, &xmToggleButtonWidgetClass, XmNvalueChangedCallback, report_format_cb, \
     reinterpret_cast<XtPointer>(code), no_args, nullptr, nullptr, 99}
// The loops over these tables stop at the null label, so each table must end with this entry.
#define END_FIELDS {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}

FieldSpec type_choices[] = {CHOICES(Report_Type_Choices), END_FIELDS};
FieldSpec section_choices[] = {CHOICES(Report_Section_Choices), END_FIELDS};
// Short stays first: tkCreate_Report_Window turns on the first entry, which has to agree with
// report_format starting at 0.
FieldSpec format_toggles[] = {TOGGLE("Short", 0L), TOGGLE("Long", 1L), TOGGLE("Extended", 2L), END_FIELDS};

FieldSpec ReportRadioButtons[] = {
    {"Format", nullptr, nullptr, &xmRowColumnWidgetClass, nullptr, nullptr, nullptr, radio_args, &ReportFormat,
     format_toggles, 99},
    END_FIELDS};
FieldSpec ReportOptions[] = {TEXT_FIELD("User", cmdSetReportUser, ReportUser, 158, nullptr),
                             TEXT_FIELD("Class", cmdSetReportClass, ReportClass, 159, nullptr),
                             TEXT_FIELD("VoraxlGroup", cmdSetReportVoraxlGroup, ReportVoraxlGroup, 160, nullptr),
                             TEXT_FIELD("UnixGroup", cmdSetReportUnixGroup, ReportUnixGroup, 161, nullptr),
                             TEXT_FIELD("Host", cmdSetReportHost, ReportHost, 162, nullptr),
                             TEXT_FIELD("Jobid", cmdSetReportJobid, ReportJobid, 163, nullptr),
                             TEXT_FIELD("Type", cmdSetReportType, ReportType, 164, type_choices),
                             TEXT_FIELD("Section", cmdSetReportSection, ReportSection, 165, section_choices),
                             END_FIELDS};
FieldSpec RangeInfo[] = {TEXT_FIELD("Start", cmdSetReportStart, ReportStart, 100, nullptr),
                         TEXT_FIELD("End", cmdSetReportEnd, ReportEnd, 101, nullptr), END_FIELDS};
// These share the help numbers 100 and 101 with the Start and End fields.
FieldSpec RangeInfoTo[] = {TEXT_FIELD("StartTo", cmdSetReportStartTo, ReportStartTo, 100, nullptr),
                           TEXT_FIELD("EndTo", cmdSetReportEndTo, ReportEndTo, 101, nullptr), END_FIELDS};
FieldSpec FileInfo[] = {TEXT_FIELD("Input", cmdSetReportInput, ReportInput, 102, nullptr),
                        TEXT_FIELD("Output", cmdSetReportOutput, ReportOutput, 103, nullptr), END_FIELDS};

// Cancel goes straight to tkClose and runs no setter. The 3 passed to tkCreate_Custom_Dialogue has
// to follow the length of this table.
ActionItem Report_Actions[] = {{"OK", 0, HostReportCb, nullptr, 0},
                               {"Cancel", 1, tkClose, &report_data, 0},
                               {"Help", 0, tkHelp, reinterpret_cast<XtPointer>(98L), 0}};

// The lengths of these two lists, 6 and 11, are written out in the calls of tkCreateChoicesBox and
// must change with them.
const char* reporttypes[] = {"resource", "avgthroughput", "maxthroughput", "minthroughput", "throughput", "numeric"};
const char* sectiontypes[] = {"user", "group",  "unixgroup", "class", "account",  "day",
                              "week", "month", "jobid",     "jobname", "allocated"};

// The positions are read by the parent against its own fraction base, while the base of 100 set
// here is for the new form's children. The form comes back unmanaged, for the caller to fill
// first.
Widget percent_form(Widget work, const char* name, int left, int right, int top, int bottom)
{
    return XtVaCreateWidget(name, xmFormWidgetClass, work, XmNfractionBase, 100, XmNleftAttachment, XmATTACH_POSITION,
                            XmNleftPosition, left, XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, right,
                            XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, top, XmNbottomAttachment,
                            XmATTACH_POSITION, XmNbottomPosition, bottom, nullptr);
}

// Chains the fields: each is anchored to the parent of the one before, the first to the form
// itself. Create_Field must have set s->widget by the time its parent is asked for.
void fields(Widget form, FieldSpec* specs, int wide)
{
    Widget anchor = form;
    for (FieldSpec* s = specs; s->label; s++) {
        Create_Field(form, s, anchor, 1, wide);
        anchor = XtParent(s->widget);
    }
}

// Fires the activation callbacks as if Enter had been pressed in each field, so text typed without
// it is stored too. The null call data is fine because report_text_cb does not look at it. Fields
// not created yet are skipped.
void run_callbacks(FieldSpec* specs)
{
    for (FieldSpec* s = specs; s->label; s++)
        if (s->widget) XtCallCallbacks(s->widget, XmNactivateCallback, nullptr);
}

// Over the report window: the chooser goes once popped down.
void chosen(Widget w, XtPointer call, FieldSpec* field, int help)
{
    tkChoiceToField(report_data ? report_data : w, call, field ? field->widget : nullptr, help);
}

}  // namespace

void type_selected_cb(Widget w, XtPointer, XtPointer call) { chosen(w, call, ReportType, 166); }
void section_selected_cb(Widget w, XtPointer, XtPointer call) { chosen(w, call, ReportSection, 167); }

void Report_Type_Choices(Widget w, XtPointer, XtPointer)
{
    tkCreateChoicesBox(tkTopShell(w), "Report Type Selections", "report_type", "List of Report Types", 6,
                       const_cast<char**>(reporttypes), type_selected_cb, type_selected_cb, 166, 1, nullptr, 0,
                       nullptr);
}

void Report_Section_Choices(Widget w, XtPointer, XtPointer)
{
    tkCreateChoicesBox(tkTopShell(w), "Category Selections", "section_type", "List of Categories", 11,
                       const_cast<char**>(sectiontypes), section_selected_cb, section_selected_cb, 167, 1, nullptr,
                       0, nullptr);
}

void tkCreate_Report_Window()
{
    // Built once while report_data is null; otherwise the call goes on to raise the existing
    // window.
    if (!report_data) {
        report_data = tkBuildShell("reporter", tkClose);
        Widget work = tkCreate_Custom_Dialogue(report_data, "reporter", Report_Actions, 3, 0);
        // The forms tile the work area: format and options above 55 percent, the two ranges side
        // by side down to 75, the files below.
        Widget radio = percent_form(work, "radioform", 0, 12, 0, 40);
        Widget options = percent_form(work, "options_form", 12, 100, 0, 55);
        Widget range = percent_form(work, "rangeform", 0, 50, 55, 75);
        Widget rangeTo = percent_form(work, "rangetoform", 50, 100, 55, 75);
        Widget file = percent_form(work, "fileform", 0, 100, 75, 100);
        Create_Field(radio, ReportRadioButtons, radio, 0, 0);
        for (FieldSpec* t = format_toggles; t->label; t++) tkToggleSet(t->widget, t == format_toggles, 0);
        fields(options, ReportOptions, 1);
        fields(range, RangeInfo, 0);
        fields(rangeTo, RangeInfoTo, 0);
        fields(file, FileInfo, 0);
        // Each form is managed after its fields exist, and the work area after the forms, so the
        // layout is worked out with the children in place.
        for (Widget f : {radio, options, range, rangeTo, file}) XtManageChild(f);
        XtManageChild(work);
    }
    tkRaise(nullptr, &report_data, nullptr);
}

// The order of the tables doesn't matter here, as each setter writes its own member and cmdReport
// fixes the order. The format is absent because its toggles store it when clicked.
void tkSetReportFields()
{
    run_callbacks(RangeInfo);
    run_callbacks(ReportOptions);
    run_callbacks(RangeInfoTo);
    run_callbacks(FileInfo);
}

void HostReportData(Widget, XtPointer, XtPointer) { tkCreate_Report_Window(); }

void HostReportCb(Widget w, XtPointer, XtPointer)
{
    // Must come before cmdReport: the previous report cleared the options, and this fills them
    // again from what the fields show now.
    tkSetReportFields();
    char* command = cmdReport();
    xvorax_dprintf(XD_FULLDEBUG, 0, "The command to be called is %s\n", command);
    tkSystem(command, nullptr);
    std::free(command);
    tkClose(w, &report_data, nullptr);
}
