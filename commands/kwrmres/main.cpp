// kwrmres: cancels reservations, named by identifier (or "all") or chosen
// by owner, group, machine or base partition, and for recurring ones the
// occurrences of a time window. The library sends the selection to the
// central manager, which answers before it looks at any reservation.
#include <cstdlib>
#include <cstring>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/reservation_command.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/kw_reservation_api.h"

namespace {

// Turns the command line into one removal request and sends it to the central manager. main
// gathers names, identifiers and an optional time window, refuses bad combinations before anything
// is sent, and fills a KW_remove_reservation_param that borrows the gathered lists. The library
// call runs with output switched off, and its return code then decides the message and the exit
// status. The lists and the copied times belong to main and must outlive that call.
const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 81, " -b"},
    {1, 99, " begin_time"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 83, " -e"}, {1, 101, " end_time "}, {1, 43, " ]"},
    {1, 44, " {"}, {1, 42, " ["}, {1, 94, " -u"}, {1, 106, " userlist"}, {1, 43, " ]"}, {1, 42, " ["},
    {1, 85, " -g"}, {1, 107, " grouplist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 86, " -h"}, {1, 112, " all"},
    {1, 47, " |"}, {1, 86, " -h"}, {1, 105, " hostlist"}, {1, 43, " ]"}, {1, 42, " ["}, {42, 13, " -B"},
    {1, 112, " all"}, {1, 47, " |"}, {42, 13, " -B"}, {42, 14, " base_partition_list"}, {1, 43, " ]"},
    {1, 47, " |"}, {1, 97, " -R"}, {1, 44, " {"}, {1, 112, " all"}, {1, 47, " |"}, {42, 5, " reservationlist"},
    {1, 45, " }"}, {1, 45, " }"}, {1, 45, " }"}, {0, 0, nullptr, "\n"},
};

// Pieces are printed in order, with the fourth field ahead of the text, so " -b" starts after a
// blank line and " begin_time" follows it on the same line. Adding an option means adding its
// pieces here, in kUsage and in the option string of main.
const CmdFragment kHelp[] = {
    {1, 66, " -q  Specifies quiet mode: print no messages other than error messages.", "\n\n"},
    {1, 81, " -b", "\n\n"},
    {1, 99, " begin_time"},
    {48, 8,
     "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring reservation, "
     "occurrences that are active at or after the specified begin time will be canceled.",
     "\n\n"},
    {1, 83, " -e", "\n\n"},
    {1, 101, " end_time "},
    {48, 9,
     "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring reservation, "
     "occurrences that are active at or before the specified end time will be canceled.",
     "\n\n"},
    {1, 94, " -u", "\n\n"},
    {1, 106, " userlist"},
    {48, 2, "     Specifies a blank-delimited list of user IDs.\n     Reservations owned by each of these users will be canceled.",
     "\n\n"},
    {1, 85, " -g", "\n\n"},
    {1, 107, " grouplist"},
    {48, 3,
     "     Specifies a blank-delimited list of Vorlane groups.\n     Reservations owned by each of these groups will be "
     "canceled.",
     "\n\n"},
    {1, 86, " -h", "\n\n"},
    {1, 112, " all"},
    {1, 86, " -h", "\n"},
    {1, 105, " hostlist"},
    {48, 4,
     "     Specifies a blank-delimited list of machines or all machines.\n     Reservations to be canceled use one or "
     "more of these machines.",
     "\n\n"},
    {42, 13, " -B", "\n\n"},
    {1, 112, " all"},
    {42, 13, " -B", "\n"},
    {42, 12, " base_partition_list"},
    {48, 6,
     "     Specifies a blank-delimited list of Hexaspan BPs or all BPs.\n     Reservations to be canceled use one or more "
     "of these Hexaspan BPs.",
     "\n\n"},
    {1, 97, " -R", "\n\n"},
    {42, 5, " reservationlist"},
    {1, 47, " |"},
    {1, 112, " all"},
    {48, 7,
     "     Specifies a blank-delimited list of reservation IDs\n     to be canceled. A Vorlane administrator can specify "
     "the\n     reserved word \"all\" to cancel all reservations in the system.\n     Non-administrators can specify the "
     "reserved word \"all\" to\n     cancel all of the reservations that they own. Input for the\n     reservation IDs "
     "must be in the form [host.]rid[.r] where:",
     "\n\n"},
    {42, 19, kReservationIdForm,
     "\n"},
    {0, 0, nullptr, "\n\n"},
};

