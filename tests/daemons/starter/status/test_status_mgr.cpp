// The step's state under the orders, the task starts and the preemption,
// and what is reported to the execution daemon.
#include "../starter_fixture.h"

#include <csignal>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jobmgr/serial_mgr.h"
#include "process/starter_process.h"
#include "process/task_process.h"
#include "records/job/status.h"
#include "records/job/task_instance.h"
#include "starter/starter.h"

namespace {

class StatusOrders : public StarterFixture {};

enum Order { VACATE, REMOVE, KILL, REJECT, COMPLETE, FLUSH };

void give(JobMgr& m, Order o)
{
    string reason("a reason");
    switch (o) {
    case VACATE: m.vacateOrder(); break;
    case REMOVE: m.removeOrder(); break;
    case KILL: m.killOrder(); break;
    case REJECT: m.rejectOrder(reason); break;
    case COMPLETE: m.completeOrder(); break;
    case FLUSH: m.flushOrder(); break;
    }
}

TEST_F(StatusOrders, StateByOrderAndStartingState)
{
    struct Case {
        const char* what;
        int start;        // step state before the order
        int preempted;    // preempted on top of it
        Order order;
        int final;        // state after the order
    };
    const std::vector<Case> cases = {
        {"vacate a running step", Status::RUNNING, 0, VACATE, Status::VACATED},
        {"remove a running step", Status::RUNNING, 0, REMOVE, Status::REMOVED},
        {"kill a running step", Status::RUNNING, 0, KILL, Status::REMOVED},
        {"reject a starting step", Status::STARTING, 0, REJECT, Status::REJECTED},
        {"complete a running step", Status::RUNNING, 0, COMPLETE, Status::COMPLETED},
        {"flush a step that is not checkpointable", Status::RUNNING, 0, FLUSH, Status::VACATED},
        {"complete a preempted step ends completed", Status::RUNNING, 1, COMPLETE, Status::COMPLETED},
        {"vacate a preempted step ends vacated", Status::RUNNING, 1, VACATE, Status::VACATED},
        {"a removed step ignores a vacate", Status::REMOVED, 0, VACATE, Status::REMOVED},
        {"a completed step ignores a kill", Status::COMPLETED, 0, KILL, Status::COMPLETED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withManager(c.start, [&](SerialMgr& m) {
            StatusMgr* sm = m.statusMgr();
            if (c.preempted)
                sm->stepPreempt();
            give(m, c.order);
            EXPECT_EQ(sm->stepState(), c.final);
        });
    }
}

TEST_F(StatusOrders, TerminatingOrderEndsTheTasksAndRecordsItsMessage)
{
    makeJob(2);
    SerialMgr m(job);
    StatusMgr* sm = m.statusMgr();
    sm->statusRec()->stateValue = Status::RUNNING;
    m.removeOrder();
    for (TaskInstance* ti : instances())
        EXPECT_EQ(ti->state, TaskInstance::ENDED_REMOVED);
    Status* st = sm->statusRec();
    ASSERT_GE(st->messages.size(), 1);
    EXPECT_NE(std::string(st->messages[0].chars()).find("Received remove order, step will be terminated."),
              std::string::npos);
    // A second order is ignored: the step stays removed.
    m.vacateOrder();
    EXPECT_EQ(sm->stepState(), Status::REMOVED);
}

TEST_F(StatusOrders, SuspendAndResumeReturnToTheFormerStateUnreported)
{
    makeJob(1);
    SerialMgr m(job);
    StatusMgr* sm = m.statusMgr();
    sm->statusRec()->stateValue = Status::RUNNING;
    sm->statusRec()->setMessage(string("old message"), 1);
    m.suspendOrder();
    EXPECT_EQ(sm->stepState(), Status::SUSPENDED);
    m.resumeOrder();
    EXPECT_EQ(sm->stepState(), Status::RUNNING);
    EXPECT_EQ(sm->statusRec()->messages.size(), 0);
    EXPECT_TRUE(reportedStates().empty());
}

TEST_F(StatusOrders, LastTaskStartedMovesToRunningAndReportsOnce)
{
    makeJob(4);
    SerialMgr m(job);
    StatusMgr* sm = m.statusMgr();
    sm->stepInitialization();
    sm->setupComplete();
    ASSERT_EQ(reportedStates(), std::vector<int>{Status::STARTING});
    std::vector<TaskInstance*> tis = instances();
    sm->taskStarted(tis[0]);
    EXPECT_EQ(sm->stepState(), Status::SOME_RUNNING);
    sm->taskStarted(tis[1]);
    sm->taskStarted(tis[2]);
    sm->taskStarted(tis[3]);
    EXPECT_EQ(sm->stepState(), Status::RUNNING);
    // A fifth start that finds all running reports nothing more.
    sm->taskStarted(tis[3]);
    EXPECT_EQ(reportedStates(), (std::vector<int>{Status::STARTING, Status::SOME_RUNNING, Status::RUNNING}));
}

// The start of all tasks together, and the readying of the tasks for a
// new start, by the tasks' states before: the step's state and what is
// reported.
TEST_F(StatusOrders, AllTasksStartedAndReadyTasksChooseTheStepState)
{
    const int R = TaskInstance::READY, N = TaskInstance::NOT_STARTED, E = TaskInstance::ENDED,
              G = TaskInstance::RUNNING;
    struct Case {
        const char* what;
        int ready;      // 1: readyTasks, 0: allTasksStarted
        int start;      // step state before
        int preempted;  // preempted on top of it
        std::vector<int> tasks;
        int final;      // step state after
        std::vector<int> reported;
        std::vector<int> taskStates;
    };
    const std::vector<Case> cases = {
        {"every task ready starts them all", 0, Status::STARTING, 0, {R, R, R, R}, Status::RUNNING,
         {Status::RUNNING}, {G, G, G, G}},
        {"one task not ready: some are running", 0, Status::STARTING, 0, {R, R, R, N}, Status::SOME_RUNNING,
         {Status::SOME_RUNNING}, {G, G, G, N}},
        {"no task ready: nothing started, nothing changes", 0, Status::STARTING, 0, {N, N, N, N},
         Status::STARTING, {}, {N, N, N, N}},
        {"preempted: only the saved state moves, unreported", 0, Status::STARTING, 1, {R, R, R, R},
         Status::PREEMPTED, {}, {G, G, G, G}},
        {"ended tasks are readied again", 1, Status::RUNNING, 0, {E, E, E, E}, Status::STARTING,
         {Status::STARTING}, {R, R, R, R}},
        {"running and ready tasks: some are running", 1, Status::RUNNING, 0, {G, G, E, R}, Status::SOME_RUNNING,
         {Status::SOME_RUNNING}, {G, G, R, R}},
        {"all running: nothing changes", 1, Status::RUNNING, 0, {G, G, G, G}, Status::RUNNING, {}, {G, G, G, G}},
        {"a terminated step stays as it is", 1, Status::REMOVED, 0, {E, E, E, E}, Status::REMOVED, {},
         {R, R, R, R}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeJob(4);
        {
            SerialMgr m(job);
            StatusMgr* sm = m.statusMgr();
            sm->statusRec()->stateValue = c.start;
            std::vector<TaskInstance*> tis = instances();
            for (size_t i = 0; i < tis.size(); i++)
                tis[i]->state = c.tasks[i];
            if (c.preempted)
                sm->stepPreempt();
            reportedStates().clear();
            if (c.ready)
                sm->readyTasks();
            else
                sm->allTasksStarted();
            EXPECT_EQ(sm->stepState(), c.final);
            EXPECT_EQ(reportedStates(), c.reported);
            for (size_t i = 0; i < tis.size(); i++)
                EXPECT_EQ(tis[i]->state, c.taskStates[i]) << "task " << i;
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

TEST_F(StatusOrders, PreemptReportsAndChangesOnlyTheSavedState)
{
    makeJob(1);
    SerialMgr m(job);
    StatusMgr* sm = m.statusMgr();
    sm->statusRec()->stateValue = Status::RUNNING;
    sm->stepPreempt();
    EXPECT_EQ(sm->stepState(), Status::PREEMPTED);
    sm->changeStepState(Status::SUSPENDED);
    EXPECT_EQ(sm->stepState(), Status::PREEMPTED);
    sm->stepUnpreempt();
    EXPECT_EQ(sm->stepState(), Status::SUSPENDED);
    EXPECT_EQ(reportedStates(), (std::vector<int>{Status::PREEMPTED, Status::SUSPENDED}));
}

TEST_F(StatusOrders, StartupFailureOfAChildByKind)
{
    struct Case {
        int kind;
        int startedTasks;
        int result;
    };
    const std::vector<Case> cases = {
        {StarterProcess::PROLOG, 0, Status::REJECTED},
        {StarterProcess::CHECK_PRIV, 0, Status::REJECTED},
        {StarterProcess::MASTER_TASK, 1, Status::REJECTED},
        {StarterProcess::MASTER_TASK, 2, Status::REMOVED},
        {StarterProcess::EPILOG, 0, Status::COMPLETED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        makeJob(1);
        SerialMgr m(job);
        StatusMgr* sm = m.statusMgr();
        sm->startedTasks = c.startedTasks;
        StarterProcess p(&m, c.kind);
        EXPECT_EQ(sm->processStartupFailed(&p, string("failed")), c.result);
        if (c.kind == StarterProcess::PROLOG) {
            EXPECT_EQ(sm->prologState, 1);
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

// A task's process whose end the test gives: its exit handler is not run.
class EndedTask : public TaskProcess {
public:
    using TaskProcess::TaskProcess;
    void terminated() override {}
};

// A task's end by its wait status: the task's state and the message the
// step's status records.
TEST_F(StatusOrders, ATaskEndsByItsSignalOrExitCode)
{
    const struct {
        const char* what;
        int softLimitReported;
        int waitStatus;
        int taskState;
        const char* text;   // in the recorded message; null: nothing recorded
    } cases[] = {
        {"cpu signal after a reported soft limit", 1, SIGXCPU, TaskInstance::ENDED_REMOVED, nullptr},
        {"cpu signal", 0, SIGXCPU, TaskInstance::ENDED, "Soft cpu limit exceeded"},
        {"file size signal", 0, SIGXFSZ, TaskInstance::ENDED, "Soft file limit exceeded"},
        {"killed", 0, SIGKILL, TaskInstance::ENDED, nullptr},
        {"another signal", 0, SIGSEGV, TaskInstance::ENDED, "terminated with a signal 11"},
        {"exit code", 0, 2 << 8, TaskInstance::ENDED, "returned an exit code of 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            StatusMgr* sm = m.statusMgr();
            sm->softLimitFlag = c.softLimitReported;
            TaskInstance* ti = instances().at(0);
            ti->state = TaskInstance::RUNNING;
            EndedTask p(&m, StarterProcess::TASK, ti);
            struct rusage ru = {};
            p.reaped(c.waitStatus, ru);
            sm->taskCompleted(&p);
            EXPECT_EQ(ti->state, c.taskState);
            Status* st = sm->statusRec();
            std::string recorded;
            for (int i = 0; i < st->messages.size(); i++) recorded += st->messages[i].chars();
            if (c.text) EXPECT_NE(recorded.find(c.text), std::string::npos) << recorded;
            else EXPECT_EQ(recorded, "");
        });
    }
}

// The final report leaves with the status file holding all it carries,
// the starter's own usage and the cleared epilog mark with it: the
// execution daemon's save of the status it hears then writes no file.
SerialMgr* finalReportMgr = nullptr;
std::vector<std::string> finalReportFindings;

bool checkFinalReport(StarterStatusOutboundTransaction* t)
{
    recordReport(t);
    StatusFile* own = finalReportMgr->statusFile;
    StatusFile heard(own->fileName().chars());
    int mark = -1;
    if (heard.restore(StatusFile::EPILOG_PENDING, &mark) != StatusFile::OK || mark != 0)
        finalReportFindings.push_back("the epilog mark is " + std::to_string(mark));
    auto inode = [&] {
        struct stat st;
        return stat(own->fileName().chars(), &st) == 0 ? st.st_ino : 0;
    };
    ino_t before = inode();
    Status copy;
    copy.update(*finalReportMgr->statusMgr()->statusRec());
    if (heard.saveStatus(copy) != StatusFile::OK)
        finalReportFindings.push_back("the daemon's save failed");
    else if (inode() != before)
        finalReportFindings.push_back("the daemon's save wrote a new file");
    return false;
}

// The running master task of a step that owes its epilog, ended with that
// wait status and user time; the caller hands it to masterTaskExit.
EndedTask* endedMasterTask(SerialMgr& m, TaskInstance* ti, int waitStatus, long utimeSec)
{
    StatusMgr* sm = m.statusMgr();
    sm->stepInitialization();
    sm->runEpilog(1);
    ti->state = TaskInstance::RUNNING;
    EndedTask* p = new EndedTask(&m, StarterProcess::TASK, ti);
    struct rusage ru = {};
    ru.ru_utime.tv_sec = utimeSec;
    p->reaped(waitStatus, ru);
    return p;
}

TEST_F(StatusOrders, TheFinalReportLeavesWhatItCarriesInTheStatusFile)
{
    withManager(Status::RUNNING, [&](SerialMgr& m) {
        EndedTask* p = endedMasterTask(m, instances().at(0), 0, 2);
        finalReportMgr = &m;
        finalReportFindings.clear();
        reportedStates().clear();
        StatusMgr::reporter = checkFinalReport;
        m.masterTaskExit(p);   // the step's end, through the epilog's place, to the final report
        StatusMgr::reporter = recordReport;
        finalReportMgr = nullptr;
        ASSERT_EQ(reportedStates().size(), 1u);
        EXPECT_EQ(reportedStates()[0], Status::COMPLETED);
        EXPECT_TRUE(finalReportFindings.empty()) << finalReportFindings.at(0);
    });
}

// A step that ends at once (no epilog program, nothing to free) writes its
// status file once at the task's end: the exit status, the step's end, the
// cleared epilog mark and the final status go in the change written before
// the end-of-tasks notice, and the final report leaves without a write of
// its own. The temporary files made in the file's directory count the
// writes (each has a name of its own: the kernel merges no two of them).
int finalReportWatch = -1;
int writesAtFinalReport = -1;

bool countWritesAtFinalReport(StarterStatusOutboundTransaction* t)
{
    recordReport(t);
    writesAtFinalReport = temporaryFilesMade(finalReportWatch);
    return false;
}

TEST_F(StatusOrders, AStepThatEndsAtOnceWritesItsFinalStatusWithTheTasksEnd)
{
    withManager(Status::RUNNING, [&](SerialMgr& m) {
        EndedTask* p = endedMasterTask(m, instances().at(0), 3 << 8, 0);
        ASSERT_EQ(m.endsWithMasterTask(), 1);
        std::string dir = m.statusFile->fileName().chars();
        dir = dir.substr(0, dir.rfind('/'));
        finalReportWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(finalReportWatch, 0);
        ASSERT_GE(inotify_add_watch(finalReportWatch, dir.c_str(), IN_CREATE), 0);
        writesAtFinalReport = -1;
        reportedStates().clear();
        StatusMgr::reporter = countWritesAtFinalReport;
        m.masterTaskExit(p);
        StatusMgr::reporter = recordReport;
        int after = temporaryFilesMade(finalReportWatch);
        close(finalReportWatch);
        finalReportWatch = -1;
        ASSERT_EQ(reportedStates(), (std::vector<int>{Status::COMPLETED}));
        EXPECT_EQ(writesAtFinalReport, 1);
        EXPECT_EQ(after, 0);
        StatusFile heard(m.statusFile->fileName().chars());
        int mark = -1, state = -1, exitStatus = -1;
        ASSERT_EQ(heard.restore(StatusFile::EPILOG_PENDING, &mark), StatusFile::OK);
        ASSERT_EQ(heard.restore(StatusFile::STATE, &state), StatusFile::OK);
        ASSERT_EQ(heard.restore(StatusFile::EXIT_STATUS, &exitStatus), StatusFile::OK);
        EXPECT_EQ(mark, 0);
        EXPECT_EQ(state, Status::COMPLETED);
        EXPECT_EQ(exitStatus, 3 << 8);
    });
}

// A limit order by its type, as the starter hands it to the job manager:
// even types are hard limits, odd ones soft, others none.
TEST_F(StatusOrders, LimitsByType)
{
    struct Case {
        const char* what;
        int type;
        int start;
        int final;
        const char* text;   // in the recorded message; null: none recorded
    };
    const std::vector<Case> cases = {
        {"hard cpu", 0, Status::RUNNING, Status::REMOVED, "Hard"},
        {"hard wall clock", 2, Status::RUNNING, Status::REMOVED, "Hard"},
        {"hard checkpoint time", 4, Status::RUNNING, Status::REMOVED, "Hard"},
        {"hard limit of a terminated step is ignored", 0, Status::VACATED, Status::VACATED, nullptr},
        {"soft cpu without processes keeps the state", 1, Status::RUNNING, Status::RUNNING, "Soft"},
        {"soft wall clock without processes keeps the state", 3, Status::RUNNING, Status::RUNNING, "Soft"},
        {"type 6 is no limit", 6, Status::RUNNING, Status::RUNNING, nullptr},
        {"a negative type is no limit", -1, Status::RUNNING, Status::RUNNING, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withManager(c.start, [&](SerialMgr& m) {
            Starter starter(2);
            // The end of the step is not reported to a daemon here.
            Starter::theStarter = nullptr;
            starter.jobMgr = &m;
            starter.jobLimitExceeded(c.type);
            starter.jobMgr = nullptr;
            StatusMgr* sm = m.statusMgr();
            EXPECT_EQ(sm->stepState(), c.final);
            Status* st = sm->statusRec();
            if (c.text) {
                ASSERT_GE(st->messages.size(), 1);
                EXPECT_NE(std::string(st->messages[0].chars()).find(c.text), std::string::npos);
            } else {
                EXPECT_EQ(st->messages.size(), 0);
            }
            // A soft limit seen while no process runs sets no soft-limit mark.
            EXPECT_EQ(sm->softLimitFlag, 0);
            EXPECT_EQ(sm->hardCkptLimitReached, c.type == 4 ? 1 : 0);
        });
    }
}

}  // namespace
