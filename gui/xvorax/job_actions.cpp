// The job pane's actions.
#include "job_actions.h"

#include <Xm/SelectioB.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_data.h"
#include "builder_fields.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "dialogs.h"
#include "job_list.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/shell_quote.h"
#include "list_sort.h"
#include "main_window.h"
#include "query_filters.h"
#include "senders.h"

// The kind JobSelect saves before it switches JobSelectionParameters, so that restore_kind can
// bring it back. The code groups the kinds by what they filter on: 0 to 2 user, 3 to 5 machine, 6
// job identifier, 10 to 12 group; the others take no value.
int oldJobSelectionParameters = 9;
// Set by JobOrderUser and read by cmdJobOrderUser once the prompt is answered: 0 favours the users
// typed, any other value removes the favour.
int JobOrderUserSelection = 0;

namespace {

// Cleared before the start-up filter is worked out, so the resources in app_data are applied by
// the first JobRefresh alone and later selections are not overwritten.
int first_refresh = 1;

void refresh_cb(XtPointer, XtIntervalId*) { JobRefresh(); }

// Redraws the rows from cmd_ProcStrings and cmd_Nprocs, which must already be up to date. It does
// nothing while the list widget does not exist.
void show_jobs()
{
    if (!job_status) return;
    tkListRefresh(job_status, cmd_ProcStrings, cmd_Nprocs);
    tkHeaderReset(job_header);
}

void no_jobs() { xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 125, "2539-009 No jobs are selected.\n"); }

// The selection read afresh; false (after 2539-009) when it is empty.
bool selected_jobs()
{
    // The read also updates the current selection, which the callers then keep or send, so this is
    // more than a test.
    if (read_job_selection() > 0) return true;
    no_jobs();
    return false;
}

// Takes a duplicate and frees the previous text. The old text goes first, so value must not point
// into the string that global holds.
void replace(char*& global, const char* value)
{
    std::free(global);
    global = value ? xl_strdup(value) : nullptr;
}

long number_of(XtPointer p) { return reinterpret_cast<long>(p); }

// A question of the prompt resource: asked when it is on (Yes runs the
// action on the selection read now), else the action runs at once.
void confirm(const char* name, const char* title, const char* question, XtCallbackProc yes)
{
    // With questions off, the action still gets a kept selection, so it runs the same code as
    // after a Yes. After a No the kept selection is deleted by the second callback; after a Yes
    // the action receives it.
    if (!Prompt) {
        yes(nullptr, keep_job_selection(), nullptr);
        return;
    }
    tkQuestionDialogue(main_window, name, title, question, yes, keep_job_selection(),
                       [](Widget, XtPointer kept, XtPointer) { delete static_cast<JobSelection*>(kept); }, nullptr);
}

// The data of a question that carries a code as well as the selection.
struct CodedQuestion {
    // One heap object per question. Each answer deletes it, and the kept selection goes either to
    // use_job_selection or to delete.
    int code;
    JobSelection* kept;
};

void confirm_coded(const char* title, const char* question, int code, void (*act)(int))
{
    // The lambdas below must capture nothing to convert to XtCallbackProc, so they reach the
    // action through this static rather than through act.
    static void (*action)(int) = nullptr;
    action = act;
    CodedQuestion* q = new CodedQuestion{code, keep_job_selection()};
    if (!Prompt) {
        // The action receives only the code, so the kept selection has to be made current before
        // it runs.
        use_job_selection(q->kept);
        act(code);
        delete q;
        return;
    }
    tkQuestionDialogue(
        main_window, "verify", title, question,
        [](Widget, XtPointer data, XtPointer) {
            CodedQuestion* q = static_cast<CodedQuestion*>(data);
            use_job_selection(q->kept);
            if (action) action(q->code);
            delete q;
        },
        q,
        [](Widget, XtPointer data, XtPointer) {
            CodedQuestion* q = static_cast<CodedQuestion*>(data);
            // The selection is reached through q, so it must be deleted before q itself.
            delete q->kept;
            delete q;
        },
        q);
}

// The names the sort keys have in the debug lines and the texts of the
// Show Sort Parameters lines.
struct SortShown {
    // The two numbers are message numbers in catalogue set 33, each followed by its default text,
    // so a number and its text must be changed together.
    int code;
    const char* key;
    int primaryNumber;
    const char* primary;
    int secondaryNumber;
    const char* secondary;
};

