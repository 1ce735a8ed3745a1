// The switch tables of a step on the built execution daemon: the daemon's
// machine has two switch adapters of one network (its adapter stanzas),
// each a state directory of the library's switch adapter back end below
// the daemon's kernel root; the stand-in job queue daemon's start orders
// carry the step's tables and the stand-in starter reports the step.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/switch_table.h"
#include "startd_run_fixture.h"
#include "two_switch_adapters.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

const uid_t kUser = 65534;   // an ordinary user of this machine

class StartdSwitchTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = cannot_send_as(kUser);
        if (!why.empty()) GTEST_SKIP() << why;
        HeardStatuses::current() = &got;
        d.reset(new StartdDaemon("vorax-startd-swt", true));
        write_file(d->dir + "/admin", kTwoSwitchAdapters);
        d->settings = fake_starter_settings(*d, "0");
        d->settings.push_back({"SCHEDULER_TYPE", "BACKFILL"});
        d->settings.push_back({"ADMIN_FILE", d->dir + "/admin"});
        d->settings.push_back({"STARTD_DEBUG", "D_PERF"});   // the commands' entry lines
        d->env = {{"VORAX_FAKE_STARTER_LOG", d->dir + "/starter.log"}};
        for (const char* a : {"sw0", "sw1"})
            ASSERT_EQ(0, system(("mkdir -p '" + state(a) + "'").c_str()));
        schedd.reset(new StatusRecordingSchedd(d->scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d->scheddPort); }, 10000));
    }
    void TearDown() override
    {
        if (d) d->killNow();
        schedd.reset();
        HeardStatuses::current() = nullptr;
        d.reset();
    }
    void start()
    {
        d->start();
        ASSERT_TRUE(d->listening()) << d->report();
    }
    std::string state(const std::string& a) const { return d->dir + "/root/run/vorax/switch/" + a; }
    std::string calls(const std::string& a) const { return read_file(state(a) + "/calls"); }
    int loaded(const std::string& a, const std::string& key) const
    {
        struct stat st;
        return stat((state(a) + "/loaded/" + key).c_str(), &st) == 0;
    }
    // The start order of a step whose tables are MPI (on sw0, window 10)
    // and then the protocol given (on sw1, window 20), both of network 7.
    void sendStep(const std::string& jobId, const std::string& stepId, int secondProtocol = KwSwitchTable::MPI)
    {
        HierarchicalCommunique::setPort(KW_ROUTE_STARTD, d->streamPort);
        HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, d->scheddPort);
        Job* job = make_job(jobId, stepId, 1000, "127.0.0.1");
        UiLink<JobStep>* cur = nullptr;
        Step* s = dynamic_cast<Step*>(job->getFirstJobStep(cur));
        int protocols[] = {KwSwitchTable::MPI, secondProtocol};
        for (int i = 0; i < 2; i++) {
            KwSwitchTable* t = new KwSwitchTable();
            t->protocolCode = protocols[i];
            t->networkIds.insert(7ULL);
            t->addEntry(10 * (i + 1), 3 + i, i);
            s->addSwitchTable(t);
        }
        root_send_start_order(job, stepId);
    }
    // The daemon's machine lists the switch adapters of its adapter
    // stanzas: a step's tables reach their back end, or it is rejected.
    bool listsAdapters(const std::string& stepId)
    {
        return !calls("sw0").empty() || !calls("sw1").empty() || got.count(stepId, Status::REJECTED) > 0;
    }
    static constexpr const char* kNoAdapters = "the daemon's machine lists no adapter of its adapter stanzas";

    std::unique_ptr<StartdDaemon> d;
    HeardStatuses got;
    std::unique_ptr<StatusRecordingSchedd> schedd;
};

// Two tables of one protocol on two adapters both load when the step
// enters; the step's end cleans both.
TEST_F(StartdSwitchTables, BothTablesLoadAndTheStepsEndCleansThem)
{
    start();
    sendStep("node1.1", "node1.1.0");
    ASSERT_TRUE(wait_for([&] { return got.count("node1.1.0", Status::COMPLETED) == 1; }, 10000)) << d->report();
    ASSERT_TRUE(listsAdapters("node1.1.0")) << kNoAdapters;
    EXPECT_TRUE(wait_for([&] { return calls("sw1").find("clean MPI 7 20") != std::string::npos; }, 10000))
        << d->report();
    EXPECT_EQ("load node1.1.0 MPI 7 10\nclean MPI 7 10\n", calls("sw0"));
    EXPECT_EQ("load node1.1.0 MPI 7 20\nclean MPI 7 20\n", calls("sw1"));
    EXPECT_FALSE(loaded("sw0", "MPI.7.10") || loaded("sw1", "MPI.7.20"));
    EXPECT_EQ(d->logText().find("Load switch table failed"), std::string::npos) << d->report();
    EXPECT_EQ(d->stop(), 0) << d->report();
}

