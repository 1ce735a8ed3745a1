// The items of the builder's part of the console, until it is built.
#include "placeholders.h"

#include "console_startup.h"
#include "debug_print.h"

void not_built_yet(const char* item)
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 400, "%1$s is not available in this console yet.\n",
                   item);
}

#define NOT_BUILT_YET(fn, item) \
    void fn(Widget, XtPointer, XtPointer) { not_built_yet(item); }

NOT_BUILT_YET(BuildJob, "Build a Job")
NOT_BUILT_YET(BuildSubmit, "Submit a Job")
NOT_BUILT_YET(BuildName, "Set Job Name")
NOT_BUILT_YET(BuildCluster, "Set Cluster")
NOT_BUILT_YET(BuildScript, "Append Script")
NOT_BUILT_YET(Build_Dialogue_Restore, "Restore from File")
NOT_BUILT_YET(BuildView, "View Entire Job")
NOT_BUILT_YET(BuildNum, "What is Step #")
NOT_BUILT_YET(BuildNewJob, "Start a New Job")
NOT_BUILT_YET(BuildAdd, "Add a Step")
NOT_BUILT_YET(BuildAddFirst, "Add a First Step")
NOT_BUILT_YET(BuildDelete, "Delete a Step")
NOT_BUILT_YET(Build_Dialogue_Clear, "Clear Fields")
NOT_BUILT_YET(Build_Dialogue_Defaults, "Set Field Defaults")
NOT_BUILT_YET(BuildNext, "Go to Next Step")
NOT_BUILT_YET(BuildPrevious, "Go to Previous Step")
NOT_BUILT_YET(BuildGet, "Go to Step")
NOT_BUILT_YET(BuildLast, "Go to Last Step")
