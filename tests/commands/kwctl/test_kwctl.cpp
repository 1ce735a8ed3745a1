// kwctl run as a program against a fake master that records each control
// request: the code each keyword sends, the master's refusal, the checks
// of the command line, and starting the master kept for root.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_env.h"
#include "fake_daemon.h"
#include "file_text.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"
#include "records/command/cmd_parms.h"

namespace {

// Fixture that runs the real kwctl against one FakeDaemon standing in for the master. SetUp starts
// the daemon, names the calling user as administrator so that the local check passes, and points
// the configured ports at the daemon's own port. A test then adjusts the configuration through
// env, runs the program, and reads back what arrived with last() or requests(). The handler looks
// at answer for each request, so a test can change the master's reply between two runs.
class Kwctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both the skip and the failed assertion return from SetUp at once, and gtest then leaves
        // out the test body, so no test touches a master that is null or not started.
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        master = std::make_unique<FakeDaemon>([this](int, KwStream& s, int*) { return master->replyInt(s, answer); });
        ASSERT_TRUE(master->start());
        struct passwd* pw = getpwuid(getuid());
        env.set("VORAX_ADMIN", pw ? pw->pw_name : "root");
        env.set("MASTER_STREAM_PORT", std::to_string(master->port()));
        // The schedd port leads to the same fake daemon, so a request sent to either port lands in
        // the one list that the tests count.
        env.set("SCHEDD_STREAM_PORT", std::to_string(master->port()));
    }
    // The master program the command starts: a script that writes its
    // arguments into a mark file, whose path it answers.
    std::string fakeMasterProgram()
    {
        // The mark is only a path at this point. It comes into being when the script runs, so its
        // absence proves that the master was not started.
        std::string mark = env.dir + "/started";
        std::string prog = env.dir + "/Vorax_master";
        FILE* f = std::fopen(prog.c_str(), "w");
        std::fprintf(f, "#!/bin/sh\necho \"$@\" > %s\n", mark.c_str());
        std::fclose(f);
        // A file made by fopen has no execute bit, so without this the program could not be
        // started at all.
        chmod(prog.c_str(), 0755);
        env.set("MASTER", prog);
        return mark;
    }
    // Gives the record of the newest request, or null when nothing has arrived or the record is of
    // another type. Callers check for null before they read fields, and they don't free the
    // record.
    CtlParms* last()
    {
        std::vector<FakeDaemon::Request> seen = master->requests();
        return seen.empty() ? nullptr : dynamic_cast<CtlParms*>(seen.back().record);
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> master;
    int answer = 0;   // the master's "accepted"
};

