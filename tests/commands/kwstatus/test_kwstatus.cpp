// kwstatus run as a program against a fake central manager that answers
// the machine query with canned machines: the standard table, its order
// and widths, the machine summary, the request, the option conflicts and
// an unreachable central manager.
#include <gtest/gtest.h>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_machine.h"

namespace {

struct Canned {
    const char* name;
    int schedd;
    const char* startd;
    int running;
    double load;
    int idle;
    const char* arch;
    const char* opsys;
};

class Kwstatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) { return answer(code, s, keep); });
        ASSERT_TRUE(cm->start());
        env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    }
    void TearDown() override
    {
        for (KwMachine* m : machines) m->rel_ref(nullptr);
    }
    void add(const Canned& c)
    {
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(c.name));
        ASSERT_NE(m, nullptr);
        m->schedd_state = c.schedd;
        m->startd_state = c.startd;
        m->startd_running = c.running;
        m->load_average = c.load;
        m->keyboard_idle = c.idle;
        m->architecture = c.arch;
        m->opsys = c.opsys;
        machines.push_back(m);
    }
    Element* answer(int code, KwStream& s, int* keep)
    {
        std::vector<Element*> objs;
        if (code == 32) objs.assign(machines.begin(), machines.end());
        *keep = 0;
        return cm->replyObjects(s, 0x38000020, objs);
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> cm;
    std::vector<KwMachine*> machines;
};

TEST_F(Kwstatus, StandardTableAndSummary)
{
    add({"node3.example.org", 0, "Busy", 4, 3.5, 20, "x86_64", "Linux5"});
    add({"node1.example.org", 0, "Idle", 0, -1, 123456, "x86_64", "Linux5"});
    add({"node2.example.org", 1, "Drain", 2, 0.25, 5, "aarch64", "Linux5"});
    add({"node4.example.org", 7, "Down", 0, 0, 0, "x86_64", "Linux5"});
    add({"node5.example.org", 0, "Drain", 0, 120.5, 0, "aarch64", "Linux5"});
    CommandResult r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expect =
        "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
        "node2.example.org         Drned     0   0 Drning   2 0.25     5 aarch64   Linux5   \n"
        "node5.example.org         Avail     0   0 Drned    0 120.5    0 aarch64   Linux5   \n"
        "node1.example.org         Avail     0   0 Idle     0 0.00  9999 x86_64    Linux5   \n"
        "node3.example.org         Avail     0   0 Busy     4 3.50    20 x86_64    Linux5   \n"
        "node4.example.org         Down      0   0 Down     0 0.00     0 x86_64    Linux5   \n"
        "\n"
        "aarch64/Linux5              2 machines      0  jobs      2  running tasks\n"
        "x86_64/Linux5               3 machines      0  jobs      4  running tasks\n"
        "Total Machines              5 machines      0  jobs      6  running tasks\n"
        "\n"
        "The Central Manager is defined on localhost\n"
        "\n";
    EXPECT_EQ(r.out, expect);
    std::vector<FakeDaemon::Request> seen = cm->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 32);
    QueryParms* q = dynamic_cast<QueryParms*>(seen[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_ALL);
}

TEST_F(Kwstatus, HostListNarrowsTheQueryAndDropsTheSummary)
{
    add({"averyveryveryverylongmachinename.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    CommandResult r = env.run("kwstatus", {"-h", "localhost"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Total Machines"), std::string::npos);
    EXPECT_NE(r.out.find("\naveryveryveryverylongmach Avail"), std::string::npos) << r.out;
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests()[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_HOST);
    EXPECT_EQ(q->list(QueryParms::HOSTS).size(), 1);

    r = env.run("kwstatus", {"-W"});
    EXPECT_NE(r.out.find("\naveryveryveryverylongmachinename.example.org Avail"), std::string::npos) << r.out;
}

TEST_F(Kwstatus, NoMachinesAndNoCentralManager)
{
    CommandResult r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kwstatus: There is currently no machine status to report.\n");
    env.set("NEGOTIATOR_STREAM_PORT", "1");
    r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwstatus: 2512-301 An error occurred while receiving data from the Vorax_negotiator daemon on "
                     "host localhost.\n");
}

TEST_F(Kwstatus, OptionConflicts)
{
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    const Case cases[] = {
        {{"-l", "-f", "%n"},
         "kwstatus: 2512-039 The -f option is not compatible with any of the following options: -B, -C, -F, -M, -P, "
         "-R, -a, -b, -l, -r."},
        {{"-f", "%n", "-C"},
         "kwstatus: 2512-039 The -C option is not compatible with any of the following options: -B, -F, -M, -P, -R, "
         "-b, -f, -l."},
        {{"-M", "-R"},
         "kwstatus: 2512-039 The -R option is not compatible with any of the following options: -B, -C, -F, -M, -P, "
         "-a, -b, -f, -l, -r."},
        {{"-b", "-h", "n1"}, "kwstatus: 2512-039 The -h option is not compatible with any of the following options: -b, -B, -P."},
        {{"n1", "-q", "n2"}, "kwstatus: Usage: kwstatus"},
        {{"-k"}, "kwstatus: Usage: kwstatus"},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwstatus", c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first) << r.out;
    }
    EXPECT_TRUE(cm->requests().empty());
}

}  // namespace
