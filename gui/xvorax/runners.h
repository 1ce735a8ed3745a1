// The runners of the console's command lines: each line goes unchanged to
// "/bin/sh -c" in a child whose output the toolkit loop reads through
// input sources, so the console never blocks on a child.
//
// tkSystem copies standard output and standard error into the message
// window as they come (a submission's standard error is collected for the
// submit error window instead) and runs an optional completion hook when
// standard output ends. tkPopen collects a child's whole output and shows
// it in a window of its own when it ends. The SIGCHLD handler reaps.
#ifndef VORAX_GUI_XVORAX_RUNNERS_H
#define VORAX_GUI_XVORAX_RUNNERS_H

#include <X11/Intrinsic.h>

// Owned by the caller, who frees it in its procedure.
struct DoneHook {
    XtTimerCallbackProc proc;   // called with the hook as client data
    XtPointer arg;
};

// One running tkPopen command's output.
struct OutputRecord {
    XtInputId id;   // 0: free
    char** chunks;
    int count;
    int capacity;
};

// The submit error lines: 10 slots and a terminating empty one.
enum { SUBMIT_ERROR_SLOTS = 10, RUNNER_READ_SIZE = 8192 };
extern char* submit_error_lines[SUBMIT_ERROR_SLOTS + 1];
// The records of the running tkPopen commands and their number.
extern OutputRecord* output_records;
extern int output_record_count;

// False when the child could not be started (the hook is not called).
bool tkSystem(const char* command, DoneHook* hook);
void tkPopen(const char* command);
void tkSystemInputReadCb(XtPointer client, int* fd, XtInputId* id);
void tkSystemSubmitErrorCb(XtPointer client, int* fd, XtInputId* id);
void tkPopenOutputCb(XtPointer client, int* fd, XtInputId* id);

// Where the collected outputs are shown (tkErrStringsPopup and
// tkPopenStringsPopup unless a test points them elsewhere).
extern void (*show_submit_errors)(char** lines, const char* title, int help);
extern void (*show_command_output)(char** lines, const char* title, int help);

// Starts "/bin/sh -c command" with standard input from /dev/null and
// standard output (and standard error, when err is given; else it stays
// the console's) on pipes: the read ends, or false after the
// runners' messages (2539-001 to 2539-005).
bool start_child(const char* command, int* out, int* err);

// A child's set-up before it runs the shell: every descriptor above 2
// closed (all the process may hold, not only those below 256).
void close_descriptors_above_2();

#endif
