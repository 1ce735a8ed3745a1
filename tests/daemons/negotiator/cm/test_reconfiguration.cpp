// The rule by which a changed limit frees held-back work at a
// reconfiguration (the steps concerned are then restamped for a rescan).
// The same rule serves a user's and a group's running-step limit and a job
// queue daemon's max_jobs_scheduled. A machine's changed
// master_node_exclusive restamps its class records at a reconfiguration.
// Every step's evaluated SYSPRIO is forgotten at a reconfiguration and
// evaluated again by the rebalance under the new expression.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/cm.h"
#include "cm/rebalance.h"
#include "config_dir.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/user_rec.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "negotiator_objects.h"
#include "server_path_fixture.h"

namespace {

TEST(CmReconfiguration, ALimitFreesWorkOnlyWhenRaisedAboveTheAmountOrLifted)
{
    struct Case {
        int oldLimit, newLimit, current;
        int frees;
    } cases[] = {
        {5, 10, 7, 1},     // raised above what runs
        {5, 10, 10, 0},    // raised to exactly what runs: still full
        {5, 10, 12, 0},    // still above the new limit
        {-1, 10, 3, 0},    // there was no limit: nothing was held back by it
        {10, -1, 10, 1},   // lifted
        {10, -1, 0, 1},
        {10, 10, 3, 0},    // unchanged
        {10, 5, 3, 1},     // lowered, still above what runs: looked at again too
        {10, 5, 6, 0},     // lowered below what runs
        {0, 1, 0, 1},      // a closed limit opened
        {-1, -1, 4, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cm::limit_frees_work(c.oldLimit, c.newLimit, c.current), c.frees)
            << c.oldLimit << " -> " << c.newLimit << " at " << c.current;
}

// A machine whose master_node_exclusive (in its stanza of the edited
// administration file) has changed by the next reconfiguration has its
// class records' run stamps and deferrals cleared, so that every waiting
// step is looked at again on it; an unchanged setting leaves them.
class CmReconfigurationOfMachines : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        daemon_object();
    }
    void TearDown() override
    {
        negotiator_objects::release_machines(daemon_object(), made, true);
        ConfigDir::TearDown();
    }
    std::vector<cmMachine*> made;
};

