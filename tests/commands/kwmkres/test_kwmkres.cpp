// kwmkres as a program: its options, the refusals before anything is
// sent, and the request a job queue daemon stand-in receives, answered
// with a code and the reservation's number and host.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../reservation_request_fixture.h"
#include "command_env.h"
#include "fake_daemon.h"
#include "munge_fixture.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"

namespace {

// Adjacent string literals join into one, so this is a single synopsis line with one line end, at
// the close. The usage cases and the help check below are both given it, so a changed option has
// to be changed here once.
const char* const kUsage =
    "Usage: kwmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h free | -h hostlist | "
    "-j jobstep | -f job_command_file | -c number_of_qx_cnodes | -F host_file } [ -U userlist ] [ -G grouplist ] [ -s "
    "{ yes | no } ] [ -i { yes | no } ] [ -g group ] [ -m binding_method ] [ -e expiration ] }\n";

TEST(MakeReservationProgram, UsageErrorsAreRefusedBeforeAnythingIsSent)
{
    CommandEnv env;
    // Two start times are easy to confuse. "0 10 * * * 11:00" is well formed, but its rule fires
    // at 10:00, so a first occurrence at 11:00 does not fit it and gives 2512-778. In "0 10 * * *
    // 1100" the last word has no colon and is no time at all, which gives 2512-846. "-n 2 -n 3"
    // shows that a repeated reservation method conflicts with itself, although the message names
    // just the other methods.
    cmdtest::check_usage_cases(env, "kwmkres", kUsage, {
        {{"-?"}, 0, "", true},
        {{}, 1, "kwmkres: 2512-846 Either the start time was not specified", true},
        {{"-t"}, 1, "kwmkres: 2512-846 ", true},
        {{"-t", "25:00", "-d", "5", "-n", "1"}, 1, "kwmkres: 2512-846 ", true},
        {{"-t", "12/24", "10:00", "11:00", "-d", "5"}, 1, "kwmkres: 2512-846 ", true},
        {{"-t", "10:00"}, 1, "kwmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n", true},
        {{"-t", "10:00", "-d", "0"}, 1, "kwmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n",
         false},
        {{"-t", "10:00", "-d", "ten"}, 1, "", true},
        // A duration past what an integer holds is no integer.
        {{"-t", "10:00", "-d", "99999999999", "-n", "1"}, 1, "", true},
        {{"-t", "10:00", "-d"}, 1, "kwmkres: 2512-872 The argument for the -d option is missing or missing a blank.\n",
         true},
        {{"-t", "10:00", "-d", "60", "-n", "0"}, 1,
         "kwmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n", false},
        {{"-t", "10:00", "-d", "60", "-n", "2", "-h", "free"}, 1,
         "kwmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, -F.\n",
         true},
        {{"-n", "2", "-n", "3"}, 1,
         "kwmkres: 2512-039 The -n option is not compatible with any of the following options: -h, -j, -f -c, -F.\n",
         true},
        {{"-t", "10:00", "-d", "60"}, 1,
         "kwmkres: 2512-875 The method for reserving nodes and the associated data must be specified using one of "
         "the following options: -j, -n, -h, -f, -c, -F.\n",
         true},
        {{"-t", "10:00", "-d", "60", "-n", "1", "-e", "12:00"}, 1,
         "kwmkres: 2512-777 The expiration time cannot be set for a one-time reservation.\n", true},
        {{"-e", "12/24", "10:00", "x"}, 1, "kwmkres: 2512-776 ", true},
        {{"-t", "0 10 * * * 11:00", "-d", "60", "-n", "1"}, 1,
         "kwmkres: 2512-778 The start time specified for the first occurrence of a reservation does not correspond "
         "to a time that the reservation is to occur.\n",
         true},
        {{"-t", "0 10 * * * 1100", "-d", "60", "-n", "1"}, 1, "kwmkres: 2512-846 ", true},
        {{"-s", "maybe"}, 1, "", true},
        {{"-m", "loose"}, 1, "kwmkres: 2512-895 The binding method must be soft or firm.\n", true},
        {{"-h"}, 1, "kwmkres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-U"}, 1, "kwmkres: 2512-848 No userlist was specified. A userlist is required with the -U option.\n", true},
        {{"-G"}, 1, "kwmkres: 2512-848 No grouplist was specified. grouplist is required with the -G option.\n", true},
        {{"-j"}, 1, "kwmkres: 2512-848 No jobstep was specified. A jobstep is required with the -j option.\n", true},
        {{"-x"}, 1, "", true},
                                                    });
    cmdtest::check_help(env, "kwmkres", kUsage,
                        {"\n\n -h free\n -h hostlist\n\n     Specifies a blank-delimited list of machines"},
                        "issue the kwqres command.\n\n\n");
}

