// The whole-queue job query answered while the model changes under it:
// an execution daemon's report that replaces the run policy of a machine
// the answer is writing, a start that replaces the machine list of a step
// the answer is writing, and the end of a job the answer is writing. The
// answer goes to a socket that the case reads only once the change has
// been made, so the query is held in the middle of the record it writes;
// what it writes must stay whole (the sanitized suite sees any read of
// freed memory).
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/query_parms.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/node_machine_usage.h"
#include "startd_report.h"
#include "usercmd/query_jobs.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// Waits (bounded) for the condition; false when it never held.
bool eventually(const std::function<bool()>& cond, int ms = 20000)
{
    for (int i = 0; i < ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// A whole-queue query run by the negotiator's QueryJobs on one end of a
// socket pair; the case writes the request on the other end and reads the
// answer when it chooses.
class HeldQuery {
public:
    HeldQuery()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int size = 128 * 1024;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        {
            KwStream request(new FileDesc(dup(fds[0])), XDR_ENCODE);
            QueryParms p(0);
            p.queryFlags = QueryParms::QUERY_ALL;
            Element* const e = &p;
            EXPECT_TRUE(request.route(e));
            EXPECT_TRUE(request.endofrecord(TRUE));
        }
        server = std::thread([this] {
            KwStream s(new FileDesc(fds[1]), XDR_DECODE);
            s.setIdentity(Identity::ofProcess());
            QueryJobs q(s, nullptr);
            q.do_command();
            status = q.status;
            done = 1;
        });
    }
    ~HeldQuery()
    {
        // A case that stopped early still lets the query end.
        if (server.joinable())
            drain();
        close(fds[0]);
    }
    // The answer has filled the socket past what precedes the large field
    // of the record: the query is held in the middle of that field.
    bool heldInTheMiddle()
    {
        return eventually([this] {
            int queued = 0;
            return done == 0 && ioctl(fds[1], SIOCOUTQ, &queued) == 0 && queued >= 48 * 1024;
        });
    }
    // Reads the whole answer (one record) with its record marks taken out,
    // then waits for the query to end.
    std::string drain()
    {
        std::string out;
        for (;;) {
            unsigned char mark[4];
            if (!readAll(mark, 4))
                break;
            uint32_t h = (uint32_t(mark[0]) << 24) | (uint32_t(mark[1]) << 16) | (uint32_t(mark[2]) << 8) | mark[3];
            std::string part(h & 0x7fffffffu, '\0');
            if (!readAll(&part[0], part.size()))
                break;
            out += part;
            if (h & 0x80000000u)
                break;
        }
        server.join();
        return out;
    }

    std::atomic<int> done{0};
    int status = -1;

private:
    bool readAll(void* to, size_t n)
    {
        char* p = static_cast<char*>(to);
        while (n > 0) {
            struct pollfd pf = {fds[0], POLLIN, 0};
            if (poll(&pf, 1, 30000) != 1)
                return false;
            ssize_t got = read(fds[0], p, n);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    int fds[2] = {-1, -1};
    std::thread server;
};

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// An execution daemon's report of the machine whose run policy holds the
// classes named <prefix><number>, each listing steps, decoded by
// startdInfo.
int report_classes(cmMachine* m, const std::string& prefix, int classes, int listed)
{
    KwMachine rec;
    rec.name = m->name;
    KwRunpolicy* p = new KwRunpolicy();
    p->get_ref(nullptr);
    for (int i = 0; i < classes; i++) {
        KwRunclass* c = new KwRunclass();
        char name[64];
        snprintf(name, sizeof name, "%s%04d", prefix.c_str(), i);
        c->name = name;
        c->maxStarters = 1;
        for (int k = 0; k < listed; k++) {
            char id[64];
            snprintf(id, sizeof id, "listed.step.%04d.%02d.0", i, k);
            c->stepIds.insert(string(id));
        }
        p->append_runclass(c);
    }
    return feed_startd_policy(m, rec, p);
}

// A one-task step of class c1 in state st.
cmStep* one_step(const char* id, int st)
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    StepVars* v = new StepVars();
    v->jobClass = "c1";
    s->stepVars(v);
    Node* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->addTask(new Task());
    s->addNode(n);
    s->changeState(st);
    return s;
}

class QueryDuringChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        log.reset(new TempLogFile("vorax-query-jobs", D_ALWAYS, 0));
    }
    void TearDown() override { log.reset(); }
    std::unique_ptr<TempLogFile> log;
};

