// The preemption search in whole backfill cycles: a high step that finds
// no free machine preempts the fewest running low steps its class's rule
// names, by the rule's method, and starts once they have gone; without
// preemption (or without a rule) it waits. Orders go to a sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_schedule_result.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/cluster_availability_preempt_space.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "scheduler/resource_updating_container.h"
#include "scheduler/scheduler.h"
#include "scheduler/top_dog.h"
#include "trans/negotiator_cmd.h"
#include "usercmd/daemon_info.h"
#include "usercmd/request_pair.h"
#include "backfill_steps.h"
#include "file_text.h"
#include "offset_clock.h"
#include "start_orders.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/command/daemon_info_parms.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"
#include "records/machine/node_machine_usage.h"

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

int count_of(int code)
{
    const std::vector<int>& c = start_orders::codes();
    return static_cast<int>(std::count(c.begin(), c.end(), code));
}

class PreemptionSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        saved = d.scheduler;
        d.scheduler = &hard;
        d.maxTopDogs = 0;
        savedCluster = KwConfig::this_cluster;
        KwConfig::this_cluster = &cluster;
        cmMachine::orderSink = &start_orders::take;
        clock.reset(new OffsetClock());
        start_orders::reset();
        log.reset(new TempLogFile("vorax-preemption-search", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        // The records a waiting start's share is counted on in the plan,
        // found by the steps' user and group names (none given).
        owner.reset(new UserRec(""));
        group.reset(new GroupRec("No_Group", GroupLimits()));
        d.UserList[""] = owner.get();
        d.GroupList["No_Group"] = group.get();
        for (const char* name : {"low", "mid", "high"})
            owner->get_uclass(d.do_get_class(name));
    }
    // The step's candidates gathered into the space, as the search gathers
    // them (the collection's lock held around it).
    void gather_candidates(ClusterAvailabilityPreemptSpace& space, cmStep* s)
    {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        c->lock.p();
        space.scheduler = &hard;
        space.setStep(s);
        space.initialize();
        c->lock.v();
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        c->lock.p();
        while (!c->startingList.empty())
            c->removeStartingCMStep(c->startingList.front());
        for (PreemptPendingCMStepContainer* p : c->preemptPendingSet)
            delete p;
        c->preemptPendingSet.clear();
        c->toBePreempted.clear();
        c->lock.v();
        for (cmStep* s : steps) {
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            d.dequeue_step(s);
            d.wallClockHardQueue.dequeue(s);
            d.wallClockSoftQueue.dequeue(s);
            // A suspended step gave its counts back; taken again, they all
            // go below, so the daemon's indexed machines start the next
            // case as they started this one.
            s->resume_used_resources();
            s->decrement_count();
            s->removeMachines();
        }
        for (int i = 0; i < d.previous_top_dogs.size(); i++)
            delete d.previous_top_dogs[i];
        d.previous_top_dogs.clear();
        for (cmMachine* m : onPath)
            d.serverpath.dequeue(m);
        for (cmMachine* m : machines)
            m->rel_ref("test");
        if (job)
            job->rel_ref("test");
        for (cmJob* j : earlierJobs)
            j->rel_ref("test");
        d.UserList.erase("");
        d.GroupList.erase("No_Group");
        for (auto& e : owner->uclasses)
            delete e.second;
        owner->uclasses.clear();
        // A step set up again (a resend) files itself on its group's class
        // record, which the group does not own.
        for (auto& e : group->gclasses)
            delete e.second;
        group->gclasses.clear();
        owner.reset();
        group.reset();
        d.scheduler = saved;
        KwConfig::this_cluster = savedCluster;
        cmMachine::orderSink = nullptr;
        clock.reset();
        log.reset();
    }

    void configure(const std::string& rule, int support)
    {
        std::string path = make_temp_file("vorax-preempt-config");
        std::string adminPath = make_temp_file("vorax-preempt-admin");
        // The classes' stanzas: the preemption marks look the rules' classes
        // up there.
        { std::ofstream(adminPath) << "low: type = class\nmid: type = class\nhigh: type = class\n"; }
        {
            std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << adminPath << "\n"
                                << "PREEMPTION_SUPPORT = " << support << "\n"
                                << rule << "\n";
        }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
        unlink(adminPath.c_str());
        cluster.preemptionSupport = support;
        for (const char* name : {"low", "mid", "high"})
            daemon_object().do_get_class(name)->readPreemptClass(nullptr);
        // The rules' terms name the class records the lookup gives.
        for (const char* name : {"low", "mid", "high"}) {
            ClassRec* c = daemon_object().do_get_class(name);
            if (c->preempt_rule != nullptr)
                for (size_t i = 0; i < c->preempt_rule->names.size(); i++)
                    c->preempt_rule->classes[i] = daemon_object().do_get_class(c->preempt_rule->names[i].c_str());
        }
    }

    // The job queue daemon's machine and n machines of one starter each (or
    // that many), every one running classes low, mid and high (machine i
    // those of classes[i] when given); with indexed, the machines are the
    // daemon's by name (its machine index) as a report makes them.
    void machines_of(const char* host, int n, bool indexed = false, int starters = 1,
                     const std::vector<std::vector<const char*>>& classes = {})
    {
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(host));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        schedd->state = 0;
        machines.push_back(schedd);
        for (int i = 0; i < n; i++) {
            std::string name = "m" + std::to_string(i) + "." + host;
            cmMachine* m = indexed ? dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str())) : new cmMachine(name.c_str());
            ASSERT_NE(m, nullptr);
            if (!indexed)
                m->get_ref("test");
            KwRunpolicy* p = new KwRunpolicy();
            const std::vector<const char*> offered =
                static_cast<size_t>(i) < classes.size() ? classes[i] : std::vector<const char*>{"low", "mid", "high"};
            for (const char* cls : offered) {
                KwRunclass* c = new KwRunclass();
                c->name = cls;
                c->maxStarters = starters;
                p->append_runclass(c);
            }
            p->get_ref(nullptr);
            m->receivedRunpolicy = p;
            m->setCurrentRunpolicy(p);
            m->set_initiators();
            m->max_starters = starters;
            m->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH | cmMachine::STARTD_INFO_RECEIVED;
            EXPECT_TRUE(daemon_object().serverpath.enqueue(m, m));
            onPath.push_back(m);
            machines.push_back(m);
        }
        next_job(host, 1);
    }

    // The steps added from now on are those of a new job of the host's job
    // queue daemon.
    void next_job(const char* host, int number)
    {
        if (job)
            earlierJobs.push_back(job);
        job = new cmJob((std::string(host) + "." + std::to_string(number)).c_str());
        job->get_ref("test");
        job->scheddHost(string(host));
    }

    // A coscheduled set of a new job, one step of that many tasks per class
    // given, in that order.
    std::vector<cmStep*> coscheduled_set(const char* host, int number, const std::vector<const char*>& classes,
                                         int tasks = 1)
    {
        next_job(host, number);
        std::vector<cmStep*> set;
        for (const char* cls : classes) {
            cmStep* s = add_step(cls, tasks);
            s->stepVars()->flags |= StepVars::COSCHEDULE;
            set.push_back(s);
        }
        return set;
    }

    // A step of one node of one instance with that many tasks.
    cmStep* add_step(const char* cls, int tasks = 1)
    {
        cmStep* s = backfill_steps::one_task_step(job, cls, static_cast<int>(steps.size()));
        UiList<Task>::cursor_t tc = nullptr;
        s->firstNode()->tasks.next(tc)->numTasks = tasks;
        s->class_rec = daemon_object().do_get_class(cls);
        steps.push_back(s);
        daemon_object().enqueue_step(s);
        daemon_object().global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        return s;
    }

    // As the status updates run between cycles: the collection's lock
    // held for write.
    template <class F>
    void notice(F f)
    {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        c->lock.p();
        f();
        c->lock.v();
    }

    // n low steps started and reported running.
    std::vector<cmStep*> running_lows(int n)
    {
        std::vector<cmStep*> lows;
        for (int i = 0; i < n; i++)
            lows.push_back(add_step("low"));
        hard.do_dispatching();
        for (cmStep* s : lows) {
            EXPECT_EQ(s->state(), Step::PENDING);
            notice([&] { JobStartedCommand::do_work(s); });
            EXPECT_EQ(s->state(), Step::RUNNING);
        }
        return lows;
    }

    // On a machine of one starter a low step runs an hour, a second low
    // step queued before a high step of that limit (seconds) whose rule
    // names low; one cycle, top dogs allowed.
    void top_dog_plan(const char* host, int highLimit, cmStep*& running, cmStep*& planned, cmStep*& high)
    {
        configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
        daemon_object().maxTopDogs = 1;
        machines_of(host, 1);
        running = running_lows(1)[0];
        planned = add_step("low");
        high = add_step("high");
        high->stepVars()->wallClockLimit.make().hard = highLimit;
        start_orders::reset();
        hard.do_dispatching();
    }

    // On one machine of one starter a low step is suspended by its user, a
    // mid step of an hour takes the machine, and the suspension is lifted
    // (the low step goes to the system-preempted index); a top dog allowed.
    void suspended_behind(const char* rule, const char* host, cmStep*& low, cmStep*& mid)
    {
        configure(rule, 2);
        daemon_object().maxTopDogs = 1;
        machines_of(host, 1);
        low = running_lows(1)[0];
        low->writeLock("test");
        low->preemptingStep = "";
        low->preempt_nohold();
        low->unlock("test");
        notice([&] { JobPreemptedInboundTransaction::do_work(low); });
        ASSERT_EQ(low->state(), Step::PREEMPTED);
        mid = add_step("mid");
        mid->stepVars()->wallClockLimit.make().hard = 3600;
        hard.do_dispatching();
        ASSERT_EQ(mid->state(), Step::PENDING) << messages(mid);
        notice([&] { JobStartedCommand::do_work(mid); });
        low->writeLock("test");
        low->preempt_unhold();
        low->unlock("test");
        start_orders::reset();
    }

    // A switch adapter of the machine on fabric 7 (the cluster's) with
    // those windows.
    KwSwitchAdapter* switch_adapter(cmMachine* m, std::initializer_list<int> windows)
    {
        KwSwitchAdapter* sw = new KwSwitchAdapter();
        sw->init(string("sn0"));
        sw->networkId = 7;
        sw->ready = 1;
        for (int w : windows)
            sw->windowIds.insert(w);
        sw->windowCount = sw->windowIds.size();
        m->addAdapter(sw);
        m->initAdapters();
        cluster.addNetworkId(7);
        return sw;
    }
    // The step asks one user-space window a task.
    static void asks_a_window(cmStep* s)
    {
        AdapterReq* q = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
        q->get_ref(nullptr);
        s->adapterReqs.insert_last(q);
    }
    // The window of each of the step's adapter usages on the machine.
    static std::vector<int> windows_of(cmStep* s, cmMachine* m)
    {
        std::vector<int> out;
        NodeMachineUsage* u = s->firstNode()->machineUsage(*m);
        if (u == nullptr)
            return out;
        UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
        while (auto* a = u->adapterUsages.associations.next(ac))
            out.push_back(a->attribute->window);
        return out;
    }

    static std::string messages(cmStep* s) { return backfill_steps::messages(s); }
    // The step's history lines as Event#Preemptor#ST, the times left out
    // (each line has five fields).
    static std::vector<std::string> history(cmStep* s)
    {
        std::vector<std::string> out;
        std::string h = s->preemptionHistory.chars();
        for (std::string::size_type at = 0, nl; at < h.size(); at = nl + 1) {
            nl = h.find('\n', at);
            if (nl == std::string::npos)
                nl = h.size();
            std::vector<std::string> f;
            std::string line = h.substr(at, nl - at);
            for (std::string::size_type a = 0, hash; (hash = line.find('#', a)) != std::string::npos; a = hash + 1)
                f.push_back(line.substr(a, hash - a));
            out.push_back(f.size() == 5 ? f[0] + "#" + f[2] + "#" + f[4] : "bad line: " + line);
        }
        return out;
    }

    Hard hard;
    std::unique_ptr<UserRec> owner;
    std::unique_ptr<GroupRec> group;
    KwCluster cluster;
    KwCluster* savedCluster = nullptr;
    Scheduler* saved = nullptr;
    cmJob* job = nullptr;
    std::vector<cmJob*> earlierJobs;   // of earlier machines_of calls
    std::vector<cmMachine*> machines;
    std::vector<cmMachine*> onPath;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
    std::unique_ptr<OffsetClock> clock;
};