// The codes have gaps, so a row's position is not its code: code 13 sits at index 8. Rows are
// therefore found by searching, and a new sort key needs a row here to be shown by name.
const SortShown kJobSorts[] = {
    {-1, "none", 23, "Job Sort - Primary:  none\n", 35, "Job Sort - Secondary:  none\n"},
    {0, "job owner", 13, "Job Sort - Primary:  job owner\n", 25, "Job Sort - Secondary:  job owner\n"},
    {1, "submission time", 14, "Job Sort - Primary:  submission time\n", 26, "Job Sort - Secondary:  submission time\n"},
    {2, "usage", 15, "Job Sort - Primary:  usage\n", 27, "Job Sort - Secondary:  usage\n"},
    {3, "class", 17, "Job Sort - Primary:  class\n", 29, "Job Sort - Secondary:  class\n"},
    {4, "submitting machine", 19, "Job Sort - Primary:  submitting machine\n", 31,
     "Job Sort - Secondary:  submitting machine\n"},
    {5, "priority", 16, "Job Sort - Primary:  priority\n", 28, "Job Sort - Secondary:  priority\n"},
    {8, "state", 20, "Job Sort - Primary:  state\n", 32, "Job Sort - Secondary:  state\n"},
    {13, "running machine", 21, "Job Sort - Primary:  running machine\n", 33,
     "Job Sort - Secondary:  running machine\n"},
    {16, "no sort", 12, "Job Sort - no sort\n", 36, "Job Sort - Secondary:  no sort\n"},
    {17, "group", 18, "Job Sort - Primary:  group\n", 30, "Job Sort - Secondary:  group\n"},
    {18, "dispatch order", 22, "Job Sort - Primary:  dispatch order\n", 34, "Job Sort - Secondary:  dispatch order\n"},
};

// Returns null for a code without a row, such as 7; callers must test for it and print their own
// unknown text.
const SortShown* job_sort_shown(int code)
{
    for (const SortShown& s : kJobSorts)
        if (s.code == code) return &s;
    return nullptr;
}

// Undoes the switch made by JobSelect when a value is refused or the prompt is abandoned. It
// changes the kind alone, not the stored filter texts or the list.
void restore_kind() { JobSelectionParameters = oldJobSelectionParameters; }

// A user, machine or group value: refused when empty or when a regular
// expression does not compile; otherwise the new filter when the query
// parameters accept it.
void filter_value(char* value, char*& store, int emptyNumber, const char* emptyText)
{
    if (!value || !*value) {
        restore_kind();
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, emptyNumber, emptyText);
        return;
    }
    // Only a value that starts with an opening parenthesis is treated as a regular expression and
    // checked; a plain name goes straight to the query parameters.
    if (value[0] == '(' && regcheck(value) != 0) {
        restore_kind();
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 130, "2539-014 The selection parameter was not changed.\n");
        return;
    }
    // The parse comes before the store, so a refused value leaves the previous text in place, and
    // that text is what the next prompt starts with.
    if (cmdParseQueryParms(value)) {
        replace(store, value);
        JobRefresh();
    } else {
        restore_kind();
    }
}

// The reservations offered by Bind and the full identifier of each choice
// (the choices are shortened for the list).
std::vector<std::string> bind_full_ids;
// The jobs as they were selected when the chooser opened. They are held here because the chooser's
// callback is given no client data, and the selection in the list may change before the user
// answers.
JobSelection* bind_selection = nullptr;
JobSelection* move_selection = nullptr;

// Turns the chosen item into plain text. The result is never null, being empty when there is no
// value, and the caller releases it with free.
char* selection_value(XtPointer call)
{
    XmSelectionBoxCallbackStruct* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (!cb || !cb->value) return xl_strdup("");
    char* t = static_cast<char*>(
        XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    // XmStringUnparse returns toolkit memory that must go to XtFree, so the text is duplicated
    // first and callers need only one way to release it.
    char* copy = xl_strdup(t ? t : "");
    XtFree(t);
    return copy;
}

}  // namespace

// Xt timeouts fire once, so each call adds exactly one later JobRefresh after ms milliseconds and
// nothing repeats by itself.
void schedule_job_refresh(int ms) { XtAppAddTimeOut(AppContext, static_cast<unsigned long>(ms), refresh_cb, nullptr); }

