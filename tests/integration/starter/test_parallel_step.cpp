// The parallel and MPICH job managers of one machine of a step, with the
// spawn connections played over socket pairs and the job queue daemon's
// and the master starter's transactions caught where they would be sent.
#include "../../daemons/starter/starter_fixture.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "jobmgr/mpich_mgr.h"
#include "jobmgr/parallel_mgr.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_single_net_process.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "process/starter_process.h"
#include "records/job/status.h"
#include "starter/starter.h"
#include "trans/parallel_outbound_transaction.h"
#include "wait_for.h"

namespace {

class ParallelStep : public StarterFixture {
protected:
    void SetUp() override
    {
        StarterFixture::SetUp();
        chmod(dir.c_str(), 0755);
        execute = dir + "/execute";
        mkdir(execute.c_str(), 0755);
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "COMM = " << dir << "\nEXECUTE = " << execute << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
        sent().clear();
        MpichMgr::toSchedd = capture;
        MpichMgr::toMaster = capture;
    }
    void TearDown() override
    {
        MpichMgr::toSchedd = MpichMgr::sendToSchedd;
        MpichMgr::toMaster = MpichMgr::sendToMaster;
        ParallelMgr::fetchFullJob = ParallelMgr::fetchFromSchedd;
        StarterFixture::TearDown();
    }
    // A parallel step of one machine: instances with the given task ids,
    // the task the master task or not.
    void makeParallelJob(std::vector<int> ids, bool master, unsigned int uid = 1000)
    {
        if (job)
            job->rel_ref(nullptr);
        makeJob(static_cast<int>(ids.size()), uid);
        step->mode = Step::PARALLEL;
        task = step->masterTask();
        std::vector<TaskInstance*> all = instances();
        for (size_t i = 0; i < ids.size(); ++i) {
            all[i]->taskId = ids[i];
            all[i]->machineName = ("m" + std::to_string(i + 1)).c_str();
        }
        if (!master)
            task->parallelType = Task::PARALLEL;
    }
    // The task's instances, in list order.
    std::vector<TaskInstance*> instances()
    {
        std::vector<TaskInstance*> out;
        UiList<TaskInstance>::cursor_t cur = nullptr;
        for (TaskInstance* ti = task->instances.next(cur); ti; ti = task->instances.next(cur))
            out.push_back(ti);
        return out;
    }
    Task* task = nullptr;

    static std::vector<std::pair<int, std::string>>& sent()
    {
        static std::vector<std::pair<int, std::string>> s;
        return s;
    }
    static void capture(MpichMgr*, OutboundTransAction* t)
    {
        if (auto* x = dynamic_cast<MpichTerminateStepOutboundTransaction*>(t)) {
            sent().push_back({166, x->message.chars()});
        } else if (auto* r = dynamic_cast<MpichReadyOutboundTransaction*>(t)) {
            sent().push_back({164, std::to_string(r->masterPort)});
            r->succeeded = 1;
        } else if (auto* st = dynamic_cast<SendTaskStatusOutboundTransaction*>(t)) {
            sent().push_back({168, std::to_string(st->taskId) + " " + std::to_string(st->waitStatus)});
        }
    }

    // One spawn connection: the request the client writes, then what the
    // manager answered (every int of its records, in order).
    std::vector<int> spawn(JobMgr& m, int code, const std::vector<int>& ints, const std::string& command,
                           bool withCommand = true, int trailingInt = -100)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        FileDesc* own = new FileDesc(sv[0]);
        // A started task holds the other end open: what is not there in a
        // moment is not coming.
        own->setTimeout(500);
        KwStream c(own, XDR_ENCODE);
        for (int v : ints) {
            int x = v;
            xdr_int(c.xdr(), &x);
        }
        string cmd(command.c_str());
        if (withCommand)
            c.route(cmd);
        if (trailingInt != -100) {
            int x = trailingInt;
            xdr_int(c.xdr(), &x);
        }
        c.endofrecord(TRUE);
        m.runSlaveTask(sv[1], code);
        shutdown(sv[0], SHUT_WR);
        std::vector<int> got;
        c.decode();
        for (int i = 0; i < 4; ++i) {
            int x = 0;
            if (!xdr_int(c.xdr(), &x))
                break;
            got.push_back(x);
            c.skiprecord();
        }
        return got;
    }

    std::string execute;
};