TEST_F(PreemptionSearch, AHighStepSuspendsOneOfThreeLowStepsAndStartsWhenItIsPreempted)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.a", 3);
    std::vector<cmStep*> lows = running_lows(3);
    ASSERT_EQ(start_orders::starts(), 3);
    cmStep* high = add_step("high");
    hard.do_dispatching();
    std::string text = log->text();
    EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
    EXPECT_NE(text.find("|P_s|=3, preempt=1"), std::string::npos) << text;
    ASSERT_EQ(count_of(CMD_PreemptJob), 1) << "exactly one victim";
    EXPECT_EQ(start_orders::starts(), 3) << "the high step waits for its victim";
    EXPECT_EQ(high->waitingToStart, 1);
    cmStep* victim = nullptr;
    for (cmStep* s : lows) {
        if (s->state() == Step::PREEMPT_PENDING) {
            EXPECT_EQ(victim, nullptr);
            victim = s;
        } else {
            EXPECT_EQ(s->state(), Step::RUNNING);
        }
    }
    ASSERT_NE(victim, nullptr);
    EXPECT_EQ(std::string(victim->preemptingStep.chars()), std::string(high->id().chars()));
    EXPECT_EQ(victim->preempts, 1);
    // Its history names the high step, preempted while running; the
    // release listing follows.
    const std::vector<std::string> p1 = history(victim);
    ASSERT_EQ(p1.size(), 1u) << victim->preemptionHistory.chars();
    EXPECT_EQ(p1[0], "P#" + std::string(high->id().chars()) + "#RN");
    EXPECT_NE(log->text().find("PMPT LOG: " + std::string(victim->id().chars()) + " RELEASE 1 running step(s), 1 total tasks in MACHINE"),
              std::string::npos);
    cmMachine* m = victim->firstMachine();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(high->firstMachine(), m) << "the high step is booked where its victim runs";

    // A second cycle while the victim is still going sends nothing more.
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_PreemptJob), 1);

    // The job queue daemon reports the victim suspended: its initiators go
    // back, and the high step starts on its machine, charged once.
    notice([&] { JobPreemptedInboundTransaction::do_work(victim); });
    EXPECT_EQ(victim->state(), Step::PREEMPTED);
    EXPECT_EQ(start_orders::starts(), 4);
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(high->waitingToStart, 0);
    EXPECT_EQ(m->tasks_running, 1);
    EXPECT_EQ(m->steps_running, 1);
    EXPECT_EQ(m->runclasses["high"].count, 1);
    EXPECT_EQ(m->runclasses["low"].count, 0);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);

    // A second report for the now Preempted step changes nothing.
    notice([&] { JobPreemptedInboundTransaction::do_work(victim); });
    EXPECT_EQ(victim->state(), Step::PREEMPTED);
    EXPECT_EQ(m->tasks_running, 1);

    // While the high step holds the machine the victim stays suspended.
    notice([&] { JobStartedCommand::do_work(high); });
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 0);
    EXPECT_EQ(victim->state(), Step::PREEMPTED);
    notice([&] { JobResumedInboundTransaction::do_work(victim); });
    EXPECT_EQ(victim->state(), Step::PREEMPTED) << "a resumed notice for a step not Resume Pending";

    // The high step ends 100 seconds on: the next cycle resumes the victim
    // on its machine, and ResumedJob makes it Running with its hard end
    // later by the seconds it stood preempted.
    OffsetClock::offset += 100;
    const int end = victim->expected_end_time;
    const int preemptedFor = static_cast<int>(Timer::now() - victim->preemptStart);
    notice([&] { JobCompletedCommand::do_work(high); });
    EXPECT_EQ(m->tasks_running, 0);
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 1);
    EXPECT_EQ(victim->state(), Step::RESUME_PENDING);
    // The scheduler's own resumption of a preempted step follows it.
    const std::vector<std::string> r1 = history(victim);
    ASSERT_EQ(r1.size(), 2u) << victim->preemptionHistory.chars();
    EXPECT_EQ(r1[0], p1[0]);
    EXPECT_EQ(r1[1], "R#N/A#PM");
    EXPECT_EQ(m->tasks_running, 1);
    EXPECT_EQ(m->runclasses["low"].count, 1);
    notice([&] { JobResumedInboundTransaction::do_work(victim); });
    EXPECT_EQ(victim->state(), Step::RUNNING);
    EXPECT_EQ(victim->expected_end_time, end + preemptedFor);
    EXPECT_GE(preemptedFor, 100);
    EXPECT_EQ(m->tasks_running, 1) << "charged once";
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
}

// The daemon information request after a preemption: the analysis finds
// every machine's counts as its steps hold them, while the victim is
// going and once it has gone; the step path marks the start waiting (s)
// and its victim (p); the inventory lists each machine's amounts.
TEST_F(PreemptionSearch, DaemonInfoAfterAPreemptionFindsNoMismatch)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.d", 2, true);
    std::vector<cmStep*> lows = running_lows(2);
    cmStep* high = add_step("high");
    hard.do_dispatching();
    ASSERT_EQ(count_of(CMD_PreemptJob), 1);
    cmStep* victim = lows[0]->state() == Step::PREEMPT_PENDING ? lows[0] : lows[1];
    ASSERT_EQ(victim->state(), Step::PREEMPT_PENDING);
    auto daemon_info = [&]() {
        size_t before = log->text().size();
        DaemonInfoParms info;
        info.get_ref(nullptr);
        info.dataType = DaemonInfoInboundTransaction::DAEMON_INFO_PREEMPTION;
        reqpair::Pair pair;
        pair.request(&info);
        reqpair::run<DaemonInfoInboundTransaction>(pair, Identity::ofProcess());
        EXPECT_TRUE(pair.nothingSent());
        return log->text().substr(before);
    };
    const std::string vid = victim->id().chars(), hid = high->id().chars();
    std::string said = daemon_info();
    EXPECT_EQ(said.find("ERROR!!!"), std::string::npos) << said;
    EXPECT_NE(said.find("BF PR:   - " + hid + "(s) Idle\n"), std::string::npos) << said;
    EXPECT_NE(said.find("BF PR:   - " + vid + "(p) Preempt Pending\n"), std::string::npos) << said;

    notice([&] { JobPreemptedInboundTransaction::do_work(victim); });
    ASSERT_EQ(high->state(), Step::PENDING);
    said = daemon_info();
    EXPECT_EQ(said.find("ERROR!!!"), std::string::npos) << said;
    EXPECT_EQ(said.find("Internal Error"), std::string::npos) << said;
    for (const char* m : {"m0.pre.d", "m1.pre.d"}) {
        EXPECT_NE(said.find(std::string("BF PR: Analysis for machine ") + m + ":\n"), std::string::npos) << said;
        EXPECT_NE(said.find(std::string("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [") + m + "]\n"),
                  std::string::npos)
            << said;
    }
    // Both machines hold one step each again: the other low one and the
    // high one in the victim's place.
    EXPECT_EQ(occurrences(said, "BF PR:   steps_running  (computed, real) = (1, 1)\n"), 2u) << said;
    EXPECT_EQ(occurrences(said, "BF PR:   tasks_running  (computed, real) = (1, 1)\n"), 2u) << said;
    EXPECT_NE(said.find("BF PR:   - " + vid + "(r) Preempted\n"), std::string::npos) << said;
    EXPECT_NE(said.find("BF PR: inventory,          ::RCR->count(r,v0,v1), name =  1, "), std::string::npos) << said;
    EXPECT_NE(said.find("BF PR: inventory, V0: TIME = "), std::string::npos) << said;
    EXPECT_NE(said.find("BF PR: inventory, virtual space = V"), std::string::npos) << said;
}