void JobRefresh(Widget, XtPointer, XtPointer)
{
    // First call only: the start-up filter is built from the resources. Placeholder values such as
    // "yourname" and missing ones are replaced by the user's own name, host or default group.
    if (first_refresh) {
        first_refresh = 0;
        const char* name = app_data.job_select_name;
        replace(JobUserSelectionString, !name || std::strcmp(name, "yourname") == 0 ? MyUserName : name);
        const char* machine = app_data.job_select_machine;
        replace(JobHostSelectionString, !machine || std::strcmp(machine, "yourmachine") == 0 ? OfficialHostname : machine);
        const char* group = app_data.job_select_group;
        if (!group || std::strcmp(group, "yourgroup") == 0) {
            std::free(JobGroupSelectionString);
            // The group default is already an allocated string of our own, so it is stored
            // directly; going through replace would duplicate it and lose the original.
            JobGroupSelectionString = cmdGetGroupDefault(MyUserName);
        } else {
            replace(JobGroupSelectionString, group);
        }
        JobSelectionParameters = oldJobSelectionParameters = app_data.job_filter;
        // Keeps the configured kind, because the branch for 6 below changes the global while the
        // later tests still need the original number.
        const int k = JobSelectionParameters;
        const char* value = nullptr;
        std::string fallback;
        // Picks the text that belongs to the kind, plus a fallback if that text is empty. Kind 4,
        // for example, uses the machine text and falls back to OfficialHostname.
        if (k >= 0 && k <= 2) {
            value = JobUserSelectionString;
            fallback = MyUserName;
        } else if (k >= 3 && k <= 5) {
            value = JobHostSelectionString;
            fallback = OfficialHostname;
        } else if (k >= 10 && k <= 12) {
            value = JobGroupSelectionString;
            char* g = cmdGetGroupDefault(MyUserName);
            fallback = g ? g : "";
            std::free(g);
        }
        // Selecting by job identifier has no start-up value, so kind 6 becomes 9. Since k is still
        // 6, the query parameters are then parsed with no value.
        if (k == 6) JobSelectionParameters = oldJobSelectionParameters = 9;
        if ((k >= 0 && k <= 5) || (k >= 10 && k <= 12)) {
            // A filter that is not accepted ends this refresh before any jobs are fetched or
            // drawn.
            if (!cmdParseQueryParms(value && *value ? value : fallback.c_str())) return;
        } else {
            cmdParseQueryParms(nullptr);
        }
    }
    // The fetch has to come first, since show_jobs only draws the rows already held.
    cmdJobList();
    show_jobs();
}

void JobSelect(Widget, XtPointer kind, XtPointer)
{
    // Must be saved before the new kind is stored; otherwise a refused value would restore the
    // very kind that failed.
    oldJobSelectionParameters = JobSelectionParameters;
    JobSelectionParameters = static_cast<int>(number_of(kind));
    const int k = JobSelectionParameters;
    XtPointer reset = reinterpret_cast<XtPointer>(1L);
    // Kinds that need a value only open a prompt here; the filtering and refresh happen in the
    // matching callback. The rest are parsed without a value and refresh at once.
    if (k >= 0 && k <= 2)
        tkPrompt(main_window, 74, JobUserSelectionString, JobUserSelectCb, nullptr, reset,
                 title_text(52, "Select by User"), 86);
    else if (k >= 3 && k <= 5)
        tkPrompt(main_window, 75, JobHostSelectionString, JobHostSelectCb, nullptr, reset,
                 title_text(53, "Select by Machine"), 87);
    else if (k == 6)
        tkPrompt(main_window, 76, JobSelectionString, JobSelectCb, nullptr, reset, title_text(55, "By Job ID"), 88);
    else if (k >= 10 && k <= 12)
        tkPrompt(main_window, 173, JobGroupSelectionString, JobGroupSelectCb, nullptr, reset,
                 title_text(54, "Select by Group"), 174);
    else if (cmdParseQueryParms(nullptr))
        JobRefresh();
}

void JobUserSelectCb(char* value, int)
{
    filter_value(value, JobUserSelectionString, 131, "2539-015 No user specified. No selection performed.\n");
}

void JobHostSelectCb(char* value, int)
{
    filter_value(value, JobHostSelectionString, 129, "2539-013 No host specified. No selection performed.\n");
}

void JobGroupSelectCb(char* value, int)
{
    filter_value(value, JobGroupSelectionString, 132, "2539-016 No group specified. No selection performed.\n");
}

