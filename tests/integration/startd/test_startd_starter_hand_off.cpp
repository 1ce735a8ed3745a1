// What the built execution daemon passes on to a running step's starter,
// with the stand-in starter and a stand-in job queue daemon on loopback:
// the start of a parallel step's master task (64) and the master task's
// port (103 down the tree, 163 to the starter), a client's connection
// handed over (76, 130, 167) for the step's owner only, and the complete
// order (89), direct and down the tree. A starter that cannot be reached
// has its step vacated (64, 163) or terminated (89).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "empty_order.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "queue_send.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

const uid_t kOwner = 65534;   // the steps' owner
const uid_t kOther = 1000;    // an ordinary user who does not own them

// The errors the nodes report back to the originator (102) for the job
// commands and master ports this process sends, as "<step> <code>". Each
// order's report comes on a connection of its own, so the reports of
// orders sent one after the other may come in either order: they are
// given sorted.
struct Failures {
    std::mutex m;
    std::vector<std::string> reports;
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> sorted = reports;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::string text()
    {
        std::string t = "errors reported:";
        for (const std::string& r : get()) t += " [" + r + "]";
        return t + "\n";
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        reports.clear();
    }
    static void add(const HierarchicalData& d, const string& step)
    {
        std::lock_guard<std::mutex> g(failures.m);
        for (int i = 0; i < d.errorCount(); ++i)
            failures.reports.push_back(std::string(step.chars()) + " " + std::to_string(d.errorCode(i)));
    }
    static Failures failures;
};
Failures Failures::failures;

class RecordingJobCmd : public HierJobCmd {
public:
    static HierJobCmd* make() { return new RecordingJobCmd(); }
    void reportFailure() override { Failures::add(*this, stepId); }
};

class RecordingMasterPort : public HierMasterPort {
public:
    static HierMasterPort* make() { return new RecordingMasterPort(); }
    void reportFailure() override { Failures::add(*this, stepName); }
};

// An order naming a step (64, 89) straight from the job queue daemon's
// side, from the address from (empty: the system's choice); its answer,
// -100 when none came.
class StepIdOrder : public EmptyOrder {
public:
    StepIdOrder(int code, const std::string& id) : EmptyOrder(code), stepId(id.c_str()) {}
    bool writeBody(KwStream& s) override { return s.route(stepId) != 0; }
    string stepId;
};

int send_step_order(int port, int code, const std::string& stepId, const char* from = "")
{
    MachineQueue::setDefaultSourceAddress(from);
    int a;
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
        // An order the daemon does not hear is not answered.
        q.setIoTimeout(2000);
        StepIdOrder* t = new StepIdOrder(code, stepId);
        send_and_wait(q, "startd", t);
        a = t->answer.load();
        t->rel_ref("test");
        q.shutdown();
    }
    MachineQueue::setDefaultSourceAddress("");
    return a;
}

// The master task's port and host for the step, down the tree as the job
// queue daemon sends it.
void send_master_port(const std::string& stepId, int port, const char* host)
{
    HierMasterPort* p = HierMasterPort::_allocFcn();
    p->stepName = stepId.c_str();
    p->masterPort = port;
    p->masterHost = host;
    root_send(p);
}

