// kwfs as a program: its command line (usage, help, version, the options
// that exclude each other, the empty lists) before anything is asked of the
// central manager, and the table it lists from the central manager's
// answer.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../central_manager_fixture.h"
#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "munge_fixture.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"

namespace {

const char* const kUsage =
    "Usage: kwfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";

const char* const kHelp =
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    // kwfs's own "-v" line, not the catalogue's 1/119.
    " -v  Displays the name of the command, release number, service level,\n"
    "     service level date, and lowest level of the operating system to\n"
    "     run this release.\n\n"
    " -s savedir\n"
    "     Saves a snapshot of the historic CPU data in the specified directory.\n"
    "     The central manager must be able to write to the savedir directory.\n"
    "     The directory does not need to be accessible on the node where the\n"
    "     command is issued.\n\n"
    " -r [savedfile]\n"
    "     Resets fair share scheduling by either clearing all historic CPU data,\n"
    "     or restoring fair share scheduling to a state corresponding to a file\n"
    "     previously saved by the kwfs -s command. The savedfile file must be\n"
    "     readable by the central manager. A full path name should be specified\n"
    "     for the file. The file does not need to be accessible on the node where\n"
    "     the command is issued.\n\n"
    " -u userlist\n"
    "     Is a blank-delimited list of users. Fair share allocation and\n"
    "     utilization information for these users will be displayed.\n\n"
    " -g grouplist\n"
    "     Is a blank-delimited list of Vorlane groups. Fair share allocation\n"
    "     and utilization information for these groups will be displayed.\n\n";

TEST(FairShareProgram, CommandLinesThatEndBeforeAnyRequest)
{
    CommandEnv env;
    const std::string usage = kUsage;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;   // the whole of standard output
    } cases[] = {
        {{"-?"}, 0, usage},
        {{"-H"}, 0, usage + kHelp},
        // An option the command does not know is a usage error, not "-?".
        {{"-z"}, 1, usage},
        {{"-?", "-z"}, 1, usage},
        {{"-s"}, 1, usage},
        {{"-s", "/tmp", "-u", "a"}, 1, usage},
        {{"-s", "/tmp", "-g", "a"}, 1, usage},
        {{"-s", "/tmp", "-r"}, 1, usage},
        {{"-r", "-s", "/tmp"}, 1, usage},
        {{"-u", "a", "-s", "/tmp"}, 1, usage},
        {{"-g", "a", "-r", "/tmp/saved"}, 1, usage},
        {{"-u"}, 1, "kwfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
        {{"-g"}, 1, "kwfs: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + usage},
        // A list that holds no name ends without the usage.
        {{"-g", "-"}, 1, "kwfs: 2512-849 Encountered one or more errors while processing the list of group names.\n"},
        {{"-u", "-"}, 1, "kwfs: 2512-263 Encountered one or more errors while processing the list of user names.\n"},
        {{"a"}, 1, usage},
    };
    for (const auto& c : cases) {
        CommandResult r = env.run("kwfs", c.args);
        std::string words;
        for (const std::string& a : c.args) words += a + " ";
        EXPECT_EQ(r.status, c.status) << words << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << words;
    }
    CommandResult v = env.run("kwfs", {"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.substr(0, 5), "kwfs ") << v.out;
}

// The central manager's answer to the fair-share query: the request is
// taken and the stream turned to the answer, which ends with its end
// element and record end.
Element* begin_answer(FakeDaemon& cm, KwStream& s, int* keep)
{
    *keep = 0;
    Element* e = cm.takeRequest(s);
    s.setRouteFlag(0x38000000 + 154);
    return e;
}

void end_answer(KwStream& s)
{
    Element* end = Element::allocate_int(0);
    s.route(static_cast<Element* const&>(end));
    delete end;
    s.endofrecord(TRUE);
}

// The central manager's fair-share table: one line per user and group,
// typed "user" for an entry of type 0 and "group" for any other; a name
// longer than its column widens the line. A cluster with the machine line
// has a column of its used shares there.
TEST(FairShareProgram, TheTableNamesUsersAndGroups)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    FakeDaemon cm([&](int, KwStream& s, int* keep) {
        Element* e = begin_answer(cm, s, keep);
        int entries = 2, now = 0, total = 100, interval = 5;
        Vector<string> names(0, 5);
        names.insert(string("alice"));
        names.insert(string("a_group_with_a_long_name"));
        Vector<int> types(0, 5), allocated(0, 5), used(0, 5), usedQx(0, 5);
        types.insert(0);
        types.insert(2);
        allocated.insert(10);
        allocated.insert(20);
        used.insert(1);
        used.insert(2);
        usedQx.insert(7);
        usedQx.insert(0);
        s.route(entries);
        s.route(now);
        s.route(total);
        s.route(interval);
        for (GenericVector* v : std::vector<GenericVector*>{&names, &types, &allocated, &used, &usedQx}) v->route(s);
        end_answer(s);
        return e;
    });
    ASSERT_TRUE(cm.start());
    CommandEnv env;
    env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm.port()));
    CommandResult r = env.run("kwfs", {"-u", "alice", "-g", "a_group_with_a_long_name"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(std::regex_replace(r.out, std::regex("^Current Time: [^\n]*\n"), ""),
              "FAIR_SHARE_TOTAL_SHARES = 100\n"
              "FAIR_SHARE_INTERVAL = 5 hours\n"
              "\n"
              "Name                 Type  Allocated Shares Used Shares\n"
              "-------------------- ----- ---------------- -----------\n"
              "alice                user                10           1\n"
              "a_group_with_a_long_name group               20           2\n");
    env.set("MACHINE_LINE_SUPPORT", "true");
    r = env.run("kwfs", {});
    EXPECT_EQ(std::regex_replace(r.out, std::regex("^Current Time: [^\n]*\n"), ""),
              "FAIR_SHARE_TOTAL_SHARES = 100\n"
              "FAIR_SHARE_INTERVAL = 5 hours\n"
              "\n"
              "Name                 Type  Allocated Shares Used Shares QX Used Shares\n"
              "-------------------- ----- ---------------- ----------- --------------\n"
              "alice                user                10           1              7\n"
              "a_group_with_a_long_name group               20           2              0\n");
    std::vector<FakeDaemon::Request> seen = cm.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, 154);
    QueryParms* q = dynamic_cast<QueryParms*>(seen[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_USER | QueryParms::QUERY_GROUP);
}

// A central manager that answers the listing with an error: each has its
// line and status 1; one the command does not know is a failed connection.
TEST(FairShareProgram, EachRefusalOfTheListingHasItsLine)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    int code = 0;
    FakeDaemon cm([&](int, KwStream& s, int* keep) {
        Element* e = begin_answer(cm, s, keep);
        s.route(code);
        end_answer(s);
        return e;
    });
    ASSERT_TRUE(cm.start());
    CommandEnv env;
    env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm.port()));
    const struct {
        int code;
        std::string out;
    } cases[] = {
        {-40, "kwfs: 2512-710 Support for fair share scheduling is not enabled.\n"},
        {-39, "kwfs: The scheduler in use does not support this function. This function is only available under the "
              "\"BACKFILL\" scheduler.\n"},
        {-41, "kwfs: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n"},
        {-38, "kwfs: 2512-041 Failed to connect to Vorlane.\n"},
    };
    for (const auto& c : cases) {
        code = c.code;
        CommandResult r = env.run("kwfs", {"-u", "alice"});
        EXPECT_EQ(r.status, 1) << c.code << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << c.code;
    }
}