// The whole job comes from the job queue daemon, the asked step alone kept.
TEST_F(ParallelStep, FullJobKeepsOnlyTheRequestedStep)
{
    makeParallelJob({0, 1}, true);
    ParallelMgr::fetchFullJob = [](ParallelMgr*) {
        Job* full = Job::createNew();
        full->get_ref(nullptr);
        for (int i = 0; i < 3; ++i) {
            Step* s = Step::createNew();
            s->setId(string(("node1.example.com.7." + std::to_string(i)).c_str()));
            s->number = i;
            full->addStep(s);
        }
        return full;
    };
    ParallelMgr m(job);
    ASSERT_EQ(m.getFullJob(), 0);
    ASSERT_NE(m.fullJob, nullptr);
    EXPECT_EQ(m.fullJob->stepCount(), 1);
    UiLink<JobStep>* cur = nullptr;
    EXPECT_STREQ(m.fullJob->getFirstJobStep(cur)->id().chars(), "node1.example.com.7.0");

    // A job queue daemon that does not answer rejects the step.
    ParallelMgr::fetchFullJob = [](ParallelMgr*) { return static_cast<Job*>(nullptr); };
    ParallelMgr r(job);
    EXPECT_EQ(r.getFullJob(), 1);
    EXPECT_EQ(r.statusMgr()->stepState(), Status::REJECTED);
}