TEST_F(QueryDuringChanges, AMachineReportFreesNothingOfTheMachineTheAnswerIsWriting)
{
    cm& d = daemon_object();
    const int classes = 4000;
    cmMachine* m = new cmMachine("qj.exec");
    m->get_ref("test");
    ASSERT_EQ(report_classes(m, "oldclass-", classes, 40), 1);
    cmJob* job = new cmJob("qj.host.1");
    job->get_ref("test");
    job->scheddHost(string("qj.host"));
    cmStep* s = one_step("qj.host.1.0", Step::IDLE);
    job->addStep(s);
    s->firstNode()->addMachine(*m)->count = 1;
    d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
    d.jobpath.enqueue(job, const_cast<char*>(job->id().chars()));

    HeldQuery q;
    ASSERT_TRUE(q.heldInTheMiddle());
    // The execution daemon reports again with another run policy while the
    // answer is in the middle of the machine's run classes.
    std::atomic<int> reported{0};
    std::thread reporter([&] {
        report_classes(m, "newclass-", 1, 0);
        reported = 1;
    });
    // Either the report is applied, or it waits for the query that holds
    // the machine.
    EXPECT_TRUE(eventually([&] { return reported == 1 || m->cmLock.shared_locks() > 0; }));
    std::string answer = q.drain();
    reporter.join();

    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(occurrences(answer, "oldclass-"), static_cast<size_t>(classes)) << "the policy written whole";
    EXPECT_EQ(occurrences(answer, "newclass-"), 0u);
    ASSERT_NE(m->currentRunpolicy, nullptr);
    ASSERT_EQ(m->currentRunpolicy->classCount(), 1) << "the report applied after the answer";
    EXPECT_STREQ(m->currentRunpolicy->runclass(0)->name.chars(), "newclass-0000");

    d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
    d.jobpath.dequeue(const_cast<char*>(job->id().chars()));
    s->removeMachines();
    s->rel_ref("test");
    job->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(QueryDuringChanges, AStartThatReplacesTheMachineListOfAStepTheAnswerIsWritingWaitsForIt)
{
    cm& d = daemon_object();
    // The step's machine list names the large machine, its node the other:
    // the start's refresh replaces the list with the node's machines.
    cmMachine* big = new cmMachine("qj.exec.big");
    big->get_ref("test");
    ASSERT_EQ(report_classes(big, "bigclass-", 4000, 40), 1);
    cmMachine* other = new cmMachine("qj.exec.other");
    other->get_ref("test");
    cmJob* job = new cmJob("qj.host.3");
    job->get_ref("test");
    job->scheddHost(string("qj.host"));
    cmStep* s = one_step("qj.host.3.0", Step::PENDING);
    job->addStep(s);
    s->firstNode()->addMachine(*other)->count = 1;
    s->addMachine(*big);
    d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
    d.jobpath.enqueue(job, const_cast<char*>(job->id().chars()));

    HeldQuery q;
    ASSERT_TRUE(q.heldInTheMiddle());
    std::atomic<int> started{0};
    std::thread start([&] {
        s->writeLock("test");
        s->refreshMachineList();
        s->unlock("test");
        started = 1;
    });
    EXPECT_TRUE(eventually([&] { return started == 1 || s->stepLock.shared_locks() > 0; }));
    EXPECT_EQ(started.load(), 0) << "the start waits for the answer that holds the step";
    std::string answer = q.drain();
    start.join();

    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(occurrences(answer, "bigclass-"), 4000u) << "the list written whole, as it was";
    ASSERT_EQ(s->machineCount(), 1);
    Step::MachineCursor cur = nullptr;
    EXPECT_EQ(s->getFirstMachine(cur), static_cast<KwMachine*>(other));

    d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
    d.jobpath.dequeue(const_cast<char*>(job->id().chars()));
    s->removeMachines();
    s->refreshMachineList();
    s->rel_ref("test");
    job->rel_ref("test");
    other->rel_ref("test");
    big->rel_ref("test");
}

TEST_F(QueryDuringChanges, AJobThatEndsWhileTheAnswerWritesItStaysWholeUntilWritten)
{
    cm& d = daemon_object();
    int delay = d.inactiveQueue.delay.load();
    d.inactiveQueue.delay = 3600;   // due only when the case says
    cmJob* job = new cmJob("qj.host.2");
    job->get_ref("test");
    job->scheddHost(string("qj.host"));
    const int programs = 2000;
    const std::string tail(2000, 'x');
    for (int i = 0; i < programs; i++) {
        char path[64];
        snprintf(path, sizeof path, "/bin/program-%06d-", i);
        job->executables.insert(string((path + tail).c_str()));
    }
    cmStep* s = one_step("qj.host.2.0", Step::COMPLETED);
    job->addStep(s);
    ASSERT_EQ(d.setup_step(s, nullptr), 1);
    d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
    d.jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
    d.enqueue_step(s);
    ASSERT_TRUE(job->retired);
    // From here on the job indexes hold the job, as in the daemon.
    job->rel_ref("test");

    HeldQuery q;
    ASSERT_TRUE(q.heldInTheMiddle());
    // The inactive queue's interval ends the job meanwhile.
    std::atomic<int> ended{0};
    std::thread interval([&] {
        queues_lock("test");
        d.inactiveQueue.process(job);
        queues_unlock("test");
        ended = 1;
    });
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    std::string answer = q.drain();
    interval.join();

    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(s->state(), Step::TERMINATED);
    EXPECT_EQ(d.jobpath.find(const_cast<char*>("qj.host.2")), nullptr);
    EXPECT_EQ(occurrences(answer, "/bin/program-"), static_cast<size_t>(programs));
    EXPECT_GE(occurrences(answer, "qj.host.2.0"), 1u) << "the job written with its step";
    s->rel_ref("test");
    d.inactiveQueue.delay = delay;
}

}  // namespace
