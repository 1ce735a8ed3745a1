// The console's application resources (the record app_data, read once
// at start-up), the resource converters for sort keys and job filters,
// the column widths and labels of the two list panes, and the built-in
// fallback resource lines.
//
// Booleans are the toolkit's Boolean, numbers and the sort and filter
// codes int, texts String (pointers into the toolkit's resource database,
// never freed by the console).
#ifndef VORAX_GUI_XVORAX_APP_DATA_H
#define VORAX_GUI_XVORAX_APP_DATA_H

#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>

// The representation types of the two converters.
#define XvRSortType "Sort_type"
// Xt picks a converter by the pair of source and destination type names, so a resource entry and
// the converter's registration have to use this same macro. With two spellings Xt would find no
// route from String to the field's type.
#define XvRFilterType "Filter_type"

// Xt fills such a record through the byte offset and size given in each resource entry, not
// through the member names. A member's type and the size in its entry therefore have to change
// together. The record holds one member per resource, 200 in all.
struct AppData {
    // Boolean is Xt's own type and is usually narrower than int. An entry for such a member needs
    // sizeof(Boolean), since an int-sized store would run over the members after it.
    Boolean debug;
    Boolean prompt;
    // Holds the code made from the resource text, not the text itself. A sort text outside the
    // table arrives here as 0, so this value alone does not tell a rejected text from one whose
    // code is 0.
    int job_sort;
    int job_sort_2nd;
    // Filter codes come from a table of their own and must not be mixed with the sort codes above.
    // An unknown filter text is stored as 9.
    int job_filter;
    int job_refresh;
    String job_select_machine;
    String job_select_name;
    String job_select_group;
    int machine_sort;
    int machine_sort_2nd;
    int machine_refresh;
    Boolean logging;
    String logfile;
    String snapfile;
    String skelfile;
    int messageWindowMax;
    String holdhost;
    String queryhost;
    String removehost;
    String overridehost;
    String editCommand;
    String shellCommand;
    String XCluster;
    Boolean userJobPulldown;
    // Ten groups of four members start here, in the order Boolean, command, parameter, output.
    // They are separate members rather than an array, so an option number cannot index them. An
    // eleventh group would add four resources and raise APP_RESOURCE_COUNT from 200 to 204.
    Boolean userJob_Option1;
    String userJob_Option1_command;
    Boolean userJob_Option1_parameter;
    String userJob_Option1_output;
    Boolean userJob_Option2;
    String userJob_Option2_command;
    Boolean userJob_Option2_parameter;
    String userJob_Option2_output;
    Boolean userJob_Option3;
    String userJob_Option3_command;
    Boolean userJob_Option3_parameter;
    String userJob_Option3_output;
    Boolean userJob_Option4;
    String userJob_Option4_command;
    Boolean userJob_Option4_parameter;
    String userJob_Option4_output;
    Boolean userJob_Option5;
    String userJob_Option5_command;
    Boolean userJob_Option5_parameter;
    String userJob_Option5_output;
    Boolean userJob_Option6;
    String userJob_Option6_command;
    Boolean userJob_Option6_parameter;
    String userJob_Option6_output;
    Boolean userJob_Option7;
    String userJob_Option7_command;
    Boolean userJob_Option7_parameter;
    String userJob_Option7_output;
    Boolean userJob_Option8;
    String userJob_Option8_command;
    Boolean userJob_Option8_parameter;
    String userJob_Option8_output;
    Boolean userJob_Option9;
    String userJob_Option9_command;
    Boolean userJob_Option9_parameter;
    String userJob_Option9_output;
    Boolean userJob_Option10;
    String userJob_Option10_command;
    Boolean userJob_Option10_parameter;
    String userJob_Option10_output;
    Boolean userMachinePulldown;
    // The machine options repeat the four-member pattern of the job options, again ten times,
    // which makes 40 members.
    Boolean userMachine_Option1;
    String userMachine_Option1_command;
    Boolean userMachine_Option1_parameter;
    String userMachine_Option1_output;
    Boolean userMachine_Option2;
    String userMachine_Option2_command;
    Boolean userMachine_Option2_parameter;
    String userMachine_Option2_output;
    Boolean userMachine_Option3;
    String userMachine_Option3_command;
    Boolean userMachine_Option3_parameter;
    String userMachine_Option3_output;
    Boolean userMachine_Option4;
    String userMachine_Option4_command;
    Boolean userMachine_Option4_parameter;
    String userMachine_Option4_output;
    Boolean userMachine_Option5;
    String userMachine_Option5_command;
    Boolean userMachine_Option5_parameter;
    String userMachine_Option5_output;
    Boolean userMachine_Option6;
    String userMachine_Option6_command;
    Boolean userMachine_Option6_parameter;
    String userMachine_Option6_output;
    Boolean userMachine_Option7;
    String userMachine_Option7_command;
    Boolean userMachine_Option7_parameter;
    String userMachine_Option7_output;
    Boolean userMachine_Option8;
    String userMachine_Option8_command;
    Boolean userMachine_Option8_parameter;
    String userMachine_Option8_output;
    Boolean userMachine_Option9;
    String userMachine_Option9_command;
    Boolean userMachine_Option9_parameter;
    String userMachine_Option9_output;
    Boolean userMachine_Option10;
    String userMachine_Option10_command;
    Boolean userMachine_Option10_parameter;
    String userMachine_Option10_output;
    // The 27 job widths come first and their 27 labels follow in the same order, so jobid_len
    // belongs to jobid_label. A column added to one run needs its partner in the other.
    int jobid_len;
    int job_name_len;
    int job_owner_len;
    int job_stime_len;
    int job_dh_len;
    int job_dd_len;
    int job_ds_len;
    int job_stat_len;
    int job_prio_len;
    int job_class_len;
    int job_group_len;
    int job_jt_len;
    int job_host_len;
    int job_nh_len;
    int job_nw_len;
    int job_dc_len;
    int job_cc_len;
    int job_a_len;
    int job_gu_len;
    int job_is_len;
    int job_rid_len;
    int job_scheduling_cluster_len;
    int job_submitting_cluster_len;
    int job_sending_cluster_len;
    int job_requested_cluster_len;
    int job_submitting_user_len;
    int job_favored_job_len;
    String jobid_label;
    String job_name_label;
    String job_owner_label;
    String job_stime_label;
    String job_dh_label;
    String job_dd_label;
    String job_ds_label;
    String job_stat_label;
    String job_prio_label;
    String job_class_label;
    String job_group_label;
    String job_jt_label;
    String job_host_label;
    String job_nh_label;
    String job_nw_label;
    String job_dc_label;
    String job_cc_label;
    String job_a_label;
    String job_gu_label;
    String job_is_label;
    String job_rid_label;
    String job_scheduling_cluster_label;
    String job_submitting_cluster_label;
    String job_sending_cluster_label;
    String job_requested_cluster_label;
    String job_submitting_user_label;
    String job_favored_job_label;
    // Same layout for the machine pane: 20 widths, then 20 labels in matching order.
    int mach_name_len;
    int mach_cpu_len;
    int mach_schedstate_len;
    int mach_sca_len;
    int mach_inq_len;
    int mach_act_len;
    int mach_startdstate_len;
    int mach_sta_len;
    int mach_run_len;
    int mach_ldavg_len;
    int mach_idle_len;
    int mach_arch_len;
    int mach_opsys_len;
    int mach_mt_len;
    int mach_nfw_len;
    int mach_d_len;
    int mach_m_len;
    int mach_v_len;
    int mach_cm_len;
    int mach_local_cluster_len;
    String mach_name_label;
    String mach_cpu_label;
    String mach_schedstate_label;
    String mach_sca_label;
    String mach_inq_label;
    String mach_act_label;
    String mach_startdstate_label;
    String mach_sta_label;
    String mach_run_label;
    String mach_ldavg_label;
    String mach_idle_label;
    String mach_arch_label;
    String mach_opsys_label;
    String mach_mt_label;
    String mach_nfw_label;
    String mach_d_label;
    String mach_m_label;
    String mach_v_label;
    String mach_cm_label;
    String mach_local_cluster_label;
};