// Only the main cluster of a scale-across set refuses, before the options
// are read; elsewhere the same command line reaches the option checks.
TEST(MakeReservationProgram, TheMainScaleAcrossClusterRefusesTheCommand)
{
    // The role is the keyword that the local cluster's stanza sets to true, and refused picks
    // which of the two messages is expected.
    struct Case {
        const char* enabled;
        const char* role;
        bool refused;
    };
    // Refusal needs both conditions. The second row turns off the setting and the third changes
    // the role, so each drops one condition of the first.
    const Case cases[] = {
        {"true", "main_scale_across_cluster", true},
        {"false", "main_scale_across_cluster", false},
        {"true", "allow_scale_across_jobs", false},
    };
    for (const Case& c : cases) {
        CommandEnv env;
        // The admin file is rewritten for each case: alpha is the local cluster and takes the role
        // under test, beta is the other member.
        FILE* a = fopen((env.dir + "/admin").c_str(), "w");
        ASSERT_NE(nullptr, a);
        fprintf(a, "alpha: type = cluster\n    local = true\n    %s = true\n    inbound_hosts = localhost\n"
                   "beta: type = cluster\n    inbound_hosts = b1\n",
                c.role);
        // Closing flushes the buffered text, so it must come before the command is run with this
        // file as its ADMIN_FILE.
        fclose(a);
        env.set("ADMIN_FILE", env.dir + "/admin");
        env.set("SCALE_ACROSS_ENABLED", c.enabled);
        // The duration is left out on purpose. A command that is not refused then stops at the
        // missing duration (2512-847), and the case needs no daemon to answer it.
        CommandResult r = env.run("kwmkres", {"-t", "10:00"});
        // Both outcomes end with status 1, so the message below is what tells the refusal from the
        // option error.
        EXPECT_EQ(1, r.status) << c.enabled << " " << c.role << r.out << r.err;
        if (c.refused)
            EXPECT_EQ("kwmkres: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                      "command.\n",
                      r.out);
        else
            EXPECT_EQ(0u, r.out.rfind("kwmkres: 2512-847 ", 0)) << c.enabled << " " << c.role << r.out;
    }
}

// The stand-in job queue daemon answers each request with the next code
// of the list and the number 7 on this host.
class MakeReservationRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp returns from it at once and the test body is not run, so schedd stays
        // null in that case.
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        // The handler reaches the daemon through the schedd member, which is set once make_unique
        // returns. That holds because the daemon is not started until afterwards.
        schedd = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) {
            Element* e = schedd->takeRequest(s);
            // Codes are used up from the front, one per request; an empty list answers 0, so a
            // test sets codes just for the answers it wants to differ.
            int rc = codes.empty() ? 0 : codes.front();
            if (!codes.empty()) codes.erase(codes.begin());
            // The request has been taken by now, but nothing is written back.
            if (rc == cmdtest::kNoAnswer) {
                *keep = 0;
                return e;
            }
            int number = 7;
            string host("vm");
            // The code goes in a record of its own, and the number and host follow in a second
            // one. With 7 and "vm" the command reports the reservation as vm.7.r.
            s.route(rc);
            s.endofrecord(TRUE);
            s.route(number);
            s.route(host);
            s.endofrecord(TRUE);
            (void)code;
            return e;
        });
        ASSERT_TRUE(schedd->start());
        env.set("SCHEDD_RUNS_HERE", "false");
        env.set("PUBLIC_SCHEDDS", "localhost");
        env.set("SCHEDD_STREAM_PORT", std::to_string(schedd->port()));
    }
    // Gives the newest request, or null if there is none or its record is of another type. After a
    // run that sent nothing it would still give the earlier request, so such runs are checked by
    // the request count instead.
    KwMakeReservationParms* last()
    {
        std::vector<FakeDaemon::Request> seen = schedd->requests();
        return seen.empty() ? nullptr : dynamic_cast<KwMakeReservationParms*>(seen.back().record);
    }
    CommandEnv env;
    std::vector<int> codes;
    // Declared after codes, and so destroyed before it: the handler uses that list.
    std::unique_ptr<FakeDaemon> schedd;
};

