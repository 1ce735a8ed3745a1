// The job filter: which steps the job list shows (by user, submitting
// machine, group, identifier, or all; each maybe only running or only not
// running ones), turned into the query parameters of the job query; the
// pattern matching; the rewriting of step names into identifiers; the
// report of the current selection.
#ifndef VORAX_GUI_XVORAX_QUERY_FILTERS_H
#define VORAX_GUI_XVORAX_QUERY_FILTERS_H

#include "kwapi/client/api_process.h"

// One identifier of the by-identifier filter: job number, step number
// (negative: the whole job), host (owned). A list ends at the first entry
// whose job number is 0.
typedef PROC_ID ProcEntry;

struct QuParmsRec {
    int flags;          // 1 all, 4 step identifiers, 8 users, 64 hosts
    char** users;
    char** hosts;
    ProcEntry* procs;
};

extern QuParmsRec QuParms;
extern char** QuParms_procstring;
extern int JobSelectionParameters;
extern char* JobUserSelectionString;
extern char* JobHostSelectionString;
extern char* JobSelectionString;
extern char* JobGroupSelectionString;
extern char* JobGroupCompareString;

// Sets QuParms for the current filter code from the pattern (none for the
// codes 7 to 9): true when it is usable.
int cmdParseQueryParms(const char* pattern);
// host.cluster.stepname words become host.cluster.proc (a new text).
char* convert_stepname(const char* text);
// 0 when the pattern compiles, else the error after its message.
int regcheck(const char* pattern);
// 0 the text matches, 1 it does not, another value an error.
int regmatch(const char* text, const char* pattern);
void cmdShowQueryParms();

#endif
