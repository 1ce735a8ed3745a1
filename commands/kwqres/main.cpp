// kwqres: lists the advance reservations the central manager holds, in a
// table, in long form with the future occurrences of recurring ones, or as
// raw lines. One query; nothing is changed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/cmd_fragment.h"
#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/reservation_command.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/kw_reservation_api.h"
#include "listing/reservation_listing.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"
#include "foundation/objects/kw_config.h"
#include "records/job/recurring_schedule.h"

namespace {

// Queries the central manager once for reservation objects and prints them as a table, a long
// listing or raw lines. main reads the options into the globals of reservation_listing.h and into
// local name lists, checks combinations that depend on several options, builds the query request,
// fetches the objects and hands them to DisplayStandardList or DisplayLongList. The listing
// functions take their settings from those globals, so they must be reset before parsing and
// complete before any display call. The small fault helpers each print one message and then end
// the process, with or without the usage text, while no_status only prints.
const CmdFragment kUsage[] = {
    {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
    {1, 49, " -v"}, {1, 47, " |"}, {1, 67, " -W"}, {1, 47, " |"}, {1, 42, " ["}, {1, 54, " -l"}, {1, 47, " |"},
    {1, 92, " -r"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 51, " -s"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 42, " ["},
    {1, 94, " -u"}, {1, 106, " userlist"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 85, " -g"}, {1, 107, " grouplist"},
    {1, 43, " ]"}, {1, 42, " ["}, {1, 86, " -h"}, {1, 112, " all"}, {1, 47, " |"}, {1, 86, " -h"},
    {1, 105, " hostlist"}, {1, 43, " ]"}, {1, 42, " ["}, {42, 13, " -B"}, {1, 112, " all"}, {1, 47, " |"},
    {42, 13, " -B"}, {42, 14, " base_partition_list"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 81, " -b"},
    {1, 99, " begin_time"}, {1, 43, " ]"}, {1, 42, " ["}, {1, 83, " -e"}, {0, 0, nullptr, " end_time"}, {1, 43, " ]"},
    {1, 47, " |"}, {1, 97, " -R"}, {42, 5, " reservationlist"}, {1, 43, " ]"}, {1, 45, " }"},
    {0, 0, nullptr, "\n"},
};

// The fourth field comes ahead of its piece: " -l" carries the blank line that parts it from the
// -W text, and its description then follows on the same line. An entry with a null text, such as "
// end_time", has only that field to print. Pieces like {1, 94, " -u"} also stand in kUsage, so the
// numbers and the text must stay paired in both tables.
const CmdFragment kHelp[] = {
    {1, 68, " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry.",
     "\n\n"},
    {1, 54, " -l", "\n\n"},
    {52, 1, "  Specifies that a long listing be generated for each\n     reservation to be queried."},
    {1, 92, " -r", "\n\n"},
    {52, 2,
     "  Specifies raw mode for output. Each reservation will occupy\n     one line with the output fields separated by "
     "an exclamation point(!)."},
    {1, 51, " -s", "\n\n"},
    {52, 3, "  Specifies that short hostnames will be used in the output\n     of machine names."},
    {1, 94, " -u", "\n\n"},
    {1, 106, " userlist"},
    {52, 4,
     "     Specifies a blank-delimited list of users. Reservations\n     to be queried are owned by one of these users.",
     "\n\n"},
    {1, 85, " -g", "\n\n"},
    {1, 107, " grouplist"},
    {52, 5,
     "     Specifies a blank-delimited list of Vorlane groups.\n     Reservations to be queried are owned by one of "
     "these groups.",
     "\n\n"},
    {1, 86, " -h", "\n\n"},
    {1, 112, " all"},
    {1, 86, " -h", "\n"},
    {1, 105, " hostlist"},
    {52, 6,
     "     Specifies a blank-delimited list of machines or all machines. Reservations\n     to be queried use one or "
     "more of these machines.",
     "\n\n"},
    {42, 13, " -B", "\n\n"},
    {1, 112, " all"},
    {42, 13, " -B", "\n"},
    {42, 12, " base_partition_list"},
    {52, 30,
     "     Specifies all or a blank-delimited list of base partitions\n     in the Hexaspan system. Reservations to be "
     "queried use\n     one or more of these base partitions.\n",
     "\n\n"},
    {1, 81, " -b", "\n\n"},
    {1, 99, " begin_time"},
    {52, 7,
     "     Reservations to be queried are active at or after the\n     specified begin time.\n     The -b flag can be "
     "used in conjunction with the -e flag to query\n     reservations expected to be active between the begin and "
     "end\n     times. The begin_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours must "
     "be specified using a 24-hour\n     clock. If begin_time is not specified, reservations which begin\n     at any "
     "time are considered.",
     "\n\n"},
    {1, 83, " -e", "\n\n"},
    {0, 0, nullptr, " end_time"},
    {52, 8,
     "     Reservations to be queried are active at or before the\n     specified end time.\n     The -e flag can be "
     "used in conjunction with the -b flag to query\n     reservations expected to be active between the begin and "
     "end\n     times. The end_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours must "
     "be specified using a 24-hour\n     clock. If end_time is not specified, reservations which end\n     at any "
     "time are considered.",
     "\n\n"},
    {1, 97, " -R", "\n\n"},
    {42, 5, " reservationlist"},
    {52, 9,
     "     Specifies a blank-delimited list of reservation IDs to be\n     queried. Input for reservation IDs takes the "
     "form [host.]rid[.r]\n     where:",
     "\n\n"},
    {42, 19, kReservationIdForm,
     "\n"},
    {0, 0, nullptr, "\n\n"},
};

// Lets list_fault end the process through the frame that main owns. It is null until main's second
// statement, so no helper that uses it may run earlier.
CmdFrame* frame = nullptr;

[[noreturn]] void usage1() { reservation_usage1(); }

// Serves both a time that cannot be read and, with -R, a window whose end is missing or not after
// its begin, so the user sees the same format message in either case.
[[noreturn]] void time_fault()
{
    dprintfx(0x83, 0, 49, 4,
             "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", MyName);
    usage1();
}

// The message puts the dash before the option letter itself, so option is the bare character,
// while others must bring its own dashes, as in "-h".
[[noreturn]] void not_compatible(char option, const char* others)
{
    dprintfx(0x83, 0, 1, 31, "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
             MyName, option, others);
    usage1();
}

// Unlike in not_compatible, both arguments are whole strings with their dashes, and the option
// just read is passed first.
[[noreturn]] void not_together(const char* a, const char* b)
{
    dprintfx(0x83, 0, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
    usage1();
}

// For a list that was given but gave no usable entry: the process ends with status 1 and no usage
// text. The noreturn promise holds only because CmdFrame::end does not come back. The text may use
// only %1$s, since MyName is the sole argument.
[[noreturn]] void list_fault(int set, int number, const char* text)
{
    dprintfx(0x83, 0, set, number, text, MyName);
    frame->end(1);
}

// For an option whose list is missing altogether. This is a mistake in the command's form, so the
// usage text follows, which list_fault leaves out.
[[noreturn]] void no_list(int set, int number, const char* text)
{
    dprintfx(0x83, 0, set, number, text, MyName);
    usage1();
}


// Only prints. The callers choose what comes next, and having nothing to report is not treated as
// an error.
void no_status()
{
    dprintfx(0x83, 0, 52, 29, "%1$s: There is currently no reservation status to report.\n", MyName);
}

}  // namespace

// Runs in a fixed order: set up, parse, cross-check, request, fetch, display, release. Each path
// ends through f.end with status 0 or 1, or through a helper that does not return. A KwError
// thrown inside the try block is explained and ends with status 1.
int main(int argc, char** argv)
{
    // Static storage keeps the frame alive for the whole process, so the pointer stored in frame
    // stays valid in the helpers.
    static CmdFrame f("kwqres");
    frame = &f;
    try {
        start_reservation_command(f, argc, argv, kUsage, kHelp);
        // Must come before the option loop and the hexaspan_support assignment, because both write
        // into the listing state that this puts back to its start.
        reset_listing_state();
        // The cluster's configuration says whether it has the machine line.
        hexaspan_support = KwConfig::this_cluster != nullptr && KwConfig::this_cluster->qxSupported();
        // The letters followed by ^ are the ones whose cases below read words after the option (u,
        // g, h, b, e, R, B); l, r, s and W stand alone. A new option needs both its letter here
        // and a case in the switch.
        KwGetOpt opt(argc, argv, "lrsu^g^h^b^e^R^B^W");
        // A null list means that its option was not given. The cross-checks and the request
        // building below rely on that, so these pointers must start out null.
        char** userlist = nullptr;
        char** grouplist = nullptr;
        char** hostlist = nullptr;
        char** basepartitionlist = nullptr;
        char** reservationlist = nullptr;
        int reservationlist_len = 0;
        string begin_time_str, end_time_str;
        int haveHosts = 0, haveParts = 0;
        char c = 0;
        while (opt.next(&c) != -1) {
            switch (c) {
            case 'R': {
                R_option = 1;
                int given = 0;
                // A repeated -R replaces the earlier list instead of adding to it, and the old one
                // is released first. The other list options work the same way.
                free_list(reservationlist);
                reservationlist = reservation_names(opt, &reservationlist_len, &given);
                // given and the length tell two mistakes apart: no words after the option (given
                // is 0, usage follows), and words from which no entry came out (length 0 or less,
                // status 1 without usage).
                if (!given) {
                    dprintfx(0x83, 0, 43, 43,
                             "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n", MyName,
                             "reservationlist", "reservationlist", "-R");
                    usage1();
                }
                if (reservationlist_len <= 0)
                    list_fault(14, 631,
                               "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation "
                               "IDs.\n");
                break;
            }
            case 'W': W_option = 1; break;
            case 's': s_option = 1; break;
            case 'b':
            case 'e': {
                (c == 'b' ? b_option : e_option) = 1;
                (c == 'b' ? begin_time_int : end_time_int) = 0;
                char** words = opt.list();
                // The word list ends with a null entry. A time takes one word ("10:30") or two
                // ("01/15 10:30"): none is a time fault, three or more bring the usage text.
                int n = 0;
                while (words && words[n]) n++;
                if (n < 1) time_fault();
                if (n > 2) usage1();
                string text(words[0]);
                // The shell splits date and time into separate words, so "01/15" and "10:30" are
                // joined again with one blank to give "01/15 10:30" for the conversion.
                if (n > 1) text += string(" ") + words[1];
                // The words can go now because text holds its own copy of them.
                KwGetOpt::freelist(&words);
                text.strip();
                long at = static_cast<long>(cvt_dateTime_to_utc(text.chars(), time(nullptr)));
                // A negative result means the text could not be read as a time. The globals are
                // set only after this test, so they never hold a failed conversion.
                if (at < 0) time_fault();
                (c == 'b' ? begin_time_str : end_time_str) = text;
                (c == 'b' ? begin_time_int : end_time_int) = static_cast<int>(at);
                break;
            }
            case 'g': {
                int grouplist_len = 0, given = 0;
                free_list(grouplist);
                grouplist = reservation_names(opt, &grouplist_len, &given);
                if (!given) {
                    dprintfx(0x83, 0, 43, 3,
                             "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n", MyName,
                             "grouplist", "grouplist", "-g");
                    usage1();
                }
                if (grouplist_len <= 0)
                    list_fault(43, 4,
                               "%1$s: 2512-849 Encountered one or more errors while processing the list of group "
                               "names.\n");
                break;
            }
            case 'h': {
                int hostlist_len = 0, given = 0;
                free_list(hostlist);
                hostlist = reservation_names(opt, &hostlist_len, &given);
                if (!given)
                    no_list(14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n");
                if (hostlist_len <= 0)
                    list_fault(14, 322,
                               "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n");
                // -h and -B each test the other's flag before setting their own, so the conflict
                // is found whichever of the two comes first on the command line.
                if (haveParts) not_compatible('B', "-h");
                haveHosts = 1;
                break;
            }
            case 'B': {
                int basepartitionlist_len = 0, given = 0;
                free_list(basepartitionlist);
                basepartitionlist = reservation_names(opt, &basepartitionlist_len, &given);
                if (!given)
                    no_list(45, 103,
                            "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required "
                            "with the -B option.\n");
                if (basepartitionlist_len <= 0)
                    list_fault(45, 104,
                               "%1$s: 2512-878 Encountered one or more errors while processing the list of base "
                               "partition names.\n");
                if (haveHosts) not_compatible('B', "-h");
                haveParts = 1;
                break;
            }
            case 'u': {
                int userlist_len = 0, given = 0;
                free_list(userlist);
                userlist = reservation_names(opt, &userlist_len, &given);
                if (!given)
                    no_list(14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n");
                if (userlist_len <= 0)
                    list_fault(14, 323,
                               "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n");
                break;
            }
            case 'l':
                // The bit is set before the other one is tested. With -l the mode is 2; a
                // following -r makes it 6, the test on bit 2 succeeds and the pair is refused. A
                // repeated -l leaves it at 2 and passes. After the loop at most one bit is set.
                query_mode |= KWQRES_LONG;
                if (query_mode & KWQRES_RAW) not_together("-l", "-r");
                break;
            case 'r':
                query_mode |= KWQRES_RAW;
                if (query_mode & KWQRES_LONG) not_together("-r", "-l");
                break;
            default: usage1();
            }
        }

        // These checks wait until the loop is done, since the options may come in any order and a
        // check inside a case would see only those read so far.
        if (R_option) {
            // With -R a begin time needs an end time that is strictly later: begin 1000 with end
            // 1000 is refused, begin 1000 with end 1001 passes. An end time alone is accepted.
            if (b_option && (!e_option || end_time_int <= begin_time_int)) time_fault();
            // Type 3 identifiers already name one occurrence, so they cannot be combined with a
            // window, which picks occurrences itself.
            if (b_option || e_option)
                for (int i = 0; i < reservationlist_len; i++)
                    if (parseReservationIdType(reservationlist[i]) == 3)
                        list_fault(14, 631,
                                   "%1$s: 2512-252 Encountered one or more errors while processing the list of "
                                   "reservation IDs.\n");
            if (userlist || grouplist || hostlist || basepartitionlist) not_compatible('R', "-u, -g, -h, -B, -b, -e");
        }

        KwQuery* queryObj = kw_query(KW_QUERY_RESERVATIONS);
        if (!queryObj) InternalErrors();
        if (basepartitionlist) {
            // Each request passes a null-terminated name list; the kind in the second argument
            // says what the names are matched against.
            kw_set_request(queryObj, QueryParms::QUERY_QX_BASE_PARTITION, basepartitionlist, 0);
        } else if (R_option) {
            // Each identifier is kept in two forms. The full one goes to reservationlist_with_oid
            // for the listings, while the query gets it without the occurrence number.
            for (int i = 0; i < reservationlist_len; i++) {
                std::string full;
                int rc;
                if (parseReservationIdType(reservationlist[i]) == 3) {
                    rc = formFullReservationId(reservationlist[i], full);
                    if (rc >= 0) {
                        reservationlist_with_oid.push_back(full);
                        // Asking for c1.7.2 keeps "c1.7.2" for the listing but sends "c1.7" to the
                        // query. The push above must come first, because full is overwritten here.
                        full = cut_occurrence_id(string(full.c_str())).chars();
                    }
                } else {
                    rc = formFullRid(reservationlist[i], full);
                    if (rc >= 0) reservationlist_with_oid.push_back(full);
                }
                // One identifier that cannot be completed ends the whole command, before anything
                // is queried.
                if (rc < 0)
                    list_fault(43, 25,
                               "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation "
                               "IDs.\n");
                free(reservationlist[i]);
                // strdup matches the free on the line above, so each entry stays a malloc'ed
                // string that can be released together with the list.
                reservationlist[i] = strdup(full.c_str());
            }
            // std::unique drops only neighbours that are equal, so the sort has to come first: b,
            // a, b becomes a, b, b and then a, b. The listings expect this sorted, duplicate-free
            // form.
            std::sort(reservationlist_with_oid.begin(), reservationlist_with_oid.end());
            reservationlist_with_oid.erase(std::unique(reservationlist_with_oid.begin(), reservationlist_with_oid.end()),
                                           reservationlist_with_oid.end());
            kw_set_request(queryObj, QueryParms::QUERY_RESERVATION_ID, reservationlist, 0);
        } else {
            if (userlist) kw_set_request(queryObj, QueryParms::QUERY_USER, userlist, 0);
            if (grouplist) kw_set_request(queryObj, QueryParms::QUERY_GROUP, grouplist, 0);
            if (hostlist) kw_set_request(queryObj, QueryParms::QUERY_HOST, hostlist, 0);
            // With no selection at all the query asks for every reservation. User, group and host
            // requests can otherwise be set side by side on one query.
            if (!userlist && !grouplist && !hostlist) kw_set_request(queryObj, QueryParms::QUERY_ALL, nullptr, 0);
        }
        // Nothing after this loop may touch the name lists. The listings work from
        // reservationlist_with_oid, which holds its own strings.
        char** lists[] = {userlist, grouplist, hostlist, basepartitionlist, reservationlist};
        for (char** l : lists) free_list(l);

        int count = 0, err = 0;
        Element* objs = kw_get_objs(queryObj, 2, nullptr, &count, &err);
        // Code -6 is not handled as a failed transfer. It goes on to the test below, which reports
        // an empty result and ends with status 0.
        if (err < 0 && err != -6) {
            dprintfx(0x83, 0, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Vorax_negotiator", ApiProcess::create(1)->centralManager().c_str());
            kw_deallocate(queryObj);
            f.end(1);
        }
        if (!objs || count <= 0) {
            no_status();
            // The objects are freed through the query, so this has to happen before the query
            // itself is deallocated. The normal exit keeps the same order.
            kw_free_objs(queryObj);
            kw_deallocate(queryObj);
            f.end(0);
        }
        // Collecting rows counts them here, and the test after the collecting call needs a count
        // that started from zero.
        res_rec_size = 0;
        // With -R and an end time the output is always the long listing. The plain assignment also
        // replaces a raw mode that -r had set.
        if (R_option && e_option) query_mode = KWQRES_LONG;
        // Comparing for equality is enough because the option loop never lets both bits through.
        // Mode 0, with neither -l nor -r, falls to the table.
        if (query_mode == KWQRES_LONG || query_mode == KWQRES_RAW) {
            DisplayLongList(queryObj, objs);
            if (display_record_number == 0) no_status();
        } else {
            init_default_disp_recs();
            // Rows are collected ahead of the heading in two cases: -W needs the widest entry
            // before any column is printed, and -R must know whether a row is left at all.
            // Otherwise the call with type 4 collects them itself.
            if (W_option || R_option) DisplayStandardList(8, queryObj, objs);
            // The query can return objects and still leave no row for the requested identifiers.
            // The message then takes the place of a heading with nothing under it.
            if (R_option && res_rec_size == 0) {
                no_status();
            } else {
                // Each call prints one part, so the order of the calls is the order on the screen:
                // heading, rule line, rows.
                DisplayStandardList(1, queryObj, objs);
                DisplayStandardList(2, queryObj, objs);
                DisplayStandardList(4, queryObj, objs);
            }
        }
        // A positive error value with objects: the query says the
        // reservation was not made; there is no error object to print.
        if (err > 0)
            dprintfx(0x83, 0, 45, 106, "%1$s: The reservation has not been created.\n", MyName);
        kw_free_objs(queryObj);
        kw_deallocate(queryObj);
        f.end(0);
    } catch (KwError& e) {
        // Exceptions from setup, parsing, the query or the listings all end here, so the caller
        // gets status 1 instead of an abort.
        e.explain(1);
        f.end(1);
    }
}
