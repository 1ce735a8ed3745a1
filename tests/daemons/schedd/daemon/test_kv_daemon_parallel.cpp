// What a parallel step needs of the job queue daemon beyond a serial start:
// the master task manager's port (MpichReady, 164) kept until every machine
// is starting and then handed down the step's tree once, the order to start
// the tasks (InitiateExec, 64) to the master machine and what its answer
// does, the end of a run a starter asks for (MpichTerminateStep, 166), the
// step a starter fetches (SendJobStep, 88), and the senders each of them is
// taken from. The communiques down the tree are recorded, not sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "daemon/schedd_commands.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "inbound_reply.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "queue/kv_job.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/job/step_vars.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"
#include "spooled_daemon_fixture.h"
#include "cluster_set_fixture.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_start_outbound_transaction.h"
#include "wait_for.h"

namespace {

// The communiques the daemon sends, kept as "<code> <kind> <step> <port>
// <master> <destinations...>" for a master port and "<code> other" for
// anything else.
struct RecordingNet : HierarchicalCommunique::Transport {
    int send(const char*, int code, HierarchicalCommunique& hc) override
    {
        std::string seen = std::to_string(code);
        if (HierMasterPort* p = dynamic_cast<HierMasterPort*>(hc.data())) {
            seen += std::string(" port ") + p->stepName.chars() + " " + std::to_string(p->masterPort) + " " +
                    p->masterHost.chars();
            for (int i = 0; i < hc.destinationCount(); i++) seen += std::string(" ") + hc.destination(i).chars();
        } else {
            seen += " other";
        }
        std::lock_guard<std::mutex> g(m);
        sent.push_back(seen);
        return 1;
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(m);
        return sent;
    }
    std::mutex m;
    std::vector<std::string> sent;
};

void mpich_ready(const char* from, const std::string& step, int port)
{
    serve<MpichReadyInboundTransaction>(from, [&](KwStream& s) {
        string id(step.c_str());
        s.route(id);
        s.route(port);
    });
}

void mpich_terminate(const char* from, const std::string& step, const std::string& text)
{
    serve<MpichTerminateStepInboundTransaction>(from, [&](KwStream& s) {
        string id(step.c_str()), t(text.c_str());
        s.route(id);
        s.route(t);
    });
}

// SendJobStep's reply: the found flag (-100: none came) and the ids of the
// steps of the job that followed.
struct JobStepReply {
    int found = -100;
    std::vector<std::string> steps;
};

JobStepReply send_job_step(const char* from, const std::string& step)
{
    std::string bytes = serve<SendJobStepInboundTransaction>(from, [&](KwStream& s) {
        string id(step.c_str());
        s.route(id);
    });
    JobStepReply r;
    if (bytes.empty()) return r;
    datum out{static_cast<char*>(malloc(bytes.size())), static_cast<int>(bytes.size())};
    memcpy(out.dptr, bytes.data(), bytes.size());
    {
        KwStream dec(&out, XDR_DECODE);
        if (dec.route(r.found) && r.found == 1 && dec.skiprecord()) {
            dec.setRouteFlag(0x25000058u);
            Element* e = nullptr;
            if (Element::route_decode(dec, e) && e != nullptr) {
                if (Job* job = dynamic_cast<Job*>(e)) {
                    UiLink<JobStep>* cur = nullptr;
                    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
                        r.steps.push_back(st->id().chars());
                    job->get_ref("test");
                    job->rel_ref("test");
                } else {
                    e->deallocate();
                }
            }
        }
    }
    free(out.dptr);
    return r;
}

class ParallelStep : public schedd_test::RecordingDaemonTest {
protected:
    ParallelStep() : RecordingDaemonTest("vorax-parallel") {}
    void SetUp() override
    {
        RecordingDaemonTest::SetUp();
        HierarchicalCommunique::setTransport(&net);
    }
    void TearDown() override
    {
        if (d) d->settle();
        HierarchicalCommunique::setTransport(nullptr);
        RecordingDaemonTest::TearDown();
    }
    // A parallel step "h.<n>.0" on the named machines, the first its
    // master machine, filed in state with every machine at status.
    ScheddStep* parallelStep(int n, const std::vector<std::string>& on, int state, int status)
    {
        ScheddStep* ss = makeStep(n, on, state, status);
        if (ss) ss->step()->mode = Step::PARALLEL;
        return ss;
    }
    // Machine i of the step reports status s, as a status report feeds it.
    void report(ScheddStep* ss, int i, int s)
    {
        ss->Lock("test");
        ss->machineStatus(i)->state(s);
        d->updateJobStatus(ss, s, i);
        ss->UnLock("test");
    }
    // A stand-in execution daemon answering the orders of the queues made
    // from now on with the answers given, then with 1.
    std::unique_ptr<schedd_test::StepIdPeer> startdPeer(std::vector<int> answers)
    {
        std::unique_ptr<schedd_test::StepIdPeer> p(new schedd_test::StepIdPeer());
        p->script = std::move(answers);
        if (!p->start()) return nullptr;
        d->useStartdAt("127.0.0.1", p->port());
        return p;
    }
    RecordingNet net;
};

// The port goes down the tree only once every machine is starting and
// the port is known, whichever comes last: one master-port communique to
// every machine of the step, naming the first as the master, and one
// order to start the tasks to the master machine. A status repeated after
// that sends neither again.
TEST_F(ParallelStep, ThePortGoesDownOnceWhenTheLastOfThePortAndTheStartingMachinesComes)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    schedd_test::QueueDefaults queues(8, 10, 20);
    struct Row {
        const char* what;
        bool portFirst;
    };
    const std::vector<Row> rows = {{"the port before the machines", true}, {"the machines before the port", false}};
    int n = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<schedd_test::StepIdPeer> peer = startdPeer({});
        ASSERT_TRUE(peer);
        // Machines of their own: their queues are made for this row's peer.
        const std::string m0 = "pm" + std::to_string(++n), m1 = "ps" + std::to_string(n);
        ScheddStep* ss = parallelStep(n, {m0, m1}, Step::PENDING, Status::PENDING);
        ASSERT_NE(ss, nullptr);
        const std::string id = ss->id().chars();
        EXPECT_EQ(ss->masterPort, -1);
        net.sent.clear();

