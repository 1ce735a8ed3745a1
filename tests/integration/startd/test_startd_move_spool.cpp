// A job's spool moved to another job queue daemon, as the built execution
// daemon sees it: the daemon runs on loopback with the stand-in starter,
// the job queue daemon the step came from at 127.0.0.1 and the one the
// spool moved to at 127.0.0.2, each on the daemon's job queue daemon port.
// The new one names itself (156): a running step then reports there and
// its starter is told; a request naming another machine than the one it
// comes from is refused and logged and the step keeps reporting where it
// did; a step that is not here, or is another dispatch of it, is answered
// 2 (the other dispatch ends); one that ended here is answered 3, its
// ended file names the new host and its final status goes there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "move_spool_order.h"
#include "munge_fixture.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

const char* const kOldHost = "127.0.0.1";
const char* const kNewHost = "127.0.0.2";

// The statuses each stand-in job queue daemon heard.
template <int Which>
struct HeardAt {
    static HeardStatuses& log()
    {
        static HeardStatuses h;
        return h;
    }
    static bool heard(int code, const std::string& stepId, Status& st)
    {
        if (code == CMD_JobStatus) {
            std::lock_guard<std::mutex> g(log().m);
            log().got.push_back({stepId, st.state()});
        }
        return true;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(log().m);
        log().got.clear();
    }
};
using OldHeard = HeardAt<1>;
using NewHeard = HeardAt<2>;

// A job queue daemon on the address given.
template <ReportHeard Heard>
class ScheddAt : public ReportingSchedd<Heard> {
public:
    ScheddAt(const char* address, int port) : ReportingSchedd<Heard>(port) { this->setListenAddress(address); }
    // Its threads end before its own part goes: they call into it.
    ~ScheddAt() override { this->stop(); }
};

// The machine reports are read and dropped, the adapter list answered.
class Collector : public LoopbackPeer {
public:
    explicit Collector(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_StartdInfo, "StartdInfo", &CommandDriver<SkipRecordIn>::run, any},
            {CMD_SendAllAdapters, "SendAllAdapters", &CommandDriver<AllAdaptersIn>::run, any},
            {CMD_StartdShutdown, "StartdShutdown", &CommandDriver<SkipRecordIn>::run, any},
        };
        registerCommands(rows);
    }
    ~Collector() override { stop(); }
};