// A client run as uid that sends the hand-off code for the step: the ints
// that came back on its connection ("1 76": the daemon's 1, then the
// starter's record on the passed connection), "none" when nothing came.
std::string spawn_as(uid_t uid, int port, int code, const std::string& stepId)
{
    std::string out = fake_starter_output_as(
        uid, {"VORAX_FAKE_SEND_SPAWN=" + std::to_string(port) + " " + std::to_string(code) + " " + stepId});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class StartdStarterHandOff : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = cannot_send_as(kOwner);
        if (why.empty()) why = cannot_send_as(kOther);
        if (!why.empty()) GTEST_SKIP() << why;
        HierJobCmd::_allocFcn = &RecordingJobCmd::make;
        HierMasterPort::_allocFcn = &RecordingMasterPort::make;
        Failures::failures.clear();
        HeardStatuses::current() = &got;
        d.reset(new StartdDaemon("vorax-hand-off", true));
        starterLog = d->dir + "/starter.log";
        closeGate = d->dir + "/close-commands";
    }
    void TearDown() override
    {
        if (d && d->pid > 0) {
            EXPECT_EQ(d->stop(), 0) << d->report();
        }
        schedd.reset();
        d.reset();
        HeardStatuses::current() = nullptr;
        HierJobCmd::_allocFcn = &HierJobCmd::allocHierJobCmd;
        HierMasterPort::_allocFcn = &HierMasterPort::allocHierMasterPort;
    }
    // The daemon with the stand-in starter reporting the states.
    void start(const std::string& states)
    {
        d->settings = fake_starter_settings(*d, "0");
        d->settings.push_back({"MAX_STARTERS", "4"});
        d->settings.push_back({"STARTD_DEBUG", "D_STARTD D_HIERARCHICAL"});
        // 127.0.0.2 is a machine of the cluster too, where another job
        // queue daemon may run.
        d->settings.push_back({"MACHINE_LIST", "127.0.0.1 127.0.0.2"});
        d->env = {{"VORAX_FAKE_STARTER_LOG", starterLog},
                  {"VORAX_FAKE_STARTER_STATES", states},
                  {"VORAX_FAKE_STARTER_CLOSE_GATE", closeGate}};
        schedd.reset(new StatusRecordingSchedd(d->scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d->scheddPort); }, 10000));
        d->start();
        ASSERT_TRUE(d->listening()) << d->report();
    }
    // Starts a step of kOwner and waits until its job queue daemon hears
    // that it runs.
    void startStep(const std::string& jobId, const std::string& stepId)
    {
        HierarchicalCommunique::setPort(KW_ROUTE_STARTD, d->streamPort);
        HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, d->scheddPort);
        Job* job = make_job(jobId, stepId, 1000, "127.0.0.1");
        Credential* c = new Credential();
        c->uid = kOwner;
        c->gid = kOwner;
        c->uname = "nobody";
        job->credential(*c);
        root_send_start_order(job, stepId);
        ASSERT_TRUE(wait_for([&] { return got.count(stepId, Status::RUNNING) == 1; }, 15000)) << d->report();
    }
    std::string starter() const { return read_file(starterLog); }
    size_t starterNotes(const std::string& line) const
    {
        size_t n = 0;
        for (const std::string& l : lines_with(starter(), line)) n += l == line || l == line + "\n";
        return n;
    }
    bool starterSaid(const std::string& line, size_t times = 1)
    {
        return wait_for([&] { return starterNotes(line) == times; }, 15000);
    }
    bool logged(const std::string& text)
    {
        return wait_for([&] { return d->logText().find(text) != std::string::npos; }, 10000);
    }

    std::unique_ptr<StartdDaemon> d;
    std::unique_ptr<StatusRecordingSchedd> schedd;
    HeardStatuses got;
    std::string starterLog, closeGate;
};

// 64 and 103 reach the starter of a held step as 64 and 163; a step that
// is not here is logged (64 answered -1, the master port still counts as
// delivered); 64 from another host than the step's job queue daemon's is
// not heard. Once the starter no longer takes orders, the next 64 vacates
// the step.
TEST_F(StartdStarterHandOff, TheMasterTaskStartAndItsPortReachTheStarterUntilItCannotBeReached)
{
    start("2 4 640 -60000 11");
    ASSERT_FALSE(HasFailure());
    startStep("node1.1", "node1.1.0");
    const int port = d->streamPort;

    EXPECT_EQ(send_step_order(port, CMD_InitiateExec, "node1.9.0"), -1);
    EXPECT_TRUE(logged("EXEC_START: Unable to locate job data for step node1.9.0. Can't contact starter."))
        << d->report();
    EXPECT_EQ(send_step_order(port, CMD_InitiateExec, "node1.1.0", "127.0.0.2"), -100);
    EXPECT_TRUE(logged("127.0.0.2 refused: not the step's job queue daemon 127.0.0.1.")) << d->report();
    EXPECT_EQ(send_step_order(port, CMD_InitiateExec, "node1.1.0"), 1);
    EXPECT_TRUE(starterSaid("initiate exec node1.1.0")) << starter() << d->report();

    send_master_port("node1.9.0", 4711, "m1.example.org");
    EXPECT_TRUE(logged("H_SENDPORT: Unable to locate job data for step node1.9.0. Can't contact starter."))
        << d->report();
    // A name that only begins like the step's is another step.
    send_master_port("node1.1.0.0", 4711, "m1.example.org");
    send_master_port("node1.1.0", 4711, "m1.example.org");
    EXPECT_TRUE(starterSaid("master port 4711 m1.example.org node1.1.0")) << starter() << d->report();
    EXPECT_TRUE(logged("H_SENDPORT: Unable to locate job data for step node1.1.0.0.")) << d->report();
    EXPECT_EQ(Failures::failures.get(), std::vector<std::string>{});
    EXPECT_EQ(1u, starterNotes("initiate exec node1.1.0"));

    write_file(closeGate, "");
    ASSERT_TRUE(starterSaid("commands closed node1.1.0")) << starter();
    EXPECT_EQ(send_step_order(port, CMD_InitiateExec, "node1.1.0"), 1);
    EXPECT_TRUE(logged("Unable to pass start executable order to starter for step node1.1.0. Vacating step."))
        << d->report();
    EXPECT_TRUE(wait_for([&] { return got.count("node1.1.0", Status::VACATED) == 1; }, 15000)) << d->report();
    EXPECT_EQ(1u, starterNotes("initiate exec node1.1.0"));
}

