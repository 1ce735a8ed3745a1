#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "foundation/log/kw_error.h"
#include "kwapi/net/kw_version.h"
#include "log_capture.h"
#include "kwapi/status/status_file.h"
#include "kwapi/status/usage_file.h"
#include "core/startd.h"
#include "core/startd_machine.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/node_machine_usage.h"
#include "protocol/hierarchical_report_outbound_transaction.h"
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
    int ckpt = 1;   // the checkpoint records read back as 1, 2, 3, 4
    for (int code : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME,
                     StatusFile::CKPT_RETURN_CODE}) {
        ASSERT_EQ(a._status_file->save(code, &ckpt), 0);
        ++ckpt;
    }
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
    EXPECT_EQ(b.ckptRunning, 1);
    EXPECT_EQ(b.ckptStart, 2);
    EXPECT_EQ(b._ckpt_values[0], 3);
    EXPECT_EQ(b._ckpt_values[1], 4);
}

// The records of a start are one write of the status file: a crash at any
// point of it leaves the file as it was, with the cut new contents only in
// the hidden temporary file beside it, which the rebuild never reads and
// whose name is no step's. Had the cut contents been written in place, the
// file would be refused, never read as a step with some of its records.
TEST_F(StepFiles, ACrashAtAnyPointOfTheStartsWriteLeavesTheOldFileOrTheNew)
{
    const std::string id = "node1.8.0";
    const std::string path = dir + "/job_status." + id;
    auto fill = [](StartdStep& s, const char* cls, int hier) {
        s._job_class = cls;
        s._schedd_host = "schedd1";
        s._parent_node = "node0";
        s._uid = 0;
        s._task_cpu_soft_limit = 3600;
        s._task_cpu_hard_limit = 7200;
        s._initiators = 2;
        s.jobKey = 12;
        s.dispatchTime = 1700000000;
        s._hier_state = hier;
    };
    auto put = [](const std::string& p, const std::string& bytes) {
        unlink(p.c_str());
        std::ofstream(p, std::ios::binary) << bytes;
        ASSERT_EQ(chmod(p.c_str(), 0600), 0);
    };
    std::string oldBytes, newBytes;
    {
        StartdStep a;
        a.initialize(string(id.c_str()), dir.c_str());
        ASSERT_EQ(a._status_file->create(), 0);
        fill(a, "small", 1);
        ASSERT_EQ(a.saveToFile(), 0);
        ASSERT_EQ(a._status.state(Status::PENDING), 0);
        ASSERT_EQ(a._dispatch_usage->usageFile->fileWrite(), 0);
        oldBytes = read_file(path);
        fill(a, "large", 2);
        ASSERT_EQ(a.saveToFile(), 0);
        newBytes = read_file(path);
    }
    ASSERT_NE(oldBytes, newBytes);
    // A write that ended leaves no temporary file behind.
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int temporaries = 0;
    while (struct dirent* e = readdir(d)) temporaries += strncmp(e->d_name, ".tmp.", 5) == 0;
    closedir(d);
    EXPECT_EQ(temporaries, 0);

    const std::string tmp = dir + "/.tmp.job_status." + id + ".Ab12Cd";
    EXPECT_FALSE(StatusFile(tmp.c_str()).valid());
    auto classOf = [&](int& rebuilt) {
        StartdStep* s = new StartdStep();
        rebuilt = s->reconstruct(("job_status." + id).c_str(), dir.c_str());
        std::string cls = rebuilt ? s->_job_class.chars() : "";
        int hier = rebuilt ? s->_hier_state : -1;
        Job* j = s->job();
        j->get_ref("test");
        j->rel_ref("test");
        return cls + "/" + std::to_string(hier);
    };
    for (size_t cut = 0; cut <= newBytes.size(); cut++) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        // Before the rename: the old file, the cut new one in the temporary.
        put(path, oldBytes);
        put(tmp, newBytes.substr(0, cut));
        int rebuilt = 0;
        EXPECT_EQ(classOf(rebuilt), "small/1");
        EXPECT_EQ(rebuilt, 1);
        unlink(tmp.c_str());
        // The cut contents in place of the file read as no step at all.
        if (cut < newBytes.size()) {
            put(path, newBytes.substr(0, cut));
            EXPECT_EQ(classOf(rebuilt), "/-1");
            EXPECT_EQ(rebuilt, 0);
        }
    }
    // After the rename: the new file, whole.
    put(path, newBytes);
    int rebuilt = 0;
    EXPECT_EQ(classOf(rebuilt), "large/2");
    EXPECT_EQ(rebuilt, 1);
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

    // The step ends while a repeat of its order looks: the order found the
    // status file, which then left for "terminated" (here: what is left
    // cannot be read). The repeat of the dispatch that ended is ignored,
    // another dispatch is still refused.
    {
        StartdStep e;
        e.initialize(string("node1.12.0"), dir.c_str());
        ASSERT_EQ(e._status_file->create(), 0);
        e.dispatchTime = 1000;
        ASSERT_EQ(e.saveToFile(), 0);
        e.move_files(terminated.c_str());
    }
    std::ofstream(dir + "/job_status.node1.12.0") << "not a status file\n";
    for (const Case& c : cases) {
        Job* j = new Job();
        j->get_ref("test");
        StartdStep* b = new StartdStep();
        j->addStep(b);
        b->setId(string("node1.12.0"));
        b->initialize(b->id(), dir.c_str());
        b->dispatchTime = c.dispatch;
        EXPECT_EQ(b->accept_start_job_request(), c.want) << "ended, " << c.dispatch;
        j->rel_ref("test");
    }
    Startd::theStartd = nullptr;
}