// Differs from filter_value in having no regular expression check and in reporting a refused
// identifier in a message box rather than leaving just the restored kind.
void JobSelectCb(char* value, int)
{
    if (!value || !*value) {
        restore_kind();
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 133, "2539-017 No job specified. No selection performed.\n");
        return;
    }
    if (cmdParseQueryParms(value)) {
        replace(JobSelectionString, value);
        JobRefresh();
        return;
    }
    restore_kind();
    char text[2048];
    // The catalogue text is used as the format, so any translation must keep the single string
    // argument. An overlong identifier is cut at the buffer size.
    std::snprintf(text, sizeof text,
                  title_text(175, "The selection is not changed. %1$s is not a valid job identifier."), value);
    tkInformationDialogue(main_window, "select_by_jobid", title_text(176, "Select by Job ID"), text, nullptr, nullptr,
                          6);
}

void JobResetSelect(Widget, XtPointer, XtPointer) { restore_kind(); }

void JobShowQueryParms(Widget, XtPointer, XtPointer) { cmdShowQueryParms(); }

namespace {

// The parameter which is a printf format that must take exactly one int.
void sort_changed(const char* which, int code)
{
    xvorax_dprintf(XD_FULLDEBUG, 0, which, code);
    const SortShown* s = job_sort_shown(code);
    xvorax_dprintf(XD_FULLDEBUG, 0, "Job sort key: %s\n", s ? s->key : "unknown");
}

}  // namespace

void JobSort(int code)
{
    // Choosing the key already in force costs nothing: no resort, no fetch and no redraw.
    if (code == JobSortParametersPrimary) return;
    JobSortParametersPrimary = code;
    sort_changed("JobSort by (%d)\n", code);
    cmdResortJobList(code, JobSortParametersSecondary);
    // No sort (16) and dispatch order (18) also fetch the list again; for the other keys,
    // resorting the rows already held is enough.
    if (code == 16 || code == 18) cmdJobList();
    show_jobs();
}

void JobSort2(int code)
{
    if (code == JobSortParametersSecondary) return;
    JobSortParametersSecondary = code;
    sort_changed("Secondary JobSort by (%d)\n", code);
    cmdResortJobList(JobSortParametersPrimary, code);
    // Unlike in JobSort, a secondary key of 16 does not cause a new fetch; only dispatch order
    // does.
    if (code == 18) cmdJobList();
    show_jobs();
}

void JobShowSort(Widget, XtPointer, XtPointer)
{
    const SortShown* p = job_sort_shown(JobSortParametersPrimary);
    if (p) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, p->primaryNumber, p->primary);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 24, "Job Sort - Primary:  unknown %1$ld\n",
                       static_cast<long>(JobSortParametersPrimary));
    const SortShown* s = job_sort_shown(JobSortParametersSecondary);
    if (s) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, s->secondaryNumber, s->secondary);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 37, "Job Sort - Secondary:  unknown %d\n",
                       JobSortParametersSecondary);
}

void JobLineSelect(Widget, XtPointer which, XtPointer)
{
    if (!job_status) return;
    // Zero selects every row and any other value clears the selection.
    if (number_of(which) == 0) tkListSelectAll(job_status);
    else tkListDeselectAll(job_status);
}

void JobCancel(Widget, XtPointer, XtPointer)
{
    // Stops with 2539-009 when nothing is selected, so neither the question nor the command is
    // reached with an empty selection.
    if (!selected_jobs()) return;
    confirm("verify", title_text(66, "Cancel Job"), title_text(7, "Cancel selected jobs. Are you sure?"),
            jobReallyCancel);
}

void jobReallyCancel(Widget, XtPointer kept, XtPointer)
{
    // cmdSendJobCommand is not passed a selection, so the kept one must be made current first. The
    // command then concerns the jobs the question was asked about, not those highlighted since.
    use_job_selection(static_cast<JobSelection*>(kept));
    cmdSendJobCommand("kwcancel ", 1, 1, 0, JOB_ACCESS_OWNER_OR_CLASS_GROUP_ADMIN);
    schedule_job_refresh(1000);
}

void JobPriority(Widget, XtPointer, XtPointer)
{
    if (!selected_jobs()) return;
    confirm("verify", title_text(65, "Actions"), title_text(6, "Change priority on selected jobs?"),
            jobReallySetPriority);
}

void jobReallySetPriority(Widget, XtPointer kept, XtPointer)
{
    use_job_selection(static_cast<JobSelection*>(kept));
    // Second stage of a priority change: the confirmed jobs are current by now, and
    // JobPrioSelectCb gets only the typed text.
    tkPrompt(main_window, 73, nullptr, JobPrioSelectCb, tkDgto, reinterpret_cast<XtPointer>(1L),
             title_text(51, "Priority"), 85);
}