// A load failure of error class 1 on the first adapter stops the walk
// (the second table is never loaded) and rejects the step with reason 10;
// the step has no starter.
TEST_F(StartdSwitchTables, ALoadFailureOfClassOneRejectsTheStep)
{
    write_file(state("sw0") + "/load", "5\n");
    write_file(state("sw0") + "/error_class", "1\n");
    start();
    sendStep("node1.2", "node1.2.0", KwSwitchTable::ZOMA);
    ASSERT_TRUE(wait_for([&] {
        return got.count("node1.2.0", Status::REJECTED) + got.count("node1.2.0", Status::COMPLETED) > 0;
    }, 10000)) << d->report();
    ASSERT_TRUE(listsAdapters("node1.2.0")) << kNoAdapters;
    EXPECT_EQ(got.count("node1.2.0", Status::REJECTED), 1);
    std::string log = d->logText();
    EXPECT_NE(log.find("Load switch table failed for step node1.2.0, reason Switch table load on adapter sw0 "
                       "failed, rc = 5."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": Startd could not load the adapter windows."), std::string::npos) << log;
    EXPECT_EQ(calls("sw1").find("load"), std::string::npos) << calls("sw1");
    EXPECT_EQ(read_file(d->dir + "/starter.log"), "");
    EXPECT_EQ(got.count("node1.2.0", Status::COMPLETED), 0);
    EXPECT_EQ(d->stop(), 0) << d->report();
}

// The step's starter reports windows it could not clean (92): they are
// bad on the named adapter. The same report from a process of another
// user is refused by the command's class, from root's process that is
// not a starter by the handler; neither changes the bad windows.
TEST_F(StartdSwitchTables, AStartersFailureReportMarksWindowsBadAndAForgedOneIsRefused)
{
    std::string gate = d->dir + "/gate";
    // Every poll asks a bad adapter to restore its windows, and a restore
    // that works empties its bad windows: sw0's fails, so they stay while
    // they are looked at.
    write_file(state("sw0") + "/restore", "1\n");
    d->env.push_back({"VORAX_FAKE_STARTER_STATES", "2 4 92 11"});
    d->env.push_back({"VORAX_FAKE_STARTER_SWITCH_FAILURE", "sw0 10 12"});
    d->env.push_back({"VORAX_FAKE_STARTER_GATE", gate});
    start();
    sendStep("node1.3", "node1.3.0");
    ASSERT_TRUE(wait_for([&] { return got.count("node1.3.0", Status::RUNNING) == 1; }, 10000)) << d->report();
    ASSERT_TRUE(listsAdapters("node1.3.0")) << kNoAdapters;
    ASSERT_TRUE(wait_for([&] { return read_file(state("sw0") + "/bad") == "10\n12\n"; }, 10000)) << d->report();
    EXPECT_TRUE(wait_for(
        [&] { return read_file(d->dir + "/starter.log").find("switch table failure ack 0") != std::string::npos; },
        10000));

    // What the forged reports got: the user's was closed unanswered before
    // a handler ran, root's was answered and then not believed.
    std::string answers;
    std::string notes = d->dir + "/forged";
    ASSERT_EQ(0, mkdir(notes.c_str(), 0777));
    ASSERT_EQ(0, chmod(notes.c_str(), 0777));
    for (uid_t uid : {kUser, uid_t(0)}) {
        std::string forged = notes + "/" + std::to_string(uid) + ".log";
        fake_starter_output_as(uid,
                               {"VORAX_FAKE_STARTER_LOG=" + forged, "VORAX_FAKE_STARTER_STATES=92",
                                "VORAX_FAKE_STARTER_SWITCH_FAILURE=sw0 30", "VORAX_FAKE_STARTER_ONE_TRY=1"},
                               {"-p", "194", "-s", "node1.3.0", "-c", d->dir + "/comm"});
        for (const std::string& l : lines_with(read_file(forged), "switch table failure ack")) answers += l + ";";
    }
    EXPECT_EQ(answers, "switch table failure ack -100;switch table failure ack 0;");
    std::string log = d->logText();
    EXPECT_EQ(occurrences(log, "@@@ SwitchTableFailureCmd\n"), 2) << log;
    EXPECT_NE(log.find("SWITCHTABLEFAILURE for adapter sw0 refused: the sender (uid 0, pid "), std::string::npos)
        << log;
    EXPECT_EQ(read_file(state("sw0") + "/bad"), "10\n12\n");

    write_file(gate, "");
    EXPECT_TRUE(wait_for([&] { return got.count("node1.3.0", Status::COMPLETED) == 1; }, 10000)) << d->report();
    EXPECT_EQ(d->stop(), 0) << d->report();
}

}  // namespace
