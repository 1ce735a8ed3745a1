// The accounting report window of the machine pane's Admin menu and the
// command lines behind it: the kwsummary report built from the window's
// options, and the accounting and reservation history gathered by
// kwacctmrg from the selected machines.
#ifndef VORAX_GUI_XVORAX_REPORT_WINDOW_H
#define VORAX_GUI_XVORAX_REPORT_WINDOW_H

#include <X11/Intrinsic.h>

// The report's options, each an owned text with its option prefix, or
// null; report_format 0 short, 1 long, 2 extended.
struct SummaryCommands {
    char* format;
    char* start;
    char* start_to;
    char* end;
    char* end_to;
    char* input;
    char* output;
    char* user;
    char* class_name;
    char* group;
    char* unix_group;
    char* host;
    char* type;
    char* section;
    char* jobid;
    int report_format;
};
extern SummaryCommands Summary_Commands;
extern Widget report_data;

// Each takes the field's text: null or empty clears the option.
void cmdSetReportStart(const char* text);
void cmdSetReportStartTo(const char* text);
void cmdSetReportEnd(const char* text);
void cmdSetReportEndTo(const char* text);
void cmdSetReportInput(const char* text);
void cmdSetReportOutput(const char* text);
void cmdSetReportUser(const char* text);
void cmdSetReportClass(const char* text);
void cmdSetReportVoraxlGroup(const char* text);
void cmdSetReportUnixGroup(const char* text);
void cmdSetReportHost(const char* text);
void cmdSetReportType(const char* text);
void cmdSetReportSection(const char* text);
void cmdSetReportJobid(const char* text);
void cmdSetReportFormat(int code);

// The kwsummary line (the caller frees it); clears every option but the
// format. Each typed value is one quoted word (each word of the input
// files, the type and the category), the output a quoted redirection.
char* cmdReport();
// Each a new line the caller frees; the directory may be null or empty.
char* cmdCollectAcctMrg(const char* directory);
char* cmdCollectAcctRes(const char* directory);

void tkCreate_Report_Window();
void tkSetReportFields();
void HostReportData(Widget w, XtPointer client, XtPointer call);
void HostReportCb(Widget w, XtPointer client, XtPointer call);
void Report_Type_Choices(Widget w, XtPointer client, XtPointer call);
void Report_Section_Choices(Widget w, XtPointer client, XtPointer call);
void type_selected_cb(Widget w, XtPointer client, XtPointer call);
void section_selected_cb(Widget w, XtPointer client, XtPointer call);

#endif