// An accepted step's status file is whole from the moment it has its name:
// a reader that looks while the orders are accepted finds no file or the
// step with its records and its pending state, never a file made first and
// filled after (what a daemon killed in between would have rebuilt). The
// restart rebuilds the step as pending, with no starter yet.
TEST_F(StepFiles, AnAcceptedStepsStatusFileIsWholeFromItsFirstMoment)
{
    Startd d;
    d.executeDir = dir.c_str();
    const int steps = 20;
    auto pathOf = [&](int i) { return dir + "/job_status.node1.40." + std::to_string(i); };
    std::atomic<bool> done{false};
    std::atomic<int> whole{0}, broken{0};
    std::thread reader([&] {
        for (bool last = false; !last;) {
            last = done.load();
            for (int i = 0; i < steps; i++) {
                StatusFile f(pathOf(i).c_str());
                if (f.fileExists() != 1)
                    continue;
                int state = 0, when = 0;
                string cls;
                if (f.restore(StatusFile::STATE, &state) == 0 && state == Status::PENDING &&
                    f.restore(StatusFile::DISPATCH_TIME, &when) == 0 && when == 1000 + i &&
                    f.restore(StatusFile::JOB_CLASS, &cls) == 0 && strcmp(cls.chars(), "small") == 0)
                    whole++;
                else
                    broken++;
            }
        }
    });
    for (int i = 0; i < steps; i++) {
        Job* j = new Job();
        j->get_ref("test");
        StartdStep* b = new StartdStep();
        j->addStep(b);
        b->setId(string(("node1.40." + std::to_string(i)).c_str()));
        b->initialize(b->id(), dir.c_str());
        b->dispatchTime = 1000 + i;
        b->_job_class = "small";
        b->_schedd_host = "schedd1";
        EXPECT_EQ(b->accept_start_job_request(), 1) << i;
        EXPECT_EQ(b->_status.state(), Status::PENDING);
        j->rel_ref("test");
    }
    done = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0) << whole.load() << " whole";
    // The reader's last pass began after every acceptance.
    EXPECT_GE(whole.load(), steps);

    StartdStep* s = new StartdStep();
    ASSERT_EQ(s->reconstruct(pathOf(7).c_str(), dir.c_str()), 1);
    Job* j = s->job();
    j->get_ref("test");
    EXPECT_EQ(s->_status.state(), Status::PENDING);
    EXPECT_EQ(s->dispatchTime, 1007);
    EXPECT_STREQ(s->_job_class.chars(), "small");
    EXPECT_STREQ(s->_schedd_host.chars(), "schedd1");
    EXPECT_EQ(s->_starter_pid, 0);
    j->rel_ref("test");
    Startd::theStartd = nullptr;
}

// The starters a step takes here are the tasks it runs here: a node's
// tasks per instance for each of its instances on this machine (a step
// placed by tasks has several one-task instances on one machine; the
// other machines' usages are not this machine's).
TEST_F(StepFiles, AStepTakesAStarterForEachTaskItRunsHere)
{
    Startd d;
    d.executeDir = dir.c_str();
    Startd::theStartd = &d;
    StartdMachine* here = new StartdMachine();
    here->get_ref(nullptr);
    here->name = "node1";
    StartdMachine* there = new StartdMachine();
    there->get_ref(nullptr);
    there->name = "node2";
    d.setMachine(here);
    struct Case {
        const char* what;
        int perInstance, hereCount, thereCount, want;
    } cases[] = {
        {"one instance of four tasks", 4, 1, 0, 4},
        {"three one-task instances here, five there", 1, 3, 5, 3},
        {"two instances of two tasks", 2, 2, 0, 4},
        {"no usage here: the node counts once", 2, 0, 1, 2},
    };
    int number = 40;
    for (const Case& c : cases) {
        Job* j = new Job();
        j->get_ref("test");
        StartdStep* s = new StartdStep();
        j->addStep(s);
        s->setId(string(("node1." + std::to_string(number++) + ".0").c_str()));
        Node* n = new Node();
        Task* master = new Task();
        master->parallelType = Task::MASTER;
        master->numTasks = 1;
        n->addTask(master);
        Task* t = new Task();
        t->parallelType = Task::PARALLEL;
        t->numTasks = c.perInstance;
        n->addTask(t);
        if (c.hereCount > 0) n->addMachine(*here)->count = c.hereCount;
        if (c.thereCount > 0) n->addMachine(*there)->count = c.thereCount;
        s->addNode(n);
        ASSERT_EQ(s->initialize(), 0) << c.what;
        EXPECT_EQ(s->_initiators, c.want) << c.what;
        j->rel_ref("test");
    }
    d.setMachine(nullptr);
    here->rel_ref(nullptr);
    there->rel_ref(nullptr);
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
    // Nor does a negative one; a limit of 1 acts at the first second.
    EXPECT_EQ(StartdStep::limitActions(1LL << 40, -1, -5, flags), 0);
    EXPECT_EQ(StartdStep::limitActions(0, 1, none, flags), 0);
    EXPECT_EQ(StartdStep::limitActions(1, 1, none, flags), 1);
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
        EXPECT_EQ(c.node, s._state.load());
    }
}

