// kwchres as a program: the refusals before anything is sent, the change
// request a fake central manager receives for each form of the options,
// and the reports of its answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../central_manager_fixture.h"
#include "../reservation_request_fixture.h"
#include "records/command/cmd_parms.h"

namespace {

using cmdtest::kNoAnswer;
using cmdtest::local_time;
using cmdtest::words_of;

const char* const kUsage =
    "Usage: kwchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
    "number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep | -f job_command_file | -c number_of_qx_cnodes | "
    "-F host_file ] [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ "
    "-u user ] [ -g group ] [ -m binding_method ] [ -o ] [ -e expiration ] -R reservation }\n";

const char* const kSent = "kwchres: The request to change reservation vm.3 has been sent to Vorlane.\n";

std::string missing(const char* option)
{
    return std::string("kwchres: 2512-872 The argument for the ") + option + " option is missing or missing a blank.\n";
}

std::string not_compatible(const char* option, const char* others)
{
    return std::string("kwchres: 2512-039 The ") + option +
           " option is not compatible with any of the following options: " + others + ".\n";
}

// The host part of a full host name.
std::string short_name(const string& host)
{
    std::string h = host.chars();
    return h.substr(0, h.find('.'));
}

std::string names(SimpleVector<string>& v, bool hosts)
{
    std::string s;
    for (int i = 0; i < v.size(); i++) s += std::string(i ? "," : "") + (hosts ? short_name(v[i]) : v[i].chars());
    return s;
}

// The fields of a change request that ask for a change, in the record's
// order.
std::string changes_of(KwChangeReservationParms& p)
{
    std::string s;
    auto add = [&s](const std::string& item) { s += (s.empty() ? "" : " ") + item; };
    if (p.start_time_change != -1)
        add("start=" + std::to_string(p.start_time_change) + ":" + std::to_string(p.start_time_input));
    if (p.duration_change != -1)
        add("duration=" + std::to_string(p.duration_change) + ":" + std::to_string(p.duration_input));
    if (p.node_change != -1) {
        std::string what = p.node_change == 21  ? std::to_string(p.number_of_qx_cnodes)
                           : p.node_change == 9 ? std::string(p.job_step.chars())
                           : p.node_change >= 6 ? names(p.node_list_input, true)
                                                : std::to_string(p.node_number_input);
        add("nodes=" + std::to_string(p.node_change) + ":" + what);
    }
    if (p.shared_mode != -1) add("shared=" + std::to_string(p.shared_mode));
    if (p.remove_on_idle_mode != -1) add("idle=" + std::to_string(p.remove_on_idle_mode));
    if (p.user_list_change != -1) add("users=" + std::to_string(p.user_list_change) + ":" + names(p.user_list, false));
    if (p.group_list_change != -1)
        add("groups=" + std::to_string(p.group_list_change) + ":" + names(p.group_list, false));
    if (p.group_change > 0) add(std::string("group=") + p.new_group.chars());
    if (p.owner_change > 0) add(std::string("owner=") + p.new_owner.chars());
    if (p.expiration != 0) add("expiration=" + std::to_string(p.expiration));
    if (p.binding_method != 0) add("binding=" + std::to_string(p.binding_method));
    if (p.single_occurrence) add("occurrence");
    if (p.recurringSchedule()) add(std::string("schedule=") + p.schedule.chars());
    return s;
}

class ChangeReservationProgram : public cmdtest::ReservationRequestTest {
protected:
    // Runs kwchres with the options and "-R vm.3"; the changes the central
    // manager received ("" when nothing was sent).
    std::string sent(std::vector<std::string> args, CommandResult* result = nullptr)
    {
        size_t before = cm->requests().size();
        args.push_back("-R");
        args.push_back("vm.3");
        CommandResult r = env.run("kwchres", args);
        if (result) *result = r;
        if (cm->requests().size() == before) return "";
        EXPECT_EQ(lastCode(), 124);
        KwChangeReservationParms* p = last<KwChangeReservationParms>();
        if (p == nullptr) return "(no change request)";
        EXPECT_STREQ(p->reservation_id.chars(), "vm.3.r");
        return changes_of(*p);
    }
};

TEST_F(ChangeReservationProgram, UsageErrorsAreRefusedBeforeAnythingIsSent)
{
    std::vector<std::string> many = {"-R", "vm.3"};
    for (int i = 0; i < 256; i++) many.push_back("-o");
    cmdtest::check_usage_cases(env, "kwchres", kUsage, {
        {{"-?"}, 0, "", true},
        {{}, 1, "kwchres: 2512-869 2512-869 Reservation ID is required.\n", true},
        {{"-d", "5"}, 1, "kwchres: 2512-869 2512-869 Reservation ID is required.\n", true},
        {{"-R"}, 1, "kwchres: 2512-848 No reservation was specified. reservation is required with the -R option.\n",
         true},
        // An identifier and no change: the usage, status 0.
        {{"-R", "vm.3"}, 0, "", true},
        {{"-R", "vm.3", "-q"}, 0, "", true},
        {{"-R", "vm.3", "extra"}, 1, "", true},
        {{"-R", "vm.3", "-x"}, 1, "", true},
        {{"-R", "vm.3", "-t"}, 1, "kwchres: 2512-846 Either the start time was not specified", true},
        {{"-R", "vm.3", "-t", "25:00"}, 1, "kwchres: 2512-846 ", true},
        {{"-R", "vm.3", "-t", "12/24", "10:00", "11:00"}, 1, "kwchres: 2512-846 ", true},
        {{"-R", "vm.3", "-t", "0 10 * * * 1100"}, 1, "kwchres: 2512-846 ", true},
        {{"-R", "vm.3", "-t", "0 10 * * *", "12/24"}, 1, "kwchres: 2512-846 ", true},
        {{"-R", "vm.3", "-t", "+", "soon"}, 1, "", true},
        {{"-R", "vm.3", "-d"}, 1, missing("-d"), true},
        {{"-R", "vm.3", "-n"}, 1, missing("-n"), true},
        {{"-R", "vm.3", "-d", "ten"}, 1, "", true},
        {{"-R", "vm.3", "-d", "+"}, 1, "", true},
        {{"-R", "vm.3", "-d", "30", "x"}, 1, "", true},
        {{"-R", "vm.3", "-d", "-", "30", "x"}, 1, "", true},
        {{"-R", "vm.3", "-d", "99999999999"}, 1, "", true},
        {{"-R", "vm.3", "-n", "5", "6"}, 1, "", true},
        {{"-R", "vm.3", "-c", "5", "6"}, 1, "", true},
        {{"-R", "vm.3", "-c"}, 1, missing("-c"), true},
        {{"-R", "vm.3", "-c", "many"}, 1, "", true},
        {{"-R", "vm.3", "-n", "2", "-c", "5"}, 1, not_compatible("-c", "-n, -h, -j, -f, -F"), true},
        {{"-R", "vm.3", "-n", "2", "-h", "m1"}, 1, not_compatible("-h", "-n, -j, -f, -c, -F"), true},
        {{"-R", "vm.3", "-F", "f", "-n", "+1"}, 1, not_compatible("-n", "-h, -j, -f, -c, -F"), true},
        {{"-R", "vm.3", "-j", "3.0", "-j", "3.1"}, 1, not_compatible("-j", "-n, -h, -f, -c, -F"), true},
        {{"-R", "vm.3", "-s"}, 1, missing("-s"), true},
        {{"-R", "vm.3", "-i"}, 1, missing("-i"), true},
        {{"-R", "vm.3", "-s", "maybe"}, 1, "", true},
        {{"-R", "vm.3", "-m"}, 1, "kwchres: 2512-895 The binding method must be soft or firm.\n", true},
        {{"-R", "vm.3", "-m", "loose"}, 1, "kwchres: 2512-895 The binding method must be soft or firm..\n", true},
        {{"-R", "vm.3", "-e"}, 1, "kwchres: 2512-776 Either the expiration time was not specified", true},
        {{"-R", "vm.3", "-e", "12/24", "10:00", "x"}, 1, "", true},
        {{"-R", "vm.3", "-h"}, 1,
         "kwchres: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-R", "vm.3", "-h", "+"}, 1,
         "kwchres: 2512-262 Encountered one or more errors while processing the list of host names.\n", false},
        {{"-R", "vm.3", "-U"}, 1,
         "kwchres: 2512-848 No userlist was specified. userlist is required with the -U option.\n", true},
        {{"-R", "vm.3", "-U", "-"}, 1,
         "kwchres: 2512-263 Encountered one or more errors while processing the list of user names.\n", false},
        {{"-R", "vm.3", "-G", "+"}, 1,
         "kwchres: 2512-849 Encountered one or more errors while processing the list of group names.\n", false},
        {{"-R", "vm.3", "-F"}, 1,
         "kwchres: 2512-848 No host_file was specified. A host_file is required with the -F option.\n", true},
        {{"-R", "vm.3", "-j"}, 1, "kwchres: 2512-848 No jobstep was specified. jobstep is required with the -j option.\n",
         true},
        {{"-R", "vm.3", "-u"}, 1, "kwchres: 2512-848 No user was specified. user is required with the -u option.\n",
         true},
        // The change list holds 255 changes: one more is the usage text.
        {many, 1, "", true},
                                                    });
    EXPECT_EQ(cm->requests().size(), 0u);
    cmdtest::check_help(env, "kwchres", kUsage,
                        {"\n\n -t [ + | - ] start_time\n\n     For a one-time reservation, specifies a new start time",
                         "\n\n -h free\n -h [ + | - ] hostlist\n\n     Specifies a change to the list of machines",
                         "included in the reservation.\n     \n -j jobstep\n\n     Specifies a new request",
                         "\n\n -o\n\n     Modify only a single occurrence",
                         "\n\n -R reservation\n\n     Specifies the reservation ID to be modified.",
                         "[host.]rid[.r] where:\n     host - Is the name"},
                        "issue the kwqres command.\n\n\n");
}