// One line per task, readable by the user's tasks, named in the task
// environment.
TEST_F(ParallelStep, MachineFileHasOneLinePerTaskAndMode0644)
{
    umask(077);
    makeParallelJob({0, 1, 2}, true);
    ParallelMgr m(job);
    m.buildTaskList();
    m.buildHostList();
    std::string path = execute + "/node1.example.com.7.0.machinefile";
    EXPECT_EQ(read_file(path), "m1\nm2\nm3\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(m.environment().findUserVar(string("VORAX_HOSTFILE")), nullptr);
    EXPECT_EQ(m.totalTaskCount, 3);
    m.cleanupJob();
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the machine file goes at the end";

    // The MPICH form too, its variables set once set-up completes.
    MpichMgr mp(job);
    mp.buildTaskList();
    mp.buildHostList();
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(mp.taskExitStatus.size(), 3u);
    mp.setupUserEnvironment();
    string* total = mp.environment().findUserVar(string("VORAX_TOTAL_TASKS"));
    ASSERT_NE(total, nullptr);
    EXPECT_STREQ(total->chars(), "VORAX_TOTAL_TASKS=3");
    umask(022);

    // An unwritable execute directory rejects the step, with no variable.
    makeParallelJob({0, 1}, true);
    std::string cfg = dir + "/Vorax_config2";
    std::ofstream(cfg) << "COMM = " << dir << "\nEXECUTE = " << dir << "/absent\n";
    ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    ParallelMgr bad(job);
    bad.buildTaskList();
    bad.buildHostList();
    EXPECT_EQ(bad.environment().findUserVar(string("VORAX_HOSTFILE")), nullptr);
    EXPECT_EQ(bad.statusMgr()->stepState(), Status::REJECTED);
}

// Ids arrive in ascending task-id order; the instances are walked in list
// order.
TEST_F(ParallelStep, ReportedPidsFollowTaskIds)
{
    makeParallelJob({3, 1, 2}, false);
    ParallelMgr m(job);
    int pids[3] = {101, 102, 103};
    m.updateTaskPids(pids, 3);
    std::vector<TaskInstance*> all = instances();
    EXPECT_EQ(all[0]->pid, 103);
    EXPECT_EQ(all[1]->pid, 101);
    EXPECT_EQ(all[2]->pid, 102);
}

// A parallel step's starter holds every machine's instances but takes only
// its own: those naming its host (equal, or equal up to the first dot) or
// none. Pids from the task manager, spawns by task id and the next ready
// task skip the other machines'.
TEST_F(ParallelStep, AStarterTakesOnlyTheInstancesOfItsOwnMachine)
{
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string here = host;
    const std::string shortName = here.substr(0, here.find('.'));
    makeParallelJob({0, 1, 2, 3}, false);
    std::vector<TaskInstance*> all = instances();
    all[0]->machineName = here.c_str();
    all[1]->machineName = "elsewhere";
    all[2]->machineName = (shortName + ".other.domain").c_str();
    all[3]->machineName = "";
    Starter starter(2);
    starter.init_params();
    ASSERT_EQ(std::string(starter.hostName().chars()), here);
    ParallelMgr m(job);

    int pids[3] = {101, 102, 103};
    m.updateTaskPids(pids, 3);
    EXPECT_EQ(all[0]->pid, 101);
    EXPECT_NE(all[1]->pid, 102) << "another machine's instance takes no pid of this one";
    EXPECT_EQ(all[2]->pid, 102);
    EXPECT_EQ(all[3]->pid, 103);

    EXPECT_EQ(m.findTaskInstance(1), nullptr) << "another machine's task is not started here";
    EXPECT_EQ(m.findTaskInstance(2), all[2]);
    for (TaskInstance* ti : all)
        ti->state = TaskInstance::READY;
    all[0]->state = TaskInstance::RUNNING;
    EXPECT_EQ(m.findTaskInstance(TaskInstance::READY), all[2]);
    all[2]->state = TaskInstance::RUNNING;
    all[3]->state = TaskInstance::RUNNING;
    EXPECT_EQ(m.findTaskInstance(TaskInstance::READY), nullptr) << "only another machine's instance is ready";
}

// The answers of spawn connections that start nothing.
TEST_F(ParallelStep, SpawnAnswersOfRefusedConnections)
{
    struct Case {
        const char* what;
        int state;
        int code;
        int taskId;
        std::vector<int> answer;
    } cases[] = {
        {"unknown task id", Status::STARTING, CMD_PassOpenSocketStartd, 7, {-1}},
        {"terminated step", Status::REMOVED, CMD_PassOpenSocketStartd, 0, {-8}},
        {"preempted step", Status::PREEMPTED, CMD_PassOpenSocketStartd, 0, {-13}},
    };
    for (const Case& c : cases) {
        makeParallelJob({0, 1}, false);
        ParallelMgr m(job);
        m.statusMgr()->stepInitialization();
        m.statusMgr()->setTasksStatus(TaskInstance::READY);
        m.statusMgr()->statusRec()->stateValue = c.state;
        if (c.state == Status::REMOVED)
            m.statusMgr()->stepTerminated(string("gone"), Status::REMOVED);
        EXPECT_EQ(spawn(m, c.code, {c.taskId}, "true"), c.answer) << c.what;
        EXPECT_EQ(m.processCount(), 0) << c.what;
    }
    // A task that already runs, and 130 with nothing ready: the ready
    // acknowledgement, then -2.
    makeParallelJob({0, 1}, false);
    ParallelMgr m(job);
    m.statusMgr()->stepInitialization();
    for (TaskInstance* ti : instances())
        ti->state = TaskInstance::RUNNING;
    m.statusMgr()->statusRec()->stateValue = Status::RUNNING;
    EXPECT_EQ(spawn(m, CMD_PassOpenSocketStartd, {1}, "true"), std::vector<int>({-2}));
    EXPECT_EQ(spawn(m, CMD_SpawnParallelTaskManager, {}, "true"), std::vector<int>({0, -2}));
}

class ParallelStepAsUser : public ParallelStep {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to start tasks as another user";
        struct passwd* pw = getpwnam("nobody");
        if (!pw)
            GTEST_SKIP() << "no user nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ParallelStep::SetUp();
    }
    // A parallel step of one machine run by nobody.
    void makeUserJob(std::vector<int> ids, bool master)
    {
        makeParallelJob(ids, master, uid);
        job->credential()->uname = "nobody";
    }
    template <class Done>
    bool runUntil(Done done, int ms = 10000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (done())
                return true;
            SingleThread::instance().run_once(20);
        }
        return done();
    }
    // The configuration naming this directory as the starter's (where the
    // tests put the checkpoint helpers), and a directory of nobody's for
    // what the step writes.
    void setUpHelpers(std::string& notes)
    {
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "COMM = " << dir << "\nEXECUTE = " << execute << "\nSTARTER = " << dir
                           << "/Vorax_starter\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
        notes = dir + "/notes";
        mkdir(notes.c_str(), 0755);
        ASSERT_EQ(chown(notes.c_str(), uid, gid), 0);
    }
    // A step of nobody's under the checkpoint library (job id 77), started
    // in notes, with the flags added.
    void makeLibraryStep(const std::string& notes, unsigned int flags = 0)
    {
        makeUserJob({0, 1}, true);
        job->credential()->gid = gid;
        StepVars* sv = step->stepVars();
        sv->checkpoint = StepVars::CHECKPOINT_YES;
        sv->ckptExecDirSrc = 1;
        sv->flags |= StepVars::REPLIKON | flags;
        sv->initialDir = notes.c_str();
        step->replikonId = "77";
    }
    // A step of nobody's whose master task runs the shell with the given
    // arguments in a new directory of nobody's.
    void makeMasterJob(const std::string& home, const std::string& shellArgs)
    {
        makeUserJob({0, 1}, true);
        job->credential()->gid = gid;
        std::string path = dir + "/" + home;
        mkdir(path.c_str(), 0755);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        step->stepVars()->initialDir = path.c_str();
        step->masterTask()->taskVars()->execArgs = shellArgs.c_str();
    }
    unsigned int uid = 0;
    unsigned int gid = 0;
};

