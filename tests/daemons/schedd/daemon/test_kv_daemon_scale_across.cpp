// The start of a scale-across step: the negotiator's ScaleAcrossDispatch
// (110) names the clusters, each cluster's negotiator sends its machines
// (109), and the step starts with one order per cluster once every
// cluster's machines are in with one dispatch time; it is vacated when
// they differ or do not all come within the cluster's wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster_set_fixture.h"
#include "daemon/kv_daemon.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/outbound_queue.h"
#include "inbound_reply.h"
#include "kwapi/config/config_store.h"
#include "kwapi/client/limit_format.h"
#include "kwapi/trans/trans_action.h"
#include "log_capture.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_job_start_order.h"
#include "step/schedd_step.h"
#include "trans/job_status_outbound_transaction.h"
#include "trans/local_resources_inbound_transaction.h"

namespace {

const char* const kCm = "cm.sa.example";
const char* const kEastCm = "cm.east.sa.example";
const char* const kWestCm = "cm.west.sa.example";
const char* const kNorthCm = "cm.north.sa.example";

using schedd_test::registered_cluster;

// The daemon with its start orders, job commands and reports to its own
// negotiator kept in the process.
class StartRecordingDaemon : public schedd_test::RecordingDaemon {
public:
    void hierarchicalJobStart(ScheddStep*, KvStep*, const SimpleVector<string>& dest, int first,
                              KwMCluster* cluster) override
    {
        std::string o = cluster ? cluster->name.chars() : "-";
        o += first ? "*" : "";
        o += ":";
        for (int i = 0; i < dest.size(); i++) o += std::string(" ") + dest[i].chars();
        std::lock_guard<std::mutex> g(m);
        starts.push_back(o);
    }
    // "<command>: <machines> [| <machines left out>]".
    void sendHierJobCmd(const string&, int command, const SimpleVector<string>& machines,
                        const SimpleVector<string>* others, int) override
    {
        std::string o = std::to_string(command) + ":";
        for (int i = 0; i < machines.size(); i++) o += std::string(" ") + machines[i].chars();
        if (others != nullptr && others->size() > 0) o += " |";
        for (int i = 0; others != nullptr && i < others->size(); i++) o += std::string(" ") + (*others)[i].chars();
        std::lock_guard<std::mutex> g(m);
        commands.push_back(o);
    }
    std::vector<std::string> starts;
    std::vector<std::string> commands;
};

// The command codes of what is dropped for a cluster that is not up: the
// reports to the clusters' negotiators.
std::mutex droppedMutex;
std::vector<int> dropped;
// The dispatch time each dropped RemoteJobRemoved (176) names.
std::vector<int> removedDispatch;
OutboundQueue::DropFcn previousDrop = nullptr;

void record_drop(OutboundTransAction* t)
{
    {
        std::lock_guard<std::mutex> g(droppedMutex);
        dropped.push_back(t->getCommandCode());
        JobStatusOutboundTransaction* j = dynamic_cast<JobStatusOutboundTransaction*>(t);
        if (j != nullptr && t->getCommandCode() == CMD_RemoteJobRemoved) removedDispatch.push_back(j->dispatchTime);
    }
    if (previousDrop) previousDrop(t);
}

class ScaleAcrossStart : public schedd_test::ClusterSetTestOf<StartRecordingDaemon> {
protected:
    ScaleAcrossStart() : ClusterSetTestOf("vorax-sastart", kCm) {}
    void SetUp() override
    {
        ClusterSetTestOf::SetUp();
        local.scale_across_timeout = 1;
        east = registered_cluster("east", kEastCm);
        west = registered_cluster("west", kWestCm);
        north = registered_cluster("north", kNorthCm);
        previousDrop = OutboundQueue::dropTransaction;
        OutboundQueue::dropTransaction = &record_drop;
        std::lock_guard<std::mutex> g(droppedMutex);
        dropped.clear();
        removedDispatch.clear();
    }
    void TearDown() override
    {
        d->settle();
        // What the daemon queued for its own negotiator (a refused start's
        // reset among them) is the test's to free.
        for (OutboundTransAction* t : d->toNegotiator) {
            t->get_ref("test");
            t->rel_ref("test");
        }
        d->toNegotiator.clear();
        for (KwMCluster* c : {east, west, north}) c->rel_ref("test");
        ClusterSetTestOf::TearDown();
        for (KvJob* j : jobs) j->rel_ref("test");
        OutboundQueue::dropTransaction = previousDrop;
    }
    // An Idle scale-across step "h.<n>.0" over the given clusters.
    KvStep* makeStep(int n, const std::vector<KwMCluster*>& over)
    {
        Step* first = nullptr;
        KvJob* job = schedd_test::restartable_job(n, Job::BATCH, first);
        KvStep* ks = dynamic_cast<KvStep*>(first);
        ks->stepVars()->flags |= StepVars::SCALE_ACROSS;
        for (KwMCluster* c : over) {
            KvStep::ClusterCursor at = nullptr;
            ks->getStepClusters()->add(*c, new KvClusterAttribute(), at);
        }
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
        return ks;
    }
    // The step as a negotiator sends it: dispatched (Pending there) on the
    // machines, with the dispatch time.
    static Step* placed(const string& id, const std::vector<const char*>& on, int dispatchTime)
    {
        Step* st = KvStep::createKvStep();
        st->setId(id);
        st->dispatchTime = dispatchTime;
        st->changeState(Step::PENDING);
        Node* n = new Node();
        st->addNode(n);
        for (const char* name : on) {
            KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(name));
            n->addMachine(*m);
            m->rel_ref("test");
        }
        st->refreshMachineList();
        return st;
    }
    static void routeStep(KwStream& enc, const string& id, const std::vector<const char*>& on, int when,
                          unsigned int route)
    {
        Step* st = placed(id, on, when);
        enc.setRouteFlag(route);
        Element* e = st;
        EXPECT_TRUE(enc.route(e));
        enc.setRouteFlag(0);
        delete st;
    }
    static int answerOf(const std::string& reply)
    {
        int answer = -100;
        if (reply.empty()) return answer;
        std::string copy = reply;
        datum out{&copy[0], static_cast<int>(copy.size())};
        KwStream dec(&out, XDR_DECODE);
        if (!dec.route(answer)) answer = -100;
        return answer;
    }
    // ScaleAcrossDispatch from the negotiator: the clusters named, the
    // step placed on the main cluster's own host; the answer.
    // A JobStart (code 3) carries no cluster list.
    int dispatch(KvStep* st, const std::vector<const char*>& clusters, int when, int code = CMD_ScaleAcrossDispatch)
    {
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            string id = st->id();
            enc.route(id);
            Vector<string> names(0, 5);
            for (const char* c : clusters) names.insert(string(c));
            if (code == CMD_ScaleAcrossDispatch) enc.route(names);
            routeStep(enc, id, {kCm}, when, 0x32000000u | code);
            EXPECT_TRUE(enc.endofrecord(TRUE));
        }
        const int sent = in.dsize;
        {
            KwStream dec(&in, XDR_DECODE);
            dec.setRouteFlag(code);
            d->jobStartCommand(dec);
        }
        std::string reply = in.dsize > sent ? std::string(in.dptr + sent, in.dsize - sent) : std::string();
        free(in.dptr);
        return answerOf(reply);
    }
    // LocalResourcesTx from the cluster's central manager; the answer.
    int resources(const char* from, const string& stepId, const char* cluster, int when,
                  const std::vector<const char*>& on)
    {
        return answerOf(serve<LocalResourcesInboundTransaction>(from, [&](KwStream& enc) {
            string id = stepId, c(cluster);
            enc.route(id);
            enc.route(c);
            enc.route(when);
            routeStep(enc, id, on, when, LocalResourcesInboundTransaction::STEP_ROUTE);
        }));
    }
    ScheddStep* record(KvStep* st)
    {
        ScheddStep* ss = d->findStep(st->id(), "test");
        if (ss) ss->rel_stepRef("test");
        return ss;
    }
    static std::vector<std::string> clusterNames(KvStep* st)
    {
        std::vector<std::string> out;
        KvStep::ClusterCursor cur = nullptr;
        for (KwMCluster* c = st->firstStepCluster(cur); c; c = st->nextStepCluster(cur)) out.push_back(c->name.chars());
        return out;
    }
    static int droppedCount(int code)
    {
        std::lock_guard<std::mutex> g(droppedMutex);
        int n = 0;
        for (int c : dropped) n += c == code;
        return n;
    }
    std::vector<std::string> starts()
    {
        std::lock_guard<std::mutex> g(d->m);
        return d->starts;
    }
    // Waits (bounded by a multiple of the configured wait) until the step
    // is no longer waiting for its clusters' machines.
    bool waitEnded(KvStep* st)
    {
        for (int i = 0; i < 200; i++) {
            ScheddStep* ss = record(st);
            ss->ShareLock("test");
            const bool waiting = (st->flags() & Step::WAIT_CLUSTER_MACHINES) && st->dispatchTime != 0;
            ss->UnLock("test");
            if (!waiting) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    KwMCluster* east = nullptr;
    KwMCluster* west = nullptr;
    // The stream speaks for root on the (IPv4) address: a MUNGE identity,
    // as a process identity counts as this machine's.
    static void fromRootAt(KwStream& s, const char* address)
    {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, address, &sa.sin_addr), 1);
        s.setPeerAddress(reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
        Identity who;
        who.set(Identity::MUNGE, 0, 0, "root", address);
        s.setIdentity(who);
    }
    KwMCluster* north = nullptr;
    std::vector<KvJob*> jobs;
};

