/*
 * Gives the reservation commands a common start, common readers for option words and common error
 * texts. The program's frame and its usage and help tables are kept in file-level pointers, so
 * set_reservation_texts has to run before anything that can print the usage. Faults in an option's
 * form go through reservation_usage1, which prints the usage and ends with status 1, while the
 * other print functions return and leave the ending to their caller.
 */
#include "common/reservation_command.h"

#include <strings.h>

#include <cstring>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query_api.h"
#include "records/job/reservation.h"

namespace {

// These pointers are borrowed, not copied: the frame and both tables must live as long as the
// command can still print its usage or end through the frame.
CmdFrame* g_frame = nullptr;
const CmdFragment* g_usage = nullptr;
const CmdFragment* g_help = nullptr;
size_t g_usageCount = 0, g_helpCount = 0;

}  // namespace

const char* const kReservationIdForm =
    "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default is "
    "the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
    "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional.\n     oid - Is the "
    "occurrence ID of a recurring reservation. Optional.";

const char* const kJobStepForm =
    "     host   - The name of the schedd machine to which the job was\n              submitted. The default is the "
    "local machine.\n     jobid  - The job ID assigned to the job when it was submitted. The\n              jobid is "
    "required.\n     stepid - The step ID assigned to the job step when it was submitted.";
// The leading blanks line this sentence up with the description column of kJobStepForm. Neither
// text has a newline where the two would meet.
const char* const kJobStepRequired = "              The stepid is required.";
const char* const kCnodeCountHelp =
    "\n\n     Specifies the number of compute nodes to reserve in the\n     Hexaspan system.  No guarantees are made as "
    "to the shape\n     of the allocated resource for a given size. The only guarantee\n     is that the size of the "
    "allocated shape will be no smaller\n     than the requested size and as close to the requested size\n     as "
    "possible.";
const char* const kExpirationHelp =
    "\n\n     Specifies the expiration date for a recurring reservation using the format\n     [mm/dd[/[cc]yy]HH:MM. "
    "Hours must be specified using a 24-hour clock.";
const char* const kTimeOutNote =
    "Note that it is possible for a time out to occur while this command is waiting for a response from the "
    "Vorlane central manager. Even if a time out occurs or the command process is killed, the command may still "
    "succeed. To determine if the request has been granted, issue the kwqres command.\n";

void set_reservation_texts(CmdFrame* f, const CmdFragment* usage, size_t usageCount, const CmdFragment* help,
                           size_t helpCount)
{
    g_frame = f;
    g_usage = usage;
    g_usageCount = usageCount;
    g_help = help;
    g_helpCount = helpCount;
}

// Status 2 is a signal and not an exit status: reservation_help uses it to print the usage and
// then carry on with its own text.
void reservation_usage(int rc)
{
    print_fragments(g_usage, g_usageCount);
    if (rc != 2) g_frame->end(rc);
}

void reservation_usage1()
{
    reservation_usage(1);
    // reservation_usage can return for status 2 and so is not declared noreturn; this call keeps
    // the noreturn promise of this function.
    g_frame->end(1);
}

void reservation_help()
{
    reservation_usage(2);
    print_help_options(kVersionLineProduces);
    print_fragments(g_help, g_helpCount);
    g_frame->end(0);
}

// The three-argument form relies on texts that are already set; the template in the header sets
// them first and then calls this one.
void start_reservation_command(CmdFrame& f, int argc, char** argv)
{
    f.startRequest(argc, argv, 0, reservation_usage, reservation_help);
    f.toNull();
    f.toStdout();
    ApiProcess* process = nullptr;
    // Creating the process object can throw. The error is explained and the command ends with
    // status 1, so the exception does not leave this function.
    try {
        process = ApiProcess::create(1);
    } catch (KwError& e) {
        e.explain(1);
        f.end(1);
    }
    // The null test must come first, as startupStatus is called through the pointer.
    if (process == nullptr || process->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }
}

void print_reservation_timeout(const char* call, int rc, const char* check)
{
    dprintfx(0x83, 0, 45, 129,
             "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
             MyName, call, reservation_rc(rc), check);
}

void print_reservation_failure(const char* call, int rc)
{
    dprintfx(0x83, 0, 45, 105, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName, call,
             reservation_rc(rc));
}

