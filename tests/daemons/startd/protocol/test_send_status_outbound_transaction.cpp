// A status to the job queue daemon that could not be sent: whether it is
// sent again, from where the step stands and how often it has failed; the
// exchanges of a status and of an accounting record, which run without the
// daemon's thread control; and the removal of an ended step's files its
// job queue daemon orders once it has the final status, while the step may
// still be on its way out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/startd.h"
#include "file_text.h"
#include "foundation/concurrency/thread.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/hierarchical_data.h"
#include "protocol/send_status_outbound_transaction.h"
#include "protocol/startd_job_cmd.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "steps/startd_step.h"

namespace {

using T = SendStatusOutboundTransaction;

TEST(SendStatusRetry, TheDecisionFollowsTheStepAndTheAttempts)
{
    const int own = -1, port = 9605;
    struct Case {
        const char* what;
        int shutting;
        T::StepWhere where;
        int final;
        int replyPort;
        int attempts;
        T::Verdict verdict;
    } cases[] = {
        {"shutting down, even a final status of a live step", 1, T::STEP_IN_TABLE, 1, own, 1, T::STOP_SHUTDOWN},
        {"a live step's passing status", 0, T::STEP_IN_TABLE, 0, own, 1, T::RESEND},
        {"a live step's status, last attempt but one", 0, T::STEP_IN_TABLE, 0, own, 7, T::RESEND},
        {"a live step's status, attempts used up", 0, T::STEP_IN_TABLE, 0, own, 8, T::STOP_ATTEMPTS},
        {"an ended step's final status, its file left", 0, T::STEP_FILE_ONLY, 1, own, 3, T::RESEND},
        {"an ended step's final status, attempts used up", 0, T::STEP_FILE_ONLY, 1, own, 8, T::STOP_ATTEMPTS},
        {"an ended step's stale passing status", 0, T::STEP_FILE_ONLY, 0, own, 1, T::STOP_NOT_FINAL},
        {"neither step nor file, final", 0, T::STEP_GONE, 1, own, 1, T::STOP_NO_DATA},
        {"neither step nor file, passing", 0, T::STEP_GONE, 0, own, 1, T::STOP_NO_DATA},
        {"a reply port: the third failure is sent again", 0, T::STEP_IN_TABLE, 1, port, 3, T::RESEND},
        {"a reply port: the fourth failure gives up", 0, T::STEP_IN_TABLE, 1, port, 4, T::STOP_REPLY_PORT},
        {"a reply port: no step, no file", 0, T::STEP_GONE, 1, port, 1, T::STOP_NO_DATA},
    };
    for (const Case& c : cases)
        EXPECT_EQ(T::retryDecision(c.shutting, c.where, c.final, c.replyPort, c.attempts), c.verdict) << c.what;
}

class SendStatusRetryOnTheDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-retry");
        mkdir((dir + "/terminated").c_str(), 0700);
        d.reset(new Startd());
        d->executeDir = dir.c_str();
    }
    void TearDown() override
    {
        d.reset();
        Startd::theStartd = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // A transaction for step id with a status in state.
    static T* status(const char* id, int state)
    {
        Status s;
        s.stateValue = state;
        return new T(string(id), 1000, s);
    }
    std::string dir;
    std::unique_ptr<Startd> d;
};

