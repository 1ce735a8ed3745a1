// The items whose windows the builder's part of the console builds: until
// then each logs one catalogued line (set 33, 400) naming the item and
// runs nothing.
#ifndef VORAX_GUI_XVORAX_PLACEHOLDERS_H
#define VORAX_GUI_XVORAX_PLACEHOLDERS_H

#include <X11/Intrinsic.h>

// The line of an item that is not built yet.
void not_built_yet(const char* item);

// The builder window's menu items (reached only from the builder window).
void BuildCluster(Widget w, XtPointer client, XtPointer call);
void BuildScript(Widget w, XtPointer client, XtPointer call);
// The builder's dialogs and the Save button.
void Build_Requirements(Widget w, XtPointer client, XtPointer call);
void Build_Resources(Widget w, XtPointer client, XtPointer call);
void Build_Preferences(Widget w, XtPointer client, XtPointer call);
void Build_Cluster_Input(Widget w, XtPointer client, XtPointer call);
void Build_Cluster_Output(Widget w, XtPointer client, XtPointer call);
void build_submit_cluster(Widget w, XtPointer client, XtPointer call);
void Build_Cluster_Input_Text(const char* t);
void Build_Cluster_Output_Text(const char* t);

#endif