// Used for a wrong number of words, an unreadable time, a time without a colon, and a window whose
// end is missing or not later than its begin.
[[noreturn]] void time_fault()
{
    dprintfx(0x83, 0, 49, 4,
             "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", MyName);
    reservation_usage1();
}

// Both the -h and the -B case call this, so the wording is the same whichever option came second.
[[noreturn]] void hosts_and_partitions()
{
    dprintfx(0x83, 0, 1, 31, "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
             MyName, 'B', "-h");
    reservation_usage1();
}

}  // namespace

// Parses, checks, sends and reports. Nothing reaches the central manager until the whole command
// line has passed its checks, so a usage mistake cancels nothing.
int main(int argc, char** argv)
{
    static CmdFrame f("kwrmres");
    start_reservation_command(f, argc, argv, kUsage, kHelp);

    // Each letter but q is followed by ^, and the matching cases read words after the option; -q
    // is a plain switch.
    KwGetOpt opt(argc, argv, "qb^e^u^g^h^B^R^");
    int quiet = 0, haveBegin = 0, haveEnd = 0, haveIds = 0;
    // The numeric times serve only to check the window. The request itself carries the texts.
    long beginAt = 0, endAt = 0;
    string beginText, endText;
    char** lists[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};   // users, groups, hosts, partitions, ids
    // These are references into lists, not copies. An assignment to users fills lists[0], and that
    // is how the single loop at the end can release all five.
    char**& users = lists[0];
    char**& groups = lists[1];
    char**& hosts = lists[2];
    char**& partitions = lists[3];
    char**& ids = lists[4];
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'b':
        case 'e': {
            string text;
            int n = reservation_time_words(opt, text);
            // One word is a time ("10:30"), two are a date and a time ("01/15 10:30"). Any other
            // number is refused.
            if (n < 1 || n > 2) time_fault();
            text.strip();
            long at = static_cast<long>(cvt_dateTime_to_utc(text.chars(), time(nullptr)));
            // The colon is required on its own account: a date alone, such as "01/15", is refused
            // here even if the conversion gives a result for it.
            if (at < 0 || strchr(text.chars(), ':') == nullptr) time_fault();
            (c == 'b' ? beginText : endText) = text;
            (c == 'b' ? beginAt : endAt) = at;
            (c == 'b' ? haveBegin : haveEnd) = 1;
            break;
        }
        case 'u':
        case 'g': {
            int n = 0, given = 0;
            char** names = reservation_names(opt, &n, &given);
            // One case serves both options, so the letter in c picks the wording and, further
            // down, the list that is filled.
            if (!given) reservation_no_argument(c == 'u' ? "userlist" : "grouplist", c == 'u' ? "-u" : "-g");
            if (n < 1) {
                print_name_list_fault(c == 'g');
                reservation_usage1();
            }
            // kept refers to the slot in lists. The old list is released only once the new one has
            // passed its checks, so a repeated -u or -g replaces the earlier names.
            char**& kept = c == 'u' ? users : groups;
            free_list(kept);
            kept = names;
            break;
        }
        case 'h': {
            int n = 0, given = 0;
            char** names = reservation_names(opt, &n, &given);
            if (!given) {
                dprintfx(0x83, 0, 14, 317,
                         "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                         MyName);
                reservation_usage1();
            }
            if (n < 1) {
                dprintfx(0x83, 0, 14, 322,
                         "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                         MyName);
                reservation_usage1();
            }
            // Tests whether the other list is already there, and the -B case does the reverse, so
            // the two lists never both reach the request.
            if (partitions) hosts_and_partitions();
            free_list(hosts);
            hosts = names;
            break;
        }
        case 'B': {
            int n = 0, given = 0;
            char** names = reservation_names(opt, &n, &given);
            if (!given) {
                dprintfx(0x83, 0, 45, 103,
                         "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required "
                         "with the -B option.\n",
                         MyName);
                reservation_usage1();
            }
            if (n < 1) {
                dprintfx(0x83, 0, 45, 104,
                         "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition "
                         "names.\n",
                         MyName);
                f.end(1);
            }
            if (hosts) hosts_and_partitions();
            free_list(partitions);
            partitions = names;
            break;
        }
        case 'R': {
            // -R may be given only once, unlike the name options, where a later list replaces the
            // earlier one.
            if (haveIds) reservation_usage1();
            haveIds = 1;
            char** words = opt.list();
            // The word "all" counts only in this exact spelling, and it must stand alone: "all
            // c1.7" brings the usage text.
            if (words && strcmp(words[0], "all") == 0) {
                if (words[1] != nullptr) reservation_usage1();
                KwGetOpt::freelist(&words);
                // The request then holds a one-entry list with the word "all". The break below
                // skips the identifier checks, which are meant for real identifiers.
                ids = create_new_list(const_cast<char*>("all"));
                if (ids == nullptr) {
                    dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
                    f.end(1);
                }
                break;
            }
            int n = 0;
            // GetStrings2 gets the address of a separate cursor, so words still points to the
            // start of the list when it is released.
            char** cursor = words;
            ids = words ? GetStrings2(&cursor, &n) : nullptr;
            KwGetOpt::freelist(&words);
            if (n < 1) reservation_no_argument("reservationlist", "-R");
            // The list ends with a null entry. A single identifier that is refused here ends the
            // command, so the others are not cancelled either.
            for (char** id = ids; *id; id++) {
                int type = parseReservationIdType(*id);
                if (type == 4 || (type == 3 && (haveBegin || haveEnd))) {
                    print_reservation_id_fault();
                    reservation_usage1();
                }
            }
            break;
        }
        default: reservation_usage1();
        }
    }
    // A begin time needs a strictly later end: begin 5000 with end 5000 is refused, with end 5060
    // it passes. An end time alone is accepted. The test stands after the loop because -b and -e
    // may come in either order.
    if (haveBegin && (!haveEnd || endAt <= beginAt)) time_fault();
    // With nothing but -q, or no options at all, there is nothing to select by, so the usage text
    // is shown and no request is made.
    if (!haveBegin && !haveEnd && !haveIds && !users && !groups && !hosts && !partitions) reservation_usage1();

    KW_remove_reservation_param record;
    // The record is initialised first and filled afterwards. The same number goes into this call
    // and the removal call below, so change both together.
    int rc = kw_init_remove_reservation_param(340, &record);
    if (rc != 0) print_reservation_failure("kw_remove_reservation()", rc);
    // The record only points to the lists. They stay owned by main and are released after the
    // call.
    record.ids = ids;
    record.users = users;
    record.groups = groups;
    record.hosts = hosts;
    record.base_partitions = partitions;
    // A time that was not given goes in as a null pointer, not as an empty string. The copies come
    // from strdup and are freed at the end.
    record.begin = beginText.length() > 0 ? strdup(beginText.chars()) : nullptr;
    record.end = endText.length() > 0 ? strdup(endText.chars()) : nullptr;

    void* error = nullptr;
    // The connection layer's log lines are not the command's output.
    f.toNull();
    rc = kw_remove_reservation_xtnd(340, &error, &record);
    // Output has to be back before any message is printed, or both the confirmation and the error
    // text would be lost.
    f.toStdout();
    if (rc == 0) {
        // -q silences only this confirmation; errors are still printed. The message says that the
        // request was sent, not that any reservation is gone.
        if (!quiet)
            dprintfx(0x83, 0, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
                     MyName);
    } else {
        print_reservation_call_fault(error, "kw_remove_reservation()", rc, "kwqres");
    }
    // The call hands back its error as a void pointer. The cast is needed so that the KwError
    // destructor runs, and deleting a null pointer does nothing.
    delete static_cast<KwError*>(error);
    for (char** l : lists) free_list(l);
    free(record.begin);
    free(record.end);
    // Only a negative code gives exit status 1. A positive code prints its message above and still
    // ends with 0.
    f.end(rc < 0 ? 1 : 0);
}
