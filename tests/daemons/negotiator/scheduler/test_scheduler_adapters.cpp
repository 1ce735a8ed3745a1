// The adapter usage checks: the not-started check sums the requirements
// the machine's adapters satisfy and stops asking once all are met, the
// started check answers the last adapter's word, and the entry point
// routes between them. Adapters with scripted answers stand in for the
// counting ones.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "machine_group_objects.h"
#include "server_path_fixture.h"

namespace {

// Answers canService with `answer`, taking the first `takes` requirements
// not yet satisfied, and canServiceStartedJob with `started`; counts what
// it was asked and with which service time.
class ScriptedAdapter : public KwAdapter {
public:
    ScriptedAdapter(const char* n, int a, int t, int st = 0) : answer(a), takes(t), started(st) { name = n; }
    // Works through the allocation it is handed: the marks it sets on the requirements are what
    // the check adds up and what adapters asked later see. The node and the task count play no
    // part in the answer.
    int canService(Node*, KwAdapter_Allocation* aa, int, int when, string* why) override
    {
        asked++;
        lastWhen = when;
        // Zero and below are both refusals: the report goes into `why` and `takes` is ignored. A
        // script of answer -1 with takes 2 therefore leaves both requirements open for the next
        // adapter.
        if (answer <= 0) {
            why->sprintf("%s refuses.", name.chars());
            return answer;
        }
        int left = takes;
        UiList<AdapterReq>::cursor_t cur = nullptr;
        // The walk goes on to the end of the list; only `left` stops the marking. A requirement
        // that is already satisfied is passed over without using up `left`, so two adapters that
        // take 1 apiece cover two requirements between them.
        while (AdapterReq* r = aa->askedReqs()->next(cur))
            if (left > 0 && !r->satisfied) {
                // Two records are kept: the mark on the requirement itself, which later adapters
                // see, and the entry in this adapter's allocation, which check() reads back
                // through satisfiedReqs().
                r->satisfied = 1;
                aa->satisfyReq(r);
                left--;
            }
        return answer;
    }
    // Leaves the requirements alone and reports nothing, so a started check can be told from a
    // not-started one by its result. It shares `asked` and `lastWhen` with canService.
    int canServiceStartedJob(KwAdapterUsage*, int when, int) override
    {
        asked++;
        lastWhen = when;
        return started;
    }
    int answer, takes, started;
    int asked = 0;
    // Below the service times the tests pass (0 to 4), so an adapter that was never asked cannot
    // look as if it was asked with time 0.
    int lastWhen = -1;
};

// Compared as whole text, line end included, and it contains the machine name: it must change
// together with the "adp.m" made in SetUp.
const char* const kReason = "Machine adp.m cannot be used: cannot meet the adapter requirement.\n";

// Counts rather than just finds, because the tests must tell one reason text from the same text
// added twice.
int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// One machine without adapters and one idle-to-start step with a node of two tasks and two
// requirements. Tests add their own adapters and run the check through check(), which also leaves
// the satisfied counts in allocationSatisfied.
class SchedulerAdapters : public ServerPathFixture {
protected:
    SchedulerAdapters() : ServerPathFixture("vorax-scheduler-adapters") {}
    void SetUp() override
    {
        ServerPathFixture::SetUp();
        m = machine_with_classes("adp.m", {"c1"}, 4);
        s = new cmStep("adp.1.0");
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->jobClass = "c1";
        s->stepVars(v);
        add_node(s, 2);
        // Two requirements, so that an adapter taking 1 leaves something for the next one and an
        // adapter taking 2 ends the walk alone.
        for (const char* net : {"sn_single", "ethernet"}) {
            AdapterReq* r = new AdapterReq(string(net), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
            // This reference belongs to the step's list. A test that empties the list has to give
            // it back with rel_ref(nullptr).
            r->get_ref(nullptr);
            s->adapterReqs.insert_last(r);
        }
    }
    void TearDown() override
    {
        // The step's usages of the machine go first, while the fixture still holds both the step
        // and the machine.
        s->removeMachines();
        s->rel_ref("test");
        m->rel_ref("test");
        ServerPathFixture::TearDown();
    }
    ScriptedAdapter* adapter(const char* n, int answer, int takes, int started = 0)
    {
        ScriptedAdapter* a = new ScriptedAdapter(n, answer, takes, started);
        m->addAdapter(a);
        return a;
    }
    // Makes a new allocation for the call, so the satisfied counts start afresh, but uses the
    // caller's Hard: reason texts from repeated calls with the same one gather there.
    int check(Hard& h, int when)
    {
        Machine_Allocation* a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        const int r = h.check_adapter_usage(s, s->firstNode(), a, when, 2);
        // Read before the allocation is released. The order is that of the machine's adapter list,
        // and an adapter that was not asked still gets its entry, with 0.
        allocationSatisfied.clear();
        UiList<KwAdapter>::cursor_t cur = nullptr;
        while (KwAdapter* ad = m->adapters().next(cur))
            allocationSatisfied.push_back(a->getAdapterAllocation(*ad)->satisfiedReqs());
        a->rel_ref("test");
        return r;
    }
    cmMachine* m = nullptr;
    cmStep* s = nullptr;
    std::vector<int> allocationSatisfied;
};

TEST_F(SchedulerAdapters, TheNotStartedCheckSumsTheSatisfiedRequirementsAndStopsOnceAllAreMet)
{
    // The first adapter brings the satisfied requirements to 1 of 2, the second to 2 of 2, and
    // there the walk ends. Had a3 been asked, its allocation would still show 0, so its `asked`
    // count is what proves the stop.
    Hard h;
    // 5 tasks for one requirement, then 3 for the other: 3. The third
    // adapter is not asked; its allocation takes no part.
    ScriptedAdapter* first = adapter("a1", 5, 1);
    ScriptedAdapter* second = adapter("a2", 3, 1);
    ScriptedAdapter* third = adapter("a3", 9, 2);
    EXPECT_EQ(check(h, 0), 3);
    EXPECT_EQ(first->asked, 1);
    EXPECT_EQ(second->asked, 1);
    EXPECT_EQ(third->asked, 0);
    EXPECT_EQ(allocationSatisfied, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(occurrences(h.reason_text().chars(), kReason), 0);
    EXPECT_NE(log->text().find("calling canService for step adp.1.0 on  adapter a2  with mpl 0"), std::string::npos);
}

TEST_F(SchedulerAdapters, AnAdapterThatCannotServeAddsNothingAndLeftRequirementsGiveZeroWithOneReason)
{
    struct Row {
        const char* what;
        std::vector<std::pair<int, int>> adapters;   // answer, requirements taken
        int result;
    } rows[] = {
        {"the refusing adapter's report is not logged when the others pass", {{0, 0}, {4, 2}}, 4},
        {"an answer below zero adds nothing either", {{-1, 2}, {6, 1}, {2, 1}}, 2},
        {"one requirement left", {{5, 1}, {0, 0}}, 0},
        {"no adapter", {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears out the adapters of the previous row; delete_first only unlinks, so the list's
        // reference is given back by hand.
        while (KwAdapter* a = m->adapters().delete_first())
            a->rel_ref(nullptr);
        Hard h;
        // Adapter names repeat from row to row and the log is shared, so the search below starts
        // from here.
        const size_t mark = log->text().size();
        int i = 0;
        for (const auto& a : r.adapters)
            adapter(("r" + std::to_string(i++)).c_str(), a.first, a.second);
        EXPECT_EQ(check(h, 0), r.result);
        // Asked again (the map and the placement both ask): one text.
        EXPECT_EQ(check(h, 0), r.result);
        EXPECT_EQ(occurrences(h.reason_text().chars(), kReason), r.result == 0 ? 1 : 0);
        // A report is expected only when the row fails and its first adapter is the one refusing.
        // In the third row r0 answers 5 and r1 refuses, so no report from r0 may appear.
        const bool reported = log->text().find("r0 refuses.", mark) != std::string::npos;
        EXPECT_EQ(reported, r.result == 0 && !r.adapters.empty() && r.adapters[0].first <= 0);
    }
}

TEST_F(SchedulerAdapters, TheStartedCheckAnswersTheLastAdapterAskedAndZeroWithoutAUsageOfTheMachine)
{
    s->changeState(Step::RUNNING);
    struct Row {
        const char* what;
        int first, second, result, secondAsked;
    } rows[] = {
        {"8 then 2", 8, 2, 2, 1},
        {"2 then 8", 2, 8, 8, 1},
        {"0 stops the walk", 0, 8, 0, 0},
    };
    // The first two rows swap the same answers: 8 then 2 gives 2, and 2 then 8 gives 8, which
    // rules out both the smallest and the largest answer as the rule.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        while (KwAdapter* a = m->adapters().delete_first())
            a->rel_ref(nullptr);
        s->removeMachines();
        // The not-started answer is 0 for both adapters, so a result of 2 or 8 can only have come
        // from canServiceStartedJob.
        ScriptedAdapter* a1 = adapter("s1", 0, 0, r.first);
        ScriptedAdapter* a2 = adapter("s2", 0, 0, r.second);
        // A usage of an adapter the machine no longer has is passed over.
        KwAdapter* gone = new KwAdapter();
        gone->name = "gone";
        gone->get_ref(nullptr);
        NodeMachineUsage* u = s->firstNode()->addMachine(*m);
        // The missing adapter stands between the other two: passing it over must carry the walk on
        // to s2, not end it.
        for (KwAdapter* ad : std::vector<KwAdapter*>{a1, gone, a2}) {
            KwAdapterUsage* au = new KwAdapterUsage();
            u->addAdapter(*ad, au);
        }
        gone->rel_ref(nullptr);
        Hard h;
        EXPECT_EQ(check(h, 0), r.result);
        EXPECT_EQ(a1->asked, 1);
        EXPECT_EQ(a2->asked, r.secondAsked);
    }
    // The node has no usage of the machine: 0.
    s->removeMachines();
    // A new Hard starts without reason texts, so the single one counted below comes from this
    // check.
    Hard h;
    EXPECT_EQ(check(h, 0), 0);
    EXPECT_EQ(occurrences(h.reason_text().chars(), kReason), 1);
}

TEST_F(SchedulerAdapters, TheEntryPointRoutesByStateAndServiceTimeAndPassesAChargedStep)
{
    // Not started answers 5 and started answers 7, so the result shows which route was taken.
    // Taking 2 lets this one adapter meet both requirements.
    ScriptedAdapter* a = adapter("a1", 5, 2, 7);
    NodeMachineUsage* u = s->firstNode()->addMachine(*m);
    KwAdapterUsage* au = new KwAdapterUsage();
    u->addAdapter(*a, au);
    // The cluster is a global pointer, here aimed at a local object, so it has to be put back
    // before the test returns. The EXPECT checks do not leave the test early, so the restoring
    // line is reached.
    KwCluster* saved = KwConfig::this_cluster;
    KwCluster cluster;
    KwConfig::this_cluster = &cluster;
    struct Row {
        const char* what;
        int state, when, preemption, result, serviceTime;
    } rows[] = {
        {"idle: not started", Step::IDLE, 0, 0, 5, 0},
        {"running, the map's time: not started", Step::RUNNING, 1, 0, 5, 1},
        {"running, placement: started", Step::RUNNING, 0, 0, 7, 0},
        {"now, preemption keeps adapters: as placement", Step::RUNNING, 4, 3, 7, 0},
        {"now otherwise", Step::RUNNING, 4, 2, 7, 4},
        {"idle, now, preemption keeps adapters", Step::IDLE, 4, 3, 5, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        s->changeState(r.state);
        cluster.preemptionSupport = r.preemption;
        Hard h;
        EXPECT_EQ(check(h, r.when), r.result);
        // Shows the time handed to the adapter, which can differ from the one asked: 4 with
        // preemption 3 arrives as 0, for the idle step as well as the running one, while 4 with
        // preemption 2 arrives as 4.
        EXPECT_EQ(a->lastWhen, r.serviceTime);
    }
    // Charged already: served without asking, no reason.
    s->realResourcesCharged = 1;
    // The rows above have already raised this count, so it is cleared to show that a charged step
    // asks no adapter.
    a->asked = 0;
    Hard h;
    EXPECT_EQ(check(h, 0), INT_MAX);
    EXPECT_EQ(a->asked, 0);
    EXPECT_EQ(occurrences(h.reason_text().chars(), kReason), 0);
    s->realResourcesCharged = 0;
    KwConfig::this_cluster = saved;
}

TEST_F(SchedulerAdapters, TheHoldAndDeferCheckGathersTheReportsAndLogsThemOnlyOnFailure)
{
    cm& d = daemon_object();
    adapter("h1", 0, 0);
    adapter("h2", 5, 1);
    Machine_Allocation* a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("test");
    // h1 refuses and h2 takes one of the two requirements, so one is left and the answer is 0
    // despite h2's 5.
    EXPECT_EQ(d.check_adapter_usage(s, s->firstNode(), a, 0, 2), 0);
    const std::string failed = log->text();
    EXPECT_NE(failed.find("adp.1.0: adapters on machine adp.m cannot service adapter requirements for step."),
              std::string::npos);
    EXPECT_NE(failed.find("h1 refuses."), std::string::npos);
    // The daemon's own check does not write the line that the scheduler's check logs before asking
    // an adapter.
    EXPECT_EQ(failed.find("calling canService"), std::string::npos);
    adapter("h3", 3, 1);
    // The failed call has already logged h1's report. Only text after this point shows whether the
    // successful call logs it again.
    const size_t mark = log->text().size();
    EXPECT_EQ(d.check_adapter_usage(s, s->firstNode(), a, 0, 2), 3);
    EXPECT_EQ(log->text().find("h1 refuses.", mark), std::string::npos);
    a->rel_ref("test");
}

// The check counts what the booking takes: a window a task, also for a
// requirement of two instances. Two windows serve the node of two tasks
// and the booking gives each task its own; one window serves no such node.
TEST_F(SchedulerAdapters, TheCheckCountsTheWindowsTheBookingTakes)
{
    while (AdapterReq* r = s->adapterReqs.delete_first())
        r->rel_ref(nullptr);
    AdapterReq* r = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 2, 1);
    r->get_ref(nullptr);
    s->adapterReqs.insert_last(r);
    KwSwitchAdapter* sw = switch_adapter("sn0", 3, 1);
    for (int w : {5, 6})
        sw->windowIds.insert(w);
    m->addAdapter(sw);
    Hard h;
    Machine_Allocation* a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("test");
    Node* n = s->firstNode();
    // Two windows give 2 tasks. Counting a window for each instance would need 2 x 2 = 4 windows
    // for this node, and two windows would then serve one task only.
    EXPECT_EQ(h.check_adapter_usage(s, n, a, 0, 2), 2);
    // The booking records its adapter usages in this object, so it has to exist before
    // virtual_assign_adapters is called.
    NodeMachineUsage* u = n->addMachine(*m);
    const size_t mark = log->text().size();
    h.virtual_assign_adapters(s, n, a, u, 2, 0);
    EXPECT_EQ(log->text().find("no usable window left", mark), std::string::npos);
    ASSERT_EQ(u->adapterUsageCount(), 2);
    std::vector<int> windows;
    UiList<AttributedList<KwAdapter, KwAdapterUsage>::AttributedAssociation>::cursor_t ac = nullptr;
    while (auto* assoc = u->adapterUsages.associations.next(ac))
        windows.push_back(assoc->attribute->window);
    EXPECT_EQ(windows, (std::vector<int>{5, 6}));
    // Gives both windows back, so the refusal further down comes from the single window in the
    // list and not from windows still booked.
    h.virtual_free_res_adapters(s);
    EXPECT_EQ(sw->windows_used.getVirtual(), 0);
    a->rel_ref("test");

    // One window left: the node of two tasks is refused.
    sw->windowIds.clear();
    sw->windowIds.insert(5);
    Machine_Allocation* b = new Machine_Allocation();
    b->machine = m;
    b->get_ref("test");
    // One window would serve one task, but the node needs two, and the answer is 0 rather than 1.
    EXPECT_EQ(h.check_adapter_usage(s, n, b, 0, 2), 0);
    b->rel_ref("test");
}

TEST_F(SchedulerAdapters, AParallelStepWithoutRequirementsBooksTheHostListsAdapterAndNothingPastTheList)
{
    // No requirements of its own; the machine's adapters by interface name.
    while (AdapterReq* r = s->adapterReqs.delete_first())
        r->rel_ref(nullptr);
    s->mode = Step::PARALLEL;
    KwAdapter* en0 = new KwAdapter();
    en0->name = "en0";
    // The interface name is what ties an adapter to a host list entry: "adp.m" is entry 0 and
    // "adp-fast.m" is entry 1.
    en0->interfaceName = "adp.m";
    m->addAdapter(en0);
    KwAdapter* en1 = new KwAdapter();
    en1->name = "en1";
    en1->interfaceName = "adp-fast.m";
    m->addAdapter(en1);
    s->hostList.insert(string("adp.m"));
    s->hostList.insert(string("adp-fast.m"));
    struct Row {
        const char* what;
        int index;
        // Null means that no adapter may be booked and that the log must name the entry instead.
        KwAdapter* booked;
    } rows[] = {
        {"the second entry", 1, en1},
        {"past the list", 7, nullptr},
        {"no entry", -1, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        s->removeMachines();
        Node* n = s->firstNode();
        n->hostIndex = r.index;
        NodeMachineUsage* u = n->addMachine(*m);
        Machine_Allocation* a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        Hard h;
        const size_t mark = log->text().size();
        h.virtual_assign_adapters(s, n, a, u, 2, 0);
        a->rel_ref("test");
        // One booking per task of the node (2), on that adapter alone.
        EXPECT_EQ(u->adapterUsageCount(), r.booked != nullptr ? 2 : 0);
        if (r.booked != nullptr) {
            EXPECT_NE(u->adapterUsage(*r.booked), nullptr);
            EXPECT_EQ(r.booked->use_count.getVirtual(), 2);
            // Takes the two bookings back, so the adapter's count is at 0 again before the next
            // row.
            h.virtual_free_res_adapters(s);
            EXPECT_EQ(r.booked->use_count.getVirtual(), 0);
        } else {
            // The log gives the index as it stands and the length of the list: "entry 7 of 2" and
            // "entry -1 of 2".
            const std::string line = "Node 0 of step adp.1.0 names host list entry " + std::to_string(r.index) + " of 2.";
            EXPECT_NE(log->text().find(line, mark), std::string::npos);
        }
    }
    // No row points at entry 0, so the first adapter must end without a booking, also after the
    // indexes outside the list.
    EXPECT_EQ(en0->use_count.getVirtual(), 0);
}

}  // namespace
