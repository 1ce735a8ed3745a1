// Checkpoint orders at the master: the helper's arguments and generations,
// and orders taken whole through the handler with a stand-in helper run as
// an ordinary user: start and end reports, an abort (also one that comes
// while the helper is being started), a missing helper, and the orders
// refused (another machine, no user, root, an unusable directory).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_dir.h"
#include "file_text.h"
#include "log_capture.h"
#include "wait_for.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/process.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "records/machine/machine.h"
#include "master/master.h"
#include "master/master_ckpt.h"

namespace {

TEST(MasterCkptHelper, OnlyTheOrdersThatEndOrMoveTheStepStopItAfterTheCheckpoint)
{
    for (int type = 0; type <= 5; type++) {
        std::vector<std::string> want = {"/bin/kw_tavr-checkpoint", "77; rm -rf /", "/ck dir/ckpt_0"};
        if (type >= 2) want.push_back("-k");
        EXPECT_EQ(MasterCkptOrderInboundTransaction::helperArguments("/bin/kw_tavr-checkpoint", "77; rm -rf /",
                                                                     "/ck dir/ckpt_0", type),
                  want)
            << "type " << type << ": each word one argument, none split or interpreted";
    }
}

TEST(MasterCkptHelper, GenerationsAlternateFromTheCurrentLink)
{
    std::string dir = make_temp_dir("masterckpt");
    std::string link = dir + "/ckpt_current";
    std::vector<std::string> seen;
    for (int i = 0; i < 3; i++) {
        std::string next = MasterCkptOrderInboundTransaction::nextGeneration(dir.c_str());
        seen.push_back(next.substr(dir.size() + 1));
        unlink(link.c_str());
        ASSERT_EQ(symlink(next.substr(dir.size() + 1).c_str(), link.c_str()), 0);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ckpt_0", "ckpt_1", "ckpt_0"}));
    std::system(("rm -rf " + dir).c_str());
}

// What the master queued to its execution daemon.
struct Report {
    int event, returnCode;
    std::string step, messages;
};
std::mutex reportMtx;
std::vector<Report> reports;
void observe(int slot, OutboundTransAction* t)
{
    t->get_ref(nullptr);
    if (CkptUpdateOutboundTransaction* u = dynamic_cast<CkptUpdateOutboundTransaction*>(t)) {
        std::lock_guard<std::mutex> g(reportMtx);
        if (slot == Master::STARTD)
            reports.push_back({u->data->event, u->data->returnCode, u->data->stepId.chars(), u->data->messages.chars()});
    }
    t->rel_ref(nullptr);
}
std::vector<Report> takeReports()
{
    std::lock_guard<std::mutex> g(reportMtx);
    std::vector<Report> out;
    out.swap(reports);
    return out;
}

// A stand-in helper: it writes its arguments and its uid, then by its job
// id succeeds, fails with a message, or waits to be interrupted.
const char* const kHelper =
    "#!/bin/sh\n"
    "echo \"$@\" >> \"$(dirname \"$0\")/out/args\"\n"
    "id -u >> \"$(dirname \"$0\")/out/uid\"\n"
    "env > \"$(dirname \"$0\")/out/env\"\n"
    "echo $$ > \"$(dirname \"$0\")/out/pid\"\n"
    "case \"$1\" in\n"
    "  loud) head -c 200000 /dev/zero; exit 0;;\n"
    "  fail) echo 'tavr_checkpoint returns \"no save\" (task did not answer)' >&2; exit 4;;\n"
    "  hold) trap 'kill $! 2>/dev/null; echo aborted >&2; exit 1' INT\n"
    "        touch \"$(dirname \"$0\")/out/held\"\n"
    "        sleep 30 </dev/null >/dev/null 2>&1 & wait; exit 0;;\n"
    "esac\n"
    "exit 0\n";

class MasterCkptOrders : public ConfigDir {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the helper runs as another user: needs root";
        if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
        ConfigDir::SetUp();
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/out").c_str(), 0777);
        chmod((dir + "/out").c_str(), 0777);
        mkdir((dir + "/ck").c_str(), 0777);
        chmod((dir + "/ck").c_str(), 0777);
        write("kw_tavr-checkpoint", kHelper);
        chmod((dir + "/kw_tavr-checkpoint").c_str(), 0755);
        ASSERT_EQ(load(ConfigStore::instance(), "STARTER = " + dir + "/Vorax_starter\n"), 1);
        ProcessMgr::instance()->startReaper();
        master.reset(new Master(1));
        master->localName = hostName;
        local = Machine::get_machine(hostName.c_str());
        other = Machine::get_machine("elsewhere.example.com");
        Master::queueObserver = observe;
        takeReports();
        log.reset(new LogCapture(D_ALWAYS | D_CKPT));
    }
    void TearDown() override
    {
        if (!master) return;
        Master::queueObserver = nullptr;
        log.reset();
        local->rel_ref(nullptr);
        other->rel_ref(nullptr);
        master.reset();
        ConfigDir::TearDown();
    }
    // An order as the execution daemon sends it, handled by a transaction
    // reading it from a stream.
    // as: the uid the connection is authenticated as (root by default, as
    // the execution daemon runs).
    // ckptDir: the order's checkpoint directory (null: dir/ck).
    void order(int type, const char* jobId, const char* user = "nobody", const char* host = nullptr,
               int softAbort = 0, uid_t as = 0, const char* ckptDir = nullptr)
    {
        ReplikonCkptParms* p = new ReplikonCkptParms();
        p->get_ref(nullptr);
        p->stepId = "node7.example.com.3.0";
        p->requesterHost = host != nullptr ? host : hostName.c_str();
        p->orderType = type;
        p->replikonJobId = jobId;
        p->ckptDir = ckptDir != nullptr ? ckptDir : (dir + "/ck").c_str();
        p->userName = user;
        p->softLimitAbort = softAbort;
        p->limits.soft = 10;
        p->limits.hard = 20;
        datum d = {nullptr, 0};
        {
            KwStream out(&d, XDR_ENCODE);
            Element* e = p;
            ASSERT_TRUE(out.route(static_cast<Element* const&>(e)));
            ASSERT_TRUE(xdrbuf_flush(out.xdr()));
        }
        p->rel_ref(nullptr);
        datum in = d;
        KwStream s(&in, XDR_DECODE);
        if (as != 0) {
            Identity who;
            who.set(Identity::PEERCRED, as, as, "vorax", "localhost", getpid());
            s.setIdentity(who);
        }
        MasterCkptOrderInboundTransaction* t = new MasterCkptOrderInboundTransaction(s, local);
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
        free(d.dptr);
    }
    // The reports of one order: the first, and the end once it came.
    std::vector<Report> reportsUntil(size_t n)
    {
        std::vector<Report> got;
        wait_for([&] {
            for (Report& r : takeReports()) got.push_back(r);
            return got.size() >= n;
        }, 20000);
        return got;
    }
    size_t listed()
    {
        TracedHold g(master->userProcessListLock, 0, __PRETTY_FUNCTION__, "user_process_list_lock");
        return master->userProcesses.size();
    }
    std::unique_ptr<Master> master;
    Machine* local = nullptr;
    Machine* other = nullptr;
    std::unique_ptr<LogCapture> log;
};

TEST_F(MasterCkptOrders, AnOrderRunsTheHelperAsTheUserAndReportsStartAndEnd)
{
    struct Case {
        int type;
        const char* jobId;
        int rc;
        const char* text;
    } cases[] = {
        {1, "41", 0, ""},
        {5, "41", 0, ""},
        {0, "fail", 4, "tavr_checkpoint returns \"no save\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.jobId);
        unlink((dir + "/out/args").c_str());
        order(c.type, c.jobId);
        std::vector<Report> r = reportsUntil(2);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].event, CkptUpdateData::STARTED);
        EXPECT_EQ(r[0].step, "node7.example.com.3.0");
        EXPECT_EQ(r[1].event, CkptUpdateData::ENDED);
        EXPECT_EQ(r[1].returnCode, c.rc);
        EXPECT_NE(r[1].messages.find(c.text), std::string::npos) << r[1].messages;
        std::string args = slurp("out/args");
        EXPECT_EQ(args, std::string(c.jobId) + " " + dir + "/ck/ckpt_0" + (c.type >= 2 ? " -k" : "") + "\n");
        EXPECT_TRUE(wait_for([&] { return listed() == 0; }, 5000));
    }
    std::string uids = slurp("out/uid");
    EXPECT_EQ(uids.find("0\n"), std::string::npos) << "never as root: " << uids;
    EXPECT_NE(uids.find(std::to_string(getpwnam("nobody")->pw_uid)), std::string::npos) << uids;
}

