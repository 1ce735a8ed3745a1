// Checkpoints of a parallel step at its master task's machine: which
// orders go through the starter's checkpoint program and which are the
// tasks' own checkpoint signal, the checkpoint library's program
// (kw_tavr-checkpoint) and the end of its run, the product's halt at a
// terminate order, the environment and restart record of a checkpointable
// parallel step, and the checkpoint control file.
#include "../starter_fixture.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/wire/file_desc.h"
#include "jobmgr/parallel_mgr.h"
#include "kwapi/ckpt/ckpt_cntl_file.h"
#include "kwapi/ckpt/quillon.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/process.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "process/task_process.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "wait_for.h"

namespace {

struct Sent {
    int event;
    int returnCode;
    std::string messages;
};
std::vector<Sent>& sent()
{
    static std::vector<Sent> s;
    return s;
}

bool recordCkpt(CkptUpdateOutboundTransaction* t)
{
    CkptUpdateData* d = t->data;
    sent().push_back({d->event, d->returnCode, d->messages.chars()});
    if (d->event == CkptUpdateData::REQUEST) d->accepted = 1;
    return false;
}

std::vector<int> events()
{
    std::vector<int> out;
    for (const Sent& s : sent()) out.push_back(s.event);
    return out;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

const int R = CkptUpdateData::REQUEST, S = CkptUpdateData::STARTED, F = CkptUpdateData::FAILED,
          E = CkptUpdateData::ENDED, X = CkptUpdateData::START_FAILED;

class ParallelCkpt : public StarterFixture {
protected:
    void SetUp() override
    {
        StarterFixture::SetUp();
        chmod(dir.c_str(), 0755);
        sent().clear();
        saved = StatusMgr::ckptReporter;
        StatusMgr::ckptReporter = recordCkpt;
        configure(false);
    }
    void TearDown() override
    {
        for (TaskProcess* t : children) {
            t->manager = nullptr;   // its end goes to no job manager
            t->kill(SIGKILL);
            for (int i = 0; i < 250 && !t->done(); ++i) ProcessMgr::instance()->waitAndReap(20);
            delete t;
        }
        StatusMgr::ckptReporter = saved;
        StarterFixture::TearDown();
    }
    // The programs of the starter's directory are the test's; the product
    // is enabled or not.
    void configure(bool product)
    {
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "STARTER = " << dir << "/Vorax_starter\nREPLIKON_ENABLEMENT = "
                           << (product ? "true" : "false") << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    }
    // A parallel step of two instances (ids 0 and 1), checkpointable, with
    // the product's job id.
    void makeStep(bool interactive, unsigned int flags)
    {
        if (job) job->rel_ref(nullptr);
        makeJob(2, getuid());
        job->credential()->gid = getgid();
        job->jobType = interactive ? Job::INTERACTIVE : Job::BATCH;
        step->mode = Step::PARALLEL;
        step->replikonId = "4242";
        StepVars* sv = step->stepVars();
        sv->checkpoint = StepVars::CHECKPOINT_YES;
        sv->ckptDir = dir.c_str();
        sv->ckptFile = "ck";
        sv->flags |= flags;
        for (TaskInstance* ti : instances()) ti->machineName = "m1";
    }
    // A process of the step that records each signal it takes (by name)
    // in a file, its task instance running; SIGTERM ends it.
    TaskProcess* addTask(ParallelMgr& m, int kind, TaskInstance* ti, const std::string& log)
    {
        TaskProcess* t = new TaskProcess(&m, kind, ti);
        if (ti) ti->state = TaskInstance::RUNNING;
        unlink(log.c_str());
        unlink((log + ".up").c_str());
        std::string script = "trap 'echo WINCH >> " + log + "' WINCH; trap 'echo INT >> " + log +
                             "' INT; trap 'echo TERM >> " + log + "; exit 0' TERM; echo up > " + log +
                             ".up; while :; do sleep 0.05; done";
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                        nullptr};
        int none[3] = {-1, -1, -1};
        EXPECT_EQ(t->spawnv(nullptr, none, "/bin/sh", argv), 0);
        wait_for([&] { return access((log + ".up").c_str(), F_OK) == 0; }, 5000);
        m.insertProcess(t);
        children.push_back(t);
        return t;
    }
    // Takes a process of the test back out of the manager's list.
    void drop(ParallelMgr& m, TaskProcess* t) { m.processList().delete_elem(t); }
    static std::string signals(const std::string& log)
    {
        wait_for([&] { return !read_file(log).empty(); }, 600);
        return read_file(log);
    }
    void order(ParallelMgr& m, int type)
    {
        CkptParms* p = new CkptParms();
        p->get_ref("test");
        p->orderType = type;
        m.ckptOrder(p);
        p->rel_ref("test");
    }

    StatusMgr::CkptReportFn saved = nullptr;
    std::vector<TaskProcess*> children;
};

// Batch orders ask the execution daemon and run the checkpoint program
// (here one that is not there: the checkpoint fails, naming it); the
// orders the tasks checkpoint themselves for get the checkpoint signal.
TEST_F(ParallelCkpt, OrdersGoToTheCheckpointProgramOrToTheTasksSignal)
{
    struct Case {
        const char* what;
        bool interactive;
        unsigned int flags;
        bool product;
        int type;
        bool running;               // the tasks' instances run
        int inProgress;             // a checkpoint program runs already
        std::vector<int> reported;
        const char* text;           // in the last report
        bool signalled;             // the tasks got SIGWINCH
        int parallelOrder;          // the terminate-waits-for-checkpoint mark
        int pending;                // the pending order type afterwards
    } cases[] = {
        {"a batch job's order", false, 0, false, CkptParms::CKPT_DEFAULT, true, 0, {R, F},
         "Cannot fork process for kwckptstarter", false, 0, 0},
        {"a product job's terminating order", false, StepVars::REPLIKON, false, CkptParms::CKPT_AND_TERMINATE, true, 0,
         {R, F}, "Cannot fork process for kw_tavr-checkpoint", false, 0, 0},
        {"a step the product processes: its flush too", false, 0, true, CkptParms::CKPT_AND_FLUSH, true, 0, {R, F},
         "Cannot fork process for kw_tavr-checkpoint", false, 0, 0},
        {"a batch job's flush: the tasks checkpoint", false, 0, false, CkptParms::CKPT_AND_FLUSH, true, 0, {}, nullptr,
         true, 1, CkptParms::CKPT_AND_FLUSH},
        {"an interactive job's order", true, 0, false, CkptParms::CKPT_AND_TERMINATE, true, 0, {}, nullptr, true, 0,
         CkptParms::CKPT_AND_TERMINATE},
        {"an interactive job with no task running", true, 0, false, CkptParms::CKPT_DEFAULT, false, 0, {X},
         "current state = READY", false, 0, 0},
        {"an order while a checkpoint runs", false, StepVars::REPLIKON, false, CkptParms::CKPT_DEFAULT, true, 1, {X},
         "a checkpoint is pending or already in progress", false, 0, CkptParms::CKPT_AND_VACATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent().clear();
        configure(c.product);
        makeStep(c.interactive, c.flags);
        std::string log = dir + "/signals";
        unlink(log.c_str());
        {
            ParallelMgr m(job);
            m.statusMgr()->statusRec()->stateValue = Status::RUNNING;
            std::vector<TaskInstance*> ti = instances();
            TaskProcess* master = addTask(m, StarterProcess::MASTER_TASK, ti[0], log);
            if (!c.running) ti[0]->state = TaskInstance::READY;
            m.statusMgr()->ckptInProgress = c.inProgress;
            if (c.inProgress) step->ckptOrderType = CkptParms::CKPT_AND_VACATE;
            order(m, c.type);
            EXPECT_EQ(events(), c.reported);
            if (c.text) {
                ASSERT_FALSE(sent().empty());
                EXPECT_TRUE(has(sent().back().messages, c.text)) << sent().back().messages;
            }
            EXPECT_EQ(has(signals(log), "WINCH"), c.signalled) << read_file(log);
            EXPECT_EQ(m.statusMgr()->ckptParallelOrder, c.parallelOrder);
            EXPECT_EQ(step->ckptOrderType, c.pending);
            EXPECT_EQ(m.statusMgr()->ckptInProgress, c.inProgress);
            m.exitTimer.cancel();
            drop(m, master);
        }
        for (TaskProcess* t : children) {
            t->manager = nullptr;
            t->kill(SIGKILL);
        }
    }
}

// An abort interrupts the library's checkpoint program and leaves the
// tasks alone; without the library, the tasks get their checkpoint signal.
TEST_F(ParallelCkpt, AnAbortInterruptsTheLibrarysProgramOrSignalsTheTasks)
{
    for (bool library : {true, false}) {
        SCOPED_TRACE(library ? "the library's program" : "the tasks' own checkpoint");
        makeStep(false, library ? static_cast<unsigned int>(StepVars::REPLIKON) : 0u);
        std::string taskLog = dir + "/task" + (library ? "1" : "0"), ckptLog = dir + "/ckpt" + (library ? "1" : "0");
        ParallelMgr m(job);
        m.statusMgr()->statusRec()->stateValue = Status::RUNNING;
        TaskProcess* master = addTask(m, StarterProcess::MASTER_TASK, instances()[0], taskLog);
        TaskProcess* ckpt = addTask(m, StarterProcess::TAVR_CHECKPOINT, nullptr, ckptLog);
        order(m, CkptParms::CKPT_ABORT);
        EXPECT_EQ(has(signals(ckptLog), "INT"), true);
        EXPECT_EQ(has(signals(taskLog), "WINCH"), !library);
        EXPECT_TRUE(sent().empty());
        drop(m, master);
        drop(m, ckpt);
    }
}

// A terminate order leaves the library's running checkpoint program
// alone, and the master task's end waits for the checkpoint; the exit
// timer's SIGKILL interrupts the program.
TEST_F(ParallelCkpt, ATerminateOrderLeavesTheLibrarysCheckpointRunning)
{
    makeStep(false, StepVars::REPLIKON);
    std::string taskLog = dir + "/task", ckptLog = dir + "/ckpt";
    ParallelMgr m(job);
    m.statusMgr()->statusRec()->stateValue = Status::RUNNING;
    TaskProcess* master = addTask(m, StarterProcess::MASTER_TASK, instances()[0], taskLog);
    TaskProcess* ckpt = addTask(m, StarterProcess::TAVR_CHECKPOINT, nullptr, ckptLog);
    m.statusMgr()->ckptInProgress = 1;
    m.terminateStep(SIGTERM);
    ASSERT_NE(m.quillon, nullptr);
    EXPECT_EQ(m.quillon->terminateAfterCkpt(), 1);
    EXPECT_EQ(signals(ckptLog), "") << "the checkpoint was signalled";
    EXPECT_EQ(read_file(taskLog), "");
    EXPECT_TRUE(m.exitTimer.armed() != 0);
    m.terminateStep(SIGKILL);
    EXPECT_EQ(signals(ckptLog), "INT\n");
    m.exitTimer.cancel();
    drop(m, master);
    drop(m, ckpt);
}

// The end of kw_tavr-checkpoint: its exit and its standard error become
// the end report; a good checkpoint that ends the step ends it after the
// exit timer.
TEST_F(ParallelCkpt, TheLibrarysProgramsEndBecomesTheEndReport)
{
    struct Case {
        const char* what;
        int wstatus;
        std::string err;          // what it wrote on standard error
        int soft, hard;
        int type;
        int rc;
        const char* text;
        int state;                // of the step afterwards
        bool timer;
    } cases[] = {
        {"good", 0, "", 0, 0, CkptParms::CKPT_DEFAULT, 0, "", Status::RUNNING, false},
        {"the library's error", 1 << 8, "kw_tavr-checkpoint: no task\n", 0, 0, CkptParms::CKPT_DEFAULT, 1,
         "no task", Status::RUNNING, false},
        {"interrupted at the soft limit", 1 << 8, "interrupted\n", 1, 0, CkptParms::CKPT_DEFAULT, 1,
         "Soft CKPT_TIME limit exceeded", Status::RUNNING, false},
        {"killed at the hard limit", SIGKILL, "", 0, 1, CkptParms::CKPT_DEFAULT, -1, "Hard CKPT_TIME limit exceeded",
         Status::RUNNING, false},
        {"killed otherwise", SIGSEGV, "", 0, 0, CkptParms::CKPT_DEFAULT, -1,
         "2512-841 Checkpoint operation failed because the process initiating the checkpoint terminated abnormally "
         "(exit code = 0 signal = 11)",
         Status::RUNNING, false},
        {"good, the order ends the step", 0, "", 0, 0, CkptParms::CKPT_AND_TERMINATE, 0, "", Status::REMOVED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent().clear();
        makeStep(false, StepVars::REPLIKON);
        StepVars* sv = step->stepVars();
        sv->ckptTimeLimit.make().soft = 10;
        sv->ckptTimeLimit.make().hard = 20;
        ParallelMgr m(job);
        StatusMgr* sm = m.statusMgr();
        sm->statusRec()->stateValue = Status::RUNNING;
        TaskProcess* master = new TaskProcess(&m, StarterProcess::MASTER_TASK, instances()[0]);
        m.insertProcess(master);
        step->ckptRunning = 1;
        step->ckptStart = 1000;
        step->ckptGoodTime = 5;
        step->ckptOrderType = c.type;
        sm->ckptInProgress = 1;
        sm->ckptParallelOrder = 1;
        sm->softCkptLimitReached = c.soft;
        sm->hardCkptLimitReached = c.hard;
        StarterProcess* p = new StarterProcess(&m, StarterProcess::TAVR_CHECKPOINT);
        ASSERT_EQ(p->initPipe(), 0);
        if (!c.err.empty()) {
            ASSERT_EQ(::write(p->processPipe(1)->fd(), c.err.data(), c.err.size()), static_cast<ssize_t>(c.err.size()));
        }
        p->closePipe(1);
        m.insertProcess(p);
        struct rusage ru;
        memset(&ru, 0, sizeof ru);
        p->reaped(c.wstatus, ru);   // the exit handler deletes p
        ASSERT_EQ(events(), std::vector<int>{E});
        EXPECT_EQ(sent()[0].returnCode, c.rc);
        EXPECT_TRUE(has(sent()[0].messages, c.text)) << sent()[0].messages;
        EXPECT_EQ(m.processCount(), 1);
        EXPECT_EQ(sm->ckptInProgress, 0);
        EXPECT_EQ(sm->ckptParallelOrder, 0);
        EXPECT_EQ(step->ckptRunning, 0);
        EXPECT_EQ(step->ckptGoodTime, c.rc == 0 ? 1000 : 5);
        EXPECT_EQ(step->ckptOrderType, 0);
        EXPECT_EQ(sm->stepState(), c.state);
        EXPECT_EQ(m.exitTimer.armed() != 0, c.timer);
        m.exitTimer.cancel();
        m.processList().delete_elem(master);
        delete master;
    }
}

// The checkpoint library's program runs as the job's user with the job id
// and the new generation's directory, and "-k" for an order that ends the
// step; a terminate order that comes meanwhile waits for its end, and the
// product's halt command then ends the master task.
TEST_F(ParallelCkpt, TheLibrarysProgramGetsItsArgumentsAndATerminateOrderWaitsForIt)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to start the program as the job's user";
    const std::string args = dir + "/args", halted = dir + "/halted";
    const std::string failing = dir + "/failing";
    std::ofstream(dir + "/kw_tavr-checkpoint") << "#!/bin/sh\necho \"$@\" >> " << args
                                               << "\nsleep 0.3\ntest ! -e " << failing << "\n";
    std::ofstream(dir + "/kw_tavr-halt") << "#!/bin/sh\necho \"$@\" >> " << halted << "\n";
    for (const char* f : {"/kw_tavr-checkpoint", "/kw_tavr-halt"}) chmod((dir + f).c_str(), 0755);
    makeStep(false, StepVars::REPLIKON);
    std::string log = dir + "/signals";
    ParallelMgr m(job);
    m.statusMgr()->statusRec()->stateValue = Status::RUNNING;
    TaskProcess* master = addTask(m, StarterProcess::MASTER_TASK, instances()[0], log);
    auto ckptRuns = [&] {
        UiList<StarterProcess>::cursor_t cur = nullptr;
        for (StarterProcess* p = m.processList().next(cur); p; p = m.processList().next(cur))
            if (p->kind == StarterProcess::TAVR_CHECKPOINT) return true;
        return false;
    };
    auto reapCkpt = [&] {
        for (int i = 0; i < 250 && ckptRuns(); ++i) ProcessMgr::instance()->waitAndReap(20);
    };

    order(m, CkptParms::CKPT_DEFAULT);
    ASSERT_TRUE(ckptRuns()) << (sent().empty() ? "" : sent().back().messages);
    EXPECT_EQ(m.statusMgr()->ckptInProgress, 1);
    EXPECT_EQ(m.statusMgr()->ckptParallelOrder, 0) << "the step goes on";
    reapCkpt();
    ASSERT_EQ(events(), (std::vector<int>{R, S, E}));
    EXPECT_EQ(sent()[2].returnCode, 0);
    EXPECT_EQ(m.statusMgr()->stepState(), Status::RUNNING);

    sent().clear();
    order(m, CkptParms::CKPT_AND_VACATE);
    ASSERT_TRUE(ckptRuns());
    EXPECT_EQ(m.statusMgr()->ckptParallelOrder, 1) << "the master task's end waits for the checkpoint";
    // A terminate order during the checkpoint: no halt, no signal yet.
    m.terminateStep(SIGTERM);
    EXPECT_NE(access(halted.c_str(), F_OK), 0);
    ASSERT_NE(m.quillon, nullptr);
    EXPECT_EQ(m.quillon->terminateAfterCkpt(), 1);
    reapCkpt();
    ASSERT_EQ(events(), (std::vector<int>{R, S, E}));
    EXPECT_EQ(m.statusMgr()->stepState(), Status::VACATED);
    // The halt command of the product ends the master task.
    for (int i = 0; i < 250 && access(halted.c_str(), F_OK) != 0; ++i) ProcessMgr::instance()->waitAndReap(20);
    EXPECT_EQ(read_file(halted), "4242\n");
    EXPECT_EQ(m.quillon->terminateAfterCkpt(), 0);
    EXPECT_FALSE(master->done()) << "the master task was not signalled";
    m.exitTimer.cancel();
    drop(m, master);

    // No "ckpt_current" was made by the fake program: both went to the
    // first generation.
    std::string gen = dir + "/ck/ckpt_0";
    EXPECT_EQ(read_file(args), "4242 " + gen + "\n4242 " + gen + " -k\n");

    // A failed flush ends the step at once with the halt; the terminate
    // order that waited for it needs no second one.
    std::ofstream(failing) << "";
    unlink(halted.c_str());
    sent().clear();
    makeStep(false, StepVars::REPLIKON);
    ParallelMgr f(job);
    f.statusMgr()->statusRec()->stateValue = Status::RUNNING;
    TaskProcess* second = addTask(f, StarterProcess::MASTER_TASK, instances()[0], dir + "/signals2");
    order(f, CkptParms::CKPT_AND_FLUSH);
    ASSERT_EQ(f.statusMgr()->ckptInProgress, 1) << (sent().empty() ? "" : sent().back().messages);
    f.terminateStep(SIGTERM);
    for (int i = 0; i < 250 && f.statusMgr()->ckptInProgress; ++i) ProcessMgr::instance()->waitAndReap(20);
    ASSERT_EQ(events(), (std::vector<int>{R, S, E}));
    EXPECT_NE(sent()[2].returnCode, 0);
    for (int i = 0; i < 50; ++i) ProcessMgr::instance()->waitAndReap(20);
    EXPECT_EQ(read_file(halted), "4242\n") << "one halt";
    EXPECT_EQ(f.statusMgr()->stepState(), Status::VACATED);
    f.exitTimer.cancel();
    drop(f, second);
}

// A kw_tavr-checkpoint that cannot be executed fails its checkpoint with
// the reason, and the step goes on.
TEST_F(ParallelCkpt, AnUnexecutableCheckpointProgramFailsWithTheReason)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to start the program as the job's user";
    std::ofstream(dir + "/kw_tavr-checkpoint") << "#!/no/such/interpreter\n";
    chmod((dir + "/kw_tavr-checkpoint").c_str(), 0755);
    makeStep(false, StepVars::REPLIKON);
    ParallelMgr m(job);
    m.statusMgr()->statusRec()->stateValue = Status::RUNNING;
    TaskProcess* master = addTask(m, StarterProcess::MASTER_TASK, instances()[0], dir + "/signals");
    order(m, CkptParms::CKPT_DEFAULT);
    ASSERT_EQ(m.statusMgr()->ckptInProgress, 1) << (sent().empty() ? "" : sent().back().messages);
    for (int i = 0; i < 250 && m.statusMgr()->ckptInProgress; ++i) ProcessMgr::instance()->waitAndReap(20);
    ASSERT_EQ(events(), (std::vector<int>{R, S, E}));
    EXPECT_EQ(sent()[2].returnCode, 4);
    EXPECT_TRUE(has(sent()[2].messages, "Cannot exec process for kw_tavr-checkpoint")) << sent()[2].messages;
    EXPECT_EQ(m.statusMgr()->stepState(), Status::RUNNING);
    drop(m, master);
}

// A checkpointable parallel step's tasks learn its checkpoint file and
// directory as they stand; its restart record is of the parallel form.
TEST_F(ParallelCkpt, EnvironmentAndRestartRecord)
{
    makeStep(false, 0);
    step->stepVars()->ckptFile = "run";
    {
        ParallelMgr m(job);
        m.setCkptVars();
        Environment& env = m.environment();
        for (const char* e : {"CHECKPOINT=yes", "MP_CKPTFILE=run"}) {
            string* v = env.findUserVar(string(std::string(e).substr(0, std::string(e).find('=')).c_str()));
            ASSERT_NE(v, nullptr) << e;
            EXPECT_STREQ(v->chars(), e);
        }
        string* d = env.findUserVar(string("MP_CKPTDIR"));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->chars()), "MP_CKPTDIR=" + dir);
        EXPECT_EQ(env.findUserVar(string("VORAX_CKPT_FILE")), nullptr) << "the serial step's variable";
        char* rec = m.setRestartData();
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(std::string(rec).rfind("ENVC 0008 ", 0), 0u) << rec;
        EXPECT_TRUE(has(rec, " BATCH 1 ")) << rec;
        delete[] rec;
    }
    makeStep(false, 0);
    step->stepVars()->checkpoint = StepVars::CHECKPOINT_NO;
    ParallelMgr m(job);
    m.setCkptVars();
    EXPECT_EQ(m.environment().findUserVar(string("MP_CKPTDIR")), nullptr);
}

