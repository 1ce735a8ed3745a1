// The items whose windows the builder's part of the console builds: until
// then each logs one catalogued line (set 33, 400) naming the item and
// runs nothing.
#ifndef VORAX_GUI_XVORAX_PLACEHOLDERS_H
#define VORAX_GUI_XVORAX_PLACEHOLDERS_H

#include <X11/Intrinsic.h>

// The line of an item that is not built yet.
void not_built_yet(const char* item);

// The Modify cascade and the two modification items of the Admin menu.
void JobModCpus(Widget w, XtPointer client, XtPointer call);
void JobModMemory(Widget w, XtPointer client, XtPointer call);
void JobModClass(Widget w, XtPointer client, XtPointer call);
void JobModAccount(Widget w, XtPointer client, XtPointer call);
void JobModQxConnection(Widget w, XtPointer client, XtPointer call);
void JobModQxPartition(Widget w, XtPointer client, XtPointer call);
void JobModQxRotate(Widget w, XtPointer client, XtPointer call);
void JobModQxShape(Widget w, XtPointer client, XtPointer call);
void JobModQxSize(Widget w, XtPointer client, XtPointer call);
void JobModQxRequirement(Widget w, XtPointer client, XtPointer call);
void JobModExtWC(Widget w, XtPointer client, XtPointer call);
void JobModQSysprio(Widget w, XtPointer client, XtPointer call);
// The popups of the job and machine panes (and the double-clicks).
void JobExStatus(Widget w, XtPointer client, XtPointer call);
void JobDetails(Widget w, XtPointer client, XtPointer call);
void JobExDetails(Widget w, XtPointer client, XtPointer call);
void JobStatusReport(Widget w, XtPointer client, XtPointer call);
void JobResUse(Widget w, XtPointer client, XtPointer call);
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
void tkHostFairShareShowUG(Widget w, XtPointer client, XtPointer call);
// The report, sort and class-selection windows.
void HostReportData(Widget w, XtPointer client, XtPointer call);
void JobSetSort(Widget w, XtPointer client, XtPointer call);
void MachineSetSort(Widget w, XtPointer client, XtPointer call);
void tkSelectClass(int code, char** classes, int count);
// Start-up with several clusters and no cluster chosen.
void launch_dialog_placeholder();
// The builder window's menu items (reached only from the builder window).
void BuildName(Widget w, XtPointer client, XtPointer call);
void BuildCluster(Widget w, XtPointer client, XtPointer call);
void BuildScript(Widget w, XtPointer client, XtPointer call);
void BuildView(Widget w, XtPointer client, XtPointer call);
void BuildNum(Widget w, XtPointer client, XtPointer call);
void BuildNewJob(Widget w, XtPointer client, XtPointer call);
// The builder's dialogs and the Save button.
void Build_Dialogue_Save(Widget w, XtPointer client, XtPointer call);
void Build_Nodes(Widget w, XtPointer client, XtPointer call);
void Build_Network(Widget w, XtPointer client, XtPointer call);
void Build_Requirements(Widget w, XtPointer client, XtPointer call);
void Build_Resources(Widget w, XtPointer client, XtPointer call);
void Build_Preferences(Widget w, XtPointer client, XtPointer call);
void Build_Limits(Widget w, XtPointer client, XtPointer call);
void Build_Ckpt(Widget w, XtPointer client, XtPointer call);
void Build_QX(Widget w, XtPointer client, XtPointer call);
void Build_MCMopts(Widget w, XtPointer client, XtPointer call);
void Build_Cluster_Input(Widget w, XtPointer client, XtPointer call);
void Build_Cluster_Output(Widget w, XtPointer client, XtPointer call);
void build_submit_cluster(Widget w, XtPointer client, XtPointer call);
void Build_Cluster_Input_Text(const char* t);
void Build_Cluster_Output_Text(const char* t);
void Build_Checkpoint(int v);
void Build_RestartCkpt(int v);
void builder_manage_ckpt_fields(int type);

#endif
