// The administrator's preempt and resume request (PreemptJob, 95), run by
// its handler over a connection authenticated as a user: who may send it
// (decided on the connection's identity), which steps a request selects,
// what each method does to a step and the orders its job queue daemon is
// given, and the moves between the user- and system-preempted indexes.
#include "usercmd_fixture.h"

#include "usercmd/preempt_job_inbound_transaction.h"

namespace {

using namespace usercmd_fixture;

struct Selection {
    Selection(const char* id = "", std::vector<const char*> u = {}, std::vector<const char*> h = {},
              std::vector<const char*> j = {}, std::vector<const char*> st = {})
        : stepId(id), users(std::move(u)), hosts(std::move(h)), jobs(std::move(j)), steps(std::move(st))
    {
    }
    const char* stepId;
    std::vector<const char*> users, hosts, jobs, steps;
};

KwPreemptParms* preempt_of(int kind, int method, const Selection& sel, const char* claimed = "")
{
    KwPreemptParms* p = new KwPreemptParms();
    p->get_ref("test");
    p->requestKind = kind;
    p->method = method;
    p->userName = claimed;
    p->stepId = sel.stepId;
    for (const char* u : sel.users) p->userList.insert(string(u));
    for (const char* h : sel.hosts) p->hostList.insert(string(h));
    for (const char* j : sel.jobs) p->jobList.insert(string(j));
    for (const char* s : sel.steps) p->stepList.insert(string(s));
    return p;
}

Answer run(KwPreemptParms* p, const Identity& who)
{
    Answer a = run_request<PreemptJobInboundTransaction>(p, who);
    p->rel_ref("test");
    return a;
}

// The last line of a step's preemption history, its time field left out
// ("P#user#N/A#PM#"); empty without a history.
std::string last_history_line(cmStep* s)
{
    std::string h = s->preemptionHistory.chars();
    if (h.empty())
        return "";
    h.pop_back();
    std::string line = h.substr(h.rfind('\n') == std::string::npos ? 0 : h.rfind('\n') + 1);
    std::string::size_type a = line.find('#'), b = line.find('#', a + 1);
    return line.substr(0, a + 1) + line.substr(b + 1);
}

template <class K>
bool holds(BTreeManager<cmStep, K>& index, cmStep* s)
{
    bool found = false;
    index.scan([](cmStep* x, void* want, void* out) { *static_cast<bool*>(out) |= x == want; }, s, &found);
    return found;
}

class PreemptRequest : public UserRequests {
protected:
    // A running step made Preempted by the scheduler for the step given
    // (system-preempted index), or by a user when none.
    void make_preempted(cmStep* s, const char* by)
    {
        cm& d = daemon_object();
        queues_lock("test");
        d.dequeue_step(s);
        s->preemptingStep = by;
        s->changeState(Step::PREEMPTED);
        d.enqueue_step(s);
        queues_unlock("test");
    }
};

// Only an administrator of the connection's identity is served; a user
// naming an administrator in the record gets -1 and nothing changes.
TEST_F(PreemptRequest, OnlyAnAuthenticatedAdministratorIsServed)
{
    make_job("jq.host.1", "ann", 1, Step::RUNNING);
    cmStep* s = step("jq.host.1.0");

    Answer a = run(preempt_of(0, 0, {"jq.host.1.0"}, "adm"), user("ann"));
    ASSERT_TRUE(a.value.has_value());
    EXPECT_EQ(*a.value, -1);
    EXPECT_EQ(logged("Vorlane administrator must issue PREEMPT command"), 1);
    EXPECT_EQ(s->state(), Step::RUNNING);
    EXPECT_TRUE(orders().empty());

    a = run(preempt_of(0, 0, {"jq.host.1.0"}), user("adm"));
    ASSERT_TRUE(a.value.has_value());
    EXPECT_EQ(*a.value, 0);
    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(codes_for("jq.host.1.0"), std::vector<int>({CMD_PreemptJob}));
    // A user's suspension waits on the user-preempted index for a resume.
    EXPECT_TRUE(holds(daemon_object().userpreemptedpath, s));
}

// A record that does not decode gets no answer and changes nothing.
TEST_F(PreemptRequest, AnUndecodableRecordGetsNoAnswer)
{
    make_job("jq.host.1", "ann", 1, Step::RUNNING);
    std::string garbage("\x80\x00\x00\x08\x00\x00\x00\x11\xff\xff\xff\xff", 12);
    Answer a = run_request<PreemptJobInboundTransaction>(nullptr, user("adm"), &garbage);
    EXPECT_FALSE(a.value.has_value());
    EXPECT_EQ(logged("Error found processing Preempt command"), 1);
    EXPECT_EQ(step("jq.host.1.0")->state(), Step::RUNNING);
    EXPECT_TRUE(orders().empty());
}

// Which steps a request selects: one named step over every list; users
// (within the host list when it has names); hosts over jobs and steps.
TEST_F(PreemptRequest, SelectionByOneStepUsersHostsOrJobs)
{
    cmMachine* other = machine("jq2.host");
    other->stateFlags |= cmMachine::SCHEDD_UP;
    struct Row {
        const char* what;
        Selection sel;
        std::vector<std::string> preempted;
    } rows[] = {
        {"one step id over the lists", {"jq.host.2.0", {"ann"}, {"jq.host"}, {"jq.host.1"}, {"jq.host.1.0"}},
         {"jq.host.2.0"}},
        {"users within the hosts", {"", {"ann"}, {"jq2.host"}, {}, {}}, {"jq2.host.3.0"}},
        {"hosts over jobs", {"", {}, {"jq2.host"}, {"jq.host.1"}, {"jq.host.2.0"}}, {"jq2.host.3.0", "jq2.host.4.0"}},
        {"jobs and steps", {"", {}, {}, {"jq.host.1"}, {"jq2.host.4.0"}}, {"jq.host.1.0", "jq2.host.4.0"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        make_job("jq.host.1", "ann", 1, Step::RUNNING);
        make_job("jq.host.2", "bob", 1, Step::RUNNING);
        make_job("jq2.host.3", "ann", 1, Step::RUNNING, "jq2.host");
        make_job("jq2.host.4", "bob", 1, Step::RUNNING, "jq2.host");
        orders().clear();
        Answer a = run(preempt_of(0, 0, r.sel), user("adm"));
        ASSERT_TRUE(a.value.has_value());
        EXPECT_EQ(*a.value, 0);
        std::vector<std::string> got;
        for (cmStep* s : steps)
            if (s->state() == Step::PREEMPT_PENDING)
                got.push_back(s->id().chars());
        EXPECT_EQ(got, r.preempted);
        EXPECT_EQ(orders().size(), r.preempted.size());
        cm& d = daemon_object();
        negotiator_objects::release_steps_and_jobs(d, jobs, steps);
        jobs.clear();
        steps.clear();
    }
}

// What each method does to a running step, and an interactive step's
// vacate, which removes it instead.
TEST_F(PreemptRequest, MethodsAndTheInteractiveVacate)
{
    struct Row {
        int method;
        bool interactive;
        int state;
        int order;
        const char* logline;
    } rows[] = {
        {0, false, Step::PREEMPT_PENDING, CMD_PreemptJob, "preempted by method su by user adm"},
        {1, false, Step::VACATE_PENDING, CMD_JobTerminate, "preempted by method vc by user adm"},
        {2, false, Step::REMOVE_PENDING, CMD_JobTerminate, "preempted by method rm by user adm"},
        {3, false, Step::VACATE_PENDING, CMD_JobTerminate, "preempted by method sh by user adm"},
        {4, false, Step::VACATE_PENDING, CMD_JobTerminate, "preempted by method uh by user adm"},
        {1, true, Step::REMOVE_PENDING, CMD_JobTerminate, "preempted by method rm by user adm"},
        {3, true, Step::REMOVE_PENDING, CMD_JobTerminate, "preempted by method rm by user adm"},
        {4, true, Step::REMOVE_PENDING, CMD_JobTerminate, "preempted by method rm by user adm"},
        {2, true, Step::REMOVE_PENDING, CMD_JobTerminate, "preempted by method rm by user adm"},
        {0, true, Step::PREEMPT_PENDING, CMD_PreemptJob, "preempted by method su by user adm"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.method);
        SCOPED_TRACE(r.interactive);
        std::string jid = "jq.host." + std::to_string(++n);
        cmJob* j = make_job(jid.c_str(), "ann", 1, Step::RUNNING);
        if (r.interactive)
            j->jobType = Job::INTERACTIVE;
        cmStep* s = step(jid + ".0");
        orders().clear();
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        Answer a = run(preempt_of(0, r.method, {s->id().chars()}), user("adm"));
        ASSERT_TRUE(a.value.has_value());
        EXPECT_EQ(s->state(), r.state);
        EXPECT_EQ(codes_for(s->id().chars()), std::vector<int>({r.order}));
        EXPECT_EQ(logged(r.logline), 1);
        // Every vacate method of an interactive step becomes a remove.
        const bool vacate = r.method == 1 || r.method == 3 || r.method == 4;
        const int method = r.interactive && vacate ? 2 : r.method;
        EXPECT_EQ(logged("Interactive step " + jid +
                         ".0 can not be preempted by a vacate method, the step will be removed.\n"),
                  r.interactive && vacate ? 1 : 0);
        EXPECT_EQ(s->isUserHold() ? 1 : 0, method == 4 ? 1 : 0);
        EXPECT_EQ((s->flags() & Step::SYSTEM_HOLD) ? 1 : 0, method == 3 ? 1 : 0);
        // Every method of a user's preemption of a running step leaves its line.
        EXPECT_EQ(last_history_line(s), "P#user#N/A#RN#");
    }
}

// A suspend under the backfill scheduler makes the job-start collection
// follow the step as a preempt-pending one; under any other scheduler the
// collection is left alone.
TEST_F(PreemptRequest, ASuspendUnderBackfillIsFollowedByTheJobStartCollection)
{
    cm& d = daemon_object();
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    int n = 0;
    for (bool backfill : {true, false}) {
        SCOPED_TRACE(backfill ? "backfill" : "another scheduler");
        const std::string id = "jq.host." + std::to_string(++n);
        make_job(id.c_str(), "ann", 1, Step::RUNNING);
        cmStep* s = step(id + ".0");
        {
            std::unique_ptr<BackfillInForce> in(backfill ? new BackfillInForce(d) : nullptr);
            Answer a = run(preempt_of(0, 0, {s->id().chars()}), user("adm"));
            EXPECT_EQ(a.value, 0);
        }
        EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
        EXPECT_EQ(codes_for(s->id().chars()), std::vector<int>{CMD_PreemptJob});
        EXPECT_EQ(c->findPreemptPendingStep(s) != c->preemptPendingSet.end(), backfill);
        if (backfill)
            forget_victim(c, s);
    }
}

// A step the scheduler preempted moves to the user-preempted index with no
// new order; a resume moves it back for the scheduler to resume; a resume
// of a step not on the user-preempted index changes nothing.
TEST_F(PreemptRequest, PreemptAndResumeMoveASuspendedStepBetweenTheIndexes)
{
    make_job("jq.host.1", "ann", 1, Step::RUNNING);
    make_job("jq.host.2", "ann", 1, Step::RUNNING);
    cm& d = daemon_object();
    cmStep* s = step("jq.host.1.0");
    cmStep* t = step("jq.host.2.0");
    make_preempted(s, "jq.host.9.0");
    make_preempted(t, "jq.host.9.0");
    ASSERT_TRUE(holds(d.systempreemptedpath, s));

    Answer a = run(preempt_of(0, 0, {"jq.host.1.0"}), user("adm"));
    ASSERT_TRUE(a.value.has_value());
    EXPECT_EQ(s->state(), Step::PREEMPTED);
    EXPECT_TRUE(holds(d.userpreemptedpath, s));
    EXPECT_FALSE(holds(d.systempreemptedpath, s));
    EXPECT_TRUE(s->preemptingStep.empty());
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(last_history_line(s), "P#user#N/A#PM#");

    a = run(preempt_of(1, 0, {"jq.host.1.0"}), user("adm"));
    ASSERT_TRUE(a.value.has_value());
    EXPECT_EQ(s->state(), Step::PREEMPTED);
    EXPECT_TRUE(holds(d.systempreemptedpath, s));
    EXPECT_FALSE(holds(d.userpreemptedpath, s));
    EXPECT_STREQ(s->preemptingStep.chars(), "user-initiated-unpreempted");
    EXPECT_EQ(logged("Step jq.host.1.0 resumed by user adm"), 1);
    EXPECT_EQ(last_history_line(s), "R#user#N/A#PM#");

    a = run(preempt_of(1, 0, {"jq.host.2.0"}), user("adm"));
    EXPECT_EQ(logged("step jq.host.2.0 not found in user preempted queue"), 1);
    EXPECT_TRUE(holds(d.systempreemptedpath, t));
    EXPECT_STREQ(t->preemptingStep.chars(), "jq.host.9.0");

    // A resume takes Preempted steps only.
    make_job("jq.host.3", "ann", 1, Step::RUNNING);
    a = run(preempt_of(1, 0, {"jq.host.3.0"}), user("adm"));
    EXPECT_EQ(logged("Step jq.host.3.0 found not preempted by Resume command."), 1);
    EXPECT_EQ(step("jq.host.3.0")->state(), Step::RUNNING);
    EXPECT_TRUE(orders().empty());

    // Leaving the negotiator, each is found on the index it is on.
    queues_lock("test");
    d.dequeue_step(s);
    d.dequeue_step(t);
    queues_unlock("test");
    EXPECT_FALSE(holds(d.systempreemptedpath, s));
    EXPECT_FALSE(holds(d.systempreemptedpath, t));
}

// A preempt the system asks for suspends the step for the scheduler to
// resume: it goes to the system-preempted index under "Vorlane".
TEST_F(PreemptRequest, ASystemPreemptNamesVorlane)
{
    make_job("jq.host.1", "ann", 1, Step::RUNNING);
    cmStep* s = step("jq.host.1.0");
    Answer a = run(preempt_of(2, 0, {"jq.host.1.0"}), user("adm"));
    ASSERT_TRUE(a.value.has_value());
    EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
    EXPECT_STREQ(s->preemptingStep.chars(), "Vorlane");
    EXPECT_TRUE(holds(daemon_object().systempreemptedpath, s));
    EXPECT_EQ(codes_for("jq.host.1.0"), std::vector<int>({CMD_PreemptJob}));
    // The request leaves its line as a user's does.
    EXPECT_EQ(last_history_line(s), "P#user#N/A#RN#");
}

// A step scheduled across clusters is not preempted from here; the mark of
// a scale-across copy alone does not make one.
TEST_F(PreemptRequest, AScaleAcrossStepIsLeftAlone)
{
    struct Row {
        unsigned int flags;
        int state;
        int skipped;
    } rows[] = {
        {StepVars::SCALE_ACROSS, Step::RUNNING, 1},
        {StepVars::SCALE_ACROSS | StepVars::SCALE_ACROSS_COPY, Step::RUNNING, 1},
        {StepVars::SCALE_ACROSS_COPY, Step::PREEMPT_PENDING, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        std::string jid = "jq.host." + std::to_string(++n);
        make_job(jid.c_str(), "ann", 1, Step::RUNNING);
        cmStep* s = step(jid + ".0");
        s->stepVars()->flags |= r.flags;
        orders().clear();
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        Answer a = run(preempt_of(0, 0, {s->id().chars()}), user("adm"));
        ASSERT_TRUE(a.value.has_value());
        EXPECT_EQ(s->state(), r.state);
        EXPECT_EQ(logged("Preemption is not supported for scale-across step " + std::string(s->id().chars()) + ". "),
                  r.skipped);
        EXPECT_EQ(orders().size(), r.skipped ? 0u : 1u);
        EXPECT_EQ(last_history_line(s), r.skipped ? "" : "P#user#N/A#RN#");
    }
}

}  // namespace