// 110 naming east and west (north is removed and hears it), then one 109
// from each with the one dispatch time: the step starts with one order per
// cluster, east's first; a second 109 from east is refused and keeps the
// first machines.
TEST_F(ScaleAcrossStart, TheStepStartsWithOneOrderPerClusterOnceEveryClustersMachinesAreIn)
{
    KvStep* st = makeStep(10, {east, west, north});
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(dispatch(st, {"east", "west"}, 5000), 1);
    EXPECT_EQ(clusterNames(st), (std::vector<std::string>{"east", "west"}));
    EXPECT_EQ(droppedCount(CMD_RemoteJobRemoved), 1);
    EXPECT_TRUE(st->flags() & Step::WAIT_CLUSTER_MACHINES);
    EXPECT_EQ(st->state(), Step::IDLE);

    EXPECT_EQ(resources(kEastCm, st->id(), "east", 5000, {"e1.sa.example", "e2.sa.example"}), 1);
    EXPECT_EQ(st->state(), Step::IDLE);
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(resources(kEastCm, st->id(), "east", 5000, {"e3.sa.example"}), -1);

    EXPECT_EQ(resources(kWestCm, st->id(), "west", 5000, {"w1.sa.example", "w2.sa.example"}), 1);
    EXPECT_EQ(log.count("All clusters are ready to start step " + std::string(st->id().chars())), 1);
    EXPECT_EQ(starts(), (std::vector<std::string>{"east*: e1.sa.example e2.sa.example",
                                                  "west: w1.sa.example w2.sa.example"}));
    EXPECT_EQ(st->state(), Step::PENDING);
    EXPECT_FALSE(st->flags() & Step::WAIT_CLUSTER_MACHINES);
    EXPECT_EQ(st->machineCount(), 4);
    EXPECT_EQ(d->reportsSeen(), std::vector<int>{Step::PENDING});

    // The step's job commands go per cluster too, each naming the machines
    // of its own cluster whose part has ended.
    ScheddStep* ss = record(st);
    ss->Lock("test");
    KwMachine* e2 = dynamic_cast<KwMachine*>(Machine::get_machine("e2.sa.example"));
    Status* ended = e2 != nullptr ? st->machineStatus(*e2) : nullptr;
    EXPECT_NE(ended, nullptr);
    if (ended != nullptr) ended->state(Status::COMPLETED);
    d->sendCommands(ss, st, CMD_VacateJob);
    ss->UnLock("test");
    if (e2 != nullptr) e2->rel_ref("test");
    std::lock_guard<std::mutex> g(d->m);
    EXPECT_EQ(d->commands, (std::vector<std::string>{"56: e1.sa.example | e2.sa.example",
                                                     "56: w1.sa.example w2.sa.example"}));
}

