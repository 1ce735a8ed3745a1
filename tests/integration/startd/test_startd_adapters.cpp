// The execution daemon's adapters in a network namespace of the test's own:
// an adapter stanza names a link of the namespace, the adapter list that
// 120 and the machine updates carry follows the link's address and state,
// a burst of address changes forces one early update and a failed event
// socket is replaced on the next pass.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "net_namespace.h"
#include "records/job/status.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

// One adapter as the central manager reads it.
struct Seen {
    std::string name, interfaceName, address;
    int opState;
    long long networkId;   // -1: not a switch adapter
    int lid;
};

// What the stand-in central manager received: each machine record (120 or
// an update) with its command and adapters, in order.
struct Heard {
    std::mutex m;
    std::vector<std::pair<int, std::vector<Seen>>> records;
    int count(int code)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& r : records) n += r.first == code;
        return n;
    }
    // The adapter of that name in the last record of the command (opState
    // -1 when there was none).
    Seen last(int code, const std::string& name)
    {
        std::lock_guard<std::mutex> g(m);
        for (auto r = records.rbegin(); r != records.rend(); ++r) {
            if (r->first != code) continue;
            for (const Seen& s : r->second)
                if (s.name == name) return s;
            break;
        }
        return Seen{"", "", "", -1, -1, -1};
    }
};
std::atomic<Heard*> heard{nullptr};

// A machine record (20 or 120) read as the central manager reads it; 120
// is answered with this daemon's scheduler type.
template <int Code>
class MachineIn : public InboundTransAction {
public:
    MachineIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        datum* d = static_cast<datum*>(calloc(1, sizeof(datum)));
        stream->decode();
        status = stream->route(d) && stream->skiprecord();
        if (status) {
            KwMachine* km = new KwMachine();
            km->get_ref("central manager");
            {
                KwStream ms(d, XDR_DECODE);
                Element* e = km;
                ms.route(e);
            }
            std::vector<Seen> seen;
            UiList<KwAdapter>::cursor_t cur = nullptr;
            while (KwAdapter* a = km->adapters().next(cur)) {
                KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(a);
                seen.push_back({a->adapterName().chars(), a->interfaceName.chars(), a->interfaceAddress.chars(),
                                a->opState, sw ? static_cast<long long>(sw->networkId) : -1, sw ? sw->lid : -1});
            }
            km->rel_ref("central manager");
            std::lock_guard<std::mutex> g(heard.load()->m);
            heard.load()->records.emplace_back(Code, seen);
        }
        free(d->dptr);
        free(d);
        if (Code != CMD_SendAllAdapters || !status) return;
        status = answer_all_adapters(*stream);
    }
};

class AdapterCM : public LoopbackPeer {
public:
    explicit AdapterCM(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_StartdInfo, "StartdInfo", &CommandDriver<MachineIn<CMD_StartdInfo>>::run, any},
            {CMD_SendAllAdapters, "SendAllAdapters", &CommandDriver<MachineIn<CMD_SendAllAdapters>>::run, any},
        };
        registerCommands(rows);
    }
    ~AdapterCM() override { stop(); }
};

class StartdAdapters : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        heard = &rec;
    }
    void TearDown() override
    {
        d.reset();
        cm.reset();
        heard = nullptr;
    }
    size_t lines(const std::string& text) { return lines_with(d->logText(), text).size(); }
    // The stand-in central manager, then the daemon with an adapter stanza
    // for the link (more lines of the stanza, more settings).
    void start(const std::string& link, const std::string& stanza = "", const Settings& more = {},
               const std::string& otherNames = "", const Settings& env = {})
    {
        d.reset(new StartdDaemon("vorax-startd-adapters", true));
        d->env = env;
        write_file(d->dir + "/admin", "default: type = machine\n\tadapter_stanzas = " + link + "_st" + otherNames +
                                          "\n" + link +
                                          "_st: type = adapter\n\tadapter_name = " + link +
                                          "\n\tinterface_name = " + link + "\n" + stanza);
        d->settings = fake_starter_settings(*d, "0");
        d->settings.insert(d->settings.end(), {{"ADMIN_FILE", d->dir + "/admin"}, {"STARTD_DEBUG", "D_ADAPTER"}});
        d->settings.insert(d->settings.end(), more.begin(), more.end());
        cm.reset(new AdapterCM(d->cmPort));
        ASSERT_EQ(cm->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d->cmPort); }, 10000, 20));
        d->start();
        ASSERT_TRUE(d->started()) << d->report();
    }
    NetNamespace ns;
    Heard rec;
    std::unique_ptr<AdapterCM> cm;
    std::unique_ptr<StartdDaemon> d;
};