// 130 starts every ready task on its connection; the step then runs.
TEST_F(ParallelStepAsUser, SpawnManagerStartsEveryReadyTask)
{
    makeUserJob({0, 1}, false);
    ParallelMgr m(job);
    m.statusMgr()->stepInitialization();
    m.statusMgr()->setupComplete();
    std::vector<int> got = spawn(m, CMD_SpawnParallelTaskManager, {}, "echo started-$VORAX_STEP_ID; sleep 30");
    EXPECT_EQ(got.size() >= 2 ? std::vector<int>(got.begin(), got.begin() + 2) : got, std::vector<int>({0, 0}));
    ASSERT_EQ(m.processCount(), 1);
    for (TaskInstance* ti : instances())
        EXPECT_EQ(ti->state, TaskInstance::RUNNING);
    EXPECT_EQ(m.statusMgr()->stepState(), Status::RUNNING);
    m.terminateProcesses(SIGKILL);
    EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }));
}

// The execution daemon's order to start (64) starts the master task only
// on a step that is ready and runs nothing yet; otherwise it is logged.
TEST_F(ParallelStepAsUser, TheStartOrderStartsTheMasterTaskOnlyOnAnIdleReadyStep)
{
    struct Case {
        const char* what;
        int state;           // the step's state when the order comes
        bool taskRunning;    // a task of a spawn connection runs
        int processes;       // the process count after the order
        const char* logged;  // null: the master task started
    } cases[] = {
        {"ready and idle", Status::STARTING, false, 1, nullptr},
        {"ready with a task running", Status::STARTING, true, 1,
         "active process count is not zero (process count = 1)"},
        {"running", Status::RUNNING, false, 0, "because step is not in a READY state (state = "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeMasterJob("home", "-c 'sleep 30'");
        ParallelMgr m(job);
        m.execPath = "/bin/sh";
        m.statusMgr()->stepInitialization();
        m.statusMgr()->setupComplete();
        if (c.taskRunning) {
            ASSERT_EQ(spawn(m, CMD_PassOpenSocketStartd, {1}, "exec >/dev/null 2>&1; sleep 30"), std::vector<int>({0}));
        }
        m.statusMgr()->statusRec()->stateValue = c.state;
        LogCapture log(D_ALWAYS);
        m.initiateExecOrder();
        EXPECT_EQ(m.processCount(), c.processes);
        if (c.logged)
            EXPECT_EQ(log.count(c.logged), 1);
        else
            EXPECT_EQ(log.count("Main task program started"), 1);
        m.terminateProcesses(SIGKILL);
        EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }));
    }
}

// The master task's end sends the tasks still running SIGTERM.
TEST_F(ParallelStepAsUser, MasterTaskEndTerminatesTheOtherTasks)
{
    makeUserJob({0, 1}, true);
    ParallelMgr m(job);
    m.statusMgr()->stepInitialization();
    m.statusMgr()->setupComplete();
    // The second instance runs a task of a spawn connection, which notes
    // the signal it gets (its connection is closed here by then: the
    // shell's own notes go nowhere).
    std::string notes = dir + "/notes";
    mkdir(notes.c_str(), 0755);
    ASSERT_EQ(chown(notes.c_str(), uid, 0), 0);
    EXPECT_EQ(spawn(m, CMD_PassOpenSocketStartd, {1},
                    "exec >/dev/null 2>&1; trap 'echo TERM > " + notes + "/got; exit 7' TERM; while :; do sleep 0.05; done"),
              std::vector<int>({0}));
    ASSERT_EQ(m.processCount(), 1);
    // The master task (the first instance's) ends.
    EXPECT_EQ(spawn(m, CMD_PassOpenSocketStartd, {0}, "exit 0"), std::vector<int>({0}));
    ASSERT_EQ(m.processCount(), 2);
    EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }, 15000)) << "the other task was not ended";
    EXPECT_EQ(read_file(notes + "/got"), "TERM\n");
}

