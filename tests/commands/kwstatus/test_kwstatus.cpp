// kwstatus run as a program against a fake central manager that answers
// the machine query with canned machines: the standard table, its order
// and widths, the machine summary, the request, the option conflicts and
// an unreachable central manager.
#include <gtest/gtest.h>

#include <fstream>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/qx_machine.h"

namespace {

// The values of one machine as the central manager would report them. schedd is a number that the
// table turns into a word: in the standard table below 0 shows as Avail, 1 as Drned and 7 as Down.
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

// Each test fills the members, runs the program through env and compares its output and the
// requests it sent. One fake daemon stands in for both the central manager and the job queue
// daemons and picks its answer by request code, reading the members when a request arrives, so
// changes must be made before the run they are meant for.
class Kwstatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test body, but TearDown still runs; cm is null then and
        // TearDown does not touch it.
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) { return answer(code, s, keep); });
        // The daemon has to be started before its port is asked for, since the next line hands
        // that port to the program.
        ASSERT_TRUE(cm->start());
        env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
        // The cluster is a member and not a heap object, so it holds a reference of its own that
        // the tests never give back.
        cluster.get_ref(nullptr);
        // The name turns up in the multicluster texts, and type 1 is what the summary prints as
        // the BACKFILL scheduler.
        cluster.name = "east";
        cluster.schedulerType = 1;
    }
    void TearDown() override
    {
        // Gives back the reference that each entry stands for. A test that releases an entry
        // itself has to remove it from the vector too, or it would be released twice here.
        for (KwMCluster* c : mclusters) c->rel_ref(nullptr);
        for (KwMachine* m : machines) m->rel_ref(nullptr);
    }
    // Machines are answered in the order they are added, which lets a test tell the program's own
    // sorting from the order of the answer.
    void add(const Canned& c)
    {
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(c.name));
        // A fatal assertion in a helper leaves only the helper, so a failed cast would record the
        // failure and let the calling test go on without this machine.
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
    // Runs for each request. Codes 18 and 32 are answered with a list of objects, codes 141 and
    // 150 have formats of their own, and any other code gets a list with nothing in it.
    Element* answer(int code, KwStream& s, int* keep)
    {
        std::vector<Element*> objs;
        *keep = 0;
        if (code == 18) {
            // The same object is sent again for every count, so a clusterCount of 2 gives an
            // answer with one cluster too many and 0 gives one without any.
            for (int i = 0; i < clusterCount; i++) objs.push_back(&cluster);
            // clusterEnd closes the list: 0 is the normal end, and a negative value such as -17
            // reaches the program as the daemon's refusal.
            return cm->replyObjects(s, 0x38000012, objs, clusterEnd);
        }
        if (code == 141) return answerClusterInfo(s);
        if (code == 150) return answerMachineLine(s);
        // The canned machines are sent whatever hosts the query names. Tests of the host list
        // therefore have to look at the recorded query and not at the rows.
        if (code == 32) objs.assign(machines.begin(), machines.end());
        return cm->replyObjects(s, 0x38000020, objs);
    }
    // A job queue daemon's cluster information answer: the count, then the
    // canned clusters and the version line (or the count alone).
    Element* answerClusterInfo(KwStream& s)
    {
        // The request is taken off the stream before anything is written, and is handed back to
        // the caller when the answer is complete.
        Element* e = cm->takeRequest(s);
        int n = static_cast<int>(mclusters.size());
        s.route(n);
        // The count travels in a record of its own, so the reader knows how many clusters to
        // expect before it reads the next record.
        s.endofrecord(TRUE);
        for (KwMCluster* c : mclusters) c->routeFastPath(s);
        if (n > 0) {
            string v("5.1.0  0  2026/12/01  Linux  193\n");
            s.route(v);
        }
        // Ends the second record, which is sent even when the count is 0 and nothing was put into
        // it.
        s.endofrecord(TRUE);
        return e;
    }
    // The machine-line answer: 1 and the canned machine, or 0.
    Element* answerMachineLine(KwStream& s)
    {
        Element* e = cm->takeRequest(s);
        // A null qx stands for a system that has nothing to report and sends the 0 alone.
        int one = qx ? 1 : 0;
        s.route(one);
        s.endofrecord(TRUE);
        if (qx) {
            // The flag applies to the routing of this one object and is set back to 0 before the
            // record ends.
            s.setRouteFlag(0x38000096);
            qx->routeFastPath(s);
            s.setRouteFlag(0);
            s.endofrecord(TRUE);
        }
        return e;
    }
    // The requests of one code.
    std::vector<FakeDaemon::Request> requests(int code)
    {
        std::vector<FakeDaemon::Request> r;
        for (const FakeDaemon::Request& q : cm->requests())
            if (q.code == code) r.push_back(q);
        return r;
    }
    KwCluster cluster;
    std::vector<KwMCluster*> mclusters;
    // 1 with a clusterEnd of 0 is the normal answer; the failure test changes both.
    int clusterCount = 1;
    int clusterEnd = 0;
    CommandEnv env;
    std::unique_ptr<FakeDaemon> cm;
    // Holds a reference to each machine until TearDown, so tests may change a machine through its
    // index between runs.
    std::vector<KwMachine*> machines;
    QxMachine* qx = nullptr;
};

