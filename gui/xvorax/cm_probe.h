// Facts about the cluster's control hosts for the machine pane's Actions
// menu: which central manager answers (a TCP connection to its port,
// nothing sent), the public job queue daemon hosts, the scheduler type.
#ifndef VORAX_GUI_XVORAX_CM_PROBE_H
#define VORAX_GUI_XVORAX_CM_PROBE_H

// A connected TCP stream socket to the host and port, or -1.
int do_connect(const char* host, int port);
void cmdFindCM();
void cmdFindSchedd();
void cmdFindScheduler();

#endif