// Builds the start of the command; the caller frees it. A leading sign means a relative change, so
// "+5" follows "kwprio " while "50" follows "kwprio -p ". A null value is treated as empty and
// takes the second form.
char* job_priority_command(const char* value)
{
    const char* v = value ? value : "";
    std::string line = (v[0] == '+' || v[0] == '-') ? "kwprio " : "kwprio -p ";
    return xl_strdup((line + shell_quote(v)).c_str());
}

void JobPrioSelectCb(char* value, int)
{
    char* command = job_priority_command(value);
    cmdSendJobCommand(command, 1, 1, 0, JOB_ACCESS_OWNER);
    std::free(command);
    schedule_job_refresh(1000);
}

// Kind 1 is a system hold, 2 a release, and any other value a user hold. JobHold words its
// question by the same rule, so the two must stay in step.
const char* job_hold_prefix(int kind)
{
    switch (kind) {
    case 1: return "kwhold -s";
    case 2: return "kwhold -r";
    default: return "kwhold ";
    }
}

void JobHold(Widget, XtPointer kind, XtPointer)
{
    if (!selected_jobs()) return;
    const int k = static_cast<int>(number_of(kind));
    const char* question = k == 1   ? title_text(9, "Place selected jobs in System HOLD.  Are you sure?")
                           : k == 2 ? title_text(10, "Release selected jobs from HOLD.  Are you sure?")
                                    : title_text(8, "Place selected jobs in HOLD.  Are you sure?");
    confirm_coded(title_text(67, "Hold"), question, k, jobReallyHold);
}

void jobReallyHold(int kind)
{
    // A system hold needs administrator access, whereas a user hold or a release is also open to
    // the job's owner or a class group administrator.
    cmdSendJobCommand(job_hold_prefix(kind), 1, 1, 0,
                      kind == 1 ? JOB_ACCESS_ADMIN : JOB_ACCESS_OWNER_OR_CLASS_GROUP_ADMIN);
    schedule_job_refresh(1000);
}

// Maps a menu code to its command, or to null for a code it does not know. JobModify has a
// matching switch for the questions, so a new code must be added to both.
const char* job_modify_prefix(int code)
{
    switch (code) {
    case 1: return "kwpreempt ";
    case 2: return "kwpreempt -r";
    // kwmodify has no "-x": the preemption control is its "-p" under
    // every scheduler.
    case 3:
    case 5: return "kwmodify -p nopreempt";
    case 4:
    case 6: return "kwmodify -p preempt";
    case 10: return "kwpreempt -m su";
    case 11: return "kwpreempt -m vc";
    case 12: return "kwpreempt -m rm";
    case 13: return "kwpreempt -m sh";
    case 14: return "kwpreempt -m uh";
    default: return nullptr;
    }
}

void JobModify(Widget, XtPointer codep, XtPointer)
{
    if (!selected_jobs()) return;
    const int code = static_cast<int>(number_of(codep));
    // The questions for codes 3 to 6 speak of a single job, so with questions on, three selected
    // steps end here with 2539-199. The kwpreempt codes accept several.
    if (Prompt && code >= 3 && code <= 6 && job_selection.steps.size() != 1) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 286,
                       "2539-199 More than one job is selected.  Select only one and rerun the command.\n");
        return;
    }
    const char* question = nullptr;
    switch (code) {
    case 1: question = title_text(118, "Preempt selected jobs.  Are you sure?"); break;
    case 2: question = title_text(119, "Resume selected preempted jobs.  Are you sure?"); break;
    case 3:
    case 5: question = title_text(120, "Prevent preemption of selected job.  Are you sure?"); break;
    case 4:
    case 6: question = title_text(131, "Undo prevent preemption of selected job.  Are you sure?"); break;
    case 10: question = title_text(135, "Preempt selected jobs using suspend.  Are you sure?"); break;
    case 11: question = title_text(136, "Preempt selected jobs using vacate.  Are you sure?"); break;
    case 12: question = title_text(137, "Preempt selected jobs using remove.  Are you sure?"); break;
    case 13: question = title_text(138, "Preempt selected jobs using system hold.  Are you sure?"); break;
    case 14: question = title_text(139, "Preempt selected jobs using user hold.  Are you sure?"); break;
    default: return;
    }
    confirm_coded(title_text(125, "Control Preemption"), question, code, jobReallyModify);
}

