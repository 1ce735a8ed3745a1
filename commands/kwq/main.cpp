// kwq: lists the jobs and job steps of the cluster from the central
// manager, in the standard table.
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "listing/custom_listing.h"
#include "listing/kwq_step.h"
#include "listing/long_listing.h"
#include "listing/preemption_listing.h"
#include "listing/queried_step.h"
#include "listing/not_running.h"
#include "listing/schedd_records.h"
#include "listing/wlm_stat.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "listing/standard_listing.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"

namespace {

// Points at the CmdFrame that is a local of main, set there before any option is read. The helpers
// below use it to end the command and to switch output between toNull and toStdout, so none of
// them may run before main has assigned it.
CmdFrame* frame = nullptr;

// The usage line, from the catalogue's fragments: each option in brackets.
struct UsagePiece {
    // The set and number select the catalogue message, and text goes to dprintfx along with them.
    // The number is also used as a key: usage tests it for 50 and 97, so renumbering either of
    // those entries means changing the tests there too.
    int set, number;
    const char* text;
};

const UsagePiece kUsageOptions[] = {
    {1, 48, " -?"}, {1, 46, " -H"}, {1, 49, " -v"}, {1, 67, " -W"}, {1, 50, " -x"}, {1, 51, " -s"},
    {1, 52, " -p"}, {1, 54, " -l"}, {1, 53, " -w"}, {1, 190, " -X {cluster_list | all}"},
    {1, 55, " -j joblist | joblist"}, {1, 56, " -u userlist"}, {1, 57, " -h hostlist"}, {1, 58, " -c classlist"},
    {1, 97, " -R"}, {1, 59, " -f category_list"}, {1, 60, " -r category_list"}, {1, 81, " -b"},
};

// Prints the whole option summary on one line. With exit_after set the command ends with 1, which
// is how the error paths call it; the "-?" path and the extended help pass 0, because they go on
// and end with 0 themselves.
void usage(int exit_after)
{
    dprintfx(0x83, 0, 1, 41, "Usage: %1$s", MyName);
    for (const UsagePiece& p : kUsageOptions) {
        dprintfx(0x83, 0, 1, 42, " [");
        dprintfx(0x83, 0, p.set, p.number, p.text);
        // Two options need more inside their brackets than one fragment holds. For number 50 the
        // nested pair is printed before the outer bracket closes, giving " [ -x [ -d ] ]"; number
        // 97 gets its operand the same way, giving " [ -R reservationlist ]".
        if (p.number == 50) {
            // -x carries its own optional -d.
            dprintfx(0x83, 0, 1, 42, " [");
            dprintfx(0x83, 0, 1, 82, " -d");
            dprintfx(0x83, 0, 1, 43, " ]");
        } else if (p.number == 97) {
            dprintfx(0x83, 0, 42, 5, " reservationlist");
        }
        dprintfx(0x83, 0, 1, 43, " ]");
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n");
    if (exit_after) frame->end(1);
}

// The extended help: each entry after its separator.
struct HelpEntry {
    // Printed ahead of the text through a "%s" format. The text itself is handed over as a format,
    // which is why each literal per cent sign in kHelp is doubled: "%%jn" comes out as "%jn". A
    // single one there would be read as a conversion with no argument behind it.
    const char* separator;
    int set, number;
    const char* text;
};

const HelpEntry kHelp[] = {
    {"\n", 1, 61, "Options:"},
    {"\n\n", 1, 63, " -?  Provides a short usage message."},
    {"\n\n", 1, 62, " -H  Provides extended help information."},
    {"\n\n", 1, 119,
     " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
     "system used to build the command."},
    {"\n\n", 1, 68, " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry."},
    {"\n\n", 14, 433, " -x  Provides extended information about a selected job."},
    {"\n\n", 14, 660,
     " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You can only specify the -d "
     "flag\n     in combination with the -x flag."},
    {"\n\n", 14, 434,
     " -s  Provides information on why a selected list of jobs remain in\n     the Hold, NotQueued, Idle or Deferred "
     "state."},
    {"\n\n", 14, 826, " -p  Provides information on the step's preemption history\n"},
    {"\n\n", 14, 435,
     " -l  Specifies that a long listing be generated for each job for\n     which status is requested."},
    {"\n\n", 14, 809,
     " -w  Provides Darvo WLM CPU and memory statistics (real, virtual and large page)\n     for running jobs only. This "
     "option only accepts a single hostname\n     and a single step id when used in conjunction with the -h flag."},
    {"\n\n", 1, 190, " -X {cluster_list | all}"},
    {"\n\n", 14, 671,
     "     List of clusters (or all) where kwq is to be executed.\n     This option must come after the joblist if both "
     "are to be used.\n\n"},
    {"", 1, 55, " -j joblist | joblist"},
    {"\n\n", 14, 436,
     "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - name of "
     "the machine to which the job was submitted\n              (delimited by dot). Defaults to the local machine.\n  "
     "   jobid  - job ID assigned to the job when it was submitted\n              using the kwsubmit command.\n     "
     "stepid - step ID assigned to the job step when it was submitted\n              using the kwsubmit command. Default "
     "is to include all\n              steps of the job."},
    {"\n\n", 1, 56, " -u userlist"},
    {"\n\n", 14, 437,
     "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on the "
     "machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on the schedd "
     "host are queried."},
    {"\n\n", 1, 57, " -h hostlist"},
    {"\n\n", 14, 438,
     "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs monitored on the "
     "machines in the hostlist\n     are queried. If the -s flag is specified, the list of machines\n     is considered "
     "when determining why a job remains in Idle state.\n     When used with -u option, the userlist is used to further "
     "select\n     jobs for querying."},
    {"\n\n", 1, 58, " -c classlist"},
    {"\n\n", 14, 439,
     "     Is a blank-delimited list of classes. If -s option is specified,\n     this option is ignored. When used with "
     "-h option, only the classes\n     specified on the machines in the hostlist are queried. When\n     used alone, "
     "only the classes specified on the schedd host\n     are queried."},
    {"\n\n", 1, 97, " -R"},
    {"", 42, 5, " reservationlist"},
    {"\n\n", 14, 623,
     "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation IDs take the form "
     "[host.]rid[.r] where:"},
    {"\n\n", 42, 19,
     "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default "
     "is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
     "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional."},
    {"\n\n", 1, 59, " -f category_list"},
    {"\n\n", 14, 440,
     "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each job for "
     "which status is\n     requested. The category_list is a blank delimited list and can be\n     any combinations "
     "and permutations of the following categories:\n\n     %%jn    Job Name\n     %%sn    Step Name\n     %%id    "
     "Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd    Dispatch Date\n     "
     "%%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion Code\n     %%p     User Priority\n     "
     "%%is    Virtual Image Size\n     %%jt    Job Type (serial/parallel/pvm)\n     %%nh    Number of hosts "
     "allocated to job\n     %%c     Class\n     %%gl    Vorlane Group\n     %%gu    Unix Group\n     %%a     Account "
     "Number\n     %%h     Host (First hostname if more than one host allocated to job)"},
    {"\n", 14, 624, "     %%R     Reservation ID"},
    {"\n", 14, 674, "     %%X     Scheduling Cluster\n"},
    {"", 14, 675, "     %%Xs    Submitting Cluster\n"},
    {"", 14, 687, "     %%Xf    Sending Cluster\n"},
    {"", 14, 676, "     %%Xk    Requested Cluster\n"},
    {"", 14, 679, "     %%Xu    Submitting User\n"},
    {"", 14, 771, "     %%fj    Favored Job\n"},
    {"", 14, 791, "     %%QX    QX Job State\n"},
    {"", 14, 792, "     %%PT    QX Partition State\n"},
    {"", 14, 793, "     %%BB    QX Partition Name\n"},
    {"", 14, 794, "     %%BS    Number of QX Compute Nodes\n"},
    {"\n", 1, 60, " -r category_list"},
    {"\n\n", 14, 441,
     "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated for each "
     "machine for which\n     status is requested. The supported categories of -r option are the\n     same as those "
     "associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually exclusive."},
    {"\n", 1, 81, " -b"},
    {"\n\n", 14, 710,
     "     Displays a summary listing of jobs with jobtype=hexaspanone that includes Hexaspan information\n\n     NOTE: "
     "-f, -r, -w, -d and -l options are mutually exclusive with -b."},
};

// Starts with the short usage line, asking it to return, and then walks kHelp in table order, so
// the order of the entries is the order on the screen. It ends with 0, since help that was asked
// for is no failure.
[[noreturn]] void extended_usage()
{
    usage(0);
    for (const HelpEntry& e : kHelp) {
        if (*e.separator) dprintfx(3, 0, "%s", e.separator);
        dprintfx(0x83, 0, e.set, e.number, e.text);
    }
    dprintfx(3, 0, "%s", "\n\n");
    frame->end(0);
}

// 2512-038 with this option and the earlier one.
[[noreturn]] void not_compatible(char opt, char earlier)
{
    // Builds the two option names as small terminated strings for the message. For "-l" followed
    // by "-f" the call is not_compatible('f', 'l'), and the message names "-f" first and "-l"
    // second: the option being read comes before the one already seen.
    char a[3] = {'-', opt, 0}, b[3] = {'-', earlier, 0};
    dprintfx(0x83, 0, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
    // usage(1) already ends the command. The end after it is there because usage can return in its
    // other form, while this function is declared never to.
    usage(1);
    frame->end(1);
}

// A check of an option against one seen before it: the earlier option and
// the catalogue number of its own message (0: 2512-038); exit1 ends
// without the usage line.
struct Check {
    // The letter as stored in Options::seen, so a job list is 'j' here whether it was typed with
    // "-j" or without an option.
    char earlier;
    int set, number;
    // A null text is what check tests to choose the general 2512-038 message; the set and number
    // are then not looked at.
    const char* text;
    int exit1;
};

// The checks of each option against those already read, in order.
const std::vector<Check>& checks_of(char opt)
{
    // Shared by the entries numbered 632. Its second argument is the option that clashes with the
    // job list, which check works out from the pair, so a new entry with this text needs that
    // choice extended as well.
    static const char* k254 = "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n";
    // Returned for the options without a table, such as 'h', 'X', 'W' and 'D', so that check can
    // loop over the result without a special case.
    static const std::vector<Check> none;
    // The tables are static, so they are built on the first call and the returned reference stays
    // good for the rest of the run. A table is searched only when its own option is read, so a
    // pair that must be refused in either order needs an entry on both sides: 'l' names 'f', and
    // 'f' names 'l'.
    static const std::vector<Check> jobList = {
        {'j', 14, 333, "%1$s: 2512-273 A job list can be specified only once.\n", 0},
        {'u', 14, 334, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n", 1},
        {'c', 14, 632, k254, 0},
        {'R', 14, 632, k254, 0}};
    static const std::vector<Check> R = {{'b', 0, 0, nullptr, 0}, {'s', 0, 0, nullptr, 0}, {'p', 0, 0, nullptr, 0},
                                         {'w', 0, 0, nullptr, 0}, {'d', 0, 0, nullptr, 0}, {'j', 14, 632, k254, 0}};
    static const std::vector<Check> b = {{'s', 0, 0, nullptr, 0}, {'p', 0, 0, nullptr, 0}, {'r', 0, 0, nullptr, 0},
                                         {'f', 0, 0, nullptr, 0}, {'w', 0, 0, nullptr, 0}, {'d', 0, 0, nullptr, 0},
                                         {'l', 0, 0, nullptr, 0}};
    static const std::vector<Check> c = {
        {'s', 14, 324, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n", 0},
        {'p', 14, 339, "%1$s: 2512-286 The -c option and the -p option are incompatible.\n", 0},
        {'w', 0, 0, nullptr, 0},
        {'d', 0, 0, nullptr, 0},
        {'j', 14, 632, k254, 0}};
    static const std::vector<Check> d = {{'b', 0, 0, nullptr, 0}};
    static const std::vector<Check> f = {{'l', 0, 0, nullptr, 0}, {'s', 0, 0, nullptr, 0}, {'p', 0, 0, nullptr, 0},
                                         {'x', 0, 0, nullptr, 0}, {'r', 0, 0, nullptr, 0}, {'w', 0, 0, nullptr, 0},
                                         {'d', 0, 0, nullptr, 0}};
    static const std::vector<Check> l = {{'r', 0, 0, nullptr, 0}, {'f', 0, 0, nullptr, 0}, {'w', 0, 0, nullptr, 0},
                                         {'d', 0, 0, nullptr, 0}, {'b', 0, 0, nullptr, 0}};
    static const std::vector<Check> p = {{'b', 0, 0, nullptr, 0}, {'u', 0, 0, nullptr, 0}, {'x', 0, 0, nullptr, 0},
                                         {'r', 0, 0, nullptr, 0}, {'f', 0, 0, nullptr, 0}, {'c', 0, 0, nullptr, 0},
                                         {'w', 0, 0, nullptr, 0}, {'d', 0, 0, nullptr, 0}, {'R', 0, 0, nullptr, 0},
                                         {'h', 0, 0, nullptr, 0}, {'s', 0, 0, nullptr, 0}};
    static const std::vector<Check> r = {{'l', 0, 0, nullptr, 0}, {'s', 0, 0, nullptr, 0}, {'p', 0, 0, nullptr, 0},
                                         {'x', 0, 0, nullptr, 0}, {'f', 0, 0, nullptr, 0}, {'w', 0, 0, nullptr, 0},
                                         {'d', 0, 0, nullptr, 0}, {'b', 0, 0, nullptr, 0}};
    static const std::vector<Check> s = {{'b', 0, 0, nullptr, 0}, {'u', 0, 0, nullptr, 0}, {'x', 0, 0, nullptr, 0},
                                         {'r', 0, 0, nullptr, 0}, {'f', 0, 0, nullptr, 0}, {'c', 0, 0, nullptr, 0},
                                         {'w', 0, 0, nullptr, 0}, {'d', 0, 0, nullptr, 0}, {'R', 0, 0, nullptr, 0},
                                         {'p', 0, 0, nullptr, 0}};
    static const std::vector<Check> u = {
        {'s', 14, 319, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n", 0},
        {'p', 14, 338, "%1$s: 2512-285 The -u option and the -p option are incompatible.\n", 0},
        {'w', 0, 0, nullptr, 0},
        {'j', 14, 321, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n", 0}};
    static const std::vector<Check> w = {{'l', 0, 0, nullptr, 0}, {'f', 0, 0, nullptr, 0}, {'s', 0, 0, nullptr, 0},
                                         {'p', 0, 0, nullptr, 0}, {'x', 0, 0, nullptr, 0}, {'r', 0, 0, nullptr, 0},
                                         {'c', 0, 0, nullptr, 0}, {'R', 0, 0, nullptr, 0}, {'d', 0, 0, nullptr, 0},
                                         {'b', 0, 0, nullptr, 0}};
    static const char* k267 = "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n";
    static const std::vector<Check> x = {{'s', 14, 327, k267, 0}, {'r', 14, 327, k267, 0}, {'f', 14, 327, k267, 0},
                                         {'p', 14, 327, k267, 0}, {'w', 0, 0, nullptr, 0}};
    // The caller passes the key of the option, not the raw letter from the option reader; '@' has
    // already been turned into 'j' and would otherwise get the empty table.
    switch (opt) {
    case 'j': return jobList;
    case 'R': return R;
    case 'b': return b;
    case 'c': return c;
    case 'd': return d;
    case 'f': return f;
    case 'l': return l;
    case 'p': return p;
    case 'r': return r;
    case 's': return s;
    case 'u': return u;
    case 'w': return w;
    case 'x': return x;
    default: return none;
    }
}

// What the command line asked for, filled in by main's option loop and handed by reference to the
// two query functions. The string lists are owned here but have no destructor behind them: main
// releases them with free_list on its normal ways out.
struct Options {
    // An option is added after it has been handled, so while it is being checked the string holds
    // just the ones before it. That is how a second job list finds the 'j' of the first.
    std::string seen;   // options read so far ('j' for a job list)
    // Both are built from bits while options are read, then must come down to one value each.
    // Mode: 1 by default, 2 for -x, 4 for -s, 0x40 for -w, 0x80 for -b, 0x100 for -p. Display: 1
    // for -l, 2 for the standard table, 4 for -f, 8 for -r, 0x40 for -d.
    int mode = 0, display = 0;
    // Holds the categories of either -f or -r. One array is enough because the checks refuse the
    // two together.
    int codes[CMD_MAX_CATEGORIES] = {};
    int codeCount = 0;
    char** users = nullptr;
    char** hosts = nullptr;
    char** typedHosts = nullptr;   // -h as typed
    char** classes = nullptr;
    char** reservations = nullptr;
    char** steps = nullptr;
    char** jobs = nullptr;
    // Kept apart because an entry for one step and an entry for a whole job are queried
    // differently. The validation in main adds them up when it needs at least one entry of either
    // kind, and looks at them singly for -w with -h.
    int stepCount = 0, jobCount = 0;
    SimpleVector<string> clusters;   // -X, in order
    bool has(char c) const { return seen.find(c) != std::string::npos; }
};

// Called before the option's value is read, so a refused option never has its list parsed. The
// first clash found ends the command, which makes the order of a table decide the message when
// several earlier options clash.
void check(Options& o, char opt)
{
    for (const Check& c : checks_of(opt)) {
        if (!o.has(c.earlier)) continue;
        if (!c.text) not_compatible(opt, c.earlier);
        // Picks the option to name in the 2512-254 message, which is the one that is not the job
        // list. For "-R" followed by a job list, opt is 'j' and earlier is 'R', giving "-R"; for a
        // job list followed by "-c", opt is 'c', giving "-c". Other messages take no second
        // argument and get null.
        const char* which = c.number == 632 ? (opt == 'j' ? (c.earlier == 'c' ? "-c" : "-R") : opt == 'c' ? "-c" : "-R")
                                            : nullptr;
        dprintfx(0x83, 0, c.set, c.number, c.text, MyName, which);
        if (c.exit1) frame->end(1);
        usage(1);
    }
    if (opt == 'd') {
        // -d answers a clash with one message that names the whole group instead of the pair. 'b'
        // is missing from these letters because the table of 'd' holds it: "-l -d" gives 2512-039,
        // while "-b -d" has already ended with 2512-038 above.
        for (char e : std::string("wlfsrucRp"))
            if (o.has(e)) {
                dprintfx(0x83, 0, 1, 31,
                         "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                         MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
                usage(1);
            }
    }
}

// The words of a list option (host names in their canonical form when
// hosts is set); a missing list prints the "no list" message (usage), a
// failed one the "errors" message (exit 1).
char** words_of(KwGetOpt& opt, int noSet, int noNumber, const char* noText, int errNumber, const char* errText,
                int hosts = 0, char*** typed = nullptr)
{
    // A null list can mean that nothing was typed after the option or that memory ran out. The
    // allocation test therefore comes first, so that a memory failure is not reported as a missing
    // list.
    char** l = opt.list();
    if (opt.allocFailed()) {
        dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        frame->end(1);
    }
    if (!l) {
        dprintfx(0x83, 0, noSet, noNumber, noText, MyName);
        usage(1);
    }
    char** cur = l;
    int n = 0;
    if (typed) {
        // The names as typed too (another cluster's hosts are not known here).
        int m = 0;
        // A repeated option replaces the typed copy, so the one from the earlier occurrence is
        // released before the pointer is overwritten.
        free_list(*typed);
        *typed = GetStrings2(&cur, &m);
        // The readers take the address of cur and may move it, so it is put back to the first
        // word; the second reading has to see the same words as the first.
        cur = l;
    }
    char** r = hosts ? GetHosts2(&cur, &n) : GetStrings2(&cur, &n);
    // The words go back to the option reader's own release function here, while the result lives
    // on in Options. The error test comes after it, so the words are released on both paths.
    KwGetOpt::freelist(&l);
    // A null result and a list with no entries are treated alike, so a caller that gets a list
    // back can rely on at least one entry.
    if (!r || n == 0) {
        dprintfx(0x83, 0, 14, errNumber, errText, MyName);
        frame->end(1);
    }
    return r;
}

// Replaces each reservation identifier by its full form; one that is no
// reservation identifier ends the command.
void complete_reservations(char** list)
{
    // Works in place on a list that ends with a null pointer. The number of entries stays the
    // same, and so does the array itself; just the strings are exchanged.
    for (int i = 0; list[i]; i++) {
        std::string full;
        if (Cmd_Debug) dprintfx(3, 0, "relist[%d]=%s ", i, list[i]);
        if (formFullRid(list[i], full) != 0) {
            dprintfx(0x83, 0, 14, 631,
                     "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
                     MyName);
            frame->end(1);
        }
        if (Cmd_Debug) dprintfx(3, 0, "%s\n", full.c_str());
        // The entry must come from malloc, and its replacement does too through strdup, so the
        // list can later be released as one whole. The full form already sits in its own string at
        // this point, so nothing below needs the old entry.
        std::free(list[i]);
        list[i] = strdup(full.c_str());
        if (!list[i]) OutOfMemory();
    }
}

// Standard-table attributes asked of the central manager.
const int kStandardSpecs[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004, 42003,
                              40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086, 40087, 40088,
                              40097, 40089, 40090, 42061, 42062, 42063, 42064, 42065, 42066, 42073};

// In the totals that count_step fills, total is the sum of the other five, because a step enters
// one category and total together or neither. The run-wide copy can have a larger total under -d,
// where whole jobs are added to it directly.
struct Totals {
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
};

void print_summary(const Totals& t, int queryAll)
{
    // The two messages differ in one word: "in queue" when nothing narrowed the query, "in query"
    // when a list did. The arguments are numbered in the format, so their order here must match
    // %1$d to %6$d.
    if (queryAll)
        dprintfx(0x83, 0, 14, 511,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 t.total, t.waiting, t.pending, t.running, t.held, t.preempted);
    else
        dprintfx(0x83, 0, 14, 595,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 t.total, t.waiting, t.pending, t.running, t.held, t.preempted);
}

// The totals over every call of DisplayJobInfo.
Totals run_totals;
// No selection narrows the query: the summary says "in queue", else "in
// query".
int query_all_jobs = 1;

void count_step(const _kwq_step& s, Totals& t)
{
    // States 0 and 15 need the flags to decide: with one of the three hold flags the step counts
    // as held, without them as waiting. States 17 to 19 count as held whatever the flags say. A
    // state not listed, 5 for example, returns before total is raised, so the summary can show
    // fewer steps than the table has lines.
    switch (s.state) {
    case 0:
    case 15:
        if (s.flags & (KWQ_USER_HOLD | KWQ_SYSTEM_HOLD | KWQ_MOVEJOB_HOLD)) t.held++;
        else t.waiting++;
        break;
    case 1:
    case 2:
    case 21:
    case 22: t.pending++; break;
    case 3: t.running++; break;
    case 17:
    case 18:
    case 19: t.held++; break;
    case 20: t.preempted++; break;
    default: return;
    }
    t.total++;
}

// The user's categories of "-f" and "-r".
int* user_codes = nullptr;
// Set by main together with user_codes, which points into main's Options. They must be set before
// a custom listing starts, and Options has to outlive it, as it does by being a local of main.
int user_code_count = 0;

// Lists one reply in two passes. The first converts each job, drops steps with an unknown state,
// counts the rest and either prints them at once (long and raw listings) or, under -W, measures
// column widths. The second prints the tables, which have to wait until the widths are final. The
// query must stay alive throughout, because the remaining jobs are fetched from it with nextObj.
void DisplayJobInfo(KwQuery& query, Element* first, int count, int mode, int display, int queryAll)
{
    std::vector<_kwq_job*> jobs;
    Totals t;
    int n = 0;
    // Stops at the announced count or at the first null, whichever comes first. The counter is in
    // the loop header, so jobs passed over with continue are counted as read too.
    for (Element* e = first; e && n < count; e = query.nextObj(), n++) {
        if (display == 0x40) {
            // A job under -d is not turned into steps, so count_step never sees it. Raising the
            // run total here is what keeps the caller from reporting afterwards that there is
            // nothing to show.
            run_totals.total++;
            DisplayUsersJCF(dynamic_cast<Job*>(e));
            continue;
        }
        _kwq_job* j = Create_KWQ_JOB(dynamic_cast<Job*>(e));
        if (!j) continue;
        std::vector<_kwq_step> kept;
        for (_kwq_step& s : j->steps) {
            // 22 is the highest state count_step knows. A step above it is released on the spot
            // and left out of kept, so it appears neither in the listing nor in the totals, and
            // Free_KWQ_JOB later meets just the steps that remain.
            if (s.state <= 22) {
                kept.push_back(std::move(s));
                continue;
            }
            if (Cmd_Debug)
                dprintfx(3, 0, "Status of job step %s.%d.%d can not be determined. Status = %d\n", s.id_host.c_str(),
                         s.job_number, s.step_number, s.state);
            Free_KWQ_STEP(&s);
        }
        // After the swap the job owns the kept steps. What is left in kept are the emptied and
        // released ones, and they go away at the end of this iteration.
        j->steps.swap(kept);
        for (_kwq_step& s : j->steps) {
            if (first_trip && display == 1) {
                // Ends the command before the first long entry is printed if the user has no
                // password entry. Clearing first_trip afterwards keeps the lookup from being
                // repeated for the steps that follow.
                if (!getpwuid(getuid())) {
                    dprintfx(0x83, 0, 2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                             static_cast<int>(getuid()));
                    frame->end(1);
                }
                first_trip = 0;
            }
            s.job = j;
            count_step(s, t);
            // The long and raw listings have no columns to align and are printed right here. The
            // PASS_WIDTH calls print no step of their own accord in this pass; they let each step
            // take part in the widths, so that the header and the first line already fit the
            // widest entry.
            if (display == 1) DisplayStepLong(PASS_LINE, &s, mode == 2 ? 2 : display, j->job_obj);
            else if (display == 8) Display_R_Format(&s, user_codes, user_code_count);
            else if (W_option && display == 4) Display_F_Format(PASS_WIDTH, &s, user_codes, user_code_count);
            else if (W_option) DisplayStepStandard(PASS_WIDTH, &s, mode);
        }
        // The job is kept until the second pass is over, since the table lines are printed from
        // its steps.
        jobs.push_back(j);
    }
    // The table's header comes again for each call; the long listing's
    // password lookup only once a run.
    if (display == 2 || display == 4) first_trip = 1;
    for (_kwq_job* j : jobs)
        for (_kwq_step& s : j->steps) {
            if (display == 4) {
                // The header and separator wait for the first real step, so a reply without any
                // usable step prints no empty table.
                if (first_trip) {
                    Display_F_Format(PASS_HEADER, nullptr, user_codes, user_code_count);
                    Display_F_Format(PASS_SEPARATOR, nullptr, user_codes, user_code_count);
                    first_trip = 0;
                }
                Display_F_Format(PASS_LINE, &s, user_codes, user_code_count);
                continue;
            }
            // The other displays were finished in the first pass, so the rest of this job's steps
            // are passed over.
            if (display != 2) break;
            // Under -p each step gets a small table of its own, headed by its identifier, so the
            // two heading passes are repeated per step and first_trip plays no part.
            if (mode == 0x100) {
                dprintfx(3, 0, "%s:\n", CreateIdString(&s, 24, 18, 5));
                DisplayStepPmpt(1, nullptr, mode);
                DisplayStepPmpt(2, nullptr, mode);
                DisplayStepPmpt(4, &s, mode);
                continue;
            }
            if (first_trip) {
                DisplayStepStandard(PASS_HEADER, nullptr, mode);
                DisplayStepStandard(PASS_SEPARATOR, nullptr, mode);
                first_trip = 0;
            }
            DisplayStepStandard(PASS_LINE, &s, mode);
        }
    for (_kwq_job* j : jobs) Free_KWQ_JOB(j);
    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    // Adds this call's counts to those of the run. With -x there is one call per daemon: replies
    // with 3 and 2 counted steps leave 5 here, and that is the figure in the single summary at the
    // end.
    run_totals.total += t.total;
    run_totals.waiting += t.waiting;
    run_totals.pending += t.pending;
    run_totals.running += t.running;
    run_totals.held += t.held;
    run_totals.preempted += t.preempted;
    // The raw listing has no summary at all. Under -x the summary is left to
    // query_job_queue_daemons, which prints one after the last daemon instead of one for each.
    if (display == 8 || mode == 2) return;
    NewLine();
    print_summary(t, queryAll);
}

// Asks the job queue daemons that hold the jobs (or every active one, or
// those of the host list) and lists what each holds.
void query_job_queue_daemons(Options& o, bool jobList, int queryAll)
{
    // Each record names one daemon's host and, when a job list was given, the jobs and steps to
    // ask that daemon about. A job list takes precedence over the host list, and the active
    // daemons are looked up when neither is present.
    SCHEDD_RECORD** records = nullptr;
    if (jobList) {
        records = CreateScheddRecords(o.jobs && o.jobs[0] ? o.jobs : nullptr, o.steps && o.steps[0] ? o.steps : nullptr,
                                      nullptr, nullptr);
    } else if (o.hosts) {
        records = CreateScheddRecords(nullptr, nullptr, o.hosts, nullptr);
    } else {
        Vector<string> names;
        if (getActiveScheddList(names) > 0) {
            char** hosts = nullptr;
            for (int i = 0; i < names.size(); i++) {
                char* h = const_cast<char*>(names[i].chars());
                // The first name creates the list and the later ones are appended to it; hosts
                // stays null until then.
                if (hosts) add_string_to_list(&hosts, h);
                else hosts = create_new_list(h);
            }
            records = CreateScheddRecords(nullptr, nullptr, hosts, nullptr);
            free_list(hosts);
        }
    }
    // No record means there is no daemon to ask. That is reported as an empty result and ends with
    // 0, not as an error.
    if (!records || !records[0]) {
        FreeScheddRecords(records);
        dprintfx(0x83, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        frame->end(0);
    }
    schedd_query = 1;
    for (int i = 0; records[i]; i++) {
        SCHEDD_RECORD* r = records[i];
        // A fresh query for each daemon, so the requests of one record do not carry over to the
        // next. It also has to outlive the DisplayJobInfo call below, which reads the remaining
        // jobs from it.
        KwQueryJobs query;
        if (r->jobs) query.setRequest(QueryParms::QUERY_JOBID, r->jobs);
        if (r->steps) query.setRequest(QueryParms::QUERY_STEPID, r->steps);
        // A record with jobs or steps is already narrow enough. Otherwise the user, class and
        // reservation lists are applied together, and everything is asked for when none of them
        // was given. With "-x -h m1 -u u1" the host has chosen the daemon, and the user list
        // narrows what it returns.
        if (!r->jobs && !r->steps) {
            if (o.users) query.setRequest(QueryParms::QUERY_USER, o.users);
            if (o.classes) query.setRequest(QueryParms::QUERY_CLASS, o.classes);
            if (o.reservations) query.setRequest(QueryParms::QUERY_RESERVATION_ID, o.reservations);
            if (!o.users && !o.classes && !o.reservations) query.setRequest(QueryParms::QUERY_ALL, nullptr);
        }
        if (o.display == 0x40) query.setOption(QueryParms::OPTION_USERS_JCF);
        int count = 0, err = 0;
        // Output is switched off just around the request, so that messages of the library do not
        // land in the listing. It must be switched on again before DisplayJobInfo, or the listing
        // itself would vanish.
        frame->toNull();
        Element* first = query.getObjs(KW_SCHEDD, r->host, &count, &err);
        frame->toStdout();
        if (first) DisplayJobInfo(query, first, count, o.mode, o.display, queryAll);
    }
    FreeScheddRecords(records);
    // Tested after the last daemon, so one daemon without jobs does not produce the message while
    // another has some to show.
    if (run_totals.total < 1) {
        dprintfx(0x83, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return;
    }
    // Under -d the total counts jobs, not steps, and the other figures are not filled in, so the
    // step summary would not fit.
    if (o.display == 0x40) return;
    NewLine();
    print_summary(run_totals, queryAll);
}

}  // namespace

// The job query of the central manager of this cluster, or of the one
// named (-X): its listing, or why there is none. False when the cluster
// gave no listing of its own (it did not answer, or it ran the analysis of
// -s itself): the next cluster's heading then follows without the two
// empty lines.
bool query_central_manager(Options& o, bool jobList, const std::string& cluster)
{
    // An empty name stands for this cluster. The flag decides below who runs the analysis of -s
    // and how a failure is worded.
    int remote = !cluster.empty();
    KwQueryJobs query;
    // With a job list, jobs and steps are the whole selection. The lists can exist without holding
    // an entry, hence the look at the first element before a request is set.
    if (jobList) {
        if (o.jobs && o.jobs[0]) query.setRequest(QueryParms::QUERY_JOBID, o.jobs);
        if (o.steps && o.steps[0]) query.setRequest(QueryParms::QUERY_STEPID, o.steps);
    } else {
        if (o.hosts) query.setRequest(QueryParms::QUERY_HOST, o.hosts);
        if (o.users) query.setRequest(QueryParms::QUERY_USER, o.users);
        if (o.classes) query.setRequest(QueryParms::QUERY_CLASS, o.classes);
        if (o.reservations) query.setRequest(QueryParms::QUERY_RESERVATION_ID, o.reservations);
        // Computed by main once the options are complete, so the request for everything is made
        // just when no list was given at all.
        if (query_all_jobs) query.setRequest(QueryParms::QUERY_ALL, nullptr);
    }
    // The analysis of why the steps wait runs on the other cluster.
    if (remote && o.mode == 4) query.setRequest(0x1000, nullptr);
    // The standard table needs a fixed set of attributes and asks for those alone; the preemption
    // listing adds one more. The long, custom and raw listings add no specification here. A new
    // column in the standard table therefore also needs its attribute in kStandardSpecs.
    if (o.display == 2) {
        for (int s : kStandardSpecs) query.specificationVector().insert(s);
        if (o.mode == 0x100) query.specificationVector().insert(40128);
    }
    int count = 0, err = 0;
    frame->toNull();
    Element* first = query.getObjs(KW_CM, activeCM.c_str(), &count, &err);
    frame->toStdout();
    // A cluster that did not answer is reported first, also under -s.
    if (!first && err < 0 && err != KWQ_NOTHING_MATCHED) {
        if (remote) kw_error(nullptr, 1);
        // A name given with -X can be that of the local cluster. In that case the message names
        // the central manager's host, as it does without -X; for another cluster it names the
        // cluster.
        if (!remote || isThisMyLocalCluster(string(cluster.c_str())))
            dprintfx(0x83, 0, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Vorax_negotiator", activeCM.c_str());
        else
            dprintfx(0x83, 0, 15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                     MyName, "Vorax_negotiator", cluster.c_str());
        // Recorded rather than acted upon: main goes on to the next cluster, and the command still
        // ends with 1 after the last one through get_rc.
        set_rc(1);
        return false;
    }
    // Comes before the test for an empty reply, because under -s the other cluster did the
    // analysis and the lack of a step list here does not mean that no job was found.
    if (remote && o.mode == 4) {
        kw_error(nullptr, 1);
        return false;
    }
    if (!first || count == 0)
        dprintfx(0x83, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    else
        DisplayJobInfo(query, first, count, o.mode, o.display, query_all_jobs);
    return true;
}

// Runs in stages: help and version first, then startup, the option loop, the checks on the
// finished set of options, and last one of four routes. Local -s goes to Process_KWQDS_Query, -w
// to the statistics functions, -x to the job queue daemons, and the rest to the central manager,
// once for each cluster named with -X. The checks must precede the routes, which rely on mode and
// display each holding a single value.
int main(int argc, char** argv)
{
    CmdFrame f("kwq");
    frame = &f;
    f.checkArguments(argc, argv);
    // Answers the help and version options before ApiProcess is created, so they work even when
    // the configuration cannot be read.
    switch (cmd_first_scan(argc, argv)) {
    case 'H': extended_usage();
    case 'v':
        f.printVersion();
        f.end(0);
    case '?':
        usage(0);
        f.end(0);
    default: break;
    }
    // Silences startup as well; the failure is reported by the command's own message below, once
    // output is back on.
    f.toNull();
    ApiProcess* api = ApiProcess::create(1);
    f.toStdout();
    if (api->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }
    // Used as the target host of the central manager query and in its error message, so it has to
    // be set before the first query.
    activeCM = api->centralManager();
    // The job queue daemons' replies carry a scale-across step's clusters.
    QueriedStep::registerAllocators();
    // this_cluster may be null, and the flag is then false. With -X the value is worked out again
    // for each named cluster in the loop at the end.
    KwCluster* here = KwConfig::this_cluster;
    query_main = here && here->scale_across_enabled && here->isScaleAcrossMain();

    Options o;
    KwGetOpt opt(argc, argv, "DX^j^h^u^c^xdspblr!%f!%wR^W");
    char c = 0;
    while (opt.next(&c) != -1) {
        // The reader returns '@' for words typed without an option. Mapping it to 'j' makes "kwq
        // a.1" and "kwq -j a.1" the same for the checks and for has('j').
        char key = c == '@' ? 'j' : c;
        check(o, key);
        switch (c) {
        case '@':
        case 'j': {
            char** words = opt.list();
            char** cur = words;
            PROC_ID* ids = nullptr;
            int n = 0;
            // Each step of the chain runs only if the one before it succeeded: words present,
            // identifiers parsed, at least one found, split into steps and jobs, and at least one
            // entry left. Any failure gives the same message. The words and identifiers are
            // released first, on success and failure alike.
            int ok = words && GetProcs2(&cur, &ids, &n) && n > 0 &&
                     CreateSteplistJoblist2(&o.steps, &o.jobs, ids, &o.stepCount, &o.jobCount) &&
                     o.stepCount + o.jobCount > 0;
            KwGetOpt::freelist(&words);
            std::free(ids);
            if (!ok) {
                dprintfx(0x83, 0, 14, 335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                         MyName);
                f.end(1);
            }
            break;
        }
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'u':
            o.users = words_of(opt, 14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                               323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n");
            break;
        case 'h':
            o.hosts = words_of(opt, 14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                               322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                               1, &o.typedHosts);
            break;
        case 'c':
            o.classes = words_of(opt, 14, 325, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n",
                                 326, "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n");
            break;
        case 'R':
            o.reservations = words_of(opt, 14, 630,
                                      "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n",
                                      631, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n");
            complete_reservations(o.reservations);
            break;
        case 'X': {
            char** words = opt.list();
            int ok = GetRemoteClusters(words, o.clusters);
            // The names have been taken over into o.clusters at this point, so the words can be
            // released before the result is looked at.
            KwGetOpt::freelist(&words);
            if (!ok) f.end(0);
            break;
        }
        case 'x': o.mode |= 2; break;
        case 's': o.mode |= 4; break;
        case 'p': o.mode |= 0x100; break;
        case 'b': o.mode |= 0x80; break;
        case 'w': o.mode = 0x40; break;
        case 'd': o.display |= 0x40; break;
        case 'l': o.display |= 1; break;
        case 'f':
        case 'r': {
            // The letter decides just the display bit; the category list is read the same way for
            // both. A missing list is turned into -1, so it shares the error path with a bad one
            // and with an empty one.
            o.display |= c == 'f' ? 4 : 8;
            char** words = opt.list();
            char** cur = words;
            int rc = words ? GetUserFormatList(&cur, o.codes, &o.codeCount) : -1;
            KwGetOpt::freelist(&words);
            if (rc == -1 || o.codeCount == 0) {
                dprintfx(0x83, 0, 14, 331,
                         "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
                         MyName);
                f.end(1);
            }
            break;
        }
        default: usage(1);
        }
        // Added last, after the option's value has been accepted, and as the key rather than the
        // raw letter.
        o.seen += key;
    }
    if (o.has('X') && o.hosts) {
        // Another cluster's host names go as typed.
        free_list(o.hosts);
        // Ownership moves from one field to the other. Clearing typedHosts is essential, because
        // the release that follows this block would otherwise free the list now held by hosts.
        o.hosts = o.typedHosts;
        o.typedHosts = nullptr;
    }
    free_list(o.typedHosts);
    o.typedHosts = nullptr;
    // These pairs are tested here, after the loop, since 'X' has no table in checks_of; the order
    // in which the options were typed does not matter this way.
    if (o.has('X') && (o.has('x') || o.has('w'))) {
        dprintfx(0x83, 0, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, "-X",
                 "-x or -w");
        f.end(1);
    }
    // Must follow the option loop. -X does not count as a selection, so "kwq -X all" still asks
    // each cluster for everything and its summary says "in queue".
    query_all_jobs = !(o.users || o.hosts || o.steps || o.jobs || o.reservations || o.classes);
    if (o.has('d') && !o.has('x')) {
        dprintfx(0x83, 0, 14, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", MyName,
                 "-d", "-x");
        f.end(1);
    }
    // Defaults apply only where no option set a bit. Plain "kwq" becomes mode 1 with display 2,
    // "-p" keeps 0x100 with display 2, and "-s" gets the long display 1. The mode is settled first
    // because the display default depends on it.
    if (o.mode == 0) o.mode = 1;
    if (o.display == 0) o.display = o.mode == 4 ? 1 : 2;
    auto one_of = [](int v, std::initializer_list<int> l) {
        for (int x : l)
            if (v == x) return true;
        return false;
    };
    // From here on mode and display are compared with ==, so a combination of bits would match no
    // branch. A mode of 0x82, made of 2 and 0x80, is stopped here for that reason.
    if (!one_of(o.display, {1, 2, 4, 8, 0x40}) || !one_of(o.mode, {1, 2, 4, 8, 0x40, 0x80, 0x100})) InternalErrors();
    bool jobList = o.has('j');
    if (o.mode == 4 && !jobList) {
        dprintfx(0x83, 0, 14, 320, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n", MyName);
        usage(1);
    }
    if (o.mode == 0x100 && !jobList) {
        dprintfx(0x83, 0, 14, 340, "%1$s: 2512-287 A job list must be specified if the -p option is used.\n", MyName);
        usage(1);
    }
    // A host list beside a job list has a meaning in two modes: -s takes the machines into account
    // in its analysis, and -w asks the one host given. The second case has its own, tighter rules
    // just below.
    if (jobList && o.hosts && o.mode != 4 && o.mode != 0x40) {
        dprintfx(0x83, 0, 14, 337,
                 "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
                 MyName);
        usage(1);
    }
    // This pair asks a single daemon about a single step, so exactly one host and one step
    // identifier must remain. One step entry passes with stepCount 1 and jobCount 0; an entry that
    // names a whole job raises jobCount and is refused with 2512-278.
    if (o.mode == 0x40 && o.hosts) {
        const char* k278 = "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n";
        if (!jobList) {
            dprintfx(0x83, 0, 14, 451, k278, MyName);
            usage(1);
        }
        if (size_of_list(reinterpret_cast<void**>(o.hosts)) > 1) {
            dprintfx(0x83, 0, 14, 452, "%1$s: 2512-279 The -w option only supports a single hostname.\n", MyName);
            usage(1);
        }
        if (o.jobCount > 0) {
            dprintfx(0x83, 0, 14, 451, k278, MyName);
            usage(1);
        }
        if (o.stepCount > 1) {
            dprintfx(0x83, 0, 14, 453, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n",
                     MyName);
            usage(1);
        }
    }
    // Without -X the analysis runs in this process and the command ends here. With -X control
    // falls through to the cluster loop, where query_central_manager passes the analysis on to the
    // other cluster.
    if (o.mode == 4 && !o.has('X')) {
        if (o.stepCount + o.jobCount < 1) {
            dprintfx(0x83, 0, 14, 581,
                     "%1$s: 2512-424 A list of job names or step names must be specified when the -s option is specified.\n",
                     MyName);
            usage(1);
        }
        query_frame = &f;
        // has('l') is passed instead of the display, which cannot tell: under -s it is 1 both by
        // default and with -l.
        Process_KWQDS_Query(o.jobs, o.jobCount, o.steps, o.stepCount, o.has('l'));
        for (char** l : {o.users, o.hosts, o.classes, o.reservations, o.steps, o.jobs}) free_list(l);
        f.end(0);
    }

    if (o.mode == 0x100 && o.stepCount + o.jobCount < 1) {
        dprintfx(0x83, 0, 14, 341,
                 "%1$s: 2512-288 A list of job names or step names must be specified when the -p option is specified.\n",
                 MyName);
        usage(1);
    }
    // The default columns are set up before the user's, and both before any listing. The cluster
    // loop repeats the pair in the same order.
    init_default_disp_recs();
    init_user_disp_recs();
    user_codes = o.codes;
    user_code_count = o.codeCount;
    if (o.mode == 0x40) {
        query_frame = &f;
        // Without enforced resources there are no statistics to ask for; the message is printed
        // and no daemon or central manager is contacted.
        if (!ConfigStore::instance().get_bool("RESOURCES_ENFORCED", 0)) {
            dprintfx(3, 0, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
        } else if (o.hosts && o.steps && o.steps[0]) {
            // Reached with one host and one step, as checked above, so the daemon can be asked
            // directly without finding out first where the step runs.
            ProcessWlmStat(o.hosts, o.steps);
        } else {
            // Without a host the query has to find the machines. It is only prepared here, with
            // everything or with the given steps and jobs, and ProcessJobsForWlmStat then carries
            // it out.
            KwQueryJobs query;
            if (!jobList) {
                query.setRequest(QueryParms::QUERY_ALL, nullptr);
            } else {
                if (o.steps && o.steps[0]) query.setRequest(QueryParms::QUERY_STEPID, o.steps);
                if (o.jobs && o.jobs[0]) query.setRequest(QueryParms::QUERY_JOBID, o.jobs);
            }
            ProcessJobsForWlmStat(&query);
        }
        for (char** l : {o.users, o.hosts, o.classes, o.reservations, o.steps, o.jobs}) free_list(l);
        f.end(get_rc());
    }
    // -x leaves the central manager aside and asks the job queue daemons. It needs no cluster
    // loop, since -X together with -x was refused above.
    if (o.mode == 2) {
        query_job_queue_daemons(o, jobList, query_all_jobs);
        for (char** l : {o.users, o.hosts, o.classes, o.reservations, o.steps, o.jobs}) free_list(l);
        f.end(get_rc());
    }
    int remote = o.has('X');
    bool separate = false;
    // Runs once without -X. With it, the clusters are taken in the order given, and a failure of
    // one does not stop the others.
    for (int i = 0; i < (remote ? o.clusters.size() : 1); i++) {
        // Each cluster starts from the default columns (-W widths too).
        if (i > 0) {
            init_default_disp_recs();
            init_user_disp_recs();
        }
        // Makes the table header appear again for each cluster.
        first_trip = 1;
        // The library sends every query to the cluster KW_CLUSTER_LIST names.
        static std::string env;
        // putenv keeps the pointer it is given instead of copying the text, so the string is
        // static and outlives the loop body. Without -X the variable is set with no cluster name,
        // which replaces any value inherited from the caller's environment.
        env = "KW_CLUSTER_LIST=";
        if (remote) {
            env += o.clusters[i].chars();
            // Set by the previous round: the two empty lines are printed only after a cluster that
            // gave a listing of its own, and never before the first heading.
            if (separate) dprintfx(3, 0, "\n\n");
            dprintfx(0x83, 0, 1, 135, "===== Cluster %1$s =====\n\n", o.clusters[i].chars());
            KwMCluster* named = KwMCluster::find(o.clusters[i].chars());
            query_main = named && named->flagIsSet(KwMCluster::SCALE_ACROSS_MAIN);
            // The reference obtained from find is given back after the last use of the record. An
            // unknown name yields null, which leaves query_main false and has nothing to release.
            if (named) named->rel_ref("int main(int, char**)");
        }
        // Called in every round, because the assignment above may have moved the string's buffer.
        // It has to come before the query, which goes to the cluster named here.
        putenv(const_cast<char*>(env.c_str()));
        separate = query_central_manager(o, jobList, remote ? o.clusters[i].chars() : "");
    }
    for (char** l : {o.users, o.hosts, o.classes, o.reservations, o.steps, o.jobs}) free_list(l);
    // Ends with the recorded return code, so one cluster that did not answer shows in the result
    // even when the others were listed.
    f.end(get_rc());
}
