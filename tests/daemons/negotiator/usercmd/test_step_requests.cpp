// The negotiator's remove, hold, priority and machine cleaning requests,
// each run by its handler over a connection authenticated as a user: who
// may act on which step (decided on the connection's identity, never on
// the names the record carries), the answer the requester gets, the
// states and holds the steps end in, and the orders their job queue
// daemon is given. A request of another cluster that a job queue daemon of
// this cluster relays is its mapped user's, never the relaying daemon's.
#include "usercmd_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "model/class_rec.h"
#include "model/user_rec.h"
#include "request_pair.h"
#include "records/job/remote_cmd_parms.h"

#include "preempt/job_start_preempt_collection.h"
#include "scheduler/hard.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/scale_across_step_data.h"
#include "records/job/step_vars.h"
#include "usercmd/clean_mach_command.h"
#include "usercmd/hold_command.h"
#include "usercmd/prio_command.h"
#include "usercmd/remove_command.h"

namespace {

using namespace usercmd_fixture;

KwCancelParms* cancel_of(std::initializer_list<const char*> steps, std::initializer_list<const char*> jobs = {},
                         std::initializer_list<const char*> users = {}, std::initializer_list<const char*> hosts = {})
{
    KwCancelParms* p = new KwCancelParms();
    p->get_ref("test");
    for (const char* s : steps) p->stepList.insert(string(s));
    for (const char* j : jobs) p->jobList.insert(string(j));
    for (const char* u : users) p->userList.insert(string(u));
    for (const char* h : hosts) p->hostList.insert(string(h));
    return p;
}

KwHoldParms* hold_of(int type, std::initializer_list<const char*> steps, int origin = 0, const char* claimed = "")
{
    KwHoldParms* p = new KwHoldParms();
    p->get_ref("test");
    p->holdType = type;
    p->commandType = origin;
    p->userName = claimed;
    for (const char* s : steps) p->lists[0].insert(string(s));
    return p;
}

KwPrioParms* prio_of(int type, int value, std::initializer_list<const char*> steps)
{
    KwPrioParms* p = new KwPrioParms();
    p->get_ref("test");
    p->prioType = type;
    p->value = value;
    for (const char* s : steps) p->stepList.insert(string(s));
    return p;
}

template <class T>
Answer run(CmdParms* p, const Identity& who)
{
    Answer a = run_request<T>(p, who);
    p->rel_ref("test");
    return a;
}

// ---------------------------------------------------------------- remove

// Who may remove: the owner and an administrator; another user is told
// -1 and nothing changes; the last step examined decides the answer.
TEST_F(UserRequests, RemoveIsTheOwnersOrAnAdministratorsAndTheLastStepExaminedDecides)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "bob", 1);
    make_job("jq.host.3", "ann", 1);
    make_job("jq.host.4", "bob", 1);
    struct Row {
        const char* what;
        const char* who;
        std::vector<const char*> ids;
        int answer;
        std::vector<const char*> removed;
        const char* refusal;
    } rows[] = {
        {"another user's step", "bob", {"jq.host.1.0"}, -1, {}, "User bob cannot remove step jq.host.1.0\n"},
        {"a user claiming the administrator's name is still that user", "bob", {"jq.host.3.0"}, -1, {},
         "User bob cannot remove step jq.host.3.0\n"},
        {"own step, then another user's: -1, nothing removed", "ann", {"jq.host.3.0", "jq.host.2.0"}, -1, {},
         "User ann cannot remove step jq.host.2.0\n"},
        {"another user's step, then an own one: the own one goes", "ann", {"jq.host.2.0", "jq.host.1.0"}, 0,
         {"jq.host.1.0"}, "User ann cannot remove step jq.host.2.0\n"},
        {"the administrator removes anyone's", "adm", {"jq.host.4.0"}, 0, {"jq.host.4.0"}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        orders().clear();
        log->clear();
        KwCancelParms* p = new KwCancelParms();
        p->get_ref("test");
        p->userName = "adm";   // never read for a right
        for (const char* id : r.ids) p->stepList.insert(string(id));
        Answer a = run<RemoveCommand>(p, user(r.who));
        ASSERT_TRUE(a.value.has_value());
        EXPECT_EQ(*a.value, r.answer);
        for (const char* id : r.ids) {
            bool removed = std::find_if(r.removed.begin(), r.removed.end(),
                                        [&](const char* x) { return std::string(x) == id; }) != r.removed.end();
            EXPECT_EQ(step(id)->state() == Step::REMOVE_PENDING, removed) << id;
            EXPECT_EQ(codes_for(id), removed ? std::vector<int>{CMD_JobTerminate} : std::vector<int>{}) << id;
        }
        if (r.refusal != nullptr) {
            EXPECT_GE(logged(r.refusal), 1);
        }
        EXPECT_EQ(logged("does not exist"), 0);
    }
    EXPECT_EQ(step("jq.host.3.0")->state(), Step::IDLE);
    EXPECT_EQ(step("jq.host.2.0")->state(), Step::IDLE);
}