// The helper runs with its user's environment, not the master's, and what
// it writes on its standard output (more than a pipe holds) goes nowhere.
TEST_F(MasterCkptOrders, TheHelperGetsItsUsersEnvironmentAndNoStandardOutputToFill)
{
    setenv("VORAX_MASTER_ONLY", "secret", 1);
    order(1, "loud");
    unsetenv("VORAX_MASTER_ONLY");
    std::vector<Report> r = reportsUntil(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].event, CkptUpdateData::ENDED);
    EXPECT_EQ(r[1].returnCode, 0) << r[1].messages;
    const std::string env = slurp("out/env");
    EXPECT_EQ(env.find("VORAX_MASTER_ONLY"), std::string::npos) << env;
    EXPECT_NE(env.find("USER=nobody\n"), std::string::npos) << env;
    EXPECT_NE(env.find("LOGNAME=nobody\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HOME="), std::string::npos) << env;
}

// While checkpoints are traced the helper traces into the log directory,
// in a file named after its own pid; otherwise it is given no trace file.
TEST_F(MasterCkptOrders, WhileCheckpointsAreTracedTheHelperTracesIntoTheLogDirectory)
{
    ASSERT_EQ(load(ConfigStore::instance(), "STARTER = " + dir + "/Vorax_starter\nLOG = " + dir + "/log\n"), 1);
    for (int traced : {1, 0}) {
        SCOPED_TRACE(traced);
        log->set_flags(traced ? D_ALWAYS | D_CKPT : D_ALWAYS);
        unlink((dir + "/out/env").c_str());
        order(1, "41");
        ASSERT_EQ(reportsUntil(2).size(), 2u);
        const std::string env = slurp("out/env");
        std::string pid = slurp("out/pid");
        pid.erase(pid.find_last_not_of('\n') + 1);
        if (traced)
            EXPECT_NE(env.find("\nKW_TAVR_LOG=" + dir + "/log/ckptlog." + pid + "\n"), std::string::npos)
                << pid << "\n" << env;
        else
            EXPECT_EQ(env.find("KW_TAVR_LOG="), std::string::npos) << env;
    }
}

