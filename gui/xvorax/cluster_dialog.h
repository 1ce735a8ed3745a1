// The builder's cluster selection (Set Cluster, and Change Cluster of
// Submit a Job) and the two cluster file lists of a step: the setters of
// the main Cluster Input File and Cluster Output File fields, the reader's
// entries, and the list windows behind their "More" buttons.
//
// Every step's entry array has exactly cluster_infile_slots (or
// cluster_outfile_slots) entries: when a capacity grows, every step's
// array grows with it.
#ifndef VORAX_GUI_XVORAX_CLUSTER_DIALOG_H
#define VORAX_GUI_XVORAX_CLUSTER_DIALOG_H

#include <X11/Intrinsic.h>

#include <string>

struct ActionItem;
struct BuilderStep;

extern Widget cluster_select_window;
extern Widget cluster_select_ckbox[11];
extern Widget clinfile_window;
extern Widget cloutfile_window;

// Cluster selection.
void BuildCluster(Widget w, XtPointer client, XtPointer call);
void build_submit_cluster(Widget w, XtPointer client, XtPointer call);
void bldClusterSelect(Widget parent, ActionItem* actions, int n);
void bld_cluster_select_cb(Widget w, XtPointer client, XtPointer call);
void cluster_select_cb(Widget w, XtPointer client, XtPointer call);
// The selection of the toggles' states (names in cluster_names order,
// the last one "any").
std::string compose_cluster_selection(const bool* on, int count);
void cmdSetCluster(const char* selection);
void bldJobSubmitCluster(const char* selection);
void bldSubmitCluster(const char* selection);
// The label of the builder's Submit button and the Submit a Job
// window's title for a selection.
std::string submit_button_label(const char* selection);
std::string submit_window_title(const char* selection);

// Cluster file lists.
void cmdSetClusterIn(const char* text);
void cmdSetClusterOut(const char* text);
// A restored cluster_input_file / cluster_output_file line of step s.
void cluster_file_restore(BuilderStep* s, bool output, const char* value);
void Build_Cluster_Input(Widget w, XtPointer client, XtPointer call);
void Build_Cluster_Output(Widget w, XtPointer client, XtPointer call);
void Build_Add_ClusterIn(Widget w, XtPointer client, XtPointer call);
void Build_Add_ClusterOut(Widget w, XtPointer client, XtPointer call);
void Build_Save_ClusterIn(Widget w, XtPointer client, XtPointer call);
void Build_Save_ClusterOut(Widget w, XtPointer client, XtPointer call);
void build_add_cluster_row(int row, Widget left, Widget right);
void build_set_cluster_file(Widget window, int index, const char* entry);
void clear_cluster_files(Widget window, int count);
// The number of file rows of a list window (0 without one).
int cluster_rows(Widget window);
// A list window's rows (pairs of local and remote file, row 1 first)
// saved into the current step: false, with 2539-128 shown, at the first
// half-filled row.
bool cluster_rows_save(bool output, const char* const* local, const char* const* remote, int rows);

#endif
