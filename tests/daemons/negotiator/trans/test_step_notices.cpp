// The queued work of the preempted, resumed and starting notices: which
// states each takes, the state it files the step in, and the refusal line
// of a step found in any other state (left as it was). A data-staging step
// is never suspended: it stays Preempt Pending.
#include "../usercmd/usercmd_fixture.h"

#include "scheduler/api_scheduler.h"
#include "scheduler/hard.h"

namespace {

using namespace usercmd_fixture;

TEST_F(UserRequests, EachNoticeTakesItsStatesOnly)
{
    struct Row {
        int code;
        int from;
        int to;   // the state after; from when refused
        const char* line;   // the line the work logs, once
        unsigned int varFlags = 0;
    } rows[] = {
        {CMD_StartingJob, Step::PENDING, Step::STARTING, nullptr},
        {CMD_StartingJob, Step::RESUME_PENDING, Step::STARTING, nullptr},
        {CMD_StartingJob, Step::STARTING, Step::STARTING, "not found in pending or resume pending state by JobStarting"},
        {CMD_StartingJob, Step::RUNNING, Step::RUNNING, "not found in pending or resume pending state by JobStarting"},
        {CMD_StartingJob, Step::IDLE, Step::IDLE, "not found in pending or resume pending state by JobStarting"},
        {CMD_PreemptedJob, Step::PREEMPT_PENDING, Step::PREEMPTED, "state changed to preempted"},
        {CMD_PreemptedJob, Step::RUNNING, Step::RUNNING, "not found in preempt pending state by JobPreempted command."},
        {CMD_PreemptedJob, Step::PREEMPT_PENDING, Step::PREEMPT_PENDING,
         "cannot be preempted since it is data stage step.", StepVars::DSTG_INBOUND},
        {CMD_PreemptedJob, Step::PREEMPT_PENDING, Step::PREEMPT_PENDING,
         "cannot be preempted since it is data stage step.", StepVars::DSTG_OUTBOUND},
        {CMD_ResumedJob, Step::RESUME_PENDING, Step::RUNNING, nullptr},
        {CMD_ResumedJob, Step::RUNNING, Step::RUNNING, "not found in resume pending state by JobResumed command."},
    };
    cm& d = daemon_object();
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(n);
        std::string jid = "jq.host." + std::to_string(++n);
        make_job(jid.c_str(), "ann", 1, r.from);
        cmStep* s = step(jid + ".0");
        s->stepVars()->flags |= r.varFlags;
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        s->get_ref("test");
        queues_lock("test");
        d.processPendingStatusUpdate(s, static_cast<AllCommands>(r.code));
        queues_unlock("test");
        EXPECT_EQ(s->state(), r.to);
        if (r.line != nullptr) {
            EXPECT_EQ(logged(r.line), 1);
        }
        EXPECT_TRUE(orders().empty());
    }
}

// Under the backfill scheduler a resumed step's limits run on from where
// they stood: both end times move on by the time it spent preempted, and
// the step is filed again in the wall-clock queues by them. Another
// scheduler keeps the end times as they were.
TEST_F(UserRequests, AResumedStepsEndTimesMoveOnByItsPreemptionUnderBackfill)
{
    cm& d = daemon_object();
    Hard backfill;
    API_scheduler api;
    Scheduler* saved = d.scheduler;
    // The queues are driven by the test only: no limit may fire.
    d.wallClockHardQueue.update_interval(0);
    d.wallClockSoftQueue.update_interval(0);
    struct Row {
        Scheduler* scheduler;
        int moved;   // seconds the end times move on
        int filed;   // in the hard wall-clock queue afterwards
    } rows[] = {{&backfill, 100, 1}, {&api, 0, 0}};
    int n = 60;
    for (const Row& r : rows) {
        const std::string jid = "jq.host." + std::to_string(++n);
        SCOPED_TRACE(jid);
        make_job(jid.c_str(), "ann", 1, Step::RESUME_PENDING);
        cmStep* s = step(jid + ".0");
        s->stepVars()->wallClockLimit.make().hard = 3600;
        s->stepVars()->wallClockLimit.make().soft = 1800;
        const int end = static_cast<int>(clock_now()) + 3000;
        const int soft = static_cast<int>(clock_now()) + 1200;
        s->expected_end_time = end;
        s->soft_limit_end_time = soft;
        s->preemptStart = static_cast<int>(clock_now()) - 100;
        d.scheduler = r.scheduler;
        s->get_ref("test");
        queues_lock("test");
        d.processPendingStatusUpdate(s, CMD_ResumedJob);
        queues_unlock("test");
        d.scheduler = saved;
        EXPECT_EQ(s->state(), Step::RUNNING);
        EXPECT_EQ(s->expected_end_time, end + r.moved);
        EXPECT_EQ(s->soft_limit_end_time, soft + r.moved);
        EXPECT_EQ(d.wallClockHardQueue.dequeue(s), r.filed);
        EXPECT_EQ(d.wallClockSoftQueue.dequeue(s), r.filed);
    }
}

