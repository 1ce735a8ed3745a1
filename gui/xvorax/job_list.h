// The job list: one QueueStep record and one fixed-width line per job
// step, from the job query of the data-access interface, filtered, sorted
// (list_sort.h) and formatted.
#ifndef VORAX_GUI_XVORAX_JOB_LIST_H
#define VORAX_GUI_XVORAX_JOB_LIST_H

#include "builder_step.h"

class Element;

// The records in display order and their lines (cmd_Nprocs each, then a
// null entry); room for 128 at first, 32 more at a time.
extern QueueStep** cmd_ProcList;
extern char** cmd_ProcStrings;
extern int cmd_Nprocs;

// Refreshes both lists.
void cmdJobList();
// Fills a record from a job and one of its steps: 0, or the first failing
// data code's result.
int cmd_get_proc_from_obj(Element* job, Element* step, QueueStep* record);
// The line of a record, or the heading line for none: a static buffer the
// next call overwrites.
char* format_proc_gui(QueueStep* record);
// Releases what the record owns (its strings, account and limits blocks),
// leaving them none; the caller frees the record.
void cmd_free_qproc(QueueStep* record);
// Splits a step identifier "host.job.step" (the host may hold dots).
void parse_step_id(const char* text, QueueStep* record);

#endif