TEST_F(ChangeReservationProgram, EachOptionAddsItsChange)
{
    struct Case {
        std::vector<std::string> args;
        const char* changes;
    };
    const Case cases[] = {
        // Relative numbers: a sign word and the number, or the number with
        // its sign; minutes go as seconds.
        {{"-d", "+", "30"}, "duration=3:1800"},
        {{"-d", "+30"}, "duration=3:1800"},
        {{"-d", "-", "30"}, "duration=3:-1800"},
        {{"-d", "-30"}, "duration=3:-1800"},
        {{"-d", "30"}, "duration=2:1800"},
        // A lone "-" belongs to its own option.
        {{"-d", "-", "10", "-n", "5"}, "duration=3:-600 nodes=4:5"},
        {{"-t", "+", "5"}, "start=1:300"},
        {{"-t", "-5"}, "start=1:-300"},
        {{"-n", "-1"}, "nodes=5:-1"},
        {{"-n", "+", "2"}, "nodes=5:2"},
        // Host lists: replaced, added to, removed from (the names in their
        // full form); "free" as it is.
        {{"-h", "+", "node1", "node2"}, "nodes=7:node1,node2"},
        {{"-h", "+node1"}, "nodes=7:node1"},
        {{"-h", "-node1"}, "nodes=8:node1"},
        {{"-h", "-node1", "node2", "-s", "no"}, "nodes=8:node1,node2 shared=0"},
        {{"-h", "free"}, "nodes=6:free"},
        {{"-h", "m1", "m2"}, "nodes=6:m1,m2"},
        {{"-U", "+", "u3"}, "users=12:u3"},
        {{"-U", "u1", "u2"}, "users=11:u1,u2"},
        {{"-U", "-u1"}, "users=13:u1"},
        {{"-G", "+g1"}, "groups=15:g1"},
        {{"-G", "-", "g1", "g2"}, "groups=16:g1,g2"},
        {{"-G", "g1"}, "groups=14:g1"},
        {{"-s", "YES", "-i", "no"}, "shared=1 idle=0"},
        {{"-u", "u2", "-g", "grp"}, "group=grp owner=u2"},
        {{"-m", "SOFT"}, "binding=8"},
        {{"-m", "firm"}, "binding=4"},
        {{"-c", "32"}, "nodes=21:32"},
        {{"-o", "-d", "+1"}, "duration=3:60 occurrence"},
        // A recurring start without a first occurrence: the rule only.
        {{"-t", "30 4 * * *"}, "schedule=30 4 * * *"},
    };
    for (const Case& c : cases) {
        CommandResult r;
        EXPECT_EQ(sent(c.args, &r), c.changes) << words_of(c.args);
        EXPECT_EQ(r.status, 0) << words_of(c.args) << r.out << r.err;
        EXPECT_EQ(r.out, kSent) << words_of(c.args);
    }

    // A job step in its full form.
    CommandResult r;
    std::string js = sent({"-q", "-j", "3.0"}, &r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(js.rfind("nodes=9:", 0), 0u) << js;
    EXPECT_NE(js.find(".3.0"), std::string::npos) << js;

    // Start times: one-time in one or two words, and a recurring rule with
    // its first occurrence (two changes: the rule, then the start).
    const time_t at = local_time(2030, 12, 24, 10, 0);
    EXPECT_EQ(sent({"-t", "12/24/2030", "10:00"}), "start=0:" + std::to_string(at));
    EXPECT_EQ(sent({"-t", "0 10 * * * 12/24/2030 10:00"}), "start=0:" + std::to_string(at) + " schedule=0 10 * * *");
    EXPECT_EQ(sent({"-e", "12/24/2030", "10:00", "-t", "0 10 * * *"}),
              "expiration=" + std::to_string(at) + " schedule=0 10 * * *");

    // A host file replaces the host list.
    const std::string file = env.dir + "/hosts";
    std::FILE* hf = std::fopen(file.c_str(), "w");
    ASSERT_NE(hf, nullptr);
    std::fputs("# reserved\nm1\n\n  m2  \n", hf);
    std::fclose(hf);
    EXPECT_EQ(sent({"-F", file}), "nodes=6:m1,m2");
}

TEST_F(ChangeReservationProgram, OneOccurrenceWithOwnerOptionsIsStillSent)
{
    CommandResult r;
    EXPECT_EQ(sent({"-o", "-e", "12/24/2030", "10:00"}, &r),
              "expiration=" + std::to_string(local_time(2030, 12, 24, 10, 0)) + " occurrence");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("kwchres: 2512-868 Incompatible options specified.\n") + kSent);
    EXPECT_EQ(sent({"-U", "u1", "-o"}, &r), "users=11:u1 occurrence");
    EXPECT_EQ(r.out, std::string("kwchres: 2512-868 Incompatible options specified.\n") + kSent);
}

