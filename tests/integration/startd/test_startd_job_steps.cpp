// The steps of one job through the built execution daemon and the real
// starter: a stand-in job queue daemon on loopback orders the job's steps
// one after the other, serves each step its own program (59) and takes the
// daemon's reports; each step must run its own program once, as the job's
// user, and end completed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_text.h"
#include "kwapi/status/status_file.h"
#include "free_port.h"
#include "move_spool_order.h"
#include "munge_fixture.h"
#include "program_send.h"
#include "queue_send.h"
#include "startd_run_fixture.h"
#include "step_user.h"
#include "wait_for.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"

namespace {

using namespace startd_test;

// ---------------------------------------------------------------- the stand-in job queue daemon

struct Reports {
    std::mutex m;
    std::vector<std::pair<std::string, int>> statuses;   // (step, state) of each 63
    std::vector<int> failures;                           // error codes of each 102
    std::vector<std::string> served;                     // the steps 59 served
    int count(const std::string& step, int state)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& s : statuses) n += s.first == step && s.second == state;
        return n;
    }
    int stateCount(int state)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& s : statuses) n += s.second == state;
        return n;
    }
};
Reports* reports = nullptr;
std::string programs;   // the folder of the steps' programs, "prog.<step id>"

// 63 and 60 from the execution daemon, answered 1: the statuses recorded.
bool heard(int code, const std::string& stepId, Status& st)
{
    if (code == CMD_JobStatus) {
        std::lock_guard<std::mutex> g(reports->m);
        reports->statuses.push_back({stepId, st.state()});
    }
    return true;
}

// 59 from a starter: the program of the step it names.
class ExecutableIn : public InboundTransAction {
public:
    ExecutableIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        status = stream->route(id) && stream->skiprecord();
        if (!status) return;
        {
            std::lock_guard<std::mutex> g(reports->m);
            reports->served.push_back(id.chars());
        }
        status = send_program(stream, programs + "/prog." + id.chars());
    }
};

// The order the originator reads back with the nodes' errors (102).
class RecordingOrder : public JobStartOrder {
public:
    explicit RecordingOrder(int first) : JobStartOrder(first) {}
    static JobStartOrder* make(int first) { return new RecordingOrder(first); }
    void reportFailure() override
    {
        std::lock_guard<std::mutex> g(reports->m);
        for (int i = 0; i < errorCount(); ++i) reports->failures.push_back(errorCode(i));
    }
};

// The order of a job queue daemon that sends the step's whole job.
class WholeJobOrder : public JobStartOrder {
public:
    WholeJobOrder() : JobStartOrder(1) {}
    int enableRoute(Element*) override { return 1; }
};

class FakeSchedd : public ReportingSchedd<&heard> {
public:
    explicit FakeSchedd(int port) : ReportingSchedd<&heard>(port)
    {
        registerCommand(CMD_SendExecutable, "SendExecutable", &CommandDriver<ExecutableIn>::run);
    }
};

// 3: a start order straight to the daemon (the job under the start
// order's route word) and its answer (-100 while none came).
class DirectStartOrder : public OutboundTransAction {
public:
    explicit DirectStartOrder(Job* j) : OutboundTransAction(CMD_JobStart, KW_SOCK_STREAM), job(j)
    {
        job->get_ref("DirectStartOrder");
    }
    ~DirectStartOrder() override { job->rel_ref("DirectStartOrder"); }
    void do_command() override
    {
        stream->setRouteFlag(0x24000003u);
        Element* e = job;
        status = status && stream->route(e) && stream->endofrecord(TRUE);
        stream->setRouteFlag(0);
        if (!status) return;
        stream->decode();
        int a = -100;
        status = stream->route(a) && stream->skiprecord();
        answer = a;
    }
    Job* job;
    int answer = -100;
};

