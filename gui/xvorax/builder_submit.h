// Submitting jobs: the builder's Submit (the job written to a private copy
// and submitted with kwsubmit) and the "Submit a Job" window (an existing
// file submitted, or opened in an editor or a shell in its folder).
#ifndef VORAX_GUI_XVORAX_BUILDER_SUBMIT_H
#define VORAX_GUI_XVORAX_BUILDER_SUBMIT_H

#include <X11/Intrinsic.h>

#include <string>

// Submissions started and not yet ended.
extern int cmd_Pending_Submits;
// The cluster "Submit a Job" submits to (a copy of XCluster), or null.
extern char* submit_cluster;
// What refreshes the job list once the last pending submission has ended
// (JobRefresh unless a test counts the refreshes).
extern void (*submit_refresh)();
extern Widget job_submit_window;
extern Widget job_submit;

void Build_Dialogue_Submit(Widget w, XtPointer client, XtPointer call);
void cmdBuildJob();
// The Yes answer of the "submit with errors" question: the copy (its
// name, freed here) submitted.
void bldReallySubmit(Widget w, XtPointer path, XtPointer call);
// The command line of one submission (the path and cluster quoted).
std::string submit_command(const char* path, int temporary);
// Starts one submission: false when its child could not be started (the
// pending count and a temporary copy undone).
bool cmdSubmit(const char* path, int quiet, int temporary);
void BuildSubmit(Widget w, XtPointer client, XtPointer call);
void build_chdir(const char* path);

#endif