// The pointer arrives as void and the cast checks nothing, so error must have been a KwError
// pointer or null. The library's own messages come out before the summary line.
int print_reservation_call_fault(void* error, const char* call, int rc, const char* check)
{
    kw_error(static_cast<KwError*>(error), 1);
    if (rc == -5) {
        print_reservation_timeout(call, rc, check);
        return 0;
    }
    print_reservation_failure(call, rc);
    return 1;
}

void print_reservation_id_fault()
{
    dprintfx(0x83, 0, 47, 106,
             "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
             "[host.]rid[r[.oid]].\n",
             MyName);
}

// Null can mean that the option had no words or that GetStrings2 gave no list; *given tells the
// two apart. The words read are freed here, but the returned list is left to the caller.
char** reservation_names(KwGetOpt& opt, int* count, int* given)
{
    char** words = opt.list();
    *given = words != nullptr;
    *count = 0;
    if (words == nullptr) return nullptr;
    // GetStrings2 gets the address of a copy, so words still points at the start of the list when
    // it is freed.
    char** cursor = words;
    char** names = GetStrings2(&cursor, count);
    KwGetOpt::freelist(&words);
    return names;
}

// The result counts the words given, not the words used. For "12/24 08:00 x" text becomes "12/24
// 08:00" and 3 is returned, which lets the caller notice the extra word. Text is built before the
// words are freed.
int reservation_time_words(KwGetOpt& opt, string& text)
{
    char** words = opt.list();
    int n = size_of_list(reinterpret_cast<void**>(words));
    text = n > 0 ? words[0] : "";
    if (n > 1) text += string(" ") + words[1];
    KwGetOpt::freelist(&words);
    return n;
}

void reservation_no_argument(const char* name, const char* option)
{
    dprintfx(0x83, 0, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
             name, name, option);
    reservation_usage1();
}

void print_name_list_fault(int groups)
{
    if (groups)
        dprintfx(0x83, 0, 43, 4,
                 "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                 MyName);
    else
        dprintfx(0x83, 0, 14, 323,
                 "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n", MyName);
}

void print_binding_method_fault()
{
    dprintfx(0x83, 0, 43, 42, "%1$s: 2512-895 The binding method must be soft or firm.\n", MyName);
}

// The method number is the letter's position in letters plus one, and 0 means none chosen yet.
// With letters "abc" and method 0, 'b' is at offset 1 and sets method to 2. If 'c' follows, chosen
// is 3, others[2] is printed and the command ends. Repeating 'b' is refused in the same way,
// because the test looks only at whether a method is set. The array others needs one entry for
// each letter, in the same order.
void reservation_method(int& method, char letter, const char* letters, const char* const* others)
{
    const char* at = strchr(letters, letter);
    // A letter that is not in letters gives 0, which the message below turns into an empty list so
    // that others is not read at index -1.
    int chosen = at ? static_cast<int>(at - letters) + 1 : 0;
    if (method != 0) {
        dprintfx(0x83, 0, 1, 31,
                 "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
                 MyName, letter, chosen ? others[chosen - 1] : "");
        reservation_usage1();
    }
    method = chosen;
}

// Checks form, not range: "-12" and "+7" pass, while "+", "1.5" and " 5" fail. A digit string of
// any length passes, so the caller must still mind overflow when converting.
int isint(const char* w)
{
    if (w == nullptr || *w == '\0') return 0;
    const char* p = w;
    if (*p == '+' || *p == '-') p++;
    if (*p == '\0') return 0;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

int reservation_yes_no(KwGetOpt& opt, const char* option)
{
    const char* v = opt.value();
    // This call does not return, so v is not null in the comparisons below.
    if (v == nullptr) reservation_missing_argument(option);
    if (strcasecmp(v, "yes") == 0) return 1;
    if (strcasecmp(v, "no") == 0) return 0;
    reservation_usage1();
}

void reservation_missing_argument(const char* option)
{
    dprintfx(0x83, 0, 43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
             MyName, option);
    reservation_usage1();
}

void reservation_start_time_fault()
{
    dprintfx(0x83, 0, 43, 30,
             "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n     For a "
             "one-time reservation, the start time must be specified using the format:\n     [mm/dd[/[cc]yy] ]HH:MM.\n\n"
             "     For a recurring reservation, the start time must be specified\n     using the crontab format of "
             "'minute hour day_of_month month day_of_week'.\n",
             MyName);
    reservation_usage1();
}

void reservation_no_argument_a(const char* name, const char* option)
{
    dprintfx(0x83, 0, 43, 43, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
             MyName, name, name, option);
    reservation_usage1();
}
