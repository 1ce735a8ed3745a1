// The peers of the negotiator in its integration tests: one transaction
// sent from a machine identity of the test configuration (a loopback
// address), the execution daemon's report, jobs of one-task steps, and the
// fake job queue daemon (helper_fake_schedd) with its events.
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_PEER_FIXTURE_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_PEER_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "negotiator_fixture.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"

namespace negfix {

const char* const kHost = "127.0.0.2";

// One transaction to the negotiator: the writer fills the record; with
// an answer expected one integer is read back (-100: none came).
class Send : public OutboundTransAction {
public:
    Send(int code, int route, std::function<int(KwStream&)> w, bool answered)
        : OutboundTransAction(code, KW_SOCK_STREAM), writer(std::move(w)), wantAnswer(answered)
    {
        sourceDaemon = route;
        targetDaemon = KW_ROUTE_NEGOTIATOR;
    }
    void do_command() override
    {
        if (status) status = writer(*stream);
        if (status) status = stream->endofrecord(TRUE);
        if (!status || !wantAnswer) return;
        stream->decode();
        int a = -100;
        status = stream->route(a) && stream->skiprecord();
        if (status) answer = a;
    }
    std::function<int(KwStream&)> writer;
    bool wantAnswer;
    int answer = -100;
};

// The execution daemon's machine record: class c1 with 2 starters.
int write_startd_report(KwStream& s, double load, const char* start = nullptr)
{
    KwMachine rec;
    rec.load_average = load;
    rec.startd_state = "Idle";
    KwRunpolicy* p = new KwRunpolicy();
    p->get_ref(nullptr);
    p->max_starters = 2;
    KwRunclass* c = new KwRunclass();
    c->name = "c1";
    c->maxStarters = 2;
    p->append_runclass(c);
    if (start != nullptr)
        p->expressions.insert(string(start));
    rec.setCurrentRunpolicy(p);
    datum d{nullptr, 0};
    {
        KwStream m(&d, XDR_ENCODE);
        Element* const e = &rec;
        m.route(e);
    }
    int ok = s.route(&d);
    free(d.dptr);
    rec.setCurrentRunpolicy(nullptr);
    p->rel_ref(nullptr);
    return ok;
}

// A job of n one-task steps of class cls; limit -1 gives no hard limit.
Job* make_job(int number, int n, const char* cls, long long limit)
{
    Job* j = new Job();
    j->scheddHost(kHost);
    j->jobNumber = number;
    j->createId();
    j->queueTime = static_cast<int>(time(nullptr));
    for (int i = 0; i < n; i++) {
        Step* s = new Step();
        s->number = i;
        s->name = ("s" + std::to_string(i)).c_str();
        StepVars* v = new StepVars();
        v->jobClass = cls;
        v->wallClockLimit.hard = limit;
        s->stepVars(v);
        Node* node = new Node();
        node->minInstances = 1;
        node->maxInstances = 1;
        Task* t = new Task();
        t->parallelType = 0;
        t->numTasks = 1;
        node->addTask(t);
        s->addNode(node);
        j->addStep(s);
    }
    return j;
}

int write_jobs(KwStream& s, Job* j)
{
    Element* const e = j;
    if (!s.route(e)) return 0;
    Element* end = Element::allocate_int(9);
    int ok = s.route(end);
    end->deallocate();
    return ok;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        use_test_queue_defaults();
        MachineQueue::setDefaultSourceAddress(kHost);
    }
    void TearDown() override
    {
        MachineQueue::setDefaultSourceAddress("");
        if (schedd > 0) {
            kill(schedd, SIGKILL);
            waitpid(schedd, nullptr, 0);
        }
    }
    void startSchedd(Negotiator& n, const std::string& extra = "")
    {
        scheddEvents = n.dir + "/schedd.events";
        std::string ready = n.dir + "/schedd.ready";
        std::vector<std::string> args = {self_dir() + "/helper_fake_schedd", "--address", kHost, "--ready", ready,
                                         "--events", scheddEvents, "--log", n.dir + "/log/ScheddLog"};
        if (!extra.empty()) {
            std::istringstream in(extra);
            std::string w;
            while (in >> w) args.push_back(w);
        }
        schedd = spawn(args);
        ASSERT_TRUE(wait_for([&] { return access(ready.c_str(), F_OK) == 0; }));
        scheddPort = std::atoi(read_file(ready).c_str());
    }
    // Sends one transaction from the machine of the source address; its
    // answer (-100: none).
    int send(Negotiator& n, int code, int route, std::function<int(KwStream&)> w, bool answered,
             const char* from = kHost)
    {
        MachineQueue::setDefaultSourceAddress(from);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", n.streamPort);
        Send* t = new Send(code, route, std::move(w), answered);
        t->get_ref("test");
        Machine* m = Machine::get_machine("negotiator");
        q.enQueue(t, m);
        q.drain(5000);
        int a = t->answer;
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        return a;
    }
    std::vector<std::string> events(const char* kind) const { return lines_with(read_file(scheddEvents), kind); }

    MungeDaemon* munge = nullptr;
    pid_t schedd = -1;
    int scheddPort = 0;
    std::string scheddEvents;
};

}  // namespace negfix

#endif