// A step's reports (158, 160) come from its machines: a machine another
// cluster gave a scale-across step held here is admitted, though this
// cluster's configuration does not name it; any other machine is not, nor
// is a given machine once for a command of the cluster's own daemons.
TEST_F(ScaleAcrossStart, AReportIsTakenFromAMachineAnotherClusterGaveTheStep)
{
    auto fits = [&](const char* address, CommandPrivilege::Peer rule) {
        datum none{nullptr, 0};
        KwStream s(&none, XDR_DECODE);
        fromRootAt(s, address);
        return d->commandPeerFits(rule, s, nullptr);
    };
    // This cluster's machines: its central manager only.
    ASSERT_TRUE(write_whole(dir + "/Vorax_config", std::string("MACHINE_LIST = ") + kCm + "\n", 0644));
    ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
    const CommandPrivilege::Peer report = CommandPrivilege::PEER_CLUSTER_OR_STEP_MACHINE;
    KvStep* st = makeStep(12, {east, west});
    EXPECT_EQ(fits("198.51.100.11", report), 0);
    EXPECT_EQ(dispatch(st, {"east", "west"}, 7000), 1);
    EXPECT_EQ(resources(kEastCm, st->id(), "east", 7000, {"198.51.100.11"}), 1);
    EXPECT_EQ(resources(kWestCm, st->id(), "west", 7000, {"198.51.100.21"}), 1);
    EXPECT_EQ(st->state(), Step::PENDING);
    EXPECT_EQ(fits("198.51.100.11", report), 1);
    EXPECT_EQ(fits("198.51.100.21", report), 1);
    EXPECT_EQ(fits("198.51.100.99", report), 0);
    EXPECT_EQ(fits("198.51.100.11", CommandPrivilege::PEER_CLUSTER), 0);
}

