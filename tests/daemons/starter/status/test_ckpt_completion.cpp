// The end of a checkpoint: the checkpoint program's result read from its
// output and its exit (in either order, handled once), the end report with
// its texts, the reports a process of the step sends the starter, the start
// of the program for a granted checkpoint, and the soft checkpoint time
// limit.
#include "../starter_fixture.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/wire/file_desc.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/process.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "process/ckpt_starter_process.h"
#include "process/task_process.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "status/starter_ckpt_update.h"

namespace {

// One report as the hook saw it, copied into plain values so a test can compare it after the
// transaction and its data are gone.
struct Sent {
    int event;
    int startTime, endTime;
    int returnCode, primaryError;
    std::string messages;
};
// The list is one static shared by the hook and the tests. It outlives each test and each table
// row, so it has to be cleared before every new round or old reports would be counted again.
std::vector<Sent>& sent()
{
    static std::vector<Sent> s;
    return s;
}
// What the hook answers to a REQUEST. It is a global, so SetUp puts it back to 1 for each test.
int requestAnswer = 1;

// Takes the place of the real reporter. It notes the report, then writes the answer to a REQUEST
// straight into the transaction's data, which is where the code that asked reads it.
bool recordCkpt(CkptUpdateOutboundTransaction* t)
{
    CkptUpdateData* d = t->data;
    sent().push_back({d->event, d->startTime, d->endTime, d->returnCode, d->primaryError, d->messages.chars()});
    if (d->event == CkptUpdateData::REQUEST) d->accepted = requestAnswer;
    return false;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Builds the binary result that the program writes ahead of its text: four ints in the machine's
// own byte order, 16 bytes. A smaller count cuts it off: with 6 bytes, header(5, 3, 0, 0, 6) holds
// all of the 5 but only half of the 3. More than 16 would read past the array.
std::string header(int rc, int primary, int s1, int s2, int bytes = 16)
{
    int v[4] = {rc, primary, s1, s2};
    return std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(bytes));
}

class CkptEnd : public StarterFixture {
protected:
    void SetUp() override
    {
        StarterFixture::SetUp();
        sent().clear();
        requestAnswer = 1;
        // The reporter is a static of StatusMgr, so the former one is kept here and put back in
        // TearDown. Otherwise the hook would stay in place for later tests.
        saved = StatusMgr::ckptReporter;
        StatusMgr::ckptReporter = recordCkpt;
    }
    void TearDown() override
    {
        StatusMgr::ckptReporter = saved;
        StarterFixture::TearDown();
    }

    // A running master task in the manager's list, so that the end of a
    // checkpoint program does not end the step.
    TaskProcess* addMaster(SerialMgr& m)
    {
        TaskInstance* ti = instances()[0];
        ti->state = TaskInstance::RUNNING;
        TaskProcess* t = new TaskProcess(&m, StarterProcess::MASTER_TASK, ti);
        // This number comes back as the last argument of the checkpoint program, in "continue 42".
        t->crid = 42;
        m.insertProcess(t);
        return t;
    }
    void dropMaster(SerialMgr& m, TaskProcess* t)
    {
        // The process leaves the manager's list before it is deleted, so the list never holds a
        // dangling pointer.
        m.processList().delete_elem(t);
        delete t;
    }