        if (r.portFirst) mpich_ready(m0.c_str(), id, 40123);
        report(ss, 0, Status::STARTING);
        d->settle();
        EXPECT_TRUE(net.seen().empty()) << "one machine is still pending";
        EXPECT_EQ(ss->masterPort, r.portFirst ? 40123 : -1);
        EXPECT_EQ(ss->step()->state(), Step::PENDING);

        report(ss, 1, Status::STARTING);
        EXPECT_EQ(ss->step()->state(), Step::STARTING);
        ASSERT_TRUE(wait_for([&] { return peer->count("64 " + id) == 1; }, 10000));
        if (!r.portFirst) {
            d->settle();
            EXPECT_TRUE(net.seen().empty()) << "no port yet";
            mpich_ready(m0.c_str(), id, 40123);
        }
        d->settle();
        const std::string port = "103 port " + id + " 40123 " + m0 + " " + m0 + " " + m1;
        EXPECT_EQ(net.seen(), std::vector<std::string>{port});

        report(ss, 1, Status::STARTING);
        d->settle();
        EXPECT_EQ(net.seen(), std::vector<std::string>{port});
        EXPECT_EQ(peer->received(), std::vector<std::string>{"64 " + id}) << "sent to the master machine once";
    }
}

// A scale-across step's machines take a communique handed on only by a
// machine of their own cluster: the port goes down one tree per cluster,
// as the start orders did, each naming the one master machine.
TEST_F(ParallelStep, AScaleAcrossStepsPortGoesDownOneTreePerCluster)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    schedd_test::QueueDefaults queues(8, 10, 20);
    std::unique_ptr<schedd_test::StepIdPeer> peer = startdPeer({});
    ASSERT_TRUE(peer);
    const std::vector<std::string> east = {"xa1", "xa2"}, west = {"xb1", "xb2"};
    ScheddStep* ss = parallelStep(20, {"xa1", "xa2", "xb1", "xb2"}, Step::PENDING, Status::PENDING);
    ASSERT_NE(ss, nullptr);
    KvStep* st = ss->step();
    st->stepVars()->flags |= StepVars::SCALE_ACROSS;
    KvClusterAttribute::registerAllocator();
    std::vector<KwMCluster*> clusters;
    for (const auto& c : {std::make_pair("xeast", east), std::make_pair("xwest", west)}) {
        KwMCluster* cluster = schedd_test::registered_cluster(c.first, "cm.x.example");
        KvClusterAttribute* a = new KvClusterAttribute();
        for (const std::string& name : c.second) {
            KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(name.c_str()));
            AttributedList<KwMachine, Status>::cursor_t at = nullptr;
            a->machines().add(*m, new Status(), at);
            m->rel_ref("test");
        }
        KvStep::ClusterCursor at = nullptr;
        st->getStepClusters()->add(*cluster, a, at);
        clusters.push_back(cluster);
    }
    const std::string id = ss->id().chars();
    net.sent.clear();
    mpich_ready("xa1", id, 40555);
    for (int i = 0; i < 4; i++) report(ss, i, Status::STARTING);
    d->settle();
    // Each tree goes on a thread of its own: in either order.
    std::vector<std::string> seen = net.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"103 port " + id + " 40555 xa1 xa1 xa2",
                                              "103 port " + id + " 40555 xa1 xb1 xb2"}));

    // A second port whose second tree finds no thread: the next try sends
    // it to that tree only, and a try after that to none.
    net.sent.clear();
    d->sendsBeforeNoThread = 1;
    mpich_ready("xa1", id, 40556);
    d->settle();
    EXPECT_EQ(net.seen(), std::vector<std::string>{"103 port " + id + " 40556 xa1 xa1 xa2"});
    d->sendsBeforeNoThread = -1;
    for (int i = 0; i < 2; i++) {
        report(ss, 3, Status::STARTING);
        d->settle();
        EXPECT_EQ(net.seen(), (std::vector<std::string>{"103 port " + id + " 40556 xa1 xa1 xa2",
                                                         "103 port " + id + " 40556 xa1 xb1 xb2"}))
            << "try " << i;
    }
    for (KwMCluster* c : clusters) c->rel_ref("test");
}