void jobReallyModify(int code)
{
    const char* prefix = job_modify_prefix(code);
    if (!prefix) return;
    // Codes 3 to 6 are the kwmodify forms; the kwpreempt forms, which include 1, 2 and 10 to 14,
    // go through the one-by-one sender.
    if (code >= 3 && code <= 6) cmdSendJobCommand(prefix, 1, 1, 0, JOB_ACCESS_ADMIN);
    else cmdSendJob1by1Command(prefix, 1, 1, 0, JOB_ACCESS_ADMIN);
    schedule_job_refresh(1000);
}

void JobCkpt(Widget, XtPointer, XtPointer)
{
    // No command is sent in either case: a selection gets the message that checkpointing is not
    // supported, and an empty one gets 2539-009. The refresh is scheduled both ways.
    if (read_job_selection() > 0)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 1, 79,
                       "%1$s: 2512-049 Version %2$s of Vorlane for Linux does not support %3$s.\n", MyName,
                       kw_command_version().release, "checkpointing jobs");
    else
        no_jobs();
    schedule_job_refresh(7000);
}

// Returns the shortened identifiers for the chooser and fills bind_full_ids alongside. The count
// stays -1 when the query fails or finds nothing, and is 0 or more when a chooser may open, so
// callers must test the count and not the pointer.
char** bind_choices(int* count)
{
    *count = -1;
    // Entries from an earlier chooser must go, or JobBindCb could match a reservation that is no
    // longer offered.
    bind_full_ids.clear();
    KwQuery* q = kw_query(KW_QUERY_RESERVATIONS);
    if (!q) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 307, "2539-124 Error receiving reservation data.\n");
        xvorax_dprintf(XD_FULLDEBUG, 0, "kw_query(RESERVATIONS) did not return an object.\n ");
        return nullptr;
    }
    char** choices = nullptr;
    int rc = kw_set_request(q, 1, nullptr, 0);
    int n = 0, err = 0;
    Element* obj = nullptr;
    if (rc == -1) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 307, "2539-124 Error receiving reservation data.\n");
        xvorax_dprintf(XD_FULLDEBUG, 0, "kw_set_request for RESERVATIONS error is %1$ld.\n", static_cast<long>(rc));
    } else {
        obj = kw_get_objs(q, 2, nullptr, &n, &err);
        // An error of -6 is not reported as a failure; it is handled below like an empty result.
        if (err != 0 && err != -6) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 307, "2539-124 Error receiving reservation data.\n");
            xvorax_dprintf(XD_FULLDEBUG, 0, "kw_get_objs error is %1$ld.\n", static_cast<long>(err));
        } else if (err == -6 || !obj || n == 0) {
            xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 308, "There are no reservations to bind jobs to.\n");
        } else {
            *count = 0;
            for (; obj; obj = kw_next_obj(q)) {
                int state = 0;
                // A reservation whose status or identifier cannot be read is logged and skipped,
                // so the others are still offered.
                if (kw_get_data(obj, KW_RES_STATUS, &state) != 0) {
                    xvorax_dprintf(XD_FULLDEBUG, 0, "JobBind: rc = %ld trying to get reservation status.\n", -1L);
                    continue;
                }
                // Cancelled and complete reservations are left out, which is how the count can end
                // at 0 although objects were returned.
                if (state == 4 || state == 5) continue;
                char* id = nullptr;
                if (kw_get_data(obj, KW_RES_ID, &id) != 0 || !id) {
                    xvorax_dprintf(XD_FULLDEBUG, 0, "JobBind: rc = %ld trying to get reservation ID.\n", -1L);
                    continue;
                }
                // The full identifier must be copied before the next line, which shortens id in
                // place.
                bind_full_ids.push_back(id);
                xl_trunc_reservation_id(id, 24);
                add_string(&choices, id);
                (*count)++;
            }
        }
    }
    // Reached after success and after a failed request alike, so the query is released on every
    // path once it exists.
    kw_free_objs(q);
    kw_deallocate(q);
    return choices;
}

void JobBind(Widget, XtPointer, XtPointer)
{
    if (!selected_jobs()) return;
    int count = 0;
    char** choices = bind_choices(&count);
    // A query that failed, or found no reservation, opens no chooser; one
    // whose reservations are all cancelled or complete opens it empty.
    if (count < 0) return;
    // Discards the jobs kept for an earlier chooser that never led to a bind; deleting null is
    // harmless.
    delete bind_selection;
    bind_selection = keep_job_selection();
    // JobBindCb serves both as the OK and as the no-match handler, so typed text that is not an
    // item still reaches its own lookup, which also knows the full identifiers.
    tkCreateChoicesBox(main_window, title_text(133, "Select a Reservation ID"), "Res_ID_selection",
                       title_text(134, "Bind to Reservation"), count, choices, JobBindCb, JobBindCb, 258, 1, nullptr,
                       0, nullptr);
    free_strings(choices);
}

