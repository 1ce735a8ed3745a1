// kwmkres: makes one advance reservation. The start time (one-time or a
// crontab rule), the duration and one way of choosing the nodes are
// checked here; the library sends the request to a job queue daemon,
// which numbers it and hands it to the central manager.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/reservation_command.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/kw_reservation_api.h"
#include "records/job/reservation.h"
#include "records/machine/kw_cluster.h"

namespace {

const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"}, {1, 93, " -t"},
    {42, 2, " start_time"}, {1, 82, " -d"}, {42, 3, " duration"}, {1, 44, " {"}, {1, 90, " -n"},
    {42, 4, " number_of_nodes"}, {1, 47, " |"}, {1, 86, " -h"}, {42, 17, " free"}, {1, 47, " |"}, {1, 86, " -h"},
    {1, 105, " hostlist"}, {1, 47, " |"}, {1, 88, " -j"}, {1, 109, " jobstep"}, {1, 47, " |"}, {1, 84, " -f"},
    {1, 110, " job_command_file"}, {1, 47, " |"}, {42, 15, " -c"}, {42, 16, " number_of_qx_cnodes"}, {1, 47, " |"},
    {1, 95, " -F"}, {1, 111, " host_file"}, {1, 45, " }"}, {1, 42, " ["}, {1, 98, " -U"}, {1, 106, " userlist"},
    {1, 43, " ]"}, {1, 42, " ["}, {1, 96, " -G"}, {1, 107, " grouplist"}, {1, 43, " ]"}, {1, 42, " ["},
    {1, 51, " -s"}, {1, 44, " {"}, {1, 113, " yes"}, {1, 47, " |"}, {1, 114, " no"}, {1, 45, " }"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 87, " -i"}, {1, 44, " {"}, {1, 113, " yes"}, {1, 47, " |"}, {1, 114, " no"}, {1, 45, " }"},
    {1, 43, " ]"}, {1, 42, " ["}, {1, 85, " -g"}, {1, 108, " group"}, {1, 43, " ]"}, {1, 42, " ["},
    {1, 89, " -m"}, {1, 100, " binding_method"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 83, " -e"},
    {1, 102, " expiration"}, {1, 43, " ]"}, {1, 45, " }"}, {0, 0, nullptr, "\n"},
};

