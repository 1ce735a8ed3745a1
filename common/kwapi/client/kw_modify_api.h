// The public modify call: changes one attribute of a waiting or running job
// step through the central manager (ModifyJob, 35). The central manager
// checks the change against the step and the connection's authenticated
// identity, applies it and passes it on to the step's job queue daemon.
//
// The request record (KwModifyParms) carries each change as its kind word
// and its value as a text: this call writes the value's text form (an
// integer in decimal, a text as it is) and both daemons convert it for
// its kind.
#ifndef VORAX_KWAPI_CLIENT_KW_MODIFY_API_H
#define VORAX_KWAPI_CLIENT_KW_MODIFY_API_H

#include <string>
#include <utility>
#include <vector>

#include "foundation/containers/kw_string.h"

class KwError;
class Step;
class StepVars;

// The interface version the callers of kw_modify pass.
enum { KW_MODIFY_INTERFACE_VERSION = 340 };

// The kinds of change and the value each points to.
enum KwModifyType {
    CONSUMABLE_CPUS = 1,     // int
    CONSUMABLE_MEMORY = 2,   // long long, megabytes
    WCLIMIT_ADD_MIN = 3,     // int, minutes added to both wall-clock limits
    JOB_CLASS = 4,           // char*
    ACCOUNT_NO = 5,          // char*
    PREEMPTABLE = 6,         // int, 1 yes, 0 no
    SYSPRIO = 7,             // int
    QX_SIZE = 8,             // int
    QX_SHAPE = 9,            // char*, three dimensions
    QX_CONNECTION = 10,      // int: 1 torus, 0 mesh, 3 prefer torus
    QX_PARTITION = 11,       // char*
    QX_ROTATE = 12,          // int, 1 true, 0 false
    QX_REQUIREMENTS = 13,    // char*
    RESOURCES = 14,          // char*
    NODE_RESOURCES = 15,     // char*
    CLUSTER_OPTION = 16,     // char*
    DSTG_RESOURCES = 17,     // char*
    QX_PARTITION_TYPE = 18,  // int: 0 HPC .. 4 HTC_LINUX_SMP
    QX_USER_LIST = 19        // char*
};

// One change: its kind and a pointer to its value.
struct KW_modify_entry {
    int type;
    void* data;
};

// Results of kw_modify.
enum {
    KW_MODIFY_SENT = 0,          // sent and accepted by the central manager
    KW_MODIFY_NOT_SENT = -2,     // the central manager was not reached or did not answer
    KW_MODIFY_BAD_REQUEST = -3,  // version, lists or values not acceptable; nothing sent
    KW_MODIFY_REFUSED = -29      // sent and refused: the reasons are in the error slot
};

// The name the central manager logs for a kind ("CONSUMABLE_CPUS" ..),
// "UNKNOWN" outside 1 to 19.
const char* kw_modify_type_name(int type);

// Whether the value of a kind is a text (char*); the others are numbers.
int kw_modify_value_is_text(int type);

// A value text read back as a number (the whole text in decimal, within
// the type); 0 when it is not one.
int kw_modify_value_int64(const string& text, long long* v);
int kw_modify_value_int(const string& text, int* v);

// The effect of the consumable changes on a step's tasks, the same in
// both daemons. set: the requirement of that name (found without regard
// to case) takes the amount, or is added, except on a parallel step's
// master task, which runs nothing; the answer is the number of tasks
// that gained the requirement, and *updated (when given) the number whose
// requirement took the amount. replace: every task's requirements become
// the list given; a parallel step's master task keeps its own.
int kw_modify_set_task_requirement(Step* st, const char* name, long long amount, int* updated = nullptr);
void kw_modify_replace_task_requirements(Step* st, const std::vector<std::pair<std::string, long long>>& reqs);
// The node_resources statement: every node's own requirements become the
// list given.
void kw_modify_replace_node_requirements(Step* st, const std::vector<std::pair<std::string, long long>>& reqs);

// The effect of a machine-line change (QX_SIZE .. QX_USER_LIST) on a
// step's variables, the same in the central manager and the job queue
// daemon, so that the step the daemon sends back after a central manager's
// restart asks for what was last accepted: a size clears the shape, a
// shape ("XxYxZ") the size, and either forgets a partition named with the
// wiring, rotation and requirements that came with it; a partition name
// clears size and shape, sets the wiring to mesh, the rotate switch on and
// empties the requirements; the connection, rotate switch, requirements,
// partition type (0 .. 4) and user list (words split at blanks) stand
// alone. 1 when the value was taken; 0 for another kind, for a number that
// does not convert or is out of range, for a shape that does not give
// three numbers and for an empty name, requirement or user list, which
// change nothing.
int kw_modify_apply_machine_line(StepVars* v, int type, const string& value);

// The text form of an entry's value for the request record; 0 when the
// kind is unknown or the value is missing.
int kw_modify_value_text(const KW_modify_entry& e, string& out);

// Sends the first entry of the null-ended entry list for the first step
// of the null-ended step list (further entries and steps are not looked
// at). 0 when the central manager accepted the change; -29 when it was
// sent and refused, with one error per reason the central manager gave
// in *err; any other result means nothing was sent and *err says why. An
// error left in *err (err not null) is the caller's to print with
// kw_error and to delete.
int kw_modify(int version, KwError** err, KW_modify_entry** entries, char** steps);

#endif