extern AppData app_data;
// The 200 resources, in table order.
extern XtResource resources[];
// Needed as a constant because the array is declared without a bound, so sizeof cannot give its
// length here. The sum is 25 general members, 40 for job options, 1 for userMachinePulldown, 40
// for machine options, 54 for job columns and 40 for machine columns.
enum { APP_RESOURCE_COUNT = 200 };
// The fallback resource lines, ended by a null entry.
extern String fallback_resources[];
// Xt takes a fallback list without a length and reads up to the null entry, so this constant does
// not limit what Xt reads. The null must stay last when lines are added.
enum { FALLBACK_RESOURCE_COUNT = 493 };

// The converters from String to Sort_type and Filter_type (a text outside
// their table gives 0 or 9 with a message); registered before the
// resources are read.
Boolean CvtStringToSortType(Display* d, XrmValue* args, Cardinal* nargs, XrmValue* from, XrmValue* to, XtPointer* data);
// The parameters and the Boolean result are those of Xt's XtTypeConverter, so it has to be
// registered through the calls that take this form, not the older XtAddConverter. The result is
// handed back through to, and the return value tells Xt whether the conversion worked.
Boolean CvtStringToFilterType(Display* d, XrmValue* args, Cardinal* nargs, XrmValue* from, XrmValue* to,
                              XtPointer* data);