TEST_F(StartdAdapters, TheAdapterListFollowsTheLinkOfItsStanza)
{
    ASSERT_TRUE(ns.addLink("vxad0", "10.88.0.5/24"));
    // Only the first update comes by the pace: later ones are forced. A
    // name that is no adapter stanza is reported and left out; a stanza
    // with a network id is a switch adapter, and one without a live
    // interface keeps the stanza's address and is down.
    ASSERT_NO_FATAL_FAILURE(start("vxad0",
                                  "\tnetwork_type = ethernet\n"
                                  "sw0_st: type = adapter\n\tadapter_name = sn0\n\tnetwork_type = switch\n"
                                  "\tinterface_name = sn0\n\tinterface_address = 192.168.77.1\n"
                                  "\tnetwork_id = 7\n\tlogical_id = 3\n",
                                  {{"POLLS_PER_UPDATE", "1000"}}, " nosuch_st sw0_st"));
    EXPECT_EQ(lines("2512-986 The machine stanza of"), 1u) << d->report();
    EXPECT_EQ(lines("names the adapter stanza nosuch_st, which is not defined; the adapter is left out."), 1u);

    // 120 and the first update carry the adapter with the link's address.
    ASSERT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) >= 1 && rec.count(CMD_SendAllAdapters) >= 1; }, 10000, 20))
        << d->report();
    for (int code : {CMD_SendAllAdapters, CMD_StartdInfo}) {
        Seen s = rec.last(code, "vxad0");
        EXPECT_EQ(s.interfaceName, "vxad0") << code;
        EXPECT_EQ(s.address, "10.88.0.5") << code;
        EXPECT_EQ(s.opState, 1) << code;
        EXPECT_EQ(s.networkId, -1) << code;
        Seen sw = rec.last(code, "sn0");
        EXPECT_EQ(sw.address, "192.168.77.1") << code;
        EXPECT_EQ(sw.opState, 0) << code;
        EXPECT_EQ(sw.networkId, 7) << code;
        EXPECT_EQ(sw.lid, 3) << code;
    }
    ASSERT_TRUE(wait_for([&] {
        return lines("Thread to subscribe to zentik for dynamic adapter characteristics is active.") == 1;
    }, 10000, 20)) << d->report();

    // The link goes down: an operational-state change, no processing
    // thread; a reread sends the next update, which carries it.
    ASSERT_EQ(ns.run("ip link set vxad0 down"), 0);
    ASSERT_TRUE(wait_for([&] { return lines("Zentik detected an OpState change on this OSI") >= 1; }, 10000, 20)) << d->report();
    int updates = rec.count(CMD_StartdInfo);
    d->signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) > updates; }, 10000, 20)) << d->report();
    EXPECT_EQ(rec.last(CMD_StartdInfo, "vxad0").opState, 0) << d->report();
    EXPECT_EQ(lines("Starting thread to handle Zentik persistent attribute changes."), 0u) << d->report();

    // Three address changes in one burst: one processing thread, an early
    // update (the pace would send none for 100 seconds) with the address
    // the link has now, and 120 again.
    updates = rec.count(CMD_StartdInfo);
    int all = rec.count(CMD_SendAllAdapters);
    ASSERT_EQ(ns.run("ip addr add 10.89.0.6/24 dev vxad0 && ip addr del 10.88.0.5/24 dev vxad0 && "
                     "ip addr add 10.90.0.7/24 dev vxad0"),
              0);
    ASSERT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) > updates; }, 5000, 20)) << d->report();
    EXPECT_EQ(rec.last(CMD_StartdInfo, "vxad0").address, "10.89.0.6") << d->report();
    EXPECT_GT(rec.count(CMD_SendAllAdapters), all);
    EXPECT_EQ(lines("Starting thread to handle Zentik persistent attribute changes."), 1u) << d->report();
    EXPECT_EQ(lines("Processing persistent Zentik adapter changes on this OSI."), 1u) << d->report();

    // The event socket fails: the subscription ends, the next pass starts
    // another, and it hears the link come up.
    ASSERT_EQ(ns.run("mkdir -p '" + d->dir + "/root/mavrid' && touch '" + d->dir + "/root/mavrid/netlink_fault'"), 0);
    ASSERT_EQ(ns.run("ip addr add 10.91.0.9/24 dev vxad0"), 0);
    ASSERT_TRUE(wait_for([&] { return lines("mc_dispatch returned error = -1.") == 1; }, 10000, 20)) << d->report();
    ASSERT_TRUE(wait_for([&] {
        return lines("Thread to subscribe to zentik for dynamic adapter characteristics is active.") == 2;
    }, 10000, 20)) << d->report();
    size_t changes = lines("Zentik detected an OpState change on this OSI");
    ASSERT_EQ(ns.run("ip link set vxad0 up"), 0);
    ASSERT_TRUE(wait_for([&] { return lines("Zentik detected an OpState change on this OSI") > changes; }, 10000, 20))
        << d->report();
    EXPECT_EQ(d->stop(), 0) << d->report();
}

