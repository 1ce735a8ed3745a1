// The selections of the user requests and the widening of a selection:
// names given twice, a host list cut short by an empty name, a recurring
// job with a refused step, a coscheduled group selected twice, Terminated
// entries, and the new priority of the priority request.
#include "usercmd_fixture.h"

#include <set>

#include "model/user_rec.h"
#include "usercmd/modify_job_inbound_transaction.h"
#include "usercmd/preempt_job_inbound_transaction.h"
#include "usercmd/prio_command.h"

namespace {

using namespace usercmd_fixture;

// A request whose filter refuses the steps named and notes every step it
// is offered and every step it processes.
class Probe : public cmUserCommand {
public:
    Probe(KwStream& s) : cmUserCommand(s, nullptr) {}
    void do_command() override {}
    int check_step(cmStep* s) override
    {
        offered.push_back(s->id().chars());
        return refused.count(s->id().chars()) ? 0 : 1;
    }
    int process_step(cmStep* s) override
    {
        processed.push_back(s->id().chars());
        return 1;
    }
    std::set<std::string> refused;
    std::vector<std::string> offered;
    std::vector<std::string> processed;
};

std::vector<std::string> ids(Vector<cmStep*>& v)
{
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++)
        out.push_back(v[i]->id().chars());
    return out;
}

class StepSelection : public UserRequests {
protected:
    void SetUp() override
    {
        UserRequests::SetUp();
        stream.reset(new KwStream(new FileDesc(-1), XDR_DECODE));
        probe.reset(new Probe(*stream));
    }
    void TearDown() override
    {
        probe.reset();
        stream.reset();
        UserRequests::TearDown();
    }
    static void set(Vector<string>& to, std::initializer_list<const char*> names)
    {
        to.clear();
        for (const char* n : names)
            to.insert(string(n));
    }
    std::unique_ptr<KwStream> stream;
    std::unique_ptr<Probe> probe;
};