// The selection of a remove: by users (a host list narrows it, job and
// step lists are ignored), by whole jobs, by hosts; finished steps are
// left alone.
TEST_F(UserRequests, RemoveSelectsByUsersJobsAndHosts)
{
    machine("jq2.host")->stateFlags |= cmMachine::SCHEDD_UP;
    make_job("jq.host.1", "ann", 2);
    make_job("jq2.host.1", "ann", 1, Step::IDLE, "jq2.host");
    make_job("jq.host.2", "bob", 1);
    make_job("jq.host.3", "ann", 1, Step::COMPLETED);

    // ann's steps held on jq2.host only; the step list is ignored.
    KwCancelParms* p = cancel_of({"jq.host.1.0"}, {}, {"ann"}, {"jq2.host"});
    Answer a = run<RemoveCommand>(p, user("ann"));
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(step("jq2.host.1.0")->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(step("jq.host.1.0")->state(), Step::IDLE);

    // A whole job: both its steps.
    a = run<RemoveCommand>(cancel_of({}, {"jq.host.1"}), user("ann"));
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(step("jq.host.1.0")->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(step("jq.host.1.1")->state(), Step::REMOVE_PENDING);

    // By host, as the administrator: every live step held there; the
    // completed one is left alone (the inactive queue may have ended it
    // meanwhile, which takes it off the host's steps).
    a = run<RemoveCommand>(cancel_of({}, {}, {}, {"jq.host"}), user("adm"));
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(step("jq.host.2.0")->state(), Step::REMOVE_PENDING);
    EXPECT_NE(step("jq.host.3.0")->state(), Step::REMOVE_PENDING);
    EXPECT_TRUE(codes_for("jq.host.3.0").empty());
    if (step("jq.host.3.0")->state() == Step::COMPLETED) {
        EXPECT_EQ(logged("Step jq.host.3.0 is completed or removed"), 1);
    }

    // Nothing named: no answer.
    a = run<RemoveCommand>(cancel_of({}), user("ann"));
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(logged("Unknown remove command type."), 1);
}

// Under the external scheduler a remove whose first step is an idle
// interactive one declares that step Not Run, tells its job queue daemon
// so and leaves the other steps of the request alone; any other first
// step, or the backfill scheduler, removes every step as usual.
TEST_F(UserRequests, UnderTheExternalSchedulerAnIdleInteractiveStepIsNotRunInsteadOfRemoved)
{
    cm& d = daemon_object();
    struct Row {
        const char* what;
        int api;
        bool interactive;
        int firstState;
        int firstAfter;            // the first step's state afterwards
        int secondAfter;           // the second, idle batch step's
        std::vector<int> orders;   // the orders the job queue daemon gets
    } rows[] = {
        {"API, idle interactive first: Not Run, the rest left", 1, true, Step::IDLE, Step::NOT_RUN, Step::IDLE,
         {CMD_JobNotRun}},
        {"backfill: removed", 0, true, Step::IDLE, Step::REMOVE_PENDING, Step::REMOVE_PENDING,
         {CMD_JobTerminate, CMD_JobTerminate}},
        {"API, idle batch first: removed", 1, false, Step::IDLE, Step::REMOVE_PENDING, Step::REMOVE_PENDING,
         {CMD_JobTerminate, CMD_JobTerminate}},
        {"API, running interactive first: removed", 1, true, Step::RUNNING, Step::REMOVE_PENDING,
         Step::REMOVE_PENDING, {CMD_JobTerminate, CMD_JobTerminate}},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string first = "jq.host." + std::to_string(10 + 2 * n);
        const std::string second = "jq.host." + std::to_string(11 + 2 * n);
        n++;
        make_job(first.c_str(), "ann", 1, r.firstState)->jobType = r.interactive ? Job::INTERACTIVE : Job::BATCH;
        make_job(second.c_str(), "ann", 1);
        orders().clear();
        log->clear();
        d.apiScheduler = r.api;
        Answer a = run<RemoveCommand>(cancel_of({(first + ".0").c_str(), (second + ".0").c_str()}), user("ann"));
        d.apiScheduler = 0;
        EXPECT_EQ(a.value, 0);
        EXPECT_EQ(step(first + ".0")->state(), r.firstAfter);
        EXPECT_EQ(step(second + ".0")->state(), r.secondAfter);
        std::vector<int> sent;
        for (const Order& o : orders()) {
            EXPECT_EQ(o.to, "jq.host");
            sent.push_back(o.code);
        }
        EXPECT_EQ(sent, r.orders);
        const std::string notice = "Sent JobNotRunCommand to Schedd on jq.host for immediate step " + first +
                                   ".0 that was not scheduled by the external scheduler.\n";
        string messages;
        step(first + ".0")->getMessages(messages);
        const bool notRun = r.firstAfter == Step::NOT_RUN;
        EXPECT_EQ(logged(notice), notRun ? 1 : 0);
        EXPECT_EQ(logged("Got Remove command from external Scheduler.\n"), notRun ? 1 : 0);
        EXPECT_EQ(std::string(messages.chars()).find("The job step was canceled by the external scheduler at: ") !=
                      std::string::npos,
                  notRun)
            << messages.chars();
    }
}

// Each request's "@@@" entry line is written under D_PERF, the flag of
// every inbound transaction's entry line, and not under D_FULLDEBUG, which
// keeps its "Got ... command" line.
TEST_F(UserRequests, TheEntryLineOfEachRequestIsTracedUnderDPerf)
{
    make_job("jq.host.1", "ann", 1);
    struct Row {
        const char* entry;
        const char* got;
        std::function<Answer()> run;
    } rows[] = {
        {"@@@ Remove\n", "Got Remove command.\n",
         [] { return run<RemoveCommand>(cancel_of({"jq.host.9.0"}), user("ann")); }},
        {"@@@ Hold\n", "Got Hold command\n",
         [] { return run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.9.0"}), user("ann")); }},
        {"@@@ Prio\n", "Got Prio command\n",
         [] { return run<PrioCommand>(prio_of(KwPrioParms::PRIO_SET, 5, {"jq.host.9.0"}), user("ann")); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.entry);
        for (bool perf : {false, true}) {
            log->set_flags(perf ? D_ALWAYS : D_ALWAYS | D_FULLDEBUG, perf ? unsigned(D_PERF_HI) : 0u);
            log->clear();
            r.run();
            EXPECT_EQ(logged(r.entry), perf ? 1 : 0);
            EXPECT_EQ(logged(r.got), perf ? 0 : 1);
        }
    }
}

// Without an authenticated identity nothing is done and nothing answered.
TEST_F(UserRequests, ARequestWithoutAnIdentityIsRefused)
{
    make_job("jq.host.1", "ann", 1);
    Answer a = run<RemoveCommand>(cancel_of({"jq.host.1.0"}), Identity());
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(step("jq.host.1.0")->state(), Step::IDLE);
}

// ---------------------------------------------------------------- hold

// A user hold of an idle step files it held; its release admits it again
// with the held seconds added up; a running step keeps running.
TEST_F(UserRequests, UserHoldAndReleaseOfIdleAndRunningSteps)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "ann", 1, Step::RUNNING);
    cmStep* idle = step("jq.host.1.0");
    cmStep* busy = step("jq.host.2.0");

    Answer a = run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0", "jq.host.2.0"}), user("ann"));
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(idle->state(), Step::HOLD);
    EXPECT_TRUE(idle->isUserHold());
    EXPECT_EQ(idle->userHoldStart, static_cast<int>(clock_now()));
    EXPECT_EQ(busy->state(), Step::RUNNING);
    EXPECT_TRUE(busy->isUserHold());
    EXPECT_GE(logged("Step jq.host.2.0 will be held when next idle"), 1);
    EXPECT_EQ(codes_for("jq.host.1.0"), std::vector<int>{CMD_JobFlags});
    EXPECT_EQ(codes_for("jq.host.2.0"), std::vector<int>{CMD_JobFlags});

    // Held again: refused.
    run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(logged("Step jq.host.1.0 already on user hold"), 1);

    // Two holds of 30 and 20 seconds add up.
    clock_now() += 30;
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(idle->state(), Step::IDLE);
    EXPECT_TRUE(idle->onIdlePath);
    EXPECT_EQ(idle->userHoldStart, 0);
    EXPECT_EQ(idle->userHoldTime, 30);
    run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
    clock_now() += 20;
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(idle->userHoldTime, 50);
    EXPECT_EQ(idle->state(), Step::IDLE);

    // Not held any more.
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(logged("Step jq.host.1.0 not on hold"), 1);
}

// A user's release computes the step's system priority again (here from
// the seconds it was held); an administrator's release of a system hold
// leaves it as it was.
TEST_F(UserRequests, AUserReleaseComputesTheSystemPriorityAgain)
{
    load_configuration_with("SYSPRIO = UserHoldTime\n");
    struct Restore {
        ~Restore() { load_configuration_with(""); }
    } restore;
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    EXPECT_EQ(s->sysprio, 0);
    run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
    clock_now() += 30;
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->sysprio, 30);
    EXPECT_EQ(s->q_sysprio, 30);
    EXPECT_EQ(logged("Changed sysprio of step jq.host.1.0 to 30\n"), 1);

    run<HoldCommand>(hold_of(HoldCommand::HOLD_SYSTEM, {"jq.host.1.0"}), user("adm"));
    s->userHoldTime = 50;   // what a recomputation would now give
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("adm"));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->sysprio, 30);
    EXPECT_EQ(logged("Changed sysprio of step"), 1);
}