// Fast events for the subscription and processing threads while rereads
// make the adapter list again on another thread: the daemon keeps running
// and its threads share the list and the dynamic record cleanly (the
// threads suite runs this under ThreadSanitizer).
TEST_F(StartdAdapters, FastEventsBesideRereads)
{
    ASSERT_TRUE(ns.addLink("vxad1", "10.92.0.5/24"));
    ASSERT_NO_FATAL_FAILURE(start("vxad1"));
    ASSERT_TRUE(wait_for([&] {
        return lines("Thread to subscribe to zentik for dynamic adapter characteristics is active.") == 1;
    }, 10000, 20)) << d->report();
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(ns.run("ip addr add 10.93.0." + std::to_string(i + 1) + "/24 dev vxad1 && ip link set vxad1 down && "
                         "ip link set vxad1 up"),
                  0);
        if (i % 5 == 4) d->signal(SIGHUP);
    }
    // The last change is heard and reaches the central manager.
    ASSERT_EQ(ns.run("ip addr del 10.92.0.5/24 dev vxad1"), 0);
    EXPECT_TRUE(wait_for([&] { return rec.last(CMD_StartdInfo, "vxad1").address == "10.93.0.1"; }, 20000, 20))
        << d->report();
    EXPECT_EQ(rec.last(CMD_StartdInfo, "vxad1").opState, 1);
    EXPECT_EQ(d->errText().find("ThreadSanitizer"), std::string::npos) << d->errText();
    EXPECT_EQ(d->stop(), 0) << d->report();
}