TEST_F(SendStatusRetryOnTheDaemon, AStepOutOfTheTableIsFoundByItsStatusFileOrGivenUp)
{
    LogCapture log(0x100000);
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* live = new StartdStep();
    job->addStep(live);
    live->setId(string("h.1.0"));
    ASSERT_EQ(d->starter_table.addEntry(live), 1);
    std::ofstream(dir + "/job_status.h.2.0") << "";              // left the table, file not moved yet
    std::ofstream(dir + "/terminated/job_status.h.3.0") << "";   // ended, its file in "terminated"

    EXPECT_EQ(T::whereIs(string("h.1.0")), T::STEP_IN_TABLE);
    EXPECT_EQ(T::whereIs(string("h.2.0")), T::STEP_FILE_ONLY);
    EXPECT_EQ(T::whereIs(string("h.3.0")), T::STEP_FILE_ONLY);
    EXPECT_EQ(T::whereIs(string("h.4.0")), T::STEP_GONE);

    struct Case {
        const char* id;
        int state;
        OutboundTransAction::_reinit_rc rc;
        const char* line;
    } cases[] = {
        {"h.1.0", Status::RUNNING, OutboundTransAction::REINIT_RESEND, nullptr},
        {"h.3.0", Status::COMPLETED, OutboundTransAction::REINIT_RESEND, nullptr},
        {"h.3.0", Status::RUNNING, OutboundTransAction::REINIT_GIVE_UP,
         "JOB_STATUS: Step h.3.0 has already terminated. Will not retry sending of non-terminating status"},
        {"h.4.0", Status::COMPLETED, OutboundTransAction::REINIT_GIVE_UP,
         "JOB_STATUS: Unable to locate job data for step h.4.0. Will not retry."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + Status::stateName(c.state));
        log.clear();
        T* t = status(c.id, c.state);
        EXPECT_EQ(t->reInit(1), c.rc);
        EXPECT_EQ(log.count("JOB_STATUS: SendStatusOutboundTransaction failed."), 1);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1);
        }
        delete t;
    }

    // Once the daemon shuts down nothing is sent again.
    d->shutting_down = 1;
    T* t = status("h.1.0", Status::COMPLETED);
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    delete t;
    d->starter_table.removeEntry(live);
    job->rel_ref(nullptr);
}

