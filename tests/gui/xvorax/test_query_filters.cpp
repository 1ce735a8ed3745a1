// The job filter: the query parameters of each filter code, the step names
// rewritten into identifiers, the patterns, and what a refused pattern
// leaves in force.
#include <gtest/gtest.h>

#include <regex.h>

#include <vector>

#include "console_fixture.h"
#include "job_actions.h"
#include "job_list.h"
#include "machine_list.h"
#include "query_filters.h"

namespace {

// Copies the strings of a list that ends with a null entry, so that a test can compare the whole
// list at once. A null list gives an empty vector.
std::vector<std::string> words(char** list)
{
    std::vector<std::string> v;
    for (char** p = list; p && *p; p++) v.push_back(*p);
    return v;
}

class QueryFilters : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // The record is a global that outlives each test, so flags or lists set by an earlier
        // parse would otherwise show in this test's checks.
        QuParms = QuParmsRec();
        cmd_ProcList = static_cast<QueueStep**>(std::calloc(4, sizeof(QueueStep*)));
        QueueStep* s = make_step("host1", 12, 3, "ann");
        // The name the step came with is freed before it is replaced. Since stepA is step 3 of job
        // 12 on host1, the tests expect host1.12.stepA to be rewritten as host1.12.3.
        std::free(s->step_name);
        s->step_name = strdup("stepA");
        cmd_ProcList[0] = s;
        cmd_Nprocs = 1;
        static const char* names[] = {"alpha", "beta", "gamma"};
        // Four zeroed slots for three names leave a null at the end. free_strings takes no count
        // in TearDown, so the list has to carry its own end.
        cmd_AllStatusStrings = static_cast<char**>(std::calloc(4, sizeof(char*)));
        for (int i = 0; i < 3; i++) cmd_AllStatusStrings[i] = strdup(names[i]);
        cmd_NallMachines = 3;
    }
    void TearDown() override
    {
        free_step(cmd_ProcList[0]);
        std::free(cmd_ProcList);
        // The globals are set to null once freed, because they stay visible after the fixture is
        // gone. The base TearDown runs last, mirroring SetUp.
        cmd_ProcList = nullptr;
        cmd_Nprocs = 0;
        free_strings(cmd_AllStatusStrings);
        cmd_AllStatusStrings = nullptr;
        cmd_NallMachines = 0;
        ConsoleTest::TearDown();
    }
    int parse(int code, const char* pattern)
    {
        // The filter code travels through a global, since cmdParseQueryParms takes only the
        // pattern. It must be set before the call.
        JobSelectionParameters = code;
        return cmdParseQueryParms(pattern);
    }
};

TEST_F(QueryFilters, EachCodeSetsItsRequest)
{
    EXPECT_TRUE(parse(0, "ann bob"));
    EXPECT_EQ(QuParms.flags, 8);
    EXPECT_EQ(words(QuParms.users), (std::vector<std::string>{"ann", "bob"}));
    // A parenthesised user pattern asks for all jobs: the owner is tested
    // on each step.
    EXPECT_TRUE(parse(2, "(^ab)"));
    EXPECT_EQ(QuParms.flags, 1);
    EXPECT_EQ(QuParms.users, nullptr);
    EXPECT_FALSE(parse(1, "   ")) << "no first word";

    // Machines: the names matching a pattern among the last refresh's.
    EXPECT_TRUE(parse(3, "(^a|^g)"));
    EXPECT_EQ(QuParms.flags, 64);
    EXPECT_EQ(words(QuParms.hosts), (std::vector<std::string>{"alpha", "gamma"}));
    // No machine matches: usable, and no host list.
    EXPECT_TRUE(parse(5, "(^zzz)"));
    EXPECT_EQ(QuParms.hosts, nullptr);
    EXPECT_EQ(QuParms.flags & 64, 0);

    // Groups become one expression anchored at both ends.
    EXPECT_TRUE(parse(10, "g1 g2"));
    EXPECT_EQ(QuParms.flags, 1);
    EXPECT_STREQ(JobGroupCompareString, "(^g1$|^g2$)");
    // regmatch gives 0 for a match and 1 for none. Without the anchors g1 would also be found
    // inside g10.
    EXPECT_EQ(regmatch("g10", JobGroupCompareString), 1) << "g10 is not g1";
    EXPECT_EQ(regmatch("g2", JobGroupCompareString), 0);
    // A group pattern already in parentheses is kept as typed, with no anchors added, so it can
    // match the start of a name.
    EXPECT_TRUE(parse(12, "(^x)"));
    EXPECT_STREQ(JobGroupCompareString, "(^x)");

    // These codes select without a name, so a null pattern is accepted.
    for (int code : {7, 8, 9}) {
        EXPECT_TRUE(parse(code, nullptr));
        EXPECT_EQ(QuParms.flags, 1);
    }
}