// A step lives on while its status is 1 to 5 or 18 to 20.
TEST(StartdStep, TheStatusStatesOfALiveStep)
{
    const struct {
        int state, ended;
    } cases[] = {{0, 1}, {1, 0}, {5, 0}, {6, 1}, {11, 1}, {17, 1}, {18, 0}, {20, 0}, {21, 1}};
    for (const auto& c : cases) {
        StartdStep s;
        s._status.state(c.state);
        EXPECT_EQ(s.isTerminated(), c.ended) << c.state;
    }
}

// Whether a status goes up the tree of a hierarchically started step or
// straight to the job queue daemon, and whether its accounting goes along.
TEST(StartdStep, AStatusGoesUpTheTreeOnlyFromANodeOfATreeAndOnlyWhenTheCollectionWantsIt)
{
    const int none = Status::NO_COLLECTION;
    const int rebuilt = StartdStep::REBUILT_TERMINATED, held = StartdStep::HIC_HELD;
    struct Case {
        const char* what;
        const char* parent;
        int level, children, recollect, oldState, state, flags, pending, hier;
        int up, acct;   // acct: the accounting would go along
    } cases[] = {
        {"straight from the job queue daemon", "", 0, 0, 1, 1, 4, held, 4, 4, 0, 1},
        {"a lone top node", "sched", 0, 0, 1, 1, 4, held, 4, 4, 0, 1},
        {"a child node, running", "top", 1, 0, 0, 0, 4, 0, none, none, 1, 0},
        {"a top node with children, running", "sched", 0, 2, 0, 0, 4, 0, none, none, 1, 0},
        {"a child node, some tasks running, nothing asked", "top", 1, 0, 0, 0, 3, 0, none, none, 0, 0},
        {"asked to collect again", "top", 1, 0, 1, 0, 3, 0, none, none, 1, 0},
        {"the first status after pending", "top", 1, 0, 0, 1, 2, 0, none, none, 1, 0},
        {"the first status after pending of a rebuilt ended step", "top", 1, 0, 0, 1, 2, rebuilt, none, none, 0,
         0},
        {"held in the Hic table", "top", 1, 0, 0, 0, 3, held, none, none, 1, 1},
        {"the state a job command waits for", "top", 1, 0, 0, 0, 5, 0, 5, none, 1, 0},
        {"ended, nothing collected or asked", "top", 1, 0, 0, 0, 11, 0, none, none, 0, 1},
        {"ended while a job command waits", "top", 1, 0, 0, 0, 11, 0, 13, none, 1, 1},
        {"ended while a collection is open", "top", 1, 0, 0, 0, 11, 0, none, 13, 1, 1},
        {"a rebuilt ended step, collection open", "top", 1, 0, 0, 0, 11, rebuilt, none, 13, 1, 0},
        {"live while a job command waits for another state", "top", 1, 0, 0, 0, 3, 0, 13, 13, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartdStep s;
        s._parent_node = c.parent;
        s._tree_level = c.level;
        s._child_count = c.children;
        s._hier_recollect = c.recollect;
        s._status.stateValue = c.state;
        s._status.old_state = c.oldState;
        s._flags = c.flags;
        s._hier_pending_state = c.pending;
        s._hier_state = c.hier;
        EXPECT_EQ(s.statusGoesUp(), c.up);
        EXPECT_EQ(s.accountingGoesUp(), c.acct);
    }
}

// What the collection up the tree queued: the transaction (a reference
// held), its host and the kind of daemon it goes to.
struct TreeQueued {
    OutboundTransAction* t;
    std::string host;
    int peer;
};
std::vector<TreeQueued> g_tree_queued;

int capture_tree(OutboundTransAction* t, const string& host, int peer)
{
    t->get_ref("test");
    g_tree_queued.push_back({t, host.chars(), peer});
    return 1;
}

std::vector<std::pair<void (*)(void*), void*>> g_tree_threads;

int capture_tree_thread(void (*entry)(void*), void* arg, const char*)
{
    g_tree_threads.push_back({entry, arg});
    return 0;
}

void release_tree_queued()
{
    for (TreeQueued& q : g_tree_queued)
        q.t->rel_ref("test");
    g_tree_queued.clear();
}

// A node's collection goes to the job queue daemon at the top of the tree,
// when forced and while the daemon shuts down, else to the node above;
// with no node above nothing goes. Either way the collection closes.
TEST(StartdStep, ACollectionGoesToTheJobQueueDaemonAtTheTopOrWhenForcedElseToTheNodeAbove)
{
    using R = HierarchicalReportOutboundTransaction;
    LogCapture log(D_ALWAYS | D_STARTD);
    Startd d;
    R::road = &capture_tree;
    auto threadStart = StartdStep::treeThreadStart;
    StartdStep::treeThreadStart = &capture_tree_thread;
    struct Case {
        const char* what;
        int level;
        const char* parent;
        int children, shutting, force;
        const char* host;   // "": nothing queued
        int peer;
    } cases[] = {
        {"a top node: the job queue daemon, never its parent", 0, "sched", 0, 0, 0, "schedd1", R::TO_SCHEDD},
        {"a node below the top: the node above", 1, "top", 0, 0, 0, "top", R::TO_STARTD},
        {"forced: the job queue daemon, the parent skipped", 2, "mid", 2, 0, 1, "schedd1", R::TO_SCHEDD},
        {"shutting down: at once, children or not", 1, "top", 2, 1, 0, "schedd1", R::TO_SCHEDD},
        {"no node above: nothing goes", 1, "", 0, 0, 0, "", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartdStep s;
        s.setId(string(("h.9." + std::to_string(++n)).c_str()));
        s._schedd_host = "schedd1";
        s._tree_level = c.level;
        s._parent_node = c.parent;
        s._child_count = c.children;
        s._status.stateValue = Status::RUNNING;
        d.shutting_down = c.shutting;
        s.childrenStatusLock.p();
        s.updateHierarchicalStatus(s._status);
        if (c.force)
            s.sendHierarchicalStatus(1);
        EXPECT_EQ(Status::NO_COLLECTION, s._hier_state);
        s.childrenStatusLock.v();
        if (c.host[0] == '\0') {
            EXPECT_TRUE(g_tree_queued.empty());
            EXPECT_EQ(1, log.count("H_STATUS_SEND: The parent node is NOT assigned."));
        } else {
            ASSERT_EQ(1u, g_tree_queued.size());
            EXPECT_EQ(c.host, g_tree_queued[0].host);
            EXPECT_EQ(c.peer, g_tree_queued[0].peer);
            EXPECT_EQ(std::string(d.hostName()) + " ",
                      static_cast<R*>(g_tree_queued[0].t)->machineNames().chars());
        }
        release_tree_queued();
    }
    d.shutting_down = 0;

    // Nothing collected: nothing goes.
    StartdStep idle;
    idle.setId(string("h.9.9"));
    idle.sendHierarchicalStatus(1);
    EXPECT_EQ(1, log.count("H_STATUS_SEND: Step h.9.9 NO Status is collected."));
    EXPECT_TRUE(g_tree_queued.empty());

    // A node below the top whose final status a job command waits for
    // sends its accounting before it, both to the node above.
    StartdStep s;
    s.setId(string("h.8.0"));
    s._schedd_host = "schedd1";
    s._parent_node = "top";
    s._tree_level = 1;
    s._status.old_state = Status::RUNNING;
    s._status.stateValue = Status::RUNNING;
    s.processStatus();
    s._status.stateValue = Status::COMPLETED;
    s._hier_pending_state = Status::REMOVED;
    s.processStatus();
    ASSERT_EQ(3u, g_tree_queued.size());
    EXPECT_EQ(CMD_HierarchicalStatusCmd, g_tree_queued[0].t->getCommandCode());
    EXPECT_EQ(CMD_HierarchicalAcctCmd, g_tree_queued[1].t->getCommandCode());
    EXPECT_EQ(CMD_HierarchicalStatusCmd, g_tree_queued[2].t->getCommandCode());
    for (TreeQueued& q : g_tree_queued)
        EXPECT_EQ("top", q.host);
    release_tree_queued();
    // The ended step leaves the table once its collection has gone.
    ASSERT_EQ(1u, g_tree_threads.size());
    g_tree_threads[0].first(g_tree_threads[0].second);
    g_tree_threads.clear();
    EXPECT_FALSE(s._flags & StartdStep::TREE_HOLDS_ENTRY);

    // A set-up report after a running one is not sent at all; the status
    // still takes the node's SMT state, as every report does.
    log.clear();
    StartdMachine* here = new StartdMachine();
    here->get_ref(nullptr);
    here->smt_state = SMT_ON;
    d.setMachine(here);
    s._status.smtState = SMT_OFF;
    s._status.old_state = Status::RUNNING;
    s._status.stateValue = Status::STARTING;
    s.processStatus();
    EXPECT_EQ(1, log.count("JOB_STATUS: Job h.8.0 had status->old_state = RUNNING so not sending to schedd"));
    EXPECT_TRUE(g_tree_queued.empty());
    EXPECT_EQ(SMT_ON, s._status.smtState);
    d.setMachine(nullptr);
    here->rel_ref(nullptr);
    R::road = &R::daemonRoad;
    StartdStep::treeThreadStart = threadStart;
    Startd::theStartd = nullptr;
}

// A usage: user CPU time, and a mark (in the system seconds) that tells
// which block it is.
struct Use {
    int sec, usec, mark;
};

void set(Rusage& r, const Use& u)
{
    r.utime_sec = u.sec;
    r.utime_usec = u.usec;
    r.stime_sec = u.mark;
}

// The final usage is the largest user CPU time of the current usage, the
// copy kept at a kill or limit, and the starter's final report; each step
// block travels with the starter block it came with.
TEST(StartdStep, TheBestUsageIsTheLargestOfTheCurrentTheSavedAndTheReportedOne)
{
    struct Case {
        const char* what;
        Use current, saved, reported;
        int hasSaved;
        Use best;   // its mark: the starter block's
    } cases[] = {
        {"the saved one is larger", {12, 400000, 1}, {12, 500000, 2}, {0, 0, 3}, 1, {12, 500000, 2}},
        {"equal times keep the current one", {12, 500000, 1}, {12, 500000, 2}, {12, 500000, 3}, 1, {12, 500000, 1}},
        {"seconds count before microseconds", {13, 1, 1}, {12, 999999, 2}, {0, 0, 3}, 1, {13, 1, 1}},
        {"the report is larger than both", {5, 0, 1}, {8, 0, 2}, {9, 0, 3}, 1, {9, 0, 3}},
        {"the report beats the current, nothing saved", {5, 0, 1}, {0, 0, 0}, {6, 0, 3}, 0, {6, 0, 3}},
        {"the report is compared with the saved one taken", {5, 0, 1}, {8, 0, 2}, {7, 0, 3}, 1, {8, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartdStep s;
        s.makeDispatchUsage();
        if (c.hasSaved) {
            set(s._dispatch_usage->stepUsage, c.saved);
            set(s._dispatch_usage->starterUsage, {0, 0, c.saved.mark});
            s.save_usage();
        }
        set(s._dispatch_usage->stepUsage, c.current);
        set(s._dispatch_usage->starterUsage, {0, 0, c.current.mark});
        set(s._step_rusage, c.reported);
        set(s._starter_rusage, {0, 0, c.reported.mark});
        s.set_best_usage();
        EXPECT_EQ(s._dispatch_usage->stepUsage.utime_sec, c.best.sec);
        EXPECT_EQ(s._dispatch_usage->stepUsage.utime_usec, c.best.usec);
        EXPECT_EQ(s._dispatch_usage->starterUsage.stime_sec, c.best.mark);
    }

    // Saving twice reuses the copy and overwrites both blocks; it keeps no
    // events.
    StartdStep s;
    s.makeDispatchUsage();
    s._dispatch_usage->update_event(1, "started", 100);
    set(s._dispatch_usage->stepUsage, {1, 0, 0});
    EXPECT_EQ(s.save_usage(), 0);
    DispatchUsage* first = s._saved_usage;
    set(s._dispatch_usage->stepUsage, {2, 0, 0});
    set(s._dispatch_usage->starterUsage, {0, 0, 7});
    s.save_usage();
    EXPECT_EQ(s._saved_usage, first);
    EXPECT_EQ(s._saved_usage->stepUsage.utime_sec, 2);
    EXPECT_EQ(s._saved_usage->starterUsage.stime_sec, 7);
    EXPECT_EQ(s._saved_usage->events.count, 0);
}

// The step's end records its last accounting event, named by the state
// it ended in, after the events it had.
TEST(StartdStep, TheLastAccountingEventIsNamedByTheFinalState)
{
    struct Case {
        int state;
        const char* name;
    } cases[] = {
        {Status::COMPLETED, "completed"}, {Status::REJECTED, "rejected"}, {Status::REMOVED, "removed"},
        {Status::VACATED, "vacated"},     {20, "20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(D_STARTD);
        StartdStep s;
        s.setId(string("h.5.0"));
        s._starter_pid = 4321;
        s.makeDispatchUsage();
        s._dispatch_usage->update_event(StartdStep::ACCT_EVENT_STARTED, "started", 100);
        s._status.stateValue = c.state;
        const int before = static_cast<int>(time(nullptr));
        s.step_dies();
        ASSERT_EQ(2, s._dispatch_usage->events.count);
        EventUsage* last = s._dispatch_usage->events.last->elem;
        EXPECT_STREQ(c.name, last->name.chars());
        EXPECT_EQ(StartdStep::ACCT_EVENT_STARTED, last->code);
        EXPECT_GE(last->time, before);
        EXPECT_EQ(1, log.count(std::string("LAST_EVENT: Job h.5.0 Process 4321 Status = ") +
                               Status::stateName(c.state)));
    }
}

// A parallel step of the checkpoint product (not an MPICH one) has its
// master's virtual address registered for its parallel-environment host
// while it runs, and given back at its end; an address that is not dotted
// IPv4, or a host that is not known, fails its start with 2512-020.
void vipStep(StartdStep& s, const char* addr, const char* pe, unsigned int flags, int mode)
{
    s.setId(string("h.6.0"));
    StepVars* v = new StepVars();
    v->flags = flags;
    s.stepVars(v);
    s.mode = mode;
    s.masterVirtualIp = addr;
    s.peHost = pe;
    s._status.stateValue = Status::COMPLETED;
}

TEST(StartdStep, TheVirtualMasterAddressLivesAsLongAsTheStep)
{
    Machine* host = Machine::get_machine("vip-host.example.com");
    ASSERT_NE(nullptr, host);
    const unsigned int product = StepVars::REPLIKON;
    struct Kind {
        unsigned int flags;
        int mode, has;
    } kinds[] = {
        {product, Step::PARALLEL, 1},
        {product | StepVars::MPICH, Step::PARALLEL, 0},
        {product, Step::SERIAL, 0},
        {0, Step::PARALLEL, 0},
    };
    for (const Kind& k : kinds) {
        StartdStep s;
        vipStep(s, "", "", k.flags, k.mode);
        EXPECT_EQ(k.has, s.hasVirtualMaster()) << k.flags << "/" << k.mode;
    }

    LogCapture log(D_ALWAYS | D_CKPT);
    {
        StartdStep s;
        vipStep(s, "10.77.0.9", "vip-host.example.com", product, Step::PARALLEL);
        s.setupVirtualMaster();
        EXPECT_EQ(1, host->hasAddress("10.77.0.9"));
        EXPECT_EQ(1, log.count("void StartdStep::setupVirtualMaster(): Master VIP is 10.77.0.9."));
        EXPECT_EQ(1, log.count("void StartdStep::setupVirtualMaster(): VIMBRE Hostname is vip-host.example.com."));
        s.step_dies();
        EXPECT_EQ(0, host->hasAddress("10.77.0.9"));
        // Gone already: a second end says so.
        s.step_dies();
        EXPECT_EQ(1, log.count("Unable to remove master virtual address \"10.77.0.9\" from Machine BTrees."));
    }
    struct Case {
        const char* addr;
        const char* pe;
        const char* why;
    } bad[] = {
        {"10.77.0", "vip-host.example.com", "inet_pton call failed"},
        {"vip", "vip-host.example.com", "inet_pton call failed"},
        {"10.77.0.10", "no-such-host.example.com", "Cannot add address to Machine BTrees"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.addr);
        StartdStep s;
        vipStep(s, c.addr, c.pe, product, Step::PARALLEL);
        std::string text;
        try {
            s.setupVirtualMaster();
        } catch (KwError* e) {
            text = e->text().chars();
            delete e;
        }
        EXPECT_NE(text.find(std::string("2512-020 Internal error: ") + c.why + " (file: "), std::string::npos)
            << text;
        EXPECT_EQ(0, host->hasAddress(c.addr));
    }
    log.clear();
    StartdStep s;
    vipStep(s, "vip", "vip-host.example.com", product, Step::PARALLEL);
    s.step_dies();
    EXPECT_EQ(1, log.count("Unable to convert master virtual address \"vip\" to an in_addr."));
    host->rel_ref(nullptr);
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

// ---------------------------------------------------------------- the collection up the tree

namespace {

// A node with the destinations "me a b" (the entries after the first are
// its children). Each event is taken in as the two entry points do: a
// status opens the collection when none is open, is counted for its
// reporter, and a complete collection is sent.
struct Tree {
    explicit Tree(int children)
    {
        job->get_ref("test");
        job->addStep(step);
        step->setId(string("node1.30.0"));
        step->_children.insert(string("me"));
        for (const char* c : {"a", "b"}) step->_children.insert(string(c));
        step->_child_count = children;
    }
    ~Tree()
    {
        // A collection left open holds a reference of its own on the job.
        step->childrenStatusLock.p();
        step->cleanHierarchicalStatus();
        step->childrenStatusLock.v();
        job->rel_ref("test");
    }
    // "local", "child:x", "fail:x" (a job command did not reach x),
    // "clean" (a new job command). 1 when the event sent the collection.
    int take(const std::string& e)
    {
        int open = step->_hier_state != Status::NO_COLLECTION;
        if (e == "clean") {
            step->cleanHierarchicalStatus();
            return 0;
        }
        if (e.compare(0, 5, "fail:") == 0) {
            SimpleVector<string> nodes(0, 5);
            nodes.insert(string(e.substr(5).c_str()));
            step->anyChildrenFailed(&nodes);
            return open && step->_hier_state == Status::NO_COLLECTION;
        }
        std::string who = e == "local" ? "me" : e.substr(6);
        step->openHierarchicalStatus(Status::RUNNING, nullptr);
        if (!step->countHierarchicalStatus(string(who.c_str())))
            return 0;
        step->sendHierarchicalStatus(0);
        return 1;
    }
    Job* job = new Job();
    StartdStep* step = new StartdStep();
};

TEST(StartdStep, ACollectionCompletesWithTheLocalStatusAndOneReportPerLiveChild)
{
    struct Case {
        const char* what;
        int children;
        std::vector<std::string> events;
        std::vector<int> sentAt;   // the events that sent the collection
    };
    const Case cases[] = {
        {"no children: the local status alone", 0, {"local"}, {0}},
        {"any order", 2, {"child:b", "local", "child:a"}, {2}},
        {"a child reporting twice counts once", 2, {"local", "child:a", "child:a", "child:b"}, {3}},
        {"the local status twice counts once", 2, {"local", "local", "child:a"}, {}},
        {"a child failed while open is counted at once", 2, {"local", "fail:b", "child:a"}, {2}},
        {"a failure may complete the collection", 2, {"local", "child:a", "fail:b"}, {2}},
        {"a failure after its report is not counted again", 2, {"local", "child:b", "fail:b"}, {}},
        {"position 0 and strangers are not children", 2, {"fail:me", "fail:zz", "local", "child:a"}, {}},
        {"position 0 never stands in for this node", 2, {"fail:me", "child:a", "child:b"}, {}},
        {"a child failed while idle counts at the next opening", 2, {"fail:b", "local", "child:a"}, {2}},
        {"and in every later collection", 2, {"fail:b", "local", "child:a", "child:a", "local"}, {2, 4}},
        {"a late report of a failed child is not counted twice", 2, {"fail:b", "local", "child:b"}, {}},
        {"a clean forgets the failed children", 2, {"fail:b", "clean", "local", "child:a"}, {}},
        {"a clean abandons the open collection", 1, {"local", "clean", "child:a", "local"}, {3}},
        {"beyond the child count nobody is a child", 1, {"fail:b", "local"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t(c.children);
        const int base = t.job->display_ref();
        std::vector<int> sent;
        for (size_t i = 0; i < c.events.size(); ++i)
            if (t.take(c.events[i]))
                sent.push_back(static_cast<int>(i));
        EXPECT_EQ(c.sentAt, sent);
        // A closed collection holds nothing; an open one its reference.
        int open = t.step->_hier_state != Status::NO_COLLECTION;
        EXPECT_EQ(base + open, t.job->display_ref());
        if (!open) {
            EXPECT_EQ(-1, t.step->_status_reports);
            EXPECT_EQ(0, t.step->_reported_children.size());
        }
    }
}

// A failed child also counts in the open accounting cycle, once.
TEST(StartdStep, AFailedChildCountsInTheOpenAccountingCycle)
{
    Tree t(2);
    SimpleVector<string> none(0, 5);
    LogCapture log(D_ALWAYS | D_STARTD);
    t.step->anyChildrenFailed(&none);
    t.step->anyChildrenFailed(nullptr);
    EXPECT_EQ(2, log.count("Failure node list is empty."));

    SimpleVector<string> ab(0, 5);
    ab.insert(string("a"));
    t.step->anyChildrenFailed(&ab);   // no cycle open: only remembered
    EXPECT_EQ(-1, t.step->_acct_reports);
    // This node has reported in a cycle that counted a as failed.
    t.step->_acct_reports = 1;
    t.step->_acct_reported_children.insert(string("me"));
    ab.insert(string("b"));
    t.step->anyChildrenFailed(&ab);   // b is new: the cycle is complete
    EXPECT_EQ(-1, t.step->_acct_reports);
    EXPECT_EQ(0, t.step->_acct_reported_children.size());
    EXPECT_EQ(2, t.step->_failed_children.size());
    EXPECT_EQ(1, log.count("H_ACCT_SEND: The parent node is NOT assigned."));
}

// The accounting cycle is counted as the collection is: this node and one
// report from every child that has not failed, in any order; a repetition
// counts nothing. The job queue daemon gets one update per cycle.
TEST(StartdStep, AnAccountingCycleGoesWithThisNodeAndOneReportPerLiveChild)
{
    struct Case {
        const char* what;
        int children;
        std::vector<std::string> events;   // "local", "child:x", "fail:x"
        std::vector<int> sentAt;           // the events that sent the cycle
        std::vector<int> repeatedAt;       // the reports counted as repetitions
    };
    const Case cases[] = {
        {"no children: this node alone", 0, {"local"}, {0}, {}},
        {"two children, any order", 2, {"child:b", "local", "child:a"}, {2}, {}},
        {"a child reporting twice counts once", 2, {"local", "child:a", "child:a", "child:b"}, {3}, {2}},
        {"this node reporting twice counts once", 1, {"local", "local", "child:a"}, {2}, {1}},
        {"a child failed before the first report", 2, {"fail:b", "local", "child:a"}, {2}, {}},
        {"a failure may complete the cycle", 2, {"local", "child:a", "fail:b"}, {2}, {}},
        {"a failure after its report is not counted again", 2, {"local", "child:b", "fail:b"}, {}, {}},
        {"a late report of a failed child is not counted", 2, {"fail:b", "local", "child:b"}, {}, {}},
        {"a failed child counts in every later cycle", 2, {"fail:b", "local", "child:a", "child:a", "local"}, {2, 4}, {}},
        {"position 0 never stands in for this node", 2, {"fail:me", "child:a", "child:b"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t(c.children);
        StartdStep* s = t.step;
        std::vector<int> sent, repeated;
        for (size_t i = 0; i < c.events.size(); ++i) {
            const std::string& e = c.events[i];
            if (e.compare(0, 5, "fail:") == 0) {
                const int open = s->_acct_reports != -1;
                SimpleVector<string> nodes(0, 5);
                nodes.insert(string(e.substr(5).c_str()));
                s->anyChildrenFailed(&nodes);
                if (open && s->_acct_reports == -1)
                    sent.push_back(static_cast<int>(i));
                continue;
            }
            const std::string who = e == "local" ? "me" : e.substr(6);
            switch (s->countHierarchicalAcct(string(who.c_str()))) {
            case StartdStep::REPORT_COMPLETES:
                s->sendHierarchicalAcct();
                sent.push_back(static_cast<int>(i));
                break;
            case StartdStep::REPORT_REPEATED: repeated.push_back(static_cast<int>(i)); break;
            default: break;
            }
        }
        EXPECT_EQ(c.sentAt, sent);
        EXPECT_EQ(c.repeatedAt, repeated);
    }
}

TEST_F(StepFiles, TheOpenCollectionIsKeptInRecord27)
{
    Job* job = new Job();
    job->get_ref("test");
    StartdStep* s = new StartdStep();
    job->addStep(s);
    s->initialize(string("node1.31.0"), dir.c_str());
    ASSERT_EQ(s->_status_file->create(), 0);
    const int base = job->display_ref();
    auto record27 = [&] {
        StatusFile f((dir + "/job_status.node1.31.0").c_str());
        int v = -1;
        f.restore(StatusFile::HIER_STATE, &v);
        return v;
    };

    EXPECT_EQ(0, s->openHierarchicalStatus(Status::SUSPENDED, s->_status_file));
    EXPECT_EQ(Status::SUSPENDED, record27());
    EXPECT_EQ(base + 1, job->display_ref());
    // A second status does not open it again.
    EXPECT_EQ(0, s->openHierarchicalStatus(Status::RUNNING, s->_status_file));
    EXPECT_EQ(Status::SUSPENDED, s->_hier_state);
    EXPECT_EQ(base + 1, job->display_ref());
    s->countHierarchicalStatus(string("me"));
    EXPECT_NE(0, s->_hier_update_time);

    // The reset closes the counters only.
    s->_hier_pending_state = Status::REMOVED;
    s->_hier_recollect = 1;
    s->resetHierarchicalStatus();
    EXPECT_EQ(17, record27());
    EXPECT_EQ(-1, s->_status_reports);
    EXPECT_EQ(17, s->_hier_pending_state);
    EXPECT_EQ(0, s->_hier_recollect);
    EXPECT_EQ(0, s->_hier_update_time);
    EXPECT_EQ(1, s->_reported_children.size());
    EXPECT_EQ(base + 1, job->display_ref());
    s->closeHierarchicalStatus();
    EXPECT_EQ(base, job->display_ref());

    // A collection restored from the file holds no reference: abandoning
    // it gives none back.
    s->_hier_state = Status::RUNNING;
    s->cleanHierarchicalStatus();
    EXPECT_EQ(17, s->_hier_state);
    EXPECT_EQ(base, job->display_ref());
    // Nothing to ask of children that are not there: the restored
    // collection is closed and the caller reports.
    s->_hier_state = Status::RUNNING;
    EXPECT_EQ(0, s->reCollectHierStatus());
    EXPECT_EQ(17, s->_hier_state);

    // A record 27 that cannot be written is logged; the collection opens.
    std::string moved = dir + ".gone";
    ASSERT_EQ(0, rename(dir.c_str(), moved.c_str()));
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(2, s->openHierarchicalStatus(Status::RUNNING, s->_status_file));
        EXPECT_EQ(1, log.count("Failed to write Hierarchcial Status to Status file for step (node1.31.0)."));
    }
    EXPECT_EQ(Status::RUNNING, s->_hier_state);
    ASSERT_EQ(0, rename(moved.c_str(), dir.c_str()));
    s->closeHierarchicalStatus();
    EXPECT_EQ(base, job->display_ref());
    job->rel_ref("test");
}

TEST(StartdStep, ThePrimaryNodeRunsTheMasterTaskOrTaskZeroOfAnInteractiveJob)
{
    struct Case {
        const char* what;
        int interactive;
        int master;     // a master task on the node
        int taskZero;   // an instance with task number 0
        int want;
    };
    const Case cases[] = {
        {"batch, master task", 0, 1, 0, 1},
        {"batch, no master task", 0, 0, 1, 0},
        {"interactive, task 0", 1, 0, 1, 1},
        {"interactive, master task only", 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job* job = new Job();
        job->get_ref("test");
        job->jobType = c.interactive ? Job::INTERACTIVE : Job::BATCH;
        StartdStep* s = new StartdStep();
        job->addStep(s);
        Node* n = new Node();
        Task* other = new Task();
        n->addTask(other);
        Task* t = new Task();
        t->parallelType = c.master ? Task::MASTER : Task::PARALLEL;
        TaskInstance* ti = new TaskInstance();
        ti->taskId = c.taskZero ? 0 : 3;
        t->addTaskInstance(ti);
        n->addTask(t);
        s->addNode(n);
        EXPECT_EQ(c.want, s->isPrimaryNode());
        // The answer is kept whatever the tasks become.
        t->parallelType = c.master ? Task::PARALLEL : Task::MASTER;
        ti->taskId = c.taskZero ? 3 : 0;
        EXPECT_EQ(c.want, s->isPrimaryNode());
        job->rel_ref("test");
    }
    StartdStep none;
    EXPECT_EQ(0, none.isPrimaryNode());
}

}  // namespace