// The inventory of a machine with a switch adapter and a plain one, a
// running step holding a window and a top dog planned on the machine:
// each adapter's amounts, the switch adapter's windows and memory, the
// windows in use really and in each planning space, and the top dog on
// the machine and in the plan's list (its amount unpadded).
TEST_F(PreemptionSearch, TheInventoryListsEachAdapterAndTopDog)
{
    configure("", 2);
    machines_of("pre.inv", 1, true, 2);
    cmMachine* m = machines.back();
    KwAdapter* en = new KwAdapter();
    en->init(string("en0"));
    en->network_type = "ethernet";
    m->addAdapter(en);
    switch_adapter(m, {3, 5});
    cmStep* low = add_step("low");
    asks_a_window(low);
    hard.do_dispatching();
    notice([&] { JobStartedCommand::do_work(low); });
    ASSERT_EQ(low->state(), Step::RUNNING);
    const std::vector<int> held = windows_of(low, m);
    ASSERT_EQ(held.size(), 1u);
    TopDog* td = new TopDog(low);
    td->virtualSpace = 0;
    td->setStartTime(1000);
    td->recordUsage();
    const size_t before = log->text().size();
    PreemptResourcesTracker::printInventory();
    const std::string said = log->text().substr(before);
    td->removeUsage();
    delete td;
    const std::string inv = "BF PR: inventory, ";
    EXPECT_NE(said.find(inv + "         ::adapter->name,type,isCur? = [en0,ethernet,"), std::string::npos) << said;
    EXPECT_NE(said.find(inv + "         ::adapter->name,type,isCur? = [sn0,"), std::string::npos) << said;
    // Each adapter has its use count and exclusive lines; only the switch
    // adapter its windows and memory.
    EXPECT_EQ(occurrences(said, "::       ->use_count r,v0,v1= "), 2u) << said;
    EXPECT_EQ(occurrences(said, "::       ->exclusive r,v0,v1= "), 2u) << said;
    EXPECT_EQ(occurrences(said, inv + "         ::       ->avail.windows r,v=  1,  1\n"), 1u) << said;
    EXPECT_EQ(occurrences(said, inv + "         ::       ->memory    r,v0,v1= "), 1u) << said;
    EXPECT_NE(said.find(inv + "(R)  usedWindowsReal =  " + std::to_string(held[0]) + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find(inv + "(V0) usedWindowsVirt =  " + std::to_string(held[0]) + "\n"), std::string::npos) << said;
    const std::string id = low->id().chars();
    EXPECT_NE(said.find(inv + "TopDog=" + id + " VS=V0 start=1000 end="), std::string::npos) << said;
    EXPECT_NE(said.find(inv + "TopDog in resource_allocation_list[0]=" + id + " (0,0) VS=V0 start=1000 end="),
              std::string::npos)
        << said;
}

// A running step with two nodes on one machine is charged there once per
// node, and the analysis counts it so; a suspended step whose counts went
// back counts nothing.
TEST_F(PreemptionSearch, TheAnalysisCountsAStepOncePerNodeOnAMachine)
{
    configure("", 2);
    machines_of("pre.e", 1, true);
    cmMachine* m = machines.back();
    cmStep* s = add_step("low");
    Node* second = new Node();
    Task* t = new Task();
    t->numTasks = 2;
    second->addTask(t);
    second->minInstances = second->maxInstances = 1;
    s->addNode(second);
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc))
        n->addMachine(*m)->count = 1;
    s->changeState(Step::RUNNING);
    s->increment_count();
    ASSERT_EQ(m->steps_running, 2);
    ASSERT_EQ(m->tasks_running, 3);
    // This machine's lines of one analysis (other tests' machines stay in
    // the daemon's index).
    auto analysis = [&]() {
        const size_t before = log->text().size();
        PreemptResourcesTracker::printAnalysis();
        std::string t = log->text().substr(before);
        size_t at = t.find("BF PR: Analysis for machine m0.pre.e:\n");
        EXPECT_NE(at, std::string::npos) << t;
        if (at == std::string::npos)
            return std::string();
        size_t end = t.find("BF PR: Analysis for machine", at + 1);
        return t.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    std::string mine = analysis();
    EXPECT_NE(mine.find("BF PR:   steps_running  (computed, real) = (2, 2)\n"), std::string::npos) << mine;
    EXPECT_NE(mine.find("BF PR:   tasks_running  (computed, real) = (3, 3)\n"), std::string::npos) << mine;
    EXPECT_EQ(mine.find("ERROR!!!"), std::string::npos) << mine;

    // Suspended and its counts given back: nothing counts, nothing differs.
    s->changeState(Step::PREEMPTED);
    s->preempt_used_resources();
    mine = analysis();
    EXPECT_NE(mine.find("BF PR:   steps_running  (computed, real) = (0, 0)\n"), std::string::npos) << mine;
    EXPECT_EQ(mine.find("ERROR!!!"), std::string::npos) << mine;
    // A count the steps do not explain is reported.
    m->tasks_running += 1;
    mine = analysis();
    const size_t line = mine.find("BF PR:   tasks_running  (computed, real) = (0, 1)\n");
    EXPECT_NE(line, std::string::npos) << mine;
    EXPECT_NE(mine.find("BF PR: ERROR!!! tasks_running mismatch!\n", line), std::string::npos) << mine;
    EXPECT_TRUE(PreemptResourcesTracker::printAnalysis());
    m->tasks_running -= 1;
    // Its counts go back here: once filed Idle straight from Preempted,
    // its release would take it for a suspended step's and keep them.
    s->resume_used_resources();
    s->decrement_count();
    s->changeState(Step::IDLE);   // as it was filed
}

// A running step bound to a reservation, one that may not be preempted,
// or one that cannot be suspended under a suspend rule, is no candidate:
// each is passed over with its line, and the high step takes the place of
// the fourth low step only.
TEST_F(PreemptionSearch, ARunningStepBoundToAReservationOrNotPreemptableIsNoCandidate)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.rb", 4);
    std::vector<cmStep*> lows = running_lows(4);
    lows[0]->reservation_id = "pre.rb.res.1";
    lows[1]->preemptable = 0;
    lows[2]->suspendable = false;
    cmStep* high = add_step("high");
    const size_t before = log->text().size();
    hard.do_dispatching();
    const std::string text = log->text().substr(before);
    EXPECT_NE(text.find("BF PR: retrieveResourceContainers() skip step " + std::string(lows[0]->id().chars()) +
                        " which is bound to a reservation."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("BF PR: retrieveResourceContainers() skip non-preemptable step " +
                        std::string(lows[1]->id().chars())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("BF PR: retrieveResourceContainers() skip non-suspendable step " +
                        std::string(lows[2]->id().chars())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("|P_s|=1, preempt=1"), std::string::npos) << text;
    EXPECT_EQ(lows[0]->state(), Step::RUNNING);
    EXPECT_EQ(lows[1]->state(), Step::RUNNING);
    EXPECT_EQ(lows[2]->state(), Step::RUNNING);
    EXPECT_EQ(lows[3]->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(high->waitingToStart, 1);
    lows[0]->reservation_id = "";
    lows[1]->preemptable = 1;
    lows[2]->suspendable = true;
}

// A running step already being suspended (its MPL index below 0) or whose
// share went back is passed over with its line; a step's holder ends at its
// hard end, its fudge and 5 seconds.
TEST_F(PreemptionSearch, ASuspendedStepIsNoCandidateAndAHolderEndsAfterItsFudge)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.mf", 3);
    std::vector<cmStep*> lows = running_lows(3);
    lows[0]->mplID(-1);
    lows[1]->resourcesReleased = 1;
    lows[2]->topDogFudge = 100;
    cmStep* high = add_step("high");
    const size_t before = log->text().size();
    ClusterAvailabilityPreemptSpace space;
    gather_candidates(space, high);
    const std::string text = log->text().substr(before);
    const char* lines[] = {" mpl=-1 resPr=F", " mpl=0 resPr=T"};
    for (int i = 0; i < 2; i++)
        EXPECT_NE(text.find("BF PR: retrieveResourceContainers() skip Running step " +
                            std::string(lows[i]->id().chars()) + lines[i]),
                  std::string::npos)
            << text;
    ASSERT_EQ(space.containerCount, 1) << text;
    auto* held = dynamic_cast<ResourceUpdatingCMStepContainer*>(space.at(0));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->step, lows[2]);
    EXPECT_EQ(held->getExpectedEndTime(), static_cast<long>(lows[2]->expected_end_time) + 100 + 5);
    lows[0]->mplID(0);
    lows[1]->resourcesReleased = 0;
    lows[2]->topDogFudge = 0;
}

// A mid step of three tasks waits for the low step it suspends on a
// machine of three starters, the two free initiators set aside for it. A
// high step of two tasks whose rule names mid takes the waiting start's
// place: the start leaves the collection Idle and unbooked with its
// history line (ST), the high step starts at once on the two initiators,
// and the low step's suspension goes on alone.
TEST_F(PreemptionSearch, AWaitingStartInTheWayIsPreemptedAndTheStepStartsInItsPlace)
{
    configure("PREEMPT_CLASS[mid] = ENOUGH { low }\nPREEMPT_CLASS[high] = ENOUGH { mid }", 2);
    machines_of("pre.w", 1, false, 3);
    cmStep* low = running_lows(1)[0];
    cmMachine* m = low->firstMachine();
    cmStep* mid = add_step("mid", 3);
    hard.do_dispatching();
    ASSERT_EQ(low->state(), Step::PREEMPT_PENDING);
    ASSERT_EQ(mid->waitingToStart, 1);
    start_orders::reset();
    cmStep* high = add_step("high", 2);
    hard.do_dispatching();
    const std::string text = log->text();
    EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
    EXPECT_NE(text.find("BF PR:   - " + std::string(mid->id().chars()) + "(s) is in E rule for current step"),
              std::string::npos) << text;
    EXPECT_NE(text.find("|P_s|=1, preempt=1"), std::string::npos) << text;
    EXPECT_EQ(mid->state(), Step::IDLE);
    EXPECT_EQ(mid->waitingToStart, 0);
    EXPECT_EQ(JobStartPreemptCollection::theInstance()->findStartingStep(mid),
              JobStartPreemptCollection::theInstance()->startingList.end());
    EXPECT_EQ(mid->firstMachine(), nullptr) << "an Idle start preempted loses its plan";
    EXPECT_EQ(history(mid), (std::vector<std::string>{"P#" + std::string(high->id().chars()) + "#ST"}));
    EXPECT_EQ(count_of(CMD_PreemptJob), 0) << "a waiting start gets no order";
    EXPECT_EQ(high->waitingToStart, 0);
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(high->firstMachine(), m);
    EXPECT_EQ(m->tasks_running, 3);
    // The low step, no one's victim now, is suspended and freed; mid
    // finds one initiator and waits.
    notice([&] { JobPreemptedInboundTransaction::do_work(low); });
    EXPECT_EQ(low->state(), Step::PREEMPTED);
    EXPECT_TRUE(JobStartPreemptCollection::theInstance()->preemptPendingSet.empty());
    EXPECT_EQ(m->tasks_running, 2);
    hard.do_dispatching();
    EXPECT_EQ(mid->state(), Step::IDLE);
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
}

// The candidates of a high step when a mid step of three tasks waits in
// the job-start collection for the low step it suspends: the waiting start
// is offered by the rule that names it (A or E), and passed over with its
// line when no rule names it, when it may not be preempted and when it is
// bound to a reservation. The low step, a victim already, is none.
TEST_F(PreemptionSearch, AWaitingStartIsACandidateOnlyWhereTheRuleNamesItAndItMayBePreempted)
{
    struct Row {
        const char* rule;
        int preemptable;
        const char* reservation;
        const char* line;   // with the mid step's id; empty: offered
        bool suspendable;
        unsigned int stepFlags = 0;   // added to the waiting step's
        int state = -1;               // the waiting step's, when set
    };
    configure("PREEMPT_CLASS[mid] = ENOUGH { low }", 2);
    machines_of("pre.p", 1, false, 3);
    running_lows(1);
    cmStep* mid = add_step("mid", 3);
    hard.do_dispatching();
    ASSERT_EQ(mid->waitingToStart, 1);
    cmStep* high = add_step("high", 2);
    const std::string id = mid->id().chars();
    const Row rows[] = {
        {"ENOUGH { mid }", 1, "", "BF PR:   - %s(s) is in E rule for current step", true},
        {"ALL { mid }", 1, "", "BF PR:   - %s(s) is in A rule for current step", true},
        {"ENOUGH { low }", 1, "", "skip starting step %s which is not in preempt rule", true},
        {"ENOUGH { mid }", 0, "", "skip non-preemptable step %s", true},
        {"ENOUGH { mid }", 1, "pre.p.res.1", "skip step %s which is bound to a reservation.", true},
        // A step that cannot be suspended is no candidate of a suspend
        // rule, but is of a rule that ends it.
        {"ENOUGH { mid }", 1, "", "skip non-suspendable step %s", false},
        {"ENOUGH:VACATE { mid }", 1, "", "BF PR:   - %s(s) is in E rule for current step", false},
        // Neither a data-staging start nor one being removed is taken.
        {"ENOUGH { mid }", 1, "", "skip data staging-across step %s", true, StepVars::DSTG_INBOUND},
        {"ENOUGH { mid }", 1, "", "skip remove-pending step %s", true, 0, Step::REMOVE_PENDING},
    };
    const unsigned int flags = mid->stepVars()->flags;
    const int state = mid->state();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        configure(std::string("PREEMPT_CLASS[mid] = ENOUGH { low }\nPREEMPT_CLASS[high] = ") + r.rule, 2);
        mid->preemptable = r.preemptable;
        mid->reservation_id = r.reservation;
        mid->suspendable = r.suspendable;
        mid->stepVars()->flags = flags | r.stepFlags;
        mid->changeState(r.state >= 0 ? r.state : state);
        const size_t before = log->text().size();
        ClusterAvailabilityPreemptSpace space;
        gather_candidates(space, high);
        const std::string text = log->text().substr(before);
        std::string line = r.line;
        line.replace(line.find("%s"), 2, id);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        const bool offered = line.find("rule for current step") != std::string::npos;
        ASSERT_EQ(space.containerCount, offered ? 1 : 0) << text;
        EXPECT_EQ(space.noContainers, !offered);
        if (offered) {
            EXPECT_EQ(space.at(0)->type(), ResourceUpdatingContainer::STARTING_CM_STEP);
        }
    }
    mid->preemptable = 1;
    mid->reservation_id = "";
    mid->suspendable = true;
    mid->stepVars()->flags = flags;
    mid->changeState(state);
}

