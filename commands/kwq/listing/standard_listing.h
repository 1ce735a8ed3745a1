// The standard table of kwq, its "-x" and "-b" variants, the column table
// they share, the collected standard lines and the identifier, date and
// length routines the listings share.
#ifndef VORAX_COMMANDS_KWQ_LISTING_STANDARD_LISTING_H
#define VORAX_COMMANDS_KWQ_LISTING_STANDARD_LISTING_H

#include <string>
#include <vector>

#include "common/display_record.h"
#include "listing/kwq_step.h"

enum { DISP_REC_COUNT = 60 };
extern DISPLAY_RECORD dispRecs[DISP_REC_COUNT];
extern int W_option;
// -D: the command's debug traces.
extern int Cmd_Debug;
// The host name of the central manager that is asked.
extern std::string activeCM;
// 1 before the first step of a listing.
extern int first_trip;

// Passes of DisplayStepStandard.
enum { PASS_HEADER = 1, PASS_SEPARATOR = 2, PASS_LINE = 4, PASS_WIDTH = 8 };
// Display forms: 2 "-x", 128 "-b", any other the standard table.
enum { FORM_EXTENDED = 2, FORM_MACHINE_LINE = 128 };

struct KWQ_STATUS_LINE {
    int rank;
    int q_sysprio;
    long queue_date;
    char* text;
};
extern std::vector<KWQ_STATUS_LINE*> query_status_lines;

void init_default_disp_recs();
void DisplayStepStandard(int pass, _kwq_step* step, int form);
// Prints the collected lines by status group, priority and age (equal
// lines in the order they were collected) and empties the list.
void DisplayQueryStatusLines();
int status_sort_rank(int state);

const char* CreateIdString(_kwq_step* step, int width, int host_cut, int number_cut);
const char* CreateTimeString(long* when, int with_year);
const char* trunc_string(const char* text, int length);
// The first two characters of the machine-line job state and of the
// partition state of a step's allocated partition ("QX" and "PT"); empty
// for a step without an allocated partition name.
std::string qx_job_state_code(const _kwq_step* step);
std::string qx_partition_state_code(const _kwq_step* step);

#endif
