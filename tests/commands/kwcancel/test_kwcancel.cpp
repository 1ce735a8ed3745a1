// kwcancel and kwhold run as programs against a fake central manager that
// records each request: the records sent for job lists, -u and -h and for
// each hold type, the reports of each answer, and the checks before
// anything is sent.
#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <unistd.h>

#include "../central_manager_fixture.h"
#include "kwapi/client/api_process.h"
#include "records/command/cmd_parms.h"

namespace {

using cmdtest::join;

// The buffer is static because the lambda returns a pointer to it. It starts zeroed and its last
// byte is not offered to gethostname, so even a name that is cut short stays terminated. The name
// goes through adjustHostName to match the form the programs send.
std::string host() { return adjustHostName([] {
    static char h[256];
    gethostname(h, sizeof(h) - 1);
    return h;
}()); }

// Gives the shared fixture a suite name. The tests use its fake manager cm, the command
// environment env and the answer that cm returns.
class CancelHold : public cmdtest::CentralManagerTest {};

TEST_F(CancelHold, CancelRecordsForJobListsUsersAndHosts)
{
    struct Case {
        std::vector<std::string> args;
        std::string users, hosts, steps, jobs;
    };
    std::string local = host();
    // The login name of the user running the test, which is also what the request should carry as
    // its sender. Without a password entry it is empty, as std::string must not be built from
    // null.
    std::string uname = [] {
        struct passwd* pw = getpwuid(getuid());
        return std::string(pw ? pw->pw_name : "");
    }();
    // A missing list is filled in: -u alone gets this machine as host, -h alone gets the caller as
    // user, and with both given neither is added. An identifier without a host gets the local one,
    // so "17.2" becomes a step of this machine.
    std::vector<Case> cases = {
        // Whole jobs travel in the job list, steps in the step list.
        {{"node1.42", "node2.7.3"}, "", "", "node2.7.3", "node1.42"},
        {{"17.2"}, "", "", local + ".17.2", ""},
        {{"-u", "alice", "bob"}, "alice,bob", local, "", ""},
        {{"-h", "localhost"}, uname, adjustHostName("localhost"), "", ""},
        {{"-u", "alice", "-h", "localhost"}, "alice", adjustHostName("localhost"), "", ""},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        CommandResult r = env.run("kwcancel", cases[i].args);
        EXPECT_EQ(r.status, 0) << i << r.out << r.err;
        EXPECT_EQ(r.out, "kwcancel: Cancel command has been sent to the central manager.\n") << i;
        std::vector<FakeDaemon::Request> seen = cm->requests();
        // Requests pile up over the loop, so after case i there must be i + 1 of them; this also
        // makes the back() calls below valid.
        ASSERT_EQ(seen.size(), i + 1);
        // Code 39 is the cancel request; the force mode tested further down uses 21 instead.
        EXPECT_EQ(seen.back().code, 39);
        EXPECT_EQ(seen.back().user, uname);
        // The cast gives null if the record has another type, and the assertion then stops the
        // test before p is used.
        KwCancelParms* p = dynamic_cast<KwCancelParms*>(seen.back().record);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(join(p->userList), cases[i].users) << i;
        EXPECT_EQ(join(p->hostList), cases[i].hosts) << i;
        EXPECT_EQ(join(p->stepList), cases[i].steps) << i;
        EXPECT_EQ(join(p->jobList), cases[i].jobs) << i;
        // The daemon takes the requester from the connection: no name travels.
        EXPECT_STREQ(p->userName.chars(), "") << i;
    }
}

// A quiet request that succeeds prints nothing at all, and is sent.
TEST_F(CancelHold, AQuietRequestPrintsNothingOnSuccess)
{
    for (const char* program : {"kwcancel", "kwhold"}) {
        // Silence alone could also mean that nothing was done, so the count before the run is kept
        // to show that one request went out.
        size_t before = cm->requests().size();
        CommandResult r = env.run(program, {"-q", "node1.42"});
        EXPECT_EQ(r.status, 0) << program << r.err;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.err, "") << program;
        EXPECT_EQ(cm->requests().size(), before + 1) << program;
    }
}

