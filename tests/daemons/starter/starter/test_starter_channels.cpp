// The path to the execution daemon: a transaction that cannot be carried
// is tried in two series, the second on a fresh queue, and then reported
// as failed (never as sent).
#include <gtest/gtest.h>

#include "file_text.h"
#include "foundation/log/kw_debug.h"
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

}  // namespace
