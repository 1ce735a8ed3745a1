#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file_text.h"
#include "kwapi/net/kw_version.h"
#include "log_capture.h"
#include "kwapi/status/status_file.h"
#include "kwapi/status/usage_file.h"
#include "core/startd.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "steps/startd_step.h"

namespace {

TEST(StartdStep, StepIdsThatMayNameFiles)
{
    struct Case {
        const char* id;
        int ok;
    } cases[] = {
        {"node1.12.0", 1},
        {"node1.example.com.12.3", 1},
        {"../x", 0},
        {"..", 0},
        {"node1/../../etc.1.0", 0},
        {"node1..1.0", 0},
        {"node1.1", 0},
        {"node1.1.x", 0},
        {"", 0},
        {"node 1.1.0", 0},
        {".1.0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StartdStep::validStepId(string(c.id)), c.ok) << c.id;
}

class StepFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-step");
        terminated = dir + "/terminated";
        mkdir(terminated.c_str(), 0700);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    bool exists(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    std::string dir, terminated;
};

TEST_F(StepFiles, EveryRecordIsSavedAndRestored)
{
    StartdStep a;
    a.initialize(string("node1.7.0"), dir.c_str());
    ASSERT_EQ(a._status_file->create(), 0);
    a._job_class = "small";
    a._schedd_host = "schedd1";
    a._parent_node = "node0";
    for (const char* c : {"a", "b", "c"}) a._children.insert(string(c));
    a._child_count = 3;
    a._tree_level = 1;
    a._uid = 0;
    a._task_cpu_soft_limit = 3600;
    a._task_cpu_hard_limit = 7200;
    a._initiators = 4;
    a.jobKey = 99;
    a.dispatchTime = 1700000000;
    a._is_primary_node = 0;
    a._hier_state = 5;
    EXPECT_STREQ(a.childrenText().chars(), "a b c ");
    ASSERT_EQ(a.saveToFile(), 0);
    int pid = 4242;
    ASSERT_EQ(a._status_file->save(StatusFile::STARTER_PID, &pid), 0);
    int zero = 0;
    for (int code : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME_1,
                     StatusFile::CKPT_END_TIME_2})
        ASSERT_EQ(a._status_file->save(code, &zero), 0);
    ASSERT_EQ(a._status.state(Status::PENDING), 0);

    StartdStep b;
    b.initialize(string("node1.7.0"), dir.c_str());
    ASSERT_EQ(b.restoreFromFile(), 0);
    EXPECT_STREQ(b._job_class.chars(), "small");
    EXPECT_STREQ(b._schedd_host.chars(), "schedd1");
    EXPECT_STREQ(b._parent_node.chars(), "node0");
    ASSERT_EQ(b._children.size(), 3);
    EXPECT_STREQ(b._children[2].chars(), "c");
    EXPECT_EQ(b._child_count, 3);
    EXPECT_EQ(b._tree_level, 1);
    EXPECT_STREQ(b._user_name.chars(), "root");
    EXPECT_EQ(b._task_cpu_soft_limit, 3600);
    EXPECT_EQ(b._task_cpu_hard_limit, 7200);
    EXPECT_EQ(b._starter_pid, 4242);
    EXPECT_EQ(b._initiators, 4);
    EXPECT_EQ(b.jobKey, 99);
    EXPECT_EQ(b.dispatchTime, 1700000000);
    EXPECT_EQ(b._is_primary_node, 0);
    EXPECT_EQ(b._hier_state, 5);
    EXPECT_EQ(b._status.state(), Status::PENDING);
}

// A step found on disk comes back from its two files alone: a job of its
// own named from the file's name, a step list holding only it, its records
// and its usage. A file that does not read gives 0, and the step still
// belongs to its job, which frees both.
TEST_F(StepFiles, AStepIsRebuiltFromItsStatusAndUsageFiles)
{
    {
        StartdStep a;
        a.initialize(string("node1.9.0"), dir.c_str());
        ASSERT_EQ(a._status_file->create(), 0);
        a._schedd_host = "schedd1";
        a._job_class = "small";
        a._uid = 0;
        a.dispatchTime = 1234;
        ASSERT_EQ(a.saveToFile(), 0);
        ASSERT_EQ(a._status.state(Status::RUNNING), 0);
        a._dispatch_usage->stepUsage.utime_sec = 77;
        ASSERT_EQ(a._dispatch_usage->usageFile->fileWrite(), 0);
    }
    std::string lists[2];
    for (int i = 0; i < 2; ++i) {
        StartdStep* s = new StartdStep();
        // A bare name is taken in the directory given.
        ASSERT_EQ(s->reconstruct("job_status.node1.9.0", dir.c_str()), 1);
        Job* j = s->job();
        ASSERT_NE(j, nullptr);
        j->get_ref("test");
        EXPECT_STREQ(s->id().chars(), "node1.9.0");
        EXPECT_EQ(s->number, 0);
        EXPECT_EQ(j->number(), 9);
        EXPECT_STREQ(j->name().chars(), "node1.9");
        EXPECT_STREQ(j->scheddHost().chars(), "node1");
        EXPECT_EQ(j->stepCount(), 1);
        ASSERT_NE(j->credential(), nullptr);
        EXPECT_EQ(j->credential()->uid, 0u);
        EXPECT_NE(s->stepVars(), nullptr);
        EXPECT_EQ(s->dispatchTime, 1234);
        EXPECT_STREQ(s->_job_class.chars(), "small");
        EXPECT_STREQ(s->_schedd_host.chars(), "schedd1");
        EXPECT_EQ(s->_status.state(), Status::RUNNING);
        EXPECT_EQ(s->_dispatch_usage->stepUsage.utime_sec, 77);
        lists[i] = j->stepList.listName.chars();
        j->rel_ref("test");   // the job and its step go together
    }
    // Two rebuilt steps get step lists of consecutive numbers.
    ASSERT_EQ(lists[0].compare(0, 9, "StepList."), 0) << lists[0];
    EXPECT_EQ(std::stoi(lists[1].substr(9)), std::stoi(lists[0].substr(9)) + 1) << lists[0] << " " << lists[1];

    std::ofstream(dir + "/job_status.node1.10.0") << "not a status file\n";
    StartdStep* bad = new StartdStep();
    EXPECT_EQ(bad->reconstruct((dir + "/job_status.node1.10.0").c_str(), dir.c_str()), 0);
    ASSERT_NE(bad->job(), nullptr);
    EXPECT_STREQ(bad->id().chars(), "node1.10.0");
    bad->job()->get_ref("test");
    bad->job()->rel_ref("test");

    // A name that is not a step's rebuilds nothing.
    StartdStep* odd = new StartdStep();
    EXPECT_EQ(odd->reconstruct("job_status.x", dir.c_str()), 0);
    EXPECT_TRUE(odd->id().empty()) << odd->id().chars();
    odd->job()->get_ref("test");
    odd->job()->rel_ref("test");
}

// A start order for a step whose status file is here although the table
// does not hold it: the step is rebuilt aside to learn its dispatch time;
// the same dispatch is ignored, another one refused, and the file stays.
TEST_F(StepFiles, AnOrderForAStepActiveOnlyOnDiskComparesItsDispatchTime)
{
    Startd d;
    d.executeDir = dir.c_str();
    {
        StartdStep a;
        a.initialize(string("node1.11.0"), dir.c_str());
        ASSERT_EQ(a._status_file->create(), 0);
        a.dispatchTime = 1000;
        ASSERT_EQ(a.saveToFile(), 0);
        ASSERT_EQ(a._status.state(Status::RUNNING), 0);
    }
    struct Case {
        int dispatch, want;
    } cases[] = {{1000, 2}, {2000, -1}};
    for (const Case& c : cases) {
        Job* j = new Job();
        j->get_ref("test");
        StartdStep* b = new StartdStep();
        j->addStep(b);
        b->setId(string("node1.11.0"));
        b->initialize(b->id(), dir.c_str());
        b->dispatchTime = c.dispatch;
        EXPECT_EQ(b->accept_start_job_request(), c.want) << c.dispatch;
        j->rel_ref("test");
        StatusFile f((dir + "/job_status.node1.11.0").c_str());
        int when = 0;
        EXPECT_EQ(f.restore(StatusFile::DISPATCH_TIME, &when), 0);
        EXPECT_EQ(when, 1000);
    }
    Startd::theStartd = nullptr;
}

TEST_F(StepFiles, EndedFilesMoveToTerminatedAndTellARepeatFromANewDispatch)
{
    StartdStep a;
    a.initialize(string("node1.8.0"), dir.c_str());
    ASSERT_EQ(a._status_file->create(), 0);
    a.dispatchTime = 1000;
    ASSERT_EQ(a.saveToFile(), 0);
    ASSERT_EQ(a._dispatch_usage->usageFile->fileWrite(), 0);
    a.move_files(terminated.c_str());
    EXPECT_FALSE(exists(dir + "/job_status.node1.8.0"));
    EXPECT_TRUE(exists(terminated + "/job_status.node1.8.0"));
    EXPECT_TRUE(exists(terminated + "/job_usage.node1.8.0"));

    StartdStep again;
    again.initialize(string("node1.8.0"), dir.c_str());
    again.dispatchTime = 1000;
    EXPECT_TRUE(again.alreadyTerminated(terminated.c_str()));
    again.dispatchTime = 2000;
    EXPECT_FALSE(again.alreadyTerminated(terminated.c_str()));

    ASSERT_EQ(again._status_file->create(), 0);
    again.delete_files();
    EXPECT_FALSE(exists(dir + "/job_status.node1.8.0"));
    EXPECT_EQ(again._status_file, nullptr);
}

// An ended step's working directory goes, whatever it holds, unless the
// step checkpoints; a step that made none changes nothing.
TEST_F(StepFiles, EndedStepLosesItsWorkingDirectory)
{
    Startd d;
    d.executeDir = dir.c_str();
    struct Case {
        const char* id;
        int checkpoint;
        bool made;
        bool stays;
    } cases[] = {
        {"node1.9.0", StepVars::CHECKPOINT_NO, true, false},
        {"node1.9.1", StepVars::CHECKPOINT_YES, true, true},
        {"node1.9.2", StepVars::CHECKPOINT_NO, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string work = dir + "/" + c.id;
        if (c.made) {
            ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
            ASSERT_EQ(mkdir((work + "/sub").c_str(), 0700), 0);
            std::ofstream(work + "/sub/out") << "x";
        }
        StartdStep s;
        s.setId(string(c.id));
        StepVars* sv = StepVars::make();
        sv->checkpoint = c.checkpoint;
        s.stepVars(sv);
        s.cleanup_dir(static_cast<unsigned int>(-1));
        EXPECT_EQ(exists(work), c.stays);
    }
    EXPECT_TRUE(exists(terminated));
    Startd::theStartd = nullptr;
}

TEST(StartdStep, ValidateStatusGivesAFinalState)
{
    struct Case {
        int from, to, message;
    } cases[] = {{Status::PENDING, Status::REJECTED, 1},  {Status::STARTING, Status::REJECTED, 1},
                 {Status::RUNNING, Status::VACATED, 1},   {Status::PREEMPTED, Status::VACATED, 1},
                 {Status::SUSPENDED, Status::SUSPENDED, 0}, {Status::COMPLETED, Status::COMPLETED, 0}};
    for (const Case& c : cases) {
        StartdStep s;
        s._status.state(c.from);
        s.validateStatus();
        EXPECT_EQ(s._status.state(), c.to) << c.from;
        EXPECT_EQ(s._status.messages.size(), c.message) << c.from;
    }
}

}  // namespace

namespace {

TEST(StartdStep, TaskCpuLimitsScaleAndActOnce)
{
    const long long none = 0x7FFFFFFFFFFFFFFFLL;
    StartdStep s;
    struct Scale {
        int initiators;
        long long v, want;
    } scale[] = {{3, 100, 300}, {1, 100, 100}, {3, -1, -1}, {3, none, none}, {0, 100, 0}, {3, 1LL << 62, none}};
    for (const Scale& c : scale) {
        s._initiators = c.initiators;
        EXPECT_EQ(s.limitsFactor(c.v), c.want) << c.initiators << " x " << c.v;
    }
    struct InForce {
        long long hard, soft;
        int want;
    } force[] = {{0, -1, 0}, {none, 0, 0}, {1, -1, 1}, {-1, none - 1, 1}};
    for (const InForce& c : force) {
        s._task_cpu_hard_limit = c.hard;
        s._task_cpu_soft_limit = c.soft;
        EXPECT_EQ(s.jobLimits(), c.want) << c.hard << " " << c.soft;
    }

    // 0.6 s user and 0.5 s system time make one second.
    Rusage r;
    r.utime_usec = 600000;
    r.stime_usec = 500000;
    EXPECT_EQ(StartdStep::usedCpu(r), 1);
    r.stime_usec = 399999;
    EXPECT_EQ(StartdStep::usedCpu(r), 0);

    // Hard and soft reached together: both act, then neither again.
    int flags = 0;
    EXPECT_EQ(StartdStep::limitActions(5, 5, 3, flags), 3);
    EXPECT_EQ(StartdStep::limitActions(9, 5, 3, flags), 0);
    // The soft one first; the hard one later.
    flags = 0;
    EXPECT_EQ(StartdStep::limitActions(3, 5, 3, flags), 2);
    EXPECT_EQ(StartdStep::limitActions(6, 5, 3, flags), 1);
    // No limit in force never acts.
    flags = 0;
    EXPECT_EQ(StartdStep::limitActions(1LL << 40, none, 0, flags), 0);
}

}  // namespace

namespace {

TEST(StartdStep, AReportedStateSetsTheNodeStateOrLeavesIt)
{
    struct Case {
        int reported;
        int node;   // the node state after it, starting from 1
    };
    const Case cases[] = {
        {Status::RUNNING, 2},  {Status::COMPLETED, 0x1000}, {Status::REJECTED, 4}, {Status::REMOVED, 4},
        {Status::VACATED, 8},  {Status::STARTING, 1},       {Status::PENDING, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        StartdStep s;
        s._state = 1;
        s.handle_state_change(c.reported);
        EXPECT_EQ(c.node, s._state);
    }
}

}  // namespace

namespace {

// A rejected step: state 12, the machine's name and the reason's text as
// its message (none for a code without text; the note never enters it),
// and the step leaves the table. A step that has ended keeps its state.
TEST(StartdStep, ARejectionTellsTheUserWhyOnceAndEndsTheStep)
{
    Startd d;
    const std::string host = d.hostName();
    const std::string release = kw_release_level();
    struct Case {
        int code;
        int from;
        int to;
        std::string message;   // after "<host>: "; empty: no message
    } cases[] = {
        {StartdStep::REJECT_MACHINE_STATE, Status::PENDING, Status::REJECTED,
         "Startd machine suspended, drained or flushed."},
        {StartdStep::REJECT_CLASS, Status::PENDING, Status::REJECTED, "Startd Class specified is not available."},
        {StartdStep::REJECT_KILLED, Status::STARTING, Status::REJECTED, "Job step killed prior to starting."},
        {StartdStep::REJECT_NQS, Status::PENDING, Status::REJECTED,
         "The job step is an NQS job. Version " + release + " of Vorlane for Linux does not support NQS."},
        {StartdStep::REJECT_NO_EXCLUSIVE_CPU, Status::PENDING, Status::REJECTED,
         "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU for "
         "this job step."},
        {8, Status::PENDING, Status::REJECTED, ""},
        {StartdStep::REJECT_CLASS, Status::COMPLETED, Status::COMPLETED, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code * 100 + c.from);
        LogCapture log(D_ALWAYS);
        StartdStep s;
        std::string id = "node1." + std::to_string(++n) + ".0";
        s.setId(string(id.c_str()));
        s._status.state(c.from);
        ASSERT_EQ(1, d.starter_table.addEntry(&s));
        s.rejectJob(c.code, string("a note of the caller's"));
        EXPECT_EQ(c.to, s._status.state());
        EXPECT_EQ(0, d.starter_table.stepCount());
        EXPECT_EQ(0, log.count("a note of the caller's"));
        if (c.message.empty()) {
            EXPECT_EQ(0, s._status.messages.size());
        } else {
            ASSERT_EQ(1, s._status.messages.size());
            EXPECT_EQ(host + ": " + c.message, s._status.messages[0].chars());
            EXPECT_EQ(Status::MSG_ERROR, s._status.messageLevel);
            EXPECT_EQ(1, log.count("Job step " + id + " is being rejected for the following reason:"));
            EXPECT_EQ(1, log.count(host + ": " + c.message));
        }
        if (c.from == Status::COMPLETED) {
            EXPECT_EQ(0, log.count("is being rejected"));
        } else if (c.message.empty()) {
            EXPECT_EQ(1, log.count("Job step " + id + " is being rejected."));
        }
    }
    Startd::theStartd = nullptr;
}

// A kill order for a step whose starter has not started rejects it with 7.
TEST(StartdStep, KillingAStepBeforeItsStarterRejectsIt)
{
    Startd d;
    LogCapture log(D_ALWAYS);
    StartdStep s;
    s.setId(string("node1.9.0"));
    s._starter_pid = 0;
    s._status.state(Status::PENDING);
    ASSERT_EQ(1, d.starter_table.addEntry(&s));
    s.kill_job(1);
    EXPECT_EQ(Status::REJECTED, s._status.state());
    ASSERT_EQ(1, s._status.messages.size());
    EXPECT_EQ(std::string(d.hostName()) + ": Job step killed prior to starting.", s._status.messages[0].chars());
    EXPECT_EQ(1, log.count("Deleting pending job node1.9.0."));
    EXPECT_EQ(0, d.starter_table.stepCount());
    Startd::theStartd = nullptr;
}

TEST(StartdStep, StopAndResumeResultsAreExplained)
{
    LogCapture log(D_ALWAYS);
    StartdStep s;
    s.setId(string("node1.3.0"));
    const struct {
        int rc;
        const char* text;
    } cases[] = {
        {0, "Operation successful for step node1.3.0"},
        {1, "Operation failed for step node1.3.0 due to a failure managing adapter window(s)."},
        {2, "Operation failed for step node1.3.0 due to a failure to change the processes' state."},
        {3, "Step node1.3.0 is terminated or is about to be."},
        {7, "Operation failed for step node1.3.0 - reason unknown."},
    };
    for (const auto& c : cases) {
        s.explainStopResumeRC(c.rc);
        EXPECT_EQ(1, log.count(c.text)) << c.rc;
    }
    // Without process tracking the stop succeeds and is kept.
    EXPECT_EQ(0, s.suspend_job());
    EXPECT_EQ(1, s._stopped);
}

}  // namespace