TEST_F(ChangeReservationProgram, ReportsOfTheAnswers)
{
    codes = {-19, kNoAnswer, -18, -7};
    CommandResult r;
    EXPECT_EQ(sent({"-d", "+5"}, &r), "duration=3:300");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "kwchres: 2512-867 Unable to complete the request. kw_change_reservation() returns "
              "RESERVATION_NO_PERMISSION.\n");
    sent({"-d", "+5"}, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "kwchres: 2512-874 kw_change_reservation() returns RESERVATION_RECEIVE_FAILED. Please use kwqres to "
              "check whether the request has been granted.\n");
    // -18: the usage text before the failure; quiet hides only success.
    sent({"-q", "-d", "+5"}, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kUsage) +
                         "kwchres: 2512-867 Unable to complete the request. kw_change_reservation() returns "
                         "RESERVATION_REQUEST_DATA_NOT_VALID.\n");
    sent({"-s", "no"}, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("kwchres: 2512-867 Unable to complete the request. kw_change_reservation() returns "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(kUsage), std::string::npos) << r.out;
}

// What the library cannot form is -18 with its message, the usage text and
// 2512-867, and nothing reaches the central manager.
TEST_F(ChangeReservationProgram, RequestsTheLibraryCannotFormAreNotSent)
{
    const std::string fifo = env.dir + "/hosts.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-d", "5", "-d", "+5"}, "kwchres: One attribute of the reservation is changed more than once.\n"},
        {{"-U", "u1", "-U", "+", "u2"}, "kwchres: One attribute of the reservation is changed more than once.\n"},
        {{"-d", "+2147483647"}, "kwchres: 2147483647 minutes is out of range.\n"},
        {{"-e", "99/99", "10:00"}, "kwchres: The expiration 99/99 10:00 is not of the form [mm/dd[/[cc]yy] ]HH:MM.\n"},
        {{"-j", "vm.x"}, "kwchres: The job step vm.x is not of the form [host.]jobid.stepid.\n"},
        {{"-F", "/nonexistent/hosts"},
         "kwchres: The host file /nonexistent/hosts cannot be read: No such file or directory.\n"},
        // A device or a FIFO is not read without end, or waited on.
        {{"-F", "/dev/zero"}, "kwchres: The host file /dev/zero cannot be read: not a regular file.\n"},
        {{"-F", fifo}, "kwchres: The host file " + fifo + " cannot be read: not a regular file.\n"},
        {{"-f", "/nonexistent/job.cmd"}, ""},
    };
    for (const Case& c : cases) {
        CommandResult r;
        EXPECT_EQ(sent(c.args, &r), "") << words_of(c.args);
        EXPECT_EQ(r.status, 1) << words_of(c.args);
        const std::string tail = std::string(kUsage) +
                                 "kwchres: 2512-867 Unable to complete the request. kw_change_reservation() returns "
                                 "RESERVATION_REQUEST_DATA_NOT_VALID.\n";
        ASSERT_GE(r.out.size(), tail.size()) << words_of(c.args) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << words_of(c.args) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << words_of(c.args) << r.out;
    }
    // A full list of 255 changes still reaches the library, which refuses
    // the repeated change.
    std::vector<std::string> full;
    for (int i = 0; i < 255; i++) full.push_back("-o");
    CommandResult r;
    EXPECT_EQ(sent(full, &r), "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("kwchres: One attribute of the reservation is changed more than once.\n", 0), 0u) << r.out;
    EXPECT_EQ(cm->requests().size(), 0u);
}

}  // namespace
