// A checkpoint's start and end as the job queue daemon passes them on
// (CkptUpdate, 93): the start takes a running step out of both wall-clock
// queues, the end moves both limit end times on by the checkpoint's length
// and files the step again; a report from another job queue daemon, for an
// unknown step, or one that cannot be read changes nothing.
#include "../usercmd/request_pair.h"
#include "../usercmd/usercmd_fixture.h"

#include "offset_clock.h"
#include "scheduler/hard.h"
#include "trans/cm_ckpt_update_inbound_transaction.h"

namespace {

using namespace usercmd_fixture;

const int T0 = 1700000000;

class CkptUpdates : public UserRequests {
protected:
    void SetUp() override
    {
        UserRequests::SetUp();
        clock.reset(new OffsetClock());
        OffsetClock::standing = T0;
        cm& d = daemon_object();
        saved = d.scheduler;
        d.scheduler = &hard;
        // The queues are driven by the test only: no limit may fire.
        d.wallClockHardQueue.update_interval(0);
        d.wallClockSoftQueue.update_interval(0);
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG | D_LOCKING, D_PERF_HI));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmStep* s : steps) {
            d.wallClockHardQueue.dequeue(s);
            d.wallClockSoftQueue.dequeue(s);
        }
        d.scheduler = saved;
        clock.reset();
        UserRequests::TearDown();
    }

    // A running step of jq.host with a one-hour hard and a half-hour soft
    // wall-clock limit that started at T0, filed in both queues when asked.
    cmStep* running_step(const std::string& jobId, bool filed = true)
    {
        make_job(jobId.c_str(), "ann", 1, Step::RUNNING);
        cmStep* s = step(jobId + ".0");
        s->stepVars()->wallClockLimit.make().hard = 3600;
        s->stepVars()->wallClockLimit.make().soft = 1800;
        s->expected_end_time = T0 + 3600;
        s->soft_limit_end_time = T0 + 1800;
        if (filed) {
            queues_lock("test");
            hard.manage_wallclockqueue(s);
            queues_unlock("test");
        }
        return s;
    }

    // The report sent by the daemon of the machine given.
    void report(const std::string& stepId, int event, int start, int end, cmMachine* from,
                const std::string* bytes = nullptr)
    {
        reqpair::Pair p;
        if (bytes != nullptr) {
            p.request([bytes](KwStream& s) {
                std::string b = *bytes;
                return xdr_opaque(s.xdr(), &b[0], b.size());
            });
        } else {
            CkptUpdateData* r = new CkptUpdateData();
            r->get_ref("test");
            r->stepId = stepId.c_str();
            r->event = event;
            r->startTime = start;
            r->endTime = end;
            p.request(r);
            r->rel_ref("test");
        }
        KwStream* s = p.serverStream(Identity());
        {
            CmCkptUpdateInboundTransaction t(*s, from);
            t.do_command();
        }
        p.closeServer();
    }

    // Whether the step stands in each queue; the probe takes it out.
    std::pair<bool, bool> take_from_queues(cmStep* s)
    {
        cm& d = daemon_object();
        bool h = d.wallClockHardQueue.dequeue(s) != 0;
        bool so = d.wallClockSoftQueue.dequeue(s) != 0;
        return {h, so};
    }

    std::unique_ptr<OffsetClock> clock;
    Hard hard;
    Scheduler* saved = nullptr;
};

TEST_F(CkptUpdates, AStartLeavesBothQueuesAndAnEndMovesBothEndTimesByItsLength)
{
    cmStep* s = running_step("jq.host.1");
    report("jq.host.1.0", CkptUpdateData::STARTED, T0 + 100, 0, scheddMachine);
    EXPECT_EQ(take_from_queues(s), std::make_pair(false, false));
    EXPECT_EQ(s->expected_end_time, T0 + 3600);
    EXPECT_EQ(s->soft_limit_end_time, T0 + 1800);

    report("jq.host.1.0", CkptUpdateData::ENDED, T0 + 100, T0 + 220, scheddMachine);
    EXPECT_EQ(s->expected_end_time, T0 + 3720);
    EXPECT_EQ(s->soft_limit_end_time, T0 + 1920);
    EXPECT_EQ(take_from_queues(s), std::make_pair(true, true));
    EXPECT_EQ(s->state(), Step::RUNNING);
    // Applied at once under Update Queues, the step looked up and named.
    EXPECT_EQ(logged("@@@ CkptUpdate machine jq.host.1.0"), 2);
    EXPECT_EQ(logged(" LOCK: Update Queues lock was acquired for CmCkptUpdate::do_command"), 2);
    EXPECT_EQ(logged(" LOCK: Queues lock was released for CmCkptUpdate::do_command"), 2);
}