// A starter that died before the port arrives: the step is vacated here.
TEST_F(StartdStarterHandOff, AMasterPortForAStarterThatTakesNoOrdersVacatesTheStep)
{
    write_file(closeGate, "");
    start("2 4 640 -60000 11");
    ASSERT_FALSE(HasFailure());
    startStep("node1.2", "node1.2.0");
    ASSERT_TRUE(starterSaid("commands closed node1.2.0")) << starter();
    send_master_port("node1.2.0", 4712, "m1.example.org");
    EXPECT_TRUE(logged("Unable to pass Master port and host to starter for step node1.2.0. Vacating step."))
        << d->report();
    EXPECT_TRUE(wait_for([&] { return got.count("node1.2.0", Status::VACATED) == 1; }, 15000)) << d->report();
    EXPECT_EQ(0u, lines_with(starter(), "master port").size()) << starter();
}

// The connection of a hand-off goes to the step's starter, which goes on
// with the client on it, only for the step's owner or root; anyone else,
// like a client of a step that is not here, gets -8 (after 76's 1).
TEST_F(StartdStarterHandOff, AHandOffPassesTheConnectionOfTheStepsOwnerOrRootOnly)
{
    start("2 4 -60000 11");
    ASSERT_FALSE(HasFailure());
    startStep("node1.3", "node1.3.0");
    struct Case {
        uid_t uid;
        int code;
        const char* step;
        const char* answers;   // what came back on the client's connection
        const char* passed;    // the starter's note, none when null
    } cases[] = {
        {kOwner, CMD_SpawnMpichParallelTaskCmd, "node1.3.0", "167", "passed 167 node1.3.0"},
        {kOther, CMD_SpawnMpichParallelTaskCmd, "node1.3.0", "-8", nullptr},
        {kOwner, CMD_SpawnParallelTaskManager, "node1.3.0", "130", "passed 130 node1.3.0"},
        {0, CMD_SpawnParallelTaskManager, "node1.3.0", "130", "passed 130 node1.3.0"},
        {kOther, CMD_PassOpenSocketStartd, "node1.3.0", "1 -8", nullptr},
        {kOwner, CMD_PassOpenSocketStartd, "node1.3.0", "1 76", "passed 76 node1.3.0"},
        {kOwner, CMD_PassOpenSocketStartd, "node1.8.0", "1 -8", nullptr},
        {kOwner, CMD_SpawnMpichParallelTaskCmd, "node1.8.0", "-8", nullptr},
    };
    std::map<std::string, size_t> passed;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " " + std::to_string(c.code) + " " + c.step);
        EXPECT_EQ(spawn_as(c.uid, d->streamPort, c.code, c.step), c.answers) << d->report() << starter();
        if (c.passed != nullptr) {
            EXPECT_TRUE(starterSaid(c.passed, ++passed[c.passed])) << starter();
        }
    }
    EXPECT_EQ(4u, lines_with(starter(), "passed ").size()) << starter();
    EXPECT_EQ(2u, lines_with(d->logText(), "(uid 1000) is neither the step's owner, root nor the administrative user; "
                                           "the connection is not passed.")
                      .size())
        << d->report();
    EXPECT_TRUE(logged("PASS_OPEN_SOCKET: Job node1.8.0 cannot find starter process.")) << d->report();
    // The step ran on untouched.
    EXPECT_EQ(0, got.count("node1.3.0", Status::REMOVED));
}