TEST_F(QueryFilters, IdentifiersAndStepNames)
{
    char* c = convert_stepname("host1.12.stepA host1.12.0 host1.13.stepA host2.5");
    // Traced word by word: stepA becomes 3, the numbered 0 passes unchanged, host1.13.stepA
    // matches no listed step and leaves only its blank, and host2.5 passes. That is why two blanks
    // stand before host2.5.
    EXPECT_STREQ(c, "host1.12.3 host1.12.0  host2.5 ");
    std::free(c);
    c = convert_stepname("host1.99.nosuch");
    // One unknown name leaves a single blank, neither null nor empty text, so a caller has to look
    // for a word in the result.
    EXPECT_STREQ(c, " ");
    std::free(c);

    EXPECT_TRUE(parse(6, "host1.12.stepA host2.5"));
    EXPECT_EQ(QuParms.flags, 4);
    EXPECT_EQ(words(QuParms_procstring), (std::vector<std::string>{"host1.12.3", "host2.5"}));
    ASSERT_NE(QuParms.procs, nullptr);
    EXPECT_EQ(QuParms.procs[1].proc, -1) << "a whole job";
    cmdShowQueryParms();
    EXPECT_EQ(output(), "Show the following jobs:\n   host1.12.3\n   host2.5\n");
    // Only a step name that is not listed: refused.
    EXPECT_FALSE(parse(6, "host1.12.nosuch"));
    EXPECT_FALSE(parse(6, "not an identifier"));
}

TEST_F(QueryFilters, ABadPatternIsReportedAndTheFilterStays)
{
    EXPECT_NE(regcheck("(unclosed"), 0);
    std::string o = output();
    EXPECT_NE(o.find("2539-087 Problem with regular expression:\n\t"), std::string::npos) << o;
    EXPECT_EQ(regmatch("x", "(unclosed"), REG_EPAREN);
    EXPECT_NE(output().find("2539-086 Problem with regular expression, regex.h error no. = "), std::string::npos);

    // Select by group with the bad pattern: the kind before stays.
    oldJobSelectionParameters = 9;
    JobSelectionParameters = 12;
    JobGroupSelectCb(const_cast<char*>("(unclosed"), 0);
    o = output();
    EXPECT_NE(o.find("2539-087"), std::string::npos);
    EXPECT_NE(o.find("2539-014 The selection parameter was not changed."), std::string::npos);
    EXPECT_EQ(JobSelectionParameters, 9);
    // An empty value: the kind before, and its message.
    JobSelectionParameters = 1;
    JobUserSelectCb(const_cast<char*>(""), 0);
    EXPECT_NE(output().find("2539-015 No user specified. No selection performed."), std::string::npos);
    EXPECT_EQ(JobSelectionParameters, 9);
}

TEST_F(QueryFilters, ShowSelection)
{
    // Codes 0 and 3 print the same name from two different strings, the user's and the host's, so
    // only the wording tells them apart.
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Show all running jobs owned by ann.\n"}, {3, "Show all running jobs submitted to ann.\n"},
        {7, "Show all running jobs.\n"},              {9, "Show all jobs.\n"},
        {11, "Show all jobs not in running state in group grp.\n"},
    };
    JobUserSelectionString = strdup("ann");
    JobHostSelectionString = strdup("ann");
    JobGroupSelectionString = strdup("grp");
    for (const Case& c : cases) {
        JobSelectionParameters = c.code;
        cmdShowQueryParms();
        EXPECT_EQ(output(), c.text);
    }
    JobSelectionParameters = 13;
    cmdShowQueryParms();
    EXPECT_EQ(output(), "");
}

}  // namespace