// A released idle step is admitted again as a new arrival would be: with
// its user's one queued step taken meanwhile it waits Not Queued; once
// that one has gone it is queued again.
TEST_F(UserRequests, AReleasedStepPassesTheQueuedLimitsAgain)
{
    cm& d = daemon_object();
    UserRec* ann = d.do_get_user("ann");
    const int saved = ann->max_steps_queued;
    ann->max_steps_queued = 1;
    make_job("jq.host.1", "ann", 1);
    cmStep* first = step("jq.host.1.0");
    run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
    make_job("jq.host.2", "ann", 1);
    cmStep* second = step("jq.host.2.0");
    ASSERT_EQ(second->state(), Step::IDLE);
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(first->state(), Step::NOT_QUEUED);
    EXPECT_TRUE(first->stepFlags & STEP_MAXQUEUED_USER);
    EXPECT_EQ(ann->steps_queued, 1);
    run<RemoveCommand>(cancel_of({"jq.host.2.0"}), user("ann"));
    EXPECT_EQ(first->state(), Step::IDLE);
    EXPECT_FALSE(first->stepFlags & STEP_NOT_QUEUED_REASONS);
    ann->max_steps_queued = saved;
}

// s registered as a start waiting for victim to go.
void wait_to_start(JobStartPreemptCollection* c, cmStep* s, cmStep* victim)
{
    std::vector<cmStep*> direct = {victim}, indirect;
    queues_lock("test");
    c->lock.p();
    c->addStartingCMStep(s, direct, indirect);
    c->lock.v();
    queues_unlock("test");
}

