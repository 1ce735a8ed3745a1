// The execution daemon's adapter events: the subscription thread and the
// processing thread are started through a stand-in that records them (or
// refuses, as a process out of threads does), and the callbacks are fed
// events by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kw_config_startd.h"
#include "core/startd.h"
#include "kwapi/net/mavrid.h"
#include "log_capture.h"

namespace {

struct Started {
    std::string name;
    void (*entry)(void*);
    void* arg;
};
std::vector<Started> started;
int refuse = 0;   // the next starts that fail

int recordStart(void (*entry)(void*), void* arg, const char* name)
{
    if (refuse > 0) {
        refuse--;
        return -11;
    }
    started.push_back({name, entry, arg});
    return 0;
}

class StartdAdapterEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (MAVRID::get() == nullptr) GTEST_SKIP() << "no routing netlink socket can be opened here";
        started.clear();
        refuse = 0;
        saved = Startd::adapterThreadStart;
        Startd::adapterThreadStart = &recordStart;
        d.allocateConfig();
    }
    void TearDown() override
    {
        Startd::adapterThreadStart = saved;
        Startd::theStartd = nullptr;
    }
    static MavridEvent* event(unsigned int error = 0, const char* message = nullptr)
    {
        MavridEvent* e = new MavridEvent();
        e->error = error;
        e->message = message;
        e->resource = 1;
        return e;
    }
    Startd d;
    int (*saved)(void (*)(void*), void*, const char*) = nullptr;
};

TEST_F(StartdAdapterEvents, ASubscriptionThreadThatCannotStartIsTriedAgainOnTheNextPass)
{
    LogCapture log(D_ALWAYS);
    refuse = 1;
    d.setup_zentik_subscription();
    // The daemon lives on, the mark is clear and the reason logged.
    EXPECT_EQ(d.subscription_active.load(), 0);
    EXPECT_EQ(log.count("Can't start new thread to subscribe to zentik for dynamic adapter characteristics. rc = -11"),
              1);
    EXPECT_TRUE(started.empty());
    d.setup_zentik_subscription();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].name, "Startd::zentik_subscription");
    EXPECT_EQ(d.subscription_active.load(), 1);
    // While one runs no second one starts.
    d.setup_zentik_subscription();
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(StartdAdapterEvents, ABurstOfAdapterChangesStartsOneProcessingThread)
{
    LogCapture log(D_ALWAYS | 0x2000000);
    for (int i = 0; i < 3; i++) Startd::zentik_callback_adapter_changed(&d, event(), &d);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].name, "Startd::process_adapter_events");
    EXPECT_EQ(d.adapter_events_pending.load(), 1);
    EXPECT_EQ(log.count("Zentik detected an adapter change on this OSI."), 3);
    EXPECT_EQ(log.count("Starting thread to handle Zentik persistent attribute changes."), 1);

    // The thread's work: the mark is cleared, the adapters are to be
    // reconfigured and an update goes at the next poll.
    d.poll_count = 3;
    d.clear_reconfig_adapters();
    started[0].entry(started[0].arg);
    EXPECT_EQ(d.adapter_events_pending.load(), 0);
    EXPECT_EQ(d.get_reconfig_adapters(), 1);
    EXPECT_EQ(d.poll_count.load(), 0);
    EXPECT_EQ(log.count("Processing persistent Zentik adapter changes on this OSI. Requesting complete dynamic "
                        "reconfiguration."),
              1);
    // The next change starts a thread again.
    Startd::zentik_callback_adapter_changed(&d, event(), &d);
    EXPECT_EQ(started.size(), 2u);
}

TEST_F(StartdAdapterEvents, AProcessingThreadThatCannotStartLeavesTheDaemonRunning)
{
    LogCapture log(D_ALWAYS);
    refuse = 1;
    Startd::zentik_callback_adapter_changed(&d, event(), &d);
    EXPECT_EQ(log.count("Can't start new thread to process persistent Zentik data. rc = -11"), 1);
    EXPECT_EQ(d.adapter_events_pending.load(), 0);
    EXPECT_TRUE(started.empty());
    // The next pass starts it, without a second change; the pass after
    // starts nothing more.
    d.subscription_active = 1;
    d.setup_zentik_subscription();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].name, "Startd::process_adapter_events");
    EXPECT_EQ(d.adapter_events_pending.load(), 1);
    d.setup_zentik_subscription();
    EXPECT_EQ(started.size(), 1u);
    // While it is pending a change starts no second one.
    Startd::zentik_callback_adapter_changed(&d, event(), &d);
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(StartdAdapterEvents, NullAndFailedEventsChangeNothing)
{
    LogCapture log(D_ALWAYS | 0x2000000);
    struct Case {
        bool null;
        unsigned int error;
        const char* message;
        const char* changeLine;
        const char* stateLine;
    } cases[] = {
        {true, 0, nullptr, "NULL Zentik event is ignored", "NULL Zentik event is ignored"},
        {false, 7, "link gone", "Zentik returned error 7, link gone. Adapter list is not changed.",
         "Zentik returned error 7, link gone. Adapter status is not changed."},
        {false, 9, nullptr, "Zentik returned error 9, <No Message>. Adapter list is not changed.",
         "Zentik returned error 9, <No Message>. Adapter status is not changed."},
    };
    for (const Case& c : cases) {
        log.clear();
        Startd::zentik_callback_adapter_changed(&d, c.null ? nullptr : event(c.error, c.message), &d);
        Startd::zentik_callback_opstate_changed(&d, c.null ? nullptr : event(c.error, c.message), &d);
        EXPECT_EQ(log.count(c.changeLine), c.null ? 2 : 1) << c.changeLine;
        EXPECT_EQ(log.count(c.stateLine), c.null ? 2 : 1) << c.stateLine;
    }
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(d.adapter_events_pending.load(), 0);
}

}  // namespace