const CmdFragment kHelp[] = {
    {1, 66, " -q  Specifies quiet mode: print no messages other than error messages.", "\n\n"},
    {1, 93, " -t", "\n\n"},
    {42, 2, " start_time"},
    {44, 17,
     "\n\n     For a one-time reservation, specifies the start time\n     of the reservation using the format: "
     "[mm/dd[/[cc]yy] ] HH:MM.\n     Hours must be specified using a 24-hour clock.\n\n     For a recurring "
     "reservation, specifies the\n     frequency at which the reservation will occur using the\n     crontab format of "
     "'minute hour day_of_month month day_of_week'.\n     This string can be optionally followed by a start time (as "
     "described previously\n     for  a one-time reservation) to indicate a start time for the first occurrence."},
    {1, 82, " -d", "\n\n"},
    {42, 3, " duration"},
    {44, 3, "\n\n     Specifies the duration of the reservation in minutes."},
    {1, 90, " -n", "\n\n"},
    {42, 4, " number_of_nodes"},
    {44, 4,
     "\n\n     Specifies the number of nodes to reserve. For reserving a\n     number of Hexaspan c-nodes, see the -c "
     "option."},
    {1, 86, " -h", "\n\n"},
    {42, 17, " free"},
    {1, 86, " -h", "\n"},
    {1, 105, " hostlist"},
    {44, 5,
     "\n\n     Specifies a blank-delimited list of machines to reserve.\n     To reserve every node in the Vorlane "
     "cluster,\n     the -h hostlist option will need to be used and if\n     any one of the nodes can not be reserved, "
     "the request will fail.\n     Specifying the reserved word free will reserve all machines\n     available for "
     "this reservation which currently have an active\n     Vorax_startd daemon. The reservation request will "
     "succeed\n     if at least one node can be included in the reservation."},
    {1, 88, " -j", "\n\n"},
    {1, 109, " jobstep"},
    {44, 6,
     "\n\n     Specifies the job step whose requirements will be used to\n     determine what resources to reserve. The "
     "job step must be in an\n     idle-like state and takes the form [host.]jobid.stepid where:"},
    {42, 7, kJobStepForm, "\n"},
    {42, 8, kJobStepRequired, "\n"},
    {42, 18,
     "     If the job step is of type hexaspan_one, then only Hexaspan c-nodes\n     will be reserved to satisfy the "
     "Hexaspan resource requirements\n     of the job step.",
     "\n"},
    {1, 84, " -f", "\n\n"},
    {1, 110, " job_command_file"},
    {44, 7,
     "\n\n     Specifies the full path to a job_command_file that will be\n     submitted and the first job step used to "
     "determine what nodes to\n     reserve. All job steps will be bound to the reservation, or if the\n     "
     "reservation request fails, be placed in the NotQueued state.\n     The jobid of the newly created job will be "
     "displayed."},
    {42, 15, " -c", "\n\n"},
    {42, 16, " num_qx_cnodes"},
    {44, 14, kCnodeCountHelp},
    {1, 95, " -F", "\n\n"},
    {1, 111, " host_file"},
    {44, 15,
     "\n\n     Specifies the name of a file containing a list of machines to reserve.\n     If the full path is not "
     "specified, then the current working directory\n     is assumed.  The format of the file is to have one host "
     "name per line.\n     It can also contain blank lines and comment lines.\n     Comment lines start with a "
     "'#'.\n     If any one of the nodes cannot be reserved, the request will fail."},
    {1, 98, " -U", "\n\n"},
    {1, 106, " userlist"},
    {44, 8, "\n\n     Specifies a blank-delimited list of users who can use the\n     reservation."},
    {1, 96, " -G", "\n\n"},
    {1, 107, " grouplist"},
    {44, 9, "\n\n     Specifies a blank-delimited list of Vorlane groups\n     whose users can use the reservation."},
    {1, 51, " -s", "\n\n"},
    {1, 44, " {"},
    {1, 113, " yes"},
    {1, 47, " |"},
    {1, 114, " no"},
    {1, 45, " }"},
    {44, 10, "\n\n     Specifies SHARED mode if yes.\n     The default is not to share the reservation."},
    {1, 87, " -i", "\n\n"},
    {1, 44, " {"},
    {1, 113, " yes"},
    {1, 47, " |"},
    {1, 114, " no"},
    {1, 45, " }"},
    {44, 11,
     "\n\n     Specifies REMOVE_ON_IDLE mode if yes.\n     The default is not to remove the reservation "
     "automatically.\n     When the REMOVE_ON_IDLE option is used with a recurring\n     reservation, only the active "
     "occurrence will be removed."},
    {1, 85, " -g", "\n\n"},
    {1, 108, " group"},
    {44, 12, "\n\n     Specifies the Vorlane group that will own the reservation."},
    {1, 89, " -m", "\n\n"},
    {1, 100, " binding_method"},
    {44, 18,
     "\n\n     Specifies the method that  will be used when job steps are bound to a\n     reservation. Possible "
     "options are:\n     firm: Use firm-binding by default, but allow soft-binding\n     soft: Use soft-binding by "
     "default, but allow firm-binding"},
    {1, 83, " -e", "\n\n"},
    {1, 102, " expiration"},
    {44, 19, kExpirationHelp},
    {44, 13, kTimeOutNote, "\n\n"},
    {0, 0, nullptr, "\n\n"},
};

// 2512-848 for an option whose argument is missing; the group forms take
// the text without the article.
[[noreturn]] void no_argument(const char* name, const char* option)
{
    if (strcmp(option, "-G") == 0 || strcmp(option, "-g") == 0) reservation_no_argument(name, option);
    reservation_no_argument_a(name, option);
}

// The count of "-n", "-c" or "-d": missing (2512-872), not an integer
// (usage) or below 1 (the caller's message).
int count_of(KwGetOpt& opt, const char* option)
{
    const char* v = opt.value();
    if (v == nullptr) reservation_missing_argument(option);
    if (!isint(v)) reservation_usage1();
    // A number past what an integer holds is no integer.
    errno = 0;
    long long n = strtoll(v, nullptr, 10);
    if (errno != 0 || n < INT_MIN || n > INT_MAX) reservation_usage1();
    return static_cast<int>(n);
}

