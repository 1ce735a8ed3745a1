// The items of the builder's part of the console, until it is built.
#include "placeholders.h"

#include <string>

#include <cstdlib>

#include "builder_step.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"

void not_built_yet(const char* item)
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 400, "%1$s is not available in this console yet.\n",
                   item);
}

#define NOT_BUILT_YET(fn, item) \
    void fn(Widget, XtPointer, XtPointer) { not_built_yet(item); }

// A dialog of the builder: the window's set-up call (no call data) logs
// nothing.
#define DIALOG_NOT_BUILT_YET(fn, item) \
    void fn(Widget, XtPointer, XtPointer call) { if (call) not_built_yet(item); }

NOT_BUILT_YET(BuildCluster, "Set Cluster")
NOT_BUILT_YET(BuildScript, "Append Script")

DIALOG_NOT_BUILT_YET(Build_Requirements, "Requirements")
DIALOG_NOT_BUILT_YET(Build_Resources, "Resources")
DIALOG_NOT_BUILT_YET(Build_Preferences, "Preferences")
NOT_BUILT_YET(Build_Cluster_Input, "Cluster Input Files")
NOT_BUILT_YET(Build_Cluster_Output, "Cluster Output Files")
NOT_BUILT_YET(build_submit_cluster, "Change Cluster")

// The builder's dialogs are not built: their controls are never shown
// (a dialog button called with no client data is the window's set-up
// call, which logs nothing).
void Build_Cluster_Input_Text(const char* t)
{
    if (t && *t) not_built_yet("Cluster Input Files");
}

void Build_Cluster_Output_Text(const char* t)
{
    if (t && *t) not_built_yet("Cluster Output Files");
}


