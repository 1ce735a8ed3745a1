// kwrmres as a program: the refusals before anything is sent, and the
// selection record a fake central manager receives, with the reports of
// its answers.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "../central_manager_fixture.h"
#include "../reservation_request_fixture.h"
#include "records/command/cmd_parms.h"

namespace {

using cmdtest::join;
using cmdtest::kNoAnswer;
using cmdtest::local_time;
using cmdtest::words_of;

const char* const kUsage =
    "Usage: kwrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist ] [ -g grouplist ] [ "
    "-h all | -h hostlist ] [ -B all | -B base_partition_list ] | -R { all | reservationlist } } }\n";

// Expected for a malformed time and also for a window whose end isn't later than its begin.
const char* const kBadTime =
    "kwrmres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
// Also expected for a well-formed occurrence id such as node1.7.r.2 when it follows a window
// option.
const char* const kBadId =
    "kwrmres: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
    "[host.]rid[r[.oid]].\n";
// The text names -B first whichever of the two options came first on the command line.
const char* const kNotCompatible =
    "kwrmres: 2512-039 The -B option is not compatible with any of the following options: -h.\n";

TEST(RemoveReservationProgram, UsageErrorsAreRefusedBeforeAnythingIsSent)
{
    CommandEnv env;
    // Each row gives the arguments, the exit status and the message expected; only -? ends with 0.
    // A begin without an end is refused although its time is well formed, whereas an end alone is
    // accepted in the request test. An end equal to the begin is refused just like one a minute
    // earlier. With a lone -b and an occurrence id after it, the message about the id is the one
    // reported.
    cmdtest::check_usage_cases(env, "kwrmres", kUsage, {
        {{"-?"}, 0, "", true},
        {{}, 1, "", true},
        {{"-q"}, 1, "", true},
        {{"-x", "-R", "all"}, 1, "", true},
        {{"node1.7"}, 1, "", true},
        // "all" alone, in lower case; one -R.
        {{"-R", "all", "node1.7"}, 1, "", true},
        {{"-R", "ALL"}, 1, kBadId, true},
        {{"-R", "node1.7", "-R", "node1.8"}, 1, "", true},
        {{"-R"}, 1, "kwrmres: 2512-848 No reservationlist was specified. reservationlist is required with the -R option.\n",
         true},
        {{"-R", "node1.x.r"}, 1, kBadId, true},
        // An occurrence after the window is refused (before it, accepted:
        // see the request test).
        {{"-e", "12/24/2030", "10:00", "-R", "node1.7.r.2"}, 1, kBadId, true},
        {{"-b", "12/24/2030", "10:00", "-R", "node1.7.r.2"}, 1, kBadId, true},
        // The window: a time, with ":" , in one or two words, the end after
        // the begin.
        {{"-b", "12/24/2030", "10:00"}, 1, kBadTime, true},
        {{"-b", "12/24/2030", "10:00", "-e", "12/24/2030", "10:00"}, 1, kBadTime, true},
        {{"-b", "12/24/2030", "10:00", "-e", "12/24/2030", "09:59"}, 1, kBadTime, true},
        {{"-e", "1000"}, 1, kBadTime, true},
        {{"-e", "12/24/2030", "10:00", "x"}, 1, kBadTime, true},
        {{"-e"}, 1, kBadTime, true},
        {{"-h", "m1", "-B", "bp1"}, 1, kNotCompatible, true},
        {{"-B", "bp1", "-h", "m1"}, 1, kNotCompatible, true},
        {{"-h"}, 1, "kwrmres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-u"}, 1, "kwrmres: 2512-848 No userlist was specified. userlist is required with the -u option.\n", true},
        {{"-g"}, 1, "kwrmres: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n", true},
        {{"-B"}, 1,
         "kwrmres: 2512-877 A base_partition_list was not specified. A base_partition_list is required with the -B "
         "option.\n",
         true},
                                                   });
    // The fragments are excerpts from the option sections, line breaks included, so a change in
    // the layout around these headings shows up here as well as a change of words.
    cmdtest::check_help(env, "kwrmres", kUsage,
                        {"\n\n -q  Specifies quiet mode", "\n\n -e end_time \n\n     Specifies an end time",
                             "\n\n -h all\n -h hostlist\n\n     Specifies a blank-delimited list of machines or all",
                             "\n\n -B all\n -B base_partition_list\n\n     Specifies",
                             "\n\n -R reservationlist | all\n\n     Specifies a blank-delimited list of reservation IDs",
                             "[host.]rid[.r] where:\n     host - Is the name"},
                        "Optional.\n\n");
}