std::string host_name()
{
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// ---------------------------------------------------------------- the fixture

class StartdJobSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "needs root to run steps as another user";
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        daemon.reset(new StartdDaemon("vorax-job-steps", true));
        dir = daemon->dir;
        streamPort = daemon->streamPort;
        scheddPort = daemon->scheddPort;
        programs = dir + "/programs";
        mkdir(programs.c_str(), 0755);
        user = "vxjs" + std::to_string(getpid());
        home = dir + "/home";
        ASSERT_TRUE(make_step_user(user, home, uid, gid)) << user;
        ran = home + "/ran";
        reports = &log;
        JobStartOrder::_allocFcn = &RecordingOrder::make;
        HierarchicalCommunique::setPort(KW_ROUTE_STARTD, streamPort);
        HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, scheddPort);
        schedd.reset(new FakeSchedd(scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(scheddPort); }, 10000));
    }
    void TearDown() override
    {
        if (daemon) daemon->killNow();
        schedd.reset();
        reports = nullptr;
        JobStartOrder::_allocFcn = &JobStartOrder::allocJobStartOrder;
        if (!user.empty()) remove_step_user(user);
        daemon.reset();
    }
    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path) << text;
        chmod(path.c_str(), 0755);
    }
    // The daemon with the real starter and a pool of that many, its
    // starters' log in log/StarterLog.
    void startDaemon(int prestarted, const Settings& more = {})
    {
        daemon->mailer = "/bin/true";
        daemon->settings = {{"STARTER_LOG", "$(LOG)/StarterLog"},
                            {"STARTER", std::string(VORAX_BIN_DIR) + "/Vorax_starter"},
                            {"RELEASEDIR", dir + "/release"},
                            {"PRESTARTED_STARTERS", std::to_string(prestarted)}};
        for (const auto& kv : more)
            daemon->settings.push_back(kv);
        daemon->start();
        ASSERT_TRUE(daemon->listening()) << daemonLog();
    }
    std::string daemonLog() const { return daemon->logText(); }

    // A job of `steps` serial steps of the test user on this machine, each
    // running "task.sh" (the program 59 serves for it); the program of
    // step i records the step and the program that ran.
    Job* makeJob(const std::string& jobId, int steps, const std::vector<int>& cpus = {})
    {
        Job* job = new Job();
        job->get_ref("test");
        job->id(string(jobId.c_str()));
        job->jobNumber = atoi(jobId.substr(jobId.rfind('.') + 1).c_str());
        job->name(string("steps"));
        job->scheddHost(string("127.0.0.1"));
        Credential* cred = new Credential();
        cred->uname = user.c_str();
        cred->uid = uid;
        cred->gid = gid;
        job->credential(*cred);
        KwMachine* here = dynamic_cast<KwMachine*>(Machine::get_machine(host_name().c_str()));
        for (int i = 0; i < steps; i++) {
            std::string id = jobId + "." + std::to_string(i);
            write(programs + "/prog." + id, "#!/bin/sh\necho \"$VORAX_STEP_ID prog." + id + "\" >> " + ran + "\n");
            Step* s = new Step();
            job->addStep(s);
            s->setId(string(id.c_str()));
            s->number = i;
            s->name = ("step" + std::to_string(i)).c_str();
            s->mode = Step::SERIAL;
            s->dispatchTime = 1000 + i;
            s->umask = "rwxrWxrWx";
            StepVars* sv = StepVars::make();
            sv->checkpoint = StepVars::CHECKPOINT_NO;
            sv->notification = StepVars::NOTIFY_NEVER;
            sv->initialDir = home.c_str();
            sv->inputFile = "/dev/null";
            sv->outputFile = "task.out";
            sv->errorFile = "task.err";
            s->stepVars(sv);
            Node* n = new Node();
            Task* t = new Task();
            t->parallelType = Task::MASTER;
            TaskVars* tv = TaskVars::make();
            tv->exec = "task.sh";
            t->taskVars(tv);
            TaskInstance* ti = new TaskInstance();
            ti->taskId = -1;
            t->addTaskInstance(ti);
            n->addTask(t);
            n->addMachine(*here);
            s->addNode(n);
            s->refreshMachineList();
            // The machine list makes the instances anew: the CPUs go on
            // the ones it made.
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* made = t->instances.next(ic); made; made = t->instances.next(ic))
                for (int c : cpus)
                    made->cpus.insert(c);
        }
        if (here != nullptr) here->rel_ref(nullptr);
        return job;
    }
    // Orders step `index` of job to this daemon as the job queue daemon's
    // root side does.
    void order(Job* job, int index, bool wholeJob)
    {
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        for (int i = 0; i < index; i++) st = job->getNextJobStep(cur);
        JobStartOrder* o = wholeJob ? new WholeJobOrder() : JobStartOrder::allocJobStartOrder(1);
        o->setJob(job);
        o->stepId = st->id();
        HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
        hc.originator(string("127.0.0.1"));
        hc.addDestination("127.0.0.1");
        hc.data(o);
        hc.rootSend();
    }

    void runTwoJobsOfTwoSteps(int prestarted);

    // Lets the step that waits for the file go end: its completion reaches
    // the job queue daemon and its starter's own log joins StarterLog
    // (once the starter has ended); the text of StarterLog.
    std::string finish(const std::string& step, const std::string& go)
    {
        write(go, "");
        EXPECT_TRUE(wait_for([&] { return log.count(step, Status::COMPLETED) == 1; }, 30000, 20))
            << daemonLog() << read_file(dir + "/log/StarterLog");
        EXPECT_TRUE(wait_for([&] { return occurrences(read_file(dir + "/log/StarterLog"), "STARTER exiting") == 1; },
                             20000, 20));
        return read_file(dir + "/log/StarterLog");
    }

    std::string dir, user, home, ran;
    uid_t uid = 0;
    gid_t gid = 0;
    int streamPort = 0, scheddPort = 0;
    std::unique_ptr<StartdDaemon> daemon;
    Reports log;
    std::unique_ptr<FakeSchedd> schedd;
};

