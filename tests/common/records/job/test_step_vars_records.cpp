// Step variables and limits: round trips and the defaults of a new
// record.
#include <gtest/gtest.h>

#include <vector>

#include "job_records_fixture.h"

namespace {

// Step variables, limits, the environment reference and the user's step
// data travel whole.
TEST(StepVarsRecords, RoundTripsThroughMemoryStreams) {
    std::vector<RoundTripRow> table = {
        {"StepVars", [] { return (Context*)new StepVars(); }, nullptr},
        {"KwLimit", [] { auto* l = new KwLimit(KwLimit::CKPT_TIME); l->hard = 5; return (Context*)l; }, nullptr},
        {"ProcessLimit", [] { auto* l = new ProcessLimit(KwLimit::STACK); l->value2 = 9; return (Context*)l; }, nullptr},
        {"EnvRef", [] { auto* e = new EnvRef(); e->index = 2; return (Context*)e; }, nullptr},
        {"UserSpecifiedStepData", [] { auto* u = new UserSpecifiedStepData(); u->value = 3; return (Context*)u; }, nullptr},
    };
    checkRoundTrips(table, 0x24000003u);
}

TEST(StepVarsRecords, StepVarsDefaults) {
    StepVars v;
    EXPECT_EQ(StepVars::CHECKPOINT_NO, v.checkpoint);
    EXPECT_EQ(StepVars::NOTIFY_NEVER, v.notification);
    EXPECT_EQ(50, v.userPriority);
    EXPECT_EQ(2, v.smtRequired);
    EXPECT_EQ(0x10u, v.flags);
    EXPECT_STREQ("UNSPECIFIED", StepVars::blockingName(v.blocking));
    EXPECT_STREQ("MACHPRIO", StepVars::machineOrderName(v.machine_order));
    EXPECT_STREQ("NOT_SET", StepVars::ckptExecDirSrcName(v.ckptExecDirSrc));
    EXPECT_EQ(nullptr, v.envRef.environment);
    EXPECT_EQ(-1, v.envRef.index);
    KwLimit* all[] = {&v.coreLimit, &v.cpuLimit, &v.dataLimit, &v.asLimit, &v.nprocLimit, &v.memlockLimit,
                      &v.locksLimit, &v.nofileLimit, &v.fileLimit, &v.rssLimit, &v.stackLimit, &v.ckptTimeLimit,
                      &v.stepCpuLimit, &v.wallClockLimit, &v.initialWallClockLimit, &v.coreLimit2, &v.cpuLimit2,
                      &v.dataLimit2, &v.fileLimit2, &v.rssLimit2, &v.stackLimit2, &v.wallClockLimit2};
    int resources[] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3, 19, 17, 18, 18, 4, 0, 2, 1, 5, 3, 18};
    for (int i = 0; i < 22; i++) {
        EXPECT_EQ(resources[i], all[i]->resourceCode) << i;
        EXPECT_EQ(-1, all[i]->hard) << i;
        EXPECT_EQ(-1, all[i]->soft) << i;
    }
}

}  // namespace
