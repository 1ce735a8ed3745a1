// The preempt and resume of a step where it runs, on the step record alone
// (no daemon: process tracking is off, every command of it succeeds), but
// for one resume under a file-contract tracker.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/startd.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kernel_root.h"
#include "log_capture.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "steps/startd_step.h"

namespace {

StartdStep::StatusView view(int state, int terminated = 0)
{
    StartdStep::StatusView v;
    v.state = state;
    Status st;
    st.state(state);
    v.preemptable = st.isPreemptable();
    v.terminated = terminated;
    return v;
}

struct PreemptStep {
    StartdStep step;
    PreemptStep()
    {
        step.setId(string("h.9.0"));
        step._starter_pid = 4242;   // never signalled: the daemon's tracking is off
        step.change_state(StartdStep::STARTD_JOB_RUNNING);
    }
};

TEST(Preempt, ARunningStepIsStoppedOnceAndItsStarterToldAtEveryOrder)
{
    LogCapture log(D_ALWAYS | 0x20000 | 0x100000);
    PreemptStep p;
    StartdStep& s = p.step;
    const StartdStep::StatusView running = view(Status::RUNNING);
    struct Order {
        int preempt;
        int answer;
        int stoppedAfter;
        int owed;
    } orders[] = {
        {1, 0, 1, CMD_PreemptJob},
        {1, 0, 1, CMD_PreemptJob},   // already stopped: the starter is told again
        {0, 0, 0, CMD_JobResume},
        {0, 0, 0, CMD_JobResume},    // not stopped: nothing to resume, the starter told all the same
    };
    for (const Order& o : orders) {
        s._owed_starter_order = 0;
        EXPECT_EQ(o.answer, o.preempt ? s.preempt(running) : s.unpreempt(running));
        EXPECT_EQ(o.stoppedAfter, s._stopped);
        EXPECT_EQ(o.owed, s._owed_starter_order);
    }
    EXPECT_EQ(1, log.count("stop: Suspended Starter 4242 with id h.9.0"));
    EXPECT_EQ(1, log.count("StartdStep::stop: Step h.9.0 is already stopped."));
    EXPECT_EQ(1, log.count("resume: Resumed Starter 4242 h.9.0"));
    EXPECT_TRUE(s._owed_mails.empty());
}

// Once its starter has reported the step preempted (18), a second preempt
// finds it already stopped and the resume thaws it; neither is taken for
// the order of an ending step.
TEST(Preempt, AStepItsStarterReportsPreemptedIsStoppedOnceAndResumed)
{
    LogCapture log(D_ALWAYS | 0x20000 | 0x100000);
    PreemptStep p;
    StartdStep& s = p.step;
    ASSERT_EQ(0, s.preempt(view(Status::RUNNING)));
    EXPECT_EQ(0, s.preempt(view(Status::PREEMPTED)));
    EXPECT_EQ(1, s._stopped);
    EXPECT_EQ(CMD_PreemptJob, s._owed_starter_order);
    EXPECT_EQ(0, s.unpreempt(view(Status::PREEMPTED)));
    EXPECT_EQ(0, s._stopped);
    EXPECT_EQ(CMD_JobResume, s._owed_starter_order);
    EXPECT_EQ(1, log.count("StartdStep::stop: Step h.9.0 is already stopped."));
    EXPECT_EQ(1, log.count("resume: Resumed Starter 4242 h.9.0"));
    EXPECT_EQ(0, log.count("in the process of termination"));
}

TEST(Preempt, APendingRequestIsDroppedByTheResumeAndTheStarterHearsOfNeither)
{
    PreemptStep p;
    StartdStep& s = p.step;
    EXPECT_EQ(0, s.preempt(view(Status::PENDING)));
    EXPECT_EQ(1, s._pending_preempt);
    EXPECT_EQ(0, s._stopped);
    EXPECT_EQ(0, s.unpreempt(view(Status::PENDING)));
    EXPECT_EQ(0, s._pending_preempt);
    EXPECT_EQ(0, s._owed_starter_order);
}

TEST(Preempt, AnEndingStepIsLeftAloneAndATerminatedOneIsNotResumed)
{
    LogCapture log(D_ALWAYS);
    struct Case {
        const char* what;
        int nodeState;
        int statusState;
        int answer;
    } cases[] = {
        {"vacate ordered", StartdStep::STATE_VACATE_ORDERED, Status::RUNNING, 1},
        {"kill ordered", StartdStep::STATE_KILL_ORDERED, Status::RUNNING, 1},
        {"tasks ended", StartdStep::STARTD_JOB_TASKS_ENDED, Status::RUNNING, 1},
        {"completed", StartdStep::STARTD_JOB_RUNNING, Status::COMPLETED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreemptStep p;
        p.step._state = c.nodeState;
        EXPECT_EQ(c.answer, p.step.preempt(view(c.statusState)));
        EXPECT_EQ(c.answer, p.step.unpreempt(view(c.statusState)));
        EXPECT_EQ(0, p.step._stopped);
        EXPECT_EQ(0, p.step._owed_starter_order);
    }
    EXPECT_EQ(4, log.count("Skipping preemption."));

    // Stopped, then its status says it has ended (a preemptable state the
    // view still shows, terminated): result 3, no failure to vacate for.
    PreemptStep p;
    EXPECT_EQ(0, p.step.preempt(view(Status::RUNNING)));
    EXPECT_EQ(StartdStep::RC_STOP_RESUME_ENDED, p.step.resume(view(Status::RUNNING, 1)));
    p.step._owed_starter_order = 0;
    EXPECT_EQ(0, p.step.unpreempt(view(Status::RUNNING, 1)));
    EXPECT_EQ(CMD_JobResume, p.step._owed_starter_order);
    EXPECT_EQ(1, p.step._stopped);
    EXPECT_TRUE(p.step._owed_mails.empty());
}

// A stop of a step whose kill or vacate has been ordered leaves its
// tracking state and its processes alone: the stop is deferred (and the
// step counts as stopped); a running step's processes are stopped at once.
TEST(Preempt, AStopOfAStepBeingKilledOrVacatedIsDeferred)
{
    LogCapture log(D_ALWAYS | 0x20000);
    struct Case {
        const char* what;
        int nodeState;
        int deferred;
    } cases[] = {
        {"kill ordered", StartdStep::STATE_KILL_ORDERED, 1},
        {"vacate ordered", StartdStep::STATE_VACATE_ORDERED, 1},
        {"running", StartdStep::STARTD_JOB_RUNNING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        PreemptStep p;
        p.step._state = c.nodeState;
        EXPECT_EQ(StartdStep::RC_STOP_RESUME_OK, p.step.stop(0));
        EXPECT_EQ(c.deferred, p.step._stop_pending);
        EXPECT_EQ(1, p.step._stopped);
        EXPECT_EQ(c.deferred, log.count("is being terminated, process tracking state will not be changed."));
        EXPECT_EQ(c.deferred, log.count("will not be suspended until the checkpoint or termination is complete."));
    }
}

// The resume of a step whose stop waited for a checkpoint tells process
// tracking the step is resumed while checkpointed (0x40000000); with no
// checkpoint under way the interval clock runs again and the state is not
// written (the module's command file below a scratch kernel root).
TEST(Preempt, AResumeDuringACheckpointSetsTheTrackingStateAndOtherwiseLeavesIt)
{
    std::string dir = make_temp_dir("vorax-preempt-pt");
    ASSERT_EQ(0, mkdir((dir + "/proc").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/proc/processtracking").c_str(), 0755));
    ASSERT_TRUE(write_whole(dir + "/proc/modules", "proctrk 4096 0 - Live\n"));
    const std::string cmd = dir + "/proc/processtracking/pt_cmd";
    std::ofstream(dir + "/Vorax_config") << "PROCESS_TRACKING = true\nPROCESS_TRACKING_BACKEND = file\nSPOOL = " << dir
                                         << "\n";
    ASSERT_EQ(1, ConfigStore::instance().load((dir + "/Vorax_config").c_str(), 1));
    KernelRoot::set(dir);
    {
        Startd d;
        ASSERT_TRUE(write_whole(cmd, ""));
        ASSERT_EQ(0, d.process_tracking_start());
        struct Case {
            int ckptRunning;
            const char* written;   // what the resume writes to the command file
        } cases[] = {{1, "6,4242,1073741824"}, {0, ""}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.ckptRunning);
            PreemptStep p;
            p.step._stopped = 1;
            p.step._stop_pending = 1;   // its processes were never stopped
            p.step.ckptRunning = c.ckptRunning;
            ASSERT_TRUE(write_whole(cmd, ""));
            EXPECT_EQ(StartdStep::RC_STOP_RESUME_OK, p.step.resume(view(Status::RUNNING)));
            EXPECT_EQ(c.written, read_file(cmd));
            EXPECT_EQ(0, p.step._stopped);
        }
        Startd::theStartd = nullptr;
    }
    KernelRoot::set("/");
    std::ofstream(dir + "/Vorax_config") << "\n";
    ConfigStore::instance().load((dir + "/Vorax_config").c_str(), 1);
    std::string rm = "rm -rf '" + dir + "'";
    (void)!system(rm.c_str());
}

// A step marked stopped before its start completed has its processes
// stopped at the starter's set-up report when it is not serial, at the
// first running report when it is (with no daemon the stop fails and is
// logged, which shows where it was tried).
TEST(Preempt, AStopThatCameBeforeTheStartTakesTheProcessesOnTheStatusRoad)
{
    struct Case {
        const char* what;
        int jobType;
        int stopped;
        std::vector<int> reports;
        int tries;
    } cases[] = {
        {"serial: the first running report", 0, 1, {Status::STARTING, Status::RUNNING, Status::RUNNING}, 1},
        {"parallel: the set-up report", 1, 1, {Status::STARTING, Status::RUNNING}, 1},
        {"not stopped", 0, 0, {Status::STARTING, Status::RUNNING}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        Job* j = new Job();
        j->get_ref("test");
        j->jobType = c.jobType;
        {
            PreemptStep p;
            p.step.job(j);
            p.step._stopped = c.stopped;
            p.step._stop_pending = c.stopped;
            for (int r : c.reports) p.step.handle_state_change(r);
            EXPECT_EQ(c.tries, log.count("StartdStep::stopStepProcesses: Failed for step h.9.0."));
            EXPECT_EQ(c.stopped, p.step._stop_pending);   // left set: the stop failed
            p.step.job(nullptr);
        }
        j->rel_ref("test");
    }
}

}  // namespace