// Two steps of each of two jobs, one after the other: the orders of one
// job carry only the step they start, those of the other the whole job
// (as a job queue daemon that does not trim it sends them). Every step
// runs its own program once and completes; no step runs another's.
void StartdJobSteps::runTwoJobsOfTwoSteps(int prestarted)
{
    startDaemon(prestarted, {{"STARTD_DEBUG", "D_STARTD D_HIERARCHICAL"}});
    ASSERT_FALSE(HasFatalFailure());
    std::string expected;
    int orders = 0;
    for (bool whole : {false, true}) {
        std::string jobId = whole ? "node1.42" : "node1.41";
        Job* job = makeJob(jobId, 2);
        for (int i = 0; i < 2; i++) {
            std::string step = jobId + "." + std::to_string(i);
            SCOPED_TRACE(step);
            // With a pool the step waits for the idle starter.
            if (prestarted) {
                ASSERT_TRUE(wait_for([&] { return occurrences(daemonLog(), "is available.") > orders; }, 20000, 20))
                    << daemonLog();
            }
            order(job, i, whole);
            orders++;
            ASSERT_TRUE(wait_for([&] { return log.count(step, Status::COMPLETED) == 1; }, 30000, 20))
                << daemonLog() << read_file(dir + "/log/StarterLog") << "daemon's standard error:\n"
                << read_file(dir + "/stderr");
            expected += step + " prog." + step + "\n";
            // The step taken in is logged before its place in the tree.
            const std::string text = daemonLog();
            const size_t taken = text.find("JOB_START: Step " + step + " (dispatched at ");
            ASSERT_NE(std::string::npos, taken) << text;
            const size_t rebuilt = text.rfind("Rebuild the trimmed Job Object  from buffer Stream.", taken);
            ASSERT_NE(std::string::npos, rebuilt) << text;
            const size_t level = text.find("My current level in Hierarchical Tree is (0).", rebuilt);
            EXPECT_LT(taken, level) << text.substr(rebuilt);
        }
        job->rel_ref("test");
    }
    EXPECT_EQ(expected, read_file(ran));
    {
        std::lock_guard<std::mutex> g(log.m);
        EXPECT_TRUE(log.failures.empty());
        EXPECT_EQ((std::vector<std::string>{"node1.41.0", "node1.41.1", "node1.42.0", "node1.42.1"}), log.served);
    }
    EXPECT_EQ(0, log.stateCount(Status::REJECTED));
    EXPECT_EQ(4, log.stateCount(Status::COMPLETED));
    EXPECT_NE(daemon->stop(20000), -1000) << daemonLog();
}

