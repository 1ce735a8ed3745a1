// The items of the builder's part of the console that are not built yet:
// each logs one catalogued line (set 33, 400) naming the item and runs
// nothing.
#ifndef VORAX_GUI_XVORAX_PLACEHOLDERS_H
#define VORAX_GUI_XVORAX_PLACEHOLDERS_H

#include <X11/Intrinsic.h>

// The line of an item that is not built yet.
void not_built_yet(const char* item);

// The builder window's Tools items (reached only from the builder window).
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