void JobBindCb(Widget, XtPointer, XtPointer call)
{
    char* value = selection_value(call);
    std::string full;
    // Each full identifier is shortened exactly as in bind_choices, to the same 24, and the value
    // may equal either form. The work is done on a local copy because the shortening changes its
    // argument.
    for (const std::string& id : bind_full_ids) {
        char shown[512];
        std::snprintf(shown, sizeof shown, "%s", id.c_str());
        xl_trunc_reservation_id(shown, 24);
        if (std::strcmp(shown, value) == 0 || id == value) {
            full = id;
            break;
        }
    }
    std::free(value);
    // Returns with bind_selection untouched, so the kept jobs are still there for another attempt.
    if (full.empty()) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 305,
                       "2539-122 The value entered does not match an existing reservation ID.\n");
        return;
    }
    JobSelection* kept = bind_selection;
    // Cleared before the pointer is handed on, so that the next JobBind does not delete a
    // selection it no longer holds.
    bind_selection = nullptr;
    use_job_selection(kept);
    std::string prefix = "kwbind -R " + shell_quote(full);
    cmdSendJobCommand(prefix.c_str(), 1, 1, 0, JOB_ACCESS_OWNER);
    schedule_job_refresh(1000);
}

void JobUnBind(Widget, XtPointer, XtPointer)
{
    // Unbinding needs no reservation and asks no question, even with Prompt on: the command goes
    // out at once for the jobs just read.
    if (!selected_jobs()) return;
    cmdSendJobCommand("kwbind -r ", 1, 1, 0, JOB_ACCESS_OWNER);
    schedule_job_refresh(1000);
}

void JobMove(Widget, XtPointer, XtPointer)
{
    if (!selected_jobs()) return;
    if (config_info.cluster_count == 1) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 315, "Only one cluster is configured.\n");
        return;
    }
    char** choices = nullptr;
    int count = 0;
    for (int i = 0; i < config_info.cluster_count; i++) {
        const char* c = config_info.cluster_names[i];
        // The local cluster is no target for a move and is left out, ignoring case. With EAST,
        // west and north configured and "east" local, the chooser offers west and north and the
        // count is 2.
        if (!c || (config_info.local_cluster && strcasecmp(c, config_info.local_cluster) == 0)) continue;
        // The list gets a duplicate because it is released by free_strings below, while the
        // configured name belongs to config_info.
        add_string(&choices, xl_strdup(c));
        count++;
    }
    delete move_selection;
    move_selection = keep_job_selection();
    tkCreateChoicesBox(main_window, title_text(145, "Select Target Cluster"), "cluster_select",
                       title_text(144, "Move Job to Another Cluster"), count, choices, JobMoveCb, nullptr, 267, 0,
                       nullptr, 0, nullptr);
    free_strings(choices);
}

void JobMoveCb(Widget, XtPointer, XtPointer call)
{
    char* cluster = selection_value(call);
    JobSelection* kept = move_selection;
    move_selection = nullptr;
    use_job_selection(kept);
    // The cluster name is quoted as one shell word, and the text ends in "-j " so that the job
    // identifier can follow it.
    std::string prefix = "kwmovejob -C " + shell_quote(cluster) + " -j ";
    std::free(cluster);
    cmdSendJob1by1(prefix.c_str(), 1, 1, 0, JOB_ACCESS_ADMIN);
    schedule_job_refresh(1000);
}

void JobOrderUser(Widget, XtPointer kind, XtPointer)
{
    if (!Is_Administrator) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 136, "2539-020 Only the Vorlane administrator may order users\n");
        return;
    }
    // The prompt's handler receives only the text and a reason code, so the choice between
    // favouring and removing is left in this global.
    JobOrderUserSelection = static_cast<int>(number_of(kind));
    tkPrompt(main_window, 77, nullptr, JobOrderUserCb, nullptr, nullptr, title_text(56, "Order by User"), 89);
}

void JobOrderUserCb(char* value, int)
{
    if (!value || !*value) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 135, "No user specified.  Order user not performed\n");
        return;
    }
    cmdJobOrderUser(value);
    schedule_job_refresh(1000);
}