// A start waiting for its victims to go leaves the job-start collection
// when it is held: released, it is placed by the scheduler again rather
// than sent out on the plan it had before the hold. Its victim's order
// stands.
TEST_F(UserRequests, AHeldStartLeavesTheJobStartCollection)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "bob", 1, Step::RUNNING);
    cmStep* s = step("jq.host.1.0");
    cmStep* victim = step("jq.host.2.0");
    BackfillInForce backfill(daemon_object());
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    wait_to_start(c, s, victim);
    ASSERT_NE(c->findStartingStep(s), c->startingList.end());
    ASSERT_EQ(victim->state(), Step::PREEMPT_PENDING);

    run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
    EXPECT_TRUE(s->isUserHold());
    EXPECT_EQ(c->findStartingStep(s), c->startingList.end());
    EXPECT_EQ(s->waitingToStart, 0);
    EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->waitingToStart, 0);

    forget_victim(c, victim);
}

// A user's or an administrator's hold of a scale-across step gives back
// what the main cluster's placement set aside for it on each cluster, as an
// ended step does; a release keeps what the step holds.
TEST_F(UserRequests, AHoldOfAScaleAcrossStepGivesBackItsShareOnEachCluster)
{
    struct Row {
        int type;
        const char* who;
        bool givesBack;
    } rows[] = {
        {HoldCommand::HOLD_USER, "ann", true},
        {HoldCommand::HOLD_SYSTEM, "adm", true},
        {HoldCommand::HOLD_RELEASE, "ann", false},
    };
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    KwMCluster* a = new KwMCluster();
    a->name = "A";
    a->get_ref("test");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        s->getScaleAcross()._cluster_resources.entryFor(a);
        s->getScaleAcross()._distribution_states.state(a, ScaleAcross::RECEIVED);
        LogCapture log(0, D_MUSTER_HI);
        run<HoldCommand>(hold_of(r.type, {"jq.host.1.0"}), user(r.who));
        EXPECT_EQ(s->getScaleAcross()._cluster_resources._cluster_allocations.count == 0, r.givesBack);
        // A held step's copies go: the next distribution sends it again.
        EXPECT_EQ(s->getScaleAcross()._distribution_states.stateOf(a),
                  r.givesBack ? ScaleAcross::NOT_SENT : ScaleAcross::RECEIVED);
        EXPECT_EQ(log.count("SA: release resources for step jq.host.1.0, KW_HOLD_USER"), r.givesBack ? 1 : 0);
    }
    s->getScaleAcross()._cluster_resources.clear();
    s->getScaleAcross()._distribution_states.clear();
    a->rel_ref("test");
}