// Xt looks for a converter at the moment it fetches a resource, so registering afterwards would
// not turn sort and filter texts already read into codes.
void register_converters();
// The code of a sort text (-1 when it has none) and of a filter text (-1
// when it has none): the converters' tables.
int sort_code_of(const char* text);
// A miss is reported differently here than by the converter: an unknown filter text gives -1 from
// this function but 9 through CvtStringToFilterType. Callers have to test for -1 before using the
// result as a code.
int filter_code_of(const char* text);

// Column widths and labels, copied from app_data by cmd_init.
extern int JobIdLen;
// These globals are variables separate from the record, so a later change to a member of app_data
// does not show here until it is copied again.
extern char* JobIdLabel;
extern int JobNameLen;
extern char* JobNameLabel;
extern int JobOwnerLen;
extern char* JobOwnerLabel;
extern int JobSTimeLen;
extern char* JobSTimeLabel;
extern int JobDhLen;
extern char* JobDhLabel;
extern int JobDdLen;
extern char* JobDdLabel;
extern int JobDsLen;
extern char* JobDsLabel;
extern int JobStatLen;
extern char* JobStatLabel;
extern int JobPrioLen;
extern char* JobPrioLabel;
extern int JobClassLen;
extern char* JobClassLabel;
extern int JobGroupLen;
extern char* JobGroupLabel;
extern int JobJtLen;
extern char* JobJtLabel;
extern int JobHostLen;
extern char* JobHostLabel;
extern int JobNhLen;
extern char* JobNhLabel;
extern int JobNwLen;
extern char* JobNwLabel;
extern int JobDcLen;
extern char* JobDcLabel;
extern int JobCcLen;
extern char* JobCcLabel;
extern int JobALen;
extern char* JobALabel;
extern int JobGuLen;
extern char* JobGuLabel;
extern int JobIsLen;
extern char* JobIsLabel;
extern int JobRidLen;
extern char* JobRidLabel;
extern int JobSchedulingClusterLen;
extern char* JobSchedulingClusterLabel;
extern int JobSubmittingClusterLen;
extern char* JobSubmittingClusterLabel;
extern int JobSendingClusterLen;
extern char* JobSendingClusterLabel;
extern int JobRequestedClusterLen;
extern char* JobRequestedClusterLabel;
extern int JobSubmittingUserLen;
extern char* JobSubmittingUserLabel;
extern int JobFavoredJobLen;
extern char* JobFavoredJobLabel;
// The machine pairs start here. Capitals in these names do not follow from the member names, as
// with MachInQLen and mach_inq_len, so the link between global and member has to be written out
// for each column.
extern int MachNameLen;
extern char* MachNameLabel;
extern int MachCpuLen;
extern char* MachCpuLabel;
extern int MachSchedStateLen;
extern char* MachSchedStateLabel;
extern int MachScaLen;
extern char* MachScaLabel;
extern int MachInQLen;
extern char* MachInQLabel;
extern int MachActLen;
extern char* MachActLabel;
extern int MachStartdStateLen;
extern char* MachStartdStateLabel;
extern int MachStaLen;
extern char* MachStaLabel;
extern int MachRunLen;
extern char* MachRunLabel;
extern int MachLdAvgLen;
extern char* MachLdAvgLabel;
extern int MachIdleLen;
extern char* MachIdleLabel;
extern int MachArchLen;
extern char* MachArchLabel;
extern int MachOpSysLen;
extern char* MachOpSysLabel;
extern int MachMtLen;
extern char* MachMtLabel;
extern int MachNfwLen;
extern char* MachNfwLabel;
extern int MachDLen;
extern char* MachDLabel;
extern int MachMLen;
extern char* MachMLabel;
extern int MachVLen;
extern char* MachVLabel;
extern int MachCmLen;
extern char* MachCmLabel;
extern int MachLocalClusterLen;
extern char* MachLocalClusterLabel;

// One column of a pane: its width and label resources and globals.
struct ColumnSetting {
    const char* widthResource;
    const char* labelResource;
    // Points at the global to be filled, so a const table entry still allows the store: *c.width =
    // app_data.*(c.widthField) for an entry c.
    int* width;
    char** label;
    // A pointer to member names a place within any AppData, and it is applied to a record only
    // when used. The type admits only int members, but two swapped widths would still compile.
    int AppData::*widthField;
    String AppData::*labelField;
};
// The job columns (the identifier column first) and the machine columns,
// in table order.
enum { JOB_COLUMN_COUNT = 27, MACHINE_COLUMN_COUNT = 20 };
// The bound is part of the declaration, so the definition must agree with it. Too few initialisers
// would leave null pointers at the end, which a loop up to JOB_COLUMN_COUNT would then follow.
extern const ColumnSetting job_columns[JOB_COLUMN_COUNT];
// A further machine column takes two members, two globals and one entry here. MACHINE_COLUMN_COUNT
// then becomes 21 and APP_RESOURCE_COUNT 202.
extern const ColumnSetting machine_columns[MACHINE_COLUMN_COUNT];

#endif