// A report of machines a communique did not reach (102) passes the same
// class; from a machine outside this cluster it is heard only for a step
// that machine is one of.
TEST_F(ScaleAcrossStart, AFailureReportFromAnotherClustersMachineIsHeardOnlyForItsStep)
{
    ASSERT_TRUE(write_whole(dir + "/Vorax_config", std::string("MACHINE_LIST = ") + kCm + " 198.51.100.5\n", 0644));
    ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
    KvStep* st = makeStep(13, {east, west});
    KvStep* other = makeStep(14, {east, west});
    EXPECT_EQ(dispatch(st, {"east", "west"}, 7000), 1);
    EXPECT_EQ(resources(kEastCm, st->id(), "east", 7000, {"198.51.100.11"}), 1);
    EXPECT_EQ(resources(kWestCm, st->id(), "west", 7000, {"198.51.100.21"}), 1);
    ASSERT_EQ(st->state(), Step::PENDING);
    auto heard = [&](const char* address, const string& stepId) {
        datum none{nullptr, 0};
        KwStream s(&none, XDR_DECODE);
        fromRootAt(s, address);
        Machine* m = Machine::get_machine(address);
        ScheddHierarchicalFailureIn in(s, m);
        ScheddJobStartOrder order;
        order.stepId = stepId;
        int rc = in.senderMayReport(&order);
        m->rel_ref("test");
        return rc;
    };
    {
        // The step's machines are walked under its lock (the daemon's
        // queue threads may take it too meanwhile: at least once).
        LogCapture locks(D_LOCKING);
        EXPECT_EQ(heard("198.51.100.21", st->id()), 1);
        EXPECT_GE(locks.count(std::string("Attempting to lock Step ") + st->id().chars() + " for write"), 1);
    }
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(heard("198.51.100.21", st->id()), 1);
    EXPECT_EQ(heard("198.51.100.21", other->id()), 0);
    EXPECT_EQ(heard("198.51.100.21", string("h.999.0")), 0);
    EXPECT_EQ(heard("198.51.100.99", st->id()), 0);
    EXPECT_EQ(log.count("HierarchicalFailureCmd from"), 3);
    // This cluster's own machine reports for any step.
    EXPECT_EQ(heard("198.51.100.5", other->id()), 1);
}