// On a machine of one starter a low step runs an hour and a second low
// step is planned as a top dog at its end. A high step of two hours would
// run into the top dog: preempting the running step alone does not let it
// start, so the top dog goes too (its history line: TD) and is planned
// again. A high step of half an hour ends before the top dog's start: the
// top dog is not in its way and stays planned; only the running step goes.
struct TopDogRow {
    const char* name;
    int highLimit;
    const char* candidateLine;   // after the top dog's step id
    const char* summary;
    bool topDogGoes;
};

class PreemptionTopDog : public PreemptionSearch, public ::testing::WithParamInterface<TopDogRow> {};

TEST_P(PreemptionTopDog, ATopDogIsPreemptedOnlyWhenItIsInTheStepsWay)
{
    const TopDogRow& r = GetParam();
    cmStep *running, *planned, *high;
    top_dog_plan(("pre.t" + std::to_string(r.highLimit)).c_str(), r.highLimit, running, planned, high);
    const std::string text = log->text();
    const std::string pid = planned->id().chars(), hid = high->id().chars();
    EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
    EXPECT_NE(text.find(r.candidateLine[0] == '(' ? "BF PR:   - " + pid + r.candidateLine
                                                  : "BF PR: retrieveResourceContainers() skip td step " + pid + r.candidateLine),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(r.summary), std::string::npos) << text;
    EXPECT_EQ(text.find("PMPT LOG: PREEMPT. top-dog " + pid + " preempted by " + hid + ".") != std::string::npos,
              r.topDogGoes)
        << text;
    EXPECT_EQ(text.find("BF PR: Future start time successfully recomputed for top-dog " + pid) != std::string::npos,
              r.topDogGoes)
        << text;
    EXPECT_EQ(history(planned), r.topDogGoes ? std::vector<std::string>{"P#" + hid + "#TD"} : std::vector<std::string>{});
    EXPECT_EQ(history(running), (std::vector<std::string>{"P#" + hid + "#RN"}));
    EXPECT_EQ(running->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(count_of(CMD_PreemptJob), 1);
    EXPECT_EQ(high->waitingToStart, 1);
    // Planned again, or still, in the plan the preemption left (the running
    // step's share, which the waiting high step takes over, is the running
    // step's until it has gone): a top dog of this cycle.
    EXPECT_EQ(planned->state(), Step::IDLE);
    EXPECT_EQ(planned->topDogMark, 1);
    notice([&] { JobPreemptedInboundTransaction::do_work(running); });
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(planned->state(), Step::IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PreemptionTopDog,
    ::testing::Values(TopDogRow{"InTheWay", 7200, "(t) is in E rule for current step and interferes.",
                                "|P_s|=2, preempt=2", true},
                      TopDogRow{"AfterTheRun", 1800, " !interfere", "|P_s|=1, preempt=1", false}),
    [](const ::testing::TestParamInfo<TopDogRow>& i) { return std::string(i.param.name); });

// A low step queued before a high step whose rule names low may be
// preempted later in the same cycle: booked, it waits in the job-start
// collection with its share set aside rather than starting. With one
// machine the high step takes its place (the low step's history: ST; no
// order for it); with two the high step starts on the other and the low
// step goes out at the cycle's end.
TEST_F(PreemptionSearch, AStartALaterStepMayPreemptWaitsForTheCyclesEnd)
{
    struct Row {
        int machines;
        bool lowStarts;
    };
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    int n = 0;
    for (const Row& r : {Row{1, false}, Row{2, true}}) {
        SCOPED_TRACE(r.machines);
        machines_of(("pre.l" + std::to_string(n++)).c_str(), r.machines);
        start_orders::reset();
        cmStep* low = add_step("low");
        cmStep* high = add_step("high");
        const size_t before = log->text().size();
        hard.do_dispatching();
        const std::string text = log->text().substr(before);
        EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
        EXPECT_EQ(low->preemptable_by_later_step, 1);
        EXPECT_NE(text.find("BF PR: addStartingCMStep(" + std::string(low->id().chars()) + ")"), std::string::npos);
        EXPECT_EQ(high->state(), Step::PENDING);
        EXPECT_EQ(count_of(CMD_PreemptJob), 0);
        EXPECT_EQ(low->waitingToStart, 0);
        EXPECT_TRUE(JobStartPreemptCollection::theInstance()->startingList.empty());
        EXPECT_EQ(start_orders::starts(), r.lowStarts ? 2 : 1);
        if (r.lowStarts) {
            EXPECT_EQ(low->state(), Step::PENDING);
            EXPECT_NE(low->firstMachine(), high->firstMachine());
            EXPECT_TRUE(history(low).empty());
        } else {
            EXPECT_EQ(low->state(), Step::IDLE);
            EXPECT_EQ(low->firstMachine(), nullptr);
            EXPECT_EQ(history(low), (std::vector<std::string>{"P#" + std::string(high->id().chars()) + "#ST"}));
        }
        for (cmStep* s : {low, high})
            if (s->state() == Step::PENDING)
                notice([&] { JobCompletedCommand::do_work(s); });
        for (cmMachine* m : onPath)
            daemon_object().serverpath.dequeue(m);
        onPath.clear();
    }
}

struct MethodRow {
    const char* name;
    const char* rule;
    int order;   // the command code the victim gets
    int state;   // the victim's state after the order
    void (*gone)(cmStep*);   // the notice that it has gone
};

class PreemptionMethod : public PreemptionSearch, public ::testing::WithParamInterface<MethodRow> {};

TEST_P(PreemptionMethod, TheRuleMethodDecidesTheOrder)
{
    const MethodRow& r = GetParam();
    configure(r.rule, 2);
    machines_of("pre.m", 1);
    std::vector<cmStep*> lows = running_lows(1);
    start_orders::reset();
    cmStep* high = add_step("high");
    hard.do_dispatching();
    EXPECT_EQ(count_of(r.order), 1);
    if (r.order != CMD_PreemptJob) {
        EXPECT_EQ(count_of(CMD_PreemptJob), 0);
    }
    EXPECT_EQ(lows[0]->state(), r.state);
    EXPECT_EQ(high->waitingToStart, 1);
    EXPECT_EQ(start_orders::starts(), 0);
    // The job queue daemon's notice that the victim has gone lets the high
    // step start on its machine.
    notice([&] { r.gone(lows[0]); });
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(high->waitingToStart, 0);
    cmMachine* m = high->firstMachine();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->tasks_running, 1);
    EXPECT_EQ(m->runclasses["low"].count, 0);
}

INSTANTIATE_TEST_SUITE_P(Rules, PreemptionMethod,
                         ::testing::Values(MethodRow{"Suspend", "PREEMPT_CLASS[high] = ENOUGH { low }", CMD_PreemptJob,
                                                     Step::PREEMPT_PENDING, &JobPreemptedInboundTransaction::do_work},
                                           MethodRow{"Vacate", "PREEMPT_CLASS[high] = ENOUGH:VACATE { low }", CMD_JobTerminate,
                                                     Step::VACATE_PENDING, &JobVacatedCommand::do_work},
                                           MethodRow{"Remove", "PREEMPT_CLASS[high] = ENOUGH:REMOVE { low }", CMD_JobTerminate,
                                                     Step::REMOVE_PENDING, &JobRemovedCommand::do_work}),
                         [](const ::testing::TestParamInfo<MethodRow>& i) { return std::string(i.param.name); });

struct RefusedRow {
    const char* name;
    const char* what;
    const char* rule;
    int support;
    int highs;   // high steps submitted
};

class PreemptionRefused : public PreemptionSearch, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(PreemptionRefused, TheLastHighStepWaitsForResources)
{
    const RefusedRow& r = GetParam();
    SCOPED_TRACE(r.what);
    configure(r.rule, r.support);
    machines_of("pre.n", 1);
    running_lows(1);
    start_orders::reset();
    std::vector<cmStep*> highs;
    for (int i = 0; i < r.highs; i++)
        highs.push_back(add_step("high"));
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_PreemptJob), r.highs - 1);
    cmStep* last = highs.back();
    EXPECT_EQ(last->waitingToStart, 0);
    EXPECT_NE(messages(last).find("Not enough resources to start now."), std::string::npos) << messages(last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreemptionRefused,
    ::testing::Values(RefusedRow{"SupportZero", "PREEMPTION_SUPPORT 0", "PREEMPT_CLASS[high] = ENOUGH { low }", 0, 1},
                      RefusedRow{"UnknownClass", "a rule naming an unknown class", "PREEMPT_CLASS[high] = ENOUGH { nosuch }", 2, 1},
                      RefusedRow{"NoVictimLeft", "the second of two high steps: no victim left",
                                 "PREEMPT_CLASS[high] = ENOUGH { low }", 2, 2}),
    [](const ::testing::TestParamInfo<RefusedRow>& i) { return std::string(i.param.name); });

