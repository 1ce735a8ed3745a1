// The queued work of the preempted, resumed and starting notices: which
// states each takes, the state it files the step in, and the refusal line
// of a step found in any other state (left as it was).
#include "../usercmd/usercmd_fixture.h"

namespace {

using namespace usercmd_fixture;

TEST_F(UserRequests, EachNoticeTakesItsStatesOnly)
{
    struct Row {
        int code;
        int from;
        int to;   // the state after; from when refused
        const char* refusal;
    } rows[] = {
        {CMD_StartingJob, Step::PENDING, Step::STARTING, nullptr},
        {CMD_StartingJob, Step::RESUME_PENDING, Step::STARTING, nullptr},
        {CMD_StartingJob, Step::STARTING, Step::STARTING, "not found in pending or resume pending state by JobStarting"},
        {CMD_StartingJob, Step::RUNNING, Step::RUNNING, "not found in pending or resume pending state by JobStarting"},
        {CMD_StartingJob, Step::IDLE, Step::IDLE, "not found in pending or resume pending state by JobStarting"},
        {CMD_PreemptedJob, Step::PREEMPT_PENDING, Step::PREEMPTED, nullptr},
        {CMD_PreemptedJob, Step::RUNNING, Step::RUNNING, "not found in preempt pending state by PreemptedJob"},
        {CMD_ResumedJob, Step::RESUME_PENDING, Step::RUNNING, nullptr},
        {CMD_ResumedJob, Step::RUNNING, Step::RUNNING, "not found in resume pending state by ResumedJob"},
    };
    cm& d = daemon_object();
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(n);
        std::string jid = "jq.host." + std::to_string(++n);
        make_job(jid.c_str(), "ann", 1, r.from);
        cmStep* s = step(jid + ".0");
        log.reset();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        s->get_ref("test");
        queues_lock("test");
        d.processPendingStatusUpdate(s, static_cast<AllCommands>(r.code));
        queues_unlock("test");
        EXPECT_EQ(s->state(), r.to);
        if (r.refusal != nullptr) {
            EXPECT_EQ(logged(r.refusal), 1);
        }
        EXPECT_TRUE(orders().empty());
    }
}

}  // namespace