// A notice's step identifier (and dispatch time 0) sent to handler T over
// a socket pair by a peer of that protocol version, or nothing when id is
// null; the answer read back, -1 for none.
template <class T>
int receive_notice(const char* id, Machine* from = nullptr, int peerVersion = KW_PROTOCOL_VERSION)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (id != nullptr) {
        KwStream request(new FileDesc(dup(fds[0])), XDR_ENCODE);
        string sid(id);
        int dispatched = 0;
        EXPECT_TRUE(request.route(sid));
        EXPECT_TRUE(request.route(dispatched));
        EXPECT_TRUE(request.endofrecord(TRUE));
    } else {
        shutdown(fds[0], SHUT_WR);
    }
    {
        KwStream s(new FileDesc(fds[1]), XDR_DECODE);
        s.setPeerVersion(peerVersion);
        T* t = new T(s, from);
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
    }
    return answer_on(fds[0]).value_or(-1);
}

// What each preemption notice logs of its receipt: the entry, the trace
// of the identifier, the receipt and the step not found; an unreadable
// identifier gets its two lines and no answer.
TEST_F(UserRequests, TheNoticesTellTheirReceiptByName)
{
    struct Row {
        const char* name;
        const char* trace;
        int (*run)(const char*, Machine*, int);
    } rows[] = {
        {"JobPreempted", "PreemptedJob", receive_notice<JobPreemptedInboundTransaction>},
        {"JobResumed", "ResumedJob", receive_notice<JobResumedInboundTransaction>},
        {"JobStarting", "RemoteStartingJob", receive_notice<JobStartingInboundTransaction>},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = r.name;
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG | D_XDR, D_PERF_HI));
        EXPECT_EQ(r.run("jq.host.77.0", nullptr, KW_PROTOCOL_VERSION), 1);
        EXPECT_EQ(logged("Got " + name + " command\n"), 1);
        EXPECT_EQ(logged(std::string("@@@ ") + r.trace + " stepid jq.host.77.0\n"), 1);
        EXPECT_EQ(logged("Got " + name + " command for jq.host.77.0 errorCode 1 \n"), 1);
        EXPECT_EQ(logged("Step jq.host.77.0 not found by " + name + " command.\n"), 1);

        log->clear();
        EXPECT_EQ(r.run(nullptr, nullptr, KW_PROTOCOL_VERSION), -1);
        EXPECT_EQ(logged("Got " + name + " command for \n"), 1);
        EXPECT_EQ(logged("Cannot receive stepid for " + name + " command\n"), 1);
        EXPECT_EQ(logged("@@@ "), 0);
    }
}