TEST_F(MakeReservationRequest, TheRequestCarriesWhatTheOptionsSay)
{
    CommandResult r = env.run("kwmkres", {"-t", "12/24", "10:00", "-d", "60", "-n", "2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "kwmkres: The reservation vm.7.r has been successfully made.\n");
    KwMakeReservationParms* p = last();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data_type, KwMakeReservationParms::RESERVATION_BY_NODE);
    EXPECT_EQ(p->number_of_nodes, 2);
    // The option is in minutes and the request in seconds: 60 * 60 = 3600.
    EXPECT_EQ(p->duration, 3600);
    EXPECT_EQ(p->mode, 4);   // firm binding without -m
    // The option names no year, so the parts of the local time are compared and not a fixed value.
    // tm_mon counts from 0, which makes December 11.
    time_t at = p->start_time;
    struct tm t;
    localtime_r(&at, &t);
    EXPECT_EQ(t.tm_mon, 11);
    EXPECT_EQ(t.tm_mday, 24);
    EXPECT_EQ(t.tm_hour, 10);
    EXPECT_EQ(t.tm_min, 0);
    EXPECT_TRUE(p->schedule.empty());

    // Options in any order; -U ends at the next option; SOFT in capitals;
    // a recurring rule without a first occurrence; quiet success prints
    // nothing.
    r = env.run("kwmkres", {"-q", "-h", "free", "-U", "u1", "u2", "-m", "SOFT", "-s", "YES", "-i", "no", "-t",
                            "30 4 * * *", "-d", "5", "-e", "12/31/2030", "23:00", "-g", "grp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    p = last();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data_type, KwMakeReservationParms::RESERVATION_BY_HOSTLIST);
    // "free" travels as an ordinary one-entry host list, with no data type of its own.
    ASSERT_EQ(p->node_list.size(), 1);
    EXPECT_STREQ(p->node_list[0].chars(), "free");
    ASSERT_EQ(p->users.size(), 2);
    EXPECT_STREQ(p->users[1].chars(), "u2");
    // The match is exact, 9, so the 4 seen above for firm binding must be gone.
    EXPECT_EQ(p->mode, 1 | 8);
    EXPECT_STREQ(p->schedule.chars(), "30 4 * * *");
    EXPECT_STREQ(p->kw_group.chars(), "grp");
    at = p->start_time;
    localtime_r(&at, &t);
    // With no first occurrence given, the start comes from the rule: minute 30, hour 4. The day
    // depends on when the test runs and is not compared.
    EXPECT_EQ(t.tm_hour, 4);
    EXPECT_EQ(t.tm_min, 30);
    // The rule makes this a recurring reservation, so -e is accepted here; with a one-time start
    // it is refused.
    EXPECT_GT(p->expiration, p->start_time);

    // A host file: one name a line, blank and "#" lines skipped.
    const std::string file = env.dir + "/hosts";
    std::FILE* hf = std::fopen(file.c_str(), "w");
    ASSERT_NE(hf, nullptr);
    std::fputs("# reserved\nm1\n\n  m2  \n", hf);
    std::fclose(hf);
    r = env.run("kwmkres", {"-F", file, "-t", "10:00", "-d", "5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    p = last();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data_type, KwMakeReservationParms::RESERVATION_BY_HOSTLIST);
    ASSERT_EQ(p->node_list.size(), 2);
    // A prefix match, so the name sent may be longer than the one in the file, while leading
    // blanks, as before m2, must be gone.
    EXPECT_EQ(std::string(p->node_list[0].chars()).rfind("m1", 0), 0u) << p->node_list[0].chars();
    EXPECT_EQ(std::string(p->node_list[1].chars()).rfind("m2", 0), 0u) << p->node_list[1].chars();
    // A file that names no host, or is no regular file, is not sent; a
    // device is not read without end.
    size_t sent = schedd->requests().size();
    // The first path does not exist. /dev/zero has to stay last, since the check after the loop
    // reads its output from r.
    for (const std::string& bad : {env.dir + "/none", std::string("/dev/zero")}) {
        r = env.run("kwmkres", {"-F", bad, "-t", "10:00", "-d", "5"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.out.find("kwmkres: 2512-876 The reservation has not been created. kw_make_reservation() returns "
                             "RESERVATION_REQUEST_DATA_NOT_VALID.\n"),
                  std::string::npos)
            << bad << ": " << r.out;
        EXPECT_EQ(schedd->requests().size(), sent) << bad;
    }
    EXPECT_NE(r.out.find("kwmkres: The host file /dev/zero cannot be read: not a regular file.\n"), std::string::npos)
        << r.out;
    // A duration whose seconds the request cannot hold is not sent.
    r = env.run("kwmkres", {"-t", "10:00", "-d", "40000000", "-n", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("kwmkres: 40000000 minutes is out of range.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RESERVATION_REQUEST_DATA_NOT_VALID"), std::string::npos) << r.out;
    EXPECT_EQ(schedd->requests().size(), sent);

    // A refusal names the code; a request never answered is -5.
    codes = {-7, cmdtest::kNoAnswer};
    r = env.run("kwmkres", {"-t", "10:00", "-d", "5", "-j", "3.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("kwmkres: 2512-876 The reservation has not been created. kw_make_reservation() returns "),
              std::string::npos)
        << r.out;
    // A refused request was still received, so its contents can be checked.
    p = last();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data_type, KwMakeReservationParms::RESERVATION_BY_JOBSTEP);
    // The word given was "3.0"; the dot before it shows that the step name was extended in front
    // before it was sent.
    EXPECT_NE(std::string(p->job_step.chars()).find(".3.0"), std::string::npos) << p->job_step.chars();
    r = env.run("kwmkres", {"-t", "10:00", "-d", "5", "-n", "1"});
    EXPECT_EQ(r.status, 1);
    // Without an answer the command cannot tell whether the reservation was made, so the message
    // is 2512-874, not the 2512-876 of a refusal, and it points to kwqres.
    EXPECT_NE(r.out.find("kwmkres: 2512-874 kw_make_reservation() returns "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Please use kwqres to check whether the request has been granted.\n"), std::string::npos);
}

}  // namespace
