// The path to the execution daemon: a transaction that cannot be carried
// is tried in two series, the second on a fresh queue, and then reported
// as failed (never as sent). A port queue gives up after one series.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "free_port.h"
#include "kwapi/config/config_store.h"
#include "starter/starter.h"
#include "trans/starter_outbound_transaction.h"

namespace {

TEST(StarterChannels, UndeliverableTransactionFailsAfterTwoSeries)
{
    struct Case {
        const char* name;
        const char* failed;
        const char* givenUp;
    } cases[] = {
        {"end of tasks", "UserTasksTerminated outbound transaction failed, retry_count=",
         "Failed to transmit UserTasksTerminated outbound transaction to path"},
        // The status report names itself in words of its own.
        {"status", " Status outbound transaction failed, retry_count=",
         "Failed to transmit status outbound transaction to path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempLogFile log("starter-channels", D_ALWAYS, 0);
        Starter starter(2);   // no daemon listens on its communication directory
        StarterOutboundTransaction* t;
        if (std::string(c.name) == "status")
            t = new StarterStatusOutboundTransaction(nullptr, nullptr);
        else
            t = new UserTasksTerminatedOutboundTransaction(string("h.1.0"));
        t->retryLimit = 2;
        t->get_ref(nullptr);
        EXPECT_TRUE(starter.enqueueToStartd(t));
        EXPECT_EQ(starter.getOutboundResult(), 1);
        t->rel_ref(nullptr);
        std::string text = log.text();
        // Each series: the first attempt and two retries, then the give-up.
        EXPECT_EQ(occurrences(text, c.failed), 6) << text;
        EXPECT_EQ(occurrences(text, c.givenUp), 2) << text;
    }
}

// To the job queue daemon's port nobody accepts on: one series of the
// first attempt and two retries, the give-up naming the port.
TEST(StarterChannels, APortQueueGivesUpAfterOneSeriesNamingItsPort)
{
    // Reserved for this process and listened on by nobody: every
    // connection is refused at once.
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    std::string dir = make_temp_dir("starter-channels");
    std::string cfg = dir + "/Vorax_config";
    std::ofstream(cfg) << "SCHEDD_STREAM_PORT = " << port << "\n";
    ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    {
        TempLogFile log("starter-channels", D_ALWAYS, 0);
        Starter starter(2);
        StarterOutboundTransaction* t = new UserTasksTerminatedOutboundTransaction(string("h.1.0"));
        t->retryLimit = 2;
        t->get_ref(nullptr);
        starter.setOutboundResult(0);
        starter.enqueueToSchedd(t, "127.0.0.1");
        EXPECT_EQ(starter.getOutboundResult(), 1);
        t->rel_ref(nullptr);
        std::string text = log.text();
        EXPECT_EQ(occurrences(text, "UserTasksTerminated outbound transaction failed, retry_count="), 3) << text;
        EXPECT_EQ(occurrences(text, "Failed to transmit UserTasksTerminated outbound transaction to port " +
                                        std::to_string(port) + ".\n"),
                  1)
            << text;
    }
    std::ofstream(cfg) << "";
    ConfigStore::instance().load(cfg.c_str(), 1);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