// A notice for a step in a state it does not take is answered, queued and
// its reported state written like any other; the queued work refuses it,
// once, with its line, and leaves the step as it was.
TEST_F(UserRequests, ANoticeInTheWrongStateIsRefusedByItsWorkOnly)
{
    struct Row {
        const char* line;
        int (*run)(const char*, Machine*, int);
        int reported;
    } rows[] = {
        {"not found in preempt pending state by JobPreempted command.",
         receive_notice<JobPreemptedInboundTransaction>, Step::PREEMPTED},
        {"not found in resume pending state by JobResumed command.", receive_notice<JobResumedInboundTransaction>,
         Step::RUNNING},
        {"not found in pending or resume pending state by JobStarting command.",
         receive_notice<JobStartingInboundTransaction>, Step::STARTING},
    };
    cm& d = daemon_object();
    int n = 80;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        const std::string jid = "jq.host." + std::to_string(++n);
        make_job(jid.c_str(), "ann", 1, Step::IDLE);
        cmStep* s = step(jid + ".0");
        s->reportedState(Step::IDLE);
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        EXPECT_EQ(r.run((jid + ".0").c_str(), machine("jq.host"), KW_PROTOCOL_VERSION), 1);
        // Queued and applied once the handler is done (no negotiator
        // interval here).
        d.processPendingWork();
        EXPECT_EQ(s->reportedState(), r.reported);
        EXPECT_EQ(logged("KW: Step " + jid + ".0: " + Step::stateName(r.reported) + " from Schedd"), 1);
        EXPECT_EQ(logged("Step " + jid + ".0 " + r.line), 1);
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_TRUE(orders().empty());
    }
}

// A notice of an earlier dispatch (its dispatch time differs from the
// step's) is answered and changes nothing, from a peer of protocol 6 on;
// an older peer sends no dispatch time to compare. The removal is never
// stale.
TEST_F(UserRequests, ANoticeOfAnEarlierDispatchChangesNothing)
{
    struct Row {
        int version;
        int (*run)(const char*, Machine*, int);
        const char* name;
        int stale;
    } rows[] = {
        {6, receive_notice<JobStartedCommand>, "JobStarted", 1},
        {KW_PROTOCOL_VERSION, receive_notice<JobStartedCommand>, "JobStarted", 1},
        {6, receive_notice<JobRemovedCommand>, "JobRemoved", 0},
    };
    cm& d = daemon_object();
    int n = 90;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " from version " + std::to_string(r.version));
        const std::string jid = "jq.host." + std::to_string(++n);
        make_job(jid.c_str(), "ann", 1, Step::PENDING);
        cmStep* s = step(jid + ".0");
        s->dispatchTime = 1000;
        s->reportedState(Step::PENDING);
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        EXPECT_EQ(r.run((jid + ".0").c_str(), machine("jq.host"), r.version), 1);
        d.processPendingWork();
        EXPECT_EQ(logged("Step " + jid + ".0 dispatch time, "), r.stale);
        EXPECT_EQ(logged(", differs from dispatch time in command, UNKNOWN.\n"), r.stale);
        EXPECT_EQ(s->reportedState() == Step::PENDING, r.stale == 1);
    }
}

// The preempt and resume orders name themselves in their two failure
// lines: a connection that failed before the order began, and a peer that
// takes the order but never answers.
TEST_F(UserRequests, ThePreemptAndResumeOrdersTellTheirFailuresByName)
{
    make_job("jq.host.1", "ann", 1, Step::RUNNING);
    cmStep* s = step("jq.host.1.0");
    struct Row {
        const char* name;
        OutboundTransAction* order;
    } rows[] = {
        {"Preempt", new PreemptJobOutboundTransaction(s, string("jq.host.9.0"))},
        {"Resume", new ResumeJobOutboundTransaction(s)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = r.name;
        r.order->get_ref(nullptr);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        shutdown(fds[0], SHUT_WR);
        {
            KwStream out(new FileDesc(fds[1]), XDR_ENCODE);
            r.order->stream = &out;
            log->clear();
            r.order->status = 0;
            r.order->do_command();
            EXPECT_EQ(logged("Cannot send " + name + " command data to schedd on \n"), 1);
            EXPECT_EQ(logged("Error receiving"), 0);

            log->clear();
            r.order->status = 1;
            r.order->do_command();
            EXPECT_FALSE(r.order->status);
            EXPECT_EQ(logged("Error receiving " + name + " command ack from \n"), 1);
            EXPECT_EQ(logged("Cannot send"), 0);
            r.order->stream = nullptr;
        }
        close(fds[0]);
        r.order->rel_ref(nullptr);
    }
}

}  // namespace