TEST_F(MasterCkptOrders, AnAbortInterruptsTheStepsHelperWhoseEndIsTheReport)
{
    for (int soft : {0, 1}) {
        SCOPED_TRACE(soft);
        unlink((dir + "/out/held").c_str());
        order(1, "hold");
        ASSERT_TRUE(wait_for([&] { return access((dir + "/out/held").c_str(), F_OK) == 0 && listed() == 1; }, 10000));
        std::vector<Report> r = reportsUntil(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].event, CkptUpdateData::STARTED);
        order(6, "hold", "nobody", nullptr, soft);
        EXPECT_EQ(log->count("CKPT: ABORT checkpoint for step node7.example.com.3.0. Sending SIGINT to pid"), 1 + soft);
        r = reportsUntil(1);
        ASSERT_EQ(r.size(), 1u) << "the abort itself reports nothing";
        EXPECT_EQ(r[0].event, CkptUpdateData::ENDED);
        EXPECT_EQ(r[0].returnCode, 1);
        EXPECT_NE(r[0].messages.find(soft ? "Soft" : "aborted"), std::string::npos) << r[0].messages;
    }
    // An abort with no helper running does nothing, nor does it touch the
    // step's next checkpoint.
    order(6, "hold");
    EXPECT_TRUE(takeReports().empty());
    order(1, "41");
    std::vector<Report> r = reportsUntil(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].event, CkptUpdateData::ENDED);
    EXPECT_EQ(r[1].returnCode, 0) << r[1].messages;
}