// Each step handed to the idle pool starter (128).
TEST_F(StartdJobSteps, EachStepOfAJobRunsItsOwnProgramOnceThroughThePoolStarter)
{
    runTwoJobsOfTwoSteps(1);
}

// Each step's own starter fetching its job (88).
TEST_F(StartdJobSteps, EachStepOfAJobRunsItsOwnProgramOnceThroughItsOwnStarter)
{
    runTwoJobsOfTwoSteps(0);
}

// ---------------------------------------------------------------- task CPU sets

// The program of a step that records the CPUs its task may run on, then
// waits (at most 30 seconds) for the test to let it end.
std::string cpusProgram(const std::string& out, const std::string& go)
{
    return "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status > " + out + ".part && mv " + out + ".part " + out +
           "\ni=0\nwhile [ ! -e " + go + " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n";
}

int allowedHere(int cpu)
{
    cpu_set_t m;
    return sched_getaffinity(0, sizeof m, &m) == 0 && CPU_ISSET(cpu, &m);
}

class StartdTaskCpuSets : public StartdJobSteps {
protected:
    // A daemon with exclusive CPUs that may run on CPU 1 alone: it inherits
    // the mask of the thread that starts it.
    void startOnCpuOne(const Settings& more)
    {
        cpu_set_t saved, one;
        ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
        CPU_ZERO(&one);
        CPU_SET(1, &one);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
        Settings settings = {{"CPU_AFFINITY", "LOGICAL"}, {"STARTD_DEBUG", "D_AFFINITY"}};
        settings.insert(settings.end(), more.begin(), more.end());
        startDaemon(0, settings);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
    }
    // One step whose task instance lists CPU 1, on a daemon of that
    // resource-set support type: the task runs on CPU 1 alone; while it
    // runs the status file holds records 25 and 106 only when the type is
    // not RSET_USER_DEFINED; the end frees a recorded set. beforeStop: a
    // line of the daemon's log to wait for before it is stopped (the end of
    // the step's starter is handled after its final status, and a shutdown
    // does not wait for all of it).
    void runOnCpuOne(const std::string& support, bool recorded, const Settings& more = {},
                     const char* beforeStop = nullptr)
    {
        if (!allowedHere(1)) GTEST_SKIP() << "CPU 1 is not among this test's CPUs";
        Settings settings = {{"RSET_SUPPORT", support}, {"STARTER_DEBUG", "D_FULLDEBUG"}};
        for (const auto& kv : more) settings.push_back(kv);
        startDaemon(0, settings);
        ASSERT_FALSE(HasFatalFailure());
        Job* job = makeJob("node1.44", 1, {1});
        const std::string out = home + "/cpus", go = home + "/go", step = "node1.44.0";
        write(programs + "/prog." + step, cpusProgram(out, go));
        order(job, 0, false);
        ASSERT_TRUE(wait_for([&] { return !read_file(out).empty(); }, 30000, 20))
            << daemonLog() << read_file(dir + "/log/StarterLog");
        EXPECT_EQ("Cpus_allowed_list:\t1\n", read_file(out));
        {
            StatusFile sf((dir + "/execute/job_status." + step).c_str());
            int flag = 0;
            string names;
            const int haveFlag = sf.restore(StatusFile::RSET_FLAG, &flag) == StatusFile::OK;
            const int haveNames = sf.restore(StatusFile::RSET_NAMES, &names) == StatusFile::OK;
            if (recorded) {
                EXPECT_TRUE(haveFlag);
                EXPECT_EQ(1, flag);
                ASSERT_TRUE(haveNames);
                EXPECT_EQ(0, strncmp(names.chars(), "vorax.", 6)) << names.chars();
                EXPECT_EQ(nullptr, strchr(names.chars(), ' ')) << "one instance, one set: " << names.chars();
            } else {
                EXPECT_EQ(0, flag);
                EXPECT_FALSE(haveNames);
            }
        }
        const std::string starterLog = finish(step, go);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(1, occurrences(starterLog, " made.")) << starterLog;
        EXPECT_EQ(0, occurrences(starterLog, "could not be attached")) << starterLog;
        EXPECT_EQ(recorded ? 1 : 0, occurrences(starterLog, " freed.")) << starterLog;
        if (beforeStop != nullptr) {
            EXPECT_TRUE(wait_for([&] { return daemonLog().find(beforeStop) != std::string::npos; }, 20000, 20))
                << daemonLog();
        }
        job->rel_ref("test");
        EXPECT_NE(daemon->stop(20000), -1000) << daemonLog();
    }
};

