// Status names and short codes of every state code, with the hold family
// and the preemption texts, and the flags they set.
#include <gtest/gtest.h>

#include "listing/kwq_step.h"
#include "listing/step_status.h"

namespace {

struct Row {
    int state, flags;
    const char* text;
    const char* longName;
    const char* code;
    int running, idle;
};

TEST(StepStatus, EveryCode)
{
    const int U = KWQ_USER_HOLD, S = KWQ_SYSTEM_HOLD, M = KWQ_MOVEJOB_HOLD;
    const Row rows[] = {
        {0, 0, "", "Idle", "I", 0, 1},
        {0, U, "", "User Hold", "H", 0, 1},
        {0, S, "", "System Hold", "S", 0, 1},
        {0, M, "", "System Hold (MoveJob)", "S", 0, 1},
        {0, U | S, "", "User & System Hold", "HS", 0, 1},
        {0, U | M, "", "User & System Hold (Move Job)", "HS", 0, 1},
        {1, 0, "", "Pending", "P", 1, 0},
        {2, 0, "", "Starting", "ST", 1, 0},
        {3, 0, "", "Running", "R", 1, 0},
        {3, KWQ_CHECKPOINTING, "", "Checkpointing", "CK", 1, 0},
        {4, 0, "", "Complete Pending", "CP", 0, 0},
        {5, 0, "", "Reject Pending", "XP", 0, 0},
        {6, 0, "", "Remove Pending", "RP", 0, 0},
        {7, 0, "", "Vacate Pending", "VP", 0, 0},
        {8, 0, "", "Completed", "C", 0, 0},
        {9, 0, "", "Rejected", "X", 0, 0},
        {10, 0, "", "Removed", "RM", 0, 0},
        {11, 0, "", "Vacated", "V", 0, 0},
        {12, 0, "", "Canceled", "CA", 0, 0},
        {13, 0, "", "Not Run", "NR", 0, 0},
        {14, 0, "", "Terminated", "TX", 0, 0},
        {15, 0, "", "Idle", "I", 0, 1},
        {15, S, "", "System Hold", "S", 0, 1},
        {16, 0, "", "Submission Error", "SX", 0, 0},
        {17, 0, "", "User Hold", "H", 0, 0},
        {17, S, "", "System Hold", "S", 0, 0},
        {17, U | M, "", "User & System Hold (Move Job)", "HS", 0, 0},
        {18, 0, "", "Deferred", "D", 0, 0},
        {19, U, "", "Not Queued", "NQ", 0, 0},
        {20, 0, "", "Preempted (user-initiated)", "E", 0, 0},
        {20, 0, "ckpt", "Preempted (system-initiated-ckpt)", "E", 0, 0},
        {21, 0, "", "Preempt Pending (user-initiated)", "EP", 0, 0},
        {21, 0, "x", "Preempt Pending (system-initiated)", "EP", 0, 0},
        {22, 0, "", "Resume Pending", "MP", 0, 0},
        {23, 0, "", "Unknown", "?", 0, 0},
        {-1, U, "", "Unknown", "?", 0, 0},
    };
    for (const Row& r : rows) {
        int running = -1, idle = -1;
        EXPECT_STREQ(GetStepStatus(r.state, r.flags, 1, &running, &idle, string(r.text)), r.longName) << r.state;
        EXPECT_EQ(running, r.running) << r.state;
        EXPECT_EQ(idle, r.idle) << r.state;
        EXPECT_STREQ(GetStepStatus(r.state, r.flags, 2, &running, &idle, string(r.text)), r.code) << r.state;
    }
}

TEST(StepStatus, LongPreemptionTextIsCut)
{
    std::string text(100, 'p');
    std::string got = GetStepStatus(20, 0, 1, nullptr, nullptr, string(text.c_str()));
    EXPECT_EQ(got.size(), 63u);
    EXPECT_EQ(got.rfind("Preempted (system-initiated-", 0), 0u);
}

}  // namespace