// A high step of two tasks on a machine of three starters that a low step
// of one task and a mid step of two fill. Both are candidates, the low one
// first; the mid one's going is enough. Under ENOUGH the low step is tried
// and kept; under ALL it holds the step's machine and goes untried.
struct KindRow {
    const char* name;
    const char* rule;
    int preempted;   // PreemptJob orders
    bool lowGoes;
};

class PreemptionRuleKind : public PreemptionSearch, public ::testing::WithParamInterface<KindRow> {};

TEST_P(PreemptionRuleKind, AnAllVictimOnTheStepsMachineGoesWithoutATrial)
{
    const KindRow& r = GetParam();
    configure(r.rule, 2);
    machines_of("pre.k", 1, false, 3);
    cmStep* low = add_step("low");
    cmStep* mid = add_step("mid", 2);
    hard.do_dispatching();
    for (cmStep* s : {low, mid}) {
        ASSERT_EQ(s->state(), Step::PENDING);
        notice([&] { JobStartedCommand::do_work(s); });
    }
    start_orders::reset();
    cmStep* high = add_step("high", 2);
    hard.do_dispatching();
    const std::string text = log->text();
    EXPECT_NE(text.find("|P_s|=2, preempt=" + std::to_string(r.preempted) + ", binary search=2"), std::string::npos)
        << text;
    EXPECT_EQ(count_of(CMD_PreemptJob), r.preempted);
    EXPECT_EQ(mid->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(low->state(), r.lowGoes ? Step::PREEMPT_PENDING : Step::RUNNING);
    EXPECT_EQ(text.find("PMPT LOG: step " + std::string(low->id().chars()) + " will not be preempted") ==
                  std::string::npos,
              r.lowGoes)
        << text;
    EXPECT_EQ(high->waitingToStart, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PreemptionRuleKind,
    ::testing::Values(KindRow{"Enough", "PREEMPT_CLASS[high] = ENOUGH { low mid }", 1, false},
                      KindRow{"All", "PREEMPT_CLASS[high] = ALL { low } ENOUGH { mid }", 2, true}),
    [](const ::testing::TestParamInfo<KindRow>& i) { return std::string(i.param.name); });

// Victims that are on their way already. A low step being vacated is the
// first candidate and enough: nothing is ordered, the high step takes its
// machine once it has gone, and the running one is left alone.
TEST_F(PreemptionSearch, AStepBeingVacatedIsWaitedForRatherThanAnotherPreempted)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.v", 2);
    std::vector<cmStep*> lows = running_lows(2);
    cmMachine* freed = lows[0]->firstMachine();
    string reason("test");
    lows[0]->writeLock("test");
    lows[0]->terminate(reason, 1);
    lows[0]->unlock("test");
    ASSERT_EQ(lows[0]->state(), Step::VACATE_PENDING);
    start_orders::reset();
    cmStep* high = add_step("high");
    hard.do_dispatching();
    EXPECT_NE(log->text().find("|P_s|=2, preempt=1"), std::string::npos) << log->text();
    EXPECT_EQ(count_of(CMD_PreemptJob), 0);
    EXPECT_EQ(count_of(CMD_JobTerminate), 0);
    EXPECT_EQ(lows[1]->state(), Step::RUNNING);
    EXPECT_EQ(high->waitingToStart, 1);
    notice([&] { JobVacatedCommand::do_work(lows[0]); });
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(high->firstMachine(), freed);
    EXPECT_EQ(lows[1]->state(), Step::RUNNING);
}

// A victim chosen while it resumes is ordered once ResumedJob files it
// Running again, not before.
TEST_F(PreemptionSearch, AVictimStillResumingIsOrderedOnceItRunsAgain)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.r", 1);
    cmStep* low = running_lows(1)[0];
    cmStep* first = add_step("high");
    hard.do_dispatching();
    ASSERT_EQ(count_of(CMD_PreemptJob), 1);
    notice([&] { JobPreemptedInboundTransaction::do_work(low); });
    ASSERT_EQ(first->state(), Step::PENDING);
    notice([&] { JobStartedCommand::do_work(first); });
    notice([&] { JobCompletedCommand::do_work(first); });
    hard.do_dispatching();
    ASSERT_EQ(low->state(), Step::RESUME_PENDING);
    ASSERT_EQ(count_of(CMD_JobResume), 1);

    cmStep* second = add_step("high");
    hard.do_dispatching();
    EXPECT_EQ(second->waitingToStart, 1);
    EXPECT_EQ(count_of(CMD_PreemptJob), 1) << "no order while the victim resumes";
    notice([&] { JobResumedInboundTransaction::do_work(low); });
    EXPECT_EQ(count_of(CMD_PreemptJob), 2);
    EXPECT_EQ(low->state(), Step::PREEMPT_PENDING);
    notice([&] { JobPreemptedInboundTransaction::do_work(low); });
    EXPECT_EQ(second->state(), Step::PENDING);
    EXPECT_EQ(second->waitingToStart, 0);
}

// A victim still starting that its machine refuses has gone too: the
// start waiting for it goes out, and no order follows the refused step.
TEST_F(PreemptionSearch, AStartingVictimRefusedByItsMachineLetsTheWaitingStartGo)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.j", 1);
    cmStep* low = add_step("low");
    hard.do_dispatching();
    ASSERT_EQ(low->state(), Step::PENDING);
    notice([&] { JobStartingInboundTransaction::do_work(low); });
    ASSERT_EQ(low->state(), Step::STARTING);
    cmStep* high = add_step("high");
    hard.do_dispatching();
    ASSERT_EQ(high->waitingToStart, 1);
    EXPECT_EQ(count_of(CMD_PreemptJob), 0);
    const int starts = start_orders::starts();
    notice([&] { JobRejectedCommand::do_work(low); });
    EXPECT_EQ(low->state(), Step::IDLE);
    EXPECT_EQ(start_orders::starts(), starts + 1);
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(high->waitingToStart, 0);
    EXPECT_TRUE(JobStartPreemptCollection::theInstance()->toBePreempted.empty());
    EXPECT_EQ(count_of(CMD_PreemptJob), 0);
}

// Three low candidates A, B, C, in victim order (their ids), on three
// machines of two starters; A and B share theirs with a mid step no rule
// names, C fills its own. A high step of two tasks fits only once C has
// gone: the search stops at C, A and B are each tried and kept, and C, the
// last still to go, is preempted untried.
TEST_F(PreemptionSearch, TheSearchStopsAtTheThirdCandidateAndSparesTheTwoBefore)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.c", 3, false, 2);
    std::vector<cmStep*> placed;
    for (std::pair<const char*, int> d : {std::make_pair("low", 1), std::make_pair("mid", 1), std::make_pair("low", 1),
                                          std::make_pair("mid", 1), std::make_pair("low", 2)}) {
        cmStep* s = add_step(d.first, d.second);
        hard.do_dispatching();
        ASSERT_EQ(s->state(), Step::PENDING) << s->id().chars();
        notice([&] { JobStartedCommand::do_work(s); });
        placed.push_back(s);
    }
    cmStep* a = placed[0];
    cmStep* b = placed[2];
    cmStep* c = placed[4];
    ASSERT_EQ(a->firstMachine(), placed[1]->firstMachine());
    ASSERT_EQ(b->firstMachine(), placed[3]->firstMachine());
    ASSERT_NE(a->firstMachine(), b->firstMachine());
    ASSERT_NE(c->firstMachine(), a->firstMachine());
    ASSERT_NE(c->firstMachine(), b->firstMachine());
    start_orders::reset();
    cmStep* high = add_step("high", 2);
    hard.do_dispatching();
    const std::string text = log->text();
    EXPECT_NE(text.find("|P_s|=3, preempt=1, binary search=3, minimization=2, savings=2"), std::string::npos)
        << text;
    for (cmStep* kept : {a, b}) {
        EXPECT_NE(text.find("PMPT LOG: step " + std::string(kept->id().chars()) + " will not be preempted"),
                  std::string::npos) << text;
        EXPECT_EQ(kept->state(), Step::RUNNING);
    }
    EXPECT_NE(text.find("PMPT LOG: step " + std::string(c->id().chars()) + " will be preempted"), std::string::npos)
        << text;
    EXPECT_EQ(c->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(count_of(CMD_PreemptJob), 1);
    // All gone, the binary search's one probe (A and B gone), the placement
    // over the prefix that books the step, then a trial for A and one for
    // B against the requirement layer: none for C, no placement after.
    EXPECT_EQ(hard.lastPreemptionTrials, 5);
    EXPECT_EQ(occurrences(text, "PMPT LOG: test_schedule_with_requirements(" + std::string(high->id().chars()) +
                                    ") - There is solution."),
              2u);
    EXPECT_EQ(high->waitingToStart, 1);
    notice([&] { JobPreemptedInboundTransaction::do_work(c); });
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(high->firstMachine(), c->firstMachine());
}

