// The layer between the windows and the runners: the selected lines
// become step identifiers or machine names after a command prefix, each
// step passes an access test first, and the finished line runs with its
// output in the message window, or collected into a list for a popup. The
// user-defined job and machine commands are assembled here too.
//
// Every word the console adds to a command line is one shell-quoted word
// (shell_quote): identifiers, machine names and the cluster option come
// from the daemons and the configuration, and a name holding shell
// characters must not run anything. Only the text of a user-defined
// command from the user's own resources stays as written.
#ifndef VORAX_GUI_XVORAX_SENDERS_H
#define VORAX_GUI_XVORAX_SENDERS_H

#include <string>
#include <vector>

#include "builder_step.h"

enum JobAccessClass {
    JOB_ACCESS_OWNER = 1,
    JOB_ACCESS_ADMIN = 2,
    JOB_ACCESS_OWNER_OR_CLASS_GROUP_ADMIN = 3,
    JOB_ACCESS_CLASS_GROUP_ADMIN = 4
};
enum JobAccessKind { ACCESS_OWNER = 1, ACCESS_CLASS_ADMIN = 4, ACCESS_GROUP_ADMIN = 8 };

// The selection an action works on: the identity of each selected step
// (copies of its host, job and step numbers, owner, class and group) or
// machine (its name), in list order. An action reads it afresh from its
// list; a dialogue keeps the one read when it opened, so that a refresh
// meanwhile does not change what it acts on.
struct JobSelection {
    std::vector<QueueStep*> steps;   // owned records with the identity fields only
    JobSelection() = default;
    JobSelection(const JobSelection& o);
    JobSelection& operator=(const JobSelection& o);
    ~JobSelection();
    void clear();
};
extern JobSelection job_selection;
extern std::vector<std::string> machine_selection;
// Re-reads the job (machine) list's selection into job_selection
// (machine_selection); the number of lines selected.
int read_job_selection();
int read_machine_selection();
// The selection as a heap copy for a dialogue's callback, and its use.
JobSelection* keep_job_selection();
void use_job_selection(JobSelection* kept);
std::vector<std::string>* keep_machine_selection();
void use_machine_selection(std::vector<std::string>* kept);

// The cluster option as words of their own (" -X 'name' "), or empty.
std::string cluster_option();
// " host.job.step" and " host.job", each identifier one quoted word.
std::string step_identifier(const QueueStep* s);
std::string job_identifier(const QueueStep* s);

// The largest piece a collecting sender reads at once (80, or 1023 for
// the popups that ask for it).
extern int cmd_capture_piece;

char** cmdSendJobCommand(const char* prefix, int useSelection, int requireValid, int capture, int access);
char** cmdSendJob1by1Command(const char* prefix, int useSelection, int requireValid, int capture, int access);
char** cmdSendJob1by1(const char* prefix, int useSelection, int requireValid, int capture, int access);
int check_status(int access, int i);
int cmdJobAccess(const QueueStep* record, int kind);
void cmdUserJobCommand(const char* command, int append, const char* redirection);
void cmdUserMachineCommand(const char* command, int append, const char* redirection);
// The redirection of an output resource value: "" (stdout or empty),
// "window", ">/dev/null " (none), else "> " with the quoted file name and
// a blank.
std::string output_redirection(const char* value);
// Runs a command line through a pipe and collects its whole output in
// pieces of at most cmd_capture_piece characters (appended to list);
// what the command wrote is the concatenation of the pieces.
void collect_output(const std::string& command, char*** list);

#endif
