// The job queue daemons kwq asks under "-x": the active ones, or those
// that own the jobs of a job list.
#ifndef VORAX_COMMANDS_KWQ_LISTING_SCHEDD_RECORDS_H
#define VORAX_COMMANDS_KWQ_LISTING_SCHEDD_RECORDS_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class Job;

struct SCHEDD_RECORD {
    char* host;
    char** jobs;    // whole-job identifiers this daemon owns, or null
    char** steps;   // step identifiers whose jobs it owns, or null
};

// The machines whose job queue daemon is not down: their count, 0 when the
// central manager answered nothing, -1 when nothing matched. An
// unreachable central manager ends the command (2512-301).
int getActiveScheddList(Vector<string>& names);
// One record per owning daemon of the job and step texts (the central
// manager says which holds each job), or one per host of the list (this
// machine without one). Null-terminated; freed with FreeScheddRecords.
SCHEDD_RECORD** CreateScheddRecords(char** jobs, char** steps, char** hosts, char** unused);
void FreeScheddRecords(SCHEDD_RECORD** records);
// The job's command file, or that there is none.
void DisplayUsersJCF(Job* job);

#endif
