// The builder's Nodes dialog: the parallel model, node counts, tasks,
// blocking and task geometry of the current step, and the geometry
// window that composes a task geometry from each node's task IDs.
#ifndef VORAX_GUI_XVORAX_NODES_DIALOG_H
#define VORAX_GUI_XVORAX_NODES_DIALOG_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

extern Widget nodes_window;
// The back-references of the text fields.
struct FieldSpec;
extern FieldSpec* BuildMinNodes;
extern FieldSpec* BuildMaxNodes;
extern FieldSpec* BuildTasksPerNode;
extern FieldSpec* BuildTotalTasks;
extern FieldSpec* BuildTaskGeometry;
extern Widget geometry_window;

void Build_Nodes(Widget w, XtPointer client, XtPointer call);
void Build_NodeModel(int model);
void Build_Blocking(int value);
void Build_Size_Geometry(Widget w, XtPointer client, XtPointer call);
void set_geometry_nodes(const char* text);
void Build_Save_Geometry(Widget w, XtPointer client, XtPointer call);
// The Save of the geometry window on the rows' texts: true when the
// geometry was composed and stored (result holds it).
bool save_geometry_rows(const std::vector<std::string>& rows, std::string* result);

void cmdSetNodeModel(int model);
void cmdSetMinNode(const char* text);
void cmdSetMaxNode(const char* text);
void cmdSetTasksPerNode(const char* text);
void cmdSetTotalTasks(const char* text);
void cmdSetBlocking(int value);
void cmdSetBlockingInteger(const char* text);
void cmdSetTaskGeometry(const char* text);

void nodes_commit();
void nodes_clear();
void nodes_show();

#endif