// 89 direct (answer 1, 2, 0) and down the tree (no failure, 16, 8): a held
// step's starter is told once per order and only once down the tree; an
// ended step's final status goes to its job queue daemon again; a step
// whose starter cannot take the order is terminated.
TEST_F(StartdStarterHandOff, ACompleteOrderTellsAHeldStepsStarterAndReportsAnEndedStepAgain)
{
    start("2 4 640 -60000 11");
    ASSERT_FALSE(HasFailure());
    startStep("node1.4", "node1.4.0");
    startStep("node1.5", "node1.5.0");
    const int port = d->streamPort;
    // node1.5.0 ends (removed) and leaves the table.
    send_job_cmd(CMD_KillJob, "node1.5.0", 1000);
    ASSERT_TRUE(wait_for([&] { return got.count("node1.5.0", Status::REMOVED) == 1; }, 15000)) << d->report();
    Failures::failures.clear();
    struct stat st;
    const std::string ended = d->dir + "/execute/terminated/job_status.node1.5.0";
    ASSERT_TRUE(wait_for([&] { return stat(ended.c_str(), &st) == 0; }, 10000)) << d->report();

    EXPECT_EQ(send_step_order(port, CMD_CompleteJob, "node1.4.0"), 1);
    EXPECT_TRUE(starterSaid("complete node1.4.0")) << starter() << d->report();
    EXPECT_TRUE(wait_for([&] { return send_step_order(port, CMD_CompleteJob, "node1.5.0") == 2; }, 10000))
        << d->report();
    EXPECT_TRUE(wait_for([&] { return got.count("node1.5.0", Status::REMOVED) >= 2; }, 10000)) << d->report();
    EXPECT_EQ(send_step_order(port, CMD_CompleteJob, "node1.6.0"), 0);
    EXPECT_TRUE(logged("COMPLETE_JOB: Unable to locate job data for step node1.6.0.")) << d->report();

    const int reportedBefore = got.count("node1.5.0", Status::REMOVED);
    send_job_cmd(CMD_CompleteJob, "node1.4.0", 1000);
    EXPECT_TRUE(starterSaid("complete node1.4.0", 2)) << starter() << d->report();
    // The second order down the tree tells the starter nothing new.
    send_job_cmd(CMD_CompleteJob, "node1.4.0", 1000);
    send_job_cmd(CMD_CompleteJob, "node1.5.0", 1000);
    send_job_cmd(CMD_CompleteJob, "node1.6.0", 1000);
    const std::vector<std::string> errors = {"node1.5.0 16", "node1.6.0 8"};
    EXPECT_TRUE(wait_for([&] { return Failures::failures.get() == errors; }, 10000))
        << Failures::failures.text() << d->report();
    EXPECT_TRUE(wait_for([&] { return got.count("node1.5.0", Status::REMOVED) == reportedBefore + 1; }, 10000))
        << d->report();
    EXPECT_TRUE(logged("H_COMPLETE_JOB: Step node1.5.0 has already terminated.")) << d->report();
    EXPECT_TRUE(logged("H_COMPLETE_JOB: Unable to locate job data for step node1.6.0.")) << d->report();
    EXPECT_EQ(2u, starterNotes("complete node1.4.0")) << starter();
    EXPECT_EQ(0, got.count("node1.4.0", Status::REMOVED));

    // The starter no longer takes orders: the step is terminated.
    write_file(closeGate, "");
    ASSERT_TRUE(starterSaid("commands closed node1.4.0")) << starter();
    EXPECT_EQ(send_step_order(port, CMD_CompleteJob, "node1.4.0"), 1);
    EXPECT_TRUE(wait_for([&] { return got.count("node1.4.0", Status::REMOVED) == 1; }, 15000)) << d->report();
    EXPECT_TRUE(logged("The complete order did not reach the starter of step node1.4.0; the step is terminated."))
        << d->report();
}

}  // namespace
