// The reader of a job batch from a job queue daemon: the ending element,
// the duplicate mark of a job the negotiator holds already, and the
// fastpath mark of the steps of a fastpath class.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/machine/cluster_info.h"
#include "trans/remove_duplicate_remote_job_outbound_transaction.h"
#include "scheduler/hard.h"
#include "scheduler/scheduler.h"
#include "file_text.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/machine.h"

namespace {

// Sends hand-built jobs through an in-memory buffer into the negotiator's own receive_steps, then
// checks both the decoded jobs and the daemon state the call changed. A test builds its job,
// passes it to the fixture's read, inspects the result and hands the reader's references back with
// release. One daemon object, made on first use and not deleted here, serves all the tests, so its
// scheduler, flags and held jobs have to be set up and undone around them.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

const char* const kHost = "reader.host";

// A job of the daemon on kHost with one step per class given.
Job* make_job(int number, std::vector<const char*> classes, std::vector<int> varFlags = {})
{
    Job* j = new Job();
    j->scheddHost(kHost);
    j->jobNumber = number;
    // Comes after the host and number because the identifier is made from both: number 5 gives
    // reader.host.5, the key the duplicate test files its held job under.
    j->createId();
    for (size_t i = 0; i < classes.size(); i++) {
        Step* s = new Step();
        s->number = static_cast<int>(i);
        StepVars* v = new StepVars();
        v->jobClass = classes[i];
        // varFlags may be shorter than classes; a step without an entry gets 0, so classes
        // {"fast", "slow"} with no flags give two steps with flags 0.
        v->flags = i < varFlags.size() ? varFlags[i] : 0;
        s->stepVars(v);
        Node* node = new Node();
        Task* t = new Task();
        t->numTasks = 1;
        node->addTask(t);
        s->addNode(node);
        j->addStep(s);
    }
    return j;
}

// Lends the shared daemon object a scheduler that lives inside the fixture. TearDown has to put
// the former one back, or the daemon would keep a pointer into a destroyed fixture.
class StepReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        std::string admin = make_temp_file("vorax-reader-admin");
        {
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the configuration is loaded. Only the class fast has the fastpath
            // setting.
            std::ofstream(admin) << "fast: type = class\n\tfastpath = true\n\nslow: type = class\n";
        }
        std::string path = make_temp_file("vorax-reader");
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << admin << "\n"; }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
        unlink(admin.c_str());
        saved = d.scheduler;
        d.scheduler = &scheduler;
        schedd = Machine::get_machine(kHost);
        ASSERT_NE(schedd, nullptr);
        d.fastpathArrived = false;
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        d.scheduler = saved;
        scheduler.scheduler_type = Scheduler::BACKFILL;
        for (cmJob* j : held) {
            // The key is read from the job itself, so the job leaves jobpath before its reference
            // is dropped.
            d.jobpath.dequeue(const_cast<char*>(j->id().chars()));
            j->rel_ref("test");
        }
        if (schedd)
            schedd->rel_ref("test");
    }

    // Writes the jobs and the ending element into a buffer and reads them
    // back with the negotiator's reader; the reader's answer, the jobs in
    // jobs (each with the reader's reference).
    int read(std::vector<Job*> batch, int code, Vector<cmJob*>& jobs)
    {
        datum d{nullptr, 0};
        {
            // The inner block ends the encoding stream before the decoding one opens on the same
            // datum. The buffer left in d is freed by hand after the read.
            KwStream w(&d, XDR_ENCODE);
            for (Job* j : batch) {
                Element* const e = j;
                if (!w.route(e))
                    return -1;
            }
            // Written after the last job; for an empty batch it is all the reader gets.
            Element* end = Element::allocate_int(9);
            w.route(end);
            end->deallocate();
        }
        KwStream r(&d, XDR_DECODE);
        int rc = daemon_object().receive_steps(r, &jobs, code);
        free(d.dptr);
        return rc;
    }
    static void release(Vector<cmJob*>& jobs)
    {
        // Each decoded job carries one reference taken by the reader, so the label is the reader's
        // signature and not the "test" used for references the tests take themselves.
        for (int i = 0; i < jobs.size(); i++)
            jobs[i]->rel_ref("int cm::receive_steps(KwStream&, Vector<cmJob*>*, int)");
        jobs.clear();
    }
    static cmStep* step(cmJob* j, int n)
    {
        UiLink<JobStep>* cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        for (int i = 0; i < n && s != nullptr; i++)
            s = j->getNextJobStep(cur);
        // The steps sent are plain Step objects, but the decoded ones must be cmStep. The result
        // is null for another type or when n lies past the last step, so callers check it.
        return dynamic_cast<cmStep*>(s);
    }

    Hard scheduler;
    Scheduler* saved = nullptr;
    Machine* schedd = nullptr;
    // Jobs a test has put into jobpath, each with a "test" reference; TearDown takes them out and
    // drops that reference.
    std::vector<cmJob*> held;
};