TEST_F(CkptUpdates, EachReportChangesTheEndTimesAndQueuesAsItsKindSays)
{
    const int far = 2147483647 - 60;
    struct Row {
        const char* what;
        int event, start, end;
        bool filed;        // in both queues before the report
        int hardEnd, softEnd;
        bool filedAfter;   // in both queues after it
    } rows[] = {
        {"an end without a start notice", CkptUpdateData::ENDED, T0 + 10, T0 + 130, true, T0 + 3720, T0 + 1920, true},
        {"a failed checkpoint ends too", CkptUpdateData::FAILED, T0 + 10, T0 + 70, false, T0 + 3660, T0 + 1860, true},
        {"an end not later than its start", CkptUpdateData::ENDED, T0 + 50, T0 + 50, false, T0 + 3600, T0 + 1800,
         true},
        {"an end before its start", CkptUpdateData::ENDED, T0 + 50, T0 + 20, false, T0 + 3600, T0 + 1800, true},
        {"an end without a start time", CkptUpdateData::ENDED, 0, T0 + 20, false, T0 + 3600, T0 + 1800, true},
        {"a start failure", CkptUpdateData::START_FAILED, T0 + 10, 0, true, T0 + 3600, T0 + 1800, true},
        {"a start of a step in no queue", CkptUpdateData::STARTED, T0 + 10, 0, false, T0 + 3600, T0 + 1800, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string jid = "jq.host." + std::to_string(++n);
        cmStep* s = running_step(jid, r.filed);
        report(jid + ".0", r.event, r.start, r.end, scheddMachine);
        EXPECT_EQ(s->expected_end_time, r.hardEnd);
        EXPECT_EQ(s->soft_limit_end_time, r.softEnd);
        EXPECT_EQ(take_from_queues(s), std::make_pair(r.filedAfter, r.filedAfter));
    }
    // The end times stop at the largest time instead of wrapping.
    cmStep* s = running_step("jq.host.99");
    s->expected_end_time = far;
    s->soft_limit_end_time = far - 100;
    report("jq.host.99.0", CkptUpdateData::ENDED, T0, T0 + 120, scheddMachine);
    EXPECT_EQ(s->expected_end_time, 2147483647);
    EXPECT_EQ(s->soft_limit_end_time, far + 20);
    // An Idle step (vacated meanwhile) is not filed again by an end.
    make_job("jq.host.100", "ann", 1, Step::IDLE);
    cmStep* idle = step("jq.host.100.0");
    idle->stepVars()->wallClockLimit.make().hard = 3600;
    idle->expected_end_time = T0 + 3600;
    report("jq.host.100.0", CkptUpdateData::ENDED, T0, T0 + 120, scheddMachine);
    EXPECT_EQ(take_from_queues(idle), std::make_pair(false, false));
}

TEST_F(CkptUpdates, OnlyTheStepsOwnJobQueueDaemonIsHeard)
{
    cmStep* s = running_step("jq.host.1");
    cmMachine* other = machine("other.schedd");
    other->stateFlags |= cmMachine::SCHEDD_UP;
    // A forged start would take the step out of its limits, a forged end
    // would move them on.
    report("jq.host.1.0", CkptUpdateData::STARTED, T0, 0, other);
    report("jq.host.1.0", CkptUpdateData::ENDED, T0, T0 + 86400, other);
    EXPECT_EQ(logged("CkptUpdate for step jq.host.1.0 from"), 2);
    EXPECT_EQ(logged("ignored: the step belongs to schedd jq.host."), 2);
    EXPECT_EQ(logged("Update Queues lock was acquired for CmCkptUpdate"), 0);
    EXPECT_EQ(s->expected_end_time, T0 + 3600);
    EXPECT_EQ(s->soft_limit_end_time, T0 + 1800);
    EXPECT_EQ(take_from_queues(s), std::make_pair(true, true));

    // A step the negotiator does not hold: the trace line only.
    log->clear();
    report("jq.host.404.0", CkptUpdateData::ENDED, T0, T0 + 120, scheddMachine);
    EXPECT_EQ(logged("@@@ CkptUpdate machine jq.host.404.0"), 1);
    EXPECT_EQ(logged("LOCK: Update Queues"), 0);
    EXPECT_EQ(logged("ignored"), 0);

    // A record that cannot be read: nothing logged, nothing changed.
    log->clear();
    cmStep* t = running_step("jq.host.2");
    const std::string junk("\x00\x00\x00\x07garbage!", 12);
    report("", 0, 0, 0, scheddMachine, &junk);
    EXPECT_EQ(logged("CkptUpdate"), 0);
    EXPECT_EQ(take_from_queues(t), std::make_pair(true, true));
}

}  // namespace