TEST_F(CmReconfigurationOfMachines, AChangedMasterNodeExclusiveRestampsTheMachinesClassesOnce)
{
    ASSERT_EQ(load(ConfigStore::instance(), "SCHEDULER_TYPE = HOLD_AND_DEFER\n",
                   "default: type = machine\nmne.node: type = machine\n"),
              1);
    cm& d = daemon_object();
    d.markConfiguredMachines();
    cmMachine* m = negotiator_objects::current_machine("mne.node", made);
    ASSERT_NE(m, nullptr);
    d.refreshMachines(cm::REFRESH_CONFIG_COPIES, "test", cm::SEND_STATUS_LOCK_TEXTS);
    ASSERT_EQ(m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE, 0);
    struct Row {
        int exclusive;      // the machine's setting at the reconfiguration
        bool restamped;     // the class record's stamps cleared
    } rows[] = {
        {1, true},
        {1, false},     // unchanged: the stamps stay
        {0, true},
        {0, false},
        {2, true},      // any value but 0 means master only
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("master_node_exclusive " + std::to_string(r.exclusive) + (r.restamped ? ", changed" : ""));
        RunClassRec& rc = m->get_runclass("c1");
        rc.run_stamp = 20;
        rc.defer_stamp = 5;
        rc.flags |= 2;
        write("admin", "default: type = machine\nmne.node: type = machine\n\tmaster_node_exclusive = " +
                           std::to_string(r.exclusive) + "\n");
        d.reconfig();
        EXPECT_EQ(m->master_node_exclusive, r.exclusive);
        RunClassRec& after = m->get_runclass("c1");
        EXPECT_EQ(after.run_stamp, r.restamped ? 0 : 20);
        EXPECT_EQ(after.defer_stamp, r.restamped ? 0 : 5);
        EXPECT_EQ((after.flags & 2) != 0, !r.restamped);
        EXPECT_EQ((m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0, r.exclusive != 0);
    }
}

// The files are read again only once the reconfiguration holds the
// configuration for writing: a cycle holding it for reading goes on with
// the settings it started with.
TEST_F(CmReconfigurationOfMachines, TheFilesAreReadAgainOnlyUnderTheWriteLock)
{
    ASSERT_EQ(load(ConfigStore::instance(), "SCHEDULER_TYPE = HOLD_AND_DEFER\nMAX_TOP_DOGS = 1\n",
                   "default: type = machine\n"),
              1);
    cm& d = daemon_object();
    const int before = ConfigStore::instance().generation();
    d.configReadLock("test");
    std::thread reconfig([&] { d.reconfig(); });
    // Bounded in count: without the lock the reread comes at once.
    bool readUnderCycle = false;
    for (int i = 0; i < 30 && !readUnderCycle; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        readUnderCycle = ConfigStore::instance().generation() != before;
    }
    d.configUnlock("test");
    reconfig.join();
    EXPECT_FALSE(readUnderCycle);
    EXPECT_GT(ConfigStore::instance().generation(), before);
}

// A user's reservation limits come from its stanza at a reconfiguration,
// each one logged as it is taken.
TEST_F(CmReconfigurationOfMachines, AUsersReservationLimitsAreTakenAndLogged)
{
    ASSERT_EQ(load(ConfigStore::instance(), "SCHEDULER_TYPE = HOLD_AND_DEFER\n",
                   "default: type = machine\nrlu: type = user\n\tmax_reservations = 3\n"
                   "\tmax_reservation_duration = 60\n\tmax_reservation_expiration = 600\n"),
              1);
    cm& d = daemon_object();
    UserRec* u = d.do_get_user("rlu");
    ASSERT_NE(u, nullptr);
    TempLogFile log("vorax-reconfig-res", D_ALWAYS, D_RESERVATION_HI);
    d.reconfig();
    EXPECT_EQ(u->max_reservations, 3);
    EXPECT_EQ(u->max_reservation_duration, 60);
    EXPECT_EQ(u->max_reservation_expiration, 600);
    const std::string text = log.text();
    for (const char* line : {"RES: cm::reconfig: UserRec rlu, max_reservations = 3, cur_total_reservations = 0\n",
                             "RES: cm::reconfig: UserRec rlu, max_reservation_duration = 60\n",
                             "RES: cm::reconfig: UserRec rlu, max_reservation_expiration = 600\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// A class-user record takes its queued and idle limits from the user's
// substanza of the class stanza when it is made, not first at the next
// reconfiguration: a user without a substanza of its own takes the
// class's "default" one, a class without a stanza the "default" class
// stanza's.
TEST_F(CmReconfigurationOfMachines, AClassUserRecordTakesItsLimitsWhenItIsMade)
{
    ASSERT_EQ(load(ConfigStore::instance(), "SCHEDULER_TYPE = HOLD_AND_DEFER\n",
                   "default: type = machine\n"
                   "cu1: type = class\n\tcua: type = user\n\t\tmax_steps_queued = 3\n"
                   "\tdefault: type = user\n\t\tmax_steps_idle = 7\n"
                   "default: type = class\n\tdefault: type = user\n\t\tmax_steps_queued = 5\n"),
              1);
    cm& d = daemon_object();
    struct Row {
        const char* user;
        const char* cls;
        int queued, idle;
    } rows[] = {
        {"cua", "cu1", 3, 7},     // its own substanza, the rest from the class's "default"
        {"cub", "cu1", 5, 7},     // the class's "default" substanza
        {"cua", "cu2", 5, -1},    // no class stanza: the "default" class stanza's
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + " in " + r.cls);
        UserRec* u = d.do_get_user(r.user);
        AuxClassRec* a = u->get_uclass(d.do_get_class(r.cls));
        EXPECT_EQ(a->max_steps_queued, r.queued);
        EXPECT_EQ(a->max_steps_idle, r.idle);
        EXPECT_STREQ(a->ownerName, r.user);
    }
}

// A reconfiguration forgets every step's SYSPRIO (the order key q_sysprio
// stays, so the queues of the states keep their order); the class-user
// queue, which orders by sysprio, is kept sorted. The rebalance then
// evaluates the new expression and files the steps with it.
TEST_F(CmReconfigurationOfMachines, ASysprioIsForgottenAndEvaluatedAgainUnderTheNewExpression)
{
    const std::string admin = "default: type = machine\nsp: type = user\nc1: type = class\n";
    ASSERT_EQ(load(ConfigStore::instance(), "SCHEDULER_TYPE = HOLD_AND_DEFER\nSYSPRIO = 40\n", admin), 1);
    cm& d = daemon_object();
    d.reconfig();
    queues_lock("test");
    cmJob* job = new cmJob("sp.host.1");
    job->get_ref("test");
    job->scheddHost(string("sp.host"));
    Credential* c = new Credential();
    c->uname = "sp";
    job->credential(*c);
    std::vector<cmStep*> steps;
    for (int i = 0; i < 3; i++) {
        cmStep* s = new cmStep(("sp.host.1." + std::to_string(i)).c_str());
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->jobClass = "c1";
        s->stepVars(v);
        add_node(s, 1);
        job->addStep(s);
        s->changeState(Step::IDLE);
        ASSERT_EQ(d.setup_step(s, nullptr), 1);
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        d.enqueue_step(s);
        steps.push_back(s);
    }
    d.jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
    AuxClassRec* rec = steps[0]->uclass_rec;
    ASSERT_NE(rec, nullptr);
    // The later steps were evaluated higher than the first: the queue
    // holds them first.
    steps[1]->sysprio = 60;
    steps[2]->sysprio = 50;
    rec->reorder();
    ASSERT_EQ(rec->queued(), (std::vector<cmStep*>{steps[1], steps[2], steps[0]}));
    queues_unlock("test");

    write("Vorax_config", "SCHEDULER_TYPE = HOLD_AND_DEFER\nSYSPRIO = 7\nADMIN_FILE = " + dir + "/admin\n");
    TempLogFile log("vorax-reconfig-sysprio", D_LOCKING, 0);
    d.reconfig();
    for (cmStep* s : steps) {
        EXPECT_EQ(s->sysprio, 0) << s->id().chars();
        EXPECT_EQ(s->q_sysprio, 40) << s->id().chars();
    }
    // All equal now: the queue is in step order again.
    EXPECT_EQ(rec->queued(), steps);
    EXPECT_NE(log.text().find("void cm::reconfig()"), std::string::npos);
    EXPECT_NE(log.text().find("global_steppath"), std::string::npos) << log.text();

    Rebalance r;
    for (cmStep* s : steps)
        EXPECT_EQ(r.process_step(s), 1) << s->id().chars();
    for (cmStep* s : steps) {
        EXPECT_EQ(s->sysprio, 7) << s->id().chars();
        EXPECT_EQ(s->q_sysprio, 7) << s->id().chars();
        EXPECT_EQ(s->prev_q_sysprio, 40) << s->id().chars();
    }
    EXPECT_EQ(rec->queued(), steps);
    negotiator_objects::release_steps_and_jobs(d, {job}, steps);
}

}  // namespace