// The rows are sorted by architecture and then by name, so node2 and node5 on aarch64 come before
// node1, node3 and node4 on x86_64, although node3 was answered first.
TEST_F(Kwstatus, StandardTableAndSummary)
{
    add({"node3.example.org", 0, "Busy", 4, 3.5, 20, "x86_64", "Linux5"});
    // An unknown load of -1 is printed as 0.00, and an idle time of 123456 is held at 9999 to fit
    // its four characters.
    add({"node1.example.org", 0, "Idle", 0, -1, 123456, "x86_64", "Linux5"});
    // The same startd state gives two words: with 2 tasks running "Drain" shows as Drning, and for
    // node5 with none as Drned.
    add({"node2.example.org", 1, "Drain", 2, 0.25, 5, "aarch64", "Linux5"});
    add({"node4.example.org", 7, "Down", 0, 0, 0, "x86_64", "Linux5"});
    // At 120.5 the load is printed with one decimal instead of two, which keeps it within five
    // characters.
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
        // The summary rows in the order the architectures were answered.
        "x86_64/Linux5               3 machines      0  jobs      4  running tasks\n"
        "aarch64/Linux5              2 machines      0  jobs      2  running tasks\n"
        "Total Machines              5 machines      0  jobs      6  running tasks\n"
        "\n"
        "The Central Manager is defined on localhost\n"
        "\n"
        "The BACKFILL scheduler is in use\n"
        "\n"
        "All machines on the machine_list are present.\n";
    EXPECT_EQ(r.out, expect);
    std::vector<FakeDaemon::Request> seen = cm->requests();
    // A plain run makes exactly two requests, so an extra or repeated query fails here before the
    // records are looked at.
    ASSERT_EQ(seen.size(), 2u);
    // The cluster first, then its machines; both ask for everything.
    EXPECT_EQ(seen[0].code, 18);
    EXPECT_EQ(seen[1].code, 32);
    for (const FakeDaemon::Request& q : seen) {
        QueryParms* p = dynamic_cast<QueryParms*>(q.record);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->queryFlags, QueryParms::QUERY_ALL);
    }

    // In a multicluster set the summary names this cluster, -X or not.
    std::string admin = env.dir + "/admin";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the program reads it.
    std::ofstream(admin) << "east: type = cluster\n    local = true\nwest: type = cluster\n";
    env.set("ADMIN_FILE", admin);
    r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string all = "All machines on the machine_list are present.\n";
    // The only change is a line put in before the closing sentence, so the expected text is cut
    // there and joined again around it.
    EXPECT_EQ(r.out, expect.substr(0, expect.size() - all.size()) + "Cluster name is east\n\n" + all);
}

TEST_F(Kwstatus, SummaryOfTheMachineList)
{
    add({"node1.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    add({"node2.example.org", 0, "Busy", 1, 0, 0, "x86_64", "Linux5"});
    // Without architecture and system the machine is counted under "Unknown Arch", a row that
    // comes first although the machine is answered last.
    add({"stray.example.org", 0, "Idle", 0, 0, 0, "", ""});
    // Of the six names two are answered, submit1 is listed as submit only, and node3 and node4 are
    // reported absent. localhost sends no machine either, yet it is not counted among the absent
    // ones.
    env.set("MACHINE_LIST", "node1.example.org node2.example.org node3.example.org node4.example.org "
                            "submit1.example.org localhost");
    env.set("SUBMIT_ONLY_MACHINES", "submit1.example.org");
    // An interval of 0 gives the line about the disabled interval; with the 60 set further down
    // that line is gone.
    env.set("NEGOTIATOR_INTERVAL", "0");
    CommandResult r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first blank line ends the table, so what follows it is the summary alone.
    std::string summary = r.out.substr(r.out.find("\n\n") + 2);
    EXPECT_EQ(summary,
              "Unknown Arch                1 machines      0  jobs      0  running tasks\n"
              "x86_64/Linux5               2 machines      0  jobs      1  running tasks\n"
              "Total Machines              3 machines      0  jobs      1  running tasks\n"
              "\n"
              "The Central Manager is defined on localhost\n"
              "\n"
              "The BACKFILL scheduler is in use\n"
              "\n"
              "Negotiator interval has been disabled.\n"
              "The following machine is marked SUBMIT_ONLY\n"
              "submit1.example.org\n"
              "\n"
              "The following 2 machines are marked absent\n"
              "node3.example.org\n"
              "node4.example.org\n"
              "\n"
              "\n"
              "The following machine is present, but not on the machine_list.\n"
              "stray.example.org\n");

    // A central manager record naming another host: that host is the one
    // serving, and the summary names both.
    env.set("CENTRAL_MANAGER_LIST", "cm1.example.org");
    // The new list names exactly the machines that are answered, so the absent, submit only and
    // stray sections all shrink to the one closing sentence.
    env.set("MACHINE_LIST", "node1.example.org node2.example.org stray.example.org");
    env.set("NEGOTIATOR_INTERVAL", "60");
    // The record names localhost while the configuration names cm1.example.org, which makes the
    // first an alternate that is serving and the second unusable.
    env.writeCmRecord("localhost\n");
    r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n\nThe Central Manager is defined on cm1.example.org, but is unusable\n"
                         "Alternate Central Manager is serving from localhost\n"
                         "\n"
                         "All machines on the machine_list are present.\n"),
              std::string::npos)
        << r.out;
    // With an alternate serving, the scheduler line is left out of the summary.
    EXPECT_EQ(r.out.find("scheduler is in use"), std::string::npos);
}

