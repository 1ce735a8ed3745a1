// The job command file parser: turns a file into a Job with its steps.
//
// Each "# @ queue" closes one step; a step starts with the values of the
// step before it (every keyword except step_name and dependency carries
// over) and the job keywords (job_name, cluster_list) are read in the
// first step only. What a step leaves unset comes from the configuration:
// the class and group from the owner's user stanza (default_class,
// default_group; "No_Class" and "No_Group" without one), the limits and
// checkpoint directory from the class stanza, the shell from the owner's
// password entry, the initial directory from the submit directory. The
// input, output and error files default to "/dev/null", the executable to
// the job command file itself, notification to complete.
//
// Macros "$(name)" in the path keywords (executable, arguments, input,
// output, error, initialdir, ckpt_dir, ckpt_file, ckpt_execute_dir) are
// replaced by: host, hostname (submit host, short name), domain, user,
// home, class, job_name, step_name, and jobid, stepid (also cluster,
// process), which are known once the job has its number; until then those
// four stay in the text and jcf_set_job_number replaces them. "$$" is a
// literal "$". An unknown macro is an error.
//
// The expression keywords (requirements, preferences, dependency,
// qx_requirements) are checked by the expression scanner as expression
// texts and kept as written; they are never macro-expanded nor made part
// of any configuration text.
//
// rset and mcm_affinity_options fill the step's resource-set request.
// cluster_list fills the job's multicluster record (the requested
// clusters; several names or "any" ask for a metric choice).
// cluster_input_file and cluster_output_file ("local, remote") fill the
// job's cluster file lists, each pair once, whichever step names it; the
// names are kept as written.
// resources fill the requirements of each parallel task, node_resources
// those of the step's node (once per node instance).
// The rcxtblocks= field of a network statement goes into the step's
// adapter requirement. env_copy, dstg_resources, parallel_path and number
// are checked, but the job's records have no place for them: the parse
// logs that once per keyword and goes on.
//
// Only a regular file is read, and no more than maxFileBytes of it.
//
// A step that could never run is refused: with a configuration, a class
// that has no class stanza and that CLASS does not offer, more machines
// than MACHINE_LIST names, more tasks than the max_total_tasks of the
// owner's user or group stanza, of the class or of the owner in the class;
// always, more tasks on one machine than a machine can run, more machines
// or tasks than a start order can carry, a script whose interpreter line
// ends in a carriage return, and a command line or environment beyond what
// exec accepts (one string, and all of them for the step's stack limit).
//
// Every bad keyword or value is a severity-1 message naming the file and
// line (a step's refusal names the step); the parse goes on to report them
// all and then fails. Information (a job keyword in a later step) has
// severity 0 and does not fail it.
#ifndef VORAX_KWAPI_JCF_JCF_PARSE_H
#define VORAX_KWAPI_JCF_JCF_PARSE_H

#include <string>
#include <vector>

#include "kwapi/jcf/jcf_reader.h"
#include "kwapi/jcf/jcf_text.h"

class ConfigStore;
class Job;
class KwError;

struct JcfParseOptions {
    std::string program = "kwsubmit";   // %1$s of the messages
    std::string userName;       // the owner; empty: the calling user
    std::string submitHost;     // empty: this host's name
    std::string submitDir;      // empty: the current directory
    std::string scheddHost;     // the job queue daemon's host, when known
    int jobNumber = -1;         // known number (a re-parse); -1 none yet
    ConfigStore* config = nullptr;      // null: built-in defaults only
    // The environment for "COPY_ALL" and "$NAME" entries; null: this
    // process's environment.
    char** environ = nullptr;
    int umask = -1;             // the submitter's umask; -1: this process's
    long long maxFileBytes = JCF_MAX_FILE;      // the most of the file read
    // Given to every step of a submitted job (jcf_submit): the reservation
    // each asks for ("MAKERES": the one its submitter is making) and its
    // bind-together mark. Empty: none.
    std::string requestedReservationId;
    int recurringSteps = 0;
    // The submitter's cluster list (KW_CLUSTER_LIST), which replaces the
    // file's cluster_list when given, and its cluster option
    // (KW_CLUSTER_OPTION), which every step takes when not empty.
    int clusterListGiven = 0;
    std::vector<std::string> clusterList;
    std::string clusterOption;
};

// Parses the file. 0 with *job holding the new job (the caller owns one
// reference and gives it back with rel_ref); otherwise -1 and *job null.
// *err receives the messages (a chain), or null when there are none.
int jcf_parse_file(const char* path, const JcfParseOptions& opt, Job** job, KwError** err);

// Gives the job its number and job queue daemon host: the identifiers of
// the job and its steps are made, the job name defaults to the job's
// identifier, and the job-number macros of the path keywords are
// replaced. 0, or -1 with messages in *err (appended).
int jcf_set_job_number(Job& job, int number, const char* scheddHost, KwError** err);

// The same parser, as the re-parse of the user proxy calls it: jobnum is
// the job's number, host the job queue daemon, submitdir the submit
// directory. Non-zero is a failure. The arguments without a name are
// not used.
int kwparseM(const char* file, Job** job, void*, void*, int version, void*, int jobnum, const char* host,
             ConfigStore* config, KwError** err, int, const char* submitdir, const char* exe, int);
// Checks a parsed job against the configuration (class and group of every
// step). 0 when good.
int kwparseV(Job* job, ConfigStore* config, KwError** err, int);

#endif
