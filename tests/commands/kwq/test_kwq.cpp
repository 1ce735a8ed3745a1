// kwq run as a program against a fake central manager that answers the
// job query with canned jobs: the standard listing (columns, order,
// identifier shortening, -W), the summary line, the request sent, the
// option conflicts in both orders, and an unreachable central manager.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "canned_jobs.h"
#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/log/kw_error.h"
#include "kwapi/client/api_process.h"
#include "kwapi/jcf/jcf_parse.h"
#include "munge_fixture.h"
#include "records/command/query_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"

namespace {

using Canned = CannedJob;

// Runs kwq as a command against a fake daemon and checks its exit status, its printed text and the
// requests it sent. A test builds jobs with make, alters their records in place, then calls
// env.run; the daemon's callback answers from the same jobs vector, so changes must be made before
// the run that should show them. One fake plays the central manager, the job queue daemon and the
// execution daemon, with asSchedd and wlmCode choosing its reply. TearDown drops one reference for
// each job still in the vector.
class Kwq : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here still runs TearDown, with cm null and jobs empty, so TearDown must not rely
        // on cm.
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) { return answer(code, s, keep); });
        ASSERT_TRUE(cm->start());
        // The port is known once the daemon has started, so the setting has to follow start().
        env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    }
    void TearDown() override
    {
        // Releases the one reference held for each recorded job. A test that releases a job itself
        // has to take it out of the vector as well, or it would be released twice.
        for (Job* j : jobs) j->rel_ref(nullptr);
    }
    Job* make(const Canned& c, const std::string& host = "node1.example.org")
    {
        Job* j = make_canned_job(c, env.dir, host);
        // A failed build is returned but not recorded, so neither the replies nor TearDown meet a
        // null job.
        if (j) jobs.push_back(j);
        return j;
    }
    // The steps of a job, in order.
    static std::vector<Step*> steps_of(Job* j)
    {
        std::vector<Step*> steps;
        // A null cursor starts the walk at the first step, and getNextJobStep moves on from where
        // it stands. The pointers returned belong to the job and are good only while it lives.
        UiLink<JobStep>* cur = nullptr;
        for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur)) steps.push_back(s);
        return steps;
    }
    Element* answer(int code, KwStream& s, int* keep)
    {
        std::vector<Element*> objs;
        // Only these two requests carry jobs; other codes start with an empty list. The pointers
        // are to the live records, not copies, so a second run in the same test sees what was
        // changed after the first.
        if (code == 31 || code == 147) objs.assign(jobs.begin(), jobs.end());
        *keep = 0;
        // The central manager says which job queue daemon holds each job
        // (147); the job query after it is the job queue daemon's.
        if (code == 147) {
            // The switch stays on after this reply, so the request that follows is answered in the
            // job queue daemon's name. It goes back to false only when a test clears it.
            asSchedd = true;
            return cm->replyObjects(s, 0x31000093, objs);
        }
        // Tested before the code 97 branch: once the switch is on, each request other than 147
        // gets this reply, whatever its code.
        if (asSchedd) return cm->replyObjects(s, 0x2100001f, objs, 9);
        // The execution daemon's workload statistics: its code alone.
        if (code == 97) return cm->replyObjects(s, 0x4100001f, {}, wlmCode);
        return cm->replyObjects(s, 0x3100001f, objs);
    }
    bool asSchedd = false;
    // Sent as the reply's code with no objects. With 3, kwq says that consumable resources are not
    // being enforced; with 2, that the step is not running.
    int wlmCode = 3;
    // The lines of the output with the dates masked.
    static std::string masked(const std::string& out)
    {
        // The mask has the same 11 characters as the date and time it replaces, so the columns
        // after it keep their positions and whole lines can be compared. The month may begin with
        // a blank and the day may end with one.
        return std::regex_replace(out, std::regex("[ 1][0-9]/[0-9][0-9 ] [0-9][0-9]:[0-9][0-9]"), "MM/DD hh:mm");
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> cm;
    std::vector<Job*> jobs;
};