// A way of choosing the nodes: its option letter and the request's
// reserve_by, in method order; the options each cannot stand with.
struct Method {
    char letter;
    int reserveBy;
};
const Method kMethods[] = {{'j', 9}, {'n', 4}, {'h', 6}, {'f', 10}, {'c', 21}, {'F', 22}};
const char kMethodLetters[] = "jnhfcF";
const char* const kMethodOthers[] = {"-n, -h, -f, -c, -F", "-h, -j, -f -c, -F",  "-n, -j, -f, -c, -F",
                                     "-n, -h, -j, -c, -F", "-n, -h, -j, -f, -F", "-n, -j, -f, -c, -h"};

void choose_method(int& method, char letter) { reservation_method(method, letter, kMethodLetters, kMethodOthers); }

}  // namespace

int main(int argc, char** argv)
{
    static CmdFrame f("kwmkres");
    start_reservation_command(f, argc, argv, kUsage, kHelp);
    if (KwConfig::this_cluster && KwConfig::this_cluster->isScaleAcrossMain()) {
        dprintfx(0x83, 0, 1, 164,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this command.\n",
                 MyName);
        f.end(1);
    }

    KwGetOpt opt(argc, argv, "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:");
    int quiet = 0, method = 0, duration = 0, haveDuration = 0, count = 0, shared = 0, idle = 0, soft = 0;
    int recurring = -1;
    char** hosts = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    char* word = nullptr;   // the job step, job command file or host file
    char* group = nullptr;
    int haveExpiry = 0;
    string start1, start2, crontab, startPart, expiryText;
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'n':
        case 'c':
            choose_method(method, c);
            count = count_of(opt, c == 'n' ? "-n" : "-c");
            if (count < 1) {
                dprintfx(0x83, 0, 43, 41, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                         MyName, 1L);
                f.end(1);
            }
            break;
        case 'd':
            duration = count_of(opt, "-d");
            if (duration < 1) {
                dprintfx(0x83, 0, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                         MyName, 1L);
                f.end(1);
            }
            haveDuration = 1;
            break;
        case 'h': {
            choose_method(method, 'h');
            int n = 0, given = 0;
            char** names = reservation_names(opt, &n, &given);
            if (!given) {
                dprintfx(0x83, 0, 14, 317,
                         "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                         MyName);
                reservation_usage1();
            }
            hosts = names;
            if (n < 1) {
                dprintfx(0x83, 0, 14, 322,
                         "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                         MyName);
                f.end(1);
            }
            break;
        }
        case 'U':
        case 'G': {
            int n = 0, given = 0;
            char** names = reservation_names(opt, &n, &given);
            if (!given) no_argument(c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G");
            if (n < 1) {
                print_name_list_fault(c == 'G');
                f.end(1);
            }
            char**& kept = c == 'U' ? users : groups;
            free_list(kept);
            kept = names;
            break;
        }
        case 'j':
        case 'f':
        case 'F':
        case 'g': {
            static const struct {
                char letter;
                const char *name, *option;
            } kWords[] = {{'j', "jobstep", "-j"}, {'f', "job_command_file", "-f"}, {'F', "host_file", "-F"},
                          {'g', "group", "-g"}};
            for (const auto& w : kWords) {
                if (w.letter != c) continue;
                if (c != 'g') choose_method(method, c);
                if (opt.value() == nullptr) no_argument(w.name, w.option);
                char*& kept = c == 'g' ? group : word;
                free(kept);
                kept = strdup(opt.value());
            }
            break;
        }
        case 's': shared = reservation_yes_no(opt, "-s"); break;
        case 'i': idle = reservation_yes_no(opt, "-i"); break;
        case 'm': {
            const char* v = opt.value();
            if (v == nullptr || (strcasecmp(v, "firm") != 0 && strcasecmp(v, "soft") != 0)) {
                print_binding_method_fault();
                reservation_usage1();
            }
            soft = strcasecmp(v, "soft") == 0;
            break;
        }
        case 'e': {
            int n = reservation_time_words(opt, expiryText);
            if (n < 1 || n > 2) {
                dprintfx(0x83, 0, 51, 5,
                         "%1$s: 2512-776 Either the expiration time was not specified or the time format is not "
                         "valid.\n     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                         MyName);
                reservation_usage1();
            }
            haveExpiry = 1;
            break;
        }
        case 't': {
            char** words = opt.list();
            int n = size_of_list(reinterpret_cast<void**>(words));
            if (n < 1) reservation_start_time_fault();
            recurring = isRecurringReservation(words[0]);
            if (recurring < 0 || n > 2) reservation_start_time_fault();
            if (recurring > 0) {
                crontab = "";
                startPart = "";
                if (n > 1 || parseCmdTimeInput(crontab, startPart, words[0]) != 0 || crontab.length() == 0)
                    reservation_start_time_fault();
                if (startPart.length() > 0 && strchr(startPart.chars(), ':') == nullptr) reservation_start_time_fault();
            } else {
                start1 = words[0];
                start2 = n > 1 ? words[1] : "";
            }
            KwGetOpt::freelist(&words);
            break;
        }
        default: reservation_usage1();
        }
    }
    if (recurring < 0) reservation_start_time_fault();
    if (!haveDuration) {
        dprintfx(0x83, 0, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n", MyName,
                 1L);
        reservation_usage1();
    }
    if (haveExpiry && recurring == 0) {
        dprintfx(0x83, 0, 51, 6, "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n",
                 MyName);
        reservation_usage1();
    }

    KW_reservation_param record;
    KW_reservation_param* p = &record;
    void* error = nullptr;
    kw_init_reservation_param(340, &error, &p);
    string startText;
    if (recurring > 0) {
        int err = 0;
        char* rule = strdup(crontab.chars());
        p->recurrence = cvt_string_to_crontab(rule, &err);
        free(rule);
        if (err != 0 || p->recurrence == nullptr) reservation_start_time_fault();
        if (startPart.length() > 0) {
            if (compareFirstOccurrence(startPart.chars(), p->recurrence) != 0) {
                dprintfx(0x83, 0, 51, 7,
                         "%1$s: 2512-778 The start time specified for the first occurrence of a reservation does not "
                         "correspond to a time that the reservation is to occur.\n",
                         MyName);
                reservation_usage1();
            }
            startText = startPart;
            p->start_time = const_cast<char*>(startText.chars());
        }
    } else {
        startText = start1;
        if (start2.length() > 0) startText += " " + start2;
        p->start_time = const_cast<char*>(startText.chars());
    }
    if (haveExpiry) p->expiration = const_cast<char*>(expiryText.chars());
    p->duration = duration;
    if (method == 0) {
        dprintfx(0x83, 0, 45, 101,
                 "%1$s: 2512-875 The method for reserving nodes and the associated data must be specified using one "
                 "of the following options: %2$s.\n",
                 MyName, "-j, -n, -h, -f, -c, -F");
        reservation_usage1();
    }
    const Method& by = kMethods[method - 1];
    p->reserve_by = by.reserveBy;
    p->reserve_data = by.letter == 'n' || by.letter == 'c' ? static_cast<void*>(&count)
                      : by.letter == 'h'                   ? static_cast<void*>(hosts)
                                                           : static_cast<void*>(word);
    if (shared) p->mode |= Reservation::SHARED;
    if (idle) p->mode |= Reservation::REMOVE_ON_IDLE;
    p->mode |= soft ? Reservation::SOFT_BINDING : Reservation::FIRM_BINDING;
    if (users) p->users = users;
    if (groups) p->groups = groups;
    if (group) p->owner_group = group;

    int rc = kw_make_reservation(340, &error, &p);
    if (rc == 0) {
        if (!quiet) {
            dprintfx(0x83, 0, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", MyName,
                     p->ids && p->ids[0] ? p->ids[0] : "");
            kw_error(static_cast<KwError*>(error), 1);
        }
    } else {
        kw_error(static_cast<KwError*>(error), 1);
        if (rc == -5)
            print_reservation_timeout("kw_make_reservation()", rc, "kwqres");
        else
            dprintfx(0x83, 0, 45, 102, "%1$s: 2512-876 The reservation has not been created. kw_make_reservation() "
                                       "returns %2$s.\n",
                     MyName, reservation_rc(rc));
    }
    delete static_cast<KwError*>(error);
    for (char** id = p->ids; id && *id; id++) free(*id);
    free(p->ids);
    free_crontab(p->recurrence);
    free(word);
    free(group);
    free_list(hosts);
    free_list(users);
    free_list(groups);
    f.end(rc < 0 ? 1 : 0);
}