void cmdJobOrderUser(const char* users)
{
    // Checks again rather than relying on JobOrderUser, since this function can be called
    // directly.
    if (!Is_Administrator) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 166,
                       "2539-057 Only the Vorlane administrator may order users.\n");
        return;
    }
    if (JobOrderUserSelection == 0)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 95, "Favoring users: %s\n", users);
    else
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 96, "Removing favor from users: %s\n", users);
    std::string prefix = JobOrderUserSelection == 0 ? "kwfavoruser -q " : "kwfavoruser -q -u ";
    std::string list = users;
    size_t at = 0;
    bool first = true;
    // Splits the text at blanks and tabs and quotes each word separately, so every user stays an
    // argument of its own. For "ann  bob" the first pass takes positions 0 to 2, the second starts
    // at 5 and runs to the end.
    while (at < list.size()) {
        size_t b = list.find_first_not_of(" \t", at);
        // Only trailing blanks are left, so there is no further word.
        if (b == std::string::npos) break;
        size_t e = list.find_first_of(" \t", b);
        std::string word = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
        prefix += (first ? "" : " ") + shell_quote(word);
        first = false;
        at = e == std::string::npos ? list.size() : e;
    }
    cmdSendJobCommand(prefix.c_str(), 0, 0, 0, JOB_ACCESS_ADMIN);
}

void JobOrderProc(Widget, XtPointer kind, XtPointer)
{
    // The count is not checked here: an empty selection makes cmdJobOrderProc return without a
    // message, and the refresh is still scheduled.
    read_job_selection();
    cmdJobOrderProc(static_cast<int>(number_of(kind)));
    schedule_job_refresh(1000);
}

void cmdJobOrderProc(int kind)
{
    if (job_selection.steps.empty()) return;
    if (!Is_Administrator) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 164,
                       "2539 -054 Only the Vorlane administrator may order jobs.\n");
        return;
    }
    if (kind == 0) xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 92, "Favoring jobs:\n");
    else xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 93, "Removing favor from jobs:\n");
    cmdSendJobCommand(kind == 0 ? "kwfavorjob -q " : "kwfavorjob -q -u ", 1, 1, 0, JOB_ACCESS_ADMIN);
    // Lists the jobs under the heading printed above. A step without a host name prints an empty
    // one, because a null must not be passed for a string argument.
    for (const QueueStep* s : job_selection.steps)
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 94, "   Job %1$s.%2$ld.%3$ld\n", s->id_host ? s->id_host : "",
                       static_cast<long>(s->cluster), static_cast<long>(s->proc));
}

void UserJobDefined(Widget, XtPointer n, XtPointer)
{
    // Pointers to members let one piece of code read any of the ten resource groups, each made of
    // a command, a parameter flag and an output setting.
    struct Option {
        String AppData::*command;
        Boolean AppData::*parameter;
        String AppData::*output;
    };
    static const Option kOptions[] = {
        {&AppData::userJob_Option1_command, &AppData::userJob_Option1_parameter, &AppData::userJob_Option1_output},
        {&AppData::userJob_Option2_command, &AppData::userJob_Option2_parameter, &AppData::userJob_Option2_output},
        {&AppData::userJob_Option3_command, &AppData::userJob_Option3_parameter, &AppData::userJob_Option3_output},
        {&AppData::userJob_Option4_command, &AppData::userJob_Option4_parameter, &AppData::userJob_Option4_output},
        {&AppData::userJob_Option5_command, &AppData::userJob_Option5_parameter, &AppData::userJob_Option5_output},
        {&AppData::userJob_Option6_command, &AppData::userJob_Option6_parameter, &AppData::userJob_Option6_output},
        {&AppData::userJob_Option7_command, &AppData::userJob_Option7_parameter, &AppData::userJob_Option7_output},
        {&AppData::userJob_Option8_command, &AppData::userJob_Option8_parameter, &AppData::userJob_Option8_output},
        {&AppData::userJob_Option9_command, &AppData::userJob_Option9_parameter, &AppData::userJob_Option9_output},
        {&AppData::userJob_Option10_command, &AppData::userJob_Option10_parameter,
         &AppData::userJob_Option10_output},
    };
    const long i = number_of(n);
    // The menu numbers count from 1 and the table from 0, so option 3 uses entry 2; numbers
    // outside 1 to 10 are ignored.
    if (i < 1 || i > 10) return;
    const Option& o = kOptions[i - 1];
    // Held in a named string so that the character pointer passed on the next line stays valid
    // during the call.
    std::string redirection = output_redirection(app_data.*o.output);
    cmdUserJobCommand(app_data.*o.command, app_data.*o.parameter, redirection.c_str());
}