// The machines may come before the order: the order then starts the step
// at once.
TEST_F(ScaleAcrossStart, MachinesThatCameFirstAreStartedByTheOrder)
{
    KvStep* st = makeStep(11, {east, west});
    EXPECT_EQ(resources(kWestCm, st->id(), "west", 6000, {"w1.sa.example"}), 1);
    EXPECT_EQ(resources(kEastCm, st->id(), "east", 6000, {"e1.sa.example"}), 1);
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(dispatch(st, {"east", "west"}, 6000), 1);
    EXPECT_EQ(starts(), (std::vector<std::string>{"east*: e1.sa.example", "west: w1.sa.example"}));
    EXPECT_EQ(st->state(), Step::PENDING);
}

// Each copy of the step that comes (a cluster's machines, the dispatch
// order) replaces its nodes: whatever their order, the started step's
// nodes still hold every cluster's machines, which each cluster's order
// names.
TEST_F(ScaleAcrossStart, EveryClustersMachinesStayInTheNodesWhateverTheOrderOfTheCopies)
{
    const std::vector<std::string> orders = {"west order east", "order west east", "west east order"};
    int n = 70;
    for (const std::string& order : orders) {
        SCOPED_TRACE(order);
        KvStep* st = makeStep(n++, {east, west});
        size_t from = 0;
        while (from < order.size()) {
            size_t end = order.find(' ', from);
            if (end == std::string::npos) end = order.size();
            const std::string what = order.substr(from, end - from);
            if (what == "order") dispatch(st, {"east", "west"}, 8000);
            else if (what == "west") resources(kWestCm, st->id(), "west", 8000, {"w1.sa.example"});
            else resources(kEastCm, st->id(), "east", 8000, {"e1.sa.example"});
            from = end + 1;
        }
        ASSERT_EQ(st->state(), Step::PENDING);
        std::vector<std::string> machines;
        UiList<Node>::cursor_t nc = nullptr;
        for (Node* node = st->nodes.next(nc); node; node = st->nodes.next(nc)) {
            AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
            while (auto* a = node->machineList().associations.next(mc)) machines.push_back(a->object->name.chars());
        }
        for (const char* m : {"w1.sa.example", "e1.sa.example"})
            EXPECT_NE(std::find(machines.begin(), machines.end(), m), machines.end()) << m;
    }
}

// Refusals: differing dispatch times vacate the step; a step not held
// tells the cluster it is removed (176); a step not Idle asks the cluster
// for a reset (180).
TEST_F(ScaleAcrossStart, DifferingDispatchTimesVacateAndStrayResourcesAreAnswered)
{
    KvStep* st = makeStep(12, {east, west});
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(dispatch(st, {"east", "west"}, 7000), 1);
    EXPECT_EQ(resources(kEastCm, st->id(), "east", 7000, {"e1.sa.example"}), 1);
    EXPECT_EQ(resources(kWestCm, st->id(), "west", 7005, {"w1.sa.example"}), -1);
    EXPECT_EQ(log.count("sent by cluster west for step " + std::string(st->id().chars()) +
                        " is inconsistent with the step dispatch time"),
              1);
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(st->state(), Step::IDLE);
    EXPECT_EQ(d->reportsSeen(), std::vector<int>{Step::VACATED});
    EXPECT_FALSE(st->flags() & Step::WAIT_CLUSTER_MACHINES);
    // The vacate dropped what the clusters had sent.
    EXPECT_TRUE(st->awaitsClusterMachines());

    EXPECT_EQ(resources(kEastCm, string("h.999.0"), "east", 7000, {"e1.sa.example"}), -1);
    EXPECT_EQ(droppedCount(CMD_RemoteJobRemoved), 1);
    {
        // Built from the step id alone: no dispatch named.
        std::lock_guard<std::mutex> g(droppedMutex);
        EXPECT_EQ(removedDispatch, std::vector<int>{0});
    }

    KvStep* running = makeStep(13, {east, west});
    ScheddStep* ss = record(running);
    ss->Lock("test");
    d->requeueStep(ss, Step::RUNNING);
    ss->UnLock("test");
    EXPECT_EQ(resources(kEastCm, running->id(), "east", 7000, {"e1.sa.example"}), -1);
    EXPECT_EQ(droppedCount(CMD_RemoteScheddReset), 1);
}

