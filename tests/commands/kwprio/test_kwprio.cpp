// kwprio: its own command-line scan as a table of argument vectors, and the
// program against a fake central manager (the record it sends, the
// reports of each answer, the refusals before anything is sent).
#include <gtest/gtest.h>

#include <unistd.h>

#include "../central_manager_fixture.h"
#include "common/cmd_lists.h"
#include "records/command/cmd_parms.h"
#include "scan/prio_scan.h"

namespace {

using cmdtest::join;

TEST(PrioScanTable, ArgumentsGiveTypeValueOrRefusal)
{
    // The scan is called inside the test process, so the global program name is set here by hand.
    MyName = "kwprio";
    struct Case {
        std::vector<std::string> args;
        PrioScanResult result;
        // These four are compared only when the result is PRIO_SCAN_OK; in the other rows the
        // zeros are fillers.
        int type, value, quiet, jobs;
    };
    // Type 1 is a change relative to the present value and type 0 a value to set, so "-5" gives
    // type 1 with -5 and "-p 50" gives type 0 with 50. The largest 32-bit number is 2147483647,
    // which makes "+2147483648" the first one refused.
    const Case cases[] = {
        {{"+5", "node1.42"}, PRIO_SCAN_OK, 1, 5, 0, 1},
        {{"-5", "node1.42"}, PRIO_SCAN_OK, 1, -5, 0, 1},
        {{"-p", "50", "node1.42", "node1.43.1"}, PRIO_SCAN_OK, 0, 50, 0, 2},
        // The range is the central manager's to judge.
        {{"-q", "-p", "150", "node1.42"}, PRIO_SCAN_OK, 0, 150, 1, 1},
        {{"+", "node1.42"}, PRIO_SCAN_BLANK_SIGN, 0, 0, 0, 0},
        {{"-", "node1.42"}, PRIO_SCAN_BLANK_SIGN, 0, 0, 0, 0},
        // One change only, in any combination.
        {{"+5", "-p", "3", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"-p", "3", "-5", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"+5", "+6", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"+5x", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"-5x", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"-p", "-3", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"-p", "+3", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"-p"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        // Beyond a 32-bit number.
        {{"+2147483648", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"-p", "99999999999", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        // Only a job word, only a change, nothing.
        {{"node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"+5"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"-q"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        // After the first job word every word is a job word: "+5" is not one.
        {{"node1.42", "+5"}, PRIO_SCAN_BAD_JOB, 0, 0, 0, 0},
        {{"-o", "x", "+5", "node1.42"}, PRIO_SCAN_USAGE, 0, 0, 0, 0},
        {{"+5", "-X"}, PRIO_SCAN_NO_CLUSTER, 0, 0, 0, 0},
        {{"+5", "-X", "-q", "node1.42"}, PRIO_SCAN_NO_CLUSTER, 0, 0, 0, 0},
        {{"+5", "-X", "any", "node1.42"}, PRIO_SCAN_RESERVED, 0, 0, 0, 0},
        {{"+5", "-X", "ALL", "node1.42"}, PRIO_SCAN_RESERVED, 0, 0, 0, 0},
        // Help and version anywhere before the job words.
        {{"+5", "-H", "node1.42"}, PRIO_SCAN_EXTENDED_HELP, 0, 0, 0, 0},
        {{"-q", "-v"}, PRIO_SCAN_VERSION, 0, 0, 0, 0},
        {{"+", "-?"}, PRIO_SCAN_BLANK_SIGN, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A copy, because argv needs writable characters and the row is const. The pointers taken
        // below stay good only while this vector and its strings are left unchanged.
        std::vector<std::string> words = c.args;
        std::vector<char*> argv = {const_cast<char*>("kwprio")};
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        PrioScan scan;
        std::string label = ::testing::PrintToString(c.args);
        // argv ends with a null pointer that argc does not count: "+5 node1.42" makes four entries
        // with the program name, and argc is 3.
        PrioScanResult r = prio_scan(static_cast<int>(argv.size()) - 1, argv.data(), scan);
        ASSERT_EQ(r, c.result) << label;
        // After a refusal there is nothing further to compare.
        if (r != PRIO_SCAN_OK) continue;
        EXPECT_EQ(scan.prioType, c.type) << label;
        EXPECT_EQ(scan.value, c.value) << label;
        EXPECT_EQ(scan.quiet, c.quiet) << label;
        // The list of ids has no count; an entry whose cluster is 0 ends it. A null list counts as
        // no jobs.
        int n = 0;
        while (scan.ids && scan.ids[n].cluster != 0) n++;
        EXPECT_EQ(n, c.jobs) << label;
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class PrioProgram : public cmdtest::CentralManagerTest {};

TEST_F(PrioProgram, SendsTypeValueStepsAndJobs)
{
    struct Case {
        std::vector<std::string> args;
        int type, value;
        std::string steps, jobs;
    };
    // Words with a step number go to the step list and the others to the job list, so one command
    // can fill both, as the second row does. The value 150 is sent as it is, since the program
    // does not check the range.
    const Case cases[] = {
        {{"+5", "node1.42"}, 1, 5, "", "node1.42"},
        {{"-7", "node1.42.3", "node2.9"}, 1, -7, "node1.42.3", "node2.9"},
        {{"-p", "150", "node1.42.0"}, 0, 150, "node1.42.0", ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        CommandResult r = env.run("kwprio", c.args);
        EXPECT_EQ(r.status, 0) << i << r.out << r.err;
        EXPECT_EQ(r.out, "kwprio: Priority command has been sent to the central manager.\n") << i;
        std::vector<FakeDaemon::Request> seen = cm->requests();
        // The daemon keeps the requests of earlier rows, so the count grows by one with each row
        // and the newest is at the back.
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back().code, 38);
        KwPrioParms* p = dynamic_cast<KwPrioParms*>(seen.back().record);
        // The cast gives null for any other kind of record, and the fields below must not be read
        // then.
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->prioType, c.type) << i;
        EXPECT_EQ(p->value, c.value) << i;
        EXPECT_EQ(join(p->stepList), c.steps) << i;
        EXPECT_EQ(join(p->jobList), c.jobs) << i;
        EXPECT_STREQ(p->userName.chars(), "") << i;
    }
}

TEST_F(PrioProgram, ReportsOfTheAnswers)
{
    struct Case {
        int answer;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // An answer of -1 gives the authorization text and then the not-sent line, while 1 gives the
    // not-sent line alone. "-q" takes away only the not-sent line and the success line, and the
    // exit status stays the same.
    const Case cases[] = {
        {-1, {"+5", "node1.42"}, 1,
         "kwprio: You are not authorized to issue this command. Only the owner of the job or the Vorlane "
         "administrator may issue the kwprio command.\n"
         "kwprio: 2512-243 Priority command has not been sent to the central manager.\n"},
        // The refusal is reported even when quiet.
        {-1, {"-q", "+5", "node1.42"}, 1,
         "kwprio: You are not authorized to issue this command. Only the owner of the job or the Vorlane "
         "administrator may issue the kwprio command.\n"},
        {1, {"+5", "node1.42"}, 1, "kwprio: 2512-243 Priority command has not been sent to the central manager.\n"},
        {0, {"-q", "+5", "node1.42"}, 0, ""},
    };
    for (const Case& c : cases) {
        // Set before the run, because the fake central manager uses it for its reply.
        answer = c.answer;
        CommandResult r = env.run("kwprio", c.args);
        EXPECT_EQ(r.status, c.status) << c.answer;
        // Compared in full, so a line that "-q" should have suppressed is noticed.
        EXPECT_EQ(r.out, c.out) << c.answer;
    }
}

TEST_F(PrioProgram, RefusalsBeforeSending)
{
    // Only the beginning of the usage text, which is enough to see that it follows directly after
    // an error line.
    std::string usage = "kwprio: Usage: kwprio {";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first;
    };
    // Errors in the form of the command line are followed by the usage text. The cluster "remote"
    // is different: it passes the scan and fails only when the cluster is looked up, so the
    // not-sent line follows instead. In "node1.42 +5" the second word is judged as a job name, and
    // the message quotes it.
    const Case cases[] = {
        {{}, 1, usage},
        {{"+", "node1.42"}, 1,
         "kwprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n" +
             usage},
        {{"+5", "-p", "3", "node1.42"}, 1, usage},
        {{"node1.42"}, 1, usage},
        {{"node1.42", "+5"}, 1, "kwprio: 2512-232 The format of character string specified \"+5\" is not valid"},
        {{"+5", "-X", "any", "node1.42"}, 1,
         "kwprio: The reserved word \"any\" is not a valid value for -X for this command.\n" + usage},
        {{"+5", "-X"}, 1, "kwprio: 2512-284 The cluster must be provided for -X for this command.\n" + usage},
        // Without a multicluster the road finds no such cluster.
        {{"+5", "-X", "remote", "node1.42"}, 1,
         "kwprio: Cluster \"remote\" is not a remote cluster of the multicluster configuration of cluster \"\".\n"
         "kwprio: 2512-243 Priority command has not been sent to the central manager.\n"},
        {{"-?"}, 0, usage},
        {{"+5", "-H"}, 0, usage},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwprio", c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        // The rows give only the start of the output, because the usage text runs on after it.
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first) << label << r.out;
    }
    // One check covers all rows, including "remote", which fails after the scan but still before
    // anything reaches the central manager.
    EXPECT_TRUE(cm->requests().empty());
}

}  // namespace
