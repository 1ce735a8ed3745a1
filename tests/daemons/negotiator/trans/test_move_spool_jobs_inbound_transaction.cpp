// The spool move (156) as the negotiator rules on it: a job of a fenced
// job queue daemon re-homed to the sending daemon, with its steps filed
// again under their user's limits; every refusal (a sender naming another
// host, an unknown new host, an old daemon not fenced, a fenced new
// daemon, an unknown job) answered with its code and nothing changed.
// The fence itself comes from the machine stanzas; a daemon's own record
// never changes it.
#include <fstream>

#include "../usercmd/usercmd_fixture.h"
#include "kwapi/config/config_store.h"
#include "model/user_rec.h"

namespace {

using namespace usercmd_fixture;

// Sends the record (job id, old host, new host) as though from the
// machine given and runs the handler; the answer, if any.
std::optional<int> move_from(cmMachine* sender, const std::string& job, const std::string& oldHost,
                             const std::string& newHost)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        KwStream out(new FileDesc(dup(fds[0])), XDR_ENCODE);
        string a(job.c_str()), b(oldHost.c_str()), c(newHost.c_str());
        EXPECT_TRUE(out.route(a) && out.route(b) && out.route(c) && out.endofrecord(TRUE));
    }
    {
        KwStream s(new FileDesc(fds[1]), XDR_DECODE);
        MoveSpoolJobsInboundTransaction* t = new MoveSpoolJobsInboundTransaction(s, sender);
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
    }
    return answer_on(fds[0]);
}

class MoveSpool : public UserRequests {
protected:
    void SetUp() override
    {
        UserRequests::SetUp();
        scheddMachine->fenced = 1;
        newSchedd = machine("new.test");
        newSchedd->stateFlags |= cmMachine::SCHEDD_UP;
    }
    void TearDown() override
    {
        scheddMachine->fenced = 0;
        newSchedd->fenced = 0;
        if (UserRec* u = daemon_object().do_get_user("ann"))
            u->max_steps_queued = -1;
        UserRequests::TearDown();
    }
    std::vector<std::string> stepsOf(const char* host)
    {
        std::vector<std::string> ids;
        for (cmStep* s : steps_of_schedd(host)) {
            ids.push_back(s->id().chars());
            s->rel_ref("collect_step");
        }
        return ids;
    }
    cmMachine* newSchedd = nullptr;
};

TEST_F(MoveSpool, TheJobAndItsStepsBelongToTheSenderAfterwards)
{
    cm& d = daemon_object();
    // The old daemon went down before it was fenced: its steps wait for it.
    make_job("jq.host.1", "ann", 2);
    scheddMachine->lockMachine("test");
    scheddMachine->schedd_down();
    scheddMachine->unlockMachine("test");
    cmStep* s0 = step("jq.host.1.0");
    ASSERT_TRUE(s0->stepFlags & Step::SCHEDD_DOWN_MARK);
    EXPECT_FALSE(s0->onIdlePath);

    EXPECT_EQ(move_from(newSchedd, "jq.host.1", "jq.host", "new.test"), 1);
    EXPECT_EQ(jobs[0]->scheddHost(), string("new.test"));
    EXPECT_EQ(stepsOf("new.test"), (std::vector<std::string>{"jq.host.1.0", "jq.host.1.1"}));
    EXPECT_TRUE(stepsOf("jq.host").empty());
    for (cmStep* s : steps) {
        EXPECT_FALSE(s->stepFlags & Step::SCHEDD_DOWN_MARK) << s->id().chars();
        EXPECT_TRUE(s->onIdlePath) << s->id().chars();   // can be scheduled again
        EXPECT_TRUE(s->cmFlags & cmStep::QUEUED_STEP) << s->id().chars();
    }
    EXPECT_EQ(s0->user_rec->steps_queued, 2);
    // The steps' orders now go to the new daemon.
    orders().clear();
    d.send_not_run(s0);
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_EQ(orders()[0].to, "new.test");
    EXPECT_EQ(logged("Job jq.host.1 moved from schedd jq.host to schedd new.test"), 1);
}

TEST_F(MoveSpool, ARunningStepKeepsItsMachineAndState)
{
    make_job("jq.host.5", "ann", 1, Step::RUNNING);
    cmStep* s = step("jq.host.5.0");
    ASSERT_NE(s->filedMachine, nullptr);
    cmMachine* on = s->filedMachine;
    const int queued = s->user_rec->steps_queued;
    EXPECT_EQ(move_from(newSchedd, "jq.host.5", "jq.host", "new.test"), 1);
    EXPECT_EQ(s->state(), Step::RUNNING);
    EXPECT_EQ(s->filedMachine, on);
    EXPECT_EQ(s->user_rec->steps_queued, queued);
    EXPECT_EQ(stepsOf("new.test"), std::vector<std::string>{"jq.host.5.0"});
}