class StartdMoveSpool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the daemon's peers speak as root";
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(1, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        OldHeard::clear();
        NewHeard::clear();
    }
    void TearDown() override
    {
        daemon.reset();
        oldSchedd.reset();
        newSchedd.reset();
        collector.reset();
        MachineQueue::setDefaultSourceAddress(kOldHost);
    }
    // The daemon with the stand-in starter reporting the states; the last
    // one waits for the gate file.
    void start(const std::string& states)
    {
        daemon.reset(new StartdDaemon("vorax-startd-move"));
        StartdDaemon& d = *daemon;
        starterLog = d.dir + "/starter.log";
        gate = d.dir + "/gate";
        d.settings = fake_starter_settings(d, "0");
        // The machines of the cluster, each of which may run a job queue
        // daemon.
        d.settings.push_back({"MACHINE_LIST", "127.0.0.1 127.0.0.2 127.0.0.3"});
        d.env = {{"VORAX_FAKE_STARTER_LOG", starterLog},
                 {"VORAX_FAKE_STARTER_STATES", states},
                 {"VORAX_FAKE_STARTER_GATE", gate}};
        collector.reset(new Collector(d.cmPort));
        ASSERT_EQ(collector->startStreamConnectionThread(), 0);
        newSchedd.reset(new ScheddAt<&NewHeard::heard>(kNewHost, d.scheddPort));
        ASSERT_EQ(newSchedd->startStreamConnectionThread(), 0);
        oldSchedd.reset(new ScheddAt<&OldHeard::heard>(kOldHost, d.scheddPort));
        ASSERT_EQ(oldSchedd->startStreamConnectionThread(), 0);
        for (int port : {d.cmPort, d.scheddPort}) ASSERT_TRUE(wait_for([&] { return can_connect_loopback(port); }, 10000));
        d.start();
        ASSERT_TRUE(d.listening()) << d.report();
    }
    // A step of job "node1.<n>" dispatched at 1000 from the old job queue
    // daemon; its id once it reports running there.
    std::string startStep(int n)
    {
        std::string job = "node1." + std::to_string(n), step = job + ".0";
        MachineQueue::setDefaultSourceAddress(kOldHost);
        send_start_order(job, step, 1000, daemon->streamPort, daemon->scheddPort, kOldHost);
        EXPECT_TRUE(wait_for([&] { return OldHeard::log().count(step, Status::RUNNING) == 1; }, 15000, 10))
            << daemon->report() << read_file(starterLog);
        return step;
    }
    // 156 for the step naming host, sent from the address given under the
    // protocol version (0: this program's own); the answer.
    int move(const std::string& step, const char* host, int dispatch, const char* from, int version = 0)
    {
        int a = send_move_spool(daemon->streamPort, step, host, dispatch, from, version);
        MachineQueue::setDefaultSourceAddress(kOldHost);
        return a;
    }
    // The schedd host record of a status file ("" when it cannot be read).
    static std::string scheddHostIn(const std::string& path)
    {
        StatusFile f(path.c_str());
        string host;
        return f.restore(StatusFile::SCHEDD_HOST, &host) == StatusFile::OK ? host.chars() : "";
    }
    bool logged(const std::string& text, int ms = 10000)
    {
        return wait_for([&] { return daemon->logText().find(text) != std::string::npos; }, ms, 10);
    }
    void openGate() { write_file(gate, "go\n"); }

    std::unique_ptr<StartdDaemon> daemon;
    std::unique_ptr<Collector> collector;
    std::unique_ptr<ScheddAt<&OldHeard::heard>> oldSchedd;
    std::unique_ptr<ScheddAt<&NewHeard::heard>> newSchedd;
    std::string starterLog, gate;
};

TEST_F(StartdMoveSpool, ARunningStepReportsToTheJobQueueDaemonItsSpoolMovedTo)
{
    start("2 4 11");
    ASSERT_FALSE(HasFailure());
    std::string step = startStep(1);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(move(step, kNewHost, 1000, kNewHost), 1) << daemon->report();
    // The starter is told; the step's file names the new host.
    EXPECT_TRUE(wait_for([&] { return read_file(starterLog).find("schedd host 127.0.0.2\n") != std::string::npos; },
                         10000, 10))
        << read_file(starterLog) << daemon->report();
    EXPECT_EQ(scheddHostIn(daemon->dir + "/execute/job_status." + step), kNewHost);

    // The next status, the final one, goes to the new job queue daemon only.
    openGate();
    ASSERT_TRUE(wait_for([&] { return NewHeard::log().count(step, Status::COMPLETED) == 1; }, 15000, 10))
        << daemon->report() << read_file(starterLog);
    EXPECT_EQ(OldHeard::log().count(step, Status::COMPLETED), 0);
    EXPECT_EQ(daemon->stop(), 0) << daemon->report();
}

TEST_F(StartdMoveSpool, AMoveNamingAnotherMachineThanItsSendersIsRefusedAndChangesNothing)
{
    start("2 4 11");
    ASSERT_FALSE(HasFailure());
    std::string step = startStep(2);
    ASSERT_FALSE(HasFailure());

    // From 127.0.0.3, naming the job queue daemon of 127.0.0.2: no answer.
    EXPECT_EQ(move(step, kNewHost, 1000, "127.0.0.3"), -100);
    EXPECT_TRUE(logged("refused: MoveSpoolJobsCmd (156) names 127.0.0.2 as the new schedd host of step " + step +
                       ", not the sending machine; the step is not changed"))
        << daemon->report();
    EXPECT_EQ(scheddHostIn(daemon->dir + "/execute/job_status." + step), kOldHost);

    // The step still reports to its job queue daemon; its starter heard
    // nothing of a move.
    openGate();
    ASSERT_TRUE(wait_for([&] { return OldHeard::log().count(step, Status::COMPLETED) == 1; }, 15000, 10))
        << daemon->report() << read_file(starterLog);
    EXPECT_EQ(NewHeard::log().count(step, Status::COMPLETED), 0);
    EXPECT_EQ(read_file(starterLog).find("schedd host"), std::string::npos) << read_file(starterLog);
    EXPECT_EQ(daemon->stop(), 0) << daemon->report();
}

