// The small windows of the panes: the job and machine sort windows
// (primary and secondary keys), the class chooser of Drain and Resume
// Startd By Class, the fair-share window asking for users and groups,
// and the launch dialogue that starts a console for each other cluster
// of a multicluster configuration.
#ifndef VORAX_GUI_XVORAX_OPTION_WINDOWS_H
#define VORAX_GUI_XVORAX_OPTION_WINDOWS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

extern Widget jobsort_window;
extern Widget hostsort_window;
extern Widget fss_build_window;
extern Widget launch_window;
// The console's own arguments, each one quoted word, blank-separated:
// what a launched console gets after its cluster.
extern std::string launch_args;
void set_launch_arguments(int argc, char** argv);

// The sort codes of the toggles, in the windows' order.
extern const int job_sort_codes[10];
extern const int host_sort_codes[11];
// The index of the first toggle with the code, or -1.
int sort_toggle_index(const int* codes, int count, int code);

void tkCreate_JobSort_Window();
void tkCreate_HostSort_Window();
void JobSetSort(Widget w, XtPointer client, XtPointer call);
void MachineSetSort(Widget w, XtPointer client, XtPointer call);

// The distinct names in first-seen order.
std::vector<std::string> distinct_classes(char** classes, int count);
// Apply's rule on the field's text: false (field kept) when the item is
// already one of its words or both are empty.
bool class_append(std::string& field, const std::string& item);
void tkSelectClass(Widget w, int code);
// Their client data is the chooser's (its code and the machines selected
// when it opened).
void class_append_cb(Widget w, XtPointer client, XtPointer call);
void class_ok_cb(Widget w, XtPointer client, XtPointer call);
void class_all_cb(Widget w, XtPointer client, XtPointer call);

void tkHostFairShareShowUG(Widget w, XtPointer client, XtPointer call);
void tkHostFairShareShowUG_Cb(Widget w, XtPointer client, XtPointer call);

// The line that starts a console for the cluster at the place given.
std::string launch_command(const char* cluster, int width, int height, int x, int y);
void tkLaunchDialog(Widget parent);
void cluster_launch_cb(Widget w, XtPointer client, XtPointer call);

#endif
