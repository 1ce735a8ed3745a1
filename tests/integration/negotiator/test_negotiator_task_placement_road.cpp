// Steps placed by tasks or by a host list under the backfill scheduler, on
// loopback: two machines report class c1 with their starters; the fake job
// queue daemon records each JobStart with the instances (tasks) per
// machine.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "foundation/log/kw_error.h"
#include "kwapi/jcf/jcf_parse.h"
#include "query_fixture.h"

namespace {

using namespace negfix;

class TaskPlacementRoad : public QueryPeers {
protected:
    void startRoad(Negotiator& n, const std::vector<Startd>& hosts) { startBackfill(n, 2, "", "", hosts); }
    // A job of one step of tasks one-task instances with that blocking
    // mode and factor.
    static Job* tasks_job(int number, int tasks, int mode, int factor)
    {
        Job* j = make_job(number, 1, "c1", 3600);
        UiLink<JobStep>* cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        s->mode = Step::PARALLEL;
        s->firstNode()->minInstances = s->firstNode()->maxInstances = tasks;
        s->stepVars()->blocking = mode;
        s->stepVars()->blockingFactor = factor;
        return j;
    }
    // Job number that job command file, as kwsubmit parses it and the job
    // queue daemon numbers it; null (with the parser's messages) when the
    // file is refused.
    static Job* job_file(int number, const std::string& keywords)
    {
        char dir[] = "/tmp/vorax-blk-XXXXXX";
        if (mkdtemp(dir) == nullptr) return nullptr;
        const std::string path = std::string(dir) + "/job.cmd";
        std::ofstream(path) << "#!/bin/sh\n# @ job_type = parallel\n# @ executable = /bin/true\n"
                               "# @ class = c1\n# @ wall_clock_limit = 1:00:00\n"
                            << keywords << "# @ queue\n";
        JcfParseOptions opt;
        opt.submitHost = kHost;
        opt.submitDir = dir;
        Job* j = nullptr;
        KwError* err = nullptr;
        if (jcf_parse_file(path.c_str(), opt, &j, &err) != 0 || jcf_set_job_number(*j, number, kHost, &err) != 0) {
            ADD_FAILURE() << (err ? err->text().chars() : "refused");
            if (j) j->rel_ref(nullptr);
            j = nullptr;
        }
        delete err;
        std::remove(path.c_str());
        rmdir(dir);
        if (j) j->queueTime = static_cast<int>(time(nullptr));
        return j;
    }
};

TEST_F(TaskPlacementRoad, AJobFileOfBlockedTasksRunsItsTasksSpreadOverTheMachinesChosen)
{
    Negotiator n(2, 0);
    startRoad(n, {{kHost, 8}, {"127.0.0.3", 8}});
    // Blocks of 2 for 5 tasks: a block on each machine, then the
    // remainder block of 1 on the first; each machine is told its count.
    Job* blocked = job_file(1, "# @ blocking = 2\n# @ total_tasks = 5\n");
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(sendJob(n, blocked), 1) << n.logText();
    blocked->rel_ref(nullptr);
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    EXPECT_NE(e.find("127.0.0.2x3"), std::string::npos) << e;
    EXPECT_NE(e.find("127.0.0.3x2"), std::string::npos) << e;
    ASSERT_EQ(events("jobtasks 127.0.0.2.1.0 ").size(), 1u);
    std::string t = events("jobtasks 127.0.0.2.1.0 ")[0];
    EXPECT_NE(t.find("127.0.0.2:3"), std::string::npos) << t;
    EXPECT_NE(t.find("127.0.0.3:2"), std::string::npos) << t;

    // Packing 7 on what is left (5 and 6 free): 6 on the machine with
    // most room, 1 on the other.
    Job* packed = job_file(2, "# @ blocking = unlimited\n# @ total_tasks = 7\n");
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(sendJob(n, packed), 1) << n.logText();
    packed->rel_ref(nullptr);
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, 10000)) << n.logText();
    e = events("jobstart 127.0.0.2.2.0 ")[0];
    EXPECT_NE(e.find("127.0.0.3x6"), std::string::npos) << e;
    EXPECT_NE(e.find("127.0.0.2x1"), std::string::npos) << e;
    ASSERT_EQ(events("jobtasks 127.0.0.2.2.0 ").size(), 1u);
    t = events("jobtasks 127.0.0.2.2.0 ")[0];
    EXPECT_NE(t.find("127.0.0.3:6"), std::string::npos) << t;
    EXPECT_NE(t.find("127.0.0.2:1"), std::string::npos) << t;

    // A peer's record of a node whose instances hold several tasks each
    // cannot be split over machines: refused with a plain reason.
    Job* several = tasks_job(3, 1, 1, 0);
    UiLink<JobStep>* cur = nullptr;
    UiList<Task>::cursor_t tc = nullptr;
    several->getFirstJobStep(cur)->firstNode()->tasks.next(tc)->numTasks = 2;
    EXPECT_EQ(sendJob(n, several), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] {
        return n.count("Step 127.0.0.2.3.0 cannot be placed by packing: its first node has 2 tasks per instance, "
                       "and packing needs one task per instance.") > 0;
    }, 10000)) << n.logText();
    EXPECT_TRUE(events("jobstart 127.0.0.2.3.0 ").empty());
    stop(n);
}