// The terminating orders reach a parallel step's tasks with their signals:
// a hard limit SIGTERM (a serial step's would be SIGKILL), a kill SIGQUIT.
TEST_F(ParallelStepAsUser, ATerminatingOrderReachesTheTasksWithItsSignal)
{
    const struct {
        const char* what;
        std::function<void(ParallelMgr&)> order;
        const char* heard;
    } cases[] = {
        {"hard limit", [](ParallelMgr& m) { m.hardLimitExceeded(2); }, "TERM\n"},
        {"remove", [](ParallelMgr& m) { m.removeOrder(); }, "TERM\n"},
        {"kill", [](ParallelMgr& m) { m.killOrder(); }, "QUIT\n"},
    };
    std::string notes = dir + "/notes";
    mkdir(notes.c_str(), 0755);
    ASSERT_EQ(chown(notes.c_str(), uid, 0), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((notes + "/got").c_str());
        makeUserJob({0, 1}, false);
        ParallelMgr m(job);
        m.statusMgr()->stepInitialization();
        m.statusMgr()->setupComplete();
        ASSERT_EQ(spawn(m, CMD_PassOpenSocketStartd, {1},
                        "exec >/dev/null 2>&1; trap 'echo TERM > " + notes + "/got; exit 7' TERM; trap 'echo QUIT > " +
                            notes + "/got; exit 7' QUIT; echo > " + notes + "/up; while :; do sleep 0.05; done"),
                  std::vector<int>({0}));
        ASSERT_EQ(m.processCount(), 1);
        ASSERT_TRUE(wait_for([&] { return access((notes + "/up").c_str(), F_OK) == 0; }, 10000));
        c.order(m);
        EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }, 15000));
        EXPECT_EQ(read_file(notes + "/got"), c.heard);
        unlink((notes + "/up").c_str());
    }
}

// An MPICH task ending abnormally removes the step once, by the job queue
// daemon; normal ends are counted and stop the process manager.
TEST_F(ParallelStep, MpichTaskEndsOnTheMaster)
{
    makeParallelJob({0, 1, 2}, true);
    std::vector<TaskInstance*> all = instances();
    // m1 is this machine.
    MpichMgr m(job);
    m.buildTaskList();
    m.buildHostList();
    m.processTaskStatus(1, SIGXCPU, string("m2"), 1);
    m.processTaskStatus(2, SIGSEGV | 0x80, string("m3"), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].first, 166);
    EXPECT_NE(sent()[0].second.find("The Task, 1, on node (m2) is terminated due to Limits exceeded"),
              std::string::npos)
        << sent()[0].second;

    sent().clear();
    MpichMgr n(job);
    n.buildTaskList();
    n.buildHostList();
    n.processTaskStatus(1, 0, string("m2"), 0);
    EXPECT_EQ(n.managerStopped, 0);
    n.processTaskStatus(2, SIGXCPU, string("m3"), 0);
    EXPECT_EQ(n.managerStopped, 1) << "completeMpichStep runs once every other machine's task ended";
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(n.taskExitStatus[2], static_cast<unsigned int>(SIGXCPU));
}

