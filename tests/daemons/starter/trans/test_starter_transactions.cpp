// What the starter's transactions put on the wire: the status report's
// buffer is the status as it was when the report was built, and the job
// the execution daemon hands over arrives whole.
#include "../starter_fixture.h"

#include <cstdlib>

#include "foundation/wire/kw_stream.h"
#include "jobmgr/serial_mgr.h"
#include "kwapi/trans/starter_protocol.h"

namespace {

// Round trips through XDR streams: a status or a job is encoded, decoded into a fresh object, and
// the fields of that object are checked.
class StarterWire : public StarterFixture {};

int decodedState(StarterStatusOutboundTransaction& t)
{
    // The stream gets its own datum, so decoding leaves the pointer and size in the transaction
    // alone; the bytes themselves are shared.
    datum copy = t.buffer;
    KwStream mem(&copy, XDR_DECODE);
    Status st;
    return st.route(mem) ? st.state() : -1;
}

TEST_F(StarterWire, StatusReportHoldsTheStatusAsItWasWhenBuilt)
{
    makeJob(1);
    SerialMgr m(job);
    StatusMgr* sm = m.statusMgr();
    sm->statusRec()->stateValue = Status::STARTING;
    StarterStatusOutboundTransaction first(&m, step);
    sm->changeStepState(Status::RUNNING);
    StarterStatusOutboundTransaction second(&m, step);
    // Both buffers are decoded only now, after the change to RUNNING: a report that encoded its
    // status late would show RUNNING here too.
    EXPECT_EQ(decodedState(first), Status::STARTING);
    EXPECT_EQ(decodedState(second), Status::RUNNING);
    EXPECT_EQ(first.getCommandCode(), CMD_JobStatus);
    EXPECT_EQ(first.routeFlag(), 0x5400003fu);
}

TEST_F(StarterWire, JobHandedToTheStarterArrivesWhole)
{
    makeJob(1);
    datum d = {nullptr, 0};
    {
        KwStream out(&d, XDR_ENCODE);
        out.setRouteFlag(StarterProtocol::JOB_TO_STARTER);
        ASSERT_TRUE(job->route(out));
        // Flushed while the stream still exists, because the decoding below reads the bytes
        // through d.
        ASSERT_TRUE(xdrbuf_flush(out.xdr()));
    }
    Job* back = Job::createNew();
    back->get_ref(nullptr);
    {
        datum in = d;
        KwStream s(&in, XDR_DECODE);
        s.setRouteFlag(StarterProtocol::JOB_TO_STARTER);
        ASSERT_TRUE(back->route(s));
    }
    // Freed before the checks, so the decoded job has to own its strings; one still pointing into
    // the buffer would be read after the free.
    free(d.dptr);
    UiLink<JobStep>* cur = nullptr;
    Step* s = back->getFirstJobStep(cur);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->id().chars()), "node1.example.com.7.0");
    ASSERT_NE(back->credential(), nullptr);
    EXPECT_EQ(back->credential()->uid, 1000u);
    ASSERT_NE(s->stepVars(), nullptr);
    EXPECT_EQ(std::string(s->stepVars()->initialDir.chars()), dir);
    EXPECT_EQ(s->nodeCount(), 1);
    ASSERT_NE(s->masterTask(), nullptr);
    EXPECT_EQ(std::string(s->masterTask()->taskVars()->exec.chars()), "/bin/true");
    back->rel_ref(nullptr);
}

}  // namespace