// The abort follows the order at once, so it mostly comes while the
// order's thread is still starting the helper, before the helper is
// listed: it must still interrupt the helper (the mark for the soft limit
// carried along), and a later order of the step is not hit by it.
TEST_F(MasterCkptOrders, AnAbortRightAfterTheOrderStillReachesItsHelper)
{
    for (int soft : {0, 1, 0, 1}) {
        SCOPED_TRACE(soft);
        order(1, "hold");
        order(6, "hold", "nobody", nullptr, soft);
        std::vector<Report> r = reportsUntil(2);
        ASSERT_EQ(r.size(), 2u) << "the helper ran on: the abort was lost";
        EXPECT_EQ(r[0].event, CkptUpdateData::STARTED);
        EXPECT_EQ(r[1].event, CkptUpdateData::ENDED);
        // SIGINT before the stand-in's trap ends it by the signal; after,
        // it exits with 1.
        if (r[1].returnCode == 1)
            EXPECT_NE(r[1].messages.find(soft ? "Soft CKPT_TIME limit exceeded. Soft limit 10, Hard limit 20" : "aborted"), std::string::npos)
                << r[1].messages;
        else
            EXPECT_NE(r[1].messages.find("2512-841"), std::string::npos) << r[1].messages;
        EXPECT_NE(r[1].returnCode, 0) << r[1].messages;
        EXPECT_TRUE(wait_for([&] { return listed() == 0; }, 5000));
    }
    order(1, "41");
    std::vector<Report> r = reportsUntil(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].returnCode, 0) << "an old abort hit a later checkpoint: " << r[1].messages;
    TracedHold g(master->userProcessListLock, 0, __PRETTY_FUNCTION__, "user_process_list_lock");
    EXPECT_TRUE(master->ckptOrdersInFlight.empty());
}

TEST_F(MasterCkptOrders, WithoutTheHelperTheEndReportSaysItCannotFork)
{
    unlink((dir + "/kw_tavr-checkpoint").c_str());
    order(1, "41");
    std::vector<Report> r = reportsUntil(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].event, CkptUpdateData::ENDED);
    EXPECT_NE(r[1].returnCode, 0);
    EXPECT_NE(r[1].messages.find("2512-905 Cannot fork process for kw_tavr-checkpoint. errno="), std::string::npos)
        << r[1].messages;
}

TEST_F(MasterCkptOrders, RefusedOrdersRunNothing)
{
    struct Case {
        const char* what;
        int type;
        const char* jobId;
        const char* user;
        const char* host;
        int reported;   // a start failure goes back
        const char* reason;
        const char* ckptDir = nullptr;   // null: a usable one
    } cases[] = {
        {"another machine's daemon", 1, "41", "nobody", "elsewhere.example.com", 0,
         "Unable to receive requesting machine."},
        {"unknown machine", 1, "41", "nobody", "nowhere.invalid", 0, "Unable to receive requesting machine."},
        {"no product job id", 1, "", "nobody", nullptr, 1, "Unable to receive Replikon jobid."},
        {"root", 1, "41", "root", nullptr, 1, "Unable to receive user credential."},
        {"unknown user", 1, "41", "no-such-user-here", nullptr, 1, "Unable to receive user credential."},
        {"an abort without job id", 6, "", "nobody", nullptr, 0, "Unable to receive Replikon jobid."},
        {"another privileged account of this machine", 1, "41", "nobody", nullptr, 0,
         "Unable to receive requesting machine."},
        // The helper would write below the master's working directory.
        {"a relative directory", 1, "41", "nobody", nullptr, 1, "Unable to receive checkpoint directory.", "ck"},
        {"no directory", 5, "41", "nobody", nullptr, 1, "Unable to receive checkpoint directory.", ""},
        {"a control character", 1, "41", "nobody", nullptr, 1, "Unable to receive checkpoint directory.",
         "/tmp/ck\n/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        const bool notRoot = std::string(c.what) == "another privileged account of this machine";
        order(c.type, c.jobId, c.user, c.host, 0, notRoot ? 4242 : 0, c.ckptDir);
        if (notRoot) {
            EXPECT_EQ(log->count("only root's execution daemon orders checkpoints here."), 1);
        }
        std::vector<Report> r = takeReports();
        ASSERT_EQ(r.size(), static_cast<size_t>(c.reported));
        if (c.reported) {
            EXPECT_EQ(r[0].event, CkptUpdateData::START_FAILED);
            EXPECT_NE(r[0].messages.find("2512-753 Checkpoint of job step node7.example.com.3.0 failed due to an "
                                         "internal error (\"" +
                                         std::string(c.reason)),
                      std::string::npos)
                << r[0].messages;
        } else if (c.type != 6) {
            EXPECT_EQ(log->count("CKPT: CkptOrder: Unable to send CkptUpdate to Startd."), 1);
        }
        // An order is listed in flight before its user is looked up; a
        // refused one leaves no entry an abort could later mark.
        TracedHold g(master->userProcessListLock, 0, __PRETTY_FUNCTION__, "user_process_list_lock");
        EXPECT_TRUE(master->ckptOrdersInFlight.empty());
    }
    EXPECT_EQ(access((dir + "/out/args").c_str(), F_OK), -1) << "no helper ran";
}

}  // namespace
