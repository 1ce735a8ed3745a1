// Switch adapters in error on the built execution daemon: the first
// switch-table error mails the administrators once, runs the
// administrator's action and (with DRAIN_ON_SWITCH_TABLE_ERROR) drains the
// node; the recovery of the last bad adapter, or a rereading after which
// the adapters test well, resumes a node drained for that error alone.
// The machine has two switch adapters of one network (its adapter
// stanzas), each a state directory of the switch adapter back end below
// the kernel root; the stand-in job queue daemon's start orders carry the
// step's tables and a stand-in central manager takes the updates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/switch_table.h"
#include "records/machine/kw_machine.h"
#include "startd_run_fixture.h"
#include "two_switch_adapters.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

const uid_t kUser = 65534;   // an ordinary user of this machine

// The machine states the daemon's updates (20) reported, in order.
struct States {
    std::mutex m;
    std::vector<std::string> seen;
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
    std::string last()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.empty() ? std::string("-") : seen.back();
    }
};
std::atomic<States*> states{nullptr};

class StateInfoIn : public InboundTransAction {
public:
    StateInfoIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        datum* d = static_cast<datum*>(calloc(1, sizeof(datum)));
        stream->decode();
        status = stream->route(d) && stream->skiprecord();
        if (status) {
            KwMachine* rm = new KwMachine();
            rm->get_ref("test");
            {
                KwStream ms(d, XDR_DECODE);
                Element* e = rm;
                ms.route(e);
            }
            States* s = states.load();
            if (s != nullptr) {
                std::lock_guard<std::mutex> g(s->m);
                s->seen.push_back(rm->startd_state.chars());
            }
            rm->rel_ref("test");
        }
        free(d->dptr);
        free(d);
    }
};

class StateCM : public LoopbackPeer {
public:
    explicit StateCM(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_StartdInfo, "StartdInfo", &CommandDriver<StateInfoIn>::run, any},
            {CMD_SendAllAdapters, "SendAllAdapters", &CommandDriver<AllAdaptersIn>::run, any},
        };
        registerCommands(rows);
    }
    ~StateCM() override { stop(); }
};

class StartdAdapterFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = cannot_send_as(kUser);
        if (!why.empty()) GTEST_SKIP() << why;
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        HeardStatuses::current() = &got;
        states = &reported;
        d.reset(new StartdDaemon("vorax-startd-afail", true));
        write_file(d->dir + "/admin", kTwoSwitchAdapters);
        mkdir((d->dir + "/bin").c_str(), 0755);
        mailLog = d->dir + "/mail.log";
        d->mailer = d->dir + "/bin/mail";
        write_file(d->mailer, "#!/bin/sh\necho \"$@\" >> " + mailLog + "\ncat >> " + mailLog + "\n");
        chmod(d->mailer.c_str(), 0755);
        actionLog = d->dir + "/action.log";
        d->settings = fake_starter_settings(*d, "0");
        d->settings.insert(d->settings.end(),
                           {{"ADMIN_FILE", d->dir + "/admin"},
                            {"STARTD_DEBUG", "D_FULLDEBUG"},
                            {"ACTION_ON_SWITCH_TABLE_ERROR", "echo action >> " + actionLog},
                            {"DRAIN_ON_SWITCH_TABLE_ERROR", "true"},
                            {"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", "true"}});
        d->env = {{"VORAX_FAKE_STARTER_LOG", d->dir + "/starter.log"}};
        for (const char* a : {"sw0", "sw1"}) {
            ASSERT_EQ(0, system(("mkdir -p '" + state(a) + "'").c_str()));
            // A bad adapter stays bad until a test lets its restore work.
            write_file(state(a) + "/restore", "1\n");
        }
        cm.reset(new StateCM(d->cmPort));
        ASSERT_EQ(cm->startStreamConnectionThread(), 0);
        schedd.reset(new StatusRecordingSchedd(d->scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d->scheddPort); }, 10000));
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d->cmPort); }, 10000));
    }
    void TearDown() override
    {
        if (d) d->killNow();
        schedd.reset();
        cm.reset();
        HeardStatuses::current() = nullptr;
        states = nullptr;
        d.reset();
    }
    void start()
    {
        d->start();
        ASSERT_TRUE(d->listening()) << d->report();
        ASSERT_TRUE(wait_for([&] { return reported.count() >= 1; }, 20000)) << d->report();
    }
    std::string state(const std::string& a) const { return d->dir + "/root/run/vorax/switch/" + a; }
    std::string calls(const std::string& a) const { return read_file(state(a) + "/calls"); }
    // A step whose MPI tables are on sw0 (window 10) and sw1 (window 20).
    void sendStep(const std::string& jobId, const std::string& stepId)
    {
        HierarchicalCommunique::setPort(KW_ROUTE_STARTD, d->streamPort);
        HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, d->scheddPort);
        Job* job = make_job(jobId, stepId, 1000, "127.0.0.1");
        UiLink<JobStep>* cur = nullptr;
        Step* s = dynamic_cast<Step*>(job->getFirstJobStep(cur));
        for (int i = 0; i < 2; i++) {
            KwSwitchTable* t = new KwSwitchTable();
            t->protocolCode = KwSwitchTable::MPI;
            t->networkIds.insert(7ULL);
            t->addEntry(10 * (i + 1), 3 + i, i);
            s->addSwitchTable(t);
        }
        root_send_start_order(job, stepId);
    }
    // The step runs and ends; the cleaning of its tables on the adapters
    // named fails.
    void runStepWhoseCleanFails(const std::string& stepId, const std::vector<std::string>& failing)
    {
        for (const std::string& a : failing) write_file(state(a) + "/clean", "3\n");
        sendStep(stepId.substr(0, stepId.rfind('.')), stepId);
        ASSERT_TRUE(wait_for([&] { return got.count(stepId, Status::COMPLETED) == 1; }, 10000)) << d->report();
        if (calls("sw0").empty() && calls("sw1").empty())
            GTEST_SKIP() << "the daemon's machine lists no adapter of its adapter stanzas";
        for (const std::string& a : failing)
            ASSERT_TRUE(wait_for([&] { return read_file(state(a) + "/bad") != ""; }, 10000)) << d->report();
    }
    // An update after now reports the state; then the state is the last.
    ::testing::AssertionResult reportedState(const std::string& want, int ms = 20000)
    {
        size_t from = reported.count();
        if (wait_for([&] { return reported.count() > from && reported.last() == want; }, ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no update reported \"" << want << "\"; the last: \""
                                             << reported.last() << "\"" << d->report();
    }
    // Two updates after now both reported a state other than `gone`.
    ::testing::AssertionResult stillReported(const std::string& want)
    {
        size_t from = reported.count();
        if (!wait_for([&] { return reported.count() >= from + 2; }, 20000))
            return ::testing::AssertionFailure() << "no two more updates" << d->report();
        std::lock_guard<std::mutex> g(reported.m);
        for (size_t i = from; i < reported.seen.size(); i++)
            if (reported.seen[i] != want)
                return ::testing::AssertionFailure() << "update " << i << " reported \"" << reported.seen[i]
                                                     << "\", not \"" << want << "\"" << d->report();
        return ::testing::AssertionSuccess();
    }
    int mails() const { return occurrences(read_file(mailLog), "Error unloading the switch table on"); }

    std::unique_ptr<StartdDaemon> d;
    HeardStatuses got;
    States reported;
    std::unique_ptr<StateCM> cm;
    std::unique_ptr<StatusRecordingSchedd> schedd;
    std::string mailLog, actionLog;
};

// Both tables' cleans fail at the step's end: the first failure mails
// once, runs the action once and drains the node for the switch-table
// error (0x2200); the second adds nothing. The recovery of one adapter
// leaves the node drained, that of the last one resumes it, and a new step
// runs.
TEST_F(StartdAdapterFailure, TheFirstFailureMailsAndDrainsAndTheLastRecoveryResumes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(runStepWhoseCleanFails("node1.1.0", {"sw0", "sw1"}));
    EXPECT_TRUE(reportedState("Drain"));
    ASSERT_TRUE(wait_for([&] { return mails() >= 1 && read_file(actionLog) != ""; }, 10000))
        << read_file(mailLog) << d->report();
    ASSERT_TRUE(wait_for(
        [&] {
            return d->logText().find("action_on_switch_table_error \"echo action >> " + actionLog +
                                     "\" ended with exit status 0.") != std::string::npos;
        },
        10000))
        << d->report();
    std::string log = d->logText();
    EXPECT_EQ(occurrences(log, "Got DRAIN command due to switch table unload error."), 1) << log;
    EXPECT_NE(log.find("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."), std::string::npos) << log;
    EXPECT_NE(read_file(mailLog).find("is being drained."), std::string::npos) << read_file(mailLog);
    EXPECT_EQ(read_file(state("sw0") + "/bad"), "10\n");
    EXPECT_EQ(read_file(state("sw1") + "/bad"), "20\n");

    // sw0 works again: sw1 is still bad and the node stays drained.
    write_file(state("sw0") + "/restore", "0\n");
    ASSERT_TRUE(wait_for([&] { return read_file(state("sw0") + "/bad") == ""; }, 10000)) << d->report();
    EXPECT_TRUE(stillReported("Drain"));
    EXPECT_EQ(d->logText().find("Called StarterTable::resumeStartdOnAdapterRecovery."), std::string::npos)
        << d->report();

    // sw1 as well: the node drained for the error alone is resumed.
    write_file(state("sw1") + "/restore", "0\n");
    EXPECT_TRUE(wait_for([&] { return reported.last() != "Drain" && reported.last() != "-"; }, 20000))
        << reported.last() << d->report();
    log = d->logText();
    EXPECT_NE(log.find("Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=8704"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Resume Startd on Adapter Recovery."), std::string::npos) << log;
    // The failures were one error: one mail, one action.
    EXPECT_EQ(mails(), 1) << read_file(mailLog);
    EXPECT_EQ(read_file(actionLog), "action\n");

    for (const char* a : {"sw0", "sw1"}) write_file(state(a) + "/clean", "0\n");
    sendStep("node1.2", "node1.2.0");
    EXPECT_TRUE(wait_for([&] { return got.count("node1.2.0", Status::COMPLETED) == 1; }, 10000)) << d->report();
    EXPECT_EQ(got.count("node1.2.0", Status::REJECTED), 0);
    EXPECT_EQ(d->stop(), 0) << d->report();
}

// An administrator's drain over the switch-table drain makes it an
// ordinary one (0x200): the adapter's recovery does not resume the node.
TEST_F(StartdAdapterFailure, TheRecoveryLeavesANodeTheAdministratorDrained)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(runStepWhoseCleanFails("node1.3.0", {"sw0"}));
    ASSERT_TRUE(reportedState("Drain"));
    ASSERT_TRUE(wait_for([&] { return d->logText().find("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.") != std::string::npos; },
                         10000))
        << d->report();
    EXPECT_EQ(send_order_as(0, d->streamPort, CMD_DrainSchedd), 1) << d->report();

    write_file(state("sw0") + "/restore", "0\n");
    ASSERT_TRUE(wait_for(
        [&] {
            return d->logText().find("Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=512") !=
                   std::string::npos;
        },
        20000))
        << d->report();
    EXPECT_EQ(read_file(state("sw0") + "/bad"), "");
    EXPECT_TRUE(stillReported("Drain"));
    EXPECT_EQ(d->logText().find("Resume Startd on Adapter Recovery."), std::string::npos) << d->report();
    EXPECT_EQ(mails(), 1) << read_file(mailLog);
    EXPECT_EQ(d->stop(), 0) << d->report();
}

// The adapter's restore keeps failing; the administrator mends it and
// rereads the configuration (SIGHUP): the error test now answers 0, its
// bad windows are reset and the node is resumed.
TEST_F(StartdAdapterFailure, ARereadAfterWhichTheAdapterTestsWellResetsAndResumes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(runStepWhoseCleanFails("node1.4.0", {"sw0"}));
    ASSERT_TRUE(reportedState("Drain"));
    ASSERT_TRUE(wait_for([&] { return d->logText().find("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.") != std::string::npos; },
                         10000))
        << d->report();
    EXPECT_TRUE(stillReported("Drain"));
    EXPECT_EQ(read_file(state("sw0") + "/bad"), "10\n");

    write_file(state("sw0") + "/error", "0\n");
    d->signal(SIGHUP);
    EXPECT_TRUE(wait_for([&] { return calls("sw0").find("reset\n") != std::string::npos; }, 20000))
        << calls("sw0") << d->report();
    EXPECT_TRUE(wait_for([&] { return reported.last() != "Drain" && reported.last() != "-"; }, 20000))
        << reported.last() << d->report();
    EXPECT_EQ(read_file(state("sw0") + "/bad"), "");
    EXPECT_NE(d->logText().find("Resume Startd on Adapter Recovery."), std::string::npos) << d->report();
    EXPECT_EQ(mails(), 1) << read_file(mailLog);
    EXPECT_EQ(d->stop(), 0) << d->report();
}

}  // namespace