// The control file is written, as the user, beside the checkpoint files
// of a step that may be checkpointed and starts afresh; one that cannot be
// made, or written whole, rejects the step.
TEST_F(ParallelCkpt, TheControlFileRecordsTheTaskGeometry)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to write as the job's user";
    makeStep(false, 0);
    std::vector<TaskInstance*> ti = instances();
    ti[0]->machineName = "m1";
    ti[1]->machineName = "m2";
    {
        ParallelMgr m(job);
        EXPECT_EQ(m.writeCkptCntlFile(step), 0);
        EXPECT_EQ(read_file(dir + "/ck.cntl"),
                  "CKPT_CNTL 1\nprogram " + std::string(m.starterName ? m.starterName : "") +
                      "\nstep node1.example.com.7.0\ntasks 2\ntask_geometry {(0) (1)}\n");
    }
    // The starter keeps its own groups.
    std::vector<gid_t> before(static_cast<size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(static_cast<int>(before.size()), before.data()), static_cast<int>(before.size()));
    {
        ParallelMgr m(job);
        // A file that cannot be written whole (here the file size limit
        // stops it after the header) rejects the step and is not left.
        std::string header = "CKPT_CNTL 1\nprogram " + std::string(m.starterName ? m.starterName : "") + "\n";
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = header.size();
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int rc = m.writeCkptCntlFile(step);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(m.statusMgr()->stepState(), Status::REJECTED);
        EXPECT_NE(access((dir + "/ck.cntl").c_str(), F_OK), 0);
    }
    std::vector<gid_t> after(static_cast<size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(static_cast<int>(after.size()), after.data()), static_cast<int>(after.size()));
    EXPECT_EQ(after, before);
    step->stepVars()->ckptDir = (dir + "/missing").c_str();
    ParallelMgr m(job);
    EXPECT_EQ(m.writeCkptCntlFile(step), 1);
    EXPECT_EQ(m.statusMgr()->stepState(), Status::REJECTED);
    std::string all;
    Status* st = m.statusMgr()->statusRec();
    for (int i = 0; i < st->messages.size(); ++i) all += st->messages[i].chars();
    EXPECT_TRUE(has(all, "2512-016")) << all;
}

}  // namespace