// Under the backfill scheduler a hold of a scale-across step lets the
// job-start collection go of it as if it had ended, whether or not a start
// of it waits there (its top dog goes too), before the step is filed
// again; a release asks nothing of the collection.
TEST_F(UserRequests, AHeldScaleAcrossStepLeavesTheJobStartCollection)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "bob", 1, Step::RUNNING);
    cmStep* s = step("jq.host.1.0");
    cmStep* victim = step("jq.host.2.0");
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    BackfillInForce backfill(daemon_object());
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    const char* const handled = "BF PR: terminateSuccessEventHandler(jq.host.1.0)";
    {
        // Nothing of it in the collection: the collection is still told.
        LogCapture log(D_NEGOTIATE);
        run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
        EXPECT_TRUE(s->isUserHold());
        EXPECT_EQ(log.count(handled), 1);
    }
    {
        LogCapture log(D_NEGOTIATE);
        run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
        EXPECT_FALSE(s->isUserHold());
        EXPECT_EQ(log.count(handled), 0);
    }
    wait_to_start(c, s, victim);
    ASSERT_NE(c->findStartingStep(s), c->startingList.end());
    {
        LogCapture log(D_NEGOTIATE);
        run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
        EXPECT_EQ(log.count(handled), 1);
    }
    EXPECT_TRUE(s->isUserHold());
    EXPECT_EQ(c->findStartingStep(s), c->startingList.end());
    EXPECT_EQ(s->waitingToStart, 0);
    EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);

    forget_victim(c, victim);
}

// A system hold is the administrator's, and so is its release; a step on
// both holds needs both releases.
TEST_F(UserRequests, SystemHoldAndItsReleaseAreTheAdministrators)
{
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");

    // A user's system hold: no answer, nothing changes, whatever name the
    // record carries.
    Answer a = run<HoldCommand>(hold_of(HoldCommand::HOLD_SYSTEM, {"jq.host.1.0"}, 0, "adm"), user("ann"));
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(logged("User ann cannot place steps in system hold"), 1);
    EXPECT_EQ(s->state(), Step::IDLE);

    a = run<HoldCommand>(hold_of(HoldCommand::HOLD_SYSTEM, {"jq.host.1.0"}), user("adm"));
    EXPECT_EQ(a.value, 0);
    EXPECT_TRUE(s->isSystemHold());
    EXPECT_EQ(s->state(), Step::HOLD);
    run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann"));
    EXPECT_TRUE(s->isUserHold());

    struct Release {
        const char* who;
        bool system, userHold;
        int state;
    } releases[] = {
        {"adm", false, true, Step::HOLD},   // the system hold goes, the user hold stays
        {"ann", false, false, Step::IDLE},  // the owner's release frees it
    };
    for (const Release& r : releases) {
        SCOPED_TRACE(r.who);
        run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user(r.who));
        EXPECT_EQ(s->isSystemHold() != 0, r.system);
        EXPECT_EQ(s->isUserHold() != 0, r.userHold);
        EXPECT_EQ(s->state(), r.state);
    }

    // On system hold only, the owner cannot release it.
    run<HoldCommand>(hold_of(HoldCommand::HOLD_SYSTEM, {"jq.host.1.0"}), user("adm"));
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann"));
    EXPECT_EQ(logged("User ann cannot release step jq.host.1.0 from system hold"), 1);
    EXPECT_TRUE(s->isSystemHold());
    EXPECT_EQ(s->state(), Step::HOLD);
}

