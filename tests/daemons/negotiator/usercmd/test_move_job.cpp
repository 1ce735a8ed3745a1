// The negotiator's move request (143): an administrator's request for an
// idle job is answered 0, the job's steps are marked as being moved and
// one move order carrying every step goes to the job's job queue daemon.
// Refusals after the answer (a step not idle, a job already being moved,
// an interactive job) leave every step as it was and send no order.
#include "usercmd_fixture.h"

#include "trans/move_job_outbound_transaction.h"
#include "usercmd/move_job_inbound_transaction.h"

namespace {

using namespace usercmd_fixture;

// The move orders given: target host and the steps each carries.
std::vector<std::pair<std::string, int>>& moves()
{
    static std::vector<std::pair<std::string, int>> v;
    return v;
}

int note_move(cmMachine& m, OutboundTransAction* t)
{
    if (auto* mv = dynamic_cast<MoveJobOutboundTransaction*>(t))
        moves().push_back({m.name.chars(), mv->steps.size()});
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

class MoveRequest : public UserRequests {
protected:
    void SetUp() override
    {
        UserRequests::SetUp();
        moves().clear();
        cmMachine::orderSink = &note_move;
    }
    Answer move(const char* job, const Identity& who, RemoteCmdParms* remote = nullptr)
    {
        KwMoveJobParms* p = new KwMoveJobParms();
        p->get_ref("test");
        p->jobId = job;
        p->targetCluster = "west";
        if (remote != nullptr) p->remote(remote);
        Answer a = run_request<MoveJobInboundTransaction>(p, who);
        p->rel_ref("test");
        return a;
    }
    int marked(const char* id) { return (step(id)->stepFlags & Step::MOVEJOB_HOLD) != 0; }
};

TEST_F(MoveRequest, AnIdleJobIsMarkedAndHandedToItsDaemonOnceAndASecondMoveIsRefused)
{
    make_job("jq.host.1", "bob", 2);
    // Both lines of a request are written whatever the debug flags.
    log->set_flags(D_ALWAYS);
    EXPECT_EQ(move("jq.host.1", user("adm")).value, 0);
    EXPECT_EQ(logged("Got MoveJob command\n"), 1);
    EXPECT_TRUE(marked("jq.host.1.0"));
    EXPECT_TRUE(marked("jq.host.1.1"));
    ASSERT_EQ(moves().size(), 1u);
    EXPECT_EQ(moves()[0].first, "jq.host");
    EXPECT_EQ(moves()[0].second, 2);
    EXPECT_EQ(logged("User adm requested to move job jq.host.1 to cluster west"), 1);

    // The same job again: accepted first, then refused by the checks.
    EXPECT_EQ(move("jq.host.1", user("adm")).value, 0);
    EXPECT_EQ(logged("2512-388 Cannot move job jq.host.1 because the job is already in the process of being moved."), 1);
    EXPECT_EQ(moves().size(), 1u);
}

TEST_F(MoveRequest, RefusalsLeaveTheStepsUnmarkedAndSendNoOrder)
{
    make_job("jq.host.2", "bob", 1);
    make_job("jq.host.3", "bob", 1, Step::RUNNING);
    cmJob* interactive = make_job("jq.host.4", "bob", 1);
    interactive->jobType = Job::INTERACTIVE;
    struct Row {
        const char* job;
        const char* who;
        int answer;
        const char* line;
    } rows[] = {
        {"jq.host.2", "bob", -1, "Vorlane administrator must issue MoveJob command"},
        {"jq.host.9", "adm", -2, "Job jq.host.9 does not exist."},
        {"jq.host.3", "adm", 0, "2512-383 Cannot move job jq.host.3 because step jq.host.3.0 is not in an idle state"},
        {"jq.host.4", "adm", 0, "2512-385 Cannot move job jq.host.4 because interactive jobs cannot be moved."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        EXPECT_EQ(move(r.job, user(r.who)).value, r.answer);
        EXPECT_EQ(logged(r.line), 1);
    }
    EXPECT_FALSE(marked("jq.host.2.0"));
    EXPECT_FALSE(marked("jq.host.3.0"));
    EXPECT_FALSE(marked("jq.host.4.0"));
    EXPECT_TRUE(moves().empty());
}

TEST_F(MoveRequest, ARefusalGoesToTheWaitingCommandOnTheHostItConnectedFrom)
{
    make_job("jq.host.5", "bob", 1, Step::RUNNING);
    RemoteCmdParms* r = new RemoteCmdParms();
    r->origHostName = "elsewhere.host";
    r->origCluster = "north";
    r->socketPort = 0;
    EXPECT_EQ(move("jq.host.5", user("adm"), r).value, 0);
    // The claimed host is not where the answer goes: the connection's
    // host is (none here, so the answer finds no command).
    EXPECT_EQ(logged("elsewhere.host"), 0);
    EXPECT_EQ(logged("no command waits for \"kwmovejob: 2512-383 Cannot move job jq.host.5"), 1);
}

}  // namespace