    StatusMgr::CkptReportFn saved = nullptr;
};

// Feeds out through the program's pipe and reads it to its end.
void feed(CkptStarterProcess* p, const std::string& out)
{
    ASSERT_EQ(p->initPipe(), 0);
    // Nobody reads the pipe yet, so the whole output must fit in the pipe's buffer or this write
    // would block. The texts used here are well under a hundred bytes.
    ASSERT_EQ(::write(p->processPipe(1)->fd(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    // Closing the write end is what lets the reader see the end of the output. While it stays
    // open, a read finds the pipe empty, not ended.
    p->closePipe(1);
}
void readToEnd(CkptStarterProcess* p)
{
    // The bound keeps a missing end from hanging the test. The loop looks at p after each read, so
    // it fits only a process that has not been reaped yet: for a reaped one, the read that finds
    // the end also deletes p.
    for (int i = 0; i < 64 && !p->pipeAtEnd; ++i) p->readPipe();
}

TEST_F(CkptEnd, TheProgramsResultBecomesTheEndReport)
{
    struct Case {
        const char* what;
        std::string out;     // what the program wrote
        // A raw wait status: the exit code is in the second byte and the signal in the low bits.
        // So 3 << 8 is exit code 3 with signal 0, and plain SIGKILL is exit code 0 with signal 9.
        int wstatus;
        int soft, hard;      // the limit marks
        int rc, primary;     // reported
        const char* text;    // in the report's message
        int good;            // the start became the last good checkpoint
    };
    // The written result counts only when the wait status is 0. "exited 1 with its reason" writes
    // 3 and 3 but is reported as -1 and 0, with its text kept after the exit message. Exit 0
    // without output also gives -1. A header cut inside the second int keeps the 5 and reports a
    // primary error of 0. The soft limit mark leaves the program's 4 and 4 alone and only adds its
    // text.
    const Case cases[] = {
        {"good", header(0, 7, 8, 9) + "saved", 0, 0, 0, 0, 0, "saved", 1},
        {"nothing written", "", 0, 0, 0, -1, 0, "", 0},
        {"a failing result", header(5, 3, 1, 2) + "no room", 0, 0, 0, 5, 3, "no room", 0},
        {"a short header", header(5, 3, 0, 0, 6), 0, 0, 0, 5, 0, "", 0},
        {"exited 3", header(0, 0, 0, 0), 3 << 8, 0, 0, -1, 0, "terminated abnormally (exit code = 3 signal = 0)", 0},
        {"exited 1 with its reason", header(3, 3, 0, 0) + "the task does not cooperate", 1 << 8, 0, 0, -1, 0,
         "(exit code = 1 signal = 0).\nthe task does not cooperate", 0},
        {"killed at the hard limit", "", SIGKILL, 0, 1, -1, 0, "Hard CKPT_TIME limit exceeded", 0},
        {"killed otherwise", "", SIGKILL, 0, 0, -1, 0, "(exit code = 0 signal = 9)", 0},
        {"stopped at the soft limit", header(4, 4, 0, 0) + "interrupted", 0, 1, 0, 4, 4,
         "Soft CKPT_TIME limit exceeded", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent().clear();
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            StepVars* sv = step->stepVars();
            sv->checkpoint = StepVars::CHECKPOINT_YES;
            sv->ckptTimeLimit.make().soft = 10;
            sv->ckptTimeLimit.make().hard = 20;
            TaskProcess* master = addMaster(m);
            StatusMgr* sm = m.statusMgr();
            // These marks are set by hand to the state of a step whose checkpoint has already
            // started, as no start report runs in this test.
            step->ckptRunning = 1;
            step->ckptStart = 1000;
            // An old good time that differs from the start time 1000, so the check below can tell
            // "replaced" from "left alone".
            step->ckptGoodTime = 5;
            step->ckptOrderType = CkptParms::CKPT_DEFAULT;
            sm->ckptInProgress = 1;
            sm->softCkptLimitReached = c.soft;
            sm->hardCkptLimitReached = c.hard;
            // Made with new because the exit handler deletes it; a local object would be destroyed
            // twice.
            CkptStarterProcess* p = new CkptStarterProcess(&m);
            m.insertProcess(p);
            feed(p, c.out);
            readToEnd(p);
            struct rusage ru;
            memset(&ru, 0, sizeof ru);
            p->reaped(c.wstatus, ru);   // the exit handler deletes p
            ASSERT_EQ(sent().size(), 1u);
            const Sent& e = sent()[0];
            EXPECT_EQ(e.event, CkptUpdateData::ENDED);
            EXPECT_EQ(e.startTime, 1000);
            EXPECT_GE(e.endTime, 1000);
            EXPECT_EQ(e.returnCode, c.rc);
            EXPECT_EQ(e.primaryError, c.primary);
            EXPECT_TRUE(has(e.messages, c.text)) << e.messages;
            EXPECT_EQ(step->ckptRunning, 0);
            EXPECT_EQ(step->ckptStart, 0);
            EXPECT_EQ(sm->ckptInProgress, 0);
            // A good checkpoint is dated by its start, 1000, not by its end. A failed one leaves
            // the earlier value 5.
            EXPECT_EQ(step->ckptGoodTime, c.good ? 1000 : 5);
            // Only the master is left, so the exit handler has also taken the program out of the
            // list.
            EXPECT_EQ(m.processCount(), 1);
            dropMaster(m, master);
        });
    }
}

TEST_F(CkptEnd, TheEndIsHandledOnceWhicheverComesLast)
{
    for (int reapedFirst : {0, 1}) {
        SCOPED_TRACE(reapedFirst ? "reaped before the end of its output" : "reaped after");
        sent().clear();
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            TaskProcess* master = addMaster(m);
            step->ckptRunning = 1;
            step->ckptStart = 1000;
            // A terminating order: a good checkpoint ends the step after the
            // exit timer, with no signal now.
            step->ckptOrderType = CkptParms::CKPT_AND_TERMINATE;
            m.statusMgr()->ckptInProgress = 1;
            CkptStarterProcess* p = new CkptStarterProcess(&m);
            m.insertProcess(p);
            feed(p, header(0, 0, 0, 0) + "ok");
            struct rusage ru;
            memset(&ru, 0, sizeof ru);
            if (reapedFirst) {
                // The exit alone must not produce the report, since output may still be waiting in
                // the pipe. p therefore stays alive after this call.
                p->reaped(0, ru);
                EXPECT_TRUE(sent().empty());
                // The exit handler runs at the end of the output and
                // deletes p.
                for (int i = 0; i < 64 && sent().empty(); ++i) p->readPipe();
            } else {
                readToEnd(p);
                EXPECT_TRUE(sent().empty());
                p->reaped(0, ru);
            }
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(sent()[0].returnCode, 0);
            EXPECT_EQ(m.statusMgr()->stepState(), Status::REMOVED);
            EXPECT_TRUE(m.exitTimer.armed());
            // The order is used up once it has been carried out, so a later checkpoint does not
            // end the step again.
            EXPECT_EQ(step->ckptOrderType, 0);
            // The armed timer is cancelled before the test leaves this manager, so it cannot fire
            // later.
            m.exitTimer.cancel();
            dropMaster(m, master);
        });
    }
}

TEST_F(CkptEnd, ReportsOfTheStepsProcesses)
{
    struct Case {
        const char* what;
        int event;
        int master;          // the step has a master task
        int programRuns;     // a checkpoint program of the starter runs
        int returnCode, waitFlag;
        int accepted;        // the answer to a request
        std::vector<int> forwarded;
        int running;         // the step's checkpointing mark afterwards
        int state;
        int timer;
    };
    const int R = CkptUpdateData::REQUEST, S = CkptUpdateData::STARTED, F = CkptUpdateData::FAILED,
              E = CkptUpdateData::ENDED, X = CkptUpdateData::START_FAILED;
    // A request with a master task is accepted but neither forwarded nor marked as running;
    // without one it goes to the daemon and sets the mark. Under the terminating order a good end
    // removes the step, and waitFlag decides whether the exit timer is armed. Failures leave the
    // step RUNNING. A failure that arrives while the starter's own program runs is dropped, and
    // the mark stays 1 for that program's end to clear.
    const Case cases[] = {
        {"a request with a master task", R, 1, 0, 0, 0, 1, {}, 0, Status::RUNNING, 0},
        {"a request without one asks the execution daemon", R, 0, 0, 0, 0, 1, {R}, 1, Status::RUNNING, 0},
        {"a start", S, 1, 0, 0, 0, 0, {S}, 1, Status::RUNNING, 0},
        {"an end", E, 1, 0, 0, 1, 0, {E}, 0, Status::REMOVED, 1},
        {"an end without delay", E, 1, 0, 0, 0, 0, {E}, 0, Status::REMOVED, 0},
        {"a failed end", F, 1, 0, -1, 1, 0, {F}, 0, Status::RUNNING, 0},
        {"a failure while the starter's program runs", F, 1, 1, -1, 0, 0, {}, 1, Status::RUNNING, 0},
        {"a start failure", X, 1, 0, 0, 0, 0, {X}, 0, Status::RUNNING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent().clear();
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            step->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
            Task* saved = m.masterTask;
            // The request row without a master needs the pointer cleared for the call. No ASSERT
            // stands between here and the restore, so the manager gets its master back in every
            // row.
            if (!c.master) m.masterTask = nullptr;
            StatusMgr* sm = m.statusMgr();
            sm->ckptInProgress = c.programRuns;
            // Every event but a request speaks of a checkpoint under way since 900. A request must
            // find the step unmarked, or the mark checked afterwards would prove nothing.
            if (c.event != R) {
                step->ckptRunning = 1;
                step->ckptStart = 900;
            }
            step->ckptOrderType = CkptParms::CKPT_AND_TERMINATE;
            StarterCkptUpdateData* d = new StarterCkptUpdateData(&m);
            // The test's own reference keeps the data alive through processData, so the answer can
            // still be read from it before rel_ref.
            d->get_ref("test");
            d->event = c.event;
            d->startTime = 900;
            d->endTime = 950;
            d->returnCode = c.returnCode;
            d->waitFlag = c.waitFlag;
            d->processData(step);
            if (c.event == R) {
                EXPECT_EQ(d->accepted, c.accepted);
            }
            d->rel_ref("test");
            m.masterTask = saved;
            std::vector<int> events;
            for (const Sent& e : sent()) events.push_back(e.event);
            EXPECT_EQ(events, c.forwarded);
            EXPECT_EQ(step->ckptRunning, c.running);
            EXPECT_EQ(sm->stepState(), c.state);
            EXPECT_EQ(m.exitTimer.armed() ? 1 : 0, c.timer);
            if (c.event == E) {
                // The good time is the report's start time, 900, not its end time, 950.
                EXPECT_EQ(step->ckptGoodTime, 900);
            }
            m.exitTimer.cancel();
        });
    }
}