// Names given twice select twice; each entry holds a reference of its own,
// which processing gives back.
TEST_F(StepSelection, NamesGivenTwiceSelectTwice)
{
    make_job("jq.host.1", "ann", 2);
    make_job("jq.host.2", "bob", 1);
    cmStep* s0 = step("jq.host.1.0");
    int refs = s0->display_ref();
    struct Row {
        const char* what;
        std::function<void(Probe&, Vector<cmStep*>*)> select;
        std::vector<std::string> expect;
    } rows[] = {
        {"a job twice",
         [](Probe& p, Vector<cmStep*>* v) {
             set(p.job_list, {"jq.host.1", "jq.host.1"});
             p.scan_cmdjoblist(v);
         },
         {"jq.host.1.0", "jq.host.1.1", "jq.host.1.0", "jq.host.1.1"}},
        {"a step twice",
         [](Probe& p, Vector<cmStep*>* v) {
             set(p.step_list, {"jq.host.1.0", "nowhere.1.0", "jq.host.1.0"});
             p.scan_cmdsteplist(v);
         },
         {"jq.host.1.0", "jq.host.1.0"}},
        {"a user twice",
         [](Probe& p, Vector<cmStep*>* v) {
             set(p.user_list, {"ann", "ann"});
             p.scan_userlist(v);
         },
         {"jq.host.1.0", "jq.host.1.0", "jq.host.1.1", "jq.host.1.1"}},
        {"a class and a group",
         [](Probe& p, Vector<cmStep*>* v) {
             set(p.class_list, {"c1", "", "c2"});
             p.scan_classlist(v);
             set(p.group_list, {"none"});
             p.scan_grouplist(v);
         },
         {"jq.host.1.0", "jq.host.1.1", "jq.host.2.0"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Vector<cmStep*> v(0, 5);
        r.select(*probe, &v);
        EXPECT_EQ(ids(v), r.expect);
        EXPECT_GT(s0->display_ref(), refs);
        probe->process_step_list(&v);
        EXPECT_EQ(s0->display_ref(), refs);
    }
    EXPECT_EQ(logged("Step nowhere.1.0 does not exist"), 1);
}

// A host list read up to its first empty name; unknown hosts are skipped.
TEST_F(StepSelection, AHostListEndsAtItsFirstEmptyName)
{
    machine("jq2.host");
    make_job("jq.host.1", "ann", 1);
    make_job("jq2.host.1", "ann", 1, Step::IDLE, "jq2.host");
    set(probe->host_list, {"unknown.host", "jq.host", "", "jq2.host"});
    Vector<cmStep*> v(0, 5);
    probe->scan_hostlist(&v);
    EXPECT_EQ(ids(v), std::vector<std::string>{"jq.host.1.0"});
    probe->release_refs(&v);

    // The host filter of the job requests reads the list the same way.
    probe->host_filter = 1;
    EXPECT_TRUE(probe->passes_host_filter(step("jq.host.1.0")));
    EXPECT_FALSE(probe->passes_host_filter(step("jq2.host.1.0")));
}

// A recurring job one of whose steps is refused is left out whole, and the
// steps after the refused one are not offered; a coscheduled group named
// through two of its steps is listed once, in job order, where the first
// of them stood.
TEST_F(StepSelection, WideningToRecurringJobsAndCoscheduledGroups)
{
    make_job("jq.host.1", "ann", 3);   // recurring, step 1 refused
    make_job("jq.host.2", "ann", 3);   // coscheduled steps 0 and 2
    make_job("jq.host.3", "ann", 1);
    for (int i = 0; i < 3; i++)
        step("jq.host.1." + std::to_string(i))->recurring = 1;
    step("jq.host.2.0")->stepVars()->flags |= StepVars::COSCHEDULE;
    step("jq.host.2.2")->stepVars()->flags |= StepVars::COSCHEDULE;
    probe->refused = {"jq.host.1.1"};

    Vector<cmStep*> v(0, 5);
    for (const char* id : {"jq.host.3.0", "jq.host.1.2", "jq.host.3.0"}) {
        cmStep* s = step(id);
        s->get_ref("test");
        v.insert(s);
    }
    probe->offered.clear();
    probe->check_for_recurring_steps(&v);
    EXPECT_EQ(ids(v), (std::vector<std::string>{"jq.host.3.0", "jq.host.3.0"}));
    EXPECT_EQ(probe->offered, (std::vector<std::string>{"jq.host.1.0", "jq.host.1.1"}));
    probe->release_refs(&v);
    v.clear();

    for (const char* id : {"jq.host.3.0", "jq.host.2.2", "jq.host.2.0", "jq.host.2.1"}) {
        cmStep* s = step(id);
        s->get_ref("test");
        v.insert(s);
    }
    probe->check_for_coschedule_steps(&v);
    EXPECT_EQ(ids(v), (std::vector<std::string>{"jq.host.3.0", "jq.host.2.0", "jq.host.2.2", "jq.host.2.1"}));
    probe->release_refs(&v);
}

// A Terminated entry is never processed, but its reference goes.
TEST_F(StepSelection, ATerminatedEntryIsReleasedButNotProcessed)
{
    make_job("jq.host.1", "ann", 2);
    cmStep* gone = step("jq.host.1.1");
    int refs = gone->display_ref();
    Vector<cmStep*> v(0, 5);
    for (cmStep* s : {step("jq.host.1.0"), gone}) {
        s->get_ref("test");
        v.insert(s);
    }
    int state = gone->state();
    gone->changeState(Step::TERMINATED);
    probe->process_step_list(&v);
    gone->changeState(state);
    EXPECT_EQ(probe->processed, std::vector<std::string>{"jq.host.1.0"});
    EXPECT_EQ(gone->display_ref(), refs);

    Vector<cmStep*> none(0, 5);
    EXPECT_EQ(probe->route_steplist(&none), 1);
}

// The negotiator's walks by user record and by machine offer their steps
// to the scanner.
TEST_F(StepSelection, WalksByUserRecordAndByMachine)
{
    make_job("jq.host.1", "ann", 2);
    make_job("jq.host.2", "bob", 1);
    cm& d = daemon_object();
    Vector<cmStep*> v(0, 5);
    probe->refused = {"jq.host.1.1"};
    d.scan_steps(&v, d.do_get_user("ann"), probe.get());
    EXPECT_EQ(ids(v), std::vector<std::string>{"jq.host.1.0"});
    probe->release_refs(&v);
    v.clear();
    probe->refused.clear();
    d.scan_steps(&v, scheddMachine, probe.get());
    EXPECT_EQ(ids(v).size(), 3u);
    probe->release_refs(&v);
}

// The filters of the preempt and modify requests (their work is not served
// yet), under the BACKFILL scheduler of the fixture.
TEST_F(StepSelection, PreemptAndModifyFilters)
{
    make_job("jq.host.1", "ann", 1, Step::RUNNING);
    make_job("jq.host.2", "ann", 1);
    cmStep* running = step("jq.host.1.0");
    cmStep* idle = step("jq.host.2.0");
    running->preemptable = 1;
    PreemptJobInboundTransaction preempt(*stream, nullptr);
    struct Row {
        const char* what;
        cmStep* s;
        int type, method, stage, preemptable, suspendable;
        int expect;
        const char* logged;
    } rows[] = {
        {"resume of a running step", running, 1, 0, 0, 1, 1, 0, "found not preempted by Resume command"},
        {"preempt of an idle step", idle, 0, 0, 0, 1, 1, 0, "found not running, pending, resume pending"},
        {"suspend of a running step (every step is suspendable)", running, 0, 0, 0, 1, 1, 1, nullptr},
        {"vacate of the same step", running, 0, 1, 0, 1, 1, 1, nullptr},
        {"a data-staging step", running, 0, 1, StepVars::DSTG_INBOUND, 1, 1, 0, "is data stage step"},
        {"a step marked not preemptable", running, 0, 1, 0, 0, 1, 0, "marked non preemptable"},
        {"suspend of a step that cannot be suspended", running, 0, 0, 0, 1, 0, 0,
         "Step jq.host.1.0 is not suspendable (running on non-darvo machine?), the step will not be preempted.\n"},
        {"vacate of that step", running, 0, 1, 0, 1, 0, 1, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        preempt.preempt_type = r.type;
        preempt.preempt_method = r.method;
        unsigned int flags = r.s->stepVars()->flags;
        r.s->stepVars()->flags |= r.stage;
        r.s->preemptable = r.preemptable;
        r.s->suspendable = r.suspendable;
        log->clear();
        EXPECT_EQ(preempt.check_step(r.s), r.expect);
        if (r.logged != nullptr) {
            EXPECT_EQ(logged(r.logged), 1);
        }
        r.s->stepVars()->flags = flags;
        r.s->preemptable = 1;
        r.s->suspendable = true;
    }

    // The modify filter: the owner's right (the probe's stream has no
    // identity), then a step not finished.
    ModifyJobInboundTransaction modify(*stream, nullptr);
    EXPECT_EQ(modify.check_step(idle), 0);
    EXPECT_EQ(modify.found, 1);
    EXPECT_EQ(logged("cannot change execution factor of step jq.host.2.0"), 1);
}

// The new priority: the value, or the current one plus it, within 0..100.
TEST(PrioCalculation, NewPriorityIsClampedToItsRange)
{
    KwStream s(new FileDesc(-1), XDR_DECODE);
    PrioCommand p(s, nullptr);
    struct Row {
        int current, type, value, expect;
    } rows[] = {
        {95, 1, 10, 100}, {40, 0, -5, 0}, {10, 0, 50, 50}, {90, 1, 20, 100}, {40, 1, -150, 0}, {40, 0, 250, 100},
        {40, 1, 2147483647, 100},
    };
    for (const Row& r : rows) {
        p.command_type = static_cast<unsigned int>(r.type);
        p.command_value = r.value;
        EXPECT_EQ(p.calc_new_prio(r.current), r.expect) << r.current << " " << r.type << " " << r.value;
    }
}

}  // namespace
