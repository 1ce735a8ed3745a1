// The order of the job and machine lists: a primary and an optional
// secondary sort key, codes 0 to 18 shared by both lists (16: no sort),
// each list with its table of comparison routines indexed by the code.
#ifndef VORAX_GUI_XVORAX_LIST_SORT_H
#define VORAX_GUI_XVORAX_LIST_SORT_H

typedef int (*ListCompare)(const void*, const void*);

// 19 entries for the job codes 0 to 18, 18 for the machine codes 0 to 17;
// an empty entry marks a code the list does not sort by (16 holds a
// placeholder never called).
enum { JOB_COMPARE_COUNT = 19, MACHINE_COMPARE_COUNT = 18, SORT_NONE = 16 };
extern ListCompare job_compare[JOB_COMPARE_COUNT];
extern ListCompare machine_compare[MACHINE_COMPARE_COUNT];
// The dispatch ranks of the step states 0 to 23; a state beyond the table
// ranks 99.
extern const int state_order[24];
int dispatch_rank(int state);

int cmdJobNameCompare(const void* l, const void* r);
int cmdJobDateCompare(const void* l, const void* r);
int cmdJobUsageCompare(const void* l, const void* r);
int cmdJobClassCompare(const void* l, const void* r);
int cmdJobMachineCompare(const void* l, const void* r);
int cmdJobPriorityCompare(const void* l, const void* r);
int cmdJobStateCompare(const void* l, const void* r);
int cmdJobRunMachineCompare(const void* l, const void* r);
int cmdJobGroupCompare(const void* l, const void* r);
int cmdJobDispatchCompare(const void* l, const void* r);
int cmdMachineNameCompare(const void* l, const void* r);
int cmdMachinePriorityCompare(const void* l, const void* r);
int cmdMachineRunCompare(const void* l, const void* r);
int cmdMachineActiveCompare(const void* l, const void* r);
int cmdMachineStateCompare(const void* l, const void* r);
int cmdMachineLdavgCompare(const void* l, const void* r);
int cmdMachineKbdIdleCompare(const void* l, const void* r);
int cmdMachineArchCompare(const void* l, const void* r);
int cmdMachineOpsysCompare(const void* l, const void* r);
int cmdMachineQueueCompare(const void* l, const void* r);
int cmdMachineScheddCompare(const void* l, const void* r);

// Stores each code that is not -1, sorts the records and rebuilds the
// lines.
void cmdResortJobList(int primary, int secondary);
void cmdResortMachineList(int primary, int secondary);

#endif