// A second delivery names the dispatch time it came with; a step with no
// entry for the sending cluster tells that cluster it is removed only
// while its contact is known.
TEST_F(ScaleAcrossStart, ARepeatedDeliveryAndAMissingEntryAreAnsweredAsTheReportsAllow)
{
    KvStep* st = makeStep(14, {east, west});
    EXPECT_EQ(dispatch(st, {"east", "west"}, 8000), 1);
    EXPECT_EQ(resources(kEastCm, st->id(), "east", 8000, {"e1.sa.example"}), 1);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(resources(kEastCm, st->id(), "east", 8123, {"e2.sa.example"}), -1);
        char received[64], stored[64];
        NLS_Time_r(8123, received, sizeof received);
        NLS_Time_r(8000, stored, sizeof stored);
        const std::string head = "unexpectedly sent resources for Step " + std::string(st->id().chars()) +
                                 " (dispatched at ";
        EXPECT_EQ(log.count(head + received + ")"), 1);
        EXPECT_EQ(log.count(head + stored + ")"), 0);
    }

    // North is up but its contact is not known: its negotiator is not told.
    KvStep* other = makeStep(15, {west});
    north->setFlagBits(KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN, KwMCluster::CLUSTER_UP);
    LogCapture log(D_ALWAYS);
    const int before = droppedCount(CMD_RemoteJobRemoved);
    EXPECT_EQ(resources(kNorthCm, other->id(), "north", 8000, {"n1.sa.example"}), -1);
    north->setFlagBits(KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN, 0);
    EXPECT_EQ(log.count("Step cluster, north, not found for step " + std::string(other->id().chars())), 1);
    EXPECT_EQ(droppedCount(CMD_RemoteJobRemoved), before + 1);
    EXPECT_EQ(north->cmQueues.count(), 0);
}

// A cluster that never sends its machines: the wait runs out and the step
// is vacated with what the others sent.
TEST_F(ScaleAcrossStart, AClusterThatNeverSendsItsMachinesTimesTheStepOut)
{
    KvStep* st = makeStep(14, {east, west});
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(dispatch(st, {"east", "west"}, 8000), 1);
    EXPECT_EQ(resources(kEastCm, st->id(), "east", 8000, {"e1.sa.example"}), 1);
    ASSERT_TRUE(waitEnded(st));
    d->settle();
    EXPECT_EQ(log.count("Step " + std::string(st->id().chars()) + " timed out waiting for resources."), 1);
    EXPECT_EQ(st->state(), Step::IDLE);
    EXPECT_EQ(d->reportsSeen(), std::vector<int>{Step::VACATED});
    EXPECT_TRUE(starts().empty());
    EXPECT_TRUE(st->awaitsClusterMachines());
}

// The order's code does not choose the road, the step's bit does: a 110
// for a step without it starts the step as a JobStart, with one order and
// no cluster; a JobStart for a step with it names no cluster, so every
// cluster leaves the step (each told) and the start, without a machine,
// is refused.
TEST_F(ScaleAcrossStart, TheStepsBitChoosesTheStartWhateverTheCode)
{
    KvStep* plain = makeStep(15, {});
    plain->stepVars()->flags &= ~StepVars::SCALE_ACROSS;
    EXPECT_EQ(dispatch(plain, {"east"}, 9000), 1);
    EXPECT_EQ(starts(), (std::vector<std::string>{std::string("-*: ") + kCm}));
    EXPECT_EQ(plain->state(), Step::PENDING);

    KvStep* st = makeStep(16, {east, west});
    EXPECT_EQ(dispatch(st, {}, 9000, CMD_JobStart), -1);
    EXPECT_EQ(clusterNames(st), std::vector<std::string>{});
    EXPECT_EQ(droppedCount(CMD_RemoteJobRemoved), 2);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_NE(st->state(), Step::PENDING);
}

}  // namespace
