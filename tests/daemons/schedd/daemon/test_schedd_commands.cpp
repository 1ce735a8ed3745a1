// The job queue daemon's inbound transactions and the thread control: a
// submitter's request for a job number runs without it, beside the other
// transactions, while the job's arrival starts holding it as the driver
// gives it.
#include <gtest/gtest.h>

#include "daemon/schedd_commands.h"
#include "foundation/concurrency/thread.h"
#include "foundation/wire/kw_stream.h"

namespace {

TEST(ScheddCommands, AJobNumberIsDrawnWithoutTheThreadControl)
{
    datum none{nullptr, 0};
    KwStream s(&none, XDR_DECODE);
    GetJobidInboundTransaction number(s, nullptr);
    JobArrivedInboundTransaction arrival(s, nullptr);
    struct Row {
        InboundTransAction* t;
        int heldBefore, heldAfter;
    };
    const Row rows[] = {{&number, 1, 0}, {&number, 0, 0}, {&arrival, 0, 1}, {&arrival, 1, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t == &number ? "GetJobid" : "JobArrived");
        if (r.heldBefore) Thread::gainControl();
        else Thread::loseControl();
        r.t->set_thread_control();
        EXPECT_EQ(Thread::hasControl() ? 1 : 0, r.heldAfter);
    }
    Thread::loseControl();
    number.stream = nullptr;
    arrival.stream = nullptr;
}

}  // namespace
