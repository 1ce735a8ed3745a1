// The builder's Network dialog: the MPI and ZOMA panels, their setters on
// the current step, the parser of a network statement's value and the
// conversion of an Adapter requirement into a network setting.
#ifndef VORAX_GUI_XVORAX_NETWORK_DIALOG_H
#define VORAX_GUI_XVORAX_NETWORK_DIALOG_H

#include <X11/Intrinsic.h>

// The two panels (null until the dialog is built) and the dialog shell.
extern Widget mpi, zoma;
extern Widget network_window;

void Build_Network(Widget w, XtPointer client, XtPointer call);
void bldProtocol_cb(Widget w, XtPointer client, XtPointer call);
void bldMPI_ZOMA_cb(Widget w, XtPointer client, XtPointer call);
void sensitize_protocol(Widget panel, const char* name, int on);
void clear_protocol(Widget panel, const char* name);
int is_net_set();
int set_get_net(const char* name);
// protocol 0 MPI, 1 ZOMA; source names the value's origin in 2539-140;
// show also sets the panel's widgets.
void build_set_network(Widget panel, int protocol, const char* value, const char* source, int show);
void build_adapter_to_network(const char* adapter);
void build_confirm_varn_user();

// The setters.
void cmdSetNet(const char* name);
void cmdClearNet(const char* name);
void cmdSetMPINetType(const char* text);
void cmdSetZOMANetType(const char* text);
void cmdSetNetUsage1(int v);
void cmdSetNetUsage(const char* form);
void cmdSetNetMode1(int v);
void cmdSetNetMode(const char* form);
void cmdSetNetSClass1(int v);
void cmdSetNetSClass(const char* form);
void cmdSetMpiInstances(const char* text);
void cmdSetZomaInstances(const char* text);
void cmdSetMpiRcxtBlocks(const char* text);
void cmdSetZomaRcxtBlocks(const char* text);
void cmdSetNetMPI_ZOMA(int v);

// The dialog's part of the builder's commit, clear and show.
void network_commit();
void network_clear();
void network_show();

#endif
