// The built execution daemon over kernel-file trees of the CPUs, memory
// nodes and cores: what its updates tell a stand-in central manager of the
// machine's topology and SMT state, by resource-set support type, and the
// SMT switch of a parallel step that has its node to itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cpu_topology_tree.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/cpu_manager.h"
#include "records/machine/kw_machine.h"
#include "records/machine/mcm_manager.h"
#include "records/machine/pcore_manager.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

// Writes a CPU set in the form the expectations use: CPUs 0 to 4, 6 and 7 become "0-4,6-7". The
// characters belong to the local t, so they are copied into the returned std::string before t goes
// away.
std::string text(const BitArray& b)
{
    string t;
    return b.toString(t).chars();
}

// What one machine update (20) told of the topology: "-" for a member it
// did not carry.
struct Seen {
    // For mcms and cores an empty string is not the same as "-": it means the manager did arrive
    // but had no entries.
    std::string cpus = "-", mcms = "-", cores = "-";
    int smt = -1;
    int cpuCount = -1;
};

// The command handler appends here while the test reads, so every access takes m. The readers hand
// out copies, and none of them may be called with m already held, since std::mutex is not
// recursive.
struct Updates {
    std::mutex m;
    std::vector<Seen> seen;
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
    Seen at(size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        // vector::at throws for an update that has not come, so a test body that runs on after a
        // failed start() ends here instead of reading past the end.
        return seen.at(i);
    }
    Seen last()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.empty() ? Seen() : seen.back();
    }
};
// A handler is built from a stream and a machine only, so it finds the running fixture's Updates
// through this pointer. It has to stay set for as long as a TopologyCM can take commands.
std::atomic<Updates*> updates{nullptr};

// Remembers which items arrived. smt_state and cpus are plain values that look alike whether
// decoded or left at their defaults, so only the recorded codes tell the two apart.
class SeenMachine : public KwMachine {
public:
    int decode(KW_Specification item, KwStream& s) override
    {
        codes.push_back(static_cast<int>(item));
        return KwMachine::decode(item, s);
    }
    bool has(int code) const
    {
        for (int c : codes)
            if (c == code) return true;
        return false;
    }
    std::vector<int> codes;
};

// Turns one update into a Seen: the machine is read off the connection as one block of bytes,
// decoded from memory into a temporary SeenMachine, and its texts are appended to the fixture's
// list. Nothing is answered.
class TopologyInfoIn : public InboundTransAction {
public:
    TopologyInfoIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        datum* d = static_cast<datum*>(calloc(1, sizeof(datum)));
        stream->decode();
        // If the block or the end of its record cannot be read, no Seen is added, so a broken
        // update shows in a test as one that never came.
        status = stream->route(d) && stream->skiprecord();
        if (!status) {
            free(d);
            return;
        }
        SeenMachine* rm = new SeenMachine();
        rm->get_ref("test");
        {
            // The machine is decoded into the existing SeenMachine so that its decode override
            // notes the items. The inner scope ends the stream before the buffer under it is freed
            // below.
            KwStream ms(d, XDR_DECODE);
            Element* e = rm;
            ms.route(e);
        }
        Seen s;
        if (rm->cpuMgr() != nullptr) s.cpus = text(rm->cpuMgr()->availCpusBArray());
        // Each entry is written as id/physical id:CPUs and joined by blanks, so two nodes of four
        // CPUs give "0/0:0-3 1/1:4-7".
        if (rm->mcmMgr() != nullptr) {
            s.mcms.clear();
            UiList<KwMcm>::cursor_t cur = nullptr;
            while (KwMcm* x = rm->mcmMgr()->mcms().next(cur))
                s.mcms += (s.mcms.empty() ? "" : " ") + std::to_string(x->mcmId()) + "/" +
                          std::to_string(x->getPhysicalId()) + ":" + text(x->cpus());
        }
        if (rm->pcoreMgr() != nullptr) {
            s.cores.clear();
            UiList<KwPCore>::cursor_t cur = nullptr;
            while (KwPCore* x = rm->pcoreMgr()->cores().next(cur))
                s.cores += (s.cores.empty() ? "" : " ") + std::to_string(x->coreId()) + ":" + text(x->cpus());
        }
        if (rm->has(KWS_MACHINE_SMT_STATE)) s.smt = rm->smt_state;
        if (rm->has(KWS_MACHINE_CPUS)) s.cpuCount = rm->cpus;
        {
            // Only the append holds the lock; the decoding above worked on locals and did not keep
            // the test waiting.
            std::lock_guard<std::mutex> g(updates.load()->m);
            updates.load()->seen.push_back(s);
        }
        rm->rel_ref("test");
        free(d->dptr);
        free(d);
    }
};

