// The order of the job and machine lists.
#include "list_sort.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "job_list.h"
#include "machine_list.h"

// Orders the records behind the job and machine panes and rebuilds their text lines to match. Sort
// codes index a table of qsort comparison routines per list; resort applies the primary one, then
// the secondary one within groups that tie. The two cmdResort functions store the chosen codes in
// shared globals, drop the old lines, sort the record pointers in place and format them again.
// Line i must describe record i, so both arrays change together. This first table gives the
// dispatch order of step states, lowest rank first.
const int state_order[24] = {3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 8, 9, 9, 7, 6, 4, 0, 0, 0, 99};

// State 3 ranks 0 and state 0 ranks 3, so state 3 is listed first; a negative state or one of 24
// and above ranks 99, at the end.
int dispatch_rank(int state) { return state >= 0 && state < 24 ? state_order[state] : 99; }

namespace {

// qsort passes the address of an array element, and the elements are themselves pointers, hence
// the double indirection.
const QueueStep* job(const void* p) { return *static_cast<QueueStep* const*>(p); }
const StatusLine* machine(const void* p) { return *static_cast<StatusLine* const*>(p); }

// Comparing instead of subtracting avoids overflow and the loss of high bits when a long long
// difference is cut to int.
int ascending(long long l, long long r) { return l < r ? -1 : l > r ? 1 : 0; }
// A missing string counts as empty, so it sorts before any text and ties with an empty one.
int bytes(const char* l, const char* r) { return std::strcmp(l ? l : "", r ? r : ""); }
int nocase(const char* l, const char* r) { return strcasecmp(l ? l : "", r ? r : ""); }

// Fills slot 16 so that the entry is not null, which would mean an unsupported code.
int never(const void*, const void*) { return 0; }

}  // namespace

int cmdJobNameCompare(const void* l, const void* r) { return bytes(job(l)->owner, job(r)->owner); }
int cmdJobDateCompare(const void* l, const void* r) { return ascending(job(l)->q_date, job(r)->q_date); }
// The record carries no usage figure: every step compares equal.
int cmdJobUsageCompare(const void*, const void*) { return 0; }
int cmdJobClassCompare(const void* l, const void* r) { return bytes(job(l)->class_, job(r)->class_); }
int cmdJobMachineCompare(const void* l, const void* r) { return nocase(job(l)->id_host, job(r)->id_host); }
int cmdJobPriorityCompare(const void* l, const void* r)
{
    return ascending(job(l)->user_priority, job(r)->user_priority);
}
int cmdJobStateCompare(const void* l, const void* r) { return ascending(job(l)->status, job(r)->status); }
// Steps without a running host come first and tie with one another, which leaves them as one run
// for the secondary key.
int cmdJobRunMachineCompare(const void* l, const void* r)
{
    const char* a = job(l)->running_host;
    const char* b = job(r)->running_host;
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return strcasecmp(a, b);
}
int cmdJobGroupCompare(const void* l, const void* r) { return bytes(job(l)->group, job(r)->group); }
int cmdJobDispatchCompare(const void* lp, const void* rp)
{
    const QueueStep* l = job(lp);
    const QueueStep* r = job(rp);
    // Only two steps both in state 0, or both in state 19, are compared in detail; two steps
    // sharing another state tie.
    if ((l->status == 0 && r->status == 0) || (l->status == 19 && r->status == 19)) {
        const bool lf = l->step_flags & 0x04, rf = r->step_flags & 0x04;
        if (lf != rf) return lf ? -1 : 1;
        // The operands are swapped to put the higher priority first: with 50 on the left and 20 on
        // the right the result is -1.
        return ascending(r->dispatch_priority, l->dispatch_priority);
    }
    return ascending(dispatch_rank(l->status), dispatch_rank(r->status));
}

int cmdMachineNameCompare(const void* l, const void* r) { return nocase(machine(l)->machine_name, machine(r)->machine_name); }
int cmdMachinePriorityCompare(const void* l, const void* r)
{
    return ascending(machine(l)->machine_priority, machine(r)->machine_priority);
}
int cmdMachineRunCompare(const void* l, const void* r)
{
    return ascending(machine(l)->startd_running, machine(r)->startd_running);
}
int cmdMachineActiveCompare(const void* l, const void* r)
{
    return ascending(machine(l)->schedd_active, machine(r)->schedd_active);
}
int cmdMachineStateCompare(const void* l, const void* r) { return bytes(machine(l)->startd_state, machine(r)->startd_state); }
int cmdMachineLdavgCompare(const void* l, const void* r)
{
    // A NaN load is neither less nor greater, so it yields 0; these macros also raise no
    // floating-point exception for it.
    const double a = machine(l)->load_average, b = machine(r)->load_average;
    if (std::isless(a, b)) return -1;
    if (std::isgreater(a, b)) return 1;
    return 0;
}
int cmdMachineKbdIdleCompare(const void* l, const void* r)
{
    return ascending(machine(l)->keyboard_idle, machine(r)->keyboard_idle);
}
int cmdMachineArchCompare(const void* l, const void* r) { return bytes(machine(l)->arch, machine(r)->arch); }
int cmdMachineOpsysCompare(const void* l, const void* r) { return bytes(machine(l)->opsys, machine(r)->opsys); }
int cmdMachineQueueCompare(const void* l, const void* r)
{
    return ascending(machine(l)->schedd_queued, machine(r)->schedd_queued);
}
int cmdMachineScheddCompare(const void* l, const void* r) { return bytes(machine(l)->schedd_state, machine(r)->schedd_state); }

