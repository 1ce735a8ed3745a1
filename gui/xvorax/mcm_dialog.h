// The builder's Hexaspan dialog (how a step of the machine line asks for
// its block of compute nodes) and its MCM options dialog (the affinity
// options of a step whose resource set is "rset_mcm_affinity").
#ifndef VORAX_GUI_XVORAX_MCM_DIALOG_H
#define VORAX_GUI_XVORAX_MCM_DIALOG_H

#include <X11/Intrinsic.h>

extern Widget qx_window;
extern Widget mcmopts_window;
struct FieldSpec;
// The connection (1 to 3) and rotate (1, 2) buttons, whose names the
// reader matches too.
extern FieldSpec QX_Connection_Kids[];
extern FieldSpec QX_Rotate_Kids[];

void Build_QX(Widget w, XtPointer client, XtPointer call);
void Build_QX_Select(int request);
void cmdSetQXRequest(int value);
void cmdSetQXConnection(int value);
void cmdSetQXRotate(int value);
void cmdSetQXSize(const char* text);
void cmdSetQXShape(const char* text);
void cmdSetQXPartition(const char* text);
void cmdSetQXReqMemory(const char* text);
void cmdSetQXRequirement(const char* text);

void Build_MCMopts(Widget w, XtPointer client, XtPointer call);
void cmdSetMcm(int value);
void sensitize_MCMbtn(int on);
void set_mcm_mem_toggles(int value);
void set_mcm_sni_toggles(int value);
void set_mcm_alloc_toggles(int value);

// The dialogs' parts of the builder window's commit, clear and show.
void qx_commit();
void qx_clear();
void mcm_qx_show();

#endif