// Step starts on a daemon with exclusive CPUs beside fast adapter events
// and rereads: each start reserves a CPU (or is refused with reason 25),
// a step of a class this machine does not run gives its reservation back
// through its rejection, and each starter's end clears its CPU through the
// reaper, while the subscription and processing threads and the rereads
// share the adapter list (the threads suite runs this under
// ThreadSanitizer). The daemon may run on two CPUs at most: it inherits
// the mask of the thread that starts it.
TEST_F(StartdAdapters, FastEventsBesideAffinityReservations)
{
    std::string why = cannot_send_as(65534);
    if (!why.empty()) GTEST_SKIP() << why;
    cpu_set_t saved, two;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    CPU_ZERO(&two);
    int cpus = 0;
    for (int c = 0; c < CPU_SETSIZE && cpus < 2; c++)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &two);
            cpus++;
        }
    HeardStatuses got;
    HeardStatuses::current() = &got;
    ASSERT_TRUE(ns.addLink("vxad2", "10.94.0.5/24"));
    ASSERT_EQ(0, sched_setaffinity(0, sizeof two, &two));
    start("vxad2", "",
          {{"CPU_AFFINITY", "LOGICAL"}, {"MAX_STARTERS", "8"}, {"CLASS", "small(8)"},
           {"STARTD_DEBUG", "D_ADAPTER D_AFFINITY"}},
          "", {{"VORAX_FAKE_STARTER_STATES", "2 4 -50 11"}});
    ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<StatusRecordingSchedd> schedd(new StatusRecordingSchedd(d->scheddPort));
    ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d->scheddPort); }, 10000));
    ASSERT_TRUE(wait_for([&] {
        return lines("Thread to subscribe to zentik for dynamic adapter characteristics is active.") == 1;
    }, 10000, 20)) << d->report();

    // Batches of four orders (more than its CPUs), each while the link changes, every second
    // batch with a reread; the first of each asks for a class the machine
    // does not run. A batch starts once every reservation has come back,
    // through a rejection or through the reaper, so its first step finds a
    // CPU free; the others may find none.
    const int batches = 5;
    auto stepId = [](int i) { return "node1." + std::to_string(i + 1) + ".0"; };
    auto ended = [&](int i) {
        return got.count(stepId(i), Status::COMPLETED) + got.count(stepId(i), Status::REJECTED);
    };
    auto reserved = [&] { return lines("Available cpu count after reservation is"); };
    auto released = [&] { return lines(" has been released. Available CPU count is "); };
    auto back = [&] { return released() + lines("CPU affinity cleared for"); };
    for (int b = 0; b < batches; b++) {
        for (int k = 0; k < 4; k++) {
            const int i = 4 * b + k;
            send_start_order("node1." + std::to_string(i + 1), stepId(i), 1000 + i, d->streamPort, d->scheddPort,
                             "127.0.0.1", -1, k == 0 ? "none" : "small");
            ASSERT_EQ(ns.run("ip addr add 10.95." + std::to_string(b) + "." + std::to_string(k + 1) +
                             "/24 dev vxad2 && ip link set vxad2 down && ip link set vxad2 up"),
                      0);
        }
        if (b % 2 == 1) d->signal(SIGHUP);
        for (int i = 4 * b; i < 4 * b + 4; i++)
            ASSERT_TRUE(wait_for([&] { return ended(i) >= 1; }, 30000, 20)) << stepId(i) << "\n" << d->report();
        ASSERT_TRUE(wait_for([&] { return back() == reserved(); }, 20000, 20)) << d->report();
        EXPECT_EQ(got.count(stepId(4 * b), Status::REJECTED), 1) << stepId(4 * b);
    }
    // The last change is heard and reaches the central manager.
    ASSERT_EQ(ns.run("ip addr del 10.94.0.5/24 dev vxad2"), 0);
    EXPECT_TRUE(wait_for([&] { return rec.last(CMD_StartdInfo, "vxad2").address == "10.95.0.1"; }, 20000, 20))
        << d->report();

    // Every reservation came back once; a step of the unknown class that
    // reserved a CPU gave it back through its rejection; the table never
    // held more free CPUs than it has, nor fewer than none.
    EXPECT_GE(reserved(), static_cast<size_t>(batches)) << d->report();
    for (int b = 0; b < batches; b++) {
        const std::string id = stepId(4 * b);
        EXPECT_EQ(lines("CPU reserved for step " + id + ". Available"), lines("CPU reserved for step " + id + " has been released."))
            << id << "\n" << d->report();
    }
    EXPECT_EQ(lines("Available CPU count is " + std::to_string(cpus + 1)), 0u) << d->report();
    EXPECT_EQ(lines("Available cpu count after reservation is -"), 0u) << d->report();
    EXPECT_EQ(d->errText().find("ThreadSanitizer"), std::string::npos) << d->errText();
    EXPECT_EQ(d->stop(), 0) << d->report();
    schedd.reset();
    HeardStatuses::current() = nullptr;
}

}  // namespace
