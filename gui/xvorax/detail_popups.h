// The information items of the job and machine panes: each runs a query
// or status program (kwq, kwstatus, kwctl version, kwfs, kwclass) for the
// selected steps or machines, collects its standard output and shows it
// in the shared details window. A double-click on a line is the pane's
// Details item. The job builder's class details and job view are
// collected here too.
#ifndef VORAX_GUI_XVORAX_DETAIL_POPUPS_H
#define VORAX_GUI_XVORAX_DETAIL_POPUPS_H

#include <X11/Intrinsic.h>

#include <string>

// The selected steps (" host.job.step" each, one quoted word) and the
// selected machines (" name" each), in selection order.
std::string step_id_list();
std::string machine_name_list();
// The cluster option followed by "-h " (empty without a cluster option).
std::string cluster_option_h();

// The command lines of the popups, from the selection read last.
std::string job_details_command();
std::string job_ex_status_command(int details);
std::string job_status_report_command();
std::string job_status_qx_command();
std::string host_status_long_command(const std::string& machine);
std::string host_version_command(const std::string& machine);
std::string host_list_command(const char* prefix);   // prefix, option with -h, the machine list
// The Resource Use lines: one per step with a host, else one for all.
std::string job_res_use_command(const std::string& step, const char* host);

// The stored fair-share users and groups, and the command they make
// ("kwfs  -u a b -g c"); null when neither was given. Clears both.
extern char* fss_usr_list;
extern char* fss_grp_list;
void cmdSetFSSUser(const char* text);
void cmdSetFSSGroup(const char* text);
char* cmdSetFSS_UG();

// The collectors (each a new list of the output's pieces, or null).
char** cmdJobDetails();
char** cmdFormatExStatus(int details);
char** cmdJobStatusReport();
char** cmdJobStatusQX();
char** cmdJobResUse(const char* host);
char** cmdHostStatusLong();
char** cmdMachineAdapters();
char** cmdMachineMCMs();
char** cmdHostFloatingResources();
char** cmdHostResources();
char** cmdHostStatusX();
char** cmdHostClusters();
char** cmdMachineQX(const char* prefix);
char** cmdHostVersion();
char** cmdFairShareShowALL();
char** cmdFairShareShowUG(const char* command);
char** cmdClassDetails(const char* class_name);
char** cmdViewJob(const char* path);

void JobDetails(Widget w, XtPointer client, XtPointer call);
void JobExStatus(Widget w, XtPointer client, XtPointer call);
void JobExDetails(Widget w, XtPointer client, XtPointer call);
void JobStatusReport(Widget w, XtPointer client, XtPointer call);
void JobResUse(Widget w, XtPointer client, XtPointer call);
void jobResUse_cb(Widget w, XtPointer client, XtPointer call);
void JobStatusQX(Widget w, XtPointer client, XtPointer call);
void HostDetails(Widget w, XtPointer client, XtPointer call);
void HostAdapter(Widget w, XtPointer client, XtPointer call);
void HostMCMs(Widget w, XtPointer client, XtPointer call);
void HostFloatingResources(Widget w, XtPointer client, XtPointer call);
void HostResources(Widget w, XtPointer client, XtPointer call);
void HostStatusX(Widget w, XtPointer client, XtPointer call);
void HostClusters(Widget w, XtPointer client, XtPointer call);
void HostQXInfo(Widget w, XtPointer client, XtPointer call);
void HostQXDetails(Widget w, XtPointer client, XtPointer call);
void HostQXBasePartitions(Widget w, XtPointer client, XtPointer call);
void HostQXPartitions(Widget w, XtPointer client, XtPointer call);
void HostVersion(Widget w, XtPointer client, XtPointer call);
void HostFairShareShowALL(Widget w, XtPointer client, XtPointer call);
void HostReallySetFairShareUG(const char* command);

#endif