// The orders: -r alone clears the history (no saved file in the request),
// -r with a file restores from it, -s saves into a file the library names
// inside the directory. An order carried out is reported, a refused one
// with the library's error, and for a daemon down, a file that cannot be
// read or a save that cannot be made with the central manager's log named.
class FairShareOrders : public cmdtest::CentralManagerTest {};

TEST_F(FairShareOrders, RequestAndReportOfEachOrder)
{
    const std::string checkLog = "kwfs: Check the central manager log for more information.\n";
    const struct {
        std::vector<std::string> args;
        int answer;
        int status;
        int operation;
        std::string savedir, savefile;   // savefile: its start
        std::string said;                // a line of standard output
        bool logNamed;
    } cases[] = {
        {{"-r"}, 0, 0, 0, "", "", "kwfs: request has been sent to Vorlane.\n", false},
        {{"-r", "/tmp/saved"}, 0, 0, 0, "", "/tmp/saved", "kwfs: request has been sent to Vorlane.\n", false},
        {{"-s", "/tmp/fs/"}, 0, 0, 1, "/tmp/fs/", "/tmp/fs/fair_share_data.",
         "The fair share data have been saved in the file /tmp/fs/fair_share_data.", false},
        {{"-r", "/tmp/saved"}, -42, 1, 0, "", "/tmp/saved", "The fair share request failed", true},
        {{"-s", "/tmp/fs"}, -43, 1, 1, "/tmp/fs", "/tmp/fs/fair_share_data.", "The fair share request failed", true},
        {{"-r"}, -38, 1, 0, "", "", "The fair share request failed", true},
        {{"-r"}, -40, 1, 0, "", "", "The fair share request failed", false},
        {{"-r"}, -41, 1, 0, "", "", "The fair share request failed", false},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        answer = c.answer;
        CommandResult r = env.run("kwfs", c.args);
        std::string label = ::testing::PrintToString(c.args) + " " + std::to_string(c.answer);
        EXPECT_EQ(r.status, c.status) << label << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << label << r.out;
        EXPECT_EQ(r.out.find(checkLog) != std::string::npos, c.logNamed) << label << r.out;
        if (c.status != 0) {
            EXPECT_EQ(r.out.find("request has been sent"), std::string::npos) << label << r.out;
        }
        std::vector<FakeDaemon::Request> seen = cm->requests();
        ASSERT_EQ(seen.size(), ++sent) << label;
        EXPECT_EQ(seen.back().code, 155) << label;
        KwFairShareParms* p = dynamic_cast<KwFairShareParms*>(seen.back().record);
        ASSERT_NE(p, nullptr) << label;
        EXPECT_EQ(p->operation, c.operation) << label;
        EXPECT_STREQ(p->savedir.chars(), c.savedir.c_str()) << label;
        EXPECT_EQ(std::string(p->savefile.chars()).rfind(c.savefile, 0), 0u) << label << p->savefile.chars();
        if (c.savefile.empty()) {
            EXPECT_STREQ(p->savefile.chars(), "") << label;
        }
    }
}

}  // namespace