TEST_F(Kwctl, KeywordsSendTheirCodes)
{
    struct Case {
        std::vector<std::string> words;
        int code;
    };
    // The words after a keyword choose the code as much as the keyword does: drain alone gives 4,
    // drain startd gives 5, and drain startd small gives 7 because a class is named.
    const Case cases[] = {
        {{"stop"}, 1},          {{"recycle"}, 2},           {{"reconfig"}, 3},         {{"drain"}, 4},
        {{"drain", "startd"}, 5}, {{"drain", "schedd"}, 6}, {{"drain", "startd", "small"}, 7},
        {{"flush"}, 8},         {{"suspend"}, 10},          {{"resume"}, 11},          {{"resume", "startd"}, 12},
        {{"resume", "schedd"}, 13}, {{"resume", "startd", "avaduzozes"}, 14}, {{"capture", "ev1"}, 15},
        {{"dumplogs"}, 19},     {{"purge", "node9"}, 9},
    };
    // The classes the machines offer.
    env.set("CLASS", "small(2) large");
    size_t n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-h", "localhost"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        CommandResult r = env.run("kwctl", args);
        EXPECT_EQ(r.status, 0) << c.words[0] << r.out;
        EXPECT_EQ(r.out, "kwctl: Sent " + c.words[0] + " command to host localhost\n") << c.words[0];
        // Each run must add exactly one request. The assertion also makes sure that back() below
        // has an element to return and that it belongs to this run.
        ASSERT_EQ(master->requests().size(), ++n) << c.words[0];
        // The request code is 71 for every keyword; what tells stop from drain is the operation
        // inside the record.
        EXPECT_EQ(master->requests().back().code, 71);
        CtlParms* p = last();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->operation, c.code) << c.words[0];
        EXPECT_STREQ(p->senderName.chars(), "") << "no requester name travels";
    }
    // -q silences the report.
    CommandResult r = env.run("kwctl", {"-q", "-h", "localhost", "stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(Kwctl, TheMastersRefusalAndAFailedSend)
{
    // The client's own list lets the request go; the master decides.
    answer = -1;
    // The answer -1 is reported as lack of permission, while the 1 set further down is reported as
    // an error in sending. Both end with status 1, so the text is what separates them.
    CommandResult r = env.run("kwctl", {"-h", "localhost", "stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwctl: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n");
    answer = 1;
    r = env.run("kwctl", {"-h", "localhost", "drain", "startd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwctl: 2512-183 Error occurred sending drain command to localhost\n");
    // Not an administrator by the configuration: an early refusal, nothing sent.
    size_t before = master->requests().size();
    env.set("VORAX_ADMIN", "someoneelse");
    r = env.run("kwctl", {"-h", "localhost", "resume", "startd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwctl: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n");
    // The message is word for word the one printed for the master's own refusal, so only the
    // unchanged request count shows that this refusal was made locally.
    EXPECT_EQ(master->requests().size(), before);
}

TEST_F(Kwctl, ClassCheckOfDrainAndResume)
{
    env.set("CLASS", "small(2) large");
    // The configured entry small(2) is matched by the plain name small; the number in parentheses
    // is not part of the name.
    CommandResult r = env.run("kwctl", {"-h", "localhost", "drain", "startd", "small", "large"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(last()->classList.size(), 2);
    for (const char* kw : {"drain", "resume"}) {
        // One unknown class is enough to stop the whole command: small is configured, yet nothing
        // is sent for it either. This refusal has its own status, 22, instead of the usual 1.
        r = env.run("kwctl", {"-h", "localhost", kw, "startd", "small", "medium"});
        EXPECT_EQ(r.status, 22) << kw;
        EXPECT_EQ(r.out, "kwctl: The class medium is not configured for localhost. Command was not sent.\n") << kw;
    }
    // With -g there is no single host to name, so the message speaks of the cluster.
    r = env.run("kwctl", {"-g", "drain", "startd", "medium"});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "kwctl: The class medium is not configured for this cluster. Command was not sent.\n");
    // Without CLASS the machines offer No_Class alone.
    env.set("CLASS", "");
    r = env.run("kwctl", {"-h", "localhost", "drain", "startd", "No_Class"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The two requests are the first drain and the No_Class one. The three refused runs between
    // them added none.
    EXPECT_EQ(master->requests().size(), 2u);
}

TEST_F(Kwctl, SecuritySettingsChecks)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        std::string out;
    };
    // The lower-case bravis gets the same treatment as BRAVIS, so the mechanism name is matched
    // without regard to case. That case sets neither group and is told about SEC_ADMIN_GROUP,
    // which shows that the administrator group is checked before the services group.
    const Case cases[] = {
        {{{"DCE_ENABLEMENT", "1"}, {"DCE_ADMIN_GROUP", "g"}},
         "kwctl: 2512-190 DCE is enabled for this Vorlane cluster. However, kwctl is unable to determine your DCE "
         "identity. Your DCE credentials may have expired.\n"},
        {{{"SECURITY_MECHANISM", "bravis"}},
         "kwctl: 2512-191 BRAVIS is enabled for this Vorlane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {{{"SECURITY_MECHANISM", "BRAVIS"}, {"SEC_ADMIN_GROUP", "admins"}},
         "kwctl: 2512-191 BRAVIS is enabled for this Vorlane cluster. The SEC_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
    };
    for (const Case& c : cases) {
        for (const auto& kv : c.keys) env.set(kv.first, kv.second);
        CommandResult r = env.run("kwctl", {"-h", "localhost", "stop"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        // The environment is shared by all the cases, so each must take its keys out again.
        // Otherwise DCE_ENABLEMENT from the first case would still be set when the BRAVIS cases
        // run.
        for (const auto& kv : c.keys) env.keys.erase(kv.first);
    }
    EXPECT_TRUE(master->requests().empty());
    // Under BRAVIS the master's refusal names the administrator group.
    env.set("SECURITY_MECHANISM", "BRAVIS");
    env.set("SEC_ADMIN_GROUP", "admins");
    env.set("SEC_SERVICES_GROUP", "services");
    // With both groups set the local checks pass and the request reaches the master. The same -1
    // that gives message 2512-025 elsewhere now gives 2512-193 with the group name.
    answer = -1;
    CommandResult r = env.run("kwctl", {"-h", "localhost", "stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwctl: 2512-193 BRAVIS is enabled for this Vorlane cluster. Only members of the UNIX group "
                     "admins are permitted to issue this command.\n");
}

TEST_F(Kwctl, StartKeepsToTheMachineList)
{
    std::string mark = fakeMasterProgram();
    env.set("MACHINE_AUTHENTICATE", "true");
    // The list holds only another host, so localhost fails the check that MACHINE_AUTHENTICATE
    // turns on. Declining to start is not counted as an error: the status stays 0.
    env.set("MACHINE_LIST", "other.invalid");
    CommandResult r = env.run("kwctl", {"-h", "localhost", "start"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "kwctl: Host name localhost not in machine list.\nkwctl: Not starting Vorlane on localhost.\n");
    // access returns nonzero when the mark is missing, which means the script never ran.
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
}

TEST_F(Kwctl, AllMachinesGoOnPastAFailedHost)
{
    // The failing host stands between two good ones, so a loop that stopped at the first error
    // would lose the third line. Naming localhost twice also shows that repeated entries are each
    // served. Names under .invalid are reserved and never resolve.
    env.set("MACHINE_LIST", "localhost nohost.invalid localhost");
    CommandResult r = env.run("kwctl", {"-g", "recycle"});
    // A single failed host makes the status 1, even though the other two sends succeeded.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwctl: Sent recycle command to host localhost\n"
                     "kwctl: 2512-183 Error occurred sending recycle command to nohost.invalid\n"
                     "kwctl: Sent recycle command to host localhost\n");
    EXPECT_EQ(master->requests().size(), 2u);
}

TEST_F(Kwctl, CommandLineChecks)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first;
    };
    const std::string shortUsage = "kwctl: Usage: kwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
    // Each text is only the beginning of the expected output. In the first two rows the message
    // blames whichever option came second: -g -h complains of -h, and -h -g complains of -g. A bad
    // option such as -x gives the usage with status 1, but asking for it with -? gives 0.
    const Case cases[] = {
        {{"-g", "-h", "n1", "stop"}, 1,
         "kwctl: 2512-039 The -h option is not compatible with any of the following options: -g."},
        {{"-h", "n1", "-g", "stop"}, 1,
         "kwctl: 2512-039 The -g option is not compatible with any of the following options: -h."},
        {{"-h", "localhost"}, 1, shortUsage + "    -H  display usage"},
        {{"-h", "localhost", "stop", "-x"}, 1, shortUsage},
        {{"-h", "localhost", "bogus"}, 1, "kwctl: 2512-182 The keyword bogus is not valid."},
        {{"-h", "localhost", "purge"}, 1, "kwctl: 2512-181 No machinelist specified for purge. Command was not sent."},
        {{"-h", "localhost", "capture"}, 1, "kwctl: 2512-185 No event name specified for capture. Command was not sent."},
        {{"-k", "stop"}, 1, shortUsage},
        // -a and -s are read, then answered with the long usage.
        {{"-a", "stop"}, 1, shortUsage + "    -H  display usage"},
        {{"-s", "stop"}, 1, shortUsage + "    -H  display usage"},
        {{"stop", "-?"}, 0, shortUsage},
        {{"-v"}, 0, "kwctl            "},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwctl", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.out;
        // substr cuts at the end of a shorter output, so output that is too short, or empty, fails
        // the comparison and does not throw.
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first) << c.args[0];
    }
    env.set("KW_RSH_COMMAND", "/nonexistent/rsh");
    CommandResult r = env.run("kwctl", {"-h", "localhost", "stop"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(r.out.rfind("kwctl: 2512-629 The configuration keyword KW_RSH_COMMAND is set to \"/nonexistent/rsh\".", 0),
              0u)
        << r.out;
    EXPECT_TRUE(master->requests().empty());
}

TEST_F(Kwctl, RemoteVersionRunsTheMasterWithTheCallersLanguage)
{
    // The remote shell stand-in runs the command text it is given here, as
    // the remote machine's shell would.
    std::string mark = fakeMasterProgram();
    // An empty mark is made beforehand, so read_file has a file to open even if the script never
    // runs, and the comparison then fails on its content.
    FILE* f = std::fopen(mark.c_str(), "w");
    std::fclose(f);
    std::string prog = env.dir + "/Vorax_master";
    // This replaces the script from fakeMasterProgram with one that also records LANG. Opening an
    // existing file for writing keeps its mode, so the execute bit set earlier still holds.
    f = std::fopen(prog.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\necho \"LANG=$LANG $*\" > %s\n", mark.c_str());
    std::fclose(f);
    std::string rsh = env.dir + "/rsh";
    f = std::fopen(rsh.c_str(), "w");
    // The first shift drops the host name, an optional -n is dropped next, and the argument that
    // follows is run as shell text.
    std::fprintf(f, "#!/bin/sh\nshift\n[ \"$1\" = -n ] && shift\nexec /bin/sh -c \"$1\"\n");
    std::fclose(f);
    chmod(rsh.c_str(), 0755);
    env.set("KW_RSH_COMMAND", rsh);
    const char* was = std::getenv("LANG");
    // The old value is copied because setenv may invalidate the pointer from getenv. The pointer
    // is still tested for null later, so an unset LANG is restored as unset and not as empty.
    std::string saved = was ? was : "";
    // The space and the semicolon mean something to a shell. Unless the value is quoted in the
    // command text, the remote shell would end the assignment at C and run touch as a second
    // command.
    setenv("LANG", "C; touch it", 1);
    CommandResult r = env.run("kwctl", {"-h", "remote.invalid", "version"});
    if (was) setenv("LANG", saved.c_str(), 1);
    else unsetenv("LANG");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(mark), "LANG=C; touch it -V\n");
}

TEST_F(Kwctl, StartIsForRootOnly)
{
    struct passwd* nobody = getpwnam("nobody");
    if (getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    // The user nobody is made administrator so that the refusal below can come only from not being
    // root.
    env.set("VORAX_ADMIN", "nobody");
    // The master program that root would start.
    std::string mark = fakeMasterProgram();
    CommandResult r = env.run("kwctl", {"start"}, "", {}, static_cast<int>(nobody->pw_uid));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Only root may start Vorlane"), std::string::npos) << r.out;
    EXPECT_NE(access(mark.c_str(), F_OK), 0);

    env.set("MASTER_COREDIR", env.dir + "/core");
    // This run is made as root while VORAX_ADMIN still names nobody, so root may start the master
    // without being listed.
    r = env.run("kwctl", {"-q", "start", "drained"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
    FILE* m = std::fopen(mark.c_str(), "r");
    char line[256] = {0};
    ASSERT_NE(m, nullptr);
    ASSERT_NE(std::fgets(line, sizeof(line), m), nullptr);
    std::fclose(m);
    // The script echoes its arguments on one line: -q is handed on, drained becomes -d, and
    // MASTER_COREDIR becomes the value of -C. fgets keeps the newline, hence the one expected
    // here.
    EXPECT_EQ(std::string(line), "-q -d -C " + env.dir + "/core\n");
}

}  // namespace