// Preempting every candidate still leaves the high step short (three tasks
// on a machine of three starters where a mid step no rule names holds
// one): nothing is preempted, and the planning spaces hold the
// candidates' share again, so a low step waiting after it in the same
// cycle finds no room either.
TEST_F(PreemptionSearch, WhenAllCandidatesGoneStillGiveNoPlaceThePlanIsAsBefore)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.s", 1, false, 3);
    std::vector<cmStep*> lows = running_lows(2);
    cmStep* mid = add_step("mid");
    hard.do_dispatching();
    ASSERT_EQ(mid->state(), Step::PENDING);
    notice([&] { JobStartedCommand::do_work(mid); });
    cmMachine* m = lows[0]->firstMachine();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->tasks_running, 3);
    start_orders::reset();
    cmStep* high = add_step("high", 3);
    cmStep* late = add_step("low");
    hard.do_dispatching();
    const std::string text = log->text();
    EXPECT_NE(text.find("BF PR: PREEMPT. If P_s is preempted, still no solution."), std::string::npos) << text;
    EXPECT_EQ(count_of(CMD_PreemptJob), 0);
    EXPECT_EQ(count_of(CMD_JobTerminate), 0);
    EXPECT_EQ(start_orders::starts(), 0);
    EXPECT_EQ(high->waitingToStart, 0);
    EXPECT_EQ(late->state(), Step::IDLE);
    for (cmStep* s : lows)
        EXPECT_EQ(s->state(), Step::RUNNING);
    EXPECT_EQ(m->tasks_running, 3);
    EXPECT_EQ(m->tasks_running.getVirtual(), 3);
    EXPECT_EQ(m->runclasses["low"].count.getVirtual(), 2);
    EXPECT_EQ(m->steps_running.getVirtual(), 3);

    // Asked by itself, the search leaves the decision's phase (3: the
    // range begins at V0) and the step's range set.
    VirtualSpaceTable& vs = virtual_spaces();
    vs.setCurrentRange(0, 0);
    StepScheduleResult::_current_schedule_phase = 1;
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    c->lock.pr();
    EXPECT_FALSE(hard.schedule_step_using_preemption(high));
    c->lock.v();
    EXPECT_EQ(StepScheduleResult::_current_schedule_phase, 3);
    EXPECT_EQ(vs.currentFirst, 0);
    EXPECT_EQ(vs.currentLast, hard.computeLastInterferingVirtualSpace(high));
    vs.setCurrentRange(0, 0);
}

// A suspended step resumes only where what it gave up is free again: its
// preemptable licence, taken meanwhile by another holder, keeps it
// Preempted (no JobResume) until that holder gives it back.
TEST_F(PreemptionSearch, ASuspendedStepResumesOnlyWhenItsPreemptableResourceIsFreeAgain)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.l", 1);
    cmMachine* m = machines.back();
    KwResource* licence = new KwResource(string("licence"), 1);
    licence->_resource_type = KwResource::RESOURCE_PREEMPTABLE;
    m->addResource(licence);
    cmStep* low = add_step("low");
    UiList<Task>::cursor_t tc = nullptr;
    low->firstNode()->tasks.next(tc)->addResourceReq("licence", 1);
    hard.do_dispatching();
    ASSERT_EQ(low->state(), Step::PENDING);
    notice([&] { JobStartedCommand::do_work(low); });
    ASSERT_EQ(licence->amountUsedByStep(low->id()), 1u);
    cmStep* high = add_step("high");
    hard.do_dispatching();
    ASSERT_EQ(count_of(CMD_PreemptJob), 1);
    notice([&] { JobPreemptedInboundTransaction::do_work(low); });
    ASSERT_EQ(low->state(), Step::PREEMPTED);
    notice([&] { JobStartedCommand::do_work(high); });
    notice([&] { JobCompletedCommand::do_work(high); });
    // The suspended step's licence went to another holder.
    licence->release(low->id());
    licence->consume(1, string("pre.l.other"));
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 0);
    EXPECT_EQ(low->state(), Step::PREEMPTED);
    EXPECT_NE(log->text().find("PMPT LOG: test_schedule_with_requirements() - mach->kwres overbooked"), std::string::npos);
    EXPECT_NE(log->text().find("cannot resume yet"), std::string::npos);
    licence->release(string("pre.l.other"));
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 1);
    EXPECT_EQ(low->state(), Step::RESUME_PENDING);
}