TEST_F(StartdTaskCpuSets, UnderMcmAffinityTheTaskRunsInItsRecordedSetWhichTheEndFrees)
{
    runOnCpuOne("RSET_MCM_AFFINITY", true);
}

TEST_F(StartdTaskCpuSets, UnderConsumableCpusWithExclusiveCpusTheTaskStillRunsInItsSet)
{
    // The starter's CPU is given back once its end is handled.
    runOnCpuOne("RSET_CONSUMABLE_CPUS", true, {{"CPU_AFFINITY", "LOGICAL"}, {"STARTD_DEBUG", "D_AFFINITY"}},
                "CPU affinity cleared for");
    const std::string text = daemonLog();
    EXPECT_NE(text.find("CPU reserved for step node1.44.0"), std::string::npos) << text;
    EXPECT_NE(text.find("CPU affinity set for node1.44.0"), std::string::npos) << text;
}

TEST_F(StartdTaskCpuSets, UnderUserDefinedSetsTheSetIsMadeButNotRecorded)
{
    runOnCpuOne("RSET_USER_DEFINED", false);
}

// With exclusive CPUs on a daemon that may run on one CPU alone (it
// inherits the test thread's mask): the first step's task runs on that
// CPU; a second step while it runs finds none free and is rejected with
// reason 25's text; once the first has ended its CPU is free for the next.
TEST_F(StartdTaskCpuSets, AStepFindingNoFreeCpuIsRejectedAndTheNextRunsOnceOneIsFree)
{
    if (!allowedHere(1)) GTEST_SKIP() << "CPU 1 is not among this test's CPUs";
    startOnCpuOne({});
    ASSERT_FALSE(HasFatalFailure());
    Job* job = makeJob("node1.45", 3);
    const std::string out = home + "/cpus", go = home + "/go";
    write(programs + "/prog.node1.45.0", cpusProgram(out, go));
    write(programs + "/prog.node1.45.2", cpusProgram(out + "2", go));
    order(job, 0, false);
    ASSERT_TRUE(wait_for([&] { return !read_file(out).empty(); }, 30000, 20)) << daemonLog();
    EXPECT_EQ("Cpus_allowed_list:\t1\n", read_file(out));
    order(job, 1, false);
    ASSERT_TRUE(wait_for([&] { return log.count("node1.45.1", Status::REJECTED) == 1; }, 30000, 20)) << daemonLog();
    std::string text = daemonLog();
    EXPECT_NE(text.find("All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive "
                        "CPU for this job step."),
              std::string::npos)
        << text;
    write(go, "");
    ASSERT_TRUE(wait_for([&] { return log.count("node1.45.0", Status::COMPLETED) == 1; }, 30000, 20)) << daemonLog();
    ASSERT_TRUE(wait_for([&] { return occurrences(daemonLog(), "CPU affinity cleared for") >= 1; }, 20000, 20))
        << daemonLog();
    order(job, 2, false);
    ASSERT_TRUE(wait_for([&] { return log.count("node1.45.2", Status::COMPLETED) == 1; }, 30000, 20)) << daemonLog();
    EXPECT_EQ("Cpus_allowed_list:\t1\n", read_file(out + "2"));
    text = daemonLog();
    EXPECT_EQ(2, occurrences(text, "CPU affinity set for")) << text;
    EXPECT_EQ(0, occurrences(text, "Available CPU count is 2")) << "never more free than the table holds";
    job->rel_ref("test");
    EXPECT_NE(daemon->stop(20000), -1000) << daemonLog();
}