class TopologyCM : public LoopbackPeer {
public:
    explicit TopologyCM(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_StartdInfo, "StartdInfo", &CommandDriver<TopologyInfoIn>::run, any},
            {CMD_SendAllAdapters, "SendAllAdapters", &CommandDriver<AllAdaptersIn>::run, any},
        };
        registerCommands(rows);
    }
    ~TopologyCM() override { stop(); }
};

// The states heard are globals because heard is a template argument of ReportingSchedd and so has
// no object to keep them in. They outlive a test, which is why SetUp empties them.
std::mutex statusLock;
std::vector<int> statuses;
// Stores the state of each job status and lets other commands pass unrecorded. A state reported
// twice is stored twice, so the tests wait for a count of at least 1.
bool heard(int code, const std::string&, Status& st)
{
    if (code == CMD_JobStatus) {
        std::lock_guard<std::mutex> g(statusLock);
        statuses.push_back(st.state());
    }
    return true;
}
int statusCount(int state)
{
    std::lock_guard<std::mutex> g(statusLock);
    int n = 0;
    for (int s : statuses) n += s == state;
    return n;
}

class StartdTopology : public ::testing::Test {
protected:
    StartdTopology() : tree(d.dir + "/root") {}
    void SetUp() override
    {
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        updates = &got;
        std::lock_guard<std::mutex> g(statusLock);
        statuses.clear();
    }
    void TearDown() override
    {
        // The order matters: the sender is killed and the receiver stopped before updates is
        // cleared, because a handler still at work would use the pointer.
        d.killNow();
        cm.reset();
        schedd.reset();
        updates = nullptr;
    }
    // May be called several times in one test. The settings are assigned afresh first, so nothing
    // piles up from an earlier call, and the caller's own come last.
    void start(const char* rsetSupport, const Settings& more = {})
    {
        d.settings = fake_starter_settings(d, "0");
        d.settings.push_back({"RSET_SUPPORT", rsetSupport});
        d.settings.push_back({"STARTD_DEBUG", "D_FULLDEBUG"});
        d.settings.insert(d.settings.end(), more.begin(), more.end());
        cm.reset(new TopologyCM(d.cmPort));
        ASSERT_EQ(cm->startStreamConnectionThread(), 0);
        // The central manager must accept connections before the daemon starts; otherwise the
        // first update could be lost and got.at(0) would be a later one.
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d.cmPort); }));
        d.start();
        ASSERT_TRUE(d.started()) << d.report();
        ASSERT_TRUE(wait_for([&] { return got.count() >= 1; }, 20000)) << d.report();
    }
    // The first update from now on that satisfies pred.
    template <class P>
    ::testing::AssertionResult nextUpdate(P pred, int ms = 20000)
    {
        // Updates already received do not count: with 3 in the list the search begins at index 3.
        // The state wanted must therefore still hold in a later update, not just in one that has
        // passed.
        size_t from = got.count();
        if (wait_for(
                [&] {
                    // count() is read again on every pass and at() returns a copy, so pred runs
                    // without the lock while further updates come in.
                    for (size_t i = from; i < got.count(); ++i)
                        if (pred(got.at(i))) return true;
                    return false;
                },
                ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no such update; the last: cpus " << got.last().cpus << ", mcms "
                                             << got.last().mcms << ", cores " << got.last().cores << ", smt "
                                             << got.last().smt << d.report();
    }

    // Members are built in this order: tree takes its root from d.dir, so d has to stay ahead of
    // it. got precedes cm and therefore outlives it.
    StartdDaemon d{"vorax-topo"};
    CpuTopologyTree tree;
    Updates got;
    std::unique_ptr<TopologyCM> cm;
    std::unique_ptr<ReportingSchedd<&heard>> schedd;
};

TEST_F(StartdTopology, TwoCoresOfFourThreadsOverTwoNodes)
{
    tree.twoCoresFourThreads();
    start("RSET_MCM_AFFINITY");
    Seen first = got.at(0);
    // Two cores of four threads make 8 CPUs, and each core fills one memory node, so the MCMs and
    // the cores show the same two ranges.
    EXPECT_EQ(first.cpus, "0-7");
    EXPECT_EQ(first.mcms, "0/0:0-3 1/1:4-7");
    EXPECT_EQ(first.cores, "0:0-3 1:4-7");
    EXPECT_EQ(first.smt, SMT_ON);
    EXPECT_EQ(first.cpuCount, 8);
    EXPECT_NE(d.logText().find("Got the SMT original boot state = SMT_ON."), std::string::npos);

    // A CPU taken offline changes the three members of the next update.
    tree.setOnline(5, '0');
    // All three texts have to match in one and the same update; cpu5 leaves the range 4-7 as
    // "4,6-7", while the node and core of CPUs 0 to 3 stay as they were.
    EXPECT_TRUE(nextUpdate([](const Seen& s) {
        return s.cpus == "0-4,6-7" && s.mcms == "0/0:0-3 1/1:4,6-7" && s.cores == "0:0-3 1:4,6-7";
    }));

    // A node without memory withdraws its CPUs.
    tree.setOnline(5, '1');
    tree.setNodeMemory(1, 0);
    EXPECT_TRUE(nextUpdate([](const Seen& s) { return s.cpus == "0-3" && s.cpuCount == 4; }));
}

TEST_F(StartdTopology, HostShapedMachine)
{
    tree.hostShaped(4);
    start("RSET_MCM_AFFINITY");
    Seen first = got.at(0);
    EXPECT_EQ(first.cpus, "0-3");
    EXPECT_EQ(first.mcms, "0/0:0-3");
    EXPECT_EQ(first.cores, "-");   // no core ever made: nothing to report
    EXPECT_EQ(first.smt, SMT_NOT_SUPPORTED);
}

TEST_F(StartdTopology, SupportTypesDecideTheMembers)
{
    // Each row gives a support type and whether its update carries the CPU set, the MCMs and the
    // cores.
    struct {
        const char* keyword;
        bool cpus, mcms, cores;
    } cases[] = {{"RSET_USER_DEFINED", false, false, false},
                 {"RSET_CONSUMABLE_CPUS", true, false, false},
                 {"RSET_MCM_AFFINITY", true, true, true}};
    tree.twoCoresFourThreads();
    // With one of the 8 CPUs offline the expected count is 7, which shows that online CPUs are
    // counted and not those present.
    tree.setOnline(7, '0');
    for (auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        start(c.keyword);
        Seen first = got.at(0);
        EXPECT_EQ(first.cpus != "-", c.cpus);
        EXPECT_EQ(first.mcms != "-", c.mcms);
        EXPECT_EQ(first.cores != "-", c.cores);
        // Without a CPU set the count is not taken from the tree: it is the number of online
        // processors of the machine running the test.
        EXPECT_EQ(first.cpuCount, c.cpus ? 7 : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
        // Daemon and central manager go before the list is emptied, so no late update of this case
        // can become got.at(0) of the next one.
        d.killNow();
        cm.reset();
        std::lock_guard<std::mutex> g(got.m);
        got.seen.clear();
    }
}

class StartdSmtStep : public StartdTopology {
protected:
    // Starts the daemon over the 2 x 4 tree with a job queue daemon, and
    // orders a parallel step asking for SMT as smt, not sharing its node,
    // whose starter waits for the gate before its final status.
    void startStep(int smt, const Settings& more = {}, void (*beforeOrder)(CpuTopologyTree&) = nullptr)
    {
        tree.twoCoresFourThreads();
        gate = d.dir + "/gate";
        d.env = {{"VORAX_FAKE_STARTER_GATE", gate}};
        schedd.reset(new ReportingSchedd<&heard>(d.scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        start("RSET_MCM_AFFINITY", more);
        // start() has waited for an update, so the daemon has already read the intact tree when
        // the hook changes it, and the order goes out only afterwards.
        if (beforeOrder != nullptr) beforeOrder(tree);
        HierarchicalCommunique::setPort(KW_ROUTE_STARTD, d.streamPort);
        HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, d.scheddPort);
        Job* job = make_job("node1.1", "node1.1.0", 1000, "127.0.0.1", -1, nullptr, Step::PARALLEL);
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        ASSERT_NE(st, nullptr);
        st->nodeUsage = 2;
        StepVars* v = new StepVars();
        v->smtRequired = smt;
        st->stepVars(v);
        root_send_start_order(job, "node1.1.0");
        // The starter is held at the gate after this, so the caller can look at the CPUs while the
        // step is still running.
        ASSERT_TRUE(wait_for([&] { return statusCount(Status::RUNNING) >= 1; }, 20000)) << d.report();
    }
    // One character per CPU, cpu0 first, as its online file has it.
    std::string states()
    {
        std::string s;
        for (int n = 0; n < 8; ++n) s += tree.online(n);
        return s;
    }
    std::string gate;
};

TEST_F(StartdSmtStep, StepAskingSmtOffGetsItAndTheEndGivesItBack)
{
    startStep(0);
    // With SMT off one thread of each core is left: cpu0 of 0-3 and cpu4 of 4-7.
    EXPECT_EQ(states(), "10001000");
    EXPECT_TRUE(nextUpdate([](const Seen& s) { return s.smt == SMT_OFF; }));
    write_file(gate, "go\n");
    ASSERT_TRUE(wait_for([&] { return statusCount(Status::COMPLETED) >= 1; }, 20000)) << d.report();
    EXPECT_TRUE(wait_for([&] { return states() == "11111111"; }, 20000)) << states() << d.report();
    EXPECT_TRUE(nextUpdate([](const Seen& s) { return s.smt == SMT_ON; }));
}

TEST_F(StartdSmtStep, AFailingSwitchPutsTheNodeBackAndTheStepRuns)
{
    // Once the node was found with SMT on, cpu6's online file stops taking
    // writes: the switch off fails, the node is switched on again and the
    // step starts all the same. (Updates come only when forced, so the
    // daemon reads the files again only after the start.)
    startStep(0, {{"POLLS_PER_UPDATE", "1000"}}, [](CpuTopologyTree& t) {
        const std::string six = t.root + "/sys/devices/system/cpu/cpu6/online";
        // A directory in place of the file makes every open for writing fail, even for root, whom
        // a mere change of mode would not stop.
        ASSERT_EQ(unlink(six.c_str()), 0);
        ASSERT_EQ(mkdir(six.c_str(), 0755), 0);
    });
    std::string s = states();
    // Position 6 is left out because cpu6's online file is now a directory; the other seven CPUs
    // must be back on.
    EXPECT_EQ(s.substr(0, 6), "111111") << s;
    EXPECT_EQ(s[7], '1') << s;
    std::string log = d.logText();
    EXPECT_NE(log.find("int StartdStep::disableSMT(): Failed to disable SMT."), std::string::npos) << log;
    EXPECT_NE(log.find("Try restoring the SMT state to SMT_ON after above failure."), std::string::npos);
    EXPECT_NE(log.find("Failed to disable SMT for step node1.1.0."), std::string::npos);
    write_file(gate, "go\n");
    EXPECT_TRUE(wait_for([&] { return statusCount(Status::COMPLETED) >= 1; }, 20000)) << d.report();
}

TEST_F(StartdTopology, AnSmtChangeFromOutsideIsLoggedOnceAndReported)
{
    tree.twoCoresFourThreads();
    start("RSET_MCM_AFFINITY");
    // One thread offline is enough for the state to change, although the other seven CPUs stay on.
    tree.setOnline(2, '0');
    EXPECT_TRUE(nextUpdate([](const Seen& s) { return s.smt == SMT_OFF; }));
    // Two more updates: still one line.
    size_t n = got.count();
    // n is taken after an update has already shown SMT_OFF, so the two further ones give the
    // daemon the chance to log the same change again.
    ASSERT_TRUE(wait_for([&] { return got.count() >= n + 2; }, 20000));
    EXPECT_EQ(lines_with(d.logText(), "SMT state changed to SMT_OFF from SMT_ON outside of Vorlane!").size(), 1u);
}

}  // namespace