// The origin a record names is trusted only from the step's job queue
// daemon: a user's record with command type 2 (the daemon's own), naming
// the administrator, still needs the user's right.
TEST_F(UserRequests, AHoldClaimingTheJobQueueDaemonsOriginIsAUsersRequest)
{
    make_job("jq.host.1", "bob", 1);
    cmStep* s = step("jq.host.1.0");
    Answer a = run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}, 2, "adm"), user("ann"));
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(logged("User ann cannot hold or release step jq.host.1.0"), 1);
    EXPECT_EQ(logged("names a job queue daemon as its origin, but its connection is not one"), 1);
    EXPECT_FALSE(s->isUserHold());
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(codes_for("jq.host.1.0").empty());

    // The being-moved release (type 3) does nothing for a user.
    s->flags(s->flags() | Step::MOVEJOB_HOLD);
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE_MOVED, {"jq.host.1.0"}, 2), user("bob"));
    EXPECT_TRUE(s->flags() & Step::MOVEJOB_HOLD);
    // An administrator's passes the check, changes no bit, and the step is
    // still filed again with its flags sent.
    orders().clear();
    run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE_MOVED, {"jq.host.1.0"}), user("adm"));
    EXPECT_TRUE(s->flags() & Step::MOVEJOB_HOLD);
    EXPECT_EQ(codes_for("jq.host.1.0"), std::vector<int>{CMD_JobFlags});
    s->flags(s->flags() & ~Step::MOVEJOB_HOLD);
}

// A hold type the request does not know, and a record that does not
// decode, get no answer and change nothing.
TEST_F(UserRequests, AnUnknownHoldTypeOrAnUndecodableRecordGetsNoAnswer)
{
    make_job("jq.host.1", "ann", 1);
    Answer a = run<HoldCommand>(hold_of(7, {"jq.host.1.0"}), user("ann"));
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(logged("Unknown hold command type"), 1);

    std::string garbage("\x80\x00\x00\x08\x00\x00\x00\x11\xff\xff\xff\xff", 12);
    a = run_request<HoldCommand>(nullptr, user("ann"), &garbage);
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(step("jq.host.1.0")->isUserHold());
    EXPECT_TRUE(orders().empty());
}

// ---------------------------------------------------------------- priority

TEST_F(UserRequests, PriorityIsSetOrAdjustedWithinItsRange)
{
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    struct Row {
        int start, type, value, expect;
    } rows[] = {
        {90, KwPrioParms::PRIO_ADJUST, 20, 100},
        {40, KwPrioParms::PRIO_ADJUST, -150, 0},
        {40, KwPrioParms::PRIO_SET, 250, 100},
        {40, KwPrioParms::PRIO_SET, 50, 50},
        {50, KwPrioParms::PRIO_SET, 50, 50},   // unchanged, still filed again and reported
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.start) + " " + std::to_string(r.type) + " " + std::to_string(r.value));
        orders().clear();
        s->prio = r.start;
        Answer a = run<PrioCommand>(prio_of(r.type, r.value, {"jq.host.1.0"}), user("ann"));
        EXPECT_EQ(a.value, 0);
        EXPECT_EQ(s->prio, r.expect);
        EXPECT_EQ(codes_for("jq.host.1.0"), std::vector<int>{CMD_JobPrio});
        EXPECT_TRUE(s->onIdlePath);
    }
    // A type of 2: no answer.
    Answer a = run<PrioCommand>(prio_of(2, 5, {"jq.host.1.0"}), user("ann"));
    EXPECT_FALSE(a.value.has_value());

    // A queued idle step missing from its user class queue is a broken
    // model: the change stops the daemon rather than filing it twice.
    ASSERT_NE(s->cmFlags & cmStep::QUEUED_STEP, 0u);
    ASSERT_TRUE(s->uclass_rec->removeQueued(s));
    EXPECT_EXIT(run<PrioCommand>(prio_of(KwPrioParms::PRIO_SET, 60, {"jq.host.1.0"}), user("ann")),
                ::testing::ExitedWithCode(1), "Step jq.host.1.0 not in user class queue\\.");
    s->uclass_rec->addQueued(s);
}

// The answer follows the last step examined: an own finished step, then
// another user's, is -1 and nothing changes; another user's, then an own
// one, is 0 and the own one changes.
TEST_F(UserRequests, PriorityAnswerFollowsTheLastStepExamined)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "bob", 1);
    make_job("jq.host.3", "ann", 1, Step::COMPLETED);
    step("jq.host.1.0")->prio = 50;
    step("jq.host.2.0")->prio = 50;
    Answer a = run<PrioCommand>(prio_of(KwPrioParms::PRIO_SET, 70, {"jq.host.3.0", "jq.host.2.0"}), user("ann"));
    EXPECT_EQ(a.value, -1);
    EXPECT_EQ(step("jq.host.2.0")->prio, 50);
    a = run<PrioCommand>(prio_of(KwPrioParms::PRIO_SET, 70, {"jq.host.2.0", "jq.host.1.0"}), user("ann"));
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(step("jq.host.1.0")->prio, 70);
    EXPECT_EQ(step("jq.host.2.0")->prio, 50);
    EXPECT_EQ(logged("User ann cannot change priority of step jq.host.2.0"), 2);
}

