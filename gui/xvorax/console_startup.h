// The console's entry sequence: the options, the application class, the
// usage and version texts, the SIGCHLD handler, and the command layer's
// initialisation (cmd_init) that turns the resources into the globals of
// the list, action and builder code.
//
// xvorax and xvorax_so are one program: the build option XVORAX_REDUCED
// (main.cpp) selects the reduced menu tables and the class "Xvorax_so".
#ifndef VORAX_GUI_XVORAX_CONSOLE_STARTUP_H
#define VORAX_GUI_XVORAX_CONSOLE_STARTUP_H

#include <X11/Intrinsic.h>
#include <sys/types.h>

#include "app_data.h"

#include "builder_step.h"

extern char* MyName;
extern void* catd;
extern void* catdc;
extern Widget toplevel;
extern XtAppContext AppContext;
extern char MyUserName[64];
extern char* Startup_Dir;
extern Pixmap icon_pixmap;
extern char X_option[256];
extern Widget main_window;
extern char java_loc[4096];
// Set by main: the reduced build's tables and class.
extern int XvoraxReduced;
// The application class of the build ("Xvorax" or "Xvorax_so").
const char* xvorax_app_class();

// Globals that cmd_init fills from the resources.
extern char* Override_Host;
extern char* Query_Host;
extern char* Remove_Host;
extern char* Hold_Host;
extern int Prompt;
extern int JobSortParametersPrimary, JobSortParametersSecondary;
extern int MachineSortParametersPrimary, MachineSortParametersSecondary;
extern char* BuilderSkelFile;
// The empty job-step record and the block its account points at.
extern QueueStep NullProc;
extern AccountBlock NullProc_owner;

// The 24 command-line options.
extern XrmOptionDescRec options[];
enum { OPTION_COUNT = 24 };

// main's body: never returns until the toolkit main loop ends.
int startup(int argc, char** argv);
// Prints the version line when an argument begins with "-v" (then 1).
int version_requested(int argc, char** argv);
[[noreturn]] void usage();
[[noreturn]] void reallyquit(Widget w = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void xvorax_XtWarningHandler(String message);
void sigChldHandler(int sig);
// Writes the reaped children's lines from the main loop (the handler only
// records them); an Xt work of the SIGCHLD handler's own.
void report_reaped_children();
// The command layer's initialisation (takes the record by value).
void cmd_init(AppData data);
// Its column part: the widths and labels of both panes from the record,
// raised where they must be (2539-038), with the notice of labels longer
// than their column.
void set_columns(const AppData& data);
// Step 16: the cluster selection; 0, or 1 after 2539-112 (the caller
// ends the console).
int select_cluster(const char* name);

#endif
