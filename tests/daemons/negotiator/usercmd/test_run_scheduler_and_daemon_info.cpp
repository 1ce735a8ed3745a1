// Two small administrative requests: the run-scheduler request (134),
// which an administrator sends to have a negotiation cycle now, and the
// daemon information request (82), which has the negotiator log its
// preemption state and answers nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "records/command/cmd_parms.h"
#include "records/command/daemon_info_parms.h"
#include "request_pair.h"
#include "usercmd/daemon_info.h"
#include "usercmd/run_scheduler.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

class AdminRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        d.clearEvent();
        d.Max_CM_cycle_delay = 0;
        log.reset(new TempLogFile("vorax-admin-requests", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
    }
    void TearDown() override
    {
        daemon_object().clearEvent();
        log.reset();
    }
    // A run-scheduler request on a connection of that identity whose record
    // names claimedUser; the answer (-100: none).
    int run_scheduler(const Identity& who, const char* claimedUser = "")
    {
        CmdParms p(0);
        p.get_ref(nullptr);
        p.userName = claimedUser;
        reqpair::Pair pair;
        pair.request(&p);
        reqpair::run<RunSchedulerInboundTransaction>(pair, who);
        return pair.answer();
    }
    int posted() { return daemon_object().negotiationEvent.posted.load(); }

    std::unique_ptr<TempLogFile> log;
};

TEST_F(AdminRequests, OnlyAnAdministratorAsksForACycleAndTwoAsksMakeOne)
{
    const std::string me = reqpair::process_user();
    ASSERT_TRUE(reqpair::load_config("VORAX_ADMIN = vorax_admin_test_only\n"));
    // Not an administrator, whatever the record says: -7, no cycle.
    EXPECT_EQ(run_scheduler(Identity::ofProcess(), "vorax_admin_test_only"), -7);
    EXPECT_EQ(posted(), 0);
    EXPECT_NE(log->text().find(me + " has no permissions to issue RunScheduler command"), std::string::npos);
    // No authenticated identity: no administrator either.
    EXPECT_EQ(run_scheduler(Identity()), -7);
    EXPECT_EQ(posted(), 0);
    EXPECT_NE(log->text().find("Error found processing RunSchedulerCommand."), std::string::npos);
    EXPECT_EQ(occurrences(log->text(), "Posting event to do negotiation."), 0u);

    // The administrator, cycles on request only: 0, and two requests before
    // the cycle starts post the event once, so the waiter wakes once.
    ASSERT_TRUE(reqpair::load_config("VORAX_ADMIN = " + me + "\n"));
    EXPECT_EQ(run_scheduler(Identity::ofProcess()), 0);
    EXPECT_EQ(run_scheduler(Identity::ofProcess()), 0);
    EXPECT_EQ(occurrences(log->text(), "Posting event to do negotiation."), 2u);
    EXPECT_EQ(posted(), 1);
    EXPECT_EQ(daemon_object().negotiationEvent.wait(), 1);
    daemon_object().clearEvent();
    EXPECT_EQ(posted(), 0);

    // Cycles on an interval: -4, and the cycle is still asked for.
    daemon_object().Max_CM_cycle_delay = 300;
    EXPECT_EQ(run_scheduler(Identity::ofProcess()), -4);
    EXPECT_EQ(posted(), 1);
    EXPECT_NE(log->text().find("Negotiator interval must be zero to issue RunScheduler command"), std::string::npos);
}

TEST_F(AdminRequests, AnUnreadableRunSchedulerRequestGetsNoAnswerAndNoCycle)
{
    ASSERT_TRUE(reqpair::load_config("VORAX_ADMIN = " + reqpair::process_user() + "\n"));
    reqpair::Pair pair;
    pair.request([](KwStream& s) {
        int junk = 4242;
        return s.route(junk);
    });
    reqpair::run<RunSchedulerInboundTransaction>(pair, Identity::ofProcess());
    EXPECT_TRUE(pair.nothingSent());
    EXPECT_EQ(posted(), 0);
}

TEST_F(AdminRequests, DaemonInfoLogsThePreemptionStateAndAnswersNothing)
{
    struct Case {
        int type;
        const char* logged;
        const char* absent;
    } cases[] = {
        {0x80, "DAEMON_INFO: Got request for daemon info.", "unknown data type"},
        {0x81, "BF PR: StartingSet:", "unknown data type"},
        {0x01, "DAEMON_INFO: Request for unknown data type.", "BF PR: StartingSet:"},
    };
    for (const Case& c : cases) {
        size_t before = log->text().size();
        // The library's request record, and a command record alike.
        DaemonInfoParms info;
        info.get_ref(nullptr);
        info.dataType = c.type;
        CmdParms cmd(c.type);
        cmd.get_ref(nullptr);
        reqpair::Pair pair;
        pair.request(c.type == 0x81 ? static_cast<Element*>(&cmd) : static_cast<Element*>(&info));
        reqpair::run<DaemonInfoInboundTransaction>(pair, Identity::ofProcess());
        EXPECT_TRUE(pair.nothingSent()) << c.type;
        std::string said = log->text().substr(before);
        EXPECT_NE(said.find(c.logged), std::string::npos) << said;
        EXPECT_EQ(said.find(c.absent), std::string::npos) << said;
        if (c.type & 0x80) {
            // The collection, the global step path and the inventory, in
            // order (no machine: the analysis writes nothing).
            size_t b = said.find("BF PR: StartingSet:");
            size_t g = said.find("BF PR: global_step_path:");
            size_t i = said.find("BF PR: inventory, START");
            size_t r = said.find("BF PR: inventory, virtual space = V");
            EXPECT_TRUE(b != std::string::npos && g != std::string::npos && i != std::string::npos &&
                        r != std::string::npos && b < g && g < i && i < r)
                << said;
            EXPECT_EQ(said.find("not available"), std::string::npos) << said;
        }
    }
    reqpair::Pair bad;
    bad.request([](KwStream& s) {
        int junk = 1;
        return s.route(junk);
    });
    reqpair::run<DaemonInfoInboundTransaction>(bad, Identity::ofProcess());
    EXPECT_TRUE(bad.nothingSent());
    EXPECT_NE(log->text().find("DAEMON_INFO: Cannot receive command parameters."), std::string::npos);
}

}  // namespace