TEST_F(StartdMoveSpool, AStepNotHereOrOfAnotherDispatchIsAnswered2AndOneEndedHereReportsToTheNewHost)
{
    start("2 4 -30000 11");
    ASSERT_FALSE(HasFailure());

    // A step that was never here.
    EXPECT_EQ(move("node7.1.0", kNewHost, 1000, kNewHost), 2);
    EXPECT_TRUE(logged("Unable to locate job data for step node7.1.0.")) << daemon->report();

    // The step here is another dispatch: it ends, still reporting to the
    // job queue daemon it came from.
    std::string step = startStep(3);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(move(step, kNewHost, 999, kNewHost), 2);
    EXPECT_TRUE(logged("Step " + step + " (dispatched at ")) << daemon->report();
    ASSERT_TRUE(wait_for([&] { return OldHeard::log().count(step, Status::REMOVED) == 1; }, 15000, 10))
        << daemon->report() << read_file(starterLog);
    EXPECT_TRUE(logged("Starter of step " + step + " (pid")) << daemon->report();
    const std::string ended = daemon->dir + "/execute/terminated/job_status." + step;
    EXPECT_EQ(scheddHostIn(ended), kOldHost);

    // Ended here under another dispatch: not found.
    EXPECT_EQ(move(step, kNewHost, 999, kNewHost), 2);
    EXPECT_EQ(scheddHostIn(ended), kOldHost);
    // Ended here under this one: 3; the file names the new host and the
    // final status goes there.
    EXPECT_EQ(move(step, kNewHost, 1000, kNewHost), 3) << daemon->report();
    EXPECT_EQ(scheddHostIn(ended), kNewHost);
    EXPECT_TRUE(wait_for([&] { return NewHeard::log().count(step, Status::REMOVED) == 1; }, 15000, 10))
        << daemon->report();
    EXPECT_EQ(NewHeard::log().count(step, Status::RUNNING), 0);
    EXPECT_EQ(daemon->stop(), 0) << daemon->report();
}

TEST_F(StartdMoveSpool, ASenderOlderThan160SendsNoDispatchTimeAndAnEndedStepIsNotLookedFor)
{
    start("2 4 11");
    ASSERT_FALSE(HasFailure());
    std::string step = startStep(4);
    ASSERT_FALSE(HasFailure());

    // No dispatch time: the step here is taken for the one moved.
    EXPECT_EQ(move(step, kNewHost, -1, kNewHost, 159), 1) << daemon->report();
    EXPECT_TRUE(wait_for([&] { return read_file(starterLog).find("schedd host 127.0.0.2\n") != std::string::npos; },
                         10000, 10))
        << read_file(starterLog) << daemon->report();
    openGate();
    ASSERT_TRUE(wait_for([&] { return NewHeard::log().count(step, Status::COMPLETED) == 1; }, 15000, 10))
        << daemon->report();
    EXPECT_TRUE(logged("Starter of step " + step + " (pid")) << daemon->report();

    // Once it has left the table its file in "terminated" is not looked at.
    EXPECT_EQ(move(step, kNewHost, -1, kNewHost, 159), 2);
    EXPECT_TRUE(logged("Unable to locate job data for step " + step + ".")) << daemon->report();
    EXPECT_EQ(NewHeard::log().count(step, Status::COMPLETED), 1);
    EXPECT_EQ(daemon->stop(), 0) << daemon->report();
}

}  // namespace
