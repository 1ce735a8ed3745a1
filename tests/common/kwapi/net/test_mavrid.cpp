// The adapter event source over the kernel's routing netlink and the
// dynamic adapter record, in a network namespace of the test's own: link
// and address changes arrive as configuration changes, a link going down
// or up as an operational-state change with the new state, all on the
// dispatching thread; a failed socket ends the dispatch.
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "file_text.h"
#include "kwapi/net/kw_dynamic_machine.h"
#include "kwapi/net/mavrid.h"
#include "kwapi/process/kernel_root.h"
#include "net_namespace.h"

namespace {

struct Heard {
    std::mutex m;
    std::condition_variable cv;
    // (kind, interface, state): kind 0 configuration change, 1 state.
    std::vector<std::tuple<int, std::string, int>> events;
    std::thread::id thread;
    bool otherThread = false;

    void add(int kind, MavridEvent* e)
    {
        std::lock_guard<std::mutex> g(m);
        if (thread != std::this_thread::get_id()) otherThread = true;
        events.emplace_back(kind, e->interfaceName, e->values.empty() ? -1 : e->values[0]);
        cv.notify_all();
    }
    // Waits up to 5 s for an event of that kind and state about the link.
    bool waitFor(int kind, const std::string& name, int state)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(5), [&] {
            for (auto& e : events)
                if (std::get<0>(e) == kind && std::get<1>(e) == name && std::get<2>(e) == state) return true;
            return false;
        });
    }
    int count(int kind, const std::string& name)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& e : events) n += std::get<0>(e) == kind && std::get<1>(e) == name;
        return n;
    }
};

void onChange(void* user, MavridEvent* e, void*)
{
    static_cast<Heard*>(user)->add(0, e);
    MAVRID::get()->freeEvent(e);
}
void onState(void* user, MavridEvent* e, void*)
{
    static_cast<Heard*>(user)->add(1, e);
    MAVRID::get()->freeEvent(e);
}

TEST(Mavrid, OnlyTheNetworkInterfaceClassAndItsTwoExpressionsRegister)
{
    MAVRID* m = MAVRID::get();
    ASSERT_NE(m, nullptr);
    int session = 0;
    ASSERT_EQ(m->startSession(&session), 0);
    Heard h;
    struct Case {
        const char* cls;
        const char* expr;
        int rc;
    } cases[] = {
        {"Qorvix.NetworkInterface", "ConfigChanged", 1},
        {"Qorvix.NetworkInterface", "OpState!=OpState@P", 1},
        {"Qorvix.Processor", "ConfigChanged", 0},
        {"Qorvix.NetworkInterface", "OpState==1", 0},
    };
    for (const Case& c : cases) {
        int reg = -1;
        EXPECT_EQ(m->registerForEvent(c.cls, c.expr, &onChange, &h, session, &reg), c.rc) << c.cls << " " << c.expr;
    }
    int reg = -1;
    EXPECT_EQ(m->registerForEvent("Qorvix.NetworkInterface", "ConfigChanged", &onChange, &h, session + 1000, &reg), 0);
    m->endSession(session);
    EXPECT_EQ(m->dispatchEvent(session), 0);   // a session that ended is unknown
}

class MavridInNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
        root = make_temp_dir("vxmavrid");
        KernelRoot::set(root);
    }
    void TearDown() override
    {
        KernelRoot::set("/");
        if (!root.empty()) (void)!std::system(("rm -rf '" + root + "'").c_str());
    }
    NetNamespace ns;
    std::string root;
};

TEST_F(MavridInNamespace, ChangesArriveOnTheDispatchingThreadUntilTheSocketFails)
{
    ASSERT_TRUE(ns.addLink("vxa0", "10.77.0.1/24"));
    MAVRID* m = MAVRID::get();
    ASSERT_NE(m, nullptr);
    int session = 0;
    ASSERT_EQ(m->startSession(&session), 0);
    Heard h;
    int r1 = 0, r2 = 0;
    ASSERT_EQ(m->registerForEvent("Qorvix.NetworkInterface", "ConfigChanged", &onChange, &h, session, &r1), 1);
    ASSERT_EQ(m->registerForEvent("Qorvix.NetworkInterface", "OpState!=OpState@P", &onState, &h, session, &r2), 1);
    int last = 0;
    std::thread dispatcher([&] {
        {
            std::lock_guard<std::mutex> g(h.m);
            h.thread = std::this_thread::get_id();
        }
        // Each call waits for one batch; the fault ends the loop.
        for (int i = 0; i < 100000 && (last = m->dispatchEvent(session)) == 1; i++) {
        }
    });
    struct Step {
        const char* command;
        int kind, state;
    } steps[] = {
        {"ip addr add 10.77.0.2/24 dev vxa0", 0, -1},
        {"ip link set vxa0 down", 1, 0},
        {"ip link set vxa0 up", 1, 1},
        {"ip addr del 10.77.0.2/24 dev vxa0", 0, -1},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(ns.run(s.command), 0) << s.command;
        EXPECT_TRUE(h.waitFor(s.kind, "vxa0", s.state)) << s.command;
    }
    // Up and down are operational-state changes only.
    EXPECT_EQ(h.count(1, "vxa0"), 2);

    // The record reads the interfaces and follows the events' states.
    KwDynamicMachine dm;
    EXPECT_EQ(dm.ready(), 1);
    KwDynamicMachine::Interface i;
    ASSERT_EQ(dm.lookup("vxa0", i), 1);
    EXPECT_EQ(i.address, "10.77.0.1");
    EXPECT_EQ(i.netmask, "255.255.255.0");
    EXPECT_EQ(i.opState, 1);
    EXPECT_EQ(i.index, static_cast<int>(if_nametoindex("vxa0")));
    dm.replaceOpState(0, i.index);
    ASSERT_EQ(dm.lookup("vxa0", i), 1);
    EXPECT_EQ(i.opState, 0);
    ASSERT_EQ(ns.run("ip link set vxa0 down"), 0);
    EXPECT_EQ(dm.refreshDynamicMachine(), 0);
    ASSERT_EQ(dm.lookup("vxa0", i), 1);
    EXPECT_EQ(i.opState, 0);

    // A failed socket ends the dispatch with a value other than 1.
    (void)!std::system(("mkdir -p '" + root + "/mavrid' && touch '" + root + "/mavrid/netlink_fault'").c_str());
    ASSERT_EQ(ns.run("ip addr add 10.77.0.3/24 dev vxa0"), 0);
    dispatcher.join();
    EXPECT_NE(last, 1);
    EXPECT_FALSE(h.otherThread);
    EXPECT_NE(access((root + "/mavrid/netlink_fault").c_str(), F_OK), 0);
    m->unregisterForEvent(r1, session);
    m->unregisterForEvent(r2, session);
    m->endSession(session);
}

}  // namespace