// ---------------------------------------------------------------- machine cleaning

TEST_F(UserRequests, CleanMachIsForAdministratorsAndSendsOneNoticePerStep)
{
    cmMachine* m1 = machine("m1.host");
    cmMachine* m2 = machine("m2.host");
    for (cmMachine* m : {m1, m2}) {
        m->stateFlags |= cmMachine::STARTD_UP | cmMachine::CONNECTED;
        m->timeStamp = static_cast<int>(clock_now());
    }
    // One step on both machines (two nodes).
    cmJob* j = make_job("jq.host.1", "ann", 1, Step::RUNNING, "jq.host", m1);
    cmStep* s = step("jq.host.1.0");
    Node* second = new Node();
    second->minInstances = second->maxInstances = 1;
    Task* t = new Task();
    t->numTasks = 1;
    second->addTask(t);
    s->addNode(second);
    second->addMachine(*m2)->count = 1;
    (void)j;

    KwCancelParms* p = cancel_of({}, {}, {}, {"m1.host", "m2.host"});
    Answer a = run<CleanMachCommand>(p, user("ann"));
    EXPECT_EQ(a.value, -1);
    EXPECT_TRUE(m1->startdUp());
    EXPECT_TRUE(orders().empty());

    a = run<CleanMachCommand>(cancel_of({}, {}, {}, {"m1.host", "nowhere.host", "m2.host"}), user("adm"));
    EXPECT_EQ(a.value, 0);
    EXPECT_FALSE(m1->startdUp());
    EXPECT_FALSE(m2->startdUp());
    EXPECT_EQ(logged("Machine nowhere.host not found"), 1);
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_EQ(orders()[0].to, "jq.host");
    EXPECT_EQ(orders()[0].code, CMD_MachineFailure);
    EXPECT_EQ(orders()[0].names, "m1.host,m2.host");

    // Root may too; with the job queue daemon down the notice is kept.
    for (cmMachine* m : {m1, m2})
        m->stateFlags |= cmMachine::STARTD_UP | cmMachine::CONNECTED;
    scheddMachine->stateFlags &= ~cmMachine::SCHEDD_UP;
    orders().clear();
    a = run<CleanMachCommand>(cancel_of({}, {}, {}, {"m1.host"}), user("root", 0));
    EXPECT_EQ(a.value, 0);
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(daemon_object().machineDownNotices.size(), 1);
}

// ---------------------------------------------------------------- relayed

// The relaying job queue daemon connects as root of this machine, which
// would make it an administrator; a record with remote parameters on such
// a connection is served as the (mapped) user it names, with that user's
// rights only, and one naming root is nobody's.
TEST_F(UserRequests, ARelayedRequestOfAnotherClusterIsItsMappedUsers)
{
    make_job("jq.host.1", "ann", 1);
    make_job("jq.host.2", "bob", 1);
    make_job("jq.host.3", "ann", 1);
    const Identity daemon = user("root", 0);
    auto relayed = [](CmdParms* p, const char* as, int uid) {
        RemoteCmdParms* r = new RemoteCmdParms();
        r->origCluster = "east";
        r->remoteCluster = "west";
        p->remote(r);
        p->userName = as;
        p->userId = uid;
        return p;
    };
    // bob may remove his own step, not ann's.
    Answer a = run<RemoveCommand>(relayed(cancel_of({"jq.host.1.0"}), "bob", 1234), daemon);
    EXPECT_EQ(a.value, -1);
    EXPECT_EQ(step("jq.host.1.0")->state(), Step::IDLE);
    a = run<RemoveCommand>(relayed(cancel_of({"jq.host.2.0"}), "bob", 1234), daemon);
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(step("jq.host.2.0")->state(), Step::REMOVE_PENDING);
    // A system hold is an administrator's or the job queue daemon's own:
    // refused to bob, though the record claims the daemon's origin on the
    // daemon's connection.
    a = run<HoldCommand>(relayed(hold_of(HoldCommand::HOLD_SYSTEM, {"jq.host.3.0"}, 2), "bob", 1234), daemon);
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(logged("names a job queue daemon as its origin, but its connection is not one"), 1);
    EXPECT_EQ(logged("User bob cannot place steps in system hold"), 1);
    EXPECT_FALSE(step("jq.host.3.0")->isSystemHold());
    // Root of another cluster is nobody here.
    a = run<RemoveCommand>(relayed(cancel_of({"jq.host.3.0"}), "root", 0), daemon);
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(logged("names no user of this cluster"), 1);
    EXPECT_EQ(step("jq.host.3.0")->state(), Step::IDLE);
    // A mapped administrator has an administrator's rights.
    a = run<HoldCommand>(relayed(hold_of(HoldCommand::HOLD_SYSTEM, {"jq.host.3.0"}), "adm", 1235), daemon);
    EXPECT_EQ(a.value, 0);
    EXPECT_TRUE(step("jq.host.3.0")->isSystemHold());
}

}  // namespace

