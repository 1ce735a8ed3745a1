// kwchres: changes one existing reservation, named with "-R". Every other
// option adds one change to a list (new or shifted start, duration and
// node count, hosts replaced, added or removed, users and groups, modes,
// owner, binding method, recurrence, expiration, one occurrence only);
// the library sends the list to the central manager in one request.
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
#include "kwapi/client/kw_change_reservation.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/kw_reservation_api.h"

namespace {

const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 93, " -t"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {42, 2, " start_time"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 82, " -d"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {42, 3, " duration"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 90, " -n"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {42, 4, " number_of_nodes"}, {1, 47, " |"}, {1, 86, " -h"}, {42, 17, " free"}, {1, 47, " |"}, {1, 86, " -h"},
    {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"}, {1, 105, " hostlist"},
    {1, 47, " |"}, {1, 88, " -j"}, {1, 109, " jobstep"}, {1, 47, " |"}, {1, 84, " -f"},
    {1, 110, " job_command_file"}, {1, 47, " |"}, {42, 15, " -c"}, {42, 16, " number_of_qx_cnodes"}, {1, 47, " |"},
    {1, 95, " -F"}, {1, 111, " host_file"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 98, " -U"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {1, 106, " userlist"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 96, " -G"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {1, 107, " grouplist"}, {1, 43, " ]"},
    {1, 42, " ["}, {1, 51, " -s"}, {1, 44, " {"}, {1, 113, " yes"}, {1, 47, " |"}, {1, 114, " no"}, {1, 45, " }"},
    {1, 43, " ]"}, {1, 42, " ["}, {1, 87, " -i"}, {1, 44, " {"}, {1, 113, " yes"}, {1, 47, " |"}, {1, 114, " no"},
    {1, 45, " }"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 94, " -u"}, {1, 103, " user"}, {1, 43, " ]"}, {1, 42, " ["},
    {1, 85, " -g"}, {1, 108, " group"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 89, " -m"}, {1, 100, " binding_method"},
    {1, 43, " ]"}, {1, 42, " ["}, {1, 91, " -o"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 83, " -e"},
    {1, 102, " expiration"}, {1, 43, " ]"}, {1, 97, " -R"}, {1, 118, " reservation"}, {1, 45, " }"},
    {0, 0, nullptr, "\n"},
};

const CmdFragment kHelp[] = {
    {1, 66, " -q  Specifies quiet mode: print no messages other than error messages.", "\n\n"},
    {1, 93, " -t", "\n\n"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {42, 2, " start_time"},
    {50, 14,
     "     For a one-time reservation, specifies a new start time for the reservation.\n     If start_time is preceded "
     "by a + or -, the current start time is postponed or moved\n     closer, respectively, by the number of minutes "
     "specified. Otherwise,\n     a new start_time is specified using a 24-hour clock and the format\n     "
     "[mm/dd[/[cc]yy] ]HH:MM should be used to specify the new start time.\n\n     For a recurring reservation, "
     "start_time is specified using\n     the crontab format of 'minute hour day_of_month month day_of_week'.\n     If "
     "start_time is preceded by a + or -, the start time of every occurrence is moved\n     by the number of minutes "
     "specified. This would be equivalent to changing the\n     minute and hour field using the crontab format.",
     "\n\n"},
    {1, 82, " -d", "\n\n"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {42, 3, " duration"},
    {50, 2,
     "     Specifies a new duration for the reservation in minutes.\n     If duration is preceded by a + or -, the "
     "current duration\n     of the reservation is increased or decreased, respectively,\n     by the value specified.",
     "\n\n"},
    {1, 90, " -n", "\n\n"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {42, 4, " number_of_nodes"},
    {50, 3,
     "     Specifies a new request for the number of nodes to reserve.\n     If number_of_nodes is preceded by a + or -, "
     "the current\n     number of nodes in the reservation is increased or decreased,\n     respectively, by the value "
     "specified.",
     "\n\n"},
    {1, 86, " -h", "\n\n"}, {42, 17, " free"}, {1, 86, " -h", "\n"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"},
    {1, 117, " -"}, {1, 43, " ]"}, {1, 105, " hostlist"},
    {50, 4,
     "     Specifies a change to the list of machines to be reserved.\n     When a blank-delimited hostlist is specified "
     "this indicates a\n     new list of hosts which are to be reserved. Specifying a + before\n     hostlist will add "
     "the listed machines to the reservation; - will remove\n     the listed machines. Note that when a hostlist is "
     "specified,\n     the first character of any hostname can not be + or -. Specifying\n     the reserved word free "
     "will reserve all machines available for this\n     reservation which currently have an active Vorax_startd "
     "daemon;\n     the reservation change request will succeed if at least one node can\n     be included in the "
     "reservation.\n     ",
     "\n\n"},
    // The host-list paragraph ends its own line.
    {1, 88, " -j", "\n"}, {1, 109, " jobstep"},
    {50, 5,
     "     Specifies a new request that a set of nodes or QX c-nodes that the\n     job step can run on be reserved. The "
     "job step takes the form\n     [host.]jobid.stepid where:",
     "\n\n"},
    {42, 7, kJobStepForm, "\n"}, {42, 8, kJobStepRequired, "\n"},
    {1, 84, " -f", "\n\n"}, {1, 110, " job_command_file"},
    {50, 6,
     "     Specifies the full path to a new job_command_file that\n     will be submitted and the first job step used to "
     "determine what\n     resources to reserve. The jobid of the newly created job will be\n     displayed. All job "
     "steps will be bound to the reservation, or if\n     the modification request fails, be placed in the NotQueued "
     "state.",
     "\n\n"},
    {42, 15, " -c", "\n\n"}, {42, 16, " num_qx_cnodes"}, {44, 14, kCnodeCountHelp},
    {1, 95, " -F", "\n\n"}, {1, 111, " host_file"},
    {44, 16,
     "     Specifies the name of a file containing a list of machines to reserve.\n     If the full path is not "
     "specified, then the current working directory\n     is assumed.  The format of the file is to have one host "
     "name per line.\n     It can also contain blank lines and comment lines.\n     Comment lines start with a "
     "'#'.\n     The host file is a full replacement of all the machines to be changed.\n     The reservation change "
     "request will succeed if at least one node\n     can be included in the reservation.",
     "\n\n"},
    {1, 98, " -U", "\n\n"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {1, 106, " userlist"},
    {50, 7,
     "     Specifies a new blank-delimited list of users who can use\n     the reservation. If the list of users is "
     "preceded by a + or -,\n     add those users to or remove those users from the existing\n     list of users that "
     "can use the reservation, respectively.",
     "\n\n"},
    {1, 96, " -G", "\n\n"}, {1, 42, " ["}, {1, 116, " +"}, {1, 47, " |"}, {1, 117, " -"}, {1, 43, " ]"},
    {1, 107, " grouplist"},
    {50, 8,
     "     Specifies a new blank-delimited list of Vorlane groups\n     that can use the reservation. If the list of "
     "groups is preceded\n     by a + or -, those groups will be added to or removed from the\n     existing list of "
     "groups, respectively.",
     "\n\n"},
    {1, 51, " -s", "\n\n"}, {1, 44, " {"}, {1, 113, " yes"}, {1, 47, " |"}, {1, 114, " no"}, {1, 45, " }"},
    {50, 12,
     "     SHARED mode is enabled when the reserved word \"yes\" is specified.\n     When the reserved word \"no\" is "
     "specified SHARED mode is disabled.",
     "\n\n"},
    {1, 87, " -i", "\n\n"}, {1, 44, " {"}, {1, 113, " yes"}, {1, 47, " |"}, {1, 114, " no"}, {1, 45, " }"},
    {50, 13,
     "     REMOVE_ON_IDLE mode is enabled when the reserved word \"yes\" is\n     specified. When the reserved word "
     "\"no\" is specified REMOVE_ON_IDLE mode\n     is disabled.",
     "\n\n"},
    {1, 94, " -u", "\n\n"}, {1, 103, " user"},
    {50, 9, "     Specifies a new user ID that will own the reservation.", "\n\n"},
    {1, 85, " -g", "\n\n"}, {1, 108, " group"},
    {50, 10, "     Specifies a new Vorlane group that will own the reservation.", "\n\n"},
    {1, 89, " -m", "\n\n"}, {1, 100, " binding_method"},
    {50, 17,
     "     Specifies the method that will be used when job steps are bound to a\n     reservation. Possible options "
     "are:\n     firm: Use firm-binding by default, but allow soft-binding\n     soft: Use soft-binding by default, but "
     "allow firm-binding",
     "\n\n"},
    {1, 91, " -o", "\n\n"},
    {50, 15,
     "     Modify only a single occurrence of a recurring reservation. If the reservation\n     is currently active, then "
     "that occurrence is modified; otherwise, the next occurrence\n     of the reservation will be modified.",
     "\n\n"},
    {1, 83, " -e", "\n\n"}, {1, 102, " expiration"}, {44, 19, kExpirationHelp},
    {1, 97, " -R", "\n\n"}, {1, 118, " reservation"},
    {50, 11,
     "     Specifies the reservation ID to be modified. Input\n     for reservation ID takes the form [host.]rid[.r] "
     "where:",
     "\n\n"},
    {42, 19, kReservationIdForm, "\n"},
    {44, 13, kTimeOutNote, "\n\n"},
    {0, 0, nullptr, "\n\n"},
};

// The change list: at most KW_RES_CHANGE_MAX changes and the closing null.
class ChangeList {
public:
    ~ChangeList()
    {
        for (int i = 0; i < count; i++) {
            int code = entries[i]->type;
            if ((code >= RESERVATION_BY_HOSTLIST && code <= RESERVATION_DEL_HOSTS) ||
                (code >= RESERVATION_USERLIST && code <= RESERVATION_DEL_GROUPS))
                free_list(static_cast<char**>(entries[i]->value));
            else
                free(entries[i]->value);
            free(entries[i]);
        }
    }
    // A longer command line does not fit the list: the usage, status 1,
    // nothing sent.
    void add(int code, void* value)
    {
        if (value == nullptr) out_of_memory();
        if (count == KW_RES_CHANGE_MAX) {
            free(value);
            reservation_usage1();
        }
        KW_res_change* e = static_cast<KW_res_change*>(malloc(sizeof(KW_res_change)));
        if (e == nullptr) out_of_memory();
        e->type = code;
        e->value = value;
        entries[count++] = e;
        entries[count] = nullptr;
    }
    void addInt(int code, int value)
    {
        int* v = static_cast<int*>(malloc(sizeof(int)));
        if (v) *v = value;
        add(code, v);
    }
    void addText(int code, const char* text) { add(code, strdup(text)); }
    int size() const { return count; }
    KW_res_change** list() { return entries; }

    [[noreturn]] static void out_of_memory() { KWEXCEPT("Can not malloc enough memory in command %s\n", MyName); }

private:
    KW_res_change* entries[KW_RES_CHANGE_MAX + 1] = {nullptr};
    int count = 0;
};

// The node-selection methods (1 "-j" to 6 "-F") and the options each
// cannot stand with.
const char kMethodLetters[] = "jnhfcF";
const char* const kMethodOthers[] = {"-n, -h, -f, -c, -F", "-h, -j, -f, -c, -F", "-n, -j, -f, -c, -F",
                                     "-n, -h, -j, -c, -F", "-n, -h, -j, -f, -F", "-n, -j, -f, -c, -h"};

// A relative or absolute number: "+"/"-" and a word, or one word with
// its sign; nothing may follow. *relative 1 for a signed form.
int signed_number(KwGetOpt& opt, const char* option, int* relative)
{
    char** words = opt.list();
    int n = size_of_list(reinterpret_cast<void**>(words));
    if (n < 1) {
        if (option[1] == 't') reservation_start_time_fault();
        reservation_missing_argument(option);
    }
    const char* w = words[0];
    *relative = w[0] == '+' || w[0] == '-';
    int lone = *relative && w[1] == '\0';
    const char* number = lone ? (n > 1 ? words[1] : nullptr) : w;
    if (number == nullptr || !isint(number) || n > (lone ? 2 : 1)) reservation_usage1();
    errno = 0;
    long long value = strtoll(number, nullptr, 10);
    if (lone && w[0] == '-') value = -value;
    if (errno != 0 || value < INT_MIN || value > INT_MAX) reservation_usage1();
    KwGetOpt::freelist(&words);
    return static_cast<int>(value);
}

// A name list, replaced (0), added to (1) or removed from (2) by its
// leading sign. The sign becomes a blank so that it does not end the
// list; a first word left blank is skipped and a blank left before the
// first name removed. *given 0 when the option had no words.
char** signed_names(KwGetOpt& opt, int* kind, int* count, int* given)
{
    char** words = opt.list();
    *given = words != nullptr;
    *kind = 0;
    *count = 0;
    if (words == nullptr) return nullptr;
    char** cursor = words;
    if (words[0][0] == '+' || words[0][0] == '-') {
        *kind = words[0][0] == '+' ? 1 : 2;
        words[0][0] = ' ';
        if (words[0][1] == '\0') cursor++;
        else memmove(words[0], words[0] + 1, strlen(words[0]));
    }
    char** names = *cursor ? GetStrings2(&cursor, count) : nullptr;
    KwGetOpt::freelist(&words);
    return names;
}

// The words of "-t" without a sign: a one-time start (code 0, the first
// word, a blank and a second word that does not begin with "-") or a
// recurring one (code 25 with the rule, then code 0 with the first
// occurrence when one is given).
void start_time(KwGetOpt& opt, ChangeList& changes)
{
    char** words = opt.list();
    int n = size_of_list(reinterpret_cast<void**>(words));
    if (n > 2) reservation_start_time_fault();
    if (isRecurringReservation(words[0]) == 0) {
        string text = string(words[0]) + " ";
        if (n > 1 && words[1][0] != '-') text += words[1];
        changes.addText(RESERVATION_START_TIME, text.chars());
        KwGetOpt::freelist(&words);
        return;
    }
    // A crontab rule is one (quoted) word.
    string rule, first;
    if (n > 1 || parseCmdTimeInput(rule, first, words[0]) != 0 || rule.length() == 0) reservation_start_time_fault();
    KwGetOpt::freelist(&words);
    rule.strip();
    first.strip();
    if (first.length() > 0 && strchr(first.chars(), ':') == nullptr) reservation_start_time_fault();
    int bad = 0;
    char* text = strdup(rule.chars());
    if (text == nullptr) ChangeList::out_of_memory();
    free_crontab(cvt_string_to_crontab(text, &bad));
    if (bad != 0) {
        free(text);
        reservation_start_time_fault();
    }
    changes.add(RESERVATION_RECURRENCE, text);
    if (first.length() > 0) changes.addText(RESERVATION_START_TIME, first.chars());
}

}  // namespace

int main(int argc, char** argv)
{
    static CmdFrame f("kwchres");
    start_reservation_command(f, argc, argv, kUsage, kHelp);

    KwGetOpt opt(argc, argv, "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:");
    static ChangeList changes;
    int quiet = 0, method = 0, occurrence = 0, expiration = 0, binding = 0, users = 0, groups = 0;
    char* id = nullptr;
    char c = 0;
    while (opt.next(&c) != -1) {
        const char* letter = c != '\0' ? strchr(kMethodLetters, c) : nullptr;
        if (letter != nullptr) reservation_method(method, c, kMethodLetters, kMethodOthers);
        switch (c) {
        case 'q': quiet = 1; break;
        case 't':
        case 'd':
        case 'n': {
            const char* option = c == 't' ? "-t" : c == 'd' ? "-d" : "-n";
            char** words = opt.list();
            int timeForm = c == 't' && words && words[0][0] != '+' && words[0][0] != '-';
            KwGetOpt::freelist(&words);
            if (timeForm) {
                start_time(opt, changes);
                break;
            }
            int relative = 0;
            int value = signed_number(opt, option, &relative);
            int code = c == 't' ? RESERVATION_ADD_START_TIME
                       : c == 'd' ? (relative ? RESERVATION_ADD_DURATION : RESERVATION_DURATION)
                                  : (relative ? RESERVATION_ADD_NUM_NODE : RESERVATION_BY_NODE);
            changes.addInt(code, value);
            break;
        }
        case 'h':
        case 'U':
        case 'G': {
            int kind = 0, n = 0, given = 0;
            char** names = signed_names(opt, &kind, &n, &given);
            if (!given && c == 'h') {
                dprintfx(0x83, 0, 14, 317,
                         "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                         MyName);
                reservation_usage1();
            }
            if (!given) reservation_no_argument(c == 'U' ? "userlist" : "grouplist", c == 'U' ? "-U" : "-G");
            if (n < 1) {
                if (c == 'h')
                    dprintfx(0x83, 0, 14, 322,
                             "%1$s: 2512-262 Encountered one or more errors while processing the list of host "
                             "names.\n",
                             MyName);
                else
                    print_name_list_fault(c == 'G');
                free_list(names);
                f.end(1);
            }
            int base = c == 'h' ? RESERVATION_BY_HOSTLIST : c == 'U' ? RESERVATION_USERLIST : RESERVATION_GROUPLIST;
            changes.add(base + kind, names);
            if (c == 'U') users = 1;
            if (c == 'G') groups = 1;
            break;
        }
        case 'c':
            if (opt.value() == nullptr) reservation_missing_argument("-c");
            if (!isint(opt.value())) reservation_usage1();
            changes.addInt(RESERVATION_BY_QX_CNODE, atoi(opt.value()));
            break;
        case 'j':
        case 'f':
        case 'F':
        case 'g':
        case 'u':
        case 'R': {
            static const struct {
                char letter;
                int code;
                const char *name, *option;
            } kWords[] = {{'j', RESERVATION_BY_JOBSTEP, "jobstep", "-j"},
                          {'f', RESERVATION_BY_JCF, "job_command_file", "-f"},
                          {'F', RESERVATION_BY_HOSTFILE, "host_file", "-F"},
                          {'g', RESERVATION_GROUP, "group", "-g"},
                          {'u', RESERVATION_OWNER, "user", "-u"},
                          {'R', -1, "reservation", "-R"}};
            for (const auto& w : kWords) {
                if (w.letter != c) continue;
                if (opt.value() == nullptr && c == 'F') reservation_no_argument_a(w.name, w.option);
                if (opt.value() == nullptr) reservation_no_argument(w.name, w.option);
                if (c == 'R') {
                    free(id);
                    id = strdup(opt.value());
                    if (id == nullptr) ChangeList::out_of_memory();
                } else {
                    changes.addText(w.code, opt.value());
                }
            }
            if (c == 'u') users = 1;
            if (c == 'g') groups = 1;
            break;
        }
        case 's': changes.addInt(RESERVATION_MODE_SHARED, reservation_yes_no(opt, "-s")); break;
        case 'i': changes.addInt(RESERVATION_MODE_REMOVE_ON_IDLE, reservation_yes_no(opt, "-i")); break;
        case 'm': {
            const char* v = opt.value();
            if (v == nullptr) {
                print_binding_method_fault();
                reservation_usage1();
            }
            if (strcasecmp(v, "firm") != 0 && strcasecmp(v, "soft") != 0) {
                dprintfx(0x83, 0, 43, 44, "%1$s: 2512-895 The binding method must be soft or firm..\n", MyName);
                reservation_usage1();
            }
            changes.addInt(RESERVATION_BINDING_METHOD, strcasecmp(v, "soft") == 0 ? 8 : 4);
            binding = 1;
            break;
        }
        case 'e': {
            string text;
            int n = reservation_time_words(opt, text);
            if (n < 1) {
                dprintfx(0x83, 0, 51, 5,
                         "%1$s: 2512-776 Either the expiration time was not specified or the time format is not "
                         "valid.\n     The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
                         MyName);
                reservation_usage1();
            }
            if (n > 2) reservation_usage1();
            changes.addText(RESERVATION_EXPIRATION, text.chars());
            expiration = 1;
            break;
        }
        case 'o':
            changes.addInt(RESERVATION_OCCURRENCE, 1);
            occurrence = 1;
            break;
        default: reservation_usage1();
        }
    }
    if (id == nullptr) {
        dprintfx(0x83, 0, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", MyName);
        reservation_usage1();
    }
    if (changes.size() == 0) reservation_usage(0);
    if (occurrence && (expiration || binding || users || groups))
        dprintfx(0x83, 0, 43, 23, "%1$s: 2512-868 Incompatible options specified.\n", MyName);

    void* error = nullptr;
    // The connection layer's log lines are not the command's output.
    f.toNull();
    int rc = kw_change_reservation(340, &error, &id, changes.list());
    f.toStdout();
    if (rc == 0) {
        if (!quiet) {
            // "-f" shows the id of the job it submitted.
            if (method == 4) kw_error(static_cast<KwError*>(error), 1);
            dprintfx(0x83, 0, 50, 16, "%1$s: The request to change reservation %2$s has been sent to Vorlane.\n",
                     MyName, id);
        }
    } else {
        kw_error(static_cast<KwError*>(error), 1);
        if (rc == -5) {
            print_reservation_timeout("kw_change_reservation()", rc, "kwqres");
        } else {
            if (rc == -18) reservation_usage(2);
            print_reservation_failure("kw_change_reservation()", rc);
        }
    }
    delete static_cast<KwError*>(error);
    free(id);
    f.end(rc < 0 ? 1 : 0);
}