// Runs a real child process: each test writes shell scripts into its directory to play the
// checkpoint program, and order() carries one order through from the request to the end.
class CkptProgram : public CkptEnd {
protected:
    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "needs root to start the program as the job's user";
        CkptEnd::SetUp();
        chmod(dir.c_str(), 0755);
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "STARTER = " << dir << "/Vorax_starter\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    }
    // Starts the checkpoint program of a granted order and follows it to
    // its end: what was reported.
    void order(SerialMgr& m, int type)
    {
        step->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        step->stepVars()->ckptDir = dir.c_str();
        step->stepVars()->ckptFile = "ck";
        // The job's user is set to the user running the test, so the program is started under an
        // id that surely exists here.
        job->credential()->uid = getuid();
        job->credential()->gid = getgid();
        TaskProcess* master = addMaster(m);
        CkptParms* p = new CkptParms();
        // The test holds its own reference across ckptOrder and gives it up only after the call.
        p->get_ref("test");
        p->orderType = type;
        m.ckptOrder(p);
        p->rel_ref("test");
        // Two processes mean the program was started beside the master. If the start failed, only
        // the master is there and nothing is left to follow.
        if (m.processCount() == 2) {
            UiList<StarterProcess>::cursor_t cur = nullptr;
            // A null cursor starts at the head of the list, where the newly started program is
            // expected ahead of the master. Were the master found there, the cast would give null
            // and the ASSERT would stop the test.
            CkptStarterProcess* c = dynamic_cast<CkptStarterProcess*>(m.processList().next(cur));
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(m.statusMgr()->ckptInProgress, 1);
            // The output is read to its end before the child is reaped, since the reaping then
            // runs the handler that deletes c.
            readToEnd(c);
            // Reaped: the end is handled and c deleted.
            for (int i = 0; i < 500 && m.processCount() == 2; ++i) ProcessMgr::instance()->waitAndReap(20);
            EXPECT_EQ(m.processCount(), 1);
        }
        dropMaster(m, master);
    }
};

