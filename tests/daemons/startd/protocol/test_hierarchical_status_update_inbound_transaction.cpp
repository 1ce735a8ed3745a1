// A node of a step's tree taking its children's reports (158, 160): which
// reports it takes, how they are counted, where the collection goes, and
// what a status file that cannot be written changes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/startd.h"
#include "file_text.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "log_capture.h"
#include "protocol/hierarchical_acct_update_inbound_transaction.h"
#include "protocol/hierarchical_report_outbound_transaction.h"
#include "protocol/hierarchical_status_update_inbound_transaction.h"
#include "protocol/startd_job_cmd.h"
#include "records/job/job.h"
#include "records/machine/machine.h"
#include "steps/startd_step.h"

namespace {

using In = HierarchicalStatusUpdateInboundTransaction;
using Report = HierarchicalReportOutboundTransaction;
typedef AttributedList<KwMachine, Status> List;

// What the node queued: the transaction (a reference held), the host and
// the kind of daemon it goes to.
struct Queued {
    OutboundTransAction* t;
    std::string host;
    int peer;
};
std::vector<Queued> g_queued;
std::vector<std::pair<void (*)(void*), void*>> g_threads;
const auto g_threadStart = StartdStep::treeThreadStart;

int capture(OutboundTransAction* t, const string& host, int peer)
{
    t->get_ref("test");
    g_queued.push_back({t, host.chars(), peer});
    return 1;
}

int capture_thread(void (*entry)(void*), void* arg, const char*)
{
    g_threads.push_back({entry, arg});
    return 0;
}

// A report: one status per machine, in the order given.
List* report(std::vector<std::pair<const char*, int>> entries)
{
    List* l = new List();
    l->get_ref("test");
    for (const auto& e : entries) {
        Machine* m = Machine::get_machine(e.first);
        KwMachine* km = dynamic_cast<KwMachine*>(m);
        Status* s = new Status();
        s->stateValue = e.second;
        List::cursor_t cur = nullptr;
        l->add(*km, s, cur);
        m->rel_ref("test");
    }
    return l;
}

// A node at level 1 below "top", with the destinations "me a b" (a and b
// its children when the child count says so), dispatched at 1000.
class TreeNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        Startd::theStartd = &d;
        Report::road = &capture;
        StartdStep::treeThreadStart = &capture_thread;
        job->get_ref("test");
        job->addStep(step);
        step->setId(string("node1.40.0"));
        step->_schedd_host = "schedd1";
        step->_parent_node = "top";
        step->_tree_level = 1;
        for (const char* c : {"me", "a", "b"})
            step->_children.insert(string(c));
        step->_child_count = 2;
        step->dispatchTime = 1000;
        local = d.hostName();
    }
    void TearDown() override
    {
        runThreads();
        step->childrenStatusLock.p();
        step->cleanHierarchicalStatus();
        step->clearHierarchicalAcct();
        step->childrenStatusLock.v();
        runThreads();
        for (Queued& q : g_queued)
            q.t->rel_ref("test");
        g_queued.clear();
        job->rel_ref("test");
        Report::road = &Report::daemonRoad;
        StartdStep::treeThreadStart = g_threadStart;
        Startd::theStartd = nullptr;
    }
    // The fixture from the start again, with a new job and step (through
    // the SetUp and TearDown of the fixture in use).
    void renew()
    {
        TearDown();
        job = new Job();
        step = new StartdStep();
        SetUp();
    }
    void runThreads()
    {
        std::vector<std::pair<void (*)(void*), void*>> run;
        run.swap(g_threads);
        for (auto& t : run)
            t.first(t.second);
    }
    // "local", "local-ended", "a", "b", "a-ended", "b-ended", "zz" (a
    // stranger), "fail:x"; the
    // answer to a child's report (0 for the other events).
    int take(const std::string& e)
    {
        if (e == "local" || e == "local-ended") {
            step->_status.stateValue = e == "local" ? Status::RUNNING : Status::COMPLETED;
            step->statusLock.pr();
            step->childrenStatusLock.p();
            step->updateHierarchicalStatus(step->_status);
            step->updateHierarchicalAcct(step->_status);
            step->childrenStatusLock.v();
            step->statusLock.v();
            return 0;
        }
        if (e.compare(0, 5, "fail:") == 0) {
            SimpleVector<string> nodes(0, 5);
            nodes.insert(string(e.substr(5).c_str()));
            step->childrenStatusLock.p();
            step->anyChildrenFailed(&nodes);
            step->childrenStatusLock.v();
            return 0;
        }
        // "a-ended": a's final status.
        const size_t cut = e.find("-ended");
        const std::string name = e.substr(0, cut);
        const string child = name == "zz" ? string() : string(name.c_str());
        List* l = report({{name.c_str(), cut == std::string::npos ? Status::RUNNING : Status::COMPLETED}});
        int a = In::take(step, child, 1000, *l);
        if (a == 1)
            HierarchicalAcctUpdateInboundTransaction::take(step, child, *l);
        l->rel_ref("test");
        return a;
    }
    // The machines of the queued transactions of that code, one text each.
    std::vector<std::string> sent(int code)
    {
        std::vector<std::string> out;
        for (Queued& q : g_queued)
            if (q.t->getCommandCode() == code)
                out.push_back(static_cast<Report*>(q.t)->machineNames().chars());
        return out;
    }
    Startd d;
    Job* job = new Job();
    StartdStep* step = new StartdStep();
    std::string local;
};