namespace {

using namespace usercmd_fixture;

// A remove or hold of a distributed scale-across copy on the local cluster
// A is repeated at the main cluster M by the command program of
// RELEASEDIR, which gets "-X", "M" and the step as its words; the copy
// itself is left alone, and the queues are free while the program runs.
TEST_F(UserRequests, ACancelOrHoldOfADistributedCopyIsForwardedOutsideTheQueuesLock)
{
    std::string rel = make_temp_dir("vorax-sa-release");
    mkdir((rel + "/bin").c_str(), 0755);
    // kwcancel records its words, then waits (bounded) for the go file;
    // without it, it fails.
    write_whole(rel + "/bin/kwcancel",
                "#!/bin/sh\nd=${0%/bin/*}\nprintf '%s\\n' \"$@\" > \"$d/cancel.tmp\"\nmv \"$d/cancel.tmp\" \"$d/cancel\"\n"
                "i=0\nwhile [ ! -e \"$d/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                "[ -e \"$d/go\" ]\n",
                0755);
    write_whole(rel + "/bin/kwhold", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/bin/*}/hold\"\n", 0755);
    ASSERT_TRUE(reqpair::load_config("SCHEDULER_TYPE = BACKFILL\nVORAX_ADMIN = adm\nSCALE_ACROSS_ENABLED = true\n"
                                     "SCALE_ACROSS_TIMEOUT = 30\nRELEASEDIR = " + rel + "\n",
                                     "A: type = cluster\n    local = true\n    allow_scale_across_jobs = true\n"
                                     "    central_manager_host = a-cm\n"
                                     "M: type = cluster\n    main_scale_across_cluster = true\n"
                                     "    central_manager_host = m-cm\n"));
    make_job("jq.host.1", "ann", 1);
    cmStep* s = step("jq.host.1.0");
    s->stepVars()->flags |= STEPVARS_SCALE_ACROSS_MAPPED;
    LogCapture log(D_ALWAYS);
    Answer removed;
    std::thread request([&] { removed = run<RemoveCommand>(cancel_of({"jq.host.1.0"}), user("ann")); });
    for (int i = 0; i < 400 && access((rel + "/cancel").c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The program is running (or the wait above gave up): another request
    // takes the queues now.
    queues_lock("test");
    queues_unlock("test");
    write_whole(rel + "/go", "");
    request.join();
    EXPECT_EQ(removed.value, std::optional<int>(0));
    EXPECT_EQ(read_file(rel + "/cancel"), "-X\nM\njq.host.1.0\n");
    EXPECT_EQ(log.count("was killed"), 0);
    EXPECT_EQ(log.count("has not been sent"), 0);
    EXPECT_EQ(s->state(), Step::IDLE);

    EXPECT_EQ(run<HoldCommand>(hold_of(HoldCommand::HOLD_USER, {"jq.host.1.0"}), user("ann")).value,
              std::optional<int>(0));
    EXPECT_EQ(read_file(rel + "/hold"), "-X\nM\njq.host.1.0\n");
    EXPECT_EQ(s->flags() & Step::USER_HOLD, 0u);
    // A release (and a system hold) carries kwhold's option.
    s->writeLock("test");
    s->flags(s->flags() | Step::USER_HOLD);
    s->unlock("test");
    EXPECT_EQ(run<HoldCommand>(hold_of(HoldCommand::HOLD_RELEASE, {"jq.host.1.0"}), user("ann")).value,
              std::optional<int>(0));
    EXPECT_EQ(read_file(rel + "/hold"), "-r\n-X\nM\njq.host.1.0\n");
    EXPECT_NE(s->flags() & Step::USER_HOLD, 0u);

    for (const char* f : {"/bin/kwcancel", "/bin/kwhold", "/cancel", "/hold", "/go"})
        unlink((rel + f).c_str());
    rmdir((rel + "/bin").c_str());
    rmdir(rel.c_str());
}

}  // namespace