// Once every task has ended, a process manager whose tasks opened their own
// files is stopped: SIGCONT and SIGTERM to its process group, when it runs
// below the master task. A pid the spawn connection named that is not below
// the master task (here a child of the test) is never signalled.
TEST_F(ParallelStep, CompleteMpichStepStopsTheManagersGroupOnlyBelowTheMasterTask)
{
    makeParallelJob({0, 1}, true);
    MpichMgr m(job);
    pid_t stranger = fork();
    if (stranger == 0) {
        for (;;) pause();
    }
    ASSERT_GT(stranger, 1);
    m.noSocketIo = 1;
    m.managerPid = stranger;
    m.completeMpichStep();   // no master task at all
    int st = 0;
    EXPECT_EQ(waitpid(stranger, &st, WNOHANG), 0) << "a process outside the step was signalled";

    // The master task's shell runs the manager, leader of its own group,
    // and the manager a helper in that group; both hold the pipe open.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    StarterProcess* master = new StarterProcess(nullptr, StarterProcess::MASTER_TASK);
    const int fds[3] = {-1, pipeFds[1], -1};
    ASSERT_EQ(master->spawnl(nullptr, fds, "/bin/sh", "sh", "-c",
                             "setsid /bin/sh -c 'echo $$; sleep 600 & wait'; exit $?", nullptr),
              0);
    close(pipeFds[1]);
    m.insertProcess(master);
    std::string line;
    char c = 0;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
    const pid_t manager = std::atoi(line.c_str());
    ASSERT_GT(manager, 1) << line;
    ASSERT_TRUE(wait_for([&] { return getpgid(manager) == manager; }, 5000));
    m.noSocketIo = 1;
    m.completeMpichStep();   // the stranger still named: left alone
    EXPECT_EQ(waitpid(stranger, &st, WNOHANG), 0);
    m.managerPid = manager;
    m.noSocketIo = 1;
    m.completeMpichStep();
    ASSERT_EQ(master->wait_for_child(10000), 1);
    EXPECT_TRUE(WIFEXITED(master->waitStatus()) && WEXITSTATUS(master->waitStatus()) == 128 + SIGTERM)
        << master->waitStatus();
    struct pollfd pfd = {pipeFds[0], POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(read(pipeFds[0], &c, 1), 0) << "the helper in the manager's group ended too";
    close(pipeFds[0]);
    EXPECT_EQ(m.managerStopped, 1);
    EXPECT_EQ(m.noSocketIo, 0);
    EXPECT_EQ(m.endedTaskCount, 0);
    m.processList().delete_elem(master);
    delete master;
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

// 163 builds the queue to the master starter; a machine without the master
// task reports its task's end there.
TEST_F(ParallelStep, MpichMasterPortAndSpawnOnBothSides)
{
    makeParallelJob({0, 1}, false);
    MpichMgr m(job);
    m.setMasterHostPort(string("m1"), 40123);
    ASSERT_NE(m.masterQueue, nullptr);
    EXPECT_EQ(m.masterQueue->port(), 40123);
    EXPECT_EQ(m.masterPort, 40123);
    // The same master again keeps its queue; a master named anew (another
    // host, another port) is where the task ends go from then on.
    MachineQueue* first = m.masterQueue;
    m.setMasterHostPort(string("m1"), 40123);
    EXPECT_EQ(m.masterQueue, first);
    m.setMasterHostPort(string("m2"), 40124);
    ASSERT_NE(m.masterQueue, nullptr);
    EXPECT_STREQ(m.masterQueue->hostName(), "m2");
    EXPECT_EQ(m.masterQueue->port(), 40124);
    m.setMasterHostPort(string("m2"), 40125);
    EXPECT_EQ(m.masterQueue->port(), 40125);
    m.statusMgr()->stepInitialization();
    m.statusMgr()->setTasksStatus(TaskInstance::READY);
    // 130 reaches no MPICH step: closed without an answer.
    EXPECT_TRUE(spawn(m, CMD_SpawnParallelTaskManager, {}, "true").empty());
    // A preempted step closes the connection without an answer; a
    // terminated one answers -9 at once, before any ready flag.
    const int state = m.statusMgr()->stepState();
    m.statusMgr()->statusRec()->stateValue = Status::PREEMPTED;
    EXPECT_TRUE(spawn(m, CMD_SpawnMpichParallelTaskCmd, {}, "true", true, 1).empty());
    m.statusMgr()->statusRec()->stateValue = Status::REMOVED;
    EXPECT_EQ(spawn(m, CMD_SpawnMpichParallelTaskCmd, {}, "true", true, 1), std::vector<int>({-9}));
    m.statusMgr()->statusRec()->stateValue = state;
    // Elsewhere than the master the ready flag is 0 and no manager pid is
    // read; every instance running gives -7.
    for (TaskInstance* ti : instances())
        ti->state = TaskInstance::RUNNING;
    EXPECT_EQ(spawn(m, CMD_SpawnMpichParallelTaskCmd, {}, "true", true, 1), std::vector<int>({0, -7}));
    EXPECT_EQ(m.managerPid, -1);

    // The master reads the manager's pid first.
    makeParallelJob({0, 1}, true);
    MpichMgr master(job);
    master.statusMgr()->stepInitialization();
    for (TaskInstance* ti : instances())
        ti->state = TaskInstance::RUNNING;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        KwStream c(new FileDesc(sv[0]), XDR_ENCODE);
        int pid = 4242, io = 1;
        string cmd("true");
        xdr_int(c.xdr(), &pid);
        c.route(cmd);
        xdr_int(c.xdr(), &io);
        c.endofrecord(TRUE);
        master.runSlaveTask(sv[1], CMD_SpawnMpichParallelTaskCmd);
        c.decode();
        int ready = -1, answer = 0;
        ASSERT_TRUE(xdr_int(c.xdr(), &ready));
        c.skiprecord();
        ASSERT_TRUE(xdr_int(c.xdr(), &answer));
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(answer, -7);
    }
    EXPECT_EQ(master.managerPid, 4242);
}

// The old output file is removed as the job's user: a root-owned file
// named as the output stays.
TEST_F(ParallelStepAsUser, OldOutputRemovedAsTheUser)
{
    makeUserJob({0, 1}, true);
    job->credential()->gid = gid;
    std::string home = dir + "/home";
    mkdir(home.c_str(), 0755);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    std::string own = home + "/old.out";
    std::ofstream(own) << "old\n";
    ASSERT_EQ(chown(own.c_str(), uid, gid), 0);
    std::string rootDir = dir + "/rootonly";
    mkdir(rootDir.c_str(), 0775);
    ASSERT_EQ(chown(rootDir.c_str(), 0, 0), 0);
    std::string rootFile = rootDir + "/shadow";
    std::ofstream(rootFile) << "secret\n";
    StepVars* sv = step->stepVars();
    sv->initialDir = home.c_str();
    sv->outputFile = "old.out";
    sv->errorFile = rootFile.c_str();
    MpichMgr m(job);
    m.removeOldStdFiles();
    struct stat st;
    EXPECT_NE(stat(own.c_str(), &st), 0) << "the user's old output goes";
    EXPECT_EQ(stat(rootFile.c_str(), &st), 0) << "root's file stays";
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
}

// On a machine without the master task a task's end goes to the master
// starter (168) with its wait status, and the instance is ready again.
TEST_F(ParallelStepAsUser, MpichTaskEndIsSentToTheMaster)
{
    makeUserJob({0}, false);
    MpichMgr m(job);
    m.statusMgr()->stepInitialization();
    m.statusMgr()->setupComplete();
    m.setMasterHostPort(string("m1"), 40124);
    EXPECT_EQ(spawn(m, CMD_SpawnMpichParallelTaskCmd, {}, "kill -TERM $$", true, 1), std::vector<int>({0, 0}));
    ASSERT_EQ(m.processCount(), 1);
    EXPECT_EQ(instances()[0]->state, TaskInstance::RUNNING);
    EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].first, 168);
    EXPECT_EQ(sent()[0].second, "0 " + std::to_string(SIGTERM));
    EXPECT_EQ(instances()[0]->state, TaskInstance::READY) << "ready for the next connection";
}

