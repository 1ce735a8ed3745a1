// The console's application resources and converters.
#include "app_data.h"

#include <cstring>

#include "console_startup.h"
#include "debug_print.h"

// The one instance that both kinds of table here work on. The entries of resources place values
// into it by byte offset, while the rows of job_columns and machine_columns reach the same fields
// through member pointers. The defaults written in resources, such as 16384 for messageWindowMax,
// arrive only when the toolkit processes that table, so code that runs earlier must not count on
// them.
AppData app_data;

// An XtRImmediate default is the value itself, as 24 for jobid_len; an XtRString default is text,
// converted when the entry has another type. So "name" for job_sort arrives as 0, "nosort" as 16
// and "all_jobs" as 9, which needs register_converters to have run first. Size and offset must fit
// the field, since the toolkit stores that many bytes there: sizeof(int) for a Boolean field would
// overwrite its neighbours. String fields receive a pointer, not a private copy, so they must not
// be freed or edited. There is no end marker; the toolkit needs the count.
XtResource resources[] = {
        {(String)"prompt", (String)"Prompt", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, prompt), (String)XtRImmediate, (XtPointer)True},
        {(String)"debug", (String)"Debug", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, debug), (String)XtRImmediate, (XtPointer)False},
        {(String)"job_sort", (String)"Job_sort", (String)XvRSortType, sizeof(int), XtOffsetOf(AppData, job_sort), (String)XtRString, (XtPointer)"name"},
        {(String)"job_sort_2nd", (String)"Job_sort_2nd", (String)XvRSortType, sizeof(int), XtOffsetOf(AppData, job_sort_2nd), (String)XtRString, (XtPointer)"nosort"},
        {(String)"job_filter", (String)"Job_filter", (String)XvRFilterType, sizeof(int), XtOffsetOf(AppData, job_filter), (String)XtRString, (XtPointer)"all_jobs"},
        {(String)"job_refresh", (String)"Job_refresh", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_refresh), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_select_machine", (String)"Job_select_machine", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_select_machine), (String)XtRString, (XtPointer)"yourmachine"},
        {(String)"job_select_name", (String)"Job_select_name", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_select_name), (String)XtRString, (XtPointer)MyUserName},
        {(String)"job_select_group", (String)"Job_select_group", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_select_group), (String)XtRString, (XtPointer)"yourgroup"},
        {(String)"machine_sort", (String)"Machine_sort", (String)XvRSortType, sizeof(int), XtOffsetOf(AppData, machine_sort), (String)XtRString, (XtPointer)"name"},
        {(String)"machine_sort_2nd", (String)"Machine_sort_2nd", (String)XvRSortType, sizeof(int), XtOffsetOf(AppData, machine_sort_2nd), (String)XtRString, (XtPointer)"nosort"},
        {(String)"machine_refresh", (String)"Machine_refresh", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, machine_refresh), (String)XtRImmediate, (XtPointer)0},
        {(String)"logging", (String)"Logging", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, logging), (String)XtRImmediate, (XtPointer)False},
        {(String)"snapfile", (String)"Snapfile", (String)XtRString, sizeof(String), XtOffsetOf(AppData, snapfile), (String)XtRString, (XtPointer)"xvorax.snapshot"},
        {(String)"logfile", (String)"Logfile", (String)XtRString, sizeof(String), XtOffsetOf(AppData, logfile), (String)XtRString, (XtPointer)"xvorax.log"},
        {(String)"messageWindowMax", (String)"MessageWindowMax", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, messageWindowMax), (String)XtRImmediate, (XtPointer)16384},
        {(String)"queryhost", (String)"Queryhost", (String)XtRString, sizeof(String), XtOffsetOf(AppData, queryhost), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"removehost", (String)"Removehost", (String)XtRString, sizeof(String), XtOffsetOf(AppData, removehost), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"holdhost", (String)"Holdhost", (String)XtRString, sizeof(String), XtOffsetOf(AppData, holdhost), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"overridehost", (String)"Overridehost", (String)XtRString, sizeof(String), XtOffsetOf(AppData, overridehost), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"skelfile", (String)"Skelfile", (String)XtRString, sizeof(String), XtOffsetOf(AppData, skelfile), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"editCommand", (String)"EditCommand", (String)XtRString, sizeof(String), XtOffsetOf(AppData, editCommand), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"shellCommand", (String)"ShellCommand", (String)XtRString, sizeof(String), XtOffsetOf(AppData, shellCommand), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"XCluster", (String)"XCluster", (String)XtRString, sizeof(String), XtOffsetOf(AppData, XCluster), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJobPulldown", (String)"UserJobPulldown", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJobPulldown), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option1", (String)"UserJob_Option1", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option1), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option1_command", (String)"UserJob_Option1_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option1_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option1_parameter", (String)"UserJob_Option1_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option1_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option1_output", (String)"UserJob_Option1_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option1_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option2", (String)"UserJob_Option2", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option2), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option2_command", (String)"UserJob_Option2_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option2_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option2_parameter", (String)"UserJob_Option2_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option2_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option2_output", (String)"UserJob_Option2_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option2_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option3", (String)"UserJob_Option3", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option3), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option3_command", (String)"UserJob_Option3_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option3_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option3_parameter", (String)"UserJob_Option3_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option3_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option3_output", (String)"UserJob_Option3_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option3_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option4", (String)"UserJob_Option4", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option4), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option4_command", (String)"UserJob_Option4_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option4_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option4_parameter", (String)"UserJob_Option4_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option4_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option4_output", (String)"UserJob_Option4_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option4_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option5", (String)"UserJob_Option5", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option5), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option5_command", (String)"UserJob_Option5_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option5_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option5_parameter", (String)"UserJob_Option5_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option5_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option5_output", (String)"UserJob_Option5_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option5_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option6_command", (String)"UserJob_Option6_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option6_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option6", (String)"UserJob_Option6", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option6), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option6_parameter", (String)"UserJob_Option6_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option6_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option6_output", (String)"UserJob_Option6_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option6_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option7", (String)"UserJob_Option7", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option7), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option7_command", (String)"UserJob_Option7_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option7_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option7_parameter", (String)"UserJob_Option7_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option7_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option7_output", (String)"UserJob_Option7_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option7_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option8", (String)"UserJob_Option8", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option8), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option8_command", (String)"UserJob_Option8_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option8_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option8_parameter", (String)"UserJob_Option8_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option8_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option8_output", (String)"UserJob_Option8_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option8_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option9", (String)"UserJob_Option9", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option9), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option9_command", (String)"UserJob_Option9_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option9_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option9_parameter", (String)"UserJob_Option9_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option9_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option9_output", (String)"UserJob_Option9_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option9_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option10", (String)"UserJob_Option10", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option10), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option10_command", (String)"UserJob_Option10_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option10_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userJob_Option10_parameter", (String)"UserJob_Option10_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userJob_Option10_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userJob_Option10_output", (String)"UserJob_Option10_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userJob_Option10_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachinePulldown", (String)"UserMachinePulldown", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachinePulldown), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option1", (String)"UserMachine_Option1", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option1), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option1_command", (String)"UserMachine_Option1_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option1_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option1_parameter", (String)"UserMachine_Option1_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option1_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option1_output", (String)"UserMachine_Option1_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option1_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option2", (String)"UserMachine_Option2", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option2), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option2_command", (String)"UserMachine_Option2_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option2_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option2_parameter", (String)"UserMachine_Option2_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option2_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option2_output", (String)"UserMachine_Option2_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option2_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option3", (String)"UserMachine_Option3", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option3), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option3_command", (String)"UserMachine_Option3_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option3_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option3_parameter", (String)"UserMachine_Option3_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option3_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option3_output", (String)"UserMachine_Option3_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option3_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option4", (String)"UserMachine_Option4", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option4), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option4_command", (String)"UserMachine_Option4_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option4_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option4_parameter", (String)"UserMachine_Option4_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option4_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option4_output", (String)"UserMachine_Option4_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option4_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option5", (String)"UserMachine_Option5", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option5), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option5_command", (String)"UserMachine_Option5_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option5_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option5_parameter", (String)"UserMachine_Option5_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option5_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option5_output", (String)"UserMachine_Option5_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option5_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option6", (String)"UserMachine_Option6", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option6), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option6_command", (String)"UserMachine_Option6_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option6_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option6_parameter", (String)"UserMachine_Option6_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option6_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option6_output", (String)"UserMachine_Option6_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option6_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option7", (String)"UserMachine_Option7", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option7), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option7_command", (String)"UserMachine_Option7_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option7_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option7_parameter", (String)"UserMachine_Option7_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option7_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option7_output", (String)"UserMachine_Option7_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option7_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option8", (String)"UserMachine_Option8", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option8), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option8_command", (String)"UserMachine_Option8_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option8_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option8_parameter", (String)"UserMachine_Option8_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option8_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option8_output", (String)"UserMachine_Option8_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option8_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option9", (String)"UserMachine_Option9", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option9), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option9_command", (String)"UserMachine_Option9_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option9_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option9_parameter", (String)"UserMachine_Option9_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option9_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option9_output", (String)"UserMachine_Option9_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option9_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option10", (String)"UserMachine_Option10", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option10), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option10_command", (String)"UserMachine_Option10_command", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option10_command), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"userMachine_Option10_parameter", (String)"UserMachine_Option10_parameter", (String)XtRBoolean, sizeof(Boolean), XtOffsetOf(AppData, userMachine_Option10_parameter), (String)XtRImmediate, (XtPointer)False},
        {(String)"userMachine_Option10_output", (String)"UserMachine_Option10_output", (String)XtRString, sizeof(String), XtOffsetOf(AppData, userMachine_Option10_output), (String)XtRImmediate, (XtPointer)nullptr},
        {(String)"jobid_len", (String)"Jobid_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, jobid_len), (String)XtRImmediate, (XtPointer)24},
        {(String)"jobid_label", (String)"Jobid_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, jobid_label), (String)XtRString, (XtPointer)"Id | Name"},
        {(String)"job_name_len", (String)"Job_name_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_name_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_name_label", (String)"Job_name_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_name_label), (String)XtRString, (XtPointer)"Job Name"},
        {(String)"job_owner_len", (String)"Job_owner_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_owner_len), (String)XtRImmediate, (XtPointer)10},
        {(String)"job_owner_label", (String)"Job_owner_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_owner_label), (String)XtRString, (XtPointer)"Owner"},
        {(String)"job_stime_len", (String)"Job_stime_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_stime_len), (String)XtRImmediate, (XtPointer)11},
        {(String)"job_stime_label", (String)"Job_stime_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_stime_label), (String)XtRString, (XtPointer)"Submitted"},
        {(String)"job_dh_len", (String)"Job_dh_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_dh_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_dh_label", (String)"Job_dh_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_dh_label), (String)XtRString, (XtPointer)"Hold Until"},
        {(String)"job_dd_len", (String)"Job_dd_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_dd_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_dd_label", (String)"Job_dd_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_dd_label), (String)XtRString, (XtPointer)"Dispatched"},
        {(String)"job_ds_len", (String)"Job_ds_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_ds_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_ds_label", (String)"Job_ds_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_ds_label), (String)XtRString, (XtPointer)"Started"},
        {(String)"job_stat_len", (String)"Job_stat_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_stat_len), (String)XtRImmediate, (XtPointer)2},
        {(String)"job_stat_label", (String)"Job_stat_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_stat_label), (String)XtRString, (XtPointer)"ST"},
        {(String)"job_prio_len", (String)"Job_prio_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_prio_len), (String)XtRImmediate, (XtPointer)3},
        {(String)"job_prio_label", (String)"Job_prio_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_prio_label), (String)XtRString, (XtPointer)"PRI"},
        {(String)"job_class_len", (String)"Job_class_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_class_len), (String)XtRImmediate, (XtPointer)12},
        {(String)"job_class_label", (String)"Job_class_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_class_label), (String)XtRString, (XtPointer)"Class"},
        {(String)"job_group_len", (String)"Job_group_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_group_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_group_label", (String)"Job_group_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_group_label), (String)XtRString, (XtPointer)"Group"},
        {(String)"job_jt_len", (String)"Job_jt_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_jt_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_jt_label", (String)"Job_jt_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_jt_label), (String)XtRString, (XtPointer)"Type"},
        {(String)"job_host_len", (String)"Job_host_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_host_len), (String)XtRImmediate, (XtPointer)11},
        {(String)"job_host_label", (String)"Job_host_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_host_label), (String)XtRString, (XtPointer)"Running On"},
        {(String)"job_nh_len", (String)"Job_nh_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_nh_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_nh_label", (String)"Job_nh_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_nh_label), (String)XtRString, (XtPointer)"#H"},
        {(String)"job_nw_len", (String)"Job_nw_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_nw_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_nw_label", (String)"Job_nw_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_nw_label), (String)XtRString, (XtPointer)"#W"},
        {(String)"job_dc_len", (String)"Job_dc_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_dc_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_dc_label", (String)"Job_dc_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_dc_label), (String)XtRString, (XtPointer)"Completed"},
        {(String)"job_cc_len", (String)"Job_cc_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_cc_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_cc_label", (String)"Job_cc_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_cc_label), (String)XtRString, (XtPointer)"RC"},
        {(String)"job_a_len", (String)"Job_a_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_a_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_a_label", (String)"Job_a_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_a_label), (String)XtRString, (XtPointer)"Acct#"},
        {(String)"job_gu_len", (String)"Job_gu_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_gu_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_gu_label", (String)"Job_gu_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_gu_label), (String)XtRString, (XtPointer)"UnixGrp"},
        {(String)"job_is_len", (String)"Job_is_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_is_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_is_label", (String)"Job_is_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_is_label), (String)XtRString, (XtPointer)"SZ"},
        {(String)"job_rid_len", (String)"Job_rid_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_rid_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_rid_label", (String)"Job_rid_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_rid_label), (String)XtRString, (XtPointer)"Reservation ID"},
        {(String)"job_scheduling_cluster_len", (String)"Job_scheduling_cluster_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_scheduling_cluster_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_scheduling_cluster_label", (String)"Job_scheduling_cluster_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_scheduling_cluster_label), (String)XtRString, (XtPointer)"Scheduling Cluster"},
        {(String)"job_submitting_cluster_len", (String)"Job_submitting_cluster_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_submitting_cluster_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_submitting_cluster_label", (String)"Job_submitting_cluster_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_submitting_cluster_label), (String)XtRString, (XtPointer)"Submitting Cluster"},
        {(String)"job_sending_cluster_len", (String)"Job_sending_cluster_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_sending_cluster_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_sending_cluster_label", (String)"Job_sending_cluster_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_sending_cluster_label), (String)XtRString, (XtPointer)"Sending Cluster"},
        {(String)"job_requested_cluster_len", (String)"Job_requested_cluster_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_requested_cluster_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_requested_cluster_label", (String)"Job_requested_cluster_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_requested_cluster_label), (String)XtRString, (XtPointer)"Requested Cluster"},
        {(String)"job_submitting_user_len", (String)"Job_submitting_user_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_submitting_user_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_submitting_user_label", (String)"Job_submitting_user_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_submitting_user_label), (String)XtRString, (XtPointer)"Submitting User"},
        {(String)"job_favored_job_len", (String)"Job_favored_job_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, job_favored_job_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"job_favored_job_label", (String)"Job_favored_job_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, job_favored_job_label), (String)XtRString, (XtPointer)"Favored Job"},
        {(String)"mach_name_len", (String)"Mach_name_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_name_len), (String)XtRImmediate, (XtPointer)25},
        {(String)"mach_name_label", (String)"Mach_name_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_name_label), (String)XtRString, (XtPointer)"Name"},
        {(String)"mach_cpu_len", (String)"Mach_cpu_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_cpu_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_cpu_label", (String)"Mach_cpu_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_cpu_label), (String)XtRString, (XtPointer)"CPUs"},
        {(String)"mach_schedstate_len", (String)"Mach_schedstate_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_schedstate_len), (String)XtRImmediate, (XtPointer)6},
        {(String)"mach_schedstate_label", (String)"Mach_schedstate_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_schedstate_label), (String)XtRString, (XtPointer)"Schedd"},
        {(String)"mach_sca_len", (String)"Mach_sca_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_sca_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_sca_label", (String)"Mach_sca_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_sca_label), (String)XtRString, (XtPointer)"ScA"},
        {(String)"mach_inq_len", (String)"Mach_inq_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_inq_len), (String)XtRImmediate, (XtPointer)4},
        {(String)"mach_inq_label", (String)"Mach_inq_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_inq_label), (String)XtRString, (XtPointer)"InQ"},
        {(String)"mach_act_len", (String)"Mach_act_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_act_len), (String)XtRImmediate, (XtPointer)3},
        {(String)"mach_act_label", (String)"Mach_act_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_act_label), (String)XtRString, (XtPointer)"Act"},
        {(String)"mach_startdstate_len", (String)"Mach_startdstate_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_startdstate_len), (String)XtRImmediate, (XtPointer)6},
        {(String)"mach_startdstate_label", (String)"Mach_startdstate_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_startdstate_label), (String)XtRString, (XtPointer)"Startd"},
        {(String)"mach_sta_len", (String)"Mach_sta_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_sta_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_sta_label", (String)"Mach_sta_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_sta_label), (String)XtRString, (XtPointer)"StA"},
        {(String)"mach_run_len", (String)"Mach_run_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_run_len), (String)XtRImmediate, (XtPointer)3},
        {(String)"mach_run_label", (String)"Mach_run_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_run_label), (String)XtRString, (XtPointer)"Run"},
        {(String)"mach_ldavg_len", (String)"Mach_ldavg_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_ldavg_len), (String)XtRImmediate, (XtPointer)5},
        {(String)"mach_ldavg_label", (String)"Mach_ldavg_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_ldavg_label), (String)XtRString, (XtPointer)"LdAvg"},
        {(String)"mach_idle_len", (String)"Mach_idle_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_idle_len), (String)XtRImmediate, (XtPointer)4},
        {(String)"mach_idle_label", (String)"Mach_idle_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_idle_label), (String)XtRString, (XtPointer)"Idle"},
        {(String)"mach_arch_len", (String)"Mach_arch_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_arch_len), (String)XtRImmediate, (XtPointer)9},
        {(String)"mach_arch_label", (String)"Mach_arch_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_arch_label), (String)XtRString, (XtPointer)"Arch"},
        {(String)"mach_opsys_len", (String)"Mach_opsys_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_opsys_len), (String)XtRImmediate, (XtPointer)9},
        {(String)"mach_opsys_label", (String)"Mach_opsys_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_opsys_label), (String)XtRString, (XtPointer)"OpSys"},
        {(String)"mach_mt_len", (String)"Mach_mt_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_mt_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_mt_label", (String)"Mach_mt_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_mt_label), (String)XtRString, (XtPointer)"Max"},
        {(String)"mach_nfw_len", (String)"Mach_nfw_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_nfw_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_nfw_label", (String)"Mach_nfw_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_nfw_label), (String)XtRString, (XtPointer)"#W"},
        {(String)"mach_d_len", (String)"Mach_d_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_d_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_d_label", (String)"Mach_d_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_d_label), (String)XtRString, (XtPointer)"FreeDisk"},
        {(String)"mach_m_len", (String)"Mach_m_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_m_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_m_label", (String)"Mach_m_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_m_label), (String)XtRString, (XtPointer)"Memory"},
        {(String)"mach_v_len", (String)"Mach_v_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_v_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_v_label", (String)"Mach_v_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_v_label), (String)XtRString, (XtPointer)"Swap"},
        {(String)"mach_cm_len", (String)"Mach_cm_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_cm_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_cm_label", (String)"Mach_cm_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_cm_label), (String)XtRString, (XtPointer)"Custom"},
        {(String)"mach_local_cluster_len", (String)"Mach_local_cluster_len", (String)XtRInt, sizeof(int), XtOffsetOf(AppData, mach_local_cluster_len), (String)XtRImmediate, (XtPointer)0},
        {(String)"mach_local_cluster_label", (String)"Mach_local_cluster_label", (String)XtRString, sizeof(String), XtOffsetOf(AppData, mach_local_cluster_label), (String)XtRString, (XtPointer)"Local Cluster"},
};

// Values the toolkit falls back on when it finds no application defaults file for the program's
// class; once it finds one, none of these lines apply. The closing null ends the list and must
// stay last. Lines match widgets by name, so renaming a widget silently loses its text or colour.
// The more specific line wins: a text field in the builder's work_area gets lightsteelblue from
// the XmText line, not SlateBlue or navyblue. A later line replaces an earlier one with the same
// specifier. Blanks at the end of a value, as in "Low ", are kept.
String fallback_resources[] = {
    (String) "*title: Vorax Console",
    (String) "*keyboardFocusPolicy: pointer",
    (String) "*.geometry: 740x800",
    (String) "*job_status*background: steelblue",
    (String) "*job_status*foreground: white",
    (String) "*job_status.height: 250",
    (String) "*job_status.scrheadings.height: 28",
    (String) "*jobsort*title: Set Job Sort Parameters",
    (String) "*machine_status*background: cadetblue",
    (String) "*machine_status*foreground: white",
    (String) "*machine_status.height: 250",
    (String) "*machine_status.scrheadings.height: 28",
    (String) "*hostsort*title: Set Machine Sort Parameters",
    (String) "*fss*title: Show Fair Share Allocation and Utilization",
    (String) "*movespool*title: Move Spool",
    (String) "*message_area*background: dodgerblue",
    (String) "*message_area*foreground: white",
    (String) "*submit.title: Submit a Job",
    (String) "*submit*defaultPosition: False",
    (String) "*submit.geometry: +50+300",
    (String) "*submit*okLabelString: OK",
    (String) "*errdetails*title: Submit Error",
    (String) "*errdetails.geometry: +50+350",
    (String) "*errdetails*work_area.width: 713",
    (String) "*errdetails*work_area.height: 173",
    (String) "*errdetails*foreground: MidnightBlue",
    (String) "*errdetails*background: Grey",
    (String) "*help*work_area.width: 775",
    (String) "*help*work_area.height: 475",
    (String) "*help.geometry: +190+200",
    (String) "*help*foreground: white",
    (String) "*help*background: DarkOrchid",
    (String) "*help*scrollHorizontal: false",
    (String) "*help*wordWrap: true",
    (String) "*details*title: Information",
    (String) "*details*work_area.width: 713",
    (String) "*details*work_area.height: 533",
    (String) "*details*foreground: white",
    (String) "*details*background: DarkSlateBlue",
    (String) "*builder.title: Build a Job",
    (String) "*builder*work_area.width: 620",
    (String) "*builder*work_area*frm2.width: 125",
    (String) "*builder*background: navyblue",
    (String) "*builder*work_area*background: SlateBlue",
    (String) "*builder*work_area*XmText*background: lightsteelblue",
    (String) "*builder*work_area*XmText*foreground: black",
    (String) "*builder*work_area*foreground: white",
    (String) "*builder*action_area*background: SlateBlue",
    (String) "*builder*action_area*foreground: white",
    (String) "*builder*work_area*XmComboBox*background: lightsteelblue",
    (String) "*builder*work_area*XmComboBox*foreground: black",
    (String) "*builder*work_area*XmComboBox*bottomShadowColor: Black",
    (String) "*builder.geometry: 620x835+500+24",
    (String) "*nodes.geometry: +70+50",
    (String) "*network.geometry: +105+125",
    (String) "*requirements.geometry: +140+238",
    (String) "*resources.geometry: +175+340",
    (String) "*preferences.geometry: +205+340",
    (String) "*limits.geometry: +240+450",
    (String) "*pvm.geometry: +70+50",
    (String) "*ckpt.geometry: +275+560",
    (String) "*script.geometry: 680x432+485+190",
    (String) "*class_select*applyLabelString: Details",
    (String) "*resources*title: Resources",
    (String) "*preferences*title: Preferences",
    (String) "*limits*title: Job Limits",
    (String) "*pvm*title: PVM",
    (String) "*nodes*title: Nodes",
    (String) "*tgeometry*title: Custom Geometry: Enter Task IDs",
    (String) "*tgeometry*work_area.height: 550",
    (String) "*network*title: Network",
    (String) "*ckpt*title: Checkpoint Fields",
    (String) "*script*background: NavyBlue",
    (String) "*script*work_area*background: SlateBlue",
    (String) "*script*work_area*text_field*background: steelblue",
    (String) "*script*work_area*text_field*foreground: black",
    (String) "*script*work_area*text_w*background: lightsteelblue",
    (String) "*script*work_area*text_w*foreground: black",
    (String) "*script*work_area*foreground: white",
    (String) "*script*action_area*background: SlateBlue",
    (String) "*script*action_area*foreground: white",
    (String) "*reporter.geometry: 745x460+103+150",
    (String) "*reporter*title: Accounting Report",
    (String) "*reporter*background: SteelBlue",
    (String) "*reporter*work_area*background: SkyBlue",
    (String) "*reporter*work_area*XmText*background: lightsteelblue",
    (String) "*reporter*work_area*XmText*foreground: black",
    (String) "*reporter*action_area*background: SkyBlue",
    (String) "*reporter*action_area*foreground: black",
    (String) "*clinfile*title: Cluster Input Files",
    (String) "*clinfile.geometry: +500+24",
    (String) "*cloutfile*title: Cluster Output Files",
    (String) "*cloutfile.geometry: +500+24",
    (String) "*mcmopts*title: MCM options",
    (String) "*qx*title: Hexaspan",
    (String) "*job_status*title.labelString: Jobs",
    (String) "*job_status*Actions_Cancel.labelString: Cancel",
    (String) "*job_status*Actions_Priority.labelString: Priority",
    (String) "*job_status*Actions_Hold.labelString: Hold",
    (String) "*job_status*Actions_Release.labelString: Release From Hold",
    (String) "*job_status*Actions_Modify.labelString: Modify ...",
    (String) "*job_status*Actions_Checkpoint.labelString: Take Ckpt",
    (String) "*job_status*Actions_Bind.labelString: Bind to Reservation",
    (String) "*job_status*Actions_Unbind.labelString: Unbind from Reservation",
    (String) "*job_status*Actions_Details.labelString: Details",
    (String) "*job_status*Actions_ExDetails.labelString: Extended Details",
    (String) "*job_status*Actions_ExStatus.labelString: Extended Status",
    (String) "*job_status*Actions_Status.labelString: Job Status Report",
    (String) "*job_status*Actions_ResUse.labelString: Resource Use",
    (String) "*job_status*Actions_QXJob.labelString: Hexaspan Job Status",
    (String) "*job_status*Actions_Select_All.labelString: Select All",
    (String) "*job_status*Actions_Deselect_All.labelString: Deselect All",
    (String) "*job_status*Actions_Checkpoint_Continue.labelString: Continue Step",
    (String) "*job_status*Actions_Checkpoint_Terminate.labelString: Terminate Step",
    (String) "*job_status*Actions_Checkpoint_Hold.labelString: Hold Step",
    (String) "*job_status*Actions_Modify_ConsCpus.labelString: Consumable Cpus",
    (String) "*job_status*Actions_Modify_ConsMemory.labelString: Consumable Memory",
    (String) "*job_status*Actions_Modify_Class.labelString: Class",
    (String) "*job_status*Actions_Modify_Account.labelString: Account Number",
    (String) "*job_status*Actions_Modify_QX.labelString: Hexaspan ...",
    (String) "*job_status*Actions_Modify_QX_Size.labelString: Size",
    (String) "*job_status*Actions_Modify_QX_Shape.labelString: Shape",
    (String) "*job_status*Actions_Modify_QX_Connection.labelString: Connection",
    (String) "*job_status*Actions_Modify_QX_Rotate.labelString: Rotate",
    (String) "*job_status*Actions_Modify_QX_Partition.labelString: Partition",
    (String) "*job_status*Actions_Modify_QX_NodeMode.labelString: Node Mode",
    (String) "*job_status*Actions_Modify_QX_Requirement.labelString: Requirement",
    (String) "*job_status*Refresh_Jobs.labelString: Refresh Jobs",
    (String) "*job_status*Refresh_Auto.labelString: Set Auto Refresh...",
    (String) "*job_status*Refresh_All.labelString: Refresh All",
    (String) "*job_status*Sort_Set.labelString: Set Sort Parameters",
    (String) "*job_status*Sort_Show.labelString: Show Sort Parameters",
    (String) "*job_status*Select_All.labelString: All",
    (String) "*job_status*Select_All_Running.labelString: Jobs Running",
    (String) "*job_status*Select_All_Idle.labelString: Jobs Not In Running State",
    (String) "*job_status*Select_All_Jobs.labelString: All Jobs",
    (String) "*job_status*Select_User.labelString: By User",
    (String) "*job_status*Select_User_Running.labelString: Running Jobs For...",
    (String) "*job_status*Select_User_Idle.labelString: Jobs Not In Running State For...",
    (String) "*job_status*Select_User_Jobs.labelString: All Jobs For...",
    (String) "*job_status*Select_Machines.labelString: By Machine",
    (String) "*job_status*Select_Machines_Running.labelString: Running Jobs Submitted To...",
    (String) "*job_status*Select_Machines_Idle.labelString: Jobs Not In Running State Submitted To...",
    (String) "*job_status*Select_Machines_All.labelString: All Jobs Submitted To...",
    (String) "*job_status*Select_Group.labelString: By Group",
    (String) "*job_status*Select_Group_Running.labelString: Running Jobs In...",
    (String) "*job_status*Select_Group_Idle.labelString: Jobs Not In Running State In...",
    (String) "*job_status*Select_Group_All.labelString: All Jobs In...",
    (String) "*job_status*Select_Job_Id.labelString: By Job Id...",
    (String) "*job_status*Select_Show.labelString: Show Selection",
    (String) "*job_status*Admin_Favor_User.labelString: Favor User...",
    (String) "*job_status*Admin_End_Favor_User.labelString: UnFavor User...",
    (String) "*job_status*Admin_Favor_Job.labelString: Favor Job",
    (String) "*job_status*Admin_End_Favor_Job.labelString: UnFavor Job",
    (String) "*job_status*Admin_Set_SysHold.labelString: Syshold",
    (String) "*job_status*Admin_Release.labelString: Release From Hold",
    (String) "*job_status*Admin_Preempt.labelString: Preempt",
    (String) "*job_status*Admin_Preempt_Suspend.labelString: Suspend",
    (String) "*job_status*Admin_Preempt_Vacate.labelString: Vacate",
    (String) "*job_status*Admin_Preempt_Remove.labelString: Remove",
    (String) "*job_status*Admin_Preempt_SysHold.labelString: System Hold",
    (String) "*job_status*Admin_Preempt_UserHold.labelString: User Hold",
    (String) "*job_status*Admin_Unpreempt.labelString: Resume Preempted Job",
    (String) "*job_status*Admin_NoPreempt.labelString: Prevent Preempt",
    (String) "*job_status*Admin_AllowPreempt.labelString: Allow Preempt",
    (String) "*job_status*Admin_ExtendWall.labelString: Extend Wall Clock limit ...",
    (String) "*job_status*Admin_ModifyQSysprio.labelString: Modify Job Priority ...",
    (String) "*job_status*Admin_MoveJob.labelString: Move to another cluster ...",
    (String) "*job_status*Help_File.labelString: File",
    (String) "*job_status*Help_Actions.labelString: Actions",
    (String) "*job_status*Help_Overview.labelString: Overview",
    (String) "*job_status*Help_Refresh.labelString: Refresh",
    (String) "*job_status*Help_Sort.labelString: Sort",
    (String) "*job_status*Help_Select.labelString: Select",
    (String) "*job_status*Help_Admin.labelString: Admin",
    (String) "*machine_status*title.labelString: Machines",
    (String) "*machine_status*Actions_Details.labelString: Details",
    (String) "*machine_status*Actions_Adapter_Details.labelString: Adapter Details",
    (String) "*machine_status*Actions_MCMs.labelString: MCMs",
    (String) "*machine_status*Actions_Floating_Resources.labelString: Floating Resources",
    (String) "*machine_status*Actions_Resources.labelString: Machine Resources",
    (String) "*machine_status*Actions_Cluster_Status.labelString: Cluster Status",
    (String) "*machine_status*Actions_Cluster_Config.labelString: Cluster Config",
    (String) "*machine_status*Actions_Find_Central_Manager.labelString: Find Central Manager",
    (String) "*machine_status*Actions_Find_Vorax_Clients.labelString: Find Public Scheduler",
    (String) "*machine_status*Actions_Find_Scheduler.labelString: Find Scheduler Type",
    (String) "*machine_status*Actions_QX_Status.labelString: Hexaspan ...",
    (String) "*machine_status*Actions_QX_Status_Info.labelString: Status",
    (String) "*machine_status*Actions_QX_Status_Details.labelString: Details",
    (String) "*machine_status*Actions_QX_Status_Base_Partitions.labelString: Base Partitions",
    (String) "*machine_status*Actions_QX_Status_Partitions.labelString: Partitions",
    (String) "*machine_status*Actions_SelectAll.labelString: Select All",
    (String) "*machine_status*Actions_DeselectAll.labelString: Deselect All",
    (String) "*machine_status*Refresh_Machines.labelString: Refresh Machines",
    (String) "*machine_status*Refresh_Auto.labelString: Set Auto Refresh...",
    (String) "*machine_status*Refresh_All.labelString: Refresh All",
    (String) "*machine_status*Sort_Set.labelString: Set Sort Parameters",
    (String) "*machine_status*Sort_Show.labelString: Show Sort Parameters",
    (String) "*machine_status*Select_All.labelString: All",
    (String) "*machine_status*Select_Op_Sys.labelString: By Op Sys",
    (String) "*machine_status*Select_Arch.labelString: By Arch",
    (String) "*machine_status*Select_State.labelString: By State",
    (String) "*machine_status*Select_Show.labelString: Show Selection",
    (String) "*machine_status*Select_State_Down.labelString: Down",
    (String) "*machine_status*Select_State_Not_Down.labelString: Not Down",
    (String) "*machine_status*Select_State_Flush.labelString: Flush",
    (String) "*machine_status*Select_State_Suspend.labelString: Suspend",
    (String) "*machine_status*Select_State_Drain.labelString: Drain",
    (String) "*machine_status*Select_State_Admin_State.labelString: Admin State",
    (String) "*machine_status*Select_State_Not_Admin.labelString: Not Admin State",
    (String) "*machine_status*menubar*Admin.labelString: Admin",
    (String) "*machine_status*Admin_StartAll.labelString: Start All",
    (String) "*machine_status*Admin_Start.labelString: Start Vorlane",
    (String) "*machine_status*Admin_StartDrained.labelString: Start Drained",
    (String) "*machine_status*Admin_Stop.labelString: Stop Vorlane",
    (String) "*machine_status*Admin_StopAll.labelString: Stop All",
    (String) "*machine_status*Admin_reConfig.labelString: reConfig",
    (String) "*machine_status*Admin_Recycle.labelString: Recycle",
    (String) "*machine_status*Admin_ConfigTasks.labelString: Config Tasks",
    (String) "*machine_status*Admin_Drain.labelString: Drain",
    (String) "*machine_status*Admin_Flush.labelString: Flush",
    (String) "*machine_status*Admin_Suspend.labelString: Suspend",
    (String) "*machine_status*Admin_Resume.labelString: Resume",
    (String) "*machine_status*Admin_PurgeSchedd.labelString: Purge Schedd",
    (String) "*machine_status*Admin_Capture.labelString: Capture Data",
    (String) "*machine_status*Admin_Collect.labelString: Collect Account Data ...",
    (String) "*machine_status*Admin_CollectRes.labelString: Collect Reservation Data ...",
    (String) "*machine_status*Admin_Report.labelString: Create Account Report ...",
    (String) "*machine_status*Admin_Version.labelString: Version",
    (String) "*machine_status*Admin_FairShare.labelString: Fair Share Scheduling",
    (String) "*machine_status*Admin_Drain_Daemons.labelString: Daemons",
    (String) "*machine_status*Admin_Drain_Schedd.labelString: Schedd",
    (String) "*machine_status*Admin_Drain_Startd.labelString: Startd",
    (String) "*machine_status*Admin_Drain_StartdByClass.labelString: Startd By Class",
    (String) "*machine_status*Admin_Resume_Daemons.labelString: Daemons",
    (String) "*machine_status*Admin_Resume_Schedd.labelString: Schedd",
    (String) "*machine_status*Admin_Resume_Startd.labelString: Startd",
    (String) "*machine_status*Admin_Resume_StartdByClass.labelString: Startd By Class",
    (String) "*machine_status*Admin_FairShare_Show.labelString: Show ...",
    (String) "*machine_status*Admin_FairShare_Save.labelString: Save historic data ...",
    (String) "*machine_status*Admin_FairShare_Restore.labelString: Restore historic data ...",
    (String) "*machine_status*Admin_FairShare_Reset.labelString: Reset historic data",
    (String) "*machine_status*Admin_FairShare_Show_ShowALL.labelString: All Shares",
    (String) "*machine_status*Admin_FairShare_Show_ShowUG.labelString: User and Group Shares",
    (String) "*machine_status*Admin_MoveSpool.labelString: Move Spool ...",
    (String) "*machine_status*Help_File.labelString: File",
    (String) "*machine_status*Help_Overview.labelString: Overview",
    (String) "*machine_status*Help_Actions.labelString: Actions",
    (String) "*machine_status*Help_Refresh.labelString: Refresh",
    (String) "*machine_status*Help_Sort.labelString: Sort",
    (String) "*machine_status*Help_Select.labelString: Select",
    (String) "*machine_status*Help_Admin.labelString: Admin",
    (String) "*message_area*title.labelString: Messages",
    (String) "*message_area*Actions_Clear.labelString: Clear Window",
    (String) "*message_area*Actions_File.labelString: Start Logging to File...",
    (String) "*message_area*Actions_End.labelString: End Logging to File",
    (String) "*message_area*Actions_Snapshot.labelString: Snapshot Log...",
    (String) "*message_area*Help_File.labelString: File",
    (String) "*message_area*Help_Actions.labelString: Actions",
    (String) "*File_Build_Job.labelString: Build a Job",
    (String) "*File_Submit_Job.labelString: Submit a Job...",
    (String) "*File_Reservations.labelString: Reservations",
    (String) "*File_Exit.labelString: Exit",
    (String) "*jobsort*JobSortPrimary.labelString: Primary Sort",
    (String) "*jobsort*JobSortSecondary.labelString: Secondary Sort",
    (String) "*jobsort*by_Machine.labelString: Sort by Submitting Machine",
    (String) "*jobsort*by_Name.labelString: Sort by Owner",
    (String) "*jobsort*by_Submission_Time.labelString: Sort by Submission Time",
    (String) "*jobsort*by_State.labelString: Sort by State",
    (String) "*jobsort*by_Priority.labelString: Sort by Priority",
    (String) "*jobsort*by_Class.labelString: Sort by Class",
    (String) "*jobsort*by_Group.labelString: Sort by Group",
    (String) "*jobsort*by_Run_Mach.labelString: Sort by Running Machine",
    (String) "*jobsort*by_Dispatch.labelString: Sort by Dispatch Order",
    (String) "*jobsort*NoSort.labelString: No Sort",
    (String) "*hostsort*HostSortPrimary.labelString: Primary Sort",
    (String) "*hostsort*HostSortSecondary.labelString: Secondary Sort",
    (String) "*hostsort*by_Name.labelString: Sort by Name",
    (String) "*hostsort*by_Schedd.labelString: Sort by Schedd",
    (String) "*hostsort*by_Queue.labelString: Sort by InQ",
    (String) "*hostsort*by_Active.labelString: Sort by Act",
    (String) "*hostsort*by_Startd.labelString: Sort by Startd",
    (String) "*hostsort*by_Run.labelString: Sort by Run",
    (String) "*hostsort*by_LdAvg.labelString: Sort by LdAvg",
    (String) "*hostsort*by_Idle.labelString: Sort by Idle",
    (String) "*hostsort*by_Arch.labelString: Sort by Arch",
    (String) "*hostsort*by_OpSys.labelString: Sort by OpSys",
    (String) "*hostsort*NoSort.labelString: No Sort",
    (String) "*fss*work_area*Users.labelString: For these Users",
    (String) "*fss*work_area*Groups.labelString: For these Groups",
    (String) "*fss*action_area*Ok.labelString: OK",
    (String) "*fss*action_area*Help.labelString: Help",
    (String) "*fss*action_area*Close.labelString: Close",
    (String) "*class_drain*all_classes.labelString: All",
    (String) "*submit*Change_Cluster.labelString: Change Cluster",
    (String) "*builder*Tools_Set_Name.labelString: Set Job Name",
    (String) "*builder*Tools_Set_Cluster.labelString: Set Cluster",
    (String) "*builder*Tools_Script.labelString: Append Script",
    (String) "*builder*Tools_Restore.labelString: Restore from File",
    (String) "*builder*Tools_View_Job.labelString: View Entire Job",
    (String) "*builder*Tools_Start_New.labelString: Start a New Job",
    (String) "*builder*Tools_What_Num.labelString: What is Step # ",
    (String) "*builder*Edit_Add.labelString: Add a Step",
    (String) "*builder*Edit_AddFirst.labelString: Add a First Step",
    (String) "*builder*Edit_Delete.labelString: Delete a Step",
    (String) "*builder*Edit_Clear.labelString: Clear Fields",
    (String) "*builder*Edit_Defaults.labelString: Set Field Defaults",
    (String) "*builder*Edit_Next.labelString: Go to Next Step",
    (String) "*builder*Edit_Previous.labelString: Go to Previous Step",
    (String) "*builder*Edit_Get.labelString: Go to Step ...",
    (String) "*builder*Edit_Last.labelString: Go to Last Step",
    (String) "*builder*Help_Builder.labelString: Window",
    (String) "*builder*Help_Tools.labelString: Tools ",
    (String) "*builder*Help_Edit.labelString: Edit ",
    (String) "*builder*work_area*Workdir.labelString: Initialdir",
    (String) "*builder*work_area*NotifyUser.labelString: Notify User",
    (String) "*builder*work_area*ClusterInput.labelString: Cluster Input File",
    (String) "*builder*work_area*Cluster_Input.labelString: More",
    (String) "*builder*work_area*ClusterOutput.labelString: Cluster Output File",
    (String) "*builder*work_area*Cluster_Output.labelString: More",
    (String) "*builder*work_area*StartDate.labelString: Start Date mm/dd/yyyy",
    (String) "*builder*work_area*StartTime.labelString: Start Time hh:mm:ss",
    (String) "*builder*work_area*ImageSize.labelString: Image Size",
    (String) "*builder*work_area*StepName.labelString: Step Name",
    (String) "*builder*work_area*NodeUsage.labelString: Node Usage",
    (String) "*builder*work_area*AccountNo.labelString: Account Number",
    (String) "*builder*work_area*LargePage.labelString: Large Page",
    (String) "*builder*work_area*Comment.labelString: Comments",
    (String) "*builder*work_area*BulkXfer.labelString: Bulk Transfer",
    (String) "*builder*work_area*CopyEnvironment.labelString: Copy Environment",
    (String) "*builder*work_area*Depend.labelString: Dependency",
    (String) "*builder*work_area*Class_Choice.labelString: Choices",
    (String) "*builder*work_area*JobType.labelString: Job Type",
    (String) "*builder*work_area*JobType_Serial.labelString: Serial",
    (String) "*builder*work_area*JobType_Parallel.labelString: Parallel",
    (String) "*builder*work_area*JobType_PVM3.labelString: PVM",
    (String) "*builder*work_area*JobType_HexaspanOne.labelString: Hexaspan",
    (String) "*builder*work_area*JobType_MPICH.labelString: MPICH",
    (String) "*builder*work_area*Checkpoint_no.labelString: No",
    (String) "*builder*work_area*Checkpoint_yes.labelString: Yes",
    (String) "*builder*work_area*Checkpoint_interval.labelString: Interval",
    (String) "*builder*work_area*Restart_yes.labelString: Yes",
    (String) "*builder*work_area*Restart_no.labelString: No",
    (String) "*builder*work_area*Notify_Always.labelString: Always",
    (String) "*builder*work_area*Notify_Complete.labelString: Complete",
    (String) "*builder*work_area*Notify_Error.labelString: Error",
    (String) "*builder*work_area*Notify_Never.labelString: Never",
    (String) "*builder*work_area*Notify_Start.labelString: Start",
    (String) "*builder*work_area*RestartCkpt.labelString: Start From Ckpt",
    (String) "*builder*work_area*RestartCkpt_no.labelString: No ",
    (String) "*builder*work_area*RestartCkpt_yes.labelString: Yes ",
    (String) "*builder*work_area*SameNodes.labelString: Same Nodes",
    (String) "*builder*work_area*SameNodes_no.labelString: No ",
    (String) "*builder*work_area*SameNodes_yes.labelString: Yes ",
    (String) "*builder*work_area*Coschedule.labelString: Coschedule",
    (String) "*builder*work_area*Coschedule_no.labelString: No ",
    (String) "*builder*work_area*Coschedule_yes.labelString: Yes ",
    (String) "*builder*work_area*Ckpt.labelString: Checkpoint Fields",
    (String) "*builder*work_area*SMT.labelString: SMT",
    (String) "*builder*requirements*Req_Feature_Choice.labelString: Choices",
    (String) "*builder*requirements*Feature*Selections.labelString: Feature Type Choices",
    (String) "*builder*requirements*Req_Pool_Choice.labelString: Choices",
    (String) "*builder*requirements*Pool*Selections.labelString: Pool Type Choices",
    (String) "*builder*preferences*Prf_Feature_Choice.labelString: Choices",
    (String) "*builder*preferences*Feature*Selections.labelString: Feature Type Choices",
    (String) "*builder*preferences*Prf_Pool_Choice.labelString: Choices",
    (String) "*builder*preferences*Pool*Selections.labelString: Pool Type Choices",
    (String) "*builder*work_area*MCMopts_Choice.labelString: MCM options",
    (String) "*builder*work_area*HexaspanOne.labelString: Hexaspan",
    (String) "*requirements*work_area*OpSys.labelString: Operating System",
    (String) "*requirements*work_area*LargePageMemory.labelString: Large Page Memory",
    (String) "*requirements*work_area*TotalMemory.labelString: Total Memory",
    (String) "*requirements*work_area*KW_Version.labelString: KW Version",
    (String) "*requirements*work_area*Connectivity.labelString: Connectivity",
    (String) "*preferences*work_area*OpSys.labelString: Operating System",
    (String) "*preferences*work_area*LargePageMemory.labelString: Large Page Memory",
    (String) "*preferences*work_area*TotalMemory.labelString: Total Memory",
    (String) "*preferences*work_area*KW_Version.labelString: KW Version",
    (String) "*preferences*work_area*Connectivity.labelString: Connectivity",
    (String) "*limits*work_area*cpu_limit.labelString: Cpu Limit",
    (String) "*limits*work_area*rss_limit.labelString: Rss Limit",
    (String) "*limits*work_area*core_limit.labelString: Core Limit",
    (String) "*limits*work_area*file_limit.labelString: File Limit",
    (String) "*limits*work_area*stack_limit.labelString: Stack Limit",
    (String) "*limits*work_area*data_limit.labelString: Data Limit",
    (String) "*limits*work_area*as_limit.labelString: As Limit",
    (String) "*limits*work_area*nproc_limit.labelString: Nproc Limit",
    (String) "*limits*work_area*memlock_limit.labelString: Memlock Limit",
    (String) "*limits*work_area*locks_limit.labelString: Locks Limit",
    (String) "*limits*work_area*nofile_limit.labelString: Nofile Limit",
    (String) "*limits*work_area*job_cpu_limit.labelString: Job CPU Limit",
    (String) "*limits*work_area*wall_clock_limit.labelString: Wall Clock Limit",
    (String) "*pvm*work_area*min_processors.labelString: Min # of Nodes",
    (String) "*pvm*work_area*max_processors.labelString: Max # of Nodes",
    (String) "*pvm*work_area*parallel_path.labelString: Parallel Path",
    (String) "*pvm*PVM_Usage.labelString: Adapter Usage",
    (String) "*pvm*PVM_Mode.labelString: Mode",
    (String) "*pvm*PVM_Shared.labelString: Shared",
    (String) "*pvm*PVM_Not_Shared.labelString: Not Shared",
    (String) "*pvm*PVM_IP.labelString: IP",
    (String) "*nodes*work_area*node_model.labelString: Choose one:",
    (String) "*nodes*work_area*NodeModel_TPN.labelString: Tasks Per Node",
    (String) "*nodes*work_area*NodeModel_TT.labelString: Tasks With Uniform Blocking",
    (String) "*nodes*work_area*NodeModel_Block.labelString: Custom Blocking ",
    (String) "*nodes*work_area*NodeModel_TaskGeom.labelString: Custom Geometry",
    (String) "*nodes*work_area*min_nodes.labelString: Min # of Nodes",
    (String) "*nodes*work_area*max_nodes.labelString: Max # of Nodes",
    (String) "*nodes*work_area*tasks_per_node.labelString: Tasks Per Node ",
    (String) "*nodes*work_area*total_tasks.labelString: Total Tasks",
    (String) "*nodes*work_area*task_geometry.labelString: Task Geometry",
    (String) "*nodes*work_area*Create_Geometry.labelString: Set Geometry",
    (String) "*nodes*work_area*Blocking.labelString: Blocking ",
    (String) "*nodes*work_area*None.labelString: None",
    (String) "*nodes*work_area*Integer.labelString: Integer",
    (String) "*nodes*work_area*Unlimited.labelString: Unlimited",
    (String) "*nodes*work_area*node_model.labelString: Select Parallel Model",
    (String) "*network*MPI_Usage.labelString: Adapter Usage",
    (String) "*network*MPI_Mode.labelString: Mode",
    (String) "*network*MPI_Level.labelString: Communication Level",
    (String) "*network*MPI_Shared.labelString: Shared",
    (String) "*network*MPI_Not_Shared.labelString: Not Shared",
    (String) "*network*MPI_IP.labelString: IP",
    (String) "*network*MPI_Low.labelString: Low ",
    (String) "*network*MPI_Average.labelString: Average",
    (String) "*network*MPI_High.labelString: High",
    (String) "*network*MPI_US.labelString: US ",
    (String) "*network*MPI_Instances.labelString: Instances ",
    (String) "*network*MPI_RcxtBlocks.labelString: rCxt Blocks ",
    (String) "*network*ZOMA_Usage.labelString: Adapter Usage",
    (String) "*network*ZOMA_Mode.labelString: Mode",
    (String) "*network*ZOMA_Level.labelString: Communication Level",
    (String) "*network*ZOMA_Shared.labelString: Shared",
    (String) "*network*ZOMA_Not_Shared.labelString: Not Shared",
    (String) "*network*ZOMA_IP.labelString: IP",
    (String) "*network*ZOMA_US.labelString: US ",
    (String) "*network*ZOMA_Low.labelString: Low ",
    (String) "*network*ZOMA_Average.labelString: Average",
    (String) "*network*ZOMA_High.labelString: High",
    (String) "*network*ZOMA_Instances.labelString: Instances ",
    (String) "*network*ZOMA_RcxtBlocks.labelString: rCxt Blocks ",
    (String) "*ckpt*work_area*ckpt_file.labelString: Ckpt File",
    (String) "*ckpt*work_area*ckpt_dir.labelString: Ckpt Directory",
    (String) "*ckpt*work_area*ckpt_exec_dir.labelString: Ckpt Execute Directory",
    (String) "*ckpt*work_area*ckpt_time_limit.labelString: Ckpt Time Limits",
    (String) "*script*action_area*Get.labelString: Get",
    (String) "*script*work_area*label.labelString: Job Script Contents",
    (String) "*reporter*work_area*Format.labelString: Format",
    (String) "*reporter*work_area*Start.labelString: Start Date - From",
    (String) "*reporter*work_area*StartTo.labelString: To",
    (String) "*reporter*work_area*End.labelString: End Date - From",
    (String) "*reporter*work_area*EndTo.labelString: To",
    (String) "*reporter*work_area*Short.labelString: Short",
    (String) "*reporter*work_area*Long.labelString: Long",
    (String) "*reporter*work_area*Extended.labelString: Extended",
    (String) "*reporter*work_area*User.labelString: User ID",
    (String) "*reporter*work_area*Class.labelString: Class",
    (String) "*reporter*work_area*VoraxlGroup.labelString: Vorax Group",
    (String) "*reporter*work_area*UnixGroup.labelString: UNIX Group",
    (String) "*reporter*work_area*Host.labelString: Allocated Host",
    (String) "*reporter*work_area*Jobid.labelString: Job ID",
    (String) "*reporter*work_area*Type.labelString: Report Type",
    (String) "*reporter*work_area*Section.labelString: Section",
    (String) "*reporter*work_area*Input.labelString: Input data file",
    (String) "*reporter*work_area*Output.labelString: Output to file ...",
    (String) "*action_area*Add_Row.labelString: Add a row",
    (String) "*mcmopts*work_area*MCM_MEM.labelString: Memory Affinity",
    (String) "*mcmopts*work_area*MCM_MEM_REQ.labelString: Required",
    (String) "*mcmopts*work_area*MCM_MEM_PREF.labelString: Preferred",
    (String) "*mcmopts*work_area*MCM_MEM_NONE.labelString: None",
    (String) "*mcmopts*work_area*MCM_SNI.labelString: Adapter Affinity",
    (String) "*mcmopts*work_area*MCM_SNI_REQ.labelString: Required",
    (String) "*mcmopts*work_area*MCM_SNI_PREF.labelString: Preferred",
    (String) "*mcmopts*work_area*MCM_SNI_NONE.labelString: None",
    (String) "*mcmopts*work_area*MCM_ALLOC.labelString: Allocation",
    (String) "*mcmopts*work_area*MCM_ACCUMULATE.labelString: Accumulate",
    (String) "*mcmopts*work_area*MCM_DISTRIBUTE.labelString: Distribute",
    (String) "*qx*work_area*qx_select.labelString: Request by",
    (String) "*qx*work_area*QX_BySize.labelString: Size",
    (String) "*qx*work_area*QX_ByShape.labelString: Shape",
    (String) "*qx*work_area*QX_ByPartition.labelString: Existing Partition",
    (String) "*qx*work_area*size.labelString: # of compute nodes",
    (String) "*qx*work_area*shape.labelString: Shape (XxYxZ)",
    (String) "*qx*work_area*partition.labelString: Partition Name",
    (String) "*qx*work_area*connection.labelString: Connection type",
    (String) "*qx*work_area*Prefer_Torus.labelString: Prefer Torus",
    (String) "*qx*work_area*rotate.labelString: Rotate dimensions",
    (String) "*qx*work_area*rotate*True.labelString: Yes",
    (String) "*qx*work_area*rotate*False.labelString: No",
    (String) "*qx*work_area*node_mode.labelString: Node Mode",
    (String) "*qx*work_area*CO.labelString: Co-processor mode",
    (String) "*qx*work_area*VN.labelString: Virtual mode",
    (String) "*qx*work_area*QXmemory.labelString: Memory",
    (String) "*qx*work_area*QXrequirement.labelString: Requirement",
    nullptr,
};

// The globals from here to MachLocalClusterLabel come in pairs of a length and a heading, one pair
// for each row of job_columns and then of machine_columns. They start as 0 and null, since the
// defaults belong to the fields of app_data; a global holds its column's value only after
// something has copied it there. The first pair belongs to jobid_len, whose default of 24 is the
// largest among the job columns.
int JobIdLen;
// By default "Id | Name", one heading with two words in it, although a separate job_name pair
// follows.
char* JobIdLabel;
// Goes with job_name_len, default 0. A default of 0 does not mean the setting is missing: the
// resource, the global and the table row all exist, so a resource file can give this column
// another length without a change to the code.
int JobNameLen;
// The heading has the default "Job Name" even though the length starts at 0, so a user who sets
// only the length still has a heading.
char* JobNameLabel;
// Goes with job_owner_len, default 10, twice the five letters of the heading Owner. The length is
// not worked out from the heading, so a longer heading from a resource file leaves it at 10.
int JobOwnerLen;
// The job sort dialog uses the same word, as its by_Name button reads "Sort by Owner". That text
// is a literal of its own in fallback_resources and does not follow a change of job_owner_label.
char* JobOwnerLabel;
// Goes with job_stime_len, default 11, two more than the nine letters of Submitted. The global is
// spelled with STime and the resource with stime; the row in job_columns ties the two spellings
// together.
int JobSTimeLen;
char* JobSTimeLabel;
// Goes with job_dh_len, default 0. The resource names dh, dd, ds and dc are told apart most easily
// by their default headings: Hold Until, Dispatched, Started and Completed.
int JobDhLen;
char* JobDhLabel;
// Goes with job_dd_len, default 0, and is one letter away from JobDsLen. With the two addresses
// swapped in job_columns the code would still compile, and the length meant for Dispatched would
// be tied to Started.
int JobDdLen;
char* JobDdLabel;
// Goes with job_ds_len, default 0, heading Started. It is independent of the Dispatched pair, so
// one of the two can have a length while the other stays at 0.
int JobDsLen;
char* JobDsLabel;
// Goes with job_stat_len, default 2, the smallest non-zero length in either table and equal to the
// letter count of the heading ST.
int JobStatLen;
// The heading is the short "ST", while the sort dialog spells the word out as "Sort by State".
char* JobStatLabel;
// Goes with job_prio_len, default 3, again the letter count of its heading, PRI. A heading such as
// Priority has eight letters, so whoever changes job_prio_label has to think of this length too;
// neither value is adjusted to the other here.
int JobPrioLen;
char* JobPrioLabel;
// Goes with job_class_len, default 12, the second largest of the job columns after jobid_len. The
// heading Class has only five letters, so the number cannot be derived from the heading.
int JobClassLen;
// The word Class also stands in the job sort dialog and in the accounting report form, each time
// as a literal of its own in fallback_resources.
char* JobClassLabel;
// Goes with job_group_len, default 0. Keep it apart from JobGuLen further down: this pair has the
// heading Group and that one UnixGrp, just as the accounting form asks for Vorax Group and UNIX
// Group in separate fields.
int JobGroupLen;
char* JobGroupLabel;
// Goes with job_jt_len, default 0, heading Type. A search for the heading leads to the resource
// entry, and from there the name jt leads back to this pair.
int JobJtLen;
char* JobJtLabel;
// Goes with job_host_len, default 11, one more than the ten characters of Running On. It is the
// last job column with a non-zero default; the fourteen job rows after it start at 0.
int JobHostLen;
// The default heading is "Running On", but the sort dialog words it as Running Machine, so
// changing one text does not change the other.
char* JobHostLabel;
// Goes with job_nh_len, default 0, heading #H. It differs from JobNwLen by one letter, and both
// are plain ints, so the compiler cannot notice a mix-up between the two rows.
int JobNhLen;
char* JobNhLabel;
// Goes with job_nw_len, default 0, heading #W. The machine columns have the very same default
// heading under mach_nfw_label, so a search for the text finds two separate settings.
int JobNwLen;
char* JobNwLabel;
// Goes with job_dc_len, default 0, heading Completed. It follows the #H and #W pairs instead of
// standing beside dh, dd and ds, and resources and job_columns keep that same order.
int JobDcLen;
char* JobDcLabel;
// Goes with job_cc_len, default 0. The user sees the heading RC in the list but has to write
// job_cc_len in a resource file, so the two spellings must be looked up through the resource
// entries.
int JobCcLen;
char* JobCcLabel;
// Goes with job_a_len, default 0, heading Acct#. The name is close to a prefix of others, so
// search for the whole of JobALen or job_a_len when changing this column.
int JobALen;
char* JobALabel;
// Goes with job_gu_len, default 0, heading UnixGrp. Its length and heading are settings separate
// from those of the Group column, and setting one pair has no effect on the other.
int JobGuLen;
char* JobGuLabel;
// Goes with job_is_len, default 0, heading SZ. Neither letter of the heading can be matched
// reliably to the resource name, so the entry in resources is the place to look the pair up.
int JobIsLen;
char* JobIsLabel;
// Goes with job_rid_len, default 0. Its heading Reservation ID has fourteen characters, more than
// any job length default except the 24 of jobid_len, so a length chosen for this column should
// take the heading into account.
int JobRidLen;
char* JobRidLabel;
// Goes with job_scheduling_cluster_len, default 0. It is the first of four cluster columns in a
// row: scheduling, submitting, sending and requested. Their names are long and nearly alike, and
// each appears six times in its table row, so a new row made by copying needs all six places
// changed.
int JobSchedulingClusterLen;
char* JobSchedulingClusterLabel;
// Goes with job_submitting_cluster_len, default 0. JobSubmittingUserLen below begins with the same
// word but belongs to another column.
int JobSubmittingClusterLen;
char* JobSubmittingClusterLabel;
// Goes with job_sending_cluster_len, default 0, heading Sending Cluster. It is a setting apart
// from the submitting cluster, so each can be given a length alone.
int JobSendingClusterLen;
char* JobSendingClusterLabel;
// Goes with job_requested_cluster_len, default 0, heading Requested Cluster, the last of the four
// cluster columns of the job list.
int JobRequestedClusterLen;
char* JobRequestedClusterLabel;
// Goes with job_submitting_user_len, default 0. The job list also has the Owner column with a
// default of 10; the two are distinct settings with distinct headings.
int JobSubmittingUserLen;
char* JobSubmittingUserLabel;
// Goes with job_favored_job_len, default 0. This is the last job pair, the 27th, and the matching
// row closes job_columns; a further job column would go in after it or in the same position in
// every list.
int JobFavoredJobLen;
char* JobFavoredJobLabel;
// The machine columns begin here. This pair goes with mach_name_len, whose default of 25 is the
// largest length in either table.
int MachNameLen;
// The default "Name" is for machines; in the job list the heading with that word is "Id | Name".
char* MachNameLabel;
// Goes with mach_cpu_len, default 0, heading CPUs. It comes second, between two columns with
// non-zero defaults, which shows that the order of the rows does not depend on the lengths.
int MachCpuLen;
char* MachCpuLabel;
// Goes with mach_schedstate_len, default 6, exactly the letter count of the heading Schedd. A
// longer heading set by the user does not raise it.
int MachSchedStateLen;
// The heading is "Schedd", without the word state that the resource name has; the matching sort
// name in kSortCodes is schedd, code 15.
char* MachSchedStateLabel;
// Goes with mach_sca_len, default 0, heading ScA. MachStaLen, with the heading StA, differs by a
// single letter, in the global, in the resource and in the heading, so check which of the two a
// change is meant for.
int MachScaLen;
char* MachScaLabel;
// Goes with mach_inq_len, default 4, one more than the three letters of InQ. The global has
// capital letters inside, MachInQLen, while the resource is written in lower case throughout.
int MachInQLen;
// The machine sort dialog repeats the heading as "Sort by InQ", whereas the sort name that a
// resource file has to use is queued.
char* MachInQLabel;
// Goes with mach_act_len, default 3, equal to the letter count of the heading Act. The machine
// sort name is active, code 7.
int MachActLen;
char* MachActLabel;
// Goes with mach_startdstate_len, default 6, the same number as for the Schedd column; both
// headings have six letters.
int MachStartdStateLen;
// The heading is "Startd"; the sort name startd has code 8, which it shares with state.
char* MachStartdStateLabel;
// Goes with mach_sta_len, default 0, heading StA, the near twin in spelling of the ScA pair above.
int MachStaLen;
char* MachStaLabel;
// Goes with mach_run_len, default 3, equal to the letter count of Run. The sort dialog says "Sort
// by Run", while the sort name for a resource file is running, code 6.
int MachRunLen;
char* MachRunLabel;
// Goes with mach_ldavg_len, default 5, equal to the letter count of LdAvg. Here the sort name,
// ldavg, differs from the heading only in its case, but lookups are case-sensitive, so LdAvg in a
// resource file is not accepted.
int MachLdAvgLen;
char* MachLdAvgLabel;
// Goes with mach_idle_len, default 4, equal to the letter count of Idle. The sort name idle has
// code 10; the job filter names that contain idle belong to another table.
int MachIdleLen;
char* MachIdleLabel;
// Goes with mach_arch_len, default 9, five more than the heading Arch has letters.
int MachArchLen;
char* MachArchLabel;
// Goes with mach_opsys_len, default 9, the same as for Arch, and the last non-zero default among
// the machine columns; the seven rows after it start at 0.
int MachOpSysLen;
char* MachOpSysLabel;
// Goes with mach_mt_len, default 0, heading Max. The heading shares just one letter with the
// resource name, so look it up through resources.
int MachMtLen;
char* MachMtLabel;
// Goes with mach_nfw_len, default 0. Its heading #W is the same text as that of job_nw_label, yet
// the two are separate literals and can be changed one at a time.
int MachNfwLen;
char* MachNfwLabel;
// Goes with mach_d_len, default 0, heading FreeDisk. The resource names of this pair and the next
// two have a single letter in the middle, d, m and v, which makes a slip between neighbouring rows
// easy and invisible to the compiler.
int MachDLen;
char* MachDLabel;
// Goes with mach_m_len, default 0, heading Memory. Do not confuse it with MachMtLen, whose heading
// is Max, or with MachCmLen, whose heading is Custom.
int MachMLen;
char* MachMLabel;
// Goes with mach_v_len, default 0, heading Swap. No letter of the resource name's v occurs in the
// heading, so only the table row and the resource entry connect them.
int MachVLen;
char* MachVLabel;
// Goes with mach_cm_len, default 0, heading Custom, the last machine pair but one.
int MachCmLen;
char* MachCmLabel;
// Goes with mach_local_cluster_len, default 0, heading Local Cluster. It is the 20th machine pair
// and closes both the list of globals and machine_columns.
int MachLocalClusterLen;
char* MachLocalClusterLabel;

// Each row ties one column together: the two resource names, the addresses of the two globals, and
// the two AppData members. A loop over the table can thus treat the columns alike without naming
// them. For the third row these are job_owner_len with 10 and job_owner_label with Owner by
// default. The compiler checks the members and globals by type, but the two names are plain
// strings: a misspelt or swapped name still compiles. There are 27 rows; if JOB_COLUMN_COUNT were
// larger, the surplus rows would be filled with null pointers, and if it were smaller, the code
// would not compile.
const ColumnSetting job_columns[JOB_COLUMN_COUNT] = {
    {"jobid_len", "jobid_label", &JobIdLen, &JobIdLabel, &AppData::jobid_len, &AppData::jobid_label},
    {"job_name_len", "job_name_label", &JobNameLen, &JobNameLabel, &AppData::job_name_len, &AppData::job_name_label},
    {"job_owner_len", "job_owner_label", &JobOwnerLen, &JobOwnerLabel, &AppData::job_owner_len, &AppData::job_owner_label},
    {"job_stime_len", "job_stime_label", &JobSTimeLen, &JobSTimeLabel, &AppData::job_stime_len, &AppData::job_stime_label},
    {"job_dh_len", "job_dh_label", &JobDhLen, &JobDhLabel, &AppData::job_dh_len, &AppData::job_dh_label},
    {"job_dd_len", "job_dd_label", &JobDdLen, &JobDdLabel, &AppData::job_dd_len, &AppData::job_dd_label},
    {"job_ds_len", "job_ds_label", &JobDsLen, &JobDsLabel, &AppData::job_ds_len, &AppData::job_ds_label},
    {"job_stat_len", "job_stat_label", &JobStatLen, &JobStatLabel, &AppData::job_stat_len, &AppData::job_stat_label},
    {"job_prio_len", "job_prio_label", &JobPrioLen, &JobPrioLabel, &AppData::job_prio_len, &AppData::job_prio_label},
    {"job_class_len", "job_class_label", &JobClassLen, &JobClassLabel, &AppData::job_class_len, &AppData::job_class_label},
    {"job_group_len", "job_group_label", &JobGroupLen, &JobGroupLabel, &AppData::job_group_len, &AppData::job_group_label},
    {"job_jt_len", "job_jt_label", &JobJtLen, &JobJtLabel, &AppData::job_jt_len, &AppData::job_jt_label},
    {"job_host_len", "job_host_label", &JobHostLen, &JobHostLabel, &AppData::job_host_len, &AppData::job_host_label},
    {"job_nh_len", "job_nh_label", &JobNhLen, &JobNhLabel, &AppData::job_nh_len, &AppData::job_nh_label},
    {"job_nw_len", "job_nw_label", &JobNwLen, &JobNwLabel, &AppData::job_nw_len, &AppData::job_nw_label},
    {"job_dc_len", "job_dc_label", &JobDcLen, &JobDcLabel, &AppData::job_dc_len, &AppData::job_dc_label},
    {"job_cc_len", "job_cc_label", &JobCcLen, &JobCcLabel, &AppData::job_cc_len, &AppData::job_cc_label},
    {"job_a_len", "job_a_label", &JobALen, &JobALabel, &AppData::job_a_len, &AppData::job_a_label},
    {"job_gu_len", "job_gu_label", &JobGuLen, &JobGuLabel, &AppData::job_gu_len, &AppData::job_gu_label},
    {"job_is_len", "job_is_label", &JobIsLen, &JobIsLabel, &AppData::job_is_len, &AppData::job_is_label},
    {"job_rid_len", "job_rid_label", &JobRidLen, &JobRidLabel, &AppData::job_rid_len, &AppData::job_rid_label},
    {"job_scheduling_cluster_len", "job_scheduling_cluster_label", &JobSchedulingClusterLen, &JobSchedulingClusterLabel, &AppData::job_scheduling_cluster_len, &AppData::job_scheduling_cluster_label},
    {"job_submitting_cluster_len", "job_submitting_cluster_label", &JobSubmittingClusterLen, &JobSubmittingClusterLabel, &AppData::job_submitting_cluster_len, &AppData::job_submitting_cluster_label},
    {"job_sending_cluster_len", "job_sending_cluster_label", &JobSendingClusterLen, &JobSendingClusterLabel, &AppData::job_sending_cluster_len, &AppData::job_sending_cluster_label},
    {"job_requested_cluster_len", "job_requested_cluster_label", &JobRequestedClusterLen, &JobRequestedClusterLabel, &AppData::job_requested_cluster_len, &AppData::job_requested_cluster_label},
    {"job_submitting_user_len", "job_submitting_user_label", &JobSubmittingUserLen, &JobSubmittingUserLabel, &AppData::job_submitting_user_len, &AppData::job_submitting_user_label},
    {"job_favored_job_len", "job_favored_job_label", &JobFavoredJobLen, &JobFavoredJobLabel, &AppData::job_favored_job_len, &AppData::job_favored_job_label},
};

// The same kind of table for the machine list, with 20 rows in the order of the globals and of the
// entries in resources. The member pointers name a field of AppData, not of one object, so a row
// has to be combined with an instance such as app_data to give a value. Seven of the default
// lengths equal or exceed the heading by little, as 6 for Schedd and 4 for InQ; ten rows default
// to 0. A new column needs an AppData field pair, two resource entries, two globals, a row here
// and a larger MACHINE_COLUMN_COUNT.
const ColumnSetting machine_columns[MACHINE_COLUMN_COUNT] = {
    {"mach_name_len", "mach_name_label", &MachNameLen, &MachNameLabel, &AppData::mach_name_len, &AppData::mach_name_label},
    {"mach_cpu_len", "mach_cpu_label", &MachCpuLen, &MachCpuLabel, &AppData::mach_cpu_len, &AppData::mach_cpu_label},
    {"mach_schedstate_len", "mach_schedstate_label", &MachSchedStateLen, &MachSchedStateLabel, &AppData::mach_schedstate_len, &AppData::mach_schedstate_label},
    {"mach_sca_len", "mach_sca_label", &MachScaLen, &MachScaLabel, &AppData::mach_sca_len, &AppData::mach_sca_label},
    {"mach_inq_len", "mach_inq_label", &MachInQLen, &MachInQLabel, &AppData::mach_inq_len, &AppData::mach_inq_label},
    {"mach_act_len", "mach_act_label", &MachActLen, &MachActLabel, &AppData::mach_act_len, &AppData::mach_act_label},
    {"mach_startdstate_len", "mach_startdstate_label", &MachStartdStateLen, &MachStartdStateLabel, &AppData::mach_startdstate_len, &AppData::mach_startdstate_label},
    {"mach_sta_len", "mach_sta_label", &MachStaLen, &MachStaLabel, &AppData::mach_sta_len, &AppData::mach_sta_label},
    {"mach_run_len", "mach_run_label", &MachRunLen, &MachRunLabel, &AppData::mach_run_len, &AppData::mach_run_label},
    {"mach_ldavg_len", "mach_ldavg_label", &MachLdAvgLen, &MachLdAvgLabel, &AppData::mach_ldavg_len, &AppData::mach_ldavg_label},
    {"mach_idle_len", "mach_idle_label", &MachIdleLen, &MachIdleLabel, &AppData::mach_idle_len, &AppData::mach_idle_label},
    {"mach_arch_len", "mach_arch_label", &MachArchLen, &MachArchLabel, &AppData::mach_arch_len, &AppData::mach_arch_label},
    {"mach_opsys_len", "mach_opsys_label", &MachOpSysLen, &MachOpSysLabel, &AppData::mach_opsys_len, &AppData::mach_opsys_label},
    {"mach_mt_len", "mach_mt_label", &MachMtLen, &MachMtLabel, &AppData::mach_mt_len, &AppData::mach_mt_label},
    {"mach_nfw_len", "mach_nfw_label", &MachNfwLen, &MachNfwLabel, &AppData::mach_nfw_len, &AppData::mach_nfw_label},
    {"mach_d_len", "mach_d_label", &MachDLen, &MachDLabel, &AppData::mach_d_len, &AppData::mach_d_label},
    {"mach_m_len", "mach_m_label", &MachMLen, &MachMLabel, &AppData::mach_m_len, &AppData::mach_m_label},
    {"mach_v_len", "mach_v_label", &MachVLen, &MachVLabel, &AppData::mach_v_len, &AppData::mach_v_label},
    {"mach_cm_len", "mach_cm_label", &MachCmLen, &MachCmLabel, &AppData::mach_cm_len, &AppData::mach_cm_label},
    {"mach_local_cluster_len", "mach_local_cluster_label", &MachLocalClusterLen, &MachLocalClusterLabel, &AppData::mach_local_cluster_len, &AppData::mach_local_cluster_label},
};

namespace {

// One word that a user may write in a resource file and the number the program keeps for it. Both
// the sort names and the filter names use this type, so code_of can search either table.
struct Named {
    // Points at a string literal, so nothing has to be freed. The spelling is compared exactly and
    // is therefore part of what users' resource files depend on.
    const char* text;
    // Has to be zero or more, because code_of answers -1 for an unknown word and its callers test
    // for a negative result.
    int code;
};

// One list serves the job sort and the machine sort, primary and secondary, since all four
// resources have the type XvRSortType. The conversion therefore does not check whether a word
// suits the list it is used for: ldavg is accepted for job_sort as well. The codes run from 0 to
// 18 over 20 words, because startd and state both stand for 8; a code can thus not always be
// turned back into the word that was written. The default words in resources, name and nosort,
// must remain in this table with the codes 0 and 16.
const Named kSortCodes[] = {
    {"name", 0},    {"time", 1},     {"usage", 2},    {"class", 3},    {"machine", 4},  {"priority", 5},
    {"running", 6}, {"active", 7},   {"startd", 8},   {"state", 8},    {"ldavg", 9},    {"idle", 10},
    {"arch", 11},   {"opsys", 12},   {"runmach", 13}, {"queued", 14},  {"schedd", 15},  {"nosort", 16},
    {"group", 17},  {"dispatch", 18},
};

// Words for job_filter. The scheme is running, idle and all, in this order, for users (0 to 2),
// hosts (3 to 5), everything (7 to 9) and groups (10 to 12). No word gives 6, so the codes are not
// row positions: all_jobs is the ninth row by count and has code 9, while all_running is the
// seventh and has 7, but running_by_user is the first and has 0. Look codes up, and do not index
// the table with them.
const Named kFilterCodes[] = {
    {"running_by_user", 0},  {"idle_by_user", 1},  {"all_by_user", 2},   {"running_by_host", 3},
    {"idle_by_host", 4},     {"all_by_host", 5},   {"all_running", 7},   {"all_idle", 8},
    {"all_jobs", 9},         {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12},
};

// Searches a table from the top and returns the code of the first word that equals the text. The
// array is taken by reference, so N is its real number of rows, worked out by the compiler; a row
// can be added to either table without a count to update. With a plain pointer parameter the loop
// below could not know where the table ends. For example "class" in kSortCodes is compared with
// name, time and usage first and then gives 3.
template <size_t N>
int code_of(const Named (&table)[N], const char* text)
{
    // The null test comes before strcmp, which must not be given a null pointer; a null text
    // simply matches no row. The comparison is exact, so "Name" and "name " with a blank are both
    // unknown. If a word were entered twice, the upper row would win.
    for (const Named& n : table)
        if (text && std::strcmp(n.text, text) == 0) return n.code;
    // Not found. No row has a negative code, so -1 cannot be taken for a real one. Returning 0
    // instead would look like the valid sort code for name or the valid filter code for
    // running_by_user.
    return -1;
}

// The toolkit copies the converted value out of the converter's static.
Boolean give(XrmValue* to, int& store, int value)
{
    // Done before the branches because both of them hand out store: one copies from it, the other
    // passes its address. It is also written when the call ends with False.
    store = value;
    // The toolkit calls a converter in two ways. With an address, the caller owns the space and
    // wants the value written there; with a null address, the converter has to name a place where
    // the value can be read.
    if (to->addr) {
        // A caller's buffer that cannot hold an int must not be written to, or the bytes behind it
        // would be overwritten. With a four-byte int, a size of 2 is refused, while 4 and 8 are
        // accepted.
        if (to->size < sizeof(int)) {
            // Tells the caller how much space is needed, so that it can try again with a buffer of
            // this size.
            to->size = sizeof(int);
            // Leaves the caller's buffer untouched. In this toolkit convention False with a raised
            // size means too little room, not a bad word; bad words are dealt with before this
            // function is called.
            return False;
        }
        *reinterpret_cast<int*>(to->addr) = store;
    } else {
        // Hands out the address of the caller's variable, which is why both converters pass a
        // static int: a local one would be gone before the toolkit reads it. The value there lasts
        // only until the same converter runs again.
        to->addr = reinterpret_cast<XPointer>(&store);
    }
    // Reports the size of the result on both successful paths. When the caller offered more space
    // than an int needs, the size is reduced here to what was really written.
    to->size = sizeof(int);
    // Reached with the value either copied into the buffer or available at the address given.
    return True;
}

}  // namespace

// Makes the lookup available outside the unnamed namespace, so that other code can turn a word
// into a code by the same table as the converter. Unlike the converter it gives no message and no
// default: unknown or null text gives -1, and the caller has to test for it.
int sort_code_of(const char* text) { return code_of(kSortCodes, text); }
// The counterpart for filter words, also with -1 for unknown or null text. "all_jobs" gives 9
// here, while the sort lookup would give -1 for it, as the two tables have no word in common.
int filter_code_of(const char* text) { return code_of(kFilterCodes, text); }

// Turns the text of a sort resource into its code, in the signature the toolkit requires of a type
// converter; the display, the arguments and the converter data are not needed and stay unnamed. An
// unknown word is not treated as a failed conversion: it is reported and replaced by name, so the
// program can start with a usable setting. "time" gives 1, and "tyme" gives the message and 0.
// False comes back only when the caller's buffer is too small.
Boolean CvtStringToSortType(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*)
{
    // Static because give may hand its address to the toolkit, which reads it after this function
    // has returned. All sort resources share it, so job_sort and then machine_sort write to the
    // same int; each value has to be copied out before the next conversion.
    static int value;
    // A null address is replaced by a real string here. The lookup could cope with null, but the
    // message below prints the text with %s, where a null pointer is not allowed.
    const char* text = from->addr ? reinterpret_cast<const char*>(from->addr) : "";
    // Goes through the public lookup, so the converter and other callers cannot disagree about
    // which words are valid.
    int code = sort_code_of(text);
    // The test is for less than zero and not for zero, since 0 is the valid code of name. A user
    // who writes name gets no message, although the result is the same as for a wrong word.
    if (code < 0) {
        // The numbered arguments, %1$s and %2$s, let a translated message put the program name and
        // the word in another order. The order of MyName and text in the call must therefore stay
        // as it is, whatever the wording of a translation.
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 2,
                       "%1$s: The sort specification %2$s is not valid so the default, name, is used.\n", MyName,
                       text);
        // The code of name in kSortCodes, repeated here as a number, so renumbering that row means
        // changing this line and keeping the message true. The same 0 is used for each sort
        // resource, including the secondary ones, whose own default in resources is nosort, 16.
        code = 0;
    }
    // Passes on the answer of give unchanged, so a buffer that is too small still leads to False
    // after the word itself was found or replaced.
    return give(to, value, code);
}

// Does for job_filter what the converter above does for the sort resources, with the same steps
// but its own table, message and default. "idle_by_host" gives 4; a sort word such as "name" is
// unknown here and ends as 9 with a message. Keep the two alike when changing one: the toolkit
// expects the same behaviour of each with regard to the buffer and the result.
Boolean CvtStringToFilterType(Display*, XrmValue*, Cardinal*, XrmValue* from, XrmValue* to, XtPointer*)
{
    // A variable separate from the one in the sort converter, so a sort conversion in between
    // cannot change a filter value whose address was handed out.
    static int value;
    // As for the sort words, this keeps a null pointer away from the %s of the message.
    const char* text = from->addr ? reinterpret_cast<const char*>(from->addr) : "";
    int code = filter_code_of(text);
    // Again less than zero, because 0 is a valid filter, running_by_user, and must not be replaced
    // by the default.
    if (code < 0) {
        // Written before give checks the buffer. If the caller has to repeat the conversion with
        // more room, an invalid word is looked up and reported a second time.
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 3,
                       "%1$s: The job filter %2$s is not valid so the default, all jobs, is used.\n", MyName, text);
        // The code of all_jobs in kFilterCodes, and not a row position or the highest code, which
        // is 12. The default of the resource reaches the same 9 by another way, as the text
        // "all_jobs" through the lookup, so a change of the default has to be made in both places
        // and in the message.
        code = 9;
    }
    // Valid and replaced codes leave by the same path, so the toolkit cannot tell a default from a
    // word the user wrote; the message is the sole sign of it.
    return give(to, value, code);
}

// Teaches the toolkit the two types that the resources table uses beyond its built-in ones. It
// must be called before the application's resources are fetched with that table; otherwise the
// toolkit finds no way from a string to XvRSortType or XvRFilterType, and not even the defaults
// "name", "nosort" and "all_jobs" can be turned into their codes. The registration holds for every
// application context of the process, so one call is enough, and a repeated call merely replaces
// the entry with the same one.
void register_converters()
{
    // The null and 0 after the function say that the converter needs no extra arguments, which is
    // why it can ignore them. XtCacheNone makes the toolkit call it for every conversion instead
    // of remembering results, so a wrong word used in two resources is reported for both. The last
    // null means there is no destructor, as an int owns nothing that would have to be released.
    XtSetTypeConverter(XtRString, XvRSortType, CvtStringToSortType, nullptr, 0, XtCacheNone, nullptr);
    // Registered under its own target type, and this is what keeps the tables apart: the type name
    // in a resource entry alone decides whether its text is looked up among the filter words or
    // the sort words. An entry with the wrong one of the two would compile and then reject valid
    // words.
    XtSetTypeConverter(XtRString, XvRFilterType, CvtStringToFilterType, nullptr, 0, XtCacheNone, nullptr);
}