TEST_F(CancelHold, HoldTypesAndRelease)
{
    struct Case {
        std::vector<std::string> args;
        int type;
        std::string steps, jobs, users;
    };
    // Type 0 is the plain hold and 2 the release made by -r. Unlike kwcancel, kwhold does not fill
    // in the caller when -h stands alone.
    std::vector<Case> cases = {
        {{"node1.42.0"}, 0, "node1.42.0", "", ""},
        {{"-r", "node1.42"}, 2, "", "node1.42", ""},
        // -h alone sends no user list at all.
        {{"-h", "localhost"}, 0, "", "", ""},
        {{"-u", "carol"}, 0, "", "", "carol"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        CommandResult r = env.run("kwhold", cases[i].args);
        EXPECT_EQ(r.status, 0) << i << r.out << r.err;
        EXPECT_EQ(r.out, "kwhold: Hold command has been sent to the central manager.\n") << i;
        std::vector<FakeDaemon::Request> seen = cm->requests();
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back().code, 40);
        KwHoldParms* p = dynamic_cast<KwHoldParms*>(seen.back().record);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->holdType, cases[i].type) << i;
        // Steps travel in lists[0] and whole jobs in lists[1].
        EXPECT_EQ(join(p->lists[0]), cases[i].steps) << i;
        EXPECT_EQ(join(p->lists[1]), cases[i].jobs) << i;
        EXPECT_EQ(join(p->userList), cases[i].users) << i;
        EXPECT_STREQ(p->userName.chars(), "") << i;
    }
}