TEST_F(CkptProgram, AGrantedCheckpointRunsTheProgramWithTheFileNames)
{
    std::string args = dir + "/args";
    // The script saves its arguments for the check below, then prints 16 zero bytes, which read as
    // four zero ints and so a good result, followed by the message "written".
    std::ofstream(dir + "/kwckptstarter") << "#!/bin/sh\necho \"$@\" > " << args
                                          << "\nprintf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000"
                                             "\\000\\000\\000\\000written'\n";
    chmod((dir + "/kwckptstarter").c_str(), 0755);
    withManager(Status::RUNNING, [&](SerialMgr& m) {
        order(m, CkptParms::CKPT_DEFAULT);
        std::vector<int> events;
        for (const Sent& e : sent()) events.push_back(e.event);
        // The program's start is reported between the request and the end.
        ASSERT_EQ(events,
                  (std::vector<int>{CkptUpdateData::REQUEST, CkptUpdateData::STARTED, CkptUpdateData::ENDED}));
        // The start report carries the time fixed at the request; it does not take a new one.
        EXPECT_EQ(sent()[1].startTime, sent()[0].startTime);
        EXPECT_EQ(sent()[2].returnCode, 0);
        EXPECT_EQ(sent()[2].messages, "written");
        EXPECT_EQ(step->ckptRunning, 0);
        EXPECT_GT(step->ckptGoodTime, 0);
        EXPECT_EQ(m.statusMgr()->stepState(), Status::RUNNING);
    });
    std::string base = dir + "/ck";
    // The arguments in order: the checkpoint file with suffix .0, the error file, the file with
    // suffix .1, the mode, and the master's 42.
    EXPECT_EQ(read_file(args), base + ".0 " + base + ".err " + base + ".1 continue 42\n");
}