// The first status of a child's report decides whether the collection
// takes it.
TEST_F(TreeNode, AReportIsTakenWhenItsFirstStatusIsOneTheCollectionWaitsFor)
{
    const int none = Status::NO_COLLECTION;
    struct Case {
        const char* what;
        int recollect, expected;
        std::vector<std::pair<const char*, int>> entries;
        int answer;
    } cases[] = {
        {"any state while nothing is expected", 0, none, {{"a", Status::SUSPENDED}}, 1},
        {"a verify asked for: any state", 1, Status::REMOVED, {{"a", Status::RUNNING}}, 1},
        {"the state a job command waits for", 0, Status::REMOVED, {{"a", Status::REMOVED}}, 1},
        {"an ended status, whatever is expected", 0, Status::VACATED, {{"a", Status::COMPLETED}}, 1},
        {"another live state than the one expected", 0, Status::REMOVED, {{"a", Status::RUNNING}}, -1},
        {"only the first status counts: the rest may differ", 0, Status::REMOVED,
         {{"a", Status::REMOVED}, {"a2", Status::RUNNING}}, 1},
        {"a first status that is not expected refuses the rest", 0, Status::REMOVED,
         {{"a", Status::RUNNING}, {"a2", Status::REMOVED}}, -1},
        {"an empty report", 0, none, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List* l = report(c.entries);
        step->childrenStatusLock.p();
        step->_hier_recollect = c.recollect;
        step->_hier_pending_state = c.expected;
        EXPECT_EQ(c.answer, In::validReport(step, *l));
        step->childrenStatusLock.v();
        l->rel_ref("test");
    }
    // A first entry without a status is not valid.
    List* bare = report({});
    Machine* m = Machine::get_machine("a");
    List::cursor_t cur = nullptr;
    bare->associations.insert_last(new List::AttributedAssociation(*dynamic_cast<KwMachine*>(m), new Status()), cur);
    cur->elem->attribute->rel_ref(nullptr);
    cur->elem->attribute = nullptr;
    step->_hier_pending_state = none;
    EXPECT_EQ(-1, In::validReport(step, *bare));
    cur->elem->attribute = new Status();
    cur->elem->attribute->get_ref(nullptr);
    m->rel_ref("test");
    bare->rel_ref("test");
}

// Only a direct child of this node in the step's tree is heard, and only
// for the step's own dispatch (0: any).
TEST_F(TreeNode, OnlyAChildOfThisNodeIsHeardAndForTheStepsDispatch)
{
    step->_children.clear();
    for (const char* c : {"127.0.0.9", "127.0.0.1", "127.0.0.2", "127.0.0.3"})
        step->_children.insert(string(c));
    step->_child_count = 2;
    struct Case {
        const char* peer;
        const char* child;   // "": none
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"127.0.0.9", ""},   // position 0: this node itself
        {"127.0.0.3", ""},   // below a child, not a child
        {"10.1.1.1", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.child, In::childAt(step, c.peer).chars()) << c.peer;

    LogCapture log(D_ALWAYS);
    List* l = report({{"a", Status::RUNNING}});
    EXPECT_EQ(-1, In::take(step, string(), 1000, *l));
    EXPECT_EQ(1, log.count("refused: the sender is not a child of this node in the step's tree"));
    EXPECT_EQ(-1, HierarchicalAcctUpdateInboundTransaction::take(step, string(), *l));
    EXPECT_EQ(-1, In::take(step, string("127.0.0.1"), 999, *l));
    EXPECT_EQ(1, log.count("does not match the step dispatch time"));
    EXPECT_EQ(Status::NO_COLLECTION, step->_hier_state);
    EXPECT_EQ(1, In::take(step, string("127.0.0.1"), 0, *l));
    EXPECT_EQ(Status::RUNNING, step->_hier_state);
    l->rel_ref("test");
}

// A collection and an accounting cycle go once this node and every child
// that has not failed have reported; a repeat is merged, not counted.
TEST_F(TreeNode, ACollectionGoesAfterTheLocalStatusAndOneReportPerLiveChild)
{
    struct Case {
        const char* what;
        std::vector<std::string> events;
        int sentAfter;   // events taken when both reports had gone; -1: not sent
        const char* machines;   // after the local machine's name
        // The accounting's machines: each new one goes first ("me": this
        // machine).
        std::vector<std::string> accounting;
    } cases[] = {
        {"two children: three reports", {"local", "a", "b"}, 3, "a b ", {"b", "a", "me"}},
        {"any order; children in the order they reported", {"b", "local", "a"}, 3, "b a ", {"a", "me", "b"}},
        {"one child failed: two reports", {"fail:b", "local", "a"}, 3, "a ", {"a", "me"}},
        {"a repeat is not counted", {"local", "a", "a"}, -1, "", {}},
        {"the local status twice is not counted twice", {"local", "local", "a"}, -1, "", {}},
        {"a stranger is refused and not counted", {"local", "a", "zz"}, -1, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        int at = -1;
        for (size_t i = 0; i < c.events.size(); ++i) {
            take(c.events[i]);
            if (at < 0 && !sent(CMD_HierarchicalStatusCmd).empty() && !sent(CMD_HierarchicalAcctCmd).empty())
                at = static_cast<int>(i) + 1;
        }
        EXPECT_EQ(c.sentAfter, at);
        if (at < 0) {
            EXPECT_TRUE(sent(CMD_HierarchicalStatusCmd).empty());
            EXPECT_TRUE(sent(CMD_HierarchicalAcctCmd).empty());
            continue;
        }
        const std::string machines = local + " " + c.machines;
        EXPECT_EQ(std::vector<std::string>{machines}, sent(CMD_HierarchicalStatusCmd));
        std::string accounting;
        for (const std::string& m : c.accounting)
            accounting += (m == "me" ? local : m) + " ";
        EXPECT_EQ(std::vector<std::string>{accounting}, sent(CMD_HierarchicalAcctCmd));
        // Up one level, to the node above; the collection is closed.
        for (Queued& q : g_queued) {
            EXPECT_EQ("top", q.host);
            EXPECT_EQ(Report::TO_STARTD, q.peer);
        }
        EXPECT_EQ(Status::NO_COLLECTION, step->_hier_state);
        EXPECT_EQ(-1, step->_acct_reports);
    }
}

// This node's final status completes a collection while the accounting
// cycle still waits for a child: the cycle goes up to the node above
// ahead of the statuses, on the same road.
TEST_F(TreeNode, AFinalStatusGoesUpToTheNodeAboveBehindTheAccountingCycle)
{
    List* acct = report({{"a", Status::RUNNING}});
    EXPECT_EQ(1, HierarchicalAcctUpdateInboundTransaction::take(step, string("a"), *acct));
    acct->rel_ref("test");
    take("local-ended");
    for (const char* c : {"a", "b"}) {
        List* l = report({{c, Status::RUNNING}});
        EXPECT_EQ(1, In::take(step, string(c), 1000, *l));
        l->rel_ref("test");
    }
    ASSERT_EQ(2u, g_queued.size());
    EXPECT_EQ(CMD_HierarchicalAcctCmd, g_queued[0].t->getCommandCode());
    EXPECT_EQ(local + " a ", std::string(static_cast<Report*>(g_queued[0].t)->machineNames().chars()));
    EXPECT_EQ(CMD_HierarchicalStatusCmd, g_queued[1].t->getCommandCode());
    for (Queued& q : g_queued) {
        EXPECT_EQ("top", q.host);
        EXPECT_EQ(Report::TO_STARTD, q.peer);
    }
    EXPECT_EQ(-1, step->_acct_reports);
}

// A job command that came down the tree names the children it did not
// reach: they will not report, so the next collection needs the local
// status and the other child's report only (and the command puts off the
// pending check of the step).
TEST_F(TreeNode, TheChildrenAJobCommandDidNotReachAreNotWaitedFor)
{
    // Held as a rebuilt step whose final status is still to go up (the
    // order's sender is not looked at for the files' removal).
    d.starter_table.addHicEntry(step);
    step->_pending_state_timer = 0;
    StartdJobCmd* cmd = static_cast<StartdJobCmd*>(StartdJobCmd::allocStartdJobCmd());
    cmd->get_ref("test");
    cmd->command = CMD_RmStartdFilesTx;
    cmd->stepId = step->id();
    cmd->dispatchTime = 1000;
    SimpleVector<string> missed(0, 5);
    missed.insert(string("b"));
    cmd->setMachineList(&missed);
    HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    int rc = 0;
    cmd->deliver(nullptr, rc, hc);
    cmd->rel_ref("test");
    EXPECT_EQ(HierarchicalData::DELIVERED, rc);
    EXPECT_TRUE(step->_failed_children.find(string("b")));
    EXPECT_GT(step->_pending_state_timer, 0);

    take("local");
    EXPECT_TRUE(sent(CMD_HierarchicalStatusCmd).empty());
    LogCapture log(D_HIERARCHICAL);
    EXPECT_EQ(1, take("a"));
    EXPECT_EQ(std::vector<std::string>{local + " a "}, sent(CMD_HierarchicalStatusCmd));
    EXPECT_EQ(1u, sent(CMD_HierarchicalAcctCmd).size());
    // Each machine is logged as it goes into the transactions.
    EXPECT_EQ(1, log.count("H_STATUS_SEND:The Status appended to StatusList for the machine (a) is (RUNNING)."));
    EXPECT_EQ(1, log.count("H_ACCT_SEND:The Acct appended to StatusList for the machine (a)."));
    d.starter_table.removeHicEntry(step);
}

// The machine list of a job command comes over the wire as the job queue
// daemon writes it, is decoded in this daemon as its own command and
// marks, on delivery, the children of this node it names: a stranger and
// the node itself are left alone, and a child named twice counts once.
TEST_F(TreeNode, TheMachinesAJobCommandNamesAsEndedComeOverTheWireToItsChildren)
{
    d.starter_table.addHicEntry(step);
    HierJobCmd* (*const alloc)() = HierJobCmd::_allocFcn;
    HierJobCmd::_allocFcn = &StartdJobCmd::allocStartdJobCmd;
    HierJobCmd* order = HierJobCmd::allocHierJobCmd();
    order->get_ref("test");
    order->command = CMD_RmStartdFilesTx;
    order->stepId = step->id();
    order->dispatchTime = 1000;
    SimpleVector<string> ended(0, 5);
    for (const char* n : {"zz", "me", "a", "a"})
        ended.insert(string(n));
    order->setMachineList(&ended);
    HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    hc.addDestination("me");
    hc.originator(string("schedd1"));
    hc.data(order);
    order->rel_ref("test");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    KwStream out(new FileDesc(sv[0]), XDR_ENCODE), in(new FileDesc(sv[1]), XDR_DECODE);
    HierarchicalCommunique back(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
    int wrote = 0;
    std::thread w([&] {
        wrote = hc.route(out);
        out.endofrecord(TRUE);
    });
    const int read = back.route(in);
    w.join();
    HierJobCmd::_allocFcn = alloc;
    ASSERT_EQ(1, wrote && read);
    StartdJobCmd* cmd = dynamic_cast<StartdJobCmd*>(back.data());
    ASSERT_NE(cmd, nullptr);
    int rc = 0;
    LogCapture log(D_HIERARCHICAL);
    cmd->deliver(nullptr, rc, back);
    EXPECT_EQ(HierarchicalData::DELIVERED, rc);
    EXPECT_EQ(1, step->_failed_children.size());
    EXPECT_TRUE(step->_failed_children.find(string("a")));
    EXPECT_EQ(1, log.count("H_Failed_Child: The child node (a) would not update status."));

    // The collection needs the local status and b's report only.
    take("local");
    EXPECT_TRUE(sent(CMD_HierarchicalStatusCmd).empty());
    EXPECT_EQ(1, take("b"));
    EXPECT_EQ(std::vector<std::string>{local + " b "}, sent(CMD_HierarchicalStatusCmd));
    d.starter_table.removeHicEntry(step);
}

// A job command of a code the tree does not carry is logged and changes
// nothing: the step keeps the state it expects, and the command counts as
// delivered.
TEST_F(TreeNode, AJobCommandOfAnUnknownCodeIsLoggedAndChangesNothing)
{
    LogCapture log(D_HIERARCHICAL);
    StartdJobCmd* cmd = static_cast<StartdJobCmd*>(StartdJobCmd::allocStartdJobCmd());
    cmd->get_ref("test");
    cmd->command = CMD_Ping;
    cmd->stepId = string("nowhere.example.com.9.0");
    cmd->dispatchTime = 1000;
    HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    int rc = 0;
    cmd->deliver(nullptr, rc, hc);
    cmd->rel_ref("test");
    EXPECT_EQ(HierarchicalData::DELIVERED, rc);
    EXPECT_EQ(1, log.count("H_JOBCMD: received unknown command code from schedd for step nowhere.example.com.9.0."));
    EXPECT_TRUE(g_queued.empty());
}

// A step that ended here stays in the starter table while its final
// status waits for the children, and leaves it once the collection goes
// or is abandoned.
TEST_F(TreeNode, AnEndedStepLeavesTheTableOnlyWithItsCollection)
{
    ASSERT_EQ(1, d.starter_table.addEntry(step));
    take("local-ended");
    d.starter_table.removeEntry(step);   // the starter's final report would
    EXPECT_EQ(1, d.starter_table.stepCount());
    take("a");
    EXPECT_EQ(1, d.starter_table.stepCount());
    take("b");
    ASSERT_EQ(1u, sent(CMD_HierarchicalStatusCmd).size());
    ASSERT_EQ(1u, g_threads.size());
    runThreads();
    EXPECT_EQ(0, d.starter_table.stepCount());

    // A job command that abandons the collection lets the step go at once;
    // the final accounting of this machine, waiting in its cycle for the
    // children, goes up first.
    renew();
    ASSERT_EQ(1, d.starter_table.addEntry(step));
    take("local-ended");
    EXPECT_TRUE(sent(CMD_HierarchicalAcctCmd).empty());
    step->childrenStatusLock.p();
    step->cleanHierarchicalStatus();
    step->childrenStatusLock.v();
    EXPECT_EQ(std::vector<std::string>{local + " "}, sent(CMD_HierarchicalAcctCmd));
    EXPECT_TRUE(sent(CMD_HierarchicalStatusCmd).empty());
    runThreads();
    EXPECT_EQ(0, d.starter_table.stepCount());
}

// This node's final status went up with its children still running; their
// final statuses come before the step has left the table. The collection
// they open does not wait for this node, which will not report again, and
// holds the step in the table until it goes.
TEST_F(TreeNode, TheChildrensFinalStatusesAfterThisNodesFinalOneStillGoUp)
{
    ASSERT_EQ(1, d.starter_table.addEntry(step));
    take("a");
    take("b");
    take("local-ended");
    ASSERT_EQ(1u, sent(CMD_HierarchicalStatusCmd).size());
    EXPECT_EQ(1, take("a-ended"));
    // The thread the first send started finds the step held.
    runThreads();
    EXPECT_EQ(1, d.starter_table.stepCount());
    EXPECT_EQ(1u, sent(CMD_HierarchicalStatusCmd).size());
    EXPECT_EQ(1, take("b-ended"));
    const std::vector<std::string> statuses = sent(CMD_HierarchicalStatusCmd);
    ASSERT_EQ(2u, statuses.size());
    EXPECT_NE(statuses[1].find("a "), std::string::npos) << statuses[1];
    EXPECT_NE(statuses[1].find("b "), std::string::npos) << statuses[1];
    runThreads();
    EXPECT_EQ(0, d.starter_table.stepCount());
}

// A record 27 that cannot be written costs the child nothing: its report
// is taken, counted and answered 1.
TEST_F(TreeNode, ARecord27ThatCannotBeWrittenStillAnswers1)
{
    std::string dir = make_temp_dir("vorax-tree");
    step->initialize(string("node1.40.0"), dir.c_str());
    ASSERT_EQ(0, step->_status_file->create());
    std::string moved = dir + ".gone";
    ASSERT_EQ(0, rename(dir.c_str(), moved.c_str()));
    LogCapture log(D_ALWAYS);
    List* l = report({{"a", Status::RUNNING}});
    EXPECT_EQ(1, In::take(step, string("a"), 1000, *l));
    EXPECT_EQ(1, log.count("Failed to write Hierarchcial Status to Status file for step (node1.40.0)."));
    EXPECT_EQ(Status::RUNNING, step->_hier_state);
    EXPECT_FALSE(step->newStatusUpdate(string("a")));
    l->rel_ref("test");
    ASSERT_EQ(0, rename(moved.c_str(), dir.c_str()));
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// The handler on a connection: the sender's address names the child.
TEST_F(TreeNode, TheHandlerAnswersAChildByItsAddressAndAStrangerWithMinus1)
{
    ASSERT_EQ(1, d.starter_table.addEntry(step));
    for (int asChild : {1, 0}) {
        SCOPED_TRACE(asChild);
        step->_children.clear();
        step->_children.insert(string("me"));
        step->_children.insert(string(asChild ? "127.0.0.1" : "127.0.0.7"));
        step->_child_count = 1;
        int l = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(l, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, listen(l, 1));
        ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr*>(&a), &len));
        int c = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
        int s = accept(l, nullptr, nullptr);
        close(l);
        int reply = -100;
        std::thread child([&] {
            KwStream out(new FileDesc(c), XDR_ENCODE);
            string id("node1.40.0");
            int when = 1000;
            List* rep = report({{"127.0.0.1", Status::RUNNING}});
            Element* e = rep;
            if (out.route(id) && out.route(when) && out.route(e) && out.endofrecord(TRUE) && out.endofrecord(TRUE)) {
                out.decode();
                if (!out.route(reply))
                    reply = -100;
            }
            rep->rel_ref("test");
        });
        KwStream in(new FileDesc(s), XDR_DECODE);
        In* t = new In(in, nullptr);
        t->get_ref("test");
        t->do_command();
        t->rel_ref("test");
        child.join();
        EXPECT_EQ(asChild ? 1 : -1, reply);
        // The only child reported: the collection waits for this node.
        EXPECT_EQ(asChild ? Status::RUNNING : Status::NO_COLLECTION, step->_hier_state);
        step->childrenStatusLock.p();
        step->cleanHierarchicalStatus();
        step->childrenStatusLock.v();
    }
    d.starter_table.removeEntry(step);
}

// The top of a two-machine tree (this node and its child "a"). A machine's
// final accounting must reach the job queue daemon before its final
// status: the daemon completes the step on the last final status and
// writes the step's history then, with the usage it has.
class TreeTop : public TreeNode {
protected:
    void SetUp() override
    {
        TreeNode::SetUp();
        step->_parent_node = "schedd1";
        step->_tree_level = 0;
        step->_children.clear();
        for (const char* c : {"me", "a"})
            step->_children.insert(string(c));
        step->_child_count = 1;
        step->makeDispatchUsage();
        step->_status.stateValue = Status::RUNNING;
    }
    // The child's report of one status with that CPU time.
    static List* childReport(int state, int utime, const char* child = "a")
    {
        List* l = report({{child, state}});
        DispatchUsage* u = DispatchUsage::make();
        u->stepUsage.utime_sec = utime;
        List::cursor_t cur = nullptr;
        l->associations.next(cur)->attribute->dispatchUsage(u);
        return l;
    }
    // "a-acct" (the child's periodic accounting), "a-ends" (its final
    // accounting, then its final status, as the child sends them),
    // "local-acct" (this node's periodic accounting), "local-ends" (this
    // node's final status, on the tree as after a remove order), "force"
    // (the periodic check gives up waiting).
    void event(const std::string& e)
    {
        if (e == "a-acct" || e == "a-ends") {
            const int ends = e == "a-ends";
            List* l = childReport(ends ? Status::REMOVED : Status::RUNNING, ends ? 7 : 3);
            EXPECT_EQ(1, HierarchicalAcctUpdateInboundTransaction::take(step, string("a"), *l));
            if (ends) {
                EXPECT_EQ(1, In::take(step, string("a"), 1000, *l));
            }
            l->rel_ref("test");
        } else if (e == "local-acct") {
            step->_dispatch_usage->stepUsage.utime_sec = 2;
            step->send_acct_totals();
        } else if (e == "local-ends") {
            step->_dispatch_usage->stepUsage.utime_sec = 5;
            step->childrenStatusLock.p();
            step->_hier_pending_state = Status::REMOVED;
            step->childrenStatusLock.v();
            step->_status.stateValue = Status::REMOVED;
            step->processStatus();
        } else if (e == "force") {
            step->statusLock.pr();
            step->childrenStatusLock.p();
            step->sendHierarchicalStatus(1);
            step->childrenStatusLock.v();
            step->statusLock.v();
        }
    }
    // In the order queued, all to the daemon: each final status has its
    // machine's final accounting ahead of it. finalUsage: the CPU time of
    // each machine's final accounting; the final statuses are counted.
    int finalsInOrder(std::map<std::string, int>& finalUsage)
    {
        int finals = 0;
        for (Queued& q : g_queued) {
            EXPECT_EQ("schedd1", q.host);
            EXPECT_EQ(Report::TO_SCHEDD, q.peer);
            Report* r = static_cast<Report*>(q.t);
            List::cursor_t cur = nullptr;
            while (List::AttributedAssociation* a = r->statuses->associations.next(cur)) {
                if (!a->attribute->isTerminated())
                    continue;
                const std::string m = a->object->name.chars();
                if (q.t->getCommandCode() == CMD_HierarchicalAcctCmd) {
                    EXPECT_NE(nullptr, a->attribute->dispatchUsage()) << m;
                    if (a->attribute->dispatchUsage() != nullptr)
                        finalUsage[m] = a->attribute->dispatchUsage()->stepUsage.utime_sec;
                } else {
                    ++finals;
                    EXPECT_EQ(1u, finalUsage.count(m)) << m << "'s final status went ahead of its accounting";
                }
            }
        }
        return finals;
    }
};

TEST_F(TreeTop, EveryMachinesFinalAccountingReachesTheJobQueueDaemonBeforeItsFinalStatus)
{
    struct Case {
        const char* what;
        std::vector<std::string> events;
    } cases[] = {
        {"this node ends first: the child's final accounting opens a cycle this node will not report to",
         {"a-acct", "local-ends", "a-ends"}},
        {"the child ends first: this node's final accounting opens a cycle the child will not report to",
         {"local-acct", "a-ends", "local-ends"}},
        {"a collection forced out with the child's final status", {"a-acct", "a-ends", "force"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        for (const std::string& e : c.events)
            event(e);
        std::map<std::string, int> finalUsage;
        const int finals = finalsInOrder(finalUsage);
        EXPECT_EQ(c.events.back() == "force" ? 1 : 2, finals);
        EXPECT_EQ(7, finalUsage.count("a") ? finalUsage["a"] : -1);
        if (c.events.back() != "force") {
            EXPECT_EQ(5, finalUsage.count(local) ? finalUsage[local] : -1);
        }
        // Nothing is left behind in a cycle.
        EXPECT_EQ(-1, step->_acct_reports);
    }
}

// This node's final status goes straight to the job queue daemon (no
// collection is open and no state is expected): the accounting it holds
// of the machine below goes there first, and what the child sends later
// goes on at once.
TEST_F(TreeTop, AFinalStatusThatGoesStraightToTheJobQueueDaemonTakesTheAccountingBelowAhead)
{
    List* l = childReport(Status::REMOVED, 7);
    EXPECT_EQ(1, HierarchicalAcctUpdateInboundTransaction::take(step, string("a"), *l));
    EXPECT_TRUE(g_queued.empty());
    // No job queue daemon host: the direct report is only logged.
    step->_schedd_host = "";
    LogCapture log(D_ALWAYS);
    step->_status.stateValue = Status::REMOVED;
    step->processStatus();
    EXPECT_EQ(1, log.count("QUEUED_STATUS: Job node1.40.0 unable locate schedd on"));
    ASSERT_EQ(1u, g_queued.size());
    EXPECT_EQ(CMD_HierarchicalAcctCmd, g_queued[0].t->getCommandCode());
    EXPECT_EQ(Report::TO_SCHEDD, g_queued[0].peer);
    EXPECT_EQ("a ", std::string(static_cast<Report*>(g_queued[0].t)->machineNames().chars()));
    EXPECT_EQ(Status::NO_COLLECTION, step->_hier_state);

    EXPECT_EQ(1, HierarchicalAcctUpdateInboundTransaction::take(step, string("a"), *l));
    EXPECT_EQ(2u, g_queued.size());
    l->rel_ref("test");
}

// One report (158 or 160) of the child at 127.0.0.1 to this node, on a
// connection of its own: the child's side and this node's handler each
// run on a thread; answer is set once the child has read its answer.
class Connection {
public:
    Connection(int code, List* rep)
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (l >= 0)
                close(l);
            return;
        }
        node = std::thread([l, code] {
            int s = accept(l, nullptr, nullptr);
            close(l);
            if (s < 0)
                return;
            KwStream in(new FileDesc(s), XDR_DECODE);
            InboundTransAction* t =
                code == CMD_HierarchicalAcctCmd
                    ? static_cast<InboundTransAction*>(new HierarchicalAcctUpdateInboundTransaction(in, nullptr))
                    : new In(in, nullptr);
            t->get_ref("test");
            t->do_command();
            t->rel_ref("test");
        });
        child = std::thread([this, a, code, rep] {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                close(c);
                return;
            }
            KwStream out(new FileDesc(c), XDR_ENCODE);
            string id("node1.40.0");
            int when = 1000;
            Element* e = rep;
            const int acct = code == CMD_HierarchicalAcctCmd;
            int reply = 0;
            if (out.route(id) && (acct || out.route(when)) && out.route(e) && out.endofrecord(TRUE) &&
                (acct || out.endofrecord(TRUE))) {
                out.decode();
                if (out.route(reply))
                    answer = reply;
            }
        });
    }
    ~Connection() { join(); }
    void join()
    {
        if (child.joinable())
            child.join();
        if (node.joinable())
            node.join();
    }
    std::atomic<int> answer{-100};

private:
    std::thread node;
    std::thread child;
};

// The child's final accounting and its final statuses come on two
// connections, each served on a thread of its own; the child sends the
// statuses once the accounting is answered, as its queue does. The
// accounting is taken in before it is answered, also while this node is
// busy with the step, so the statuses cannot complete the collection
// ahead of it.
TEST_F(TreeTop, TheChildsFinalStatusesOnANewConnectionFindItsFinalAccountingTaken)
{
    step->_children.clear();
    step->_children.insert(string("me"));
    step->_children.insert(string("127.0.0.1"));
    ASSERT_EQ(1, d.starter_table.addEntry(step));
    event("local-ends");
    d.starter_table.removeEntry(step);   // as the starter's final report would
    EXPECT_TRUE(g_queued.empty());
    List* l = childReport(Status::REMOVED, 7, "127.0.0.1");
    step->childrenStatusLock.p();
    {
        Connection acct(CMD_HierarchicalAcctCmd, l);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(-100, acct.answer.load()) << "answered before the accounting was taken in";
        step->childrenStatusLock.v();
        acct.join();
        EXPECT_EQ(1, acct.answer.load());
    }
    {
        Connection statuses(CMD_HierarchicalStatusCmd, l);
        statuses.join();
        EXPECT_EQ(1, statuses.answer.load());
    }
    l->rel_ref("test");
    std::map<std::string, int> finalUsage;
    EXPECT_EQ(2, finalsInOrder(finalUsage));
    EXPECT_EQ(7, finalUsage.count("127.0.0.1") ? finalUsage["127.0.0.1"] : -1);
    EXPECT_EQ(5, finalUsage.count(local) ? finalUsage[local] : -1);
    runThreads();
    EXPECT_EQ(0, d.starter_table.stepCount());
}

}  // namespace