// Adds nothing to the shared fixture; the name of its own groups these tests under the command
// they exercise.
class RemoveReservationRequest : public cmdtest::ReservationRequestTest {};

TEST_F(RemoveReservationRequest, TheSelectionCarriesWhatTheOptionsSay)
{
    const char* const sent = "kwrmres: The request to remove reservations has been sent to the central manager.\n";
    CommandResult r = env.run("kwrmres", {"-R", "all"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, sent);
    EXPECT_EQ(lastCode(), 125);
    // Fetched again after each run, so that the checks read the newest record and not the one of
    // an earlier command.
    KwRemoveReservationParms* p = last<KwRemoveReservationParms>();
    // Stops the test here, since the checks that follow dereference the pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(join(p->reservationList), "all");
    // Sizes can't be negative, so one zero sum proves all four lists empty.
    EXPECT_EQ(p->userList.size() + p->groupList.size() + p->hostList.size() + p->basePartitionList.size(), 0);
    // Zero stands for a limit that wasn't given.
    EXPECT_EQ(p->beginTime, 0);
    EXPECT_EQ(p->endTime, 0);

    // Identifiers in their full form, an occurrence before the window.
    r = env.run("kwrmres", {"-q", "-R", "node1.7.r.2", "node1.8", "-b", "12/24/2030", "10:00", "-e", "12/24/2030",
                            "12:30"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // -q suppresses the success message; the request is still sent, as the record read next shows.
    EXPECT_EQ(r.out, "");
    p = last<KwRemoveReservationParms>();
    ASSERT_NE(p, nullptr);
    // The short node1.8 gains its ".r", while the occurrence id, already complete, travels
    // unchanged.
    EXPECT_EQ(join(p->reservationList), "node1.7.r.2,node1.8.r");
    EXPECT_EQ(p->beginTime, local_time(2030, 12, 24, 10, 0));
    EXPECT_EQ(p->endTime, local_time(2030, 12, 24, 12, 30));

    // The selection lists; "-e" alone; "all" machines as it is.
    r = env.run("kwrmres", {"-u", "u1", "u2", "-g", "g1", "-h", "all", "-e", "12/31/2030", "23:00"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    p = last<KwRemoveReservationParms>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(join(p->userList), "u1,u2");
    EXPECT_EQ(join(p->groupList), "g1");
    EXPECT_EQ(join(p->hostList), "all");
    // Without -R the list stays empty; the selection rests on the users, groups and hosts alone.
    EXPECT_EQ(p->reservationList.size(), 0);
    // A lone end leaves the begin at zero and doesn't fill in the current time.
    EXPECT_EQ(p->beginTime, 0);
    EXPECT_EQ(p->endTime, local_time(2030, 12, 31, 23, 0));

    r = env.run("kwrmres", {"-B", "bp1", "bp2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    p = last<KwRemoveReservationParms>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(join(p->basePartitionList), "bp1,bp2");
    // Four accepted commands, four requests: each run sent exactly one, with no repeats and no
    // extra queries.
    EXPECT_EQ(cm->requests().size(), 4u);
}

TEST_F(RemoveReservationRequest, ReportsOfTheAnswers)
{
    // One entry for each run below, used in order: -19 is reported as a missing permission,
    // kNoAnswer as a failed receive, and -14 as an unsupported scheduler.
    codes = {-19, kNoAnswer, -14};
    CommandResult r = env.run("kwrmres", {"-R", "node1.7"});
    EXPECT_EQ(r.status, 1);
    // The failure text is expected on standard output, the same stream as the success message.
    EXPECT_EQ(r.out,
              "kwrmres: 2512-867 Unable to complete the request. kw_remove_reservation() returns "
              "RESERVATION_NO_PERMISSION.\n");
    r = env.run("kwrmres", {"-R", "node1.7"});
    EXPECT_EQ(r.status, 1);
    // Without an answer the command can't tell whether the reservation was removed, so the text
    // sends the user to kwqres instead of calling the request failed.
    EXPECT_EQ(r.out,
              "kwrmres: 2512-874 kw_remove_reservation() returns RESERVATION_RECEIVE_FAILED. Please use kwqres to "
              "check whether the request has been granted.\n");
    // Quiet hides only the success.
    r = env.run("kwrmres", {"-q", "-u", "u1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "kwrmres: 2512-867 Unable to complete the request. kw_remove_reservation() returns "
              "RESERVATION_SCHEDULER_NOT_SUPPORTED.\n");
}

}  // namespace
