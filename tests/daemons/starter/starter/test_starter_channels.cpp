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
    TempLogFile log("starter-channels", D_ALWAYS, 0);
    Starter starter(2);   // no daemon listens on its communication directory
    UserTasksTerminatedOutboundTransaction* t = new UserTasksTerminatedOutboundTransaction(string("h.1.0"));
    t->retryLimit = 2;
    t->get_ref(nullptr);
    EXPECT_TRUE(starter.enqueueToStartd(t));
    EXPECT_EQ(starter.getOutboundResult(), 1);
    t->rel_ref(nullptr);
    std::string text = log.text();
    // Each series: the first attempt and two retries, then the give-up.
    EXPECT_EQ(occurrences(text, "UserTasksTerminated outbound transaction failed, retry_count="), 6) << text;
    EXPECT_EQ(occurrences(text, "Failed to transmit UserTasksTerminated outbound transaction to path"), 2) << text;
}

}  // namespace
