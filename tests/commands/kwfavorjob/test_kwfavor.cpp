// kwfavorjob and kwfavoruser run as programs against a fake central
// manager: the records they send, the administrator and security checks
// before anything is sent, and the reports of each answer.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "../central_manager_fixture.h"
#include "records/command/cmd_parms.h"

namespace {

using cmdtest::join;

// Gives the login name of the user running the tests, or an empty string when the user id has no
// password entry. The tests put it in VORAX_ADMIN to pass the administrator check.
std::string me()
{
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// Adds the caller as administrator to the central manager fixture, so a test that wants a refusal
// has to overwrite VORAX_ADMIN itself.
class Favor : public cmdtest::CentralManagerTest {
protected:
    void SetUp() override
    {
        CentralManagerTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        env.set("VORAX_ADMIN", me());
    }
};

TEST_F(Favor, RecordsOfBothCommands)
{
    // One command line carries both kinds of name: node1.42 has no step number and goes into the
    // job list, while node1.43.2 has one and goes into the step list.
    CommandResult r = env.run("kwfavorjob", {"node1.42", "node1.43.2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "kwfavorjob: Favorjob command has been sent to the central manager.\n");
    // -u takes the favour back; a later run of words replaces the first.
    r = env.run("kwfavorjob", {"node1.1", "-u", "node1.7.0"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = env.run("kwfavoruser", {"-u", "alice", "bob"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "kwfavoruser: Favoruser command has been sent to the central manager.\n");
    r = env.run("kwfavoruser", {"-q", "carol"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    std::vector<FakeDaemon::Request> seen = cm->requests();
    // The four runs must have made four requests, in order: two for jobs, then two for users. The
    // indexes below rely on this.
    ASSERT_EQ(seen.size(), 4u);
    struct Job {
        int type;
        std::string steps, jobs;
    };
    // Type 0 grants the favour and 1 takes it back. In the second row the job list is empty
    // because node1.1, given before -u, was replaced by node1.7.0.
    const Job jobs[] = {{0, "node1.43.2", "node1.42"}, {1, "node1.7.0", ""}};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(seen[i].code, 42);
        KwFavorjobParms* p = dynamic_cast<KwFavorjobParms*>(seen[i].record);
        // The cast gives null for a record of another type, so this stops the test before the
        // fields are read.
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->favorType, jobs[i].type) << i;
        EXPECT_EQ(join(p->stepList), jobs[i].steps) << i;
        EXPECT_EQ(join(p->jobList), jobs[i].jobs) << i;
        EXPECT_STREQ(p->userName.chars(), "");
    }
    const std::pair<int, std::string> users[] = {{1, "alice,bob"}, {0, "carol"}};
    for (int i = 0; i < 2; i++) {
        // The user requests follow the two job requests, hence the offset of 2. They carry code 41
        // where the job requests carry 42.
        EXPECT_EQ(seen[2 + i].code, 41);
        KwFavoruserParms* p = dynamic_cast<KwFavoruserParms*>(seen[2 + i].record);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->favorType, users[i].first) << i;
        EXPECT_EQ(join(p->userList), users[i].second) << i;
    }
}

TEST_F(Favor, ChecksBeforeSending)
{
    struct Case {
        std::string program;
        std::vector<std::pair<std::string, std::string>> keys;
        std::vector<std::string> args;
        std::string out;   // the beginning of the output
    };
    // These rows also cover a command line with nothing to act on: no words, -u alone and -q alone
    // all end in the usage text. A malformed name such as node1.x has its own message.
    const Case cases[] = {
        // Not an administrator under the UNIX mechanism: refused before the
        // options are read (the bad option is never looked at).
        {"kwfavoruser", {{"VORAX_ADMIN", "someoneelse"}}, {"-Z", "-u", "alice"},
         "kwfavoruser: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n"},
        {"kwfavorjob", {{"VORAX_ADMIN", "someoneelse"}}, {"node1.42"},
         "kwfavorjob: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n"},
        {"kwfavorjob", {{"DCE_ENABLEMENT", "1"}}, {"node1.42"},
         "kwfavorjob: 2512-190 DCE is enabled for this Vorlane cluster. However, kwfavorjob is unable to "
         "determine your DCE identity."},
        {"kwfavoruser", {{"SECURITY_MECHANISM", "BRAVIS"}}, {"alice"},
         "kwfavoruser: 2512-191 BRAVIS is enabled for this Vorlane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"kwfavorjob", {}, {}, "kwfavorjob: Usage: kwfavorjob ["},
        {"kwfavorjob", {}, {"-u"}, "kwfavorjob: Usage: kwfavorjob ["},
        {"kwfavorjob", {}, {"-Z", "node1.42"}, "kwfavorjob: Usage: kwfavorjob ["},
        {"kwfavorjob", {}, {"node1.x"}, "kwfavorjob: 2512-232 The format of character string specified \"node1.x\""},
        {"kwfavoruser", {}, {"-q"}, "kwfavoruser: Usage: kwfavoruser ["},
    };
    for (const Case& c : cases) {
        // A new environment for each case keeps the keys of one case from reaching the next, so
        // nothing has to be erased.
        CommandEnv e;
        e.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
        e.set("VORAX_ADMIN", me());
        // The keys of the case are set after the defaults, so a case can replace the VORAX_ADMIN
        // given just above.
        for (const auto& kv : c.keys) e.set(kv.first, kv.second);
        CommandResult r = e.run(c.program, c.args);
        std::string label = c.program + " " + ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << label << r.out;
    }
    // All the cases point at the same central manager, so one look at the end covers every
    // refusal.
    EXPECT_TRUE(cm->requests().empty());
}

TEST_F(Favor, ReportsOfTheAnswers)
{
    // Under BRAVIS with the group set the central manager decides, and its
    // refusal names the group.
    env.set("SECURITY_MECHANISM", "BRAVIS");
    env.set("SEC_ADMIN_GROUP", "kwadmins");
    // Under the UNIX mechanism this setting is refused locally, as the cases above show. Here the
    // request still goes out, so the administrator list does not decide under BRAVIS.
    env.set("VORAX_ADMIN", "someoneelse");
    answer = -1;
    CommandResult r = env.run("kwfavorjob", {"node1.42"});
    EXPECT_EQ(r.status, 1);
    // A refusal prints two lines, the reason and then the general failure. The answer 1 below
    // prints only the general one.
    EXPECT_EQ(r.out, "kwfavorjob: 2512-193 BRAVIS is enabled for this Vorlane cluster. Only members of the UNIX "
                     "group kwadmins are permitted to issue this command.\n"
                     "kwfavorjob: 2512-220 Favorjob command has not been sent to the central manager.\n");
    answer = 1;
    r = env.run("kwfavoruser", {"alice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwfavoruser: 2512-225 Favoruser command has not been sent to the central manager.\n");
    // Both requests did arrive, although the reports say that the command has not been sent: that
    // wording covers a negative answer from the central manager too.
    EXPECT_EQ(cm->requests().size(), 2u);
}

}  // namespace