// No script is written here, so the start fails after the request was accepted. The accepted
// request still has to be closed, by a FAILED report instead of STARTED and ENDED.
TEST_F(CkptProgram, AProgramThatIsNotThereFailsTheCheckpoint)
{
    withManager(Status::RUNNING, [&](SerialMgr& m) {
        order(m, CkptParms::CKPT_AND_FLUSH);
        std::vector<int> events;
        for (const Sent& e : sent()) events.push_back(e.event);
        ASSERT_EQ(events, (std::vector<int>{CkptUpdateData::REQUEST, CkptUpdateData::FAILED}));
        EXPECT_TRUE(has(sent()[1].messages, "Cannot fork process for kwckptstarter")) << sent()[1].messages;
        EXPECT_EQ(sent()[1].returnCode, -1);
        EXPECT_EQ(step->ckptRunning, 0);
        // A flush ends the step whatever the outcome.
        EXPECT_EQ(m.statusMgr()->stepState(), Status::VACATED);
    });
}

// A step under the checkpoint product: the product's program checkpoints it
// with the product's arguments in the mode the order asks for; after a
// checkpoint that ends the step, the task is ended by the product's halt
// command, never by a signal.
TEST_F(CkptProgram, UnderTheProductItsProgramCheckpointsAndATerminatingOrderHaltsTheTask)
{
    const std::string args = dir + "/args", halted = dir + "/halted";
    std::ofstream(dir + "/replikon") << "#!/bin/sh\necho \"$@\" > " << args
                                     << "\nprintf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000"
                                        "\\000\\000\\000\\000'\n";
    std::ofstream(dir + "/kw_vek-halt") << "#!/bin/sh\necho \"$@\" > " << halted << "\n";
    for (const char* f : {"/replikon", "/kw_vek-halt"}) chmod((dir + f).c_str(), 0755);
    std::string cfg = dir + "/Vorax_config";
    // This replaces the configuration that SetUp wrote and loaded, so it must be loaded again
    // before the first order.
    std::ofstream(cfg) << "STARTER = " << dir << "/Vorax_starter\nREPLIKON_ENABLEMENT = true\nREPLIKON_PROGRAM = "
                       << dir << "/replikon\n";
    ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    struct Case {
        int type;
        const char* mode;
        int state;    // of the step after the checkpoint
        int halts;
    } cases[] = {
        {CkptParms::CKPT_DEFAULT, "continue", Status::RUNNING, 0},
        {CkptParms::CKPT_AND_HOLD, "hold", Status::VACATED, 1},
        {CkptParms::CKPT_AND_TERMINATE, "terminate", Status::REMOVED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Files left by the round before would pass for this round's: a stale halt file would make
        // a halt seem to have happened.
        unlink(args.c_str());
        unlink(halted.c_str());
        sent().clear();
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            // The id reaches both scripts: it follows the checkpoint directory in the program's
            // arguments and is the only argument of the halt command.
            step->replikonId = "4242";
            order(m, c.type);
            ASSERT_EQ(sent().size(), 3u);
            EXPECT_EQ(sent()[1].event, CkptUpdateData::STARTED);
            EXPECT_EQ(sent()[2].event, CkptUpdateData::ENDED);
            EXPECT_EQ(sent()[2].returnCode, 0);
            EXPECT_EQ(m.statusMgr()->stepState(), c.state);
            // The halt command is a process of its own and may still be running when the end has
            // been reported, so the loop waits for its file. The row without a halt does not wait.
            for (int i = 0; i < 250 && c.halts && access(halted.c_str(), F_OK) != 0; ++i)
                ProcessMgr::instance()->waitAndReap(20);
        });
        EXPECT_EQ(read_file(args), "--checkpoint " + dir + "/ck/ckpt_0 4242 " + c.mode + "\n");
        EXPECT_EQ(access(halted.c_str(), F_OK) == 0, c.halts != 0);
        if (c.halts) {
            EXPECT_EQ(read_file(halted), "4242\n");
        }
    }
}