// A task's end that cannot reach the master: a normal end is given up at
// once, a signalled one after its retries, and then this machine's part of
// the step is removed.
TEST_F(ParallelStep, TaskStatusRetriesOnlySignalledEnds)
{
    struct Case {
        int waitStatus;
        int resends;
    } cases[] = {{0x0100, 0}, {SIGSEGV, 2}};
    for (const Case& c : cases) {
        makeParallelJob({0}, false);
        MpichMgr m(job);
        m.statusMgr()->stepInitialization();
        m.statusMgr()->statusRec()->stateValue = Status::RUNNING;
        SendTaskStatusOutboundTransaction* t = new SendTaskStatusOutboundTransaction(&m, 0, c.waitStatus, 0);
        t->get_ref(nullptr);
        int resends = 0;
        while (t->reInit(resends + 1) == OutboundTransAction::REINIT_RESEND)
            ++resends;
        EXPECT_EQ(resends, c.resends) << c.waitStatus;
        EXPECT_EQ(m.statusMgr()->isTerminated() != 0, c.resends > 0) << c.waitStatus;
        t->rel_ref(nullptr);
    }
}

// The master task's death by a signal counts as exit status 0 once the
// process manager was stopped on purpose, and as itself before.
TEST_F(ParallelStepAsUser, MasterSignalDeathAfterTheManagerStoppedIsExitZero)
{
    for (int stopped : {1, 0}) {
        makeMasterJob("home" + std::to_string(stopped), "-c 'kill -TERM $$'");
        MpichMgr m(job);
        m.execPath = "/bin/sh";
        m.statusMgr()->stepInitialization();
        m.statusMgr()->setupComplete();
        m.managerStopped = stopped;
        ASSERT_EQ(m.runMaster(), 0);
        EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }));
        char** env = m.environment().getEpilogEnv();
        std::string code;
        for (int i = 0; env && env[i]; ++i)
            if (strncmp(env[i], "VORAX_JOB_STEP_EXIT_CODE=", 25) == 0)
                code = env[i] + 25;
        delete[] env;
        EXPECT_EQ(code, stopped ? "0" : std::to_string(SIGTERM)) << "stopped=" << stopped;
    }
}