// A step rejected for another reason (its starter cannot be started)
// gives its reservation back, once: the one CPU is free for each next step.
TEST_F(StartdTaskCpuSets, AStepRejectedForAnotherReasonGivesItsCpuBack)
{
    if (!allowedHere(1)) GTEST_SKIP() << "CPU 1 is not among this test's CPUs";
    startOnCpuOne({{"STARTER", dir + "/no-starter"}});
    ASSERT_FALSE(HasFatalFailure());
    Job* job = makeJob("node1.46", 2);
    for (int i = 0; i < 2; i++) {
        const std::string step = "node1.46." + std::to_string(i);
        order(job, i, false);
        ASSERT_TRUE(wait_for([&] { return log.count(step, Status::REJECTED) == 1; }, 30000, 20)) << daemonLog();
        ASSERT_TRUE(wait_for([&] { return occurrences(daemonLog(), "has been released.") == i + 1; }, 20000, 20))
            << daemonLog();
    }
    const std::string text = daemonLog();
    EXPECT_EQ(2, occurrences(text, "Available CPU count is 1 after release.")) << text;
    EXPECT_EQ(0, occurrences(text, "All available CPUs on this machine are currently busy")) << text;
    job->rel_ref("test");
    EXPECT_NE(daemon->stop(20000), -1000) << daemonLog();
}

// A direct start order names its step only by carrying it: one whose job
// holds two steps is refused, and nothing starts.
TEST_F(StartdJobSteps, ADirectStartOrderCarryingSeveralStepsIsRefused)
{
    startDaemon(0);
    ASSERT_FALSE(HasFatalFailure());
    Job* job = makeJob("node1.43", 2);
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", streamPort);
    DirectStartOrder* t = new DirectStartOrder(job);
    send_and_wait(q, "startd", t, 20000);
    EXPECT_EQ(0, t->answer) << daemonLog();
    t->rel_ref("test");
    q.shutdown();
    job->rel_ref("test");
    std::string text = daemonLog();
    EXPECT_NE(text.find("the start order for job node1.43 holds 2 steps"), std::string::npos) << text;
    EXPECT_EQ(text.find("Starting. Starter process id"), std::string::npos) << text;
    struct stat st;
    EXPECT_NE(0, stat((dir + "/execute/job_status.node1.43.0").c_str(), &st));
}

// The spool of a running step's job moved to the job queue daemon of
// 127.0.0.2: the real starter takes the new host (156) and the step's
// final status goes there.
TEST_F(StartdJobSteps, TheStarterOfARunningStepTakesTheNewScheddHostOfAMovedSpool)
{
    FakeSchedd moved(scheddPort);
    moved.setListenAddress("127.0.0.2");
    ASSERT_EQ(moved.startStreamConnectionThread(), 0);
    MachineQueue::setDefaultSourceAddress("127.0.0.1");
    startDaemon(0, {{"STARTER_DEBUG", "D_FULLDEBUG"}, {"MACHINE_LIST", "127.0.0.1 127.0.0.2"}});
    ASSERT_FALSE(HasFatalFailure());
    Job* job = makeJob("node1.45", 1);
    const std::string go = home + "/go", step = "node1.45.0";
    write(programs + "/prog." + step,
          "#!/bin/sh\ni=0\nwhile [ ! -e " + go + " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
    order(job, 0, false);
    ASSERT_TRUE(wait_for([&] { return log.count(step, Status::RUNNING) == 1; }, 30000, 20))
        << daemonLog() << read_file(dir + "/log/StarterLog");

    EXPECT_EQ(1, send_move_spool(streamPort, step, "127.0.0.2", 1000, "127.0.0.2")) << daemonLog();
    MachineQueue::setDefaultSourceAddress("127.0.0.1");
    const std::string starterLog = finish(step, go);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(1, occurrences(starterLog, "receiving request for move spool schedd host 127.0.0.2 update."))
        << starterLog;
    for (const char* failed : {"Cannot send schedd_host to Starter", "Cannot receive ack from Starter",
                               "Failed sending transaction to Starter"})
        EXPECT_EQ(0, occurrences(daemonLog(), failed)) << daemonLog();
    EXPECT_LE(1, occurrences(daemonLog(), "received from Schedd on 127.0.0.2 for job step " + step)) << daemonLog();
    job->rel_ref("test");
    EXPECT_NE(daemon->stop(20000), -1000) << daemonLog();
}

}  // namespace