// A process that waits for a signal and records it in its exit.
class Waiting : public CkptStarterProcess {
public:
    // The base constructor takes no kind, so it is set afterwards. That lets one class play both
    // the task and the checkpoint program.
    explicit Waiting(JobMgr* m, int kind) : CkptStarterProcess(m) { this->kind = kind; }
    // Replaces the exit handler, which would delete the object, so the test can still read the
    // wait status and delete it itself.
    void terminated() override { ended = 1; }
    int ended = 0;

protected:
    int child_main() override
    {
        // The child ends by itself after about 10 seconds (100 times 0.1 s) with exit code 0, so a
        // signal that never comes shows up as a normal exit and leaves no process behind.
        for (int i = 0; i < 100; ++i) usleep(100000);
        return 0;
    }
};

TEST_F(CkptEnd, TheSoftLimitInterruptsTheCheckpointProgramElseTheTask)
{
    for (int withProgram : {1, 0}) {
        SCOPED_TRACE(withProgram ? "a checkpoint program runs" : "only the task runs");
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            Waiting* task = new Waiting(&m, StarterProcess::MASTER_TASK);
            ASSERT_EQ(task->forkOnly(nullptr), 0);
            m.insertProcess(task);
            Waiting* program = nullptr;
            if (withProgram) {
                program = new Waiting(&m, StarterProcess::CKPT_STARTER);
                ASSERT_EQ(program->forkOnly(nullptr), 0);
                m.insertProcess(program);
            }
            m.softCkptLimitExceeded();
            // With both running, only the program is interrupted; without a program, the master
            // task takes the signal.
            Waiting* hit = withProgram ? program : task;
            ASSERT_EQ(hit->wait_for_child(5000), 1);
            EXPECT_TRUE(WIFSIGNALED(hit->waitStatus()));
            EXPECT_EQ(WTERMSIG(hit->waitStatus()), SIGINT);
            if (withProgram) {
                // The task goes on.
                EXPECT_EQ(task->wait_for_child(200), 0);
            }
            for (Waiting* w : {task, program}) {
                // In the round without a program this pointer is null.
                if (!w) continue;
                w->kill(SIGKILL);
                w->wait_for_child(5000);
                m.processList().delete_elem(w);
                delete w;
            }
        });
    }
}

TEST_F(CkptEnd, TheSerialRestartRecordIsANewTextOfItsEightLines)
{
    withManager(Status::RUNNING, [&](SerialMgr& m) {
        char* r = m.setRestartData();
        ASSERT_NE(r, nullptr);
        std::string text(r);
        EXPECT_EQ(text, std::string(m.environment().restartRecord(0).chars()));
        EXPECT_EQ(text.rfind("VORAXENVC 0008 ", 0), 0u) << text;
        // The record is an array made with new[] that belongs to the caller. The text was copied
        // out above, so it can be released here.
        delete[] r;
    });
}

}  // namespace