// The master machine's answer to the order to start the tasks: a negative
// one vacates the step on all its machines; any other leaves it starting.
TEST_F(ParallelStep, AMasterMachineThatCannotStartTheTasksHasTheStepVacated)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    schedd_test::QueueDefaults queues(8, 10, 20);
    struct Row {
        int answer;
        int state;
        std::vector<std::string> orders;
    };
    const std::vector<Row> rows = {
        {-1, Step::VACATE_PENDING, {}},
        {0, Step::STARTING, {}},
    };
    int n = 30;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "answer " << r.answer);
        std::unique_ptr<schedd_test::StepIdPeer> peer = startdPeer({r.answer});
        ASSERT_TRUE(peer);
        const std::string m0 = "vm" + std::to_string(++n), m1 = "vs" + std::to_string(n);
        ScheddStep* ss = parallelStep(n, {m0, m1}, Step::PENDING, Status::PENDING);
        ASSERT_NE(ss, nullptr);
        const std::string id = ss->id().chars();
        {
            std::lock_guard<std::mutex> g(d->m);
            d->orders.clear();
        }
        LogCapture log(D_ALWAYS);
        report(ss, 0, Status::STARTING);
        report(ss, 1, Status::STARTING);
        ASSERT_TRUE(d->startdQueueFor(string(m0.c_str()))->drain(10000));
        d->settle();
        EXPECT_EQ(peer->received(), std::vector<std::string>{"64 " + id});
        EXPECT_EQ(ss->step()->state(), r.state);
        const std::string vacating =
            "EXEC_START: Step " + id + " Startd unable to process exec start on " + m0 + ". Vacating job step.";
        EXPECT_EQ(log.count(vacating), r.answer < 0 ? 1 : 0);
        std::vector<std::string> vacates;
        if (r.answer < 0) vacates = {"56@" + m0, "56@" + m1};
        std::lock_guard<std::mutex> g(d->m);
        EXPECT_EQ(d->orders, vacates);
    }
}