TEST_F(TaskPlacementRoad, BlocksOfFourAndPackingOnTheMachinesWithMostRoom)
{
    Negotiator n(2, 0);
    startRoad(n, {{kHost, 8}, {"127.0.0.3", 8}});
    // 10 tasks in blocks of 4 on two machines of 8: 4+2 and 4.
    EXPECT_EQ(sendJob(n, tasks_job(1, 10, 2, 4)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    EXPECT_NE(e.find("127.0.0.2x6"), std::string::npos) << e;
    EXPECT_NE(e.find("127.0.0.3x4"), std::string::npos) << e;

    // Packing what is left (2 and 4 free): 5 tasks go 4 on the second
    // machine, 1 on the first.
    EXPECT_EQ(sendJob(n, tasks_job(2, 5, 1, 0)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, 10000)) << n.logText();
    e = events("jobstart 127.0.0.2.2.0 ")[0];
    EXPECT_NE(e.find("127.0.0.3x4"), std::string::npos) << e;
    EXPECT_NE(e.find("127.0.0.2x1"), std::string::npos) << e;

    // A blocking factor of 0 from a peer is refused with a reason; the
    // negotiator serves on.
    EXPECT_EQ(sendJob(n, tasks_job(3, 1, 2, 0)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] {
        return n.count("Step 127.0.0.2.3.0 has blocking factor 0; blocking needs a factor of at least 1.") > 0;
    }, 10000)) << n.logText();
    EXPECT_TRUE(events("jobstart 127.0.0.2.3.0 ").empty());
    stop(n);
}

TEST_F(TaskPlacementRoad, AHostListPutsEachNodeOnTheMachineItNames)
{
    Negotiator n(2, 0);
    startRoad(n, {{kHost, 2}, {"127.0.0.3", 2}});
    // Two nodes: the first on the second entry, the second on the first.
    auto hosts_job = [](int number, std::vector<const char*> names, std::vector<int> indexes) {
        Job* j = make_job(number, 1, "c1", 3600);
        UiLink<JobStep>* cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        s->mode = Step::PARALLEL;
        for (const char* h : names) s->hostList.insert(string(h));
        s->firstNode()->hostIndex = indexes[0];
        for (size_t k = 1; k < indexes.size(); k++) {
            Node* node = new Node();
            Task* t = new Task();
            t->numTasks = 1;
            node->addTask(t);
            node->hostIndex = indexes[k];
            s->addNode(node);
        }
        return j;
    };
    EXPECT_EQ(sendJob(n, hosts_job(1, {kHost, "127.0.0.3"}, {1, 0})), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    EXPECT_NE(e.find("127.0.0.3x1,127.0.0.2x1"), std::string::npos) << e;

    // An unknown machine, and an index past the list (a peer's record may
    // carry one): no machine of the map serves the node, so the step waits
    // with the map's reason; the negotiator serves on.
    EXPECT_EQ(sendJob(n, hosts_job(2, {"nohost.example"}, {0})), 1) << n.logText();
    EXPECT_EQ(sendJob(n, hosts_job(3, {kHost, "127.0.0.3"}, {7})), 1) << n.logText();
    for (const char* id : {"127.0.0.2.2.0", "127.0.0.2.3.0"})
        ASSERT_TRUE(wait_for([&] {
            return n.count(std::string("Step ") + id + " waits: Minimum initiators needed: 1 per machine, 1 total.") > 0;
        }, 10000)) << n.logText();
    EXPECT_EQ(sendJob(n, hosts_job(4, {"127.0.0.3"}, {0})), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.4.0 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_TRUE(events("jobstart 127.0.0.2.2.0 ").empty());
    EXPECT_TRUE(events("jobstart 127.0.0.2.3.0 ").empty());
    stop(n);
}

// A step of one node per group of its task geometry: the node's tasks,
// of the first node first.
Job* geometry_job(int number, const char* geometry, std::vector<int> tasks)
{
    Job* j = make_job(number, 1, "c1", 3600);
    UiLink<JobStep>* cur = nullptr;
    Step* s = j->getFirstJobStep(cur);
    s->mode = Step::PARALLEL;
    s->taskGeometry = geometry;
    s->taskGeometryCount = static_cast<int>(tasks.size());
    UiList<Task>::cursor_t tc = nullptr;
    s->firstNode()->tasks.next(tc)->numTasks = tasks[0];
    for (size_t k = 1; k < tasks.size(); k++) {
        Node* node = new Node();
        Task* t = new Task();
        t->numTasks = tasks[k];
        node->addTask(t);
        s->addNode(node);
    }
    return j;
}

TEST_F(TaskPlacementRoad, ATaskGeometryPutsEachGroupOnAMachineOfItsOwnInGeometryOrder)
{
    Negotiator n(2, 0);
    // The group of four comes first in the geometry order and takes the
    // first machine; the second machine has room for two tasks only and
    // takes the first group; the third the last. Node order would have
    // put the group of four on the small machine.
    startRoad(n, {{kHost, 4}, {"127.0.0.3", 2}, {"127.0.0.4", 4}});
    EXPECT_EQ(sendJob(n, geometry_job(1, "{(0,1) (2,3,4,5) (6,7)}", {2, 4, 2})), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    // The placements in node order, one machine per group.
    const std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    EXPECT_NE(e.find(" 127.0.0.3x1,127.0.0.2x1,127.0.0.4x1"), std::string::npos) << e;
    stop(n);
}

TEST_F(TaskPlacementRoad, AMachineTooSmallForTheTopRowWaitsAsTheCandidateOfALowerRow)
{
    Negotiator n(2, 0);
    // Rows: (4,5,6,7), (0,1), (2,3). The small first machine cannot run
    // the top row and is kept for the second; once the next machine takes
    // the top row the second row is filled from its candidate, and the
    // third machine takes the last row.
    startRoad(n, {{kHost, 2}, {"127.0.0.3", 4}, {"127.0.0.4", 4}});
    EXPECT_EQ(sendJob(n, geometry_job(1, "{(0,1) (2,3) (4,5,6,7)}", {2, 2, 4})), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    const std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    EXPECT_NE(e.find(" 127.0.0.2x1,127.0.0.4x1,127.0.0.3x1"), std::string::npos) << e;
    EXPECT_GT(n.count("Move_top_row_down: Moving one row down"), 0) << n.logText();
    stop(n);
}

}  // namespace