TEST_F(MoveSpool, AStepHeldBackByALimitIsJudgedAgainAndNothingIsCountedTwice)
{
    daemon_object().do_get_user("ann")->max_steps_queued = 1;
    make_job("jq.host.2", "ann", 2);
    cmStep* queued = step("jq.host.2.0");
    cmStep* held = step("jq.host.2.1");
    ASSERT_TRUE(queued->cmFlags & cmStep::QUEUED_STEP);
    ASSERT_TRUE(held->stepFlags & STEP_MAXQUEUED_USER);
    ASSERT_EQ(held->state(), Step::NOT_QUEUED);

    EXPECT_EQ(move_from(newSchedd, "jq.host.2", "jq.host", "new.test"), 1);
    // The limit still holds the second step back, the first keeps its
    // place, and the user counts one queued step as before.
    EXPECT_TRUE(queued->cmFlags & cmStep::QUEUED_STEP);
    EXPECT_FALSE(queued->stepFlags & STEP_NOT_QUEUED_REASONS);
    EXPECT_TRUE(held->stepFlags & STEP_MAXQUEUED_USER);
    EXPECT_EQ(held->state(), Step::NOT_QUEUED);
    EXPECT_EQ(queued->user_rec->steps_queued, 1);

    // With room now, a second move's filing admits it.
    queued->user_rec->max_steps_queued = -1;
    newSchedd->fenced = 0;
    scheddMachine->fenced = 1;
    EXPECT_EQ(move_from(newSchedd, "jq.host.2", "jq.host", "new.test"), 1);
    EXPECT_FALSE(held->stepFlags & STEP_NOT_QUEUED_REASONS);
    EXPECT_EQ(held->state(), Step::IDLE);
    EXPECT_EQ(queued->user_rec->steps_queued, 2);
}

TEST_F(MoveSpool, EveryRefusalHasItsCodeAndChangesNothing)
{
    cmMachine* other = machine("other.test");
    other->stateFlags |= cmMachine::SCHEDD_UP;
    // A sender that is in no machine record's registry.
    cmMachine* unregistered = new cmMachine("ghost.test");
    unregistered->get_ref("test");
    struct Row {
        const char* what;
        cmMachine* sender;
        const char* job, *oldHost, *newHost;
        int oldFenced, newFenced;
        int ack;
        const char* line;
    } rows[] = {
        {"a sender naming another host", other, "jq.host.3", "jq.host", "new.test", 1, 0, 3,
         "names schedd new.test but came from other.test"},
        {"a sender without a machine record", unregistered, "jq.host.3", "jq.host", "ghost.test", 1, 0, 3,
         "Couldn't find machine object for ghost.test"},
        {"the old daemon not fenced", newSchedd, "jq.host.3", "jq.host", "new.test", 0, 0, 4,
         "Schedd jq.host is not currently fenced"},
        {"the old daemon unknown and not fenced", newSchedd, "jq.host.3", "gone.test", "new.test", 1, 0, 4,
         "Schedd gone.test is not currently fenced"},
        {"the new daemon fenced", newSchedd, "jq.host.3", "jq.host", "new.test", 1, 1, 5,
         "Schedd new.test is currently fenced"},
        {"old and new the same fenced daemon", scheddMachine, "jq.host.3", "jq.host", "jq.host", 1, 1, 5,
         "Schedd jq.host is currently fenced"},
        {"old and new the same daemon, not fenced", scheddMachine, "jq.host.3", "jq.host", "jq.host", 0, 0, 4,
         "Schedd jq.host is not currently fenced"},
        {"no such job", newSchedd, "jq.host.99", "jq.host", "new.test", 1, 0, 2, "Couldn't find job jq.host.99"},
    };
    make_job("jq.host.3", "ann", 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        scheddMachine->fenced = r.oldFenced;
        newSchedd->fenced = r.newFenced;
        EXPECT_EQ(move_from(r.sender, r.job, r.oldHost, r.newHost), r.ack);
        EXPECT_EQ(logged(r.line), 1);
        EXPECT_EQ(jobs[0]->scheddHost(), string("jq.host"));
        EXPECT_EQ(stepsOf("jq.host"), std::vector<std::string>{"jq.host.3.0"});
    }
    unregistered->rel_ref("test");
}