// A step under the checkpoint library: its helper's first output line is
// the launch prefix before the master task's program (and TAVR_INSERT);
// a restart runs the restarter with the restart helper's prefix. A helper
// that is not there rejects the step.
TEST_F(ParallelStepAsUser, UnderTheCheckpointLibraryTheHelpersPrefixStartsTheMasterTask)
{
    std::string notes;
    ASSERT_NO_FATAL_FAILURE(setUpHelpers(notes));
    auto script = [&](const char* name, const std::string& body) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    };
    script("kw_tavr-execute", "echo /usr/bin/env TAVR_WRAPPED=yes\necho second line\necho helper-note >&2\n");
    script("kw_tavr-restart", "echo /usr/bin/env TAVR_WRAPPED=restarted\n");
    script("kw_tavr-restarter", "echo \"restarter $TAVR_INSERT\" > " + notes + "/restarter\n");
    for (int restart : {0, 1}) {
        SCOPED_TRACE(restart ? "restart" : "fresh start");
        makeLibraryStep(notes, restart ? StepVars::RESTART_FROM_CKPT : 0u);
        step->masterTask()->taskVars()->execArgs =
            ("-c 'echo \"$TAVR_WRAPPED $TAVR_JOBID $TAVR_INSERT\" > " + notes + "/master'").c_str();
        ParallelMgr m(job);
        m.execPath = "/bin/sh";
        m.statusMgr()->stepInitialization();
        m.statusMgr()->setupComplete();
        ASSERT_EQ(m.runMaster(), 0);
        EXPECT_EQ(m.processCount(), 2) << "the helper stays in the list beside the master task";
        EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }));
        if (restart) {
            EXPECT_EQ(read_file(notes + "/restarter"), "restarter /usr/bin/env TAVR_WRAPPED=restarted\n");
        } else {
            EXPECT_EQ(read_file(notes + "/master"), "yes 77 /usr/bin/env TAVR_WRAPPED=yes\n");
        }
    }
    // No helper: the step is rejected before any task starts.
    unlink((dir + "/kw_tavr-execute").c_str());
    makeUserJob({0, 1}, true);
    step->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
    step->stepVars()->flags |= StepVars::REPLIKON;
    step->replikonId = "77";
    ParallelMgr m(job);
    m.statusMgr()->stepInitialization();
    EXPECT_EQ(m.runMaster(), 1);
    EXPECT_EQ(m.processCount(), 0);
    EXPECT_EQ(m.statusMgr()->stepState(), Status::REJECTED);
}

// The helper's launch prefix decides: none (a helper that failed in the
// library) rejects the step with the helper's standard error, and a
// helper that writes more on its standard error than a pipe holds before
// its prefix is read to its end.
TEST_F(ParallelStepAsUser, UnderTheCheckpointLibraryTheStepNeedsTheHelpersPrefix)
{
    std::string notes;
    ASSERT_NO_FATAL_FAILURE(setUpHelpers(notes));
    std::string helper = dir + "/kw_tavr-execute";
    struct Case {
        const char* what;
        std::string body;
        int rc;
        const char* message;   // among the step's messages
    } cases[] = {
        {"no prefix", "echo 'kw_tavr-execute: no job id' >&2\nexit 1\n", 1, "kw_tavr-execute: no job id"},
        {"no prefix, exit 0", ":\n", 1, "gave no launch prefix"},
        {"much on standard error first",
         "head -c 200000 /dev/zero | tr '\\0' x >&2\necho /usr/bin/env TAVR_WRAPPED=yes\n", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(helper) << "#!/bin/sh\n" << c.body;
        chmod(helper.c_str(), 0755);
        unlink((notes + "/master").c_str());
        makeLibraryStep(notes);
        step->masterTask()->taskVars()->execArgs =
            ("-c 'echo \"$TAVR_WRAPPED\" > " + notes + "/master'").c_str();
        ParallelMgr m(job);
        m.execPath = "/bin/sh";
        m.statusMgr()->stepInitialization();
        m.statusMgr()->setupComplete();
        ASSERT_EQ(m.runMaster(), c.rc);
        EXPECT_TRUE(runUntil([&] { return m.processCount() == 0; }));
        if (c.rc == 0) {
            EXPECT_EQ(read_file(notes + "/master"), "yes\n");
            continue;
        }
        EXPECT_EQ(m.statusMgr()->stepState(), Status::REJECTED);
        EXPECT_NE(access((notes + "/master").c_str(), F_OK), 0) << "no task started";
        std::string all;
        Status* st = m.statusMgr()->statusRec();
        for (int i = 0; i < st->messages.size(); ++i) all += st->messages[i].chars();
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        EXPECT_EQ(all.find(c.message), all.rfind(c.message)) << "reported once: " << all;
    }
}

}  // namespace
