// The accounting collection command lines of the machine pane's Admin
// menu: the accounting history and the reservation history, gathered by
// kwacctmrg from the selected machines.
#ifndef VORAX_GUI_XVORAX_REPORT_WINDOW_H
#define VORAX_GUI_XVORAX_REPORT_WINDOW_H

// Each a new line the caller frees; the directory may be null or empty.
char* cmdCollectAcctMrg(const char* directory);
char* cmdCollectAcctRes(const char* directory);

#endif
