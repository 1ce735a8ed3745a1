// The machine list: one StatusLine record and one fixed-width line per
// machine, from the machine query of the data-access interface, with
// placeholder lines for configured machines that did not report.
#ifndef VORAX_GUI_XVORAX_MACHINE_LIST_H
#define VORAX_GUI_XVORAX_MACHINE_LIST_H

class Element;

// One machine, zero-filled when made; its strings are owned copies,
// released with it (free_gui_status_line).
struct StatusLine {
    char* machine_name;
    int cpus;
    char* schedd_state;
    int schedd_avail;
    int schedd_active;
    int schedd_queued;
    int startd_running;
    int machine_priority;
    char* startd_state;
    int startd_avail;
    double load_average;
    int keyboard_idle;
    char* arch;
    char* opsys;
    int max_tasks;
    int free_windows;
    long long free_disk;
    long long memory;
    long long swap;
    int custom_metric;
    char* cluster_name;
};

// Every record of the last refresh, the shown ones (the same records, in
// display order), their lines, and copies of every record's name.
extern StatusLine** cmd_WholeStatusList;
extern int cmd_NallMachines;
extern StatusLine** cmd_StatusList;
extern int cmd_Nmachines;
extern char** cmd_StatusStrings;
extern char** cmd_AllStatusStrings;
extern int HostSelectionParameters;
extern char* HostArchSelectionString;
extern char* HostOpSysSelectionString;
extern int firstFail;

void cmdStatusList();
int cmd_get_statusline_from_obj(Element* machine, StatusLine* line);
StatusLine* dummy_status_line(const char* name);
char* format_status_gui(StatusLine* line);
const char* status_shorten(const char* state);
int status_compare(const void* l, const void* r);
// Whether a record passes the machine filter of the code.
int machine_filter_passes(int code, const StatusLine* line);

#endif