// A machine of two starters whose switch adapter has one window, held by
// a running low step; a high step asks for a window too. When preemption
// gives adapters back (2) the low step is suspended for it: the high
// step's plan books the window its victim still holds, and its start
// holds it once the victim has given it back. While the high step holds
// it the suspended step is not planned to resume (its window is not
// free); once the high step has ended it resumes on its own window.
// When preemption keeps adapters (3) suspending the low step frees no
// window: nothing is preempted and the high step waits.
TEST_F(PreemptionSearch, ASuspendedVictimsWindowGoesToTheStepThatPreemptsIt)
{
    struct Row {
        const char* what;
        int mode;
        bool preempts;
    } rows[] = {
        {"adapters given back", 2, true},
        {"adapters kept", 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        start_orders::reset();
        configure("PREEMPT_CLASS[high] = ENOUGH { low }", r.mode);
        const std::string host = std::string("pre.w") + std::to_string(r.mode);
        machines_of(host.c_str(), 1, false, 2);
        cmMachine* m = machines.back();
        KwSwitchAdapter* sw = switch_adapter(m, {5});
        auto windows_of = [m](cmStep* s) { return PreemptionSearch::windows_of(s, m); };
        auto holder_of = [&](int w) -> cmStep* {
            auto held = sw->heldWindows.find(w);
            for (cmStep* s : steps) {
                NodeMachineUsage* u = held == sw->heldWindows.end() ? nullptr : s->firstNode()->machineUsage(*m);
                UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
                while (auto* a = u != nullptr ? u->adapterUsages.associations.next(ac) : nullptr)
                    if (a->attribute == held->second)
                        return s;
            }
            return nullptr;
        };
        cmStep* low = add_step("low");
        asks_a_window(low);
        hard.do_dispatching();
        notice([&] { JobStartedCommand::do_work(low); });
        ASSERT_EQ(low->state(), Step::RUNNING);
        ASSERT_EQ(windows_of(low), std::vector<int>{5});
        ASSERT_EQ(holder_of(5), low);

        cmStep* high = add_step("high");
        asks_a_window(high);
        const std::string::size_type from = log->text().size();
        hard.do_dispatching();
        std::string text = log->text().substr(from);
        EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
        EXPECT_EQ(text.find("no usable window left"), std::string::npos) << text;
        if (!r.preempts) {
            EXPECT_EQ(count_of(CMD_PreemptJob), 0) << text;
            EXPECT_EQ(low->state(), Step::RUNNING);
            EXPECT_EQ(high->state(), Step::IDLE);
            EXPECT_EQ(high->waitingToStart, 0);
            EXPECT_EQ(holder_of(5), low);
            continue;
        }
        ASSERT_EQ(count_of(CMD_PreemptJob), 1) << text;
        EXPECT_EQ(low->state(), Step::PREEMPT_PENDING);
        EXPECT_EQ(high->waitingToStart, 1);
        // Booked in the plan on the window its victim still holds.
        EXPECT_EQ(windows_of(high), std::vector<int>{5});
        EXPECT_EQ(holder_of(5), low);

        notice([&] { JobPreemptedInboundTransaction::do_work(low); });
        EXPECT_EQ(low->state(), Step::PREEMPTED);
        EXPECT_EQ(high->state(), Step::PENDING);
        EXPECT_EQ(holder_of(5), high);
        EXPECT_EQ(sw->windows_used.getReal(), 1);
        notice([&] { JobStartedCommand::do_work(high); });

        // Its window taken, the suspended step is not planned to resume.
        const std::string::size_type held = log->text().size();
        hard.do_dispatching();
        text = log->text().substr(held);
        EXPECT_EQ(count_of(CMD_JobResume), 0) << text;
        EXPECT_EQ(low->state(), Step::PREEMPTED);
        EXPECT_EQ(low->waitingToStart, 0);
        EXPECT_NE(text.find("PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked"), std::string::npos)
            << text;
        EXPECT_NE(text.find("cannot resume yet"), std::string::npos) << text;
        EXPECT_EQ(text.find("cannot be resumed (rc"), std::string::npos) << text;

        notice([&] { JobCompletedCommand::do_work(high); });
        EXPECT_EQ(sw->windows_used.getReal(), 0);
        hard.do_dispatching();
        EXPECT_EQ(count_of(CMD_JobResume), 1);
        EXPECT_EQ(low->state(), Step::RESUME_PENDING);
        EXPECT_EQ(windows_of(low), std::vector<int>{5});
        EXPECT_EQ(holder_of(5), low);
        EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
    }
}

// The resume trial of a suspended coscheduled set, whose members gave
// their windows back, tests the members in turn, each one's windows
// wanted by the next: the set fits on its members' own windows, not when
// two of them would take back one window, nor when another step holds
// one of theirs now.
TEST_F(PreemptionSearch, TheResumeTrialOfASuspendedSetWantsEachMembersOwnWindow)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.ws", 1, false, 2);
    cmMachine* m = machines.back();
    KwSwitchAdapter* sw = switch_adapter(m, {5, 6});
    const std::vector<cmStep*> set = coscheduled_set("pre.ws", 2, {"low", "low"});
    for (cmStep* s : set)
        asks_a_window(s);
    hard.do_dispatching();
    for (cmStep* s : set) {
        ASSERT_EQ(s->state(), Step::PENDING) << messages(s) << log->text();
        notice([&] { JobStartedCommand::do_work(s); });
    }
    cmStep *a = set[0], *b = set[1];
    ASSERT_EQ(windows_of(a, m), std::vector<int>{5});
    ASSERT_EQ(windows_of(b, m), std::vector<int>{6});
    for (cmStep* s : set)
        notice([&] { s->preempt_used_resources(); });
    ASSERT_TRUE(sw->heldWindows.empty());
    hard.do_dispatching();   // a plan of the set's machine as it is now
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
    KwAdapterUsage* second = b->firstNode()->machineUsage(*m)->adapterUsages.associations.next(ac)->attribute;
    KwAdapterUsage* other = new KwAdapterUsage();
    other->get_ref(nullptr);
    other->adapterName = "sn0";
    struct Row {
        const char* what;
        int secondWindow;
        int otherHolds;   // a window another step holds (-1: none)
        bool fits;
    } rows[] = {
        {"each member's own window", 6, -1, true},
        {"both members would take back one window", 5, -1, false},
        {"another step holds the second member's window", 6, 6, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        second->window = second->window2 = r.secondWindow;
        if (r.otherHolds >= 0) {
            other->window = other->window2 = r.otherHolds;
            sw->charge(other);
        }
        const std::string::size_type from = log->text().size();
        bool fits = false;
        notice([&] {
            PreemptResourcesTracker::MachineSet locked;
            PreemptResourcesTracker::lockMachinesOf(a, &locked, true);
            for (cmStep* s : set)
                PreemptResourcesTracker::initializeRequirementsOnResources(s, PreemptResourcesTracker::SUSPEND);
            fits = hard.test_schedule_with_requirements(a, PreemptResourcesTracker::SUSPEND);
            for (cmStep* s : set)
                PreemptResourcesTracker::initializeRequirementsOnResources(s, PreemptResourcesTracker::SUSPEND);
            PreemptResourcesTracker::unlockMachinesOf(&locked);
        });
        EXPECT_EQ(fits, r.fits);
        const std::string text = log->text().substr(from);
        EXPECT_EQ(text.find("PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked") != std::string::npos,
                  !r.fits)
            << text;
        sw->release(other);
    }
    second->window = second->window2 = 6;
    other->rel_ref(nullptr);
}

// The victim order knows the limits that stop the step: with its job
// queue daemon at its limit of scheduled steps the order ranks the
// candidates from that daemon first.
TEST_F(PreemptionSearch, TheVictimOrderIsToldOfTheJobQueueDaemonsLimit)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.q", 3);
    running_lows(3);
    machines.front()->workingMaxJobsScheduled = 3;
    add_step("high");
    hard.do_dispatching();
    const std::string text = log->text();
    EXPECT_NE(text.find("BF PR: JSH - too many cm_machine->steps_scheduled"), std::string::npos) << text;
    EXPECT_NE(text.find("Machine_stepsScheduled_Sorter req=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("BF PR: JSH - no global constraints found"), std::string::npos);
    machines.front()->workingMaxJobsScheduled = 0;
}

// A step bound to a reservation is never helped by preemption.
TEST_F(PreemptionSearch, AStepBoundToAReservationPreemptsNothing)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.b", 1);
    running_lows(1);
    cmStep* high = add_step("high");
    high->reservation_id = "pre.b.r.1";
    hard.do_dispatching();
    EXPECT_NE(log->text().find("BF PR: PREEMPT. " + std::string(high->id().chars()) +
                               " is bound to reservation; preemption disabled for it."),
              std::string::npos)
        << log->text();
    EXPECT_EQ(count_of(CMD_PreemptJob), 0);
    EXPECT_EQ(high->waitingToStart, 0);
    high->reservation_id = "";
}

// With preemption on, a step of a class without a rule of its own still
// goes to the search, which says why it preempts nothing; with it off
// the search is not asked.
TEST_F(PreemptionSearch, AStepWithoutRulesIsToldSoByTheSearch)
{
    struct Row {
        int support;
        const char* line;
        bool searched;
    };
    const Row rows[] = {{2, "Trying preemption, then top-dog", true},
                        {3, "Trying preemption, then top-dog", true},
                        {1, "Preemption not enabled. Trying top-dog", false},
                        {0, "Preemption not enabled. Trying top-dog", false}};
    // Top dogs allowed: a step without rules is decided, not skipped for
    // want of free initiators.
    daemon_object().maxTopDogs = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.support);
        log.reset();
        log.reset(new TempLogFile("vorax-preemption-search", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        configure("PREEMPT_CLASS[mid] = ENOUGH { low }", r.support);
        if (machines.empty()) {
            machines_of("pre.nr", 1);
            running_lows(1);
        }
        start_orders::reset();
        cmStep* high = add_step("high");
        hard.do_dispatching();
        const std::string text = log->text();
        EXPECT_NE(text.find(std::string("BF PR: NO SOLUTION IN V0 :-(. ") + r.line), std::string::npos) << text;
        const std::string none = "BF PR: PREEMPT. " + std::string(high->id().chars()) + " has no preempt rules defined.";
        EXPECT_EQ(text.find(none) != std::string::npos, r.searched) << text;
        EXPECT_EQ(count_of(CMD_PreemptJob), 0);
        EXPECT_EQ(high->waitingToStart, 0);
        EXPECT_EQ(high->state(), Step::IDLE);
    }
}

// A Preempted low step without room on its own machine is decided like
// a waiting one: its class's rule over mid lets it preempt the mid step
// that took its place and resume once that one has gone (its history's
// resume line written when the search chose); without a rule, a top dog
// allowed, it is planned at the mid step's end, which its resume line
// names.
TEST_F(PreemptionSearch, ASuspendedStepWithoutRoomPreemptsTheStepInItsPlace)
{
    cmStep *low = nullptr, *mid = nullptr;
    suspended_behind("PREEMPT_CLASS[low] = ENOUGH { mid }", "pre.sb", low, mid);
    const size_t before = log->text().size();
    hard.do_dispatching();
    const std::string text = log->text().substr(before);
    EXPECT_NE(text.find("step " + std::string(low->id().chars()) + " is PREEMPTED."), std::string::npos) << text;
    EXPECT_NE(text.find("BF PR: NO SOLUTION IN V0 :-(. Trying preemption, then top-dog"), std::string::npos) << text;
    EXPECT_NE(text.find("BF PR: PREEMPT. |P_s|=1, preempt=1"), std::string::npos) << text;
    EXPECT_EQ(count_of(CMD_PreemptJob), 1);
    EXPECT_EQ(count_of(CMD_JobResume), 0);
    EXPECT_EQ(mid->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(low->waitingToStart, 1);
    EXPECT_EQ(low->state(), Step::PREEMPTED);
    ASSERT_FALSE(history(low).empty());
    EXPECT_EQ(history(low).back(), "R#N/A#PM") << low->preemptionHistory.chars();
    EXPECT_EQ(history(mid).back(), "P#" + std::string(low->id().chars()) + "#RN") << mid->preemptionHistory.chars();
    notice([&] { JobPreemptedInboundTransaction::do_work(mid); });
    EXPECT_EQ(mid->state(), Step::PREEMPTED);
    EXPECT_EQ(count_of(CMD_JobResume), 1);
    EXPECT_EQ(low->state(), Step::RESUME_PENDING);
    EXPECT_EQ(low->waitingToStart, 0);
    EXPECT_EQ(low->firstMachine()->tasks_running, 1);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
}

TEST_F(PreemptionSearch, ASuspendedStepWithoutRoomOrRuleBecomesATopDog)
{
    cmStep *low = nullptr, *mid = nullptr;
    suspended_behind("PREEMPT_CLASS[high] = ENOUGH { low }", "pre.sd", low, mid);
    const size_t before = log->text().size();
    hard.do_dispatching();
    const std::string text = log->text().substr(before);
    EXPECT_NE(text.find("BF PR: PREEMPT. " + std::string(low->id().chars()) + " has no preempt rules defined."),
              std::string::npos)
        << text;
    EXPECT_EQ(count_of(CMD_PreemptJob), 0);
    EXPECT_EQ(count_of(CMD_JobResume), 0);
    EXPECT_EQ(mid->state(), Step::RUNNING);
    EXPECT_EQ(low->state(), Step::PREEMPTED);
    EXPECT_NE(messages(low).find("This step is a top-dog."), std::string::npos) << messages(low);
    ASSERT_FALSE(history(low).empty());
    EXPECT_EQ(history(low).back(), "R#N/A#PM") << low->preemptionHistory.chars();
    // The resume line's second time is the planned start, an hour on.
    const std::string all = low->preemptionHistory.chars();
    const std::string::size_type nl = all.rfind('\n', all.size() - 2);
    const std::string last = all.substr(nl == std::string::npos ? 0 : nl + 1);
    std::vector<std::string> f;
    for (std::string::size_type a = 0, hash; (hash = last.find('#', a)) != std::string::npos; a = hash + 1)
        f.push_back(last.substr(a, hash - a));
    ASSERT_EQ(f.size(), 5u) << last;
    EXPECT_NE(f[1], f[3]) << last;
}

// A step that arrives Preempted (as a restarted negotiator hears of a
// suspended one) is counted on its machines and its suspension's share
// given back again, so that it resumes when its machines have room.
TEST_F(PreemptionSearch, AStepArrivingPreemptedGivesItsShareBackAndResumes)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.ar", 1);
    cmStep* low = running_lows(1)[0];
    cmMachine* m = low->firstMachine();
    ASSERT_NE(m, nullptr);
    cm& d = daemon_object();
    d.dequeue_step(low);
    low->decrement_count();
    ASSERT_EQ(m->tasks_running.getReal(), 0);
    low->changeState(Step::PREEMPTED);
    low->preemptingStep = "pre.ar.9.0";
    ASSERT_EQ(d.setup_step(low, nullptr), 1);
    EXPECT_EQ(low->resourcesReleased, 1);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->runclasses["low"].count.getReal(), 0);
    d.add_step_queue(low);
    start_orders::reset();
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 1) << log->text();
    EXPECT_EQ(low->state(), Step::RESUME_PENDING);
    EXPECT_EQ(m->tasks_running.getReal(), 1);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
}

