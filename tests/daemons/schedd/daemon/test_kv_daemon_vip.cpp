// The job queue daemon and a checkpoint product step's virtual addresses:
// the product's mark given at arrival, the start that obtains or reads
// back the addresses (or rejects the step), and the ends that give them
// back, against our virtual-IP server on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "log_capture.h"
#include "queue/schedd_job.h"
#include "records/job/status.h"
#include "step/schedd_step.h"
#include "vip_step_fixture.h"

namespace {

using namespace schedd_test;

// Runs steps through a daemon's start and end paths and compares three views of the outcome: the
// step record, the log and what the address server still holds. The fixture brings up the spooled
// daemon, then a server process, then the configuration naming that server's port. A builder makes
// a step, file() queues it and returns it locked and referenced, and the test starts it, ends it
// and unlocks it. References and temporary files collect in the fixture and are given back in
// TearDown. The first test needs none of this and calls the marking function on bare jobs.
typedef std::vector<std::string> Addresses;

TEST(ReplikonMark, OnlyACheckpointableParallelStepUnderTheEnablementIsAProductJob)
{
    // The mark needs all three conditions, but the id checked below depends on checkpoint alone:
    // the serial CHECKPOINT_YES row ends unmarked yet with a replikonId.
    struct {
        int mode;
        int checkpoint;
        int enabled;
        int marked;
    } cases[] = {
        {Step::PARALLEL, StepVars::CHECKPOINT_YES, 1, 1},   {Step::PARALLEL, StepVars::CHECKPOINT_INTERVAL, 1, 1},
        {Step::PARALLEL, StepVars::CHECKPOINT_YES, 0, 0},   {Step::PARALLEL, StepVars::CHECKPOINT_NO, 1, 0},
        {Step::SERIAL, StepVars::CHECKPOINT_YES, 1, 0},     {Step::SERIAL, StepVars::CHECKPOINT_NO, 1, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        Step* st = nullptr;
        KvJob* job = restartable_job(++n, Job::BATCH, st);
        st->mode = c.mode;
        st->stepVars()->checkpoint = c.checkpoint;
        // What a submitter sent is not kept.
        st->stepVars()->flags |= StepVars::REPLIKON;
        // The mark is already set on entry, so the rows expecting 0 show that it is actively
        // cleared, not merely left unset.
        KvDaemon::setReplikonIds(*job, c.enabled);
        EXPECT_EQ((st->stepVars()->flags & StepVars::REPLIKON) != 0, c.marked != 0)
            << c.mode << " " << c.checkpoint << " " << c.enabled;
        EXPECT_TRUE(st->stepVars()->flags & StepVars::RESTART) << "the other marks stay";
        EXPECT_EQ(st->replikonId.empty(), c.checkpoint == StepVars::CHECKPOINT_NO);
        job->rel_ref("test");
    }
}

class DaemonVip : public SpooledDaemonTest<RecordingDaemon> {
protected:
    DaemonVip() : SpooledDaemonTest("vorax-dvip") {}
    void SetUp() override
    {
        // A skip here still runs TearDown, with d possibly not made yet; hence the null test
        // there.
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        SpooledDaemonTest::SetUp();
        // The base SetUp has to come first, and the port is known only once the server has
        // started. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(server.start(dir)) << "replikon_vipserver did not start";
        ASSERT_TRUE(configure_vipserver(dir, server.port));
    }
    void TearDown() override
    {
        if (d) d->settle();
        // Pairs with the "test" reference findStep took in file().
        for (ScheddStep* ss : held) ss->rel_stepRef("test");
        for (const std::string& p : tmpFiles) unlink(p.c_str());
        SpooledDaemonTest::TearDown();
    }
    // The example step of job n in the daemon's trees, locked, Idle.
    ScheddStep* file(ReplikonStepBuilder& b)
    {
        example_step(b);
        tmpFiles.push_back(std::string("/tmp/.ckpt_vip.dat") + b.step->id().chars());
        EXPECT_EQ(d->insertJob(b.job, 0), 0);
        ScheddStep* ss = d->findStep(b.step->id(), "test");
        if (ss == nullptr) return nullptr;
        // Recorded before locking, so TearDown drops the reference even if the test stops early.
        // The lock is the caller's to release.
        held.push_back(ss);
        ss->Lock("test");
        return ss;
    }
    std::string messages(KvStep* st)
    {
        // The text is copied into the returned std::string while this local buffer still exists.
        string text;
        return st->getMessages(text).chars();
    }
    VipServerProcess server;
    std::vector<ScheddStep*> held;
    std::vector<std::string> tmpFiles;
};

TEST_F(DaemonVip, AFirstStartObtainsTheAddressesAndTheStepsEndsGiveThemBack)
{
    struct {
        const char* what;
        std::function<void(RecordingDaemon*, ScheddStep*)> end;
        // Or-ed into the step's flags before the start; the default 0 changes nothing.
        unsigned int kind = 0;
    } ends[] = {
        {"completed", [](RecordingDaemon* d, ScheddStep* ss) { d->completeStep(ss, Step::COMPLETED); }},
        // Its start obtained addresses as well.
        {"an MPICH step completed", [](RecordingDaemon* d, ScheddStep* ss) { d->completeStep(ss, Step::COMPLETED); },
         StepVars::MPICH},
        {"vacated",
         [](RecordingDaemon* d, ScheddStep* ss) {
             // Every machine's status is set by hand before the daemon is told of the end, in
             // place of reports from running machines.
             for (int i = 0; i < ss->step()->machineCount(); i++) ss->machineStatus(i)->state(Status::VACATED);
             d->vacateStep(ss);
         }},
        {"rejected",
         [](RecordingDaemon* d, ScheddStep* ss) {
             for (int i = 0; i < ss->step()->machineCount(); i++) ss->machineStatus(i)->state(Status::REJECTED);
             d->rejectStep(ss, 0);
         }},
    };
    int n = 100;
    for (auto& e : ends) {
        SCOPED_TRACE(e.what);
        // Each end has a directory of its own, named after the row, so the file read back below
        // cannot be one left by an earlier row.
        ReplikonStepBuilder b(++n, dir + "/" + e.what);
        ScheddStep* ss = file(b);
        ASSERT_NE(ss, nullptr);
        b.step->stepVars()->flags |= e.kind;
        b.step->oldestVersion = 140;
        EXPECT_EQ(d->initiateStepStart(ss), 1);
        EXPECT_EQ(b.step->state(), Step::PENDING);
        const std::string copied = read_file(dir + "/" + e.what + "/ckpt/.ckpt_vip.dat");
        EXPECT_EQ(occurrences(copied, "\n"), 13);
        EXPECT_EQ(occurrences(copied, std::string("STEP_VIMBRE::virtual_ip=") + b.step->masterVirtualIp.chars()), 1);
        // The same three addresses are what the release line must count after the end.
        EXPECT_EQ(server.held(kPeNet).size(), 3u);
        // Opened after the start, so only lines logged by the end itself are counted.
        LogCapture log(D_ALWAYS | D_CKPT);
        e.end(d, ss);
        EXPECT_EQ(log.count("Released 3 addresses on network 192.168.1.0/24."), 1);
        EXPECT_TRUE(server.held(kPeNet).empty());
        ss->UnLock("test");
    }
}

TEST_F(DaemonVip, AStartWhoseAddressesCannotBeHadRejectsTheStep)
{
    // Row order matters: n starts at 200 and is incremented before use, so the first row is step
    // 201, the id its message spells out. A row inserted above would shift the ids of those after
    // it.
    struct {
        const char* what;
        std::function<void(KvStep*)> change;
        std::string message;
    } cases[] = {
        {"a restart without its file",
         [](KvStep* st) { st->stepVars()->flags |= StepVars::RESTART_FROM_CKPT; },
         "int KvDaemon::initiateStepStart(ScheddStep*, KvStep*): " + vip_step_id(201) +
             ": Errors encountered while adding Replikon virtual IP addresses to job step on restart from a "
             "checkpoint.\n"},
        {"a first start on a network without a vipserver",
         [](KvStep* st) { st->physicalNetwork = "192.168.9.0/24"; },
         "int KvDaemon::initiateStepStart(ScheddStep*, KvStep*): " + vip_step_id(202) +
             ": Errors encountered while adding Replikon virtual IP addresses to job step.\n"},
        {"a copy the owner cannot make",
         [](KvStep* st) { st->stepVars()->ckptDir = "relative"; },
         "int KvDaemon::initiateStepStart(ScheddStep*, KvStep*): " + vip_step_id(203) +
             ": Errors encountered while adding Replikon virtual IP addresses to job step.\n"},
        // Refused without a message.
        {"a step that may not be checkpointed",
         [](KvStep* st) { st->stepVars()->checkpoint = StepVars::CHECKPOINT_NO; }, ""},
    };
    int n = 200;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplikonStepBuilder b(++n, dir);
        ScheddStep* ss = file(b);
        ASSERT_NE(ss, nullptr);
        // Changed only after the step was queued, so it is the start that meets the bad value, not
        // the insertion.
        c.change(b.step);
        // Drops reports from queuing this step or from earlier rows; the start must then add
        // exactly one, -1.
        d->reports.clear();
        LogCapture log(D_ALWAYS | D_CKPT);
        EXPECT_EQ(d->initiateStepStart(ss), -1);
        // A rejected start leaves the step Idle, not Pending as a successful one does.
        EXPECT_EQ(b.step->state(), Step::IDLE);
        EXPECT_EQ(d->reportsSeen(), std::vector<int>{-1});
        EXPECT_EQ(messages(b.step), c.message);
        // One release is logged in every row, even where no address can have been obtained, such
        // as the restart without its file.
        EXPECT_EQ(log.count("releaseVirtualAddresses(): " + std::string(b.step->id().chars()) + ": "), 1)
            << "given back before the rejection";
        EXPECT_TRUE(server.held(kPeNet).empty());
        ss->UnLock("test");
    }
}

TEST_F(DaemonVip, ARestartedStepStartsWithTheAddressesOfItsFirstStart)
{
    ReplikonStepBuilder b(300, dir);
    ScheddStep* ss = file(b);
    ASSERT_NE(ss, nullptr);
    ASSERT_EQ(d->initiateStepStart(ss), 1);
    // Vacating gives the addresses back but leaves the step Idle, so it can be started a second
    // time.
    for (int i = 0; i < b.step->machineCount(); i++) ss->machineStatus(i)->state(Status::VACATED);
    d->vacateStep(ss);
    ASSERT_EQ(b.step->state(), Step::IDLE);
    ASSERT_TRUE(server.held(kPeNet).empty());
    // This flag selects reading the addresses back over obtaining new ones. It works here because
    // the first start left its file; the same flag on a never-started step is rejected in the test
    // above.
    b.step->stepVars()->flags |= StepVars::RESTART_FROM_CKPT;
    LogCapture log(D_ALWAYS | D_CKPT);
    EXPECT_EQ(d->initiateStepStart(ss), 1);
    EXPECT_EQ(log.count("Re-using addresses on network 192.168.1.0/24 on restart."), 1);
    // The order counts in this comparison; the master's address, checked next, is the last of the
    // three.
    EXPECT_EQ(server.held(kPeNet), (Addresses{"10.8.0.10", "10.8.0.11", "10.8.0.12"}));
    EXPECT_STREQ(b.step->masterVirtualIp.chars(), "10.8.0.12");
    ss->UnLock("test");
}

}  // namespace
