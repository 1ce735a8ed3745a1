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

NOT_BUILT_YET(JobModCpus, "Modify Consumable Cpus")
NOT_BUILT_YET(JobModMemory, "Modify Consumable Memory")
NOT_BUILT_YET(JobModClass, "Modify Class")
NOT_BUILT_YET(JobModAccount, "Modify Account Number")
NOT_BUILT_YET(JobModQxConnection, "Modify Hexaspan Connection")
NOT_BUILT_YET(JobModQxPartition, "Modify Hexaspan Partition")
NOT_BUILT_YET(JobModQxRotate, "Modify Hexaspan Rotate")
NOT_BUILT_YET(JobModQxShape, "Modify Hexaspan Shape")
NOT_BUILT_YET(JobModQxSize, "Modify Hexaspan Size")
NOT_BUILT_YET(JobModQxRequirement, "Modify Hexaspan Requirement")
NOT_BUILT_YET(JobModExtWC, "Extend Wall Clock limit")
NOT_BUILT_YET(JobModQSysprio, "Modify Job Priority")
NOT_BUILT_YET(JobExStatus, "Extended Status")
NOT_BUILT_YET(JobDetails, "Job Details")
NOT_BUILT_YET(JobExDetails, "Extended Details")
NOT_BUILT_YET(JobStatusReport, "Job Status Report")
NOT_BUILT_YET(JobResUse, "Resource Use")
NOT_BUILT_YET(JobStatusQX, "Hexaspan Job Status")
NOT_BUILT_YET(HostDetails, "Machine Details")
NOT_BUILT_YET(HostAdapter, "Adapter Details")
NOT_BUILT_YET(HostMCMs, "MCMs")
NOT_BUILT_YET(HostFloatingResources, "Floating Resources")
NOT_BUILT_YET(HostResources, "Machine Resources")
NOT_BUILT_YET(HostStatusX, "Cluster Status")
NOT_BUILT_YET(HostClusters, "Cluster Config")
NOT_BUILT_YET(HostQXInfo, "Hexaspan Status")
NOT_BUILT_YET(HostQXDetails, "Hexaspan Details")
NOT_BUILT_YET(HostQXBasePartitions, "Hexaspan Base Partitions")
NOT_BUILT_YET(HostQXPartitions, "Hexaspan Partitions")
NOT_BUILT_YET(HostVersion, "Version")
NOT_BUILT_YET(HostFairShareShowALL, "Fair Share All Shares")
NOT_BUILT_YET(tkHostFairShareShowUG, "Fair Share User and Group Shares")
NOT_BUILT_YET(HostReportData, "Create Account Report")
NOT_BUILT_YET(JobSetSort, "Set Job Sort Parameters")
NOT_BUILT_YET(MachineSetSort, "Set Machine Sort Parameters")
NOT_BUILT_YET(BuildName, "Set Job Name")
NOT_BUILT_YET(BuildCluster, "Set Cluster")
NOT_BUILT_YET(BuildScript, "Append Script")
NOT_BUILT_YET(BuildView, "View Entire Job")
NOT_BUILT_YET(BuildNum, "What is Step #")
NOT_BUILT_YET(BuildNewJob, "Start a New Job")

NOT_BUILT_YET(Build_Dialogue_Save, "Save")
DIALOG_NOT_BUILT_YET(Build_Nodes, "Nodes")
DIALOG_NOT_BUILT_YET(Build_Network, "Network")
DIALOG_NOT_BUILT_YET(Build_Requirements, "Requirements")
DIALOG_NOT_BUILT_YET(Build_Resources, "Resources")
DIALOG_NOT_BUILT_YET(Build_Preferences, "Preferences")
DIALOG_NOT_BUILT_YET(Build_Limits, "Limits")
DIALOG_NOT_BUILT_YET(Build_Ckpt, "Ckpt")
DIALOG_NOT_BUILT_YET(Build_QX, "HexaspanOne")
NOT_BUILT_YET(Build_MCMopts, "MCM Options")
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

void Build_Checkpoint(int v)
{
    not_built_yet("Checkpoint");
    if (BuilderProcs) BuilderProcs->checkpoint = v;
}

void Build_RestartCkpt(int v)
{
    not_built_yet("Restart From Ckpt");
    if (BuilderProcs) {
        std::free(BuilderProcs->restart_from_ckpt);
        BuilderProcs->restart_from_ckpt = xl_strdup(v ? "yes" : "no");
    }
}

void builder_manage_ckpt_fields(int) {}

void tkSelectClass(int code, char** classes, int count)
{
    std::string names;
    for (int i = 0; i < count && classes && classes[i]; i++) names += std::string(i ? " " : "") + classes[i];
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 401,
                   "%1$s: the classes found are: %2$s. Choosing among them is not available in this "
                   "console yet.\n",
                   code == 116 ? "Resume Startd By Class" : "Drain Startd By Class", names.c_str());
}

void launch_dialog_placeholder()
{
    std::string names;
    for (int i = 0; i < config_info.cluster_count; i++)
        names += std::string(i ? " " : "") + (config_info.cluster_names[i] ? config_info.cluster_names[i] : "");
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 402,
                   "The clusters %1$s are configured; start a console for another of them with -XCluster. "
                   "The launch dialog is not available in this console yet.\n",
                   names.c_str());
}