// A step whose preemption is pending keeps its state when its machines
// all reach starting, but the job queue holds them starting, as the next
// start reads it, and the master machine is still told to start the tasks.
TEST_F(ParallelStep, StartingMachinesOfAStepAwaitingPreemptionAreStored)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    schedd_test::QueueDefaults queues(8, 10, 20);
    std::unique_ptr<schedd_test::StepIdPeer> peer = startdPeer({});
    ASSERT_TRUE(peer);
    ScheddStep* ss = parallelStep(40, {"qm40", "qs40"}, Step::PREEMPT_PENDING, Status::PENDING);
    ASSERT_NE(ss, nullptr);
    ASSERT_EQ(d->jobQueue->commitJob(*ss->step()->job()), 0);
    const std::string id = ss->id().chars();
    report(ss, 0, Status::STARTING);
    report(ss, 1, Status::STARTING);
    EXPECT_EQ(ss->step()->state(), Step::PREEMPT_PENDING);
    ASSERT_TRUE(wait_for([&] { return peer->count("64 " + id) == 1; }, 10000));
    d->settle();

    std::vector<int> stored;
    for (Job* j : d->jobQueue->scan_all()) {
        j->get_ref("test");
        UiLink<JobStep>* cur = nullptr;
        for (Step* back = j->getFirstJobStep(cur); back; back = j->getNextJobStep(cur)) {
            if (std::string(back->id().chars()) != id) continue;
            EXPECT_EQ(back->state(), Step::PREEMPT_PENDING);
            Step::MachineCursor mc = nullptr;
            for (KwMachine* m = back->getFirstMachine(mc); m; m = back->getNextMachine(mc))
                if (Status* st = back->machineStatus(*m)) stored.push_back(st->state());
        }
        j->rel_ref("test");
    }
    EXPECT_EQ(stored, (std::vector<int>{Status::STARTING, Status::STARTING}));
}