// A coscheduled low set of two steps, each of two tasks and a preemptable
// licence on its own machine of two starters, is suspended whole for a
// high step of two tasks; a second one takes the other machine once the set
// has gone. When the high step on one member's machine ends, the set does not resume: the other member's machine is still full.
// Once both have ended but the second member's licence went to another
// holder, it still waits whole. With the licence back, every member gets
// its JobResume in the same cycle, with its history's R line. Its class
// allows two running steps: the suspended members keep their places in
// the class's count, and each is counted once.
TEST_F(PreemptionSearch, ASuspendedCoscheduledSetResumesWholeOnceEveryMemberHasRoom)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    ClassRec* low = daemon_object().do_get_class("low");
    struct Limit {
        ClassRec* c;
        int saved;
        ~Limit() { c->max_steps_running = saved; }
    } limit{low, low->max_steps_running};
    low->max_steps_running = 2;
    machines_of("pre.cr", 2, false, 2);
    std::vector<KwResource*> licences;
    for (size_t i = 1; i < machines.size(); i++) {
        licences.push_back(new KwResource(string("licence"), 2));
        licences.back()->_resource_type = KwResource::RESOURCE_PREEMPTABLE;
        machines[i]->addResource(licences.back());
    }
    const std::vector<cmStep*> set = coscheduled_set("pre.cr", 2, {"low", "low"}, 2);
    cmStep *a = set[0], *b = set[1];
    for (cmStep* s : set) {
        UiList<Task>::cursor_t tc = nullptr;
        s->firstNode()->tasks.next(tc)->addResourceReq("licence", 1);
    }
    hard.do_dispatching();
    for (cmStep* s : set) {
        ASSERT_EQ(s->state(), Step::PENDING) << messages(s);
        notice([&] { JobStartedCommand::do_work(s); });
    }
    ASSERT_NE(a->firstMachine(), b->firstMachine());
    next_job("pre.cr", 3);
    cmStep* h1 = add_step("high", 2);
    cmStep* h2 = add_step("high", 2);
    hard.do_dispatching();
    ASSERT_EQ(count_of(CMD_PreemptJob), 2) << log->text();
    for (cmStep* s : set) {
        ASSERT_EQ(s->state(), Step::PREEMPT_PENDING);
        notice([&] { JobPreemptedInboundTransaction::do_work(s); });
        ASSERT_EQ(s->state(), Step::PREEMPTED);
    }
    // The first high step starts once both members have gone, the second
    // in the next cycle.
    EXPECT_EQ(h1->state(), Step::PENDING);
    EXPECT_EQ(h2->state(), Step::IDLE);
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 0);
    for (cmStep* h : {h1, h2}) {
        ASSERT_EQ(h->state(), Step::PENDING);
        notice([&] { JobStartedCommand::do_work(h); });
    }
    cmStep* onA = h1->firstMachine() == a->firstMachine() ? h1 : h2;
    cmStep* onB = onA == h1 ? h2 : h1;
    ASSERT_EQ(onB->firstMachine(), b->firstMachine());

    notice([&] { JobCompletedCommand::do_work(onA); });
    const size_t before = log->text().size();
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 0) << log->text().substr(before);
    EXPECT_EQ(a->state(), Step::PREEMPTED);
    EXPECT_EQ(b->state(), Step::PREEMPTED);
    EXPECT_EQ(b->firstMachine()->tasks_running, 2) << "the high step alone";
    EXPECT_NE(log->text().find("cannot resume yet: its machines have no room for it.", before), std::string::npos)
        << log->text().substr(before);

    notice([&] { JobCompletedCommand::do_work(onB); });
    KwResource* licenceOfB = b->firstMachine() == machines[1] ? licences[0] : licences[1];
    ASSERT_EQ(licenceOfB->amountUsedByStep(b->id()), 2u);
    licenceOfB->release(b->id());
    licenceOfB->consume(1, string("pre.cr.other"));
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 0);
    EXPECT_EQ(a->state(), Step::PREEMPTED);
    EXPECT_EQ(b->state(), Step::PREEMPTED);
    licenceOfB->release(string("pre.cr.other"));
    const size_t last = log->text().size();
    hard.do_dispatching();
    EXPECT_EQ(count_of(CMD_JobResume), 2) << log->text().substr(last);
    for (cmStep* s : set) {
        EXPECT_EQ(s->state(), Step::RESUME_PENDING);
        EXPECT_EQ(s->firstMachine()->tasks_running, 2);
        const std::vector<std::string> h = history(s);
        ASSERT_EQ(h.size(), 2u) << s->preemptionHistory.chars();
        EXPECT_EQ(h[1], "R#N/A#PM");
    }
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
}

// A running coscheduled low set, one member on each machine of one
// starter, is one candidate of a high step of one task: while a member may
// not be preempted the set is none, and nothing is preempted; then both
// members are suspended together (|P_s| = 1) and the high step starts once
// the last of them has gone.
TEST_F(PreemptionSearch, ARunningCoscheduledSetIsPreemptedWholeOrNotAtAll)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    machines_of("pre.cg", 2);
    const std::vector<cmStep*> set = coscheduled_set("pre.cg", 2, {"low", "low"});
    hard.do_dispatching();
    for (cmStep* s : set) {
        ASSERT_EQ(s->state(), Step::PENDING) << messages(s);
        notice([&] { JobStartedCommand::do_work(s); });
    }
    next_job("pre.cg", 3);
    cmStep* high = add_step("high");
    set[1]->preemptable = 0;
    hard.do_dispatching();
    EXPECT_NE(log->text().find("BF PR: PREEMPT. There is nothing to be preempted."), std::string::npos) << log->text();
    EXPECT_EQ(count_of(CMD_PreemptJob), 0);
    set[1]->preemptable = 1;
    const size_t before = log->text().size();
    hard.do_dispatching();
    const std::string text = log->text().substr(before);
    EXPECT_NE(text.find("|P_s|=1, preempt=1"), std::string::npos) << text;
    EXPECT_EQ(count_of(CMD_PreemptJob), 2) << text;
    EXPECT_EQ(high->waitingToStart, 1);
    for (cmStep* s : set) {
        EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
        EXPECT_EQ(history(s), std::vector<std::string>{"P#" + std::string(high->id().chars()) + "#RN"});
    }
    notice([&] { JobPreemptedInboundTransaction::do_work(set[0]); });
    EXPECT_EQ(high->state(), Step::IDLE) << "it waits for the whole set";
    notice([&] { JobPreemptedInboundTransaction::do_work(set[1]); });
    EXPECT_EQ(high->state(), Step::PENDING);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
}

// A coscheduled high set whose members run on different machines (the
// first only where high runs, the second only where mid runs), each
// machine of one starter full with a low step: the victims must free room
// for both members, so both low steps are suspended, and the set starts
// whole once both have gone.
TEST_F(PreemptionSearch, ACoscheduledSetsVictimsFreeRoomForEveryMember)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }\nPREEMPT_CLASS[mid] = ENOUGH { low }", 2);
    machines_of("pre.cv", 2, false, 1, {{"low", "high"}, {"low", "mid"}});
    std::vector<cmStep*> lows = running_lows(2);
    ASSERT_NE(lows[0]->firstMachine(), lows[1]->firstMachine());
    const std::vector<cmStep*> set = coscheduled_set("pre.cv", 2, {"high", "mid"});
    start_orders::reset();
    hard.do_dispatching();
    const std::string text = log->text();
    EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
    EXPECT_NE(text.find("|P_s|=2, preempt=2"), std::string::npos) << text;
    ASSERT_EQ(count_of(CMD_PreemptJob), 2) << text;
    EXPECT_EQ(start_orders::starts(), 0);
    for (cmStep* l : lows) {
        ASSERT_EQ(l->state(), Step::PREEMPT_PENDING);
        notice([&] { JobPreemptedInboundTransaction::do_work(l); });
    }
    EXPECT_EQ(start_orders::starts(), 2);
    for (cmStep* s : set)
        EXPECT_EQ(s->state(), Step::PENDING) << messages(s);
    EXPECT_EQ(set[0]->dispatchTime, set[1]->dispatchTime);
    EXPECT_EQ(set[0]->firstMachine(), machines[1]);
    EXPECT_EQ(set[1]->firstMachine(), machines[2]);
}

// A coscheduled low set planned as top dogs (one per member, each on a
// machine of one starter at the end of the low step running there) stands
// in the way of a two-hour high step: the top dog it must preempt takes the
// set's other top dog with it, each member gets its TD line, and the set
// is planned again once: one top dog per member, no more.
TEST_F(PreemptionSearch, ACoscheduledSetsTopDogsArePreemptedTogether)
{
    configure("PREEMPT_CLASS[high] = ENOUGH { low }", 2);
    daemon_object().maxTopDogs = 1;
    machines_of("pre.ct", 2);
    std::vector<cmStep*> lows = running_lows(2);
    const std::vector<cmStep*> set = coscheduled_set("pre.ct", 2, {"low", "low"});
    next_job("pre.ct", 3);
    cmStep* high = add_step("high");
    high->stepVars()->wallClockLimit.make().hard = 7200;
    start_orders::reset();
    hard.do_dispatching();
    const std::string text = log->text();
    EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
    ASSERT_EQ(count_of(CMD_PreemptJob), 1) << text;
    EXPECT_EQ(high->waitingToStart, 1);
    const std::string hid = high->id().chars();
    for (cmStep* s : set) {
        EXPECT_NE(text.find("PMPT LOG: PREEMPT. top-dog " + std::string(s->id().chars()) + " preempted by " + hid + "."),
                  std::string::npos)
            << text;
        EXPECT_EQ(history(s), std::vector<std::string>{"P#" + hid + "#TD"});
        EXPECT_EQ(s->state(), Step::IDLE);
    }
    EXPECT_EQ(occurrences(text, "BF PR: Future start time successfully recomputed for top-dog "), 1u) << text;
    // One top dog per member in the cycle's plan, which its end keeps as
    // the record of the next.
    std::vector<cmStep*> planned;
    cm& d = daemon_object();
    for (int i = 0; i < d.previous_top_dogs.size(); i++)
        if (std::find(set.begin(), set.end(), d.previous_top_dogs[i]->step) != set.end())
            planned.push_back(d.previous_top_dogs[i]->step);
    std::sort(planned.begin(), planned.end());
    std::vector<cmStep*> members = set;
    std::sort(members.begin(), members.end());
    EXPECT_EQ(planned, members);
    for (cmStep* s : set)
        EXPECT_EQ(s->topDogMark, 1);
}

} // namespace