// The position is the sort code, so a routine may not be moved or removed without leaving a null
// in its place.
ListCompare job_compare[JOB_COMPARE_COUNT] = {
    cmdJobNameCompare, cmdJobDateCompare, cmdJobUsageCompare, cmdJobClassCompare, cmdJobMachineCompare,
    cmdJobPriorityCompare, nullptr, nullptr, cmdJobStateCompare, nullptr, nullptr, nullptr, nullptr,
    cmdJobRunMachineCompare, nullptr, nullptr, never, cmdJobGroupCompare, cmdJobDispatchCompare,
};

// Same codes as the job table but other gaps: 13, for example, sorts jobs by running host and is
// empty here.
ListCompare machine_compare[MACHINE_COMPARE_COUNT] = {
    cmdMachineNameCompare, nullptr, nullptr, nullptr, nullptr, cmdMachinePriorityCompare, cmdMachineRunCompare,
    cmdMachineActiveCompare, cmdMachineStateCompare, cmdMachineLdavgCompare, cmdMachineKbdIdleCompare,
    cmdMachineArchCompare, cmdMachineOpsysCompare, nullptr, cmdMachineQueueCompare, cmdMachineScheddCompare,
    never, nullptr,
};

namespace {

// The two numbers go to xvorax_dprintf as message numbers after 33, each with its default text.
struct SortTexts {
    int primarySet, secondarySet;
    const char *primary, *secondary;
};

const SortTexts kJobTexts = {180, 181, "2539-072 Unrecognized job primary sort request: %1$ld.\n",
                             "2539-073 Unrecognized job secondary sort request: %1$ld.\n"};
const SortTexts kMachineTexts = {182, 183, "2539-074 Unrecognized primary machine sort request: %1$ld.\n",
                                 "2539-075 Unrecognized secondary machine sort request: %1$ld.\n"};

// Codes outside the table and empty slots both give null, so resort has a single failure case to
// test.
ListCompare entry(ListCompare* table, int size, int code)
{
    return code >= 0 && code < size ? table[code] : nullptr;
}

// Sorts the records by the keys: the primary sort, then runs of records
// equal under it (judged against each run's first record) by the
// secondary key.
void resort(void** records, int n, ListCompare* table, int size, int primary, int secondary, const SortTexts& t)
{
    if (primary == SORT_NONE || n == 0) return;
    ListCompare p = entry(table, size, primary);
    if (!p) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, t.primarySet, t.primary, static_cast<long>(primary));
        return;
    }
    // qsort promises no order among equal records, so ties stay arbitrary unless a secondary key
    // settles them.
    std::qsort(records, static_cast<size_t>(n), sizeof(void*), p);
    if (secondary == -1 || secondary == SORT_NONE) return;
    // Looked up after the primary sort, so an unsupported secondary code still leaves the list in
    // primary order.
    ListCompare s = entry(table, size, secondary);
    if (!s) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, t.secondarySet, t.secondary, static_cast<long>(secondary));
        return;
    }
    // Records in a run already tie under this key, so sorting them by it again would change
    // nothing.
    if (secondary == primary) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "Primary = Secondary (Ignored)\n");
        return;
    }
    int start = 0, run = 1;
    for (int i = 1; i < n; i++) {
        // Primary keys A A B C C give runs at 0-1, 2 and 3-4. Each change of key closes the run
        // before it, and a run of one needs no sort.
        if (p(&records[start], &records[i]) != 0) {
            if (run > 1) std::qsort(records + start, static_cast<size_t>(run), sizeof(void*), s);
            start = i;
            run = 1;
        } else {
            run++;
        }
    }
    // The last run has no following key change to close it, so it is sorted here.
    if (run > 1) std::qsort(records + start, static_cast<size_t>(run), sizeof(void*), s);
}

// Stops at the first null entry, and nulls what it frees so that a second call does not free a
// line twice. The array itself stays for the new lines.
void free_lines(char** lines)
{
    for (int i = 0; lines && lines[i]; i++) {
        std::free(lines[i]);
        lines[i] = nullptr;
    }
}

}  // namespace

// The codes are stored even when the list is empty, so they apply to the next sort. An argument of
// -1 keeps the stored code, which means this call cannot set a code to -1.
void cmdResortJobList(int primary, int secondary)
{
    if (primary != -1) JobSortParametersPrimary = primary;
    if (secondary != -1) JobSortParametersSecondary = secondary;
    free_lines(cmd_ProcStrings);
    if (cmd_Nprocs == 0) return;
    resort(reinterpret_cast<void**>(cmd_ProcList), cmd_Nprocs, job_compare, JOB_COMPARE_COUNT,
           JobSortParametersPrimary, JobSortParametersSecondary, kJobTexts);
    // format_proc_gui returns one static buffer, so each line must be copied before the next call
    // overwrites it.
    for (int i = 0; i < cmd_Nprocs; i++) cmd_ProcStrings[i] = xl_strdup(format_proc_gui(cmd_ProcList[i]));
}

// Follows the same steps as the job version, on the machine globals; the old lines go before the
// sort because they would no longer match the records.
void cmdResortMachineList(int primary, int secondary)
{
    if (primary != -1) MachineSortParametersPrimary = primary;
    if (secondary != -1) MachineSortParametersSecondary = secondary;
    free_lines(cmd_StatusStrings);
    if (cmd_Nmachines == 0) return;
    resort(reinterpret_cast<void**>(cmd_StatusList), cmd_Nmachines, machine_compare, MACHINE_COMPARE_COUNT,
           MachineSortParametersPrimary, MachineSortParametersSecondary, kMachineTexts);
    for (int i = 0; i < cmd_Nmachines; i++) cmd_StatusStrings[i] = xl_strdup(format_status_gui(cmd_StatusList[i]));
}
