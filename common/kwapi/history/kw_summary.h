// The accounting summary of job history files: the routine kwsummary
// reads the step records of a file, keeps those the selection names and
// adds them to the report lists, which display_lists prints once every
// file has been read.
//
// Each list (data section) has one row per value (user, group, ...): the
// number of distinct jobs, the number of step records and the CPU time of
// the steps (user and system time of the step usage); a step counts under
// each machine it ran on in the allocated section, and once in every
// section's TOTAL row. The throughput
// reports add, over the steps that ran (a start time), the average,
// minimum or maximum of queue time (start less queue date), run time
// (completion less start) and CPU time.
#ifndef VORAX_KWAPI_HISTORY_KW_SUMMARY_H
#define VORAX_KWAPI_HISTORY_KW_SUMMARY_H

#include <time.h>

class Job;

// Report kinds (bits of report).
enum {
    SUMMARY_NUMERIC = 1,
    SUMMARY_RESOURCE = 2,
    SUMMARY_AVG_THROUGHPUT = 4,
    SUMMARY_MAX_THROUGHPUT = 8,
    SUMMARY_MIN_THROUGHPUT = 16
};
// Data sections (bits of section), in the order they are printed.
enum {
    SUMMARY_USER = 1,
    SUMMARY_GROUP = 2,
    SUMMARY_CLASS = 4,
    SUMMARY_ACCOUNT = 8,
    SUMMARY_UNIXGROUP = 16,
    SUMMARY_DAY = 32,
    SUMMARY_WEEK = 64,
    SUMMARY_MONTH = 128,
    SUMMARY_JOBID = 256,
    SUMMARY_JOBNAME = 512,
    SUMMARY_ALLOCATED = 1024
};

// The keyword's bits (without regard to case), 0 for an unknown one.
int set_report_flag(const char* word);
int set_section_flag(const char* word);

// Reads text (MM/DD/YYYY, MM/DD/YY, or seconds since 1970 as digits) into
// buf, whose time part ("hhmmss", the last six of its fourteen characters:
// "YYYYMMDDhhmmss") the caller presets; a seconds value is kept as "@" and
// the digits. 0, or 1 after a message naming the keyword.
int get_start_date(const char* text, const char* whole, const char* keyword, char* buf, const char* me);
// The time of buf in seconds (local time), or -1 when it names none.
time_t time_cvt(const char* buf, const char* keyword, const char* me);

// The per-job callback of the long form: called for every selected step
// record's job (one step) when longForm is set; the default prints it.
int format(Job* job);

// Adds the selected step records of file (empty or null: the HISTORY file
// of the configuration) to the lists. times: start-range low and high,
// end-range low and high, 0 for no bound. The selection values are null
// or empty for no selection. 0, or -1 after a message (the file cannot be
// read). Damaged records and a torn tail are reported on standard error.
int kwsummary(const char* file, int (*fmt)(Job*), int flags, const char* group, const char* unixgroup,
              const char* user, const char* cls, const char* allocated, const char* allocatedQualified,
              const char* jobid, int report, int section, const time_t* times, int constant, int longForm);
// Prints the accumulated lists on standard output.
void display_lists();

#endif
