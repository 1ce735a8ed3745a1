// kwbind as a program: the refusals before anything is sent, and the bind
// or unbind request a fake central manager receives, with the reports of
// its answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../central_manager_fixture.h"
#include "../reservation_request_fixture.h"
#include "records/command/cmd_parms.h"

namespace {

using cmdtest::join;
using cmdtest::kNoAnswer;
using cmdtest::words_of;

const char* const kUsage =
    "Usage: kwbind { -? | -H | -v | [ -q ] [ -m soft|firm ] { -r | -R reservation_id } jobsteplist }\n";

TEST(BindProgram, UsageErrorsAreRefusedBeforeAnythingIsSent)
{
    CommandEnv env;
    // The rows also fix the order of the checks. "-R" alone lacks both an ID and job steps and is
    // reported for the ID; "-R node1.7" gets past that and is reported for the missing steps. The
    // request for help ends with 0, the refusals with 1.
    cmdtest::check_usage_cases(env, "kwbind", kUsage, {
        {{"-?"}, 0, "", true},
        {{}, 1, "", true},
        // Exactly one of -r and -R.
        {{"node1.3"}, 1, "", true},
        {{"-r", "-R", "node1.7", "node1.3"}, 1, "", true},
        {{"-R"}, 1,
         "kwbind: 2512-881 The ID of an existing reservation must be provided when binding job steps to a "
         "reservation.\n",
         true},
        {{"-R", "node1.x.r", "node1.3"}, 1,
         "kwbind: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
         "[host.]rid[r[.oid]].\n",
         true},
        {{"-R", "node1.7"}, 1,
         "kwbind: 2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n",
         true},
        {{"-r"}, 1,
         "kwbind: 2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n",
         true},
        {{"-m", "loose", "-r", "node1.3"}, 1, "kwbind: 2512-895 The binding method must be soft or firm.\n", true},
        {{"-x", "-r", "node1.3"}, 1, "", true},
                                                   });
    // The pieces checked come from the descriptions of -m, -r, -R and the job step list, together
    // with the closing words of the help text.
    cmdtest::check_help(env, "kwbind", kUsage,
                        {"\n\n -m  Specifies binding method: soft or firm.\n\n -r  Specifies unbind operation.",
                             "\n\n -R reservation_id\n\n     Specifies a reservation ID",
                             "[host.]rid[.r[.oid]] where:\n\n     host - Is the name",
                             "\n\n jobsteplist\n\n     A blank-delimited list of job steps",
                             "[host.]jobid[.stepid] where:\n\n     host   - The name",
                             "when it was submitted.\n              The default is that all steps"},
                        "or unbound.\n\n");
}

// Adds nothing to the shared fixture; it gives these tests their suite name. The fake manager, its
// answer codes and the readers of the last request come from the base class.
class BindRequest : public cmdtest::ReservationRequestTest {};

TEST_F(BindRequest, TheRequestCarriesWhatTheOptionsSay)
{
    // The reservation is sent in full form, so "node1.7" travels as "node1.7.r", while the printed
    // message keeps the text as typed. The method is 0 without -m, 4 for firm and 8 for soft, in
    // upper or lower case. With -r the reservation ID is sent empty and unbind is 1.
    const struct {
        std::vector<std::string> args;
        std::string out, id, steps, jobs;
        int unbind, method;
    } cases[] = {
        // An occurrence is accepted; steps and whole jobs go apart.
        {{"-R", "node1.7.r.2", "node1.3", "node1.4.1"},
         "kwbind: Request to bind job steps to reservation node1.7.r.2 has been sent to Vorlane.\n", "node1.7.r.2",
         "node1.4.1", "node1.3", 0, 0},
        {{"-m", "Firm", "-R", "node1.7", "node1.3.0"},
         "kwbind: Request to bind job steps to reservation node1.7 has been sent to Vorlane.\n", "node1.7.r",
         "node1.3.0", "", 0, 4},
        {{"-q", "-m", "SOFT", "-R", "node1.7.r", "node1.3"}, "", "node1.7.r", "", "node1.3", 0, 8},
        // "-m" without a word is passed over; the last group of words wins.
        {{"node1.1", "-m", "-r", "node1.2"},
         "kwbind: Request to unbind job steps from their respective reservations has been sent to Vorlane.\n", "", "",
         "node1.2", 1, 0},
    };
    // The fake manager keeps the requests of the whole test, so n must rise by exactly one with
    // each run. A command that sent nothing, or sent twice, stops the test here instead of leaving
    // a stale record to be compared.
    size_t n = 0;
    for (const auto& c : cases) {
        CommandResult r = env.run("kwbind", c.args);
        EXPECT_EQ(r.status, 0) << words_of(c.args) << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << words_of(c.args);
        ASSERT_EQ(cm->requests().size(), ++n) << words_of(c.args);
        // Binding and unbinding share request code 126; the unbind field of the record tells them
        // apart.
        EXPECT_EQ(lastCode(), 126);
        KwBindParms* p = last<KwBindParms>();
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->reservationId.chars(), c.id.c_str()) << words_of(c.args);
        EXPECT_EQ(join(p->stepList), c.steps) << words_of(c.args);
        EXPECT_EQ(join(p->jobList), c.jobs) << words_of(c.args);
        EXPECT_EQ(p->unbind, c.unbind) << words_of(c.args);
        EXPECT_EQ(p->bindingMethod, c.method) << words_of(c.args);
    }
}

TEST_F(BindRequest, ReportsOfTheAnswers)
{
    // One answer for each of the three runs below, in this order. -17 is reported as a reservation
    // that does not exist, -14 as a scheduler without reservation support, and kNoAnswer as a
    // failed receive.
    codes = {-17, -14, kNoAnswer};
    // A failure is reported also when quiet.
    CommandResult r = env.run("kwbind", {"-q", "-R", "node1.7", "node1.3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "kwbind: 2512-867 Unable to complete the request. kw_bind() returns RESERVATION_NOT_EXIST.\n"
              "kwbind: 2512-882 Bind request failed. The job steps are not bound to reservation node1.7.\n");
    // An unbind names no reservation, so its failure text speaks of the respective reservations
    // where the bind text gives the ID.
    r = env.run("kwbind", {"-r", "node1.3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "kwbind: 2512-867 Unable to complete the request. kw_bind() returns "
              "RESERVATION_SCHEDULER_NOT_SUPPORTED.\n"
              "kwbind: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
              "reservations.\n");
    // Without an answer the outcome is unknown, so the report sends the user to kwq and does not
    // claim that the steps are not bound. The status is 1 all the same.
    r = env.run("kwbind", {"-R", "node1.7", "node1.3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "kwbind: 2512-874 kw_bind() returns RESERVATION_RECEIVE_FAILED. Please use kwq to check whether the "
              "request has been granted.\n");
}

}  // namespace