TEST_F(CancelHold, SystemHoldByAdministratorAndRefusalOtherwise)
{
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Makes the caller an administrator, without which -s is refused before anything is sent.
    env.set("VORAX_ADMIN", pw->pw_name);
    CommandResult r = env.run("kwhold", {"-s", "node1.42"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(cm->requests().size(), 1u);
    // Type 1 is the system hold that -s asks for.
    EXPECT_EQ(dynamic_cast<KwHoldParms*>(cm->requests()[0].record)->holdType, 1);
    // Of -s and -r the later one counts.
    r = env.run("kwhold", {"-s", "-r", "node1.42"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(cm->requests().size(), 2u);
    EXPECT_EQ(dynamic_cast<KwHoldParms*>(cm->requests()[1].record)->holdType, 2);

    // Replaces the administrator, so the same caller now counts as an ordinary user for the rest
    // of the test.
    env.set("VORAX_ADMIN", "someoneelse");
    r = env.run("kwhold", {"-s", "node1.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwhold: 2512-229 Only a Vorlane administrator is permitted to use the -s option of this "
                     "command.\n");
    // -s then -r: the later one counts, but -s is refused as soon as it is met.
    r = env.run("kwhold", {"-r", "-s", "node1.42"});
    EXPECT_EQ(r.status, 1);
    // The options after -s are not read: a bad one gives no usage text.
    r = env.run("kwhold", {"-s", "-Z", "node1.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, 17), "kwhold: 2512-229 ") << r.out;
    // The count is still that of the two administrator runs, so none of the three refused commands
    // reached the manager.
    EXPECT_EQ(cm->requests().size(), 2u);
}

TEST_F(CancelHold, AnswersOfTheCentralManager)
{
    // -1 is the answer for a caller who is not authorized. kwcancel then prints two messages, the
    // reason and the not-sent text, and -q drops just the second.
    answer = -1;
    CommandResult r = env.run("kwcancel", {"node1.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwcancel: You are not authorized to issue this command. Only the owner of the job or the "
                     "Vorlane administrator may issue the kwcancel command.\n"
                     "kwcancel: 2512-283 Cancel command has not been sent to the central manager.\n");
    r = env.run("kwcancel", {"-q", "node1.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not authorized"), std::string::npos);
    EXPECT_EQ(r.out.find("2512-283"), std::string::npos);

    // The answer is still -1, but kwhold words the refusal by the security mechanism and not by
    // job ownership.
    r = env.run("kwhold", {"node1.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("kwhold: 2512-193 BRAVIS is enabled"), std::string::npos) << r.out;

    // 0 is the central manager's acceptance; any answer but 0 and -1 is a
    // refusal, 1 included (the answer of the other daemons for accepted).
    for (int other : {1, 7}) {
        answer = other;
        r = env.run("kwhold", {"node1.42"});
        EXPECT_EQ(r.status, 1) << other;
        EXPECT_EQ(r.out, "kwhold: 2512-231 Hold command has not been sent to the central manager.\n") << other;
    }
}

TEST_F(CancelHold, UnreachableCentralManagerIsNotSentNeverNotAuthorised)
{
    // Nothing is expected to listen on port 1, so the connection fails. The output must then be
    // the not-sent text alone, with no word about authorization.
    env.set("NEGOTIATOR_STREAM_PORT", "1");
    CommandResult r = env.run("kwcancel", {"node1.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwcancel: 2512-283 Cancel command has not been sent to the central manager.\n");
}

TEST_F(CancelHold, RecordFileNamesTheCentralManagerAsked)
{
    // The record names a host with white space around it; the configured
    // list names one that does not answer.
    env.set("CENTRAL_MANAGER_LIST", "cm.invalid");
    // Names under .invalid do not resolve, so a request can reach the fake manager only through
    // this record. The blanks and the newline must be stripped before the name is looked up.
    env.writeCmRecord("  localhost\n");
    CommandResult r = env.run("kwcancel", {"node1.42"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(cm->requests().size(), 1u);
}

TEST_F(CancelHold, ChecksBeforeSending)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string first;   // first line printed
    };
    std::string cancelUsage = "kwcancel: Usage: kwcancel {";
    std::string holdUsage = "kwhold: Usage: kwhold {";
    // The -q between a name list and "node1.42" is needed: it ends the list, as otherwise the job
    // would be read as one more user or host name. A command with no words gets the usage text,
    // while a lone -q gets the message about missing lists. The last row holds two bytes above the
    // ASCII range.
    std::vector<Case> cases = {
        {"kwcancel", {}, cancelUsage},
        // -h with no names selects nothing: kwcancel needs a host list then.
        {"kwcancel", {"-h"}, cancelUsage},
        {"kwcancel", {"-q"}, "kwcancel: 2512-282 A userlist, hostlist or joblist must be specified."},
        {"kwhold", {"-q"}, "kwhold: 2512-282 A userlist, hostlist or joblist must be specified."},
        {"kwcancel", {"-u", "alice", "-q", "node1.42"},
         "kwcancel: 2512-019 Job ids must not be specified when host or user names are also specified."},
        {"kwhold", {"-h", "localhost", "-q", "node1.42"},
         "kwhold: 2512-019 Job ids must not be specified when host or user names are also specified."},
        {"kwcancel", {"node1.x"},
         "kwcancel: 2512-232 The format of character string specified \"node1.x\" is not valid for a Vorlane job "
         "or job step."},
        {"kwcancel", {"-o", "x", "node1.42"}, cancelUsage},
        {"kwcancel", {"-X"}, "kwcancel: 2512-284 The cluster must be provided for -X for this command."},
        {"kwhold", {"-X", "any", "node1.42"},
         "kwhold: The reserved word \"any\" is not a valid value for -X for this command."},
        {"kwcancel", {"-X", "remote", "-u", "alice"},
         "kwcancel: The hostlist must be specified when the cluster name and the userlist are specified."},
        {"kwhold", {"-X", "remote", "-u", "alice"},
         "kwhold: The hostlist is not specified when the cluster name and the userlist are specified."},
        {"kwcancel", {"-Z", "node1.42"}, cancelUsage},
        {"kwcancel", {"caf\xc3\xa9"},
         "kwcancel: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting."},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run(c.program, c.args);
        EXPECT_EQ(r.status, 1) << c.program << " " << (c.args.empty() ? "" : c.args[0]);
        // Only the start is compared, because a usage text runs on over further lines that are not
        // repeated here.
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first) << r.out;
    }
    // Checked once after the loop: not one of the cases may have sent a request.
    EXPECT_TRUE(cm->requests().empty());
}

// A caller without a password entry is refused with 2512-230 when no user
// list is given, before kwcancel's demand for a host list.
TEST_F(CancelHold, ACallerWithoutAPasswordEntryIsRefusedFirst)
{
    // Only root can start a program under another uid, so the test is skipped for other users.
    if (getuid() != 0) GTEST_SKIP() << "needs root to run as a uid without a password entry";
    int uid = -1;
    // Takes the first uid from 61000 to 61099 that has no password entry; the loop ends as soon as
    // one is found. If all hundred are in use, uid stays -1 and the assertion below fails.
    for (int u = 61000; u < 61100 && uid < 0; u++)
        if (getpwuid(static_cast<uid_t>(u)) == nullptr) uid = u;
    ASSERT_GE(uid, 0);
    const std::string refusal = "2512-230 Can not find password entry for user " + std::to_string(uid) + "\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        // -h with no names leaves kwcancel without a host list.
        {"kwcancel", {"-h"}},
        {"kwhold", {"-h", "localhost"}},
    };
    for (const Case& c : cases) {
        // The last argument is the uid the program runs under. "kwcancel -h" normally ends in the
        // usage text for want of a host list, so the refusal seen here shows that the password
        // entry is looked up first.
        CommandResult r = env.run(c.program, c.args, "", {}, uid);
        EXPECT_EQ(r.status, 1) << c.program << r.err;
        EXPECT_EQ(r.out, c.program + ": " + refusal) << c.program;
    }
    EXPECT_TRUE(cm->requests().empty());
}

// A user list without a host list is refused as such only for another
// cluster: the local one is the stanza marked local, and naming it with -X
// is refused by the road instead.
TEST_F(CancelHold, AUserListNeedsAHostListOnlyForAnotherCluster)
{
    std::string admin = env.dir + "/admin";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a command reads it.
    std::ofstream(admin) << "east: type = cluster\n    local = true\nwest: type = cluster\n";
    env.set("ADMIN_FILE", admin);
    const std::string hostsNeeded = "when the cluster name and the userlist are specified.";
    for (const char* program : {"kwcancel", "kwhold"}) {
        // East is the local cluster, so the demand for a host list does not apply. The command
        // still fails, because -X must name a remote cluster.
        CommandResult r = env.run(program, {"-X", "east", "-u", "alice"});
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_EQ(r.out.find(hostsNeeded), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Cluster \"east\" is not a remote cluster of the multicluster configuration of cluster "
                             "\"east\"."),
                  std::string::npos)
            << r.out;
        // West has no local mark and so counts as another cluster; here the user list without a
        // host list is what gets refused.
        r = env.run(program, {"-X", "west", "-u", "alice"});
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_NE(r.out.find(hostsNeeded), std::string::npos) << r.out;
    }
    EXPECT_TRUE(cm->requests().empty());
}

TEST_F(CancelHold, HelpAndVersionEndWithZeroBeforeOtherOptions)
{
    // -Z alone would give the usage text and status 1, but the version request after it wins, also
    // over the later -?. The output starts with the program name padded to 17 characters.
    CommandResult r = env.run("kwcancel", {"-Z", "-v", "-?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 17), "kwcancel         ");
    r = env.run("kwhold", {"-?"});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.out.rfind("kwhold: Usage: kwhold {", 0), 0u);
    r = env.run("kwhold", {"-H"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Options:"), std::string::npos);
}

TEST_F(CancelHold, ForceModeSendsTheMachinesToMarkDown)
{
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Force mode is for administrators, so the caller is made one; otherwise no request would go
    // out.
    env.set("VORAX_ADMIN", pw->pw_name);
    struct Case {
        int answer, status;
        std::string out;
    };
    // The answers are read as for a plain cancel: 0 accepts, -1 means not authorized and 1 is a
    // refusal. The messages carry "kwcancel -f" as the program name.
    const Case cases[] = {
        {0, 0, "kwcancel -f: Cancel command has been sent to the central manager.\n"},
        {-1, 1, "kwcancel -f: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n"},
        {1, 1, "kwcancel -f: 2512-283 Cancel command has not been sent to the central manager.\n"},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        CommandResult r = env.run("kwcancel", {"-f", "localhost", "node9.example.org"});
        EXPECT_EQ(r.status, c.status) << c.answer;
        EXPECT_EQ(r.out, c.out);
    }
    std::vector<FakeDaemon::Request> seen = cm->requests();
    // The two refused runs count as well, since their refusal is the manager's answer to a request
    // it received.
    ASSERT_EQ(seen.size(), 3u);
    // The machines travel alone, not as a cancel of their jobs.
    EXPECT_EQ(seen[0].code, 21);
    KwCancelParms* p = dynamic_cast<KwCancelParms*>(seen[0].record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(join(p->hostList), adjustHostName("localhost") + ",node9.example.org");
    // No user is filled in here, unlike with -h, where the caller's name would be added.
    EXPECT_EQ(p->userList.size(), 0);
    EXPECT_EQ(p->stepList.size(), 0);
    EXPECT_EQ(p->jobList.size(), 0);
    EXPECT_STREQ(p->userName.chars(), "");
    // Quiet hides the not-sent text only.
    answer = 1;
    // With answer 1 the not-sent text would be the whole output, so -q leaves nothing.
    EXPECT_EQ(env.run("kwcancel", {"-q", "-f", "localhost"}).out, "");
}

TEST_F(CancelHold, HoldChecksTheSecurityGroupSettings)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        std::string out;
    };
    // Which group is demanded depends on the keys: DCE_ENABLEMENT alone asks for DCE_ADMIN_GROUP,
    // but once SECURITY_MECHANISM is set too, SEC_ADMIN_GROUP is asked for. The mechanism is
    // matched without regard to case, so "Bravis" is reported as BRAVIS.
    const Case cases[] = {
        {{{"DCE_ENABLEMENT", "1"}},
         "kwhold: 2512-191 DCE is enabled for this Vorlane cluster. The DCE_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {{{"DCE_ENABLEMENT", "1"}, {"SECURITY_MECHANISM", "dce"}},
         "kwhold: 2512-191 DCE is enabled for this Vorlane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {{{"SECURITY_MECHANISM", "Bravis"}},
         "kwhold: 2512-191 BRAVIS is enabled for this Vorlane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
    };
    for (const Case& c : cases) {
        // A new environment for each case keeps the keys of one from reaching the next. It points
        // at the same fake manager, so a request sent by mistake would show in the check after the
        // loop.
        CommandEnv e;
        e.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
        for (const auto& kv : c.keys) e.set(kv.first, kv.second);
        CommandResult r = e.run("kwhold", {"node1.42"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(cm->requests().empty());
    // With the group set the request goes, and a refusal names the group.
    env.set("SECURITY_MECHANISM", "BRAVIS");
    env.set("SEC_ADMIN_GROUP", "kwadmins");
    answer = -1;
    CommandResult r = env.run("kwhold", {"node1.42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwhold: 2512-193 BRAVIS is enabled for this Vorlane cluster. Only members of the UNIX group "
                     "kwadmins are permitted to issue this command.\n"
                     "kwhold: 2512-231 Hold command has not been sent to the central manager.\n");
    // Just this last run was sent; the runs without a group value stopped at the settings check.
    EXPECT_EQ(cm->requests().size(), 1u);
}

TEST_F(CancelHold, ForceModeIsForAdministrators)
{
    // The text is the same as for an answer of -1, but here the command refuses by itself, which
    // the empty request list below confirms.
    env.set("VORAX_ADMIN", "someoneelse");
    CommandResult r = env.run("kwcancel", {"-f", "node9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwcancel -f: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n");
    EXPECT_TRUE(cm->requests().empty());
}

}  // namespace