// The program needs exactly one cluster in the answer. None with an end of -17 is reported as
// missing authorization, none with a normal end as a receiving error, and two as a processing
// error; each ends with status 1.
TEST_F(Kwstatus, ClusterAnswerFailures)
{
    add({"node1.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    struct Case {
        int count, end;
        std::string out;
    };
    const Case cases[] = {
        {0, -17, "kwstatus: 2512-716 You are not authorized to issue the kwstatus command.\n"},
        {0, 0, "kwstatus: 2512-301 An error occurred while receiving data from the Vorax_negotiator daemon on host "
               "localhost.\n"},
        {2, 0, "kwstatus: 2512-300 Program encountered an error while processing data received from the central "
               "manager.\n"},
    };
    for (const Case& c : cases) {
        // The members are read when the request comes in, so setting them just before the run is
        // enough.
        clusterCount = c.count;
        clusterEnd = c.end;
        CommandResult r = env.run("kwstatus", {});
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
    // No machine query follows a failed cluster query.
    EXPECT_TRUE(requests(32).empty());
}

TEST_F(Kwstatus, HostListNarrowsTheQueryAndDropsTheSummary)
{
    // The name is longer than its column, which holds 25 characters: "averyveryveryverylongmach"
    // is what remains of it.
    add({"averyveryveryverylongmachinename.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    CommandResult r = env.run("kwstatus", {"-h", "localhost"});
    EXPECT_EQ(r.status, 0);
    // The summary speaks of the whole cluster and is dropped once a host list is given.
    EXPECT_EQ(r.out.find("Total Machines"), std::string::npos);
    EXPECT_NE(r.out.find("\naveryveryveryverylongmach Avail"), std::string::npos) << r.out;
    ASSERT_EQ(requests(32).size(), 1u);
    QueryParms* q = dynamic_cast<QueryParms*>(requests(32)[0].record);
    ASSERT_NE(q, nullptr);
    // The flag says that the query is by host and the list carries the names; a plain run asks
    // with QUERY_ALL instead.
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_HOST);
    EXPECT_EQ(q->list(QueryParms::HOSTS).size(), 1);
    // A second -h replaces the first list.
    r = env.run("kwstatus", {"-h", "nosuchhost1", "nosuchhost2", "-h", "localhost"});
    EXPECT_EQ(r.status, 0);
    // Requests from the first run are still recorded, so the second run's query is the one at
    // index 1.
    ASSERT_EQ(requests(32).size(), 2u);
    q = dynamic_cast<QueryParms*>(requests(32)[1].record);
    ASSERT_NE(q, nullptr);
    // One name is left, where adding the lists up would have given three.
    EXPECT_EQ(q->list(QueryParms::HOSTS).size(), 1);

    // Under -W the first column is not cut, so the full name stands before the next field.
    r = env.run("kwstatus", {"-W"});
    EXPECT_NE(r.out.find("\naveryveryveryverylongmachinename.example.org Avail"), std::string::npos) << r.out;
}

// An empty machine list is not an error: the message goes out and the status is 0. Only a central
// manager that does not answer gives status 1.
TEST_F(Kwstatus, NoMachinesAndNoCentralManager)
{
    CommandResult r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kwstatus: There is currently no machine status to report.\n");
    // Points the program at a port other than the fake daemon's. The message is the same as for a
    // cluster answer without a cluster.
    env.set("NEGOTIATOR_STREAM_PORT", "1");
    r = env.run("kwstatus", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwstatus: 2512-301 An error occurred while receiving data from the Vorax_negotiator daemon on "
                     "host localhost.\n");
}

TEST_F(Kwstatus, MachineLineAndFloatingResourceOptions)
{
    add({"node1.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    // All three options depend on the cluster's support for the line. Without it they print one
    // message and end with status 0, and no machine query is sent.
    for (std::vector<std::string> args : {std::vector<std::string>{"-b"}, {"-B", "all"}, {"-P", "p1", "p2"}}) {
        CommandResult r = env.run("kwstatus", args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, "kwstatus: 2512-305 Support for Hexaspan is not enabled.\n") << args[0];
    }
    EXPECT_TRUE(requests(32).empty());
    // The cluster supports the line: inactive, then active and answering.
    cluster.qx_supported = 1;
    CommandResult r = env.run("kwstatus", {"-b"});
    EXPECT_EQ(r.out, "kwstatus: 2512-306 The Hexaspan system is not active.\n");
    // The summary names the support and whether the system is active.
    r = env.run("kwstatus", {});
    EXPECT_NE(r.out.find("The BACKFILL scheduler with Hexaspan support is in use\n\nHexaspan is absent\nAll machines"),
              std::string::npos)
        << r.out;
    // Support and activity are separate settings: with support alone the system is named as
    // absent, and only now as present.
    cluster.qxActive(1);
    r = env.run("kwstatus", {});
    EXPECT_NE(r.out.find("support is in use\n\nHexaspan is present\nAll machines"), std::string::npos) << r.out;
    r = env.run("kwstatus", {"-b"});
    EXPECT_EQ(r.status, 0);
    // The system is active now, but qx is still null and the daemon answers 0, so there is a reply
    // with nothing to list.
    EXPECT_EQ(r.out, "kwstatus: There is currently no machine status to report.\n");
    QxMachine m;
    // The machine lives on the stack of the test, so it holds a reference that is never given
    // back.
    m.get_ref(nullptr);
    m.machineId = "QX1";
    // The c-nodes column is the product of the two sizes in each dimension: 2 base partitions of 8
    // make 16, so 2x2x2 is shown as 16x16x16.
    m.machineSize = Size3D(2, 2, 2);
    m.bpSize = Size3D(8, 8, 8);
    m.qxJobCount = 1;
    m.qxRunningJobCount = 1;
    qx = &m;
    r = env.run("kwstatus", {"-b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Name         Base Partitions c-nodes    InQ Run\n"
                     "QX1          2x2x2           16x16x16     1   1\n");
    // The machine is answered but has no partitions and no base partitions, so -P and -B each have
    // their own message for an empty result.
    r = env.run("kwstatus", {"-P", "p1", "p2"});
    EXPECT_EQ(r.out, "kwstatus: There is currently no partition status to report.\n");
    r = env.run("kwstatus", {"-B", "all"});
    EXPECT_EQ(r.out, "kwstatus: There is currently no base partition status to report.\n");
    struct Asked {
        int flags;
        std::vector<std::string> names;
    } asked[] = {{1, {}}, {1, {}}, {0x8000, {"p1", "p2"}}, {0x4000, {"all"}}};
    // Four queries are expected: two from -b after the system became active, then -P and -B. The
    // earlier -b runs ended before asking, and the plain runs do not send this code.
    std::vector<FakeDaemon::Request> seen = requests(150);
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); i++) {
        QueryParms* p = dynamic_cast<QueryParms*>(seen[i].record);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->queryFlags, asked[i].flags) << i;
        std::vector<std::string> names;
        // Names given with -P travel in the same list as those of -B; the flags, 0x8000 against
        // 0x4000, tell the two apart.
        SimpleVector<string>& l = p->list(QueryParms::BASE_PARTITIONS);
        for (int k = 0; k < l.size(); k++) names.push_back(l[k].chars());
        EXPECT_EQ(names, asked[i].names) << i;
    }
    // Cleared before the local machine goes out of scope, so the daemon has no pointer left to it.
    qx = nullptr;
    r = env.run("kwstatus", {"-B"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // output begins with this text. The usage text after it is not compared in full.
    EXPECT_EQ(r.out.rfind("kwstatus: 2512-848 No base partition list was specified. A base partition list is required "
                          "with the -B option.\nkwstatus: Usage: kwstatus",
                          0),
              0u)
        << r.out;
    // The -W after -P is read as an option and not as a partition name, so the list counts as
    // missing.
    r = env.run("kwstatus", {"-P", "-W"});
    EXPECT_EQ(r.out.rfind("kwstatus: 2512-848 No partition list was specified. A partition list is required with the "
                          "-P option.\n",
                          0),
              0u)
        << r.out;
    r = env.run("kwstatus", {"-F", "-h", "node1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("kwstatus: 2512-299 If -F option is specified then a host list can not be specified.\n"
                          "kwstatus: Usage: kwstatus",
                          0),
              0u)
        << r.out;
}

// The option named in the message is the later one of the pair, since each is tested against those
// read before it. "-f %n -C" therefore complains about -C, and "-l -f %n" about -f.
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
        // Only the beginning is compared, because the usage text follows the message.
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first) << r.out;
    }
    // The extended help: every option's paragraph, the categories of -f
    // with a single "%" and the closing notes.
    CommandResult h = env.run("kwstatus", {"-H"});
    EXPECT_EQ(h.status, 0);
    // Paragraphs of the options are indented by 16 characters and the details below them by 20.
    const std::string ind(16, ' '), more(20, ' ');
    for (const std::string& part :
         {"]\n\n\nOptions:\n\n" + ind + "-?  Provides a short usage message.\n\n",
          ind + "-M  Displays status of MCMs associated with the selected machines.\n" + ind + "-l  Specifies",
          ind + "-B  Displays status information for the specified base partitions in the Hexaspan system.\n\n",
          more + "of the following categories:\n\n" + more + "%n     Machine Name\n" + more + "%sca   Schedd",
          more + "%inq   Number of jobs in the queue that are\n" + more + "scheduled from this machine\n",
          more + "%cm    CustomMetric\n\n" + more + "%X     ClusterName\n\n" + ind + "-r category_list\n\n",
          ind + "NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n"})
        EXPECT_NE(h.out.find(part), std::string::npos) << part << h.out;
    // Refused options and the help are dealt with before any contact, so the daemon must not have
    // seen a single request.
    EXPECT_TRUE(cm->requests().empty());
}

}  // namespace

namespace {

// -f names the columns and their order; -r writes the same fields with
// "!" between them; a category twice or unknown is refused.
TEST_F(Kwstatus, ChosenColumnsAndRawLines)
{
    // node2 is added first and still printed second, which shows that these listings are sorted by
    // name too.
    add({"node2.example.org", 0, "Drain", 2, 0.25, 5, "x86_64", "Linux5"});
    add({"node1.example.org", 0, "Idle", 0, 1234.5, 0, "x86_64", "Linux5"});
    // The daemon answers both machines although one host was asked for, so both rows appear; this
    // run is about the columns.
    CommandResult r = env.run("kwstatus", {"-f", "%n", "%sts", "%r", "-h", "node1.example.org"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Name                      Startd   Run    \n"
              "node1.example.org         Idle     0      \n"
              "node2.example.org         Drning   2      \n");
    r = env.run("kwstatus", {"-r", "%n", "%sts", "%l"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Raw lines are not fitted to a width: the state is written out as Draining where -f prints
    // Drning. The load keeps three significant digits, so 1234.5 becomes 1.23e+03.
    EXPECT_EQ(r.out, "node1.example.org!Idle!1.23e+03\nnode2.example.org!Draining!0.25\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-f", "%n", "%n"}, "kwstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"},
        {{"-r", "%N"}, "kwstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-f", "n"}, "kwstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-f", "-W"}, "kwstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        r = env.run("kwstatus", c.args);
        EXPECT_EQ(r.status, 1);
        // The message must come first and the usage text right after it, whatever the kind of bad
        // category: repeated, in the wrong case, without its "%" or another option in its place.
        EXPECT_EQ(r.out.rfind(std::string(c.message) + "kwstatus: Usage: kwstatus", 0), 0u) << r.out;
    }
}

// -l: one block per machine behind the separator line, the class lists
// from the machine's run classes; a machine that came without its
// configuration shows empty texts and 0.
TEST_F(Kwstatus, LongListing)
{
    add({"node1.example.org", 0, "Busy", 1, 0.5, 3, "x86_64", "Linux5"});
    add({"node2.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    // The policy allows 2 starters and its class 4 slots with 1 in use, which gives batch(2) as
    // configured and batch(1) as available. Only the first machine gets it; the second stays
    // without configuration.
    KwRunpolicy* p = new KwRunpolicy();
    p->get_ref(nullptr);
    p->max_starters = 2;
    KwRunclass* c = new KwRunclass();
    c->name = "batch";
    c->maxStarters = 4;
    c->startersUsed = 1;
    c->stepIds.insert(string("node1.example.org.5.0"));
    p->append_runclass(c);
    machines[0]->currentRunpolicy = p;
    machines[0]->startd_runs_here = 1;
    machines[0]->smt_state = 1;
    CommandResult r = env.run("kwstatus", {"-l"});
    // Detached and released right after the run and before the assertions: a failed ASSERT returns
    // from the test at once, and TearDown must not find a machine that still points to the policy.
    machines[0]->currentRunpolicy = nullptr;
    p->rel_ref(nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string sep(79, '=');
    size_t second = r.out.find(sep + "\nName                = node2.example.org\n");
    ASSERT_EQ(r.out.rfind(sep + "\nName                = node1.example.org\n", 0), 0u) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    // Split at the second block, so that a line of one machine cannot satisfy a check meant for
    // the other, such as the two values of Max_Starters.
    std::string one = r.out.substr(0, second), two = r.out.substr(second);
    for (const char* l : {"ConfiguredClasses   = batch(2) \n", "AvailableClasses    = batch(1) \n",
                          "Max_Starters        = 2\n", "State               = Busy\n", "SMT                 = Enabled\n",
                          "Running Steps       = node1.example.org.5.0\n", "LoadAvg             = 0.500000\n"})
        EXPECT_NE(one.find(l), std::string::npos) << l << "\n" << one;
    for (const char* l : {"ConfiguredClasses   = \n", "Max_Starters        = 0\n", "START               = \n",
                          "Machine Mode        = \n", "Running Steps       = \n"})
        EXPECT_NE(two.find(l), std::string::npos) << l << "\n" << two;
    // Only the label is looked for and no value is compared.
    EXPECT_NE(two.find("TimeStamp           = "), std::string::npos);
}

// -R: the table with the "*" footnote, or without any consumable resource
// the message; -F: the cluster's floating resources with their totals and
// available amounts, or the message; -C outside a multicluster set.
TEST_F(Kwstatus, ResourceFloatingAndClusterListings)
{
    add({"node1.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    CommandResult r = env.run("kwstatus", {"-R"});
    EXPECT_EQ(r.out, "kwstatus: No machine in the list of specified machine(s) is configured to use consumable "
                     "resources.\n");
    // One machine with a resource is enough for the table; without any the run above printed just
    // the message.
    machines[0]->addResource(new KwResource(string("ConsumableMemory"), 2048));
    add({"node2.example.org", 0, "Down", 0, 0, 0, "x86_64", "Linux5"});
    machines[1]->addResource(new KwResource(string("ConsumableMemory"), 1024));
    r = env.run("kwstatus", {"-R"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Machine                        Consumable Resource(Available, Total)            \n"
              "------------------------------ -------------------------------------------------\n"
              "node1.example.org              ConsumableMemory*(2048,2048)                     \n"
              "node2.example.org#             ConsumableMemory*(1024,1024)                     \n"
              "\n"
              "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
              "Vorax_startd daemons of machines with \"#\" appended to their names are down.\n");
    // A total the execution daemon's report set is marked "+"; a scheduled
    // resource has no "*".
    cluster.scheduleByResources.insert(string("consumablememory"));
    // The "+" and its footnote come from this flag. The name is now scheduled, in lower case and
    // still matched, so the "*" and its footnote are gone from both rows.
    machines[1]->findResource("ConsumableMemory")->flags |= KwResource::FLAG_ADJUSTED;
    r = env.run("kwstatus", {"-R"});
    EXPECT_EQ(r.out,
              "Machine                        Consumable Resource(Available, Total)            \n"
              "------------------------------ -------------------------------------------------\n"
              "node1.example.org              ConsumableMemory(2048,2048)                      \n"
              "node2.example.org#             ConsumableMemory+(1024,1024)                     \n"
              "\n"
              "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"
              "Vorax_startd daemons of machines with \"#\" appended to their names are down.\n");
    // Emptied again so that the -F runs start without scheduled names.
    cluster.scheduleByResources.clear();

    r = env.run("kwstatus", {"-F"});
    EXPECT_EQ(r.out, "kwstatus: No floating consumable resource is defined in this Vorlane cluster.\n");
    cluster.scheduleByResources.insert(string("licenses"));
    // Names, totals and available amounts are three parallel lists: entry i of each describes one
    // resource, so an insertion has to go into all three.
    cluster.floatingNames.insert(string("licenses"));
    cluster.floatingTotals.insert(8);
    cluster.floatingAvailable.insert(8);
    // At 35 characters and outside the scheduled list the name is cut to 28 and given "-*". It is
    // inserted after "licenses" but listed before it, in name order.
    cluster.floatingNames.insert(string("floating_resource_of_35_characters_"));
    cluster.floatingTotals.insert(3);
    cluster.floatingAvailable.insert(3);
    r = env.run("kwstatus", {"-F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Floating Resource              Available     Total        \n"
              "------------------------------ ------------- -------------\n"
              "floating_resource_of_35_char-* 3             3            \n"
              "licenses                       8             8            \n"
              "\n"
              "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    // A resource that cannot be read (a name without amounts, an empty
    // name) ends the listing with 2512-300 and status 1.
    const std::string unreadable =
        "kwstatus: 2512-300 Program encountered an error while processing data received from the central manager.\n";
    // Leaves three names against two totals and two available amounts, so the third resource
    // cannot be put together. Nothing is printed for the two complete ones either.
    cluster.floatingNames.insert(string("tape_drives"));
    r = env.run("kwstatus", {"-F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, unreadable);
    // The missing amounts are filled in below, so the empty name is the only thing still wrong
    // with the third entry.
    cluster.floatingNames[2] = string("");
    cluster.floatingTotals.insert(1);
    cluster.floatingAvailable.insert(1);
    r = env.run("kwstatus", {"-F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, unreadable);

    r = env.run("kwstatus", {"-C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kwstatus: No multicluster environment found.\n");
    // -C overrides the display mode given with it.
    for (const char* other : {"-a", "-r"}) {
        std::vector<std::string> args = {other};
        // The letter after the dash decides: -r needs at least one category behind it, while -a
        // takes none.
        if (other[1] == 'r') args.push_back("%n");
        args.push_back("-C");
        r = env.run("kwstatus", args);
        EXPECT_EQ(r.status, 0) << other << r.err;
        EXPECT_EQ(r.out, "kwstatus: No multicluster environment found.\n") << other;
    }
}

// -C in a multicluster set: each job queue daemon of the host list is
// asked (the second too, though the first answered) and its clusters are
// listed with the lines their fields carry, the daemon's own cluster
// marked local; a daemon that knows no multicluster says so, and one that
// cannot be reached is reported and sets the exit code.
TEST_F(Kwstatus, ClusterInformationFromTheJobQueueDaemons)
{
    // The job queue daemon's port is set to that of the same fake daemon, which tells the requests
    // apart by code: 18 for the cluster, 141 for this information.
    env.set("SCHEDD_STREAM_PORT", std::to_string(cm->port()));
    // Marks the cluster as part of a multicluster set; without it -C ends with the message that
    // there is none, as in the test before.
    cluster.multiclusterIndicator = 1;
    add({"node1.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    KwMCluster* east = new KwMCluster();
    // The reference belongs to the entry in mclusters and is given back either below or in
    // TearDown.
    east->get_ref(nullptr);
    east->name = "east";
    east->inbound_hosts.insert(string("gw1.east"));
    east->inbound_hosts.insert(string("gw2.east"));
    east->outbound_hosts.insert(string("gw1.east"));
    // This flag is what the listing prints as main_scale_across_cluster; west does not have it and
    // shows False.
    east->setFlags(KwMCluster::SCALE_ACROSS_MAIN);
    east->inbound_schedd_port = 9705;
    east->secure_schedd_port = 9707;
    east->include_users.insert(string("alice"));
    east->include_users.insert(string("carol"));
    east->exclude_classes.insert(string("secret"));
    KwMCluster* west = new KwMCluster();
    west->get_ref(nullptr);
    // Only the name is set, so west shows what an untouched record holds: ports 9605 and 9607,
    // empty lists and False.
    west->name = "west";
    mclusters = {east, west};
    // Every field the stanzas give reaches the listing: the ports and the
    // admission lists too.
    const std::string definitions = "east: type = cluster\n"
                                    "\tLocal = True\n"
                                    "\tinbound_schedd_port = 9705\n"
                                    "\tsecure_schedd_port = 9707\n"
                                    "\tinbound_hosts = gw1.east gw2.east\n"
                                    "\toutbound_hosts = gw1.east\n"
                                    "\tinclude_users = alice carol\n"
                                    "\texclude_users = \n"
                                    "\tinclude_groups = \n"
                                    "\texclude_groups = \n"
                                    "\tinclude_classes = \n"
                                    "\texclude_classes = secret\n"
                                    "\tmain_scale_across_cluster  = True\n"
                                    "\n"
                                    "west: type = cluster\n"
                                    "\tLocal = False\n"
                                    "\tinbound_schedd_port = 9605\n"
                                    "\tsecure_schedd_port = 9607\n"
                                    "\tinbound_hosts = \n"
                                    "\toutbound_hosts = \n"
                                    "\tinclude_users = \n"
                                    "\texclude_users = \n"
                                    "\tinclude_groups = \n"
                                    "\texclude_groups = \n"
                                    "\tinclude_classes = \n"
                                    "\texclude_classes = \n"
                                    "\tmain_scale_across_cluster  = False\n"
                                    "\n";
    // The same host given twice is asked twice, so the header and the definitions come out once
    // for each mention.
    CommandResult r = env.run("kwstatus", {"-C", "localhost", "localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string sending = "kwstatus: Sending request to Schedd \"localhost\" in cluster \"east\"\n\n";
    EXPECT_EQ(r.out, sending + definitions + sending + definitions);
    std::vector<FakeDaemon::Request> asked = requests(141);
    ASSERT_EQ(asked.size(), 2u);
    QueryParms* q = dynamic_cast<QueryParms*>(asked[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_ALL);

    // A daemon outside any multicluster answers a count of 0.
    for (KwMCluster* c : mclusters) c->rel_ref(nullptr);
    // The references are gone, so the entries must go too: the next answer takes its count from
    // this vector, and TearDown releases whatever is left in it.
    mclusters.clear();
    r = env.run("kwstatus", {"-C", "localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sending + "kwstatus: No multicluster environment found.\n");

    // No job queue daemon at the port.
    env.set("SCHEDD_STREAM_PORT", "1");
    r = env.run("kwstatus", {"-C", "localhost"});
    EXPECT_EQ(r.status, 1);
    // The line about sending the request is printed before the connection is tried, so it stands
    // ahead of the error as well.
    EXPECT_EQ(r.out, sending + "kwstatus: 2512-302 Unable to retrieve multicluster information from Schedd "
                               "\"localhost\" in cluster \"east\".\n");
}

// The machine's topology and adapters as the listings show them: -M the
// MCMs under the machine's name (a machine without MCM affinity has none),
// -l the same MCMs on one line, the large pages in the layer's byte form
// and the fabric connectivity from the switch adapters' interface states
// (two adapters of one network give one entry, connected when either is
// up); -a the adapters, an aggregate adapter with its members.
TEST_F(Kwstatus, TopologyAndAdaptersOfAMachine)
{
    add({"node1.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    add({"node2.example.org", 0, "Idle", 0, 0, 0, "x86_64", "Linux5"});
    KwMachine* m = machines[0];
    // 0 is the value for MCM affinity and 3 the one for none, so -M must list the first machine
    // and leave out the second.
    m->rset_support_type = 0;
    machines[1]->rset_support_type = 3;
    // The loop below adds its entries through mcmMgr(), so the managers have to be created first.
    m->createTopologyManagers();
    for (int id : {0, 1}) {
        KwMcm* mcm = new KwMcm(id, m);
        mcm->get_ref(nullptr);
        mcm->setPhysicalId(id);
        BitArray cpus(4);
        // Each MCM takes two neighbouring processors: id 0 sets bits 0 and 1, id 1 sets bits 2 and
        // 3. They are shown as the ranges 0-1 and 2-3.
        cpus.set(2 * id);
        cpus.set(2 * id + 1);
        mcm->cpus(cpus);
        m->mcmMgr()->mcms().insert_last(mcm);
    }
    // The size is in bytes, so 16 << 20 prints as 16 mb, and with a count of 4 the memory line
    // shows 64 mb.
    m->large_page_size = 16LL << 20;
    m->large_page_count = 4;
    // A negative count of free pages must not give a negative amount; the listing shows 0 b.
    m->large_page_free = -1;
    // Makes a switch adapter whose interface is named like the adapter itself; only the network
    // and the state differ in a way the listings can show.
    auto adapter = [](const char* name, unsigned long long net, int up) {
        KwSwitchAdapter* a = new KwSwitchAdapter();
        a->name = name;
        a->network_type = "ethernet";
        a->interfaceName = name;
        a->interfaceAddress = "10.0.0.1";
        a->networkId = net;
        a->opState = up;
        return a;
    };
    // Network 7 has one adapter down and one up and comes out as 7:1; network 9 has a single one
    // that is down and gives 9:0.
    m->addAdapter(adapter("ib0", 7, 0));
    m->addAdapter(adapter("ib1", 7, 1));
    m->addAdapter(adapter("ib2", 9, 0));

    // -M after -R passes both tests, and the later listing is shown.
    for (std::vector<std::string> args : {std::vector<std::string>{"-M"}, {"-R", "-M"}}) {
    CommandResult r = env.run("kwstatus", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Machine               MCM details \n"
                     "--------------------- -------------------------------------------------\n"
                     "node1.example.org\n"
                     "             MCM0:\n"
                     "                 Physical Id: 0\n"
                     "                 Cpus: 0-1\n"
                     "             MCM1:\n"
                     "                 Physical Id: 1\n"
                     "                 Cpus: 2-3\n"
                     "\n") << args.size();
    }

    // A host name without -h works as the host list, and the listing is then searched for single
    // lines, not compared as a whole.
    CommandResult r = env.run("kwstatus", {"-l", "node1.example.org"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* want : {"LargePageSize       = 16 mb\n", "LargePageMemory     = 64 mb\n",
                             "FreeLargePageMemory = 0 b\n", "FabricConnectivity  = 7:1,9:0\n",
                             "Mcms                = MCM0:  Physical Id: 0  Cpus: 0-1 MCM1:  Physical Id: 1  Cpus: 2-3 \n"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;

    KwAdapterManager* agg = new KwAdapterManager();
    // The aggregate is given no interface name or address, so its line ends in two empty fields,
    // and its member follows on a line of its own.
    agg->name = "bond0";
    agg->network_type = "aggregate";
    agg->addMember(adapter("ib3", 11, 1));
    machines[1]->addAdapter(agg);
    r = env.run("kwstatus", {"-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string rule = "===============================================================================\n";
    EXPECT_EQ(r.out, rule + "node1.example.org\n"
                            "ib0(ethernet,ib0,10.0.0.1)\n"
                            "ib1(ethernet,ib1,10.0.0.1)\n"
                            "ib2(ethernet,ib2,10.0.0.1)\n" +
                         rule + "node2.example.org\n"
                                "bond0(aggregate,,)\n"
                                "ib3(ethernet,ib3,10.0.0.1)\n");
}

}  // namespace
