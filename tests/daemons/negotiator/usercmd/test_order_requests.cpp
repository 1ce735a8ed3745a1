// The favour requests of an administrator: the job ordering request (42)
// and the user ordering request (41). What the dispatch queue's order is
// after each, which steps are refused and why, what the job queue daemon
// is told, and that the administrator is the connection's user, never the
// name the request record carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/user_rec.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "request_pair.h"
#include "trans/outbound_step_trans_action.h"
#include "usercmd/order_job_command.h"
#include "usercmd/order_user_command.h"

namespace {

// A single daemon object is built on the first call and then shared by all tests in the process.
// Its queues, paths and user list therefore outlive a test, and TearDown has to take out whatever
// a test filed.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The orders given to job queue daemons: code and step.
std::vector<std::pair<int, std::string>> orders;
// SetUp installs this as cmMachine::orderSink. An order that carries no step, or is not a step
// transaction, is recorded with an empty id. Code and id are copied into the vector before the
// reference pair, because t may be gone after rel_ref.
int note_order(cmMachine&, OutboundTransAction* t)
{
    std::string id;
    if (OutboundStepTransAction* o = dynamic_cast<OutboundStepTransAction*>(t))
        id = o->step ? o->step->id().chars() : "";
    orders.push_back({t->getCommandCode(), id});
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// Collects the ids in queue order; the vector travels through the scan's void pointer because the
// callback captures nothing. It takes no lock itself: the last test calls it while already holding
// the queues lock.
std::vector<std::string> waiting_order()
{
    std::vector<std::string> ids;
    daemon_object().globalwaitpath.scan(
        [](cmStep* s, void* out, void*) { static_cast<std::vector<std::string>*>(out)->push_back(s->id().chars()); },
        &ids, nullptr);
    return ids;
}

class OrderRequests : public ::testing::Test {
protected:
    // Requests are sent as Identity::ofProcess(), so the process's own user is made administrator
    // here and they pass the check by default. A test that wants a refusal calls admin() again
    // with another name.
    void SetUp() override
    {
        daemon_object();
        admin(reqpair::process_user());
        orders.clear();
        cmMachine::orderSink = &note_order;
        log.reset(new TempLogFile("vorax-order", D_ALWAYS | D_FULLDEBUG, 0));
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("order.schedd"));
        ASSERT_NE(schedd, nullptr);
    }
    // Undoes idle_step on the shared daemon. The queue and path removals run under the queues
    // lock, and the steps go before their jobs.
    void TearDown() override
    {
        cm& d = daemon_object();
        queues_lock("test");
        for (cmStep* s : steps) {
            d.dequeue_step(s);
            d.release_queued(s);
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            // The test's own reference is dropped last, because the id used as the key just above
            // belongs to the step.
            s->rel_ref("test");
        }
        for (cmJob* j : jobs) {
            d.jobpath.dequeue(const_cast<char*>(j->id().chars()));
            j->rel_ref("test");
        }
        // The mark sits on the user record, which stays in UserList after the test. Left set, it
        // would sort that user's steps ahead in a later test.
        for (auto& u : d.UserList)
            u.second->flags &= ~UserRec::USER_ORDERED;
        queues_unlock("test");
        schedd->rel_ref("test");
        cmMachine::orderSink = nullptr;
        log.reset();
    }
    // The ASSERT leaves only this function when the load fails; the calling test carries on with
    // the failure recorded.
    static void admin(const std::string& who)
    {
        ASSERT_TRUE(reqpair::load_config("VORAX_ADMIN = " + who + "\n"));
    }
    // Returns the whole log since SetUp, so a find() also matches messages of earlier requests in
    // the same test. Where only new text counts, the caller notes the size first and cuts there.
    std::string logText() { return log->text(); }

    // A job of the owner with one Idle step of class c1, set up, indexed
    // and filed as the daemon files an arriving step.
    cmStep* idle_step(const std::string& job, const char* owner)
    {
        // The job and the step each get a "test" reference at once, which TearDown gives back. The
        // class, node, owner and Idle state are all in place before setup_step, and the step joins
        // the dispatch queue only after that and the indexing. Successive calls thus give the
        // arrival order that the tests compare against.
        cm& d = daemon_object();
        cmJob* j = new cmJob(job.c_str());
        j->get_ref("test");
        j->scheddHost(string("order.schedd"));
        Credential* c = new Credential();
        c->uname = owner;
        j->credential(*c);
        cmStep* s = new cmStep((job + ".0").c_str());
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->jobClass = "c1";
        s->stepVars(v);
        Node* n = new Node();
        n->minInstances = n->maxInstances = 1;
        n->addTask(new Task());
        s->addNode(n);
        j->addStep(s);
        s->changeState(Step::IDLE);
        EXPECT_EQ(d.setup_step(s, nullptr), 1);
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        d.jobpath.enqueue(j, const_cast<char*>(j->id().chars()));
        queues_lock("test");
        d.enqueue_step(s);
        queues_unlock("test");
        steps.push_back(s);
        jobs.push_back(j);
        return s;
    }

    // The step starts on a machine, as the negotiator's start and the
    // daemon's JobStarted move it; its counts are not charged.
    static void start(cmStep* s)
    {
        static cmMachine* exec = new cmMachine("order.exec");
        cm& d = daemon_object();
        queues_lock("test");
        // The step leaves the queues while still Idle and returns as Running, since its state
        // decides where it is filed: afterwards it is missing from waiting_order() but still on
        // its user's class list.
        d.dequeue_step(s);
        s->firstNode()->addMachine(*exec);
        s->changeState(Step::RUNNING);
        d.enqueue_step(s);
        queues_unlock("test");
    }

    // Sends a favour-job request; its answer.
    int favor_jobs(int type, const std::vector<std::string>& jobIds, const std::vector<std::string>& stepIds,
                   const char* claimedUser = "")
    {
        // The record lives on the stack. The reference taken here is not given back, so the count
        // stays above zero while the command uses the record.
        KwFavorjobParms p;
        p.get_ref(nullptr);
        p.favorType = type;
        p.userName = claimedUser;
        for (const std::string& j : jobIds)
            p.jobList.insert(string(j.c_str()));
        for (const std::string& s : stepIds)
            p.stepList.insert(string(s.c_str()));
        reqpair::Pair pair;
        pair.request(&p);
        // The identity comes from the connection side, independent of claimedUser, which travels
        // only inside the record. The request must be written to the pair before the command runs,
        // and the answer is read afterwards.
        reqpair::run<OrderJobCommand>(pair, Identity::ofProcess());
        return pair.answer();
    }
    // Takes the same path as favor_jobs, with user names in place of ids. In both, type 0 favours
    // and type 1 takes the favour back.
    int favor_users(int type, const std::vector<std::string>& users, const char* claimedUser = "")
    {
        KwFavoruserParms p;
        p.get_ref(nullptr);
        p.favorType = type;
        p.userName = claimedUser;
        for (const std::string& u : users)
            p.userList.insert(string(u.c_str()));
        reqpair::Pair pair;
        pair.request(&p);
        reqpair::run<OrderUserCommand>(pair, Identity::ofProcess());
        return pair.answer();
    }

    // Filled by idle_step; each entry stands for one "test" reference that TearDown releases.
    std::vector<cmStep*> steps;
    std::vector<cmJob*> jobs;
    std::unique_ptr<TempLogFile> log;
    cmMachine* schedd = nullptr;
};

TEST_F(OrderRequests, AFavouredLaterJobGoesFirstAndTheFavourIsTakenBack)
{
    // Both jobs have the same owner and class, so only the favour can change their order.
    cmStep* early = idle_step("order.schedd.1", "ou1");
    cmStep* late = idle_step("order.schedd.2", "ou1");
    ASSERT_EQ(waiting_order(), (std::vector<std::string>{"order.schedd.1.0", "order.schedd.2.0"}));

    EXPECT_EQ(favor_jobs(0, {"order.schedd.2"}, {}), 0) << logText();
    EXPECT_TRUE(late->stepFlags & Step::ORDERED);
    EXPECT_EQ(waiting_order(), (std::vector<std::string>{"order.schedd.2.0", "order.schedd.1.0"}));
    // The user's own order of the class follows the favour too.
    ASSERT_NE(late->uclass_rec, nullptr);
    EXPECT_EQ(late->uclass_rec->queued().front(), late);
    // The job queue daemon learns the step's new flags.
    EXPECT_EQ(orders, (std::vector<std::pair<int, std::string>>{{CMD_JobFlags, "order.schedd.2.0"}}));

    // Favouring it again changes nothing and tells nobody.
    orders.clear();
    // This time the step is named directly, not through its job.
    EXPECT_EQ(favor_jobs(0, {}, {"order.schedd.2.0"}), 0);
    EXPECT_NE(logText().find("Step order.schedd.2.0 already ordered"), std::string::npos);
    EXPECT_TRUE(orders.empty());

    // Taken back: the earlier job is first again; the one never favoured
    // is refused.
    EXPECT_EQ(favor_jobs(1, {"order.schedd.2", "order.schedd.1"}, {}), 0);
    EXPECT_FALSE(late->stepFlags & Step::ORDERED);
    EXPECT_FALSE(early->stepFlags & Step::ORDERED);
    // The refusal of one step does not change the answer: the request above still returned 0 and
    // the other step was handled.
    EXPECT_NE(logText().find("Step order.schedd.1.0 not ordered"), std::string::npos);
    EXPECT_EQ(waiting_order(), (std::vector<std::string>{"order.schedd.1.0", "order.schedd.2.0"}));
    EXPECT_EQ(orders, (std::vector<std::pair<int, std::string>>{{CMD_JobFlags, "order.schedd.2.0"}}));
}

TEST_F(OrderRequests, TheJobFilterRefusesFinishedStepsAndMarksThatDoNotFit)
{
    // Type 0 needs the mark clear and type 1 needs it set, but the state is decisive: a Completed
    // step with the mark set is refused for type 1 as completed, although its mark fits.
    struct Case {
        int state;
        bool ordered;
        unsigned int type;
        int accepted;
        const char* logged;
    } cases[] = {
        {Step::IDLE, false, 0, 1, nullptr},
        {Step::IDLE, true, 0, 0, "already ordered"},
        {Step::IDLE, false, 1, 0, "not ordered"},
        {Step::IDLE, true, 1, 1, nullptr},
        {Step::RUNNING, false, 0, 1, nullptr},
        {Step::COMPLETED, false, 0, 0, "is completed or removed"},
        {Step::COMPLETED, true, 1, 0, "is completed or removed"},
        {Step::REMOVE_PENDING, false, 0, 0, "is completed or removed"},
        {Step::NOT_RUN, false, 0, 0, "is completed or removed"},
    };
    // One step, filed in no queue, serves all rows, so each row sets both its state and its flags
    // afresh.
    cmStep s("filter.host.1.0");
    for (const Case& c : cases) {
        s.changeState(c.state);
        s.stepFlags = c.ordered ? static_cast<int>(Step::ORDERED) : 0;
        reqpair::Pair pair;
        KwStream* st = pair.serverStream(Identity::ofProcess());
        OrderJobCommand cmd(*st, nullptr);
        cmd.command_type = c.type;
        size_t before = logText().size();
        EXPECT_EQ(cmd.check_step(&s), c.accepted) << Step::stateName(c.state) << " type " << c.type;
        // The step counts as found even when it is refused; a new command per row starts the count
        // again.
        EXPECT_EQ(cmd.found, 1);
        std::string said = logText().substr(before);
        if (c.logged != nullptr)
            EXPECT_NE(said.find(std::string("Step filter.host.1.0 ") + c.logged), std::string::npos) << said;
        else
            EXPECT_EQ(said.find("filter.host.1.0"), std::string::npos) << said;
    }
}

TEST_F(OrderRequests, OnlyTheConnectionsAdministratorMayFavour)
{
    cmStep* early = idle_step("order.schedd.3", "ou1");
    cmStep* late = idle_step("order.schedd.4", "ou2");
    // The record names the administrator; the connection's user is not one.
    admin("vorax_admin_test_only");
    // The claimed name is exactly the configured administrator, and the answer is still -1, unlike
    // the 0 given to requests whose steps are merely refused.
    EXPECT_EQ(favor_jobs(0, {"order.schedd.4"}, {}, "vorax_admin_test_only"), -1);
    EXPECT_EQ(favor_users(0, {"ou2"}, "vorax_admin_test_only"), -1);
    EXPECT_NE(logText().find("Vorlane administrator must issue ORDER_JOB command"), std::string::npos);
    EXPECT_NE(logText().find("Vorlane administrator must issue ORDER_USER command"), std::string::npos);
    EXPECT_FALSE(late->stepFlags & Step::ORDERED);
    EXPECT_FALSE(daemon_object().do_get_user("ou2")->flags & UserRec::USER_ORDERED);
    EXPECT_EQ(waiting_order(), (std::vector<std::string>{early->id().chars(), late->id().chars()}));
    EXPECT_TRUE(orders.empty());

    // A connection without an authenticated identity gets no answer.
    admin(reqpair::process_user());
    // The process's user is administrator again, so the missing identity alone explains the
    // silence. The request is built by hand because favor_jobs passes the process's identity.
    KwFavorjobParms p;
    p.get_ref(nullptr);
    p.jobList.insert(string("order.schedd.4"));
    reqpair::Pair pair;
    pair.request(&p);
    reqpair::run<OrderJobCommand>(pair, Identity());
    EXPECT_TRUE(pair.nothingSent());
    EXPECT_FALSE(late->stepFlags & Step::ORDERED);
}

TEST_F(OrderRequests, AFavouredUserGoesAheadOfOthersAndKeepsItForLaterSteps)
{
    cmStep* first = idle_step("order.schedd.5", "ou3");
    cmStep* second = idle_step("order.schedd.6", "ou4");
    EXPECT_EQ(favor_users(0, {"ou4"}), 0) << logText();
    EXPECT_EQ(waiting_order(), (std::vector<std::string>{second->id().chars(), first->id().chars()}));
    // The favour is kept on the user record and not on the steps, so no job queue daemon is told.
    EXPECT_TRUE(orders.empty());
    EXPECT_NE(logText().find("Ordered user ou4"), std::string::npos);

    // Again: already ordered, nothing changes.
    EXPECT_EQ(favor_users(0, {"ou4"}), 0);
    EXPECT_NE(logText().find("User ou4 already ordered"), std::string::npos);

    // A later step of the favoured user is sorted ahead on arrival.
    cmStep* third = idle_step("order.schedd.7", "ou4");
    // Within the favoured user arrival still counts: 6 and 7 of ou4 come first, then 5 of ou3,
    // although 5 arrived before both.
    EXPECT_EQ(waiting_order(),
              (std::vector<std::string>{second->id().chars(), third->id().chars(), first->id().chars()}));

    // A name never seen gets a record with the mark; taking back the
    // favour of a user never favoured changes nothing.
    EXPECT_EQ(favor_users(0, {"ou_new"}), 0);
    EXPECT_TRUE(daemon_object().do_get_user("ou_new")->flags & UserRec::USER_ORDERED);
    EXPECT_EQ(favor_users(1, {"ou3"}), 0);
    EXPECT_NE(logText().find("User ou3 not ordered"), std::string::npos);

    EXPECT_EQ(favor_users(1, {"ou4"}), 0);
    // Without the mark the plain arrival order 5, 6, 7 returns.
    EXPECT_EQ(waiting_order(),
              (std::vector<std::string>{first->id().chars(), second->id().chars(), third->id().chars()}));

    // A type other than 0 and 1 or an empty list: answered, nothing done.
    EXPECT_EQ(favor_users(2, {"ou3"}), 0);
    EXPECT_NE(logText().find("Unknown order user command flag"), std::string::npos);
    EXPECT_EQ(favor_users(0, {}), 0);
    EXPECT_NE(logText().find("No users in the userlist"), std::string::npos);
    EXPECT_FALSE(daemon_object().do_get_user("ou3")->flags & UserRec::USER_ORDERED);
}

TEST_F(OrderRequests, AUsersRunningStepWithoutChargedCountsOnlyChangesItsClassList)
{
    cmStep* running = idle_step("order.schedd.8", "ou5");
    cmStep* idle = idle_step("order.schedd.9", "ou5");
    start(running);
    ASSERT_EQ(running->realResourcesCharged, 0);
    cm& d = daemon_object();
    UserRec* u = d.do_get_user("ou5");
    reqpair::Pair pair;
    KwStream* st = pair.serverStream(Identity::ofProcess());
    OrderUserCommand cmd(*st, nullptr);
    Vector<cmStep*> collected(0, 5);
    queues_lock("test");
    d.scan_steps(&collected, u, &cmd);
    queues_unlock("test");
    ASSERT_EQ(collected.size(), 2);
    // Filing the steps may already have asked for a cycle, so the flag is cleared to see only what
    // the calls below do.
    d.negotiationRequested = 0;
    // Nothing to move: nothing asks for a cycle.
    Vector<cmStep*> none(0, 5);
    EXPECT_EQ(cmd.order_user_dequeue(&none), 0);
    EXPECT_EQ(cmd.order_user_enqueue(&none), 0);
    EXPECT_EQ(d.negotiationRequested.load(), 0);

    size_t before = logText().size();
    queues_lock("test");
    // The mark is part of the sort order, so the steps come off the queues first, then the flag
    // changes, then they are filed again. Changing it while they are queued would leave them in
    // places that no longer match the order.
    cmd.order_user_dequeue(&collected);
    // Off the sorted queues while the mark changes.
    EXPECT_EQ(waiting_order(), std::vector<std::string>{});
    EXPECT_TRUE(running->uclass_rec->queued().empty());
    u->flags |= UserRec::USER_ORDERED;
    cmd.order_user_enqueue(&collected);
    queues_unlock("test");
    std::string said = logText().substr(before);
    // The running step must not pass through dequeue_step or enqueue_step; only its place on the
    // class list is taken and given back. The idle step takes the full way.
    EXPECT_EQ(said.find("dequeue_step order.schedd.8.0."), std::string::npos) << said;
    EXPECT_EQ(said.find("enqueue_step order.schedd.8.0."), std::string::npos) << said;
    EXPECT_NE(said.find("dequeue_step order.schedd.9.0."), std::string::npos) << said;
    EXPECT_EQ(waiting_order(), std::vector<std::string>{idle->id().chars()});
    EXPECT_EQ(running->uclass_rec->queued().size(), 2u);
    // The idle step was moved, which asks for a cycle, whereas the empty lists above left the flag
    // at 0.
    EXPECT_EQ(d.negotiationRequested.load(), 1);
    EXPECT_EQ(running->state(), Step::RUNNING);
}

}  // namespace
