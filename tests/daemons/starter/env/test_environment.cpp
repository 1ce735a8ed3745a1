// The job environment's step-dependent variables: the CPU lists of the
// threads, OMP_NUM_THREADS, the SMP options of parallel and serial steps,
// GANG_SCHEDULER, MEMORY_AFFINITY, the class's nice increment, the
// record that carries the environment into a restart, the checkpoint
// library's job id and trace files, the processor list's bound and what a
// recovered starter's environment holds.
#include "../starter_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "env/environment.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "records/job/switch_table.h"
#include "records/machine/qx_partition.h"

namespace {

// Each test starts with a loaded configuration whose admin file knows one class, "big" with a nice
// of 5. The helpers set up the step's side (job environment, CPUs) and read the result back as
// plain texts, so that tests can compare whole entries.
class JobEnvironment : public StarterFixture {
protected:
    void SetUp() override
    {
        StarterFixture::SetUp();
        config("");
    }
    // May be called again in the middle of a test: both files are written anew and loaded, so the
    // extra lines of an earlier call are no longer in the file.
    void config(const std::string& extra)
    {
        std::string admin = dir + "/Vorax_admin";
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // load() reads it. The same holds for the configuration file below.
        std::ofstream(admin) << "big: type = class\n\tnice = 5\n";
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "COMM = " << dir << "\nADMIN_FILE = " << admin << "\n" << extra;
        // A failed ASSERT leaves only this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    }
    // The prolog environment of the step, as NAME=value texts.
    std::vector<std::string> prologEnv(Environment& env)
    {
        string msg;
        // initEnv comes first, as in the other tests that build a prolog environment. The null
        // pointer below stands where the recovery test hands in its status file.
        env.initEnv(step);
        env.initPrologEnv(step, nullptr, msg);
        std::vector<std::string> out;
        for (int i = 0; i < env.prologEnv.size(); ++i)
            out.push_back(env.prologEnv[i].chars());
        return out;
    }
    // Picks the entries that begin with the prefix and keeps their order. A prefix ending in "="
    // means one variable, an open one such as "VORAX_QX_" a whole family. An entry shorter than
    // the prefix simply does not match.
    static std::vector<std::string> named(const std::vector<std::string>& env, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& e : env)
            if (e.compare(0, prefix.size(), prefix) == 0)
                out.push_back(e);
        return out;
    }
    // Replaces the job's own environment with the entries in the given order; tests later find
    // them by index.
    void setJobEnv(const std::vector<std::string>& entries)
    {
        Vector<string>* v = new Vector<string>(0, 5);
        for (const auto& e : entries)
            v->insert(string(e.c_str()));
        step->stepVars()->envRef.make().environment = v;
    }
    // Both ends are included: cpus(0, 3) holds the four CPUs 0, 1, 2 and 3, and a from above to
    // gives an empty list.
    static SimpleVector<int> cpus(int from, int to)
    {
        SimpleVector<int> v(0, 5);
        for (int c = from; c <= to; ++c)
            v.insert(c);
        return v;
    }
};

TEST_F(JobEnvironment, CpuListOfTheThreads)
{
    // last is the highest CPU number, not the count: 7 stands for eight CPUs.
    struct Case {
        int last;
        int threads;
        const char* list;
    };
    // The lists fit a stride of CPUs by threads, rounded up. Eight CPUs for three threads give a
    // stride of 3, so 0,3,6. Six CPUs for four threads give 2, so 0,2,4, and the fourth thread
    // starts over at 1. With more threads than CPUs each CPU is named once.
    const std::vector<Case> cases = {
        {7, 4, "0,2,4,6"}, {7, 3, "0,3,6"}, {5, 4, "0,2,4,1"}, {3, 8, "0,1,2,3"}, {0, 1, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(std::string(Environment::cpuList(cpus(0, c.last), c.threads).chars()), c.list);
    }
    // No CPUs at all give an empty text, whatever the number of threads.
    EXPECT_EQ(std::string(Environment::cpuList(SimpleVector<int>(0, 5), 4).chars()), "");
}

TEST_F(JobEnvironment, SerialStepThreadsMergeTheUsersOptions)
{
    makeJob(1);
    step->rsetReq().pcore.parallelThreads = 2;
    instances()[0]->cpus = cpus(0, 3);
    // The user's thread count of 16 must give way to the step's 2, while the user's SMP option
    // spins=0 has to survive in front of the added ones. OTHER shows that unrelated entries are
    // left alone.
    setJobEnv({"OMP_NUM_THREADS=16", "TQSMPOPTS=spins=0", "OTHER=1"});
    Environment env;
    std::vector<std::string> pe = prologEnv(env);
    EXPECT_EQ(named(pe, "OMP_NUM_THREADS="), std::vector<std::string>{"OMP_NUM_THREADS=2"});
    // Four CPUs for two threads make a stride of 2, hence procs=0,2.
    EXPECT_EQ(named(pe, "TQSMPOPTS="), std::vector<std::string>{"TQSMPOPTS=spins=0:parthds=2:procs=0,2"});
    // Without the "=" the prefix also covers the SMPOPTSTASK and SMPOPTSCOUNT entries of a
    // parallel step; TQSMPOPTS does not begin with it.
    EXPECT_TRUE(named(pe, "SMPOPTS").empty());
    // The job's own entries now give the same values.
    Vector<string>& job = *step->stepVars()->envRef->environment;
    EXPECT_EQ(std::string(job[0].chars()), "OMP_NUM_THREADS=2");
    EXPECT_EQ(std::string(job[1].chars()), "TQSMPOPTS=spins=0:parthds=2:procs=0,2");
    EXPECT_EQ(std::string(job[2].chars()), "OTHER=1");

    // Without threads none of them.
    step->rsetReq().pcore.parallelThreads = 0;
    // A fresh environment, so that entries of the first run cannot be taken for new ones.
    Environment none;
    pe = prologEnv(none);
    EXPECT_TRUE(named(pe, "OMP_NUM_THREADS=").empty());
    EXPECT_TRUE(named(pe, "TQSMPOPTS=").empty());
}

TEST_F(JobEnvironment, ParallelStepHasOptionsPerInstanceWithCpus)
{
    makeJob(1);
    step->mode = Step::PARALLEL;
    step->rsetReq().pcore.parallelThreads = 2;
    Task* t = new Task();
    t->parallelType = Task::PARALLEL;
    // The middle instance gets no CPUs, to show that it is counted but has no options of its own.
    for (int i = 0; i < 3; ++i) {
        TaskInstance* ti = new TaskInstance();
        ti->taskId = i;
        if (i != 1)
            ti->cpus = cpus(4 * i, 4 * i + 3);
        t->addTaskInstance(ti);
    }
    // The node takes the task with its instances; the test does not delete them.
    step->firstNode()->addTask(t);
    Environment env;
    std::vector<std::string> pe = prologEnv(env);
    // Task id 0 appears as 1 and task id 2 as 3, so the gap left by the middle instance stays
    // visible. The third instance has CPUs 8 to 11, and two threads on them give 8 and 10.
    std::vector<std::string> expected = {"SMPOPTSTASK1=parthds=2:procs=0,2", "SMPOPTSTASK3=parthds=2:procs=8,10"};
    EXPECT_EQ(named(pe, "SMPOPTSTASK"), expected);
    // The count covers the instance without CPUs as well: 3 with only two option entries.
    EXPECT_EQ(named(pe, "SMPOPTSCOUNT="), std::vector<std::string>{"SMPOPTSCOUNT=3"});
    EXPECT_TRUE(named(pe, "TQSMPOPTS=").empty());
}

TEST_F(JobEnvironment, GangSchedulingMemoryAffinityAndNice)
{
    struct Case {
        int windows;
        const char* tracking;
        int preemption;
        int gang;
    };
    // GANG_SCHEDULER needs all three at once: switch windows, process tracking and a preemption
    // support of 2. Every row after the first takes one of them away.
    const std::vector<Case> cases = {
        {2, "true", 2, 1}, {0, "true", 2, 0}, {2, "false", 2, 0}, {2, "true", 1, 0}, {2, "true", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.windows) + c.tracking + std::to_string(c.preemption));
        config(std::string("PROCESS_TRACKING = ") + c.tracking + "\nPREEMPTION_SUPPORT = " +
               std::to_string(c.preemption) + "\n");
        // The job of the previous round is released before the next is made. The last round's job
        // is kept, since the checks after the loop use its step.
        if (job)
            job->rel_ref(nullptr);
        makeJob(1);
        // With no windows the step gets no switch table at all, not an empty one.
        if (c.windows) {
            KwSwitchTable* t = new KwSwitchTable();
            for (int w = 0; w < c.windows; ++w)
                t->addEntry(w, 1, w);
            step->addSwitchTable(t);
        }
        Environment env;
        std::vector<std::string> pe = prologEnv(env);
        EXPECT_EQ(named(pe, "GANG_SCHEDULER=").size(), static_cast<size_t>(c.gang));
        EXPECT_TRUE(named(pe, "MEMORY_AFFINITY=").empty());
    }
    step->rsetReq().requestType = RSET_MCM_AFFINITY;
    step->rsetReq().mcm.memoryAffinity = MCM_MEM_REQUIRED;
    step->stepVars()->jobClass = "big";
    Environment env;
    std::vector<std::string> pe = prologEnv(env);
    EXPECT_EQ(named(pe, "MEMORY_AFFINITY="), std::vector<std::string>{"MEMORY_AFFINITY=MCM"});
    // The 5 comes from the class "big" in the admin file that config() writes; a class the file
    // does not know counts as 0.
    EXPECT_EQ(named(pe, "VORAX_STEP_NICE="), std::vector<std::string>{"VORAX_STEP_NICE=5"});
    EXPECT_EQ(Environment::classNice("nosuch"), 0);
}

// A step of the machine line names its partition: the variables follow
// the table's order after MEMORY_AFFINITY, the lists joined by ",", the
// shape by "x"; the starter's own environment gets three of them. Other
// steps have none.
TEST_F(JobEnvironment, MachineLineStepNamesItsPartition)
{
    makeJob(1);
    Environment plain;
    // The step is still an ordinary one here, so this has to be checked before its mode changes
    // below.
    EXPECT_TRUE(named(prologEnv(plain), "VORAX_QX_").empty());
    step->mode = Step::HEXASPAN;
    // Differs from the partition's 1024 on purpose: VORAX_QX_SIZE has to show the step's own 1000.
    step->stepVars()->qxSize = 1000;
    step->partitionId = "KW27010305300101";
    step->partitionSize = 1024;
    step->partitionShape[0] = 1;
    step->partitionShape[1] = 2;
    step->partitionShape[2] = 1;
    step->partitionConnection = 1;
    step->partitionBPs.insert("R000");
    step->partitionBPs.insert("R010");
    step->partitionType = 4;
    Environment env;
    std::vector<std::string> pe = prologEnv(env);
    // The comparison covers the order as well. VORAX_QX_IONODES is there although empty, since the
    // step was given no I/O nodes.
    const std::vector<std::string> want = {
        "VORAX_QX_PARTITION=KW27010305300101", "VORAX_QX_SIZE=1000", "VORAX_QX_SHAPE=1x2x1",
        "VORAX_QX_CONNECTION=TORUS",           "VORAX_QX_BPS=R000,R010", "VORAX_QX_IONODES=",
        "VORAX_QX_PARTITION_TYPE=LINUX_SMP",
    };
    EXPECT_EQ(named(pe, "VORAX_QX_"), want);
    EXPECT_EQ(named(pe, "VORAX_STEP_TYPE="), std::vector<std::string>{"VORAX_STEP_TYPE=SERIAL"});
    // These are read from this process's real environment, not from prologEnv; the shape stands
    // for the variables that must not get there.
    EXPECT_STREQ(getenv("VORAX_QX_PARTITION"), "KW27010305300101");
    EXPECT_STREQ(getenv("VORAX_QX_SIZE"), "1000");
    EXPECT_STREQ(getenv("VORAX_QX_PARTITION_TYPE"), "LINUX_SMP");
    EXPECT_EQ(getenv("VORAX_QX_SHAPE"), nullptr);
    // The types as the environment spells them.
    const char* types[] = {"HPC", "SMP", "DUAL", "VN", "LINUX_SMP", ""};
    // Goes one past the five named types: 5 has no spelling and gives an empty text.
    for (int t = 0; t <= 5; ++t)
        EXPECT_STREQ(enum_to_env_string(static_cast<qx_partition_type_t>(t)), types[t]);
    // The variables would otherwise stay in the process and be seen by later tests.
    unsetenv("VORAX_QX_PARTITION");
    unsetenv("VORAX_QX_SIZE");
    unsetenv("VORAX_QX_PARTITION_TYPE");
}

TEST_F(JobEnvironment, TheProcessorListNamesAtMost128Hosts)
{
    // The bound is inclusive: 128 hosts are still listed, 129 are not.
    const struct {
        int hosts;
        bool present;
    } cases[] = {{0, true}, {1, true}, {128, true}, {129, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        makeJob(1);
        Vector<string> hosts(10, 10);
        std::string expected = "VORAX_PROCESSOR_LIST=";
        for (int i = 0; i < c.hosts; ++i) {
            std::string h = "node" + std::to_string(i);
            hosts.insert(string(h.c_str()));
            // Every name is followed by a blank, the last one too: one host gives
            // "VORAX_PROCESSOR_LIST=node0 ", none gives just the name and "=".
            expected += h + " ";
        }
        Environment env;
        // Called without initEnv or initPrologEnv, so the list is the only entry expected and the
        // whole vector can be compared.
        env.initResourceList(step, hosts, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < env.prologEnv.size(); ++i)
            got.push_back(env.prologEnv[i].chars());
        // Above the bound the variable is missing altogether; a shortened list would be a failure.
        if (c.present)
            EXPECT_EQ(got, std::vector<std::string>{expected});
        else
            EXPECT_TRUE(got.empty());
        // Given back in each round, and the pointer cleared so that nothing later meets a released
        // job.
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

// What a recovered starter gets back for its epilogs: the saved system
// variables and the exit statuses, none of the others; user variables
// never written are no failure.
TEST_F(JobEnvironment, ARecoveredEnvironmentHoldsOnlyWhatWasSaved)
{
    makeJob(1);
    StatusFile file(step->id());
    // The file has to exist before the environment writes its values into it.
    ASSERT_EQ(file.create(), 0);
    {
        // The first environment ends with this block, so whatever the second one holds has come
        // through the status file.
        Environment env;
        string msg;
        env.initEnv(step);
        env.initPrologEnv(step, &file, msg);
        env.setMasterExitStatus(256, &file);
    }
    Environment back;
    back.initTaskEnv(step);
    ASSERT_EQ(back.restore(&file), 0);
    EXPECT_EQ(back.userVars.size(), 0);
    std::vector<std::string> got;
    for (int i = 0; i < back.prologEnv.size(); ++i)
        got.push_back(back.prologEnv[i].chars());
    // Each must be there exactly once. VORAX_STEP_ACCT shows that an empty value is saved too, and
    // the exit status 256 comes back as it was given.
    for (const char* kept : {"VORAX_STEP_ID=node1.example.com.7.0", "VORAX_JOB_NAME=job7", "VORAX_STEP_ACCT=",
                             "VORAX_STEP_TYPE=SERIAL", "VORAX_JOB_STEP_EXIT_CODE=256"})
        EXPECT_EQ(std::count(got.begin(), got.end(), std::string(kept)), 1) << kept;
    for (const char* lost : {"VORAXBATCH=", "VORAX_ACTIVE=", "VORAX_COMM_DIR=", "VORAX_STARTD_PORT=",
                             "VORAX_STEP_NICE=", "VORAX_PID="})
        EXPECT_TRUE(named(got, lost).empty()) << lost;
}

TEST_F(JobEnvironment, RestartRecordOfSerialAndParallelSteps)
{
    makeJob(1);
    step->stepVars()->jobClass = "big";
    step->stepVars()->group = "staff";
    Environment env;
    prologEnv(env);
    std::string pid = std::to_string(getpid());
    // Eight lines, which is the 0008 in the record's header below.
    std::string lines = "VORAX_STEP_ID=node1.example.com.7.0\nVORAX_COMM_DIR=" + dir +
                        "\nVORAX_JOB_NAME=job7\nVORAX_STEP_CLASS=big\nVORAX_STEP_ACCT=\nVORAX_STEP_GROUP=staff\n"
                        "VORAX_STARTD_PORT=9611\nVORAX_PID=" +
                        pid + "\n";
    EXPECT_EQ(std::string(env.restartRecord(0).chars()), "VORAXENVC 0008 " + lines);
    // With 1 the header is ENVC instead of VORAXENVC and a BATCH part follows the lines.
    EXPECT_EQ(std::string(env.restartRecord(1).chars()), "ENVC 0008 " + lines + " BATCH 1 ");
    string a("MP_CHILD_RESTART_SLEEP=3"), b("MP_VIMBRE_RESTART_SLEEP=7");
    // Only one of the two new variables becomes a line, so the count goes from 8 to 9. The other
    // is left out of the lines and its value 7 appears as RESTART_SLEEP before BATCH.
    env.addUserVar(&a);
    env.addUserVar(&b);
    EXPECT_EQ(std::string(env.restartRecord(1).chars()),
              "ENVC 0009 " + lines + "MP_CHILD_RESTART_SLEEP=3\n RESTART_SLEEP 7 BATCH 1 ");
}

// The checkpoint library's trace files are set only while checkpoints are
// traced, more of them with full debugging, and never over the user's own.
TEST_F(JobEnvironment, CheckpointLibraryJobIdAndTraceFiles)
{
    config("LOG = /var/log/vx\n");
    struct Case {
        const char* what;
        // Decides which trace variables are set: none without D_CKPT, four with it, and with
        // D_FULLDEBUG one more file and the priority DEBUG instead of INFO.
        unsigned int flags;
        std::vector<std::string> set;   // the trace variables afterwards (besides the user's)
    } cases[] = {
        {"not traced", D_ALWAYS, {}},
        {"traced",
         D_ALWAYS | D_CKPT,
         {"KW_TAVR_LOG=/var/log/vx/kw_tavr_log." + std::to_string(getpid()), "TAVR_LOG_FILE=/var/log/vx/tavr-@jobid@.log",
          "TAVR_VEK_LOG=/var/log/vx/vek-@jobid@-@node@-@pid@.log", "VEK_LOG_PRIORITY=INFO"}},
        {"traced in full",
         D_ALWAYS | D_CKPT | D_FULLDEBUG,
         {"KW_TAVR_LOG=/var/log/vx/kw_tavr_log." + std::to_string(getpid()), "TAVR_LOG_FILE=/var/log/vx/tavr-@jobid@.log",
          "TAVR_VEK_LOG=/var/log/vx/vek-@jobid@-@node@-@pid@.log",
          "TAVR_TAVRS_LOG=/var/log/vx/tavrs-@jobid@-@node@-@pid@.log", "VEK_LOG_PRIORITY=DEBUG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(c.flags);
        Environment env;
        env.setUserVar("TAVR_LOG_PRIORITY", string("mine"));
        // Set before setTavrDebug, which must leave the user's priority as it is.
        env.setCkptJobID(string("4242"));
        // The second id has to replace the first, so a single TAVR_JOBID is expected. The @jobid@
        // in the file names stays as written; the id is not filled in.
        env.setCkptJobID(string("4243"));
        env.setTavrDebug();
        std::vector<std::string> trace, ids;
        for (int i = 0; i < env.userVars.size(); ++i) {
            std::string v = env.userVars[i].chars();
            if (v.rfind("TAVR_JOBID=", 0) == 0)
                ids.push_back(v);
            else if (v.find("_LOG") != std::string::npos && v != "TAVR_LOG_PRIORITY=mine")
                trace.push_back(v);
        }
        EXPECT_EQ(ids, std::vector<std::string>{"TAVR_JOBID=4243"});
        std::vector<std::string> want = c.set;
        // Both sides are sorted because the order of the variables is not part of this check.
        std::sort(trace.begin(), trace.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(trace, want);
        EXPECT_STREQ(env.findUserVar(string("TAVR_LOG_PRIORITY"))->chars(), "TAVR_LOG_PRIORITY=mine");
    }
}

// The network of a parallel product step's virtual addresses is the
// step's, unless the user named one; an empty one sets nothing.
TEST_F(JobEnvironment, TheCheckpointNetworkIsTheStepsUnlessTheUserNamedOne)
{
    // A null user means the variable was never set; a null want means that no entry may exist, not
    // even an empty one.
    struct Case {
        const char* user;      // null: none set
        const char* network;
        const char* want;      // null: no entry
    } cases[] = {
        {nullptr, "ib0net", "TAVR_PHYSNET=ib0net"},
        {"mynet", "ib0net", "TAVR_PHYSNET=mynet"},
        {nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network);
        Environment env;
        if (c.user)
            env.setUserVar("TAVR_PHYSNET", string(c.user));
        env.setTavrPhysnet(string(c.network));
        string* got = env.findUserVar(string("TAVR_PHYSNET"));
        if (c.want) {
            // Stops before the pointer is used. The entry found is the whole NAME=value text, not
            // the value alone.
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got->chars(), c.want);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

}  // namespace