// A starter's end of the run: its text joins the step's messages as it
// came and the step is removed on every machine.
TEST_F(ParallelStep, TerminateStepAppendsItsTextAndRemovesTheStep)
{
    ScheddStep* ss = parallelStep(50, {"tm0", "tm1"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    const std::string id = ss->id().chars();
    const std::string text = "MPICH task manager ended: hydra_pmi_proxy on tm1 was killed (signal 9).\n";
    mpich_terminate("tm1", id, text);
    EXPECT_EQ(std::string(ss->step()->messagesText.chars()), text);
    EXPECT_EQ(ss->step()->state(), Step::REMOVE_PENDING);
    std::lock_guard<std::mutex> g(d->m);
    EXPECT_EQ(d->orders, (std::vector<std::string>{"53@tm0", "53@tm1"}));
}

// A starter fetches its step: the job comes with that step alone, however
// many the job has; an unknown step is answered 0 and nothing follows.
TEST_F(ParallelStep, SendJobStepReturnsOnlyTheRequestedStep)
{
    Step* first = nullptr;
    KvJob* job = schedd_test::restartable_job(60, Job::BATCH, first);
    jobs.push_back(job);
    for (int i = 1; i <= 2; i++) {
        Step* st = KvStep::createKvStep();
        st->number = i;
        st->setId(string(("h.60." + std::to_string(i)).c_str()));
        st->stepVars(StepVars::make());
        job->addStep(st);
    }
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddStep* ss = d->findStep(string("h.60.1"), "test");
    ASSERT_NE(ss, nullptr);
    held.push_back(ss);
    machines.push_back(dynamic_cast<KwMachine*>(Machine::get_machine("jm0")));
    ss->step()->addMachine(*machines.back());
    ss->Lock("test");
    d->requeueStep(ss, Step::RUNNING);
    ss->UnLock("test");

    JobStepReply r = send_job_step("jm0", "h.60.1");
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.steps, std::vector<std::string>{"h.60.1"});

    JobStepReply unknown = send_job_step("jm0", "h.60.7");
    EXPECT_EQ(unknown.found, 0);
    EXPECT_TRUE(unknown.steps.empty());
}

// 164 from any machine but the step's master machine, and 166 and 88 from
// a machine that is not the step's, change nothing: the port is not kept,
// the step keeps its state and messages and no job goes out.
TEST_F(ParallelStep, StepRequestsFromMachinesOutsideTheStepChangeNothing)
{
    ScheddStep* ss = parallelStep(70, {"fm0", "fm1"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    Machine* stranger = Machine::get_machine("stranger.parallel.example");
    const std::string id = ss->id().chars();
    struct Row {
        const char* what;
        std::function<void()> send;
        const char* refusal;
    };
    JobStepReply fetched;
    const std::vector<Row> rows = {
        {"a port from a machine of the step that is not its master", [&] { mpich_ready("fm1", id, 41000); },
         "MpichReady from fm1 is refused: the sender is not the step's master machine"},
        {"a port from a machine outside the step",
         [&] { mpich_ready("stranger.parallel.example", id, 41000); },
         "MpichReady from stranger.parallel.example is refused"},
        {"an end of the run from a machine outside the step",
         [&] { mpich_terminate("stranger.parallel.example", id, "forged\n"); },
         "MpichTerminateStep from stranger.parallel.example is refused"},
        {"a fetch of the step from a machine outside the step",
         [&] { fetched = send_job_step("stranger.parallel.example", id); },
         "SendJobStep from stranger.parallel.example is refused"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log(D_ALWAYS);
        r.send();
        d->settle();
        EXPECT_EQ(log.count(r.refusal), 1);
        EXPECT_EQ(ss->masterPort, -1);
        EXPECT_EQ(ss->step()->state(), Step::RUNNING);
        EXPECT_EQ(std::string(ss->step()->messagesText.chars()), "");
        EXPECT_TRUE(net.seen().empty());
        std::lock_guard<std::mutex> g(d->m);
        EXPECT_TRUE(d->orders.empty());
    }
    EXPECT_EQ(fetched.found, 0);
    EXPECT_TRUE(fetched.steps.empty());
    stranger->rel_ref("test");
}

// The start order of one machine alone: of the step's job it carries that
// machine, the nodes that use it, the one step started, and the master
// task only to the master machine (the step's first); while the order
// exists the machine's flag word says so. A restart sends it only to a
// machine still pending.
TEST_F(ParallelStep, TheStartOrderOfOneMachineCarriesWhatThatMachineRunsAndGoesOnlyToAPendingOne)
{
    ScheddStep* ss = parallelStep(80, {"rm0", "rm1"}, Step::PENDING, Status::PENDING);
    ASSERT_NE(ss, nullptr);
    KwMachine* rm0 = ss->machineList(0);
    KwMachine* rm1 = ss->machineList(1);
    ASSERT_TRUE(rm0 && rm1);
    Node* onMaster = new Node();
    onMaster->addMachine(*rm0);
    Node* onBoth = new Node();
    onBoth->addMachine(*rm0);
    onBoth->addMachine(*rm1);
    Task* master = new Task();
    master->parallelType = Task::MASTER;
    Task* worker = new Task();
    worker->parallelType = Task::PARALLEL;
    Step* other = KvStep::createKvStep();
    other->setId(string("h.80.1"));
    struct Row {
        const char* what;
        Element* e;
        int toMaster, toOther;
    };
    const std::vector<Row> rows = {
        {"the master machine", rm0, 1, 0},          {"the other machine", rm1, 0, 1},
        {"a node on the master machine", onMaster, 1, 0}, {"a node on both", onBoth, 1, 1},
        {"the step started", ss->step(), 1, 1},      {"another step of the job", other, 0, 0},
        {"the master task", master, 1, 0},           {"a parallel task", worker, 1, 1},
    };
    JobStartOutboundTransaction* toMaster = new JobStartOutboundTransaction(ss, 0, d);
    JobStartOutboundTransaction* toOther = new JobStartOutboundTransaction(ss, 1, d);
    EXPECT_EQ(ss->machineFlags(0), static_cast<unsigned int>(ScheddStep::START_QUEUED));
    EXPECT_EQ(ss->machineFlags(1), static_cast<unsigned int>(ScheddStep::START_QUEUED));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(toMaster->enableRoute(r.e), r.toMaster);
        EXPECT_EQ(toOther->enableRoute(r.e), r.toOther);
    }
    for (JobStartOutboundTransaction* t : {toMaster, toOther}) {
        t->get_ref("test");
        t->rel_ref("test");
    }
    EXPECT_EQ(ss->machineFlags(0), 0u);
    EXPECT_EQ(ss->machineFlags(1), 0u);
    for (Context* c : std::vector<Context*>{onMaster, onBoth, master, worker, other}) {
        c->get_ref("test");
        c->rel_ref("test");
    }

    // The restart of one machine queues the order to it only while the
    // machine is still pending there.
    ss->Lock("test");
    ss->machineStatus(0)->state(Status::STARTING);
    ss->UnLock("test");
    MachineQueue* q0 = d->startdQueueFor(string("rm0"));
    MachineQueue* q1 = d->startdQueueFor(string("rm1"));
    q0->blockQueue();
    q1->blockQueue();
    for (KwMachine* m : {rm0, rm1}) {
        ss->get_stepRef("test");
        m->get_ref("test");
        KvDaemon::nodeReStartThread(ss, m);
    }
    EXPECT_EQ(ss->machineFlags(0), 0u) << "rm0 is starting already";
    EXPECT_EQ(ss->machineFlags(1), static_cast<unsigned int>(ScheddStep::START_QUEUED));
    fileIdleWhileQueued(ss, q1);
    q0->unBlockQueue();
    EXPECT_EQ(ss->machineFlags(1), 0u);
}

}  // namespace
