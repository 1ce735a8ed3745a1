// The step reports to the negotiator: the field each kind adds after the
// step id and dispatch time, and the vacate-and-hold mark that only a
// negotiator above protocol 191 is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "records/machine/machine.h"
#include "trans/job_status_outbound_transaction.h"

namespace {

TEST(JobStatusReports, ClassFieldByKindAndNegotiatorVersion)
{
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", 1);
    q->blockQueue();
    Machine* neg = Machine::get_machine("report-negotiator");
    string id("h.1.0");
    struct {
        const char* what;
        int version;
        JobStatusOutboundTransaction* t;
        int bytes;   // what the class field writes
    } cases[] = {
        {"vacated, 191", 191, new JobStatusOutboundTransaction(CMD_JobVacated, id, 5), 0},
        {"vacated, 192", 192, new JobStatusOutboundTransaction(CMD_JobVacated, id, 5), 4},
        {"started, 192", 192, new JobStatusOutboundTransaction(CMD_JobStarted, id, 5), 0},
        {"removed, 192", 192, new JobStatusOutboundTransaction(CMD_JobRemoved, id, 5), 0},
        {"completed, 191", 191, new CMCompletionOutboundTransaction(id, 5, 256), 4},
        {"rejected, 191", 191, new CMRejectOutboundTransaction(id, 5, string("m0")), 8},
    };
    for (auto& c : cases) {
        neg->setLastKnownVersion(c.version);
        c.t->vacateHold = 1;
        c.t->get_ref("test");
        ASSERT_EQ(q->enQueue(c.t, neg), 1) << c.what;
        datum d{nullptr, 0};
        {
            KwStream enc(&d, XDR_ENCODE);
            EXPECT_TRUE(c.t->sendClassField(enc)) << c.what;
        }
        EXPECT_EQ(d.dsize, c.bytes) << c.what;
        free(d.dptr);
        c.t->rel_ref("test");
    }
    q->rel_ref("test");
    neg->rel_ref("test");
}

}  // namespace