TEST_F(SendStatusRetryOnTheDaemon, OnlyAFinalAccountingRecordIsSentAgainAndABoundedNumberOfTimes)
{
    Status s;
    s.stateValue = Status::COMPLETED;
    AcctUpdateCommand final(string("h.1.0"), s, nullptr);
    s.stateValue = Status::RUNNING;
    AcctUpdateCommand periodic(string("h.1.0"), s, nullptr);
    EXPECT_EQ(final.reInit(1), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(final.reInit(AcctUpdateCommand::ATTEMPT_LIMIT - 1), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(final.reInit(AcctUpdateCommand::ATTEMPT_LIMIT), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(periodic.reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    d->shutting_down = 1;
    EXPECT_EQ(final.reInit(1), OutboundTransAction::REINIT_GIVE_UP);
}

// One exchange of t with a job queue daemon that reads `records` records
// and answers ans, run as the queue's sending thread runs it
// (executeCommand), on a thread of its own while this thread holds the
// thread control, and the status lock of held (as the end of a step holds
// it while its usage file is written) when given, for up to holdMs.
// Whether the exchange ended while they were still held here (then they
// are let go, so that the exchange ends either way); t's status once it
// has ended.
struct HeldExchange {
    int endedUnderHold = 0;
    int status = -1;
};

HeldExchange exchange_under_hold(OutboundTransAction* t, int records, int ans, StartdStep* held, int holdMs)
{
    HeldExchange r;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return r;
    EXPECT_EQ(Thread::gainControl(), 1);
    if (held != nullptr)
        held->statusLock.pr();
    std::thread peer([&] {
        KwStream in(new FileDesc(sv[1]), XDR_DECODE);
        for (int i = 0; i < records; i++)
            in.skiprecord();
        in.encode();
        int a = ans;
        in.route(a);
        in.endofrecord(TRUE);
    });
    std::atomic<int> ended{0};
    std::thread sender([&] {
        KwStream out(new FileDesc(sv[0]), XDR_ENCODE);
        t->status = 1;
        t->executeCommand(&out);
        ended = 1;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
    while (!ended.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r.endedUnderHold = ended.load();
    if (held != nullptr)
        held->statusLock.v();
    Thread::loseControl();
    sender.join();
    peer.join();
    r.status = t->status;
    return r;
}

}  // namespace

// The status road runs without the execution daemon's thread control: a
// status and an accounting record go out and are answered while another
// thread holds it (the start path, a starter's report), so neither waits
// for the other. A refusal of a final status removes the step's files,
// which takes the control: that exchange ends only once the control is
// free. A final status of a step still in the table goes once the step's
// end has written its files (its status lock is free); a passing status,
// and a final one of a step no longer here, do not wait for it.
TEST_F(SendStatusRetryOnTheDaemon, TheStatusRoadWaitsForNoThreadControlAndAFinalStatusForTheStepsFiles)
{
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* live = new StartdStep();
    job->addStep(live);
    live->setId(string("h.7.0"));
    ASSERT_EQ(d->starter_table.addEntry(live), 1);
    Status s;
    s.stateValue = Status::RUNNING;
    Status ended;
    ended.stateValue = Status::COMPLETED;
    struct Case {
        const char* what;
        OutboundTransAction* t;
        int records;   // what the peer reads before it answers
        int ans;
        StartdStep* held;
        int endedUnderHold;
    } cases[] = {
        {"a passing status", new T(string("h.6.0"), 1000, s), 2, 1, nullptr, 1},
        {"a final status", new T(string("h.6.0"), 1000, ended), 2, 1, nullptr, 1},
        {"a final accounting record", new AcctUpdateCommand(string("h.6.0"), ended, nullptr), 1, 1, nullptr, 1},
        {"a final status refused: its files go under the control", new T(string("h.6.0"), 1000, ended), 2, -1,
         nullptr, 0},
        {"a passing status while the step's end writes", new T(string("h.7.0"), 1000, s), 2, 1, live, 1},
        {"a final status while the step's end writes", new T(string("h.7.0"), 1000, ended), 2, 1, live, 0},
        {"a final accounting record while the step's end writes",
         new AcctUpdateCommand(string("h.7.0"), ended, nullptr), 1, 1, live, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.t->get_ref("test");
        // An exchange that must end under the hold gets five seconds; one
        // that must wait is watched for a fifth of one.
        HeldExchange r = exchange_under_hold(c.t, c.records, c.ans, c.held, c.endedUnderHold ? 5000 : 200);
        EXPECT_EQ(r.endedUnderHold, c.endedUnderHold);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(Thread::hasControl());
        c.t->rel_ref("test");
    }
    d->starter_table.removeEntry(live);
    job->rel_ref(nullptr);
}

// The job queue daemon may take a step's final status and order its files
// removed (17) before the step has left the table here. The ended step is
// not vacated (its starter is not signalled), and its files, which its end
// moves to "terminated" after the order, go there and then; a step that
// still runs is vacated as before.
TEST_F(SendStatusRetryOnTheDaemon, FilesRemovedBeforeAnEndedStepLeftTheTableGoAsItLeaves)
{
    LogCapture log(D_ALWAYS | D_HIERARCHICAL);
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* s = new StartdStep();
    job->addStep(s);
    s->setId(string("h.5.0"));
    s->_schedd_host = "127.0.0.1";
    s->dispatchTime = 1000;
    ASSERT_EQ(d->starter_table.addEntry(s), 1);
    s->_status_file = new StatusFile((dir + "/job_status.h.5.0").c_str());
    ASSERT_EQ(s->_status_file->create(), 0);
    s->_status.stateValue = Status::COMPLETED;
    StartdJobCmd* cmd = static_cast<StartdJobCmd*>(StartdJobCmd::allocStartdJobCmd());
    cmd->get_ref("test");
    cmd->stepId = s->id();
    cmd->dispatchTime = 1000;
    cmd->step = s;
    EXPECT_EQ(cmd->rmStartdFiles("127.0.0.1", ""), HierarchicalData::DELIVERED);
    cmd->step = nullptr;
    cmd->rel_ref("test");
    EXPECT_EQ(log.count("The job step will be removed from this node."), 0);
    struct stat st;
    EXPECT_EQ(stat((dir + "/job_status.h.5.0").c_str(), &st), 0);
    d->starter_table.removeEntry(s);
    EXPECT_NE(stat((dir + "/job_status.h.5.0").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/terminated/job_status.h.5.0").c_str(), &st), 0);
    job->rel_ref(nullptr);
}