// The entry line is written under D_PERF, like every inbound entry line;
// the receiving line under D_FULLDEBUG.
TEST_F(MoveSpool, TheEntryLineIsTracedUnderDPerf)
{
    make_job("jq.host.5", "ann", 1);
    for (bool perf : {false, true}) {
        SCOPED_TRACE(perf ? "D_PERF" : "D_FULLDEBUG");
        log->set_flags(perf ? D_ALWAYS : D_ALWAYS | D_FULLDEBUG, perf ? unsigned(D_PERF_HI) : 0u);
        log->clear();
        EXPECT_EQ(move_from(newSchedd, "jq.host.99", "jq.host", "new.test"), 2);
        EXPECT_EQ(logged("@@@ MoveSpoolJobsCmd machine new.test\n"), perf ? 1 : 0);
        EXPECT_EQ(logged("MOVE_SPOOL: Receiving movespool from schedd on new.test.\n"), perf ? 0 : 1);
    }
}

TEST_F(MoveSpool, AnIncompleteRecordGetsNoAnswer)
{
    make_job("jq.host.4", "ann", 1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        KwStream out(new FileDesc(dup(fds[0])), XDR_ENCODE);
        string a("jq.host.4"), b("jq.host");
        EXPECT_TRUE(out.route(a) && out.route(b) && out.endofrecord(TRUE));
    }
    shutdown(fds[0], SHUT_WR);
    int status = 1;
    {
        KwStream s(new FileDesc(fds[1]), XDR_DECODE);
        MoveSpoolJobsInboundTransaction* t = new MoveSpoolJobsInboundTransaction(s, newSchedd);
        t->get_ref(nullptr);
        t->do_command();
        status = t->status;
        t->rel_ref(nullptr);
    }
    EXPECT_EQ(status, 0);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);   // closed, nothing sent
    close(fds[0]);
    EXPECT_EQ(logged("Error receiving schedd_host. "), 1);
    EXPECT_EQ(jobs[0]->scheddHost(), string("jq.host"));
}

// ---------------------------------------------------------------- the fence

// The job queue daemon's machine record as it sends it (codes 19, 23).
void send_record(cmMachine* to, int scheddState, int fenced)
{
    KwMachine rec;
    rec.name = to->name;
    rec.schedd_state = scheddState;
    rec.fenced = fenced;
    datum d = {nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        Element* const e = &rec;
        ASSERT_TRUE(enc.route(e));
    }
    {
        KwStream dec(&d, XDR_DECODE);
        EXPECT_EQ(to->scheddInfo(dec), 1);
    }
    free(d.dptr);
}

TEST_F(MoveSpool, TheFenceIsTheMachineStanzasAndTheDaemonsRecordNeverChangesIt)
{
    std::string admin = make_temp_file("vorax-fence-admin");
    {
        std::ofstream(admin) << "default: type = user\n"
                             << "f1.test: type = machine\n\tschedd_fenced = true\n"
                             << "f2.test: type = machine\n\tschedd_fenced = false\n"
                             << "f3.test: type = machine\n\tschedd_fenced = maybe\n"
                             << "f4.test: type = machine\n\tspeed = 2\n";
    }
    std::string path = make_temp_file("vorax-fence");
    { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nVORAX_ADMIN = adm\nADMIN_FILE = " << admin << "\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    struct Row {
        const char* host;
        int fenced;
    } rows[] = {{"f1.test", 1}, {"f2.test", 0}, {"f3.test", 0}, {"f4.test", 0}, {"nostanza.test", 0}};
    for (const Row& r : rows)
        EXPECT_EQ(cmMachine::configuredFence(r.host), r.fenced) << r.host;
    EXPECT_EQ(logged("schedd_fenced = maybe for machine f3.test is not true or false"), 1);

    // A record made now takes the mark at once.
    cmMachine* f1 = machine("f1.test");
    EXPECT_EQ(f1->fenced, 1);
    f1->stateFlags |= cmMachine::SCHEDD_UP;
    f1->state = 0;
    // Its records are read and dropped: a report of "down" does not mark
    // it down, nor does a report without the mark unfence it.
    send_record(f1, 7, 0);
    EXPECT_EQ(f1->fenced, 1);
    EXPECT_TRUE(f1->scheddUp());
    EXPECT_EQ(logged("SCHEDD update for \"f1.test\" discarded. Schedd has been fenced."), 1);

    // A daemon the configuration does not fence cannot fence itself.
    cmMachine* f2 = machine("f2.test");
    f2->stateFlags |= cmMachine::SCHEDD_UP;
    f2->state = 0;
    send_record(f2, 0, 1);
    EXPECT_EQ(f2->fenced, 0);

    // The configuration changes: the next reading takes the mark back.
    { std::ofstream(admin) << "default: type = user\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    f1->lockMachine("test");
    f1->applyConfiguredFence();
    f1->unlockMachine("test");
    EXPECT_EQ(f1->fenced, 0);
    EXPECT_EQ(logged("Schedd on f1.test is no longer fenced by the configuration."), 1);
    unlink(path.c_str());
    unlink(admin.c_str());
}

}  // namespace