TEST_F(StepReader, ABatchOfOnlyItsEndIsReadWithoutACycleRequest)
{
    cm& d = daemon_object();
    d.negotiationRequested = 0;
    Vector<cmJob*> jobs(0, 5);
    EXPECT_EQ(read({}, CMD_JobNew, jobs), 1);
    EXPECT_EQ(jobs.size(), 0);
    EXPECT_EQ(d.negotiationRequested.load(), 0);
}

TEST_F(StepReader, AJobHeldAlreadyIsMarkedDuplicateExceptWhenItRecurs)
{
    cm& d = daemon_object();
    cmJob* mine = new cmJob("reader.host.5");
    mine->get_ref("test");
    d.jobpath.enqueue(mine, const_cast<char*>(mine->id().chars()));
    // Recorded at once, so that TearDown still clears jobpath when a failed ASSERT leaves the test
    // early.
    held.push_back(mine);
    struct Row {
        int code;
        int duplicate;
    } rows[] = {{CMD_JobNew, 1}, {CMD_SendAllJobs, 1}, {CMD_RecurringJobArrived, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        Job* j = make_job(5, {"slow"});
        j->get_ref("test");
        Vector<cmJob*> jobs(0, 5);
        d.negotiationRequested = 0;
        ASSERT_EQ(read({j}, r.code, jobs), 1);
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_EQ((jobs[0]->jobFlags & cmJob::DUPLICATE) != 0, r.duplicate != 0);
        // A cycle is requested in all three rows, so even a batch whose only job is a duplicate
        // counts as an arrival.
        EXPECT_EQ(d.negotiationRequested.load(), 1);
        release(jobs);
        j->rel_ref("test");
    }
}

// A step of the answer to SendAllJobs takes the state it came with as the
// one its daemon last set, and says so; in any other batch it keeps the
// copy it was sent with and nothing is logged.
TEST_F(StepReader, AStepOfTheAnswerToSendAllJobsIsAsItsDaemonLastSetIt)
{
    struct Row {
        int code;
        int number;
        int reported;
        bool logged;
    } rows[] = {{CMD_SendAllJobs, 7, Step::RUNNING, true}, {CMD_JobNew, 8, Step::IDLE, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        Job* j = make_job(r.number, {"slow"});
        j->get_ref("test");
        UiLink<JobStep>* cur = nullptr;
        Step* sent = j->getFirstJobStep(cur);
        // The two states differ on purpose: a reported state of RUNNING afterwards can only come
        // from the reader copying the state, while IDLE means it was left alone.
        sent->changeState(Step::RUNNING);
        sent->reportedState(Step::IDLE);
        TempLogFile log("vorax-reader-log", D_ALWAYS, 0);
        Vector<cmJob*> jobs(0, 5);
        ASSERT_EQ(read({j}, r.code, jobs), 1);
        ASSERT_EQ(jobs.size(), 1);
        cmStep* got = step(jobs[0], 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->state(), Step::RUNNING);
        EXPECT_EQ(got->reportedState(), r.reported);
        const std::string line = std::string("KW: Step ") + got->id().chars() + ": Running from Schedd\n";
        EXPECT_EQ(log.text().find(line) != std::string::npos, r.logged) << log.text();
        release(jobs);
        j->rel_ref("test");
    }
}

// The removal orders (148) given to job queue daemons: the job named.
std::vector<std::string> removals;
int note_removal(cmMachine&, OutboundTransAction* t)
{
    // The identifier is copied out first, because the order may be gone once the reference taken
    // below is dropped again.
    if (auto* r = dynamic_cast<RemoveDuplicateRemoteJobOutboundTransaction*>(t))
        removals.push_back(r->_job_id.chars());
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

TEST_F(StepReader, AnotherClustersJobUnderAHeldIdentifierIsDroppedAndItsDaemonToldToRemoveIt)
{
    cm& d = daemon_object();
    cmJob* mine = new cmJob("reader.host.6");
    mine->get_ref("test");
    mine->queueTime = 1000;
    d.jobpath.enqueue(mine, const_cast<char*>(mine->id().chars()));
    held.push_back(mine);
    removals.clear();
    cmMachine::orderSink = &note_removal;
    // A removal needs both a remote job and a queueTime other than the held job's 1000. Remote
    // with 2000 is refused; remote with 1000, or local with 2000, is marked as a duplicate
    // instead.
    struct Row {
        const char* what;
        int remote;
        int queued;
        int duplicate;   // marked as the held job's copy
        int removed;     // a removal order went out
    } rows[] = {
        {"another cluster's job of another submission", 1, 2000, 0, 1},
        {"the same remote job again", 1, 1000, 1, 0},
        {"a local job of another submission", 0, 2000, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        removals.clear();
        Job* j = make_job(6, {"slow"});
        j->get_ref("test");
        j->queueTime = r.queued;
        if (r.remote) {
            ClusterInfo* ci = new ClusterInfo();
            ci->requested_clusters.insert(string("west"));
            ci->submitting_cluster = "east";
            j->clusterInfo(ci);
        }
        Vector<cmJob*> jobs(0, 5);
        ASSERT_EQ(read({j}, CMD_JobNew, jobs), 1);
        // The refused job is still handed back in jobs, without the duplicate mark.
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_EQ((jobs[0]->jobFlags & cmJob::DUPLICATE) != 0, r.duplicate != 0);
        EXPECT_EQ(removals.size(), r.removed ? 1u : 0u);
        if (r.removed) {
            EXPECT_EQ(removals[0], "reader.host.6");
        }
        release(jobs);
        j->rel_ref("test");
    }
    // The sink is static, so left in place it would go on catching orders in later tests.
    cmMachine::orderSink = nullptr;
    // The order is sent at most six times, anything but 1 a failed attempt.
    RemoveDuplicateRemoteJobOutboundTransaction t(string("reader.host.6"));
    // Attempts 0 to 4 ask for a resend and 5 gives up: the first sending plus five more makes six.
    for (int i = 0; i < 5; i++) EXPECT_EQ(t.reInit(i), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(t.reInit(5), OutboundTransAction::REINIT_GIVE_UP);
}

TEST_F(StepReader, StepsOfAFastpathClassAreMarkedOnlyUnderTheBackfillScheduler)
{
    cm& d = daemon_object();
    // Flag 0x200 costs only its own step the mark, giving {0, 1} for two fast steps. Flag 0x800 on
    // the second step costs the whole job its marks, so the fast first step stays at 0 too.
    struct Row {
        const char* what;
        int kind;
        std::vector<const char*> classes;
        std::vector<int> flags;
        std::vector<int> marked;
    } rows[] = {
        {"backfill", Scheduler::BACKFILL, {"fast", "slow"}, {}, {1, 0}},
        {"a scale-across step", Scheduler::BACKFILL, {"fast", "fast"}, {0x200, 0}, {0, 1}},
        {"a job with a data-staging step", Scheduler::BACKFILL, {"fast", "slow"}, {0, 0x800}, {0, 0}},
        {"hold and defer", Scheduler::HOLD_AND_DEFER, {"fast"}, {}, {0}},
        {"the API scheduler", Scheduler::API, {"fast"}, {}, {0}},
    };
    int n = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        scheduler.scheduler_type = r.kind;
        d.fastpathArrived = false;
        // Numbers 11 to 15 give each row an identifier of its own that no held job uses.
        Job* j = make_job(++n, r.classes, r.flags);
        j->get_ref("test");
        Vector<cmJob*> jobs(0, 5);
        ASSERT_EQ(read({j}, CMD_JobNew, jobs), 1);
        ASSERT_EQ(jobs.size(), 1);
        int any = 0;
        for (size_t i = 0; i < r.marked.size(); i++) {
            cmStep* s = step(jobs[0], static_cast<int>(i));
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->fastPath, r.marked[i]) << i;
            any |= r.marked[i];
        }
        // One marked step is enough to raise the daemon's flag: {1, 0} sets it, {0, 0} leaves it
        // as cleared above.
        EXPECT_EQ(d.fastpathArrived.load(), any != 0);
        release(jobs);
        j->rel_ref("test");
    }
}

}  // namespace