// Five jobs with six steps cover four counted groups and a final state. Both idle jobs have the
// same fifth value, 5, so their age decides: job 4 (400) is listed before job 2 (300), against the
// order in which they were made.
TEST_F(Kwq, StandardListingOrderAndSummary)
{
    make({"alice", "small", 1, {8}, 0, 500});       // Completed: last, not counted
    make({"bob", "large", 2, {0}, 5, 300});         // Idle
    make({"carol", "small", 3, {3}, 0, 100});       // Running
    make({"alice", "small", 4, {0}, 5, 400});       // Idle, older than job 2
    make({"dave", "medium", 5, {17, 1}, 0, 200});   // Hold, Pending
    CommandResult r = env.run("kwq", {});
    EXPECT_EQ(r.status, 0) << r.err;
    // Steps are sorted one by one, not by job: 5.1 is pending and comes second, while its sibling
    // 5.0 is held and comes after the idle ones. The summary counts 2 waiting, 1 pending, 1
    // running and 1 held, which makes 5 for six lines because the completed step is left out.
    std::string expect =
        "Id                       Owner      Submitted   ST PRI Class        Running On \n"
        "------------------------ ---------- ----------- -- --- ------------ -----------\n"
        "node1.3.0                carol      MM/DD hh:mm R  50  small                   \n"
        "node1.5.1                dave       MM/DD hh:mm P  50  medium                  \n"
        "node1.4.0                alice      MM/DD hh:mm I  50  small                   \n"
        "node1.2.0                bob        MM/DD hh:mm I  50  large                   \n"
        "node1.5.0                dave       MM/DD hh:mm H  50  medium                  \n"
        "node1.1.0                alice      MM/DD hh:mm C  50  small                   \n"
        "\n"
        "5 job step(s) in queue, 2 waiting, 1 pending, 1 running, 1 held, 0 preempted\n";
    EXPECT_EQ(masked(r.out), expect);
    // The same output on every run.
    EXPECT_EQ(env.run("kwq", {}).out, r.out);

    // Two runs have been made by now; the first request is the one examined.
    std::vector<FakeDaemon::Request> seen = cm->requests();
    ASSERT_FALSE(seen.empty());
    QueryParms* q = dynamic_cast<QueryParms*>(seen[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(seen[0].code, 31);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_ALL);
    // The standard table asks for a limited set of 32 fields. The long and raw listings send an
    // empty set, which stands for the whole step, so a column added to the table may change this
    // number.
    EXPECT_EQ(q->specificationVector().size(), 32);
    EXPECT_STREQ(q->requester.chars(), "");
}

// Each state code counts in one group of the summary, or in none: the
// pending-end and final states are listed but not counted.
TEST_F(Kwq, EveryStateCountsInItsGroupOfTheSummary)
{
    struct Row {
        int state;
        unsigned int stepFlags;
        const char* summary;
    };
    // A hold flag moves states 0 and 15 from waiting to held. States 1, 2, 21 and 22 count as
    // pending, so a starting step is not yet running here; 17, 18 and 19 count as held without any
    // flag. States 4 and 16 are in no group, and the total is 0 as well.
    const Row rows[] = {
        {0, 0, "1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"},
        {15, 0, "1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"},
        {0, Step::USER_HOLD, "1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
        {0, Step::SYSTEM_HOLD, "1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
        {15, Step::USER_HOLD, "1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
        {1, 0, "1 job step(s) in queue, 0 waiting, 1 pending, 0 running, 0 held, 0 preempted\n"},
        {2, 0, "1 job step(s) in queue, 0 waiting, 1 pending, 0 running, 0 held, 0 preempted\n"},
        {21, 0, "1 job step(s) in queue, 0 waiting, 1 pending, 0 running, 0 held, 0 preempted\n"},
        {22, 0, "1 job step(s) in queue, 0 waiting, 1 pending, 0 running, 0 held, 0 preempted\n"},
        {3, 0, "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"},
        {17, 0, "1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
        {18, 0, "1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
        {19, 0, "1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"},
        {20, 0, "1 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 1 preempted\n"},
        {4, 0, "0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"},
        {16, 0, "0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"},
    };
    for (const Row& row : rows) {
        // The previous row's job is released and the vector emptied, so the fake answers with a
        // single job and TearDown does not release the old ones again.
        for (Job* j : jobs) j->rel_ref(nullptr);
        jobs.clear();
        Job* j = make({"alice", "small", 1, {row.state}, 0, 100});
        ASSERT_NE(j, nullptr);
        UiLink<JobStep>* sc = nullptr;
        Step* s = dynamic_cast<Step*>(j->stepList.steps.next(sc));
        ASSERT_NE(s, nullptr);
        // Or-ed in, so that flags the canned job already carries are kept.
        s->stepFlags |= row.stepFlags;
        CommandResult r = env.run("kwq", {});
        EXPECT_EQ(r.status, 0) << r.err;
        // The last blank line stands between the table and the summary. Skipping its two newlines
        // and taking the rest of the output means that anything printed after the summary would
        // fail the comparison too.
        std::string::size_type at = r.out.rfind("\n\n");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at + 2), row.summary) << "state " << row.state << " flags " << row.stepFlags;
    }
}

// The same job is listed twice, first in fixed columns and then with "-W", to show what is cut and
// what grows.
TEST_F(Kwq, UserSelectionSaysInQueryAndWidthsGrow)
{
    make({"averyveryverylongowner", "aclassnamethatislong", 7, {0}, 0, 10},
         "averyveryverylonghostnamebeyondwidth.example.org");
    CommandResult r = env.run("kwq", {"-u", "averyveryverylongowner"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The identifier is cut to 24 characters: 19 of the host, a "-" that marks the cut, and
    // ".7.0". The owner is cut to 10 with no mark.
    EXPECT_NE(r.out.find("averyveryverylongho-.7.0 averyveryv "), std::string::npos) << masked(r.out);
    // A selection by user changes the wording from "in queue" to "in query".
    EXPECT_NE(r.out.find("1 job step(s) in query, 1 waiting"), std::string::npos);
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests()[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_USER);
    EXPECT_STREQ(q->list(QueryParms::USERS)[0].chars(), "averyveryverylongowner");

    r = env.run("kwq", {"-W"});
    std::string m = masked(r.out);
    // Nothing is cut now: the host without its domain has 36 characters, so the identifier takes
    // 40, and the owner column grows to 22.
    EXPECT_NE(m.find("averyveryverylonghostnamebeyondwidth.7.0 averyveryverylongowner MM/DD hh:mm I  50  "
                     "aclassnamethatislong"),
              std::string::npos)
        << m;
    // The heading must widen with the lines: "Owner" starts at column 41, after the 40 of the
    // identifier and one blank.
    EXPECT_EQ(m.find("Id                                       Owner                  Submitted"), 0u) << m;
}

// The host list is normalized by the command before it is sent, so the daemon receives lower case
// whatever the user typed. No jobs are made, and an empty answer still ends with status 0.
TEST_F(Kwq, HostListTravelsInCanonicalForm)
{
    CommandResult r = env.run("kwq", {"-h", "NODE1.Example.ORG"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(cm->requests().size(), 1u);
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests()[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_HOST);
    ASSERT_EQ(q->list(QueryParms::HOSTS).size(), 1);
    // The first comparison ties the command to the shared host name routine. The literal after it
    // would still catch a fault that both have in common.
    EXPECT_STREQ(q->list(QueryParms::HOSTS)[0].chars(), adjustHostName("NODE1.Example.ORG").c_str());
    EXPECT_STREQ(q->list(QueryParms::HOSTS)[0].chars(), "node1.example.org");
}

// The number of parts decides the list: "node1.4" is sent as a job and "node2.7.3" as a step, and
// one request carries both, with both flags set.
TEST_F(Kwq, JobListSendsJobAndStepTexts)
{
    CommandResult r = env.run("kwq", {"node1.4", "node2.7.3"});
    EXPECT_EQ(r.status, 0);
    // An answer without jobs prints this one line instead of a heading and a summary, and it is
    // not an error.
    EXPECT_EQ(r.out, "kwq: There is currently no job status to report.\n");
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests()[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID);
    EXPECT_STREQ(q->list(QueryParms::JOBS)[0].chars(), "node1.4");
    EXPECT_STREQ(q->list(QueryParms::STEPS)[0].chars(), "node2.7.3");
}

// Three runs show which source names the central manager. The error text contains the host that
// was asked, which makes the choice visible even when the connection fails.
TEST_F(Kwq, UnreachableCentralManagerAndTheRecordFile)
{
    env.set("CENTRAL_MANAGER_LIST", "localhost");
    // Replaces the fake's port from SetUp, so the connection to localhost fails although the fake
    // is running.
    env.set("NEGOTIATOR_STREAM_PORT", "1");
    CommandResult r = env.run("kwq", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwq: 2512-301 An error occurred while receiving data from the Vorax_negotiator daemon on "
                     "host localhost.\n");
    // The record names the host asked, white space stripped.
    env.writeCmRecord("cm-elsewhere.invalid\n");
    // CENTRAL_MANAGER_LIST still says localhost, so the other name in the message proves that the
    // record file wins over it. The message is compared whole, so a newline kept from the record
    // would break it.
    r = env.run("kwq", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwq: 2512-301 An error occurred while receiving data from the Vorax_negotiator daemon on "
                     "host cm-elsewhere.invalid.\n");
    // And a record naming the fake makes it the one asked.
    env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    // The roles are swapped: the list now names a host that cannot be reached, and the run
    // succeeds only if the record is used.
    env.set("CENTRAL_MANAGER_LIST", "cm-elsewhere.invalid");
    env.writeCmRecord("  localhost \n");
    r = env.run("kwq", {});
    EXPECT_EQ(r.status, 0) << r.out;
    // The two failed runs never reached the fake, so this is its first request.
    EXPECT_EQ(cm->requests().size(), 1u);
}

// Conflicts are found while the options are read from left to right, so the same pair can give
// different texts in its two orders. Other checks, such as "-d" without "-x", depend on what is
// absent.
TEST_F(Kwq, OptionConflictsInBothOrders)
{
    // The first letter is the option that was just read and the second the one it conflicts with:
    // "-l -f" names f and then l, "-f -l" the reverse.
    auto c038 = [&](char a, char b) {
        char buf[200];
        std::snprintf(buf, sizeof(buf), "kwq: 2512-038 The -%c option and the -%c option are not compatible.", a, b);
        return std::string(buf);
    };
    struct Case {
        std::vector<std::string> args;
        // Just the start of the expected output; a few cases give only the fixed part of a longer
        // message.
        std::string first;
        int status;
    };
    // Some pairs have a message of their own in one order and the general one in the other: "-s
    // -x" gives 2512-267, while "-x -s" gives 2512-038. With "-l -x -d" the "-d" check speaks, but
    // in "-x -d -l" it is "-l" that finds the conflict. "-X all" is the one case that ends with
    // status 0.
    std::vector<Case> cases = {
        {{"-l", "-f", "%id"}, c038('f', 'l'), 1},
        {{"-f", "%id", "-l"}, c038('l', 'f'), 1},
        {{"-l", "-w"}, c038('w', 'l'), 1},
        {{"-w", "-l"}, c038('l', 'w'), 1},
        {{"-s", "-b"}, c038('b', 's'), 1},
        {{"-b", "-s"}, c038('s', 'b'), 1},
        {{"-h", "n1", "-p"}, c038('p', 'h'), 1},
        {{"-f", "%id", "-b"}, c038('b', 'f'), 1},
        {{"-b", "-R", "node1.7.r"}, c038('R', 'b'), 1},
        {{"-x", "-w"}, c038('w', 'x'), 1},
        {{"-w", "-x"}, c038('x', 'w'), 1},
        {{"-s", "-p"}, c038('p', 's'), 1},
        {{"-p", "-s"}, c038('s', 'p'), 1},
        {{"-R"}, "kwq: 2512-249 No reservation list was specified. A reservation list is required with the -R option.", 1},
        {{"-c"}, "kwq: 2512-265 No class list was specified. A class list is required with the -c option.", 1},
        {{"-s", "-x"}, "kwq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.", 1},
        {{"-x", "-s"}, c038('s', 'x'), 1},
        {{"-s", "-c", "small"}, "kwq: 2512-264 The -c option and the -s option are incompatible.", 1},
        {{"-c", "small", "-s"}, c038('s', 'c'), 1},
        {{"-s", "-u", "alice"}, "kwq: 2512-253 The -u option and the -s option are incompatible.", 1},
        {{"-u", "alice", "-s"}, c038('s', 'u'), 1},
        {{"-p", "-u", "alice"}, "kwq: 2512-285 The -u option and the -p option are incompatible.", 1},
        {{"-p", "-c", "small"}, "kwq: 2512-286 The -c option and the -p option are incompatible.", 1},
        {{"-u", "alice", "-j", "node1.4"},
         "kwq: 2512-274 A job list can not be specified when a user list has also been specified.", 1},
        {{"node1.4", "-u", "alice"},
         "kwq: 2512-261 The -u option can not be used when a job list has already been specified.", 1},
        {{"-c", "small", "-j", "node1.4"},
         "kwq: 2512-254 The -c option can not be used when a job list is also specified.", 1},
        {{"node1.4", "-c", "small"},
         "kwq: 2512-254 The -c option can not be used when a job list is also specified.", 1},
        {{"-j", "node1.4", "-j", "node1.5"}, "kwq: 2512-273 A job list can be specified only once.", 1},
        {{"-x", "-d", "-l"}, c038('l', 'd'), 1},
        {{"-l", "-x", "-d"},
         "kwq: 2512-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, "
         "-w, -r, -p, -R or -b.",
         1},
        {{"-d"}, "kwq: 2512-416 The -d option must be specified with the -x option.", 1},
        {{"-s"}, "kwq: 2512-255 A job list must be specified if the -s option is used.", 1},
        {{"-p"}, "kwq: 2512-287 A job list must be specified if the -p option is used.", 1},
        {{"-x", "-b"}, "kwq: 2512-176 Internal errors detected. Exiting.", 1},
        {{"-u"}, "kwq: 2512-251 No userlist was specified. A userlist is required with the -u option.", 1},
        {{"-h"}, "kwq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.", 1},
        {{"node1.4", "-h", "n1"},
         "kwq: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.", 1},
        {{"node1.x"}, "kwq: 2512-232 The format of character string", 1},
        {{"-w", "-h", "n1"}, "kwq: 2512-278 A step id must be specified when the -w and -h options are specified.", 1},
        {{"node1.4", "-w", "-h", "n1"},
         "kwq: 2512-278 A step id must be specified when the -w and -h options are specified.", 1},
        {{"node1.4.0", "-w", "-h", "n1", "n2"}, "kwq: 2512-279 The -w option only supports a single hostname.", 1},
        {{"node1.4.0", "node1.4.1", "-w", "-h", "n1"},
         "kwq: 2512-280 The combination of -w and -h only supports a single step id.", 1},
        {{"-X", "all"}, "kwq: No multicluster environment found.", 0},
        {{"-k"}, "Usage: kwq [ -? ]", 1},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwq", c.args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(r.status, c.status) << what << r.out;
        // Compares as many characters as the case supplies, so a shorter output fails and a longer
        // one may pass.
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first) << what;
    }
    // Each of these command lines is settled before a connection is made. One that got as far as a
    // query would leave a request here.
    EXPECT_TRUE(cm->requests().empty());
}

// Help that was asked for is a success printed on standard output. The same usage text after an
// unknown option, such as "-k", ends with status 1.
TEST_F(Kwq, UsageAndExtendedHelp)
{
    const std::string usage =
        "Usage: kwq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ] [ -s ] [ -p ] [ -l ] [ -w ] [ -X {cluster_list | all} ] "
        "[ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -c classlist ] [ -R reservationlist ] "
        "[ -f category_list ] [ -r category_list ] [ -b ]\n";
    CommandResult r = env.run("kwq", {"-?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
    r = env.run("kwq", {"-H"});
    EXPECT_EQ(r.status, 0);
    // A search from the end that may start only at position 0 is a test for a prefix: "-H" prints
    // the short usage first, then the descriptions of the options.
    EXPECT_EQ(r.out.rfind(usage + "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  ", 0), 0u) << r.out;
    // Spot checks of the category table inside the help. The blanks are part of the text, so a
    // change in its alignment fails here.
    EXPECT_NE(r.out.find("\n     %jn    Job Name\n"), std::string::npos);
    EXPECT_NE(r.out.find("     %R     Reservation ID\n     %X     Scheduling Cluster\n     %Xs    Submitting Cluster\n"),
              std::string::npos);
    // The help ends with a full stop, a newline and one blank line.
    EXPECT_EQ(r.out.substr(r.out.size() - 3), ".\n\n");
}

// Three ways to write a reservation are brought to one form, host, number and "r". A bare number
// gets the local host in front, "Node3.7" is put in lower case and gets the ending, and a complete
// identifier goes out as it is.
TEST_F(Kwq, ReservationIdentifiersTravelInTheirFullForm)
{
    CommandResult r = env.run("kwq", {"-R", "12", "node2.example.org.5.r", "Node3.7"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(cm->requests().size(), 1u);
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests()[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_RESERVATION_ID);
    SimpleVector<string>& ids = q->list(QueryParms::RESERVATIONS);
    ASSERT_EQ(ids.size(), 3);
    std::string local = ids[0].chars();
    // The local host name differs between machines, so only the last five characters, ".12.r", are
    // compared. The length check after it shows that something stands in front of them.
    EXPECT_EQ(local.substr(local.size() - 5), ".12.r") << local;
    EXPECT_GT(local.size(), 5u);
    EXPECT_STREQ(ids[1].chars(), "node2.example.org.5.r");
    EXPECT_STREQ(ids[2].chars(), "node3.7.r");

    // In turn: a number part that is no number, no number at all, an empty host, and the number 0.
    // Each runs alone, so one bad identifier is enough to fail the command.
    for (const char* bad : {"node1.x", "r", ".5", "node1.0.r"}) {
        r = env.run("kwq", {"-R", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "kwq: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n")
            << bad;
    }
    // Still the one request of the good list: a bad list is refused before anything is sent.
    EXPECT_EQ(cm->requests().size(), 1u);
}

// An ordinary step gets no line in the "-b" table, yet the summary still counts it. The empty
// table between the heading and "1 waiting" is therefore the expected result.
TEST_F(Kwq, MachineLineTableShowsOnlyMachineLineSteps)
{
    make({"alice", "small", 1, {0}, 0, 50});
    CommandResult r = env.run("kwq", {"-b"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "Id                       Owner      Submitted   KW QX PT Partition        Size  \n"
              "________________________ __________ ___________ __ __ __ ________________ ______\n"
              "\n"
              "1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

// The long block of a step: the dates (local time) masked.
static std::string dates_masked(const std::string& out)
{
    // Matches the 24-character form "Www Mmm dd hh:mm:ss yyyy" with a two-digit day, and leaves
    // labels and durations such as 00:10:00 alone.
    return std::regex_replace(out, std::regex("[A-Z][a-z][a-z] [A-Z][a-z][a-z] [0-9][0-9] [0-9:]{8} [0-9]{4}"), "DATE");
}

// The canned step is completed, and the fields the long block prints are filled in by hand. Its
// fixed head and tail are compared in place, the lines between them one at a time.
TEST_F(Kwq, LongListingOfASerialStep)
{
    Job* j = make({"alice", "small", 3, {8}, 0, 100});
    UiLink<JobStep>* cur = nullptr;
    Step* s = j->getFirstJobStep(cur);
    ASSERT_NE(s, nullptr);
    s->completionDate = static_cast<int>(time(nullptr));
    s->completionCode = 256;
    s->dispatchTime = static_cast<int>(time(nullptr)) - 50;
    // The limits are in seconds and are printed both ways: 600 as 00:10:00 and 540 as 00:09:00.
    // The second make() must return the same limit, since both values appear in the output.
    s->stepVars()->wallClockLimit.make().hard = 600;
    s->stepVars()->wallClockLimit.make().soft = 540;
    // The directory already ends in a slash, and the listing joins it to the file name with just
    // one: "/ckpt/f".
    s->stepVars()->ckptDir = "/ckpt/";
    s->stepVars()->ckptFile = "f";
    // The node's own requirements, apart from its tasks'.
    s->firstNode()->addResourceReq("Scratch", 2);
    // The two requirements belong to the node, so they appear under "Node Resources" in the order
    // in which they were added, while the "Resources" line stays empty.
    s->firstNode()->addResourceReq("Licenses", 1);
    CommandResult r = env.run("kwq", {"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = dates_masked(r.out);
    // The block's head, its serial lines and the summary after it.
    EXPECT_EQ(out.find("===== Job Step node1.example.org.3.0 =====\n"
                       "        Job Step Id: node1.example.org.3.0\n"
                       "           Job Name: node1.example.org.3\n"
                       "          Step Name: 0\n"
                       "  Structure Version: 10\n"
                       "              Owner: alice\n"
                       "         Queue Date: DATE\n"
                       "             Status: Completed\n"),
              0u)
        << out;
    // Each fragment is searched for on its own, so their order is not checked. Most begin with the
    // blanks that align the label, which keeps the width of the label column under test.
    for (const char* l : {"      Dispatch Time: DATE\n", "    Completion Date: DATE\n", "    Completion Code: 256\n",
                          "    Checkpoint File: /ckpt/f\n", "                Cmd: /bin/true\n",
                          "                Env: \n", "          Step Type: Serial\n", "     Allocated Host: \n",
                          "              Class: small\n", "Wall Clk Hard Limit: 00:10:00 (600 seconds)\n",
                          "Wall Clk Soft Limit: 00:09:00 (540 seconds)\n", "Negotiator Messages: \n      Bulk Transfer: No\n",
                          "          Resources: \n     Node Resources: Scratch(2) Licenses(1)\n"})
        EXPECT_NE(out.find(l), std::string::npos) << l << out;
    // A serial step gets no node table; its node requirements appear on a single line instead.
    EXPECT_EQ(out.find("Node\n----\n"), std::string::npos);
    const std::string tail = "     Cluster Option: \n\n0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n";
    // The sizes are unsigned, so without this check an output shorter than the tail would wrap the
    // subtraction in the next line.
    ASSERT_GT(out.size(), tail.size());
    // The last field is followed by a blank line and the summary, which counts 0 because the only
    // step is completed.
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The long listing asks for the whole step, not the table's columns.
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests()[0].record);
    ASSERT_NE(q, nullptr);
    // An empty field list asks for whole steps, unlike the 32 fields of the standard table.
    EXPECT_EQ(q->specificationVector().size(), 0);
}

// The chosen columns agree with the standard table; the raw line has its
// fields separated by "!" and none after the last, even when that one is
// empty.
TEST_F(Kwq, CustomColumnsAndRawLines)
{
    make({"carol", "small", 3, {3}, 0, 100});
    // Categories appear in the order given, each with its own heading and width. The summary
    // follows as in the standard table, and the host loses its domain.
    CommandResult r = env.run("kwq", {"-f", "%id", "%o", "%st", "%c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Step Id                  Owner       ST Class     \n"
              "------------------------ ----------- -- ----------\n"
              "node1.3.0                carol       R  small     \n"
              "\n"
              "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
    r = env.run("kwq", {"-r", "%id", "%st"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The raw form has no heading and no summary, and it keeps the full host name. A script that
    // reads it gets one line for each step.
    EXPECT_EQ(r.out, "node1.example.org.3.0!R\n");
    r = env.run("kwq", {"-r", "%o", "%jt", "%dc", "%cc"});
    // Four fields need three separators. The last two fields are empty for this running step, so
    // the line ends in "!!": one "!" before each of them and none after the last.
    EXPECT_EQ(r.out, "carol!Serial!!\n");
    // The machine a step runs on: "-f" drops its domain, "-r" keeps it.
    UiLink<JobStep>* sc = nullptr;
    // A null cursor gives the job's first step, here its only one. The record is changed in place,
    // so the next run already shows the machine.
    Step* running = dynamic_cast<Step*>(jobs.back()->stepList.steps.next(sc));
    ASSERT_NE(running, nullptr);
    KwMachine* where = dynamic_cast<KwMachine*>(Machine::get_machine("node7.example.org"));
    ASSERT_NE(where, nullptr);
    // The state set here is that of the step on this machine, apart from the step's own state,
    // which the canned job set to 3.
    running->addMachine(*where)->state(Status::RUNNING);
    r = env.run("kwq", {"-f", "%id", "%h"});
    EXPECT_NE(r.out.find("node1.3.0                node7                   \n"), std::string::npos) << r.out;
    r = env.run("kwq", {"-r", "%h", "%id"});
    EXPECT_EQ(r.out, "node7.example.org!node1.example.org.3.0\n");
    // The raw listing asks for the whole step too.
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests().back().record);
    // The fake records the requests of all runs in the test, so the latest one is at the end.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->specificationVector().size(), 0);
}

// The step has no preemption history, so the table consists of its heading alone. Of the two blank
// lines, the first ends the history listing and the second stands before the summary.
TEST_F(Kwq, PreemptionHistoryOfAStep)
{
    make({"carol", "small", 3, {3}, 0, 100});
    // "-p" needs a job list; without one the command stops before it sends a query.
    CommandResult r = env.run("kwq", {"-p", "node1.3.0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "node1.3.0:\n"
              "Event Time        Preemptor                                                        Preemptor End  ST\n"
              "----- ----------- ---------------------------------------------------------------- -------------- --\n"
              "\n"
              "\n"
              "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests().back().record);
    ASSERT_NE(q, nullptr);
    // One field more than the 32 of the standard table.
    EXPECT_EQ(q->specificationVector().size(), 33);
}

// "-x" with a job list: the central manager names the job queue daemon
// of each job (147), which is then asked for them. The steps keep their
// identifiers whichever daemon holds the job.
TEST_F(Kwq, JobQueueDaemonListsTheJobsItHolds)
{
    // The job queue daemon is reached on the same port as the central manager, so the one fake
    // receives both requests and tells them apart by their code.
    env.set("SCHEDD_STREAM_PORT", std::to_string(cm->port()));
    Job* j = make({"carol", "small", 3, {3, 0}, 0, 100});
    // The daemon to ask next is taken from this field of the first answer, so it must name a host
    // on which the fake can be reached. The identifiers below still begin with node1.
    j->scheddHost(string("localhost"));
    // The running step's CPU time on its machine: user and system time.
    UiLink<JobStep>* sc = nullptr;
    Step* running = dynamic_cast<Step*>(j->stepList.steps.next(sc));
    ASSERT_NE(running, nullptr);
    // The CPU column adds user and system time: 3600 + 61 = 3661 seconds, shown as 01:01:01. The
    // second step has no usage set and shows "none recorded".
    running->stepUsageTotal.make().utime_sec = 3600;
    running->stepUsageTotal.make().stime_sec = 61;
    // Named in full: the machine registry outlives the test, and a record
    // made under the short name is the one a later test's full name finds.
    KwMachine* where = dynamic_cast<KwMachine*>(Machine::get_machine("node7.example.org"));
    ASSERT_NE(where, nullptr);
    running->addMachine(*where)->state(Status::RUNNING);
    CommandResult r = env.run("kwq", {"-x", "node1.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With "-x" the table has narrower columns and one more, "Job CPU".
    EXPECT_EQ(masked(r.out),
              "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n"
              "----------------- --------- ----------- -- --- -------- ---------- -------------\n"
              "node1.3.0         carol     MM/DD hh:mm R  50  small    node7      01:01:01     \n"
              "node1.3.1         carol     MM/DD hh:mm I  50  small               none recorded\n"
              "\n"
              "2 job step(s) in query, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
    std::vector<FakeDaemon::Request> seen = cm->requests();
    // One request to find the daemon and one for the jobs it holds. The order matters, because the
    // second depends on the host named in the first answer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, 147);
    EXPECT_EQ(seen[1].code, 31);
    QueryParms* q = dynamic_cast<QueryParms*>(seen[1].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_JOBID);
    EXPECT_STREQ(q->list(QueryParms::JOBS)[0].chars(), "node1.3");

    // The long form from the job queue daemon: label-only priorities.
    asSchedd = false;
    r = env.run("kwq", {"-x", "-l", "node1.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each label must be followed by a newline at once, so a printed priority value would fail
    // here.
    EXPECT_NE(r.out.find("    System Priority:\n          q_sysprio: \n Previous q_sysprio: \n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      Job Queue Key: "), std::string::npos);
    // "-d" asks for the command files; a job the answer carries none for
    // (another owner's) says so in its place, one that has it shows it
    // under its banner; no summary line either way.
    asSchedd = false;
    r = env.run("kwq", {"-x", "-d", "node1.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without command file text, the run prints the same line as an empty answer and still ends
    // with status 0.
    EXPECT_EQ(r.out, "kwq: There is currently no job status to report.\n");
    seen = cm->requests();
    // Three runs so far, with two requests each.
    ASSERT_EQ(seen.size(), 6u);
    q = dynamic_cast<QueryParms*>(seen.back().record);
    ASSERT_NE(q, nullptr);
    // Masked before the comparison, so that other option bits in the request do not matter.
    EXPECT_EQ(q->option & QueryParms::OPTION_USERS_JCF, QueryParms::OPTION_USERS_JCF);
    // Set on the same record the fake sends, so the same command line now finds the text to print.
    j->usersJcfText = "# @ executable = /bin/true\n# @ queue\n";
    asSchedd = false;
    r = env.run("kwq", {"-x", "-d", "node1.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The banner takes the job's own identifier, and the text follows unchanged, with no blank
    // line or summary after it.
    EXPECT_EQ(r.out, "================== Job " + std::string(j->id().chars()) +
                         " ==================\n# @ executable = /bin/true\n# @ queue\n");
    // A job the central manager does not know: no daemon to ask.
    jobs.clear();
    // The vector was emptied first, so TearDown cannot release this job again and the next answer
    // carries no jobs.
    j->rel_ref(nullptr);
    asSchedd = false;
    r = env.run("kwq", {"-x", "node1.9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kwq: There is currently no job status to report.\n");
}

// "-s": the report of each named step, from its state, its flag word and
// what the negotiator recorded.
TEST_F(Kwq, WhyStepsDoNotRun)
{
    // One step for each kind of report: idle without a reason, running, not queued because of a
    // limit, idle but waiting for preemption, and deferred. The order of the states fixes the step
    // numbers 4.0 to 4.4 in the output.
    Job* j = make({"alice", "small", 4, {0, 3, 19, 0, 18}, 0, 100});
    std::vector<Step*> steps = steps_of(j);
    ASSERT_EQ(steps.size(), 5u);
    // For a step that is not queued, the report takes its sentence from the flag word, and fills
    // in the owner's name.
    steps[2]->stepFlags |= Step::MAXQUEUED_USER;
    // These steps are listed one to a line in the order inserted, and they replace the plain
    // "waiting to be scheduled" sentence.
    steps[3]->preemptWaitList.insert(string("node1.2.0"));
    steps[3]->preemptWaitList.insert(string("node1.3.0"));
    // The start lies an hour ahead, so the report can say until when the step is held. With a
    // start in the past it has no reason to give.
    steps[4]->stepVars()->startdate = static_cast<int>(time(nullptr)) + 3600;
    CommandResult r = env.run("kwq", {"-s", "node1.4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Masks the rest of the line from "until", because the start time changes with each run. The
    // newline is put back, so the end of the output is still compared.
    std::string out = std::regex_replace(r.out, std::regex("until [A-Z][a-z][a-z] .*\n"), "until DATE\n");
    // The whole output is compared, which also shows that "-s" prints no summary line.
    EXPECT_EQ(out,
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.4.0 =====\n\n"
              "Step state                       : Idle\n"
              "This step is waiting to be scheduled.\n"
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.4.1 =====\n\n"
              "Step state                       : Running\n"
              "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
              "this job step has not been started.\n"
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.4.2 =====\n\n"
              "Step state                       : Not Queued\n"
              "User = alice has reached the maximum number of job steps allowed in the queue.\n"
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.4.3 =====\n\n"
              "Step state                       : Idle\n"
              "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n"
              "\tnode1.2.0\n\tnode1.3.0\n"
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.4.4 =====\n\n"
              "Step state                       : Deferred\n"
              "The job is being held until DATE\n");
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests().back().record);
    ASSERT_NE(q, nullptr);
    // The analysis works from its own, shorter field list. With "-l" the list is empty instead,
    // because the long block needs the whole step.
    EXPECT_EQ(q->specificationVector().size(), 20);

    // The reasons the negotiator recorded; with -l the long block first.
    steps[0]->messages(string("Not enough free slots on node2.\n"));
    // "-l" may be combined with "-s": the long block comes first, at position 0, and the report
    // follows it.
    r = env.run("kwq", {"-s", "-l", "node1.4.0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("===== Job Step node1.example.org.4.0 =====\n"), 0u) << r.out;
    // Recorded messages take the place of the general sentence that this step got in the first
    // run. The time reads UNKNOWN because the test sets none.
    EXPECT_NE(r.out.find("===== EVALUATIONS FOR JOB STEP node1.example.org.4.0 =====\n\n"
                         "Step state                       : Idle\n"
                         "Considered for scheduling at     : UNKNOWN\n"
                         "\nNot enough free slots on node2.\n\n"),
              std::string::npos)
        << r.out;
    q = dynamic_cast<QueryParms*>(cm->requests().back().record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->specificationVector().size(), 0);
}

// "-s" on a cluster of a scale-across set: on a local cluster a waiting
// scale-across step is explained by the main cluster, which the report
// names and nothing follows; an ordinary step there, and a scale-across
// step on the main cluster, get the negotiator's reasons.
// The other explanations: a step held for lacking consumable resources, a
// held step without that bit, a deferred step whose start date is past, the
// reservation lines (the requested one wins), and the warning of an
// external scheduler before every waiting step.
TEST_F(Kwq, WhyStepsDoNotRunHoldsReservationsAndAnExternalScheduler)
{
    // Two held steps, one deferred and two idle, so that each step reaches a different
    // explanation.
    Job* j = make({"alice", "small", 6, {17, 17, 18, 0, 0}, 0, 100});
    std::vector<Step*> steps = steps_of(j);
    ASSERT_EQ(steps.size(), 5u);
    // Both held steps are shown as "System Hold", but only this flag brings the advice about
    // missing resources. The next step gets the sentence for states that are not analyzed.
    steps[0]->stepFlags |= Step::FLAG_MODIFY_HOLD;
    steps[1]->stepFlags |= Step::SYSTEM_HOLD;
    // An hour in the past, so the start date no longer explains the deferred state and the command
    // says that it cannot tell the reason.
    steps[2]->stepVars()->startdate = static_cast<int>(time(nullptr)) - 3600;
    steps[3]->reservation_id = string("node1.example.org.7.r");
    // This step has both identifiers, and the report shows the requested one, 8, and not 7. The
    // step after it has only the other field, and is told to wait for the reservation to become
    // active.
    steps[3]->requested_reservation_id = string("node1.example.org.8.r");
    steps[4]->reservation_id = string("node1.example.org.7.r");
    // Adds the warning in front of the two idle steps. The held and deferred ones are reported
    // without it.
    env.set("SCHEDULER_TYPE", "API");
    CommandResult r = env.run("kwq", {"-s", "node1.6"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string api = "\nThe configuration keyword SCHEDULER_TYPE is set to API. kwq -s analysis may not be able to "
                            "provide valid diagnostic information when an External Scheduler is used.\n\n";
    // Compared without masking, since the deferred step's date is past and no time is printed.
    EXPECT_EQ(r.out,
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.6.0 =====\n\n"
              "The status of job step is : System Hold\n"
              "\n"
              "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the required consumable "
              "resources defined in either the\nresources or node_resources job command file keywords.\n\nIssue the "
              "kwmodify -k command to define the required consumable resources for those keywords.\n"
              "\n"
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.6.1 =====\n\n"
              "Step state                       : System Hold\n"
              "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
              "this job step has not been started.\n"
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.6.2 =====\n\n"
              "Step state                       : Deferred\n"
              "The kwq command is unable to determine the reason why this job step is in this state.\n"
              "\n===== EVALUATIONS FOR JOB STEP node1.example.org.6.3 =====\n\n" +
                  api +
                  "Step state                       : Idle\n"
                  "Requested reservation ID         : node1.example.org.8.r\n"
                  "The reservation does not exist or cannot be used by the step due to permission or resource type "
                  "mismatch related to Hexaspan.\n"
                  "\n===== EVALUATIONS FOR JOB STEP node1.example.org.6.4 =====\n\n" +
                  api +
                  "Step state                       : Idle\n"
                  "Reservation ID                   : node1.example.org.7.r\n"
                  "The step can only start after the reservation becomes active.\n");
}

// The same two idle steps are reported twice, with the local cluster in each of the two roles.
// Only the scale-across step on a cluster that is not the main one gets a different text.
TEST_F(Kwq, AScaleAcrossStepOnALocalClusterIsExplainedByTheMainCluster)
{
    Job* j = make({"alice", "small", 2, {0, 0}, 0, 100});
    std::vector<Step*> steps = steps_of(j);
    ASSERT_EQ(steps.size(), 2u);
    steps[0]->stepVars()->cluster_option = "scale_across";
    // The step is marked both by its option text and by its flag; the second step has neither and
    // serves as the ordinary one.
    steps[0]->stepVars()->flags |= StepVars::SCALE_ACROSS;
    // Both steps get reasons, so their absence from the first report shows that they were held
    // back and not that there were none.
    for (Step* s : steps) s->messages(string("Not enough resources to start now.\n"));
    const std::string reasons = "Considered for scheduling at     : UNKNOWN\n\nNot enough resources to start now.\n\n";
    // Expected in both rows: the role of the cluster does not affect an ordinary step.
    const std::string ordinary = "\n===== EVALUATIONS FOR JOB STEP node1.example.org.2.1 =====\n\n"
                                 "Step state                       : Idle\n" + reasons;
    struct Row {
        const char* role;   // this cluster's role in the set
        std::string first;  // what the scale-across step gets
    } rows[] = {
        {"allow_scale_across_jobs", "This is a scale-across step: look on the main cluster omega for more information.\n"},
        {"main_scale_across_cluster", reasons},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.role);
        // The local cluster alpha takes the row's role and omega the other one, so there is one
        // main cluster in either case. The stream is a temporary that closes at the end of the
        // statement, so the file is complete before kwq reads it.
        std::ofstream(env.dir + "/admin") << "alpha: type = cluster\n    local = true\n    " << r.role
                                          << " = true\n    inbound_hosts = localhost\n"
                                          << "omega: type = cluster\n    inbound_hosts = o1\n    "
                                          << (std::string(r.role) == "main_scale_across_cluster"
                                                  ? "allow_scale_across_jobs" : "main_scale_across_cluster")
                                          << " = true\n";
        env.set("ADMIN_FILE", env.dir + "/admin");
        env.set("SCALE_ACROSS_ENABLED", "true");
        CommandResult out = env.run("kwq", {"-s", "node1.2"});
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.out, "\n===== EVALUATIONS FOR JOB STEP node1.example.org.2.0 =====\n\n"
                           "Step state                       : Idle\n" + r.first + ordinary);
    }
}

// A bad category list fails before any query. The specific error comes first and the general
// 2512-271 line after it.
TEST_F(Kwq, CategoryErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string k271 = "kwq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
    // A bare "-f" has no category to complain about, so it gives the general line alone.
    const Case cases[] = {
        {{"-f", "%o", "%o"}, "kwq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n" + k271},
        {{"-r", "%xyz"}, "kwq: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + k271},
        // Keywords are compared exactly, case included.
        {{"-f", "%ID"}, "kwq: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + k271},
        {{"-f"}, k271},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwq", c.args);
        // The remainder keeps the index in range: a case with one argument names that argument, a
        // longer one its first category.
        EXPECT_EQ(r.status, 1) << c.args[1 % c.args.size()];
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(cm->requests().empty());
}

// The command passes through four outcomes: enforcement off in the local settings, enforcement off
// according to the daemon, a step that is not running, and a daemon that cannot be reached. Only
// the last is a failure.
TEST_F(Kwq, WorkloadStatisticsOfAStep)
{
    CommandResult r = env.run("kwq", {"-w", "node1.3.0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kwq: Consumable resources are not being enforced for this cluster.\n");
    // The local setting alone decides this answer, and nothing is sent.
    EXPECT_TRUE(cm->requests().empty());

    env.set("RESOURCES_ENFORCED", "true");
    // With a step and a host given, the execution daemon is asked directly, so its port is the one
    // that has to lead to the fake.
    env.set("STARTD_STREAM_PORT", std::to_string(cm->port()));
    r = env.run("kwq", {"-w", "node1.3.0", "-h", "localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
    // This text comes from the daemon's reply code 3, not from the local setting, which is now on.
    // It is indented under the host's name.
    EXPECT_EQ(r.out, "localhost:\n\tConsumable Resources are not being enforced.\n");
    // A single request: the central manager is not asked first.
    ASSERT_EQ(cm->requests().size(), 1u);
    EXPECT_EQ(cm->requests()[0].code, 97);
    QueryParms* q = dynamic_cast<QueryParms*>(cm->requests()[0].record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->queryFlags, QueryParms::QUERY_STEPID);

    // Only the reply code changes, and the same command now reports on the step and not on the
    // host.
    wlmCode = 2;
    r = env.run("kwq", {"-w", "node1.3.0", "-h", "localhost"});
    EXPECT_EQ(r.out, "localhost:\n\tStep node1.3.0 is not currently running.\n");
    // An execution daemon that cannot be reached.
    env.set("STARTD_STREAM_PORT", "1");
    r = env.run("kwq", {"-w", "node1.3.0", "-h", "localhost"});
    // A daemon that answers with a refusal leaves the status at 0; a failed connection sets it to
    // 1, and the message names the execution daemon and its host.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kwq: 2512-301 An error occurred while receiving data from the Vorax_startd daemon on host localhost.\n");
}

}  // namespace
