// Status names and short codes of every state code, with the hold family
// and the preemption texts, and the flags they set.
#include <gtest/gtest.h>

#include "listing/kwq_step.h"
#include "listing/step_status.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

#include <cstdlib>
#include <string>

namespace {

// Checks how a step's numeric state, its hold and checkpoint flags and its preemption text become
// a long status name, a short code and the running and idle indicators, and which negotiator
// reason is given for a waiting step. The table rows go through GetStepStatus twice, once per text
// mode. The reason cases build real Step objects, set their class, group, state and flag word, and
// read back heap text that the caller must free.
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
    // Hold flags rename states 0, 15 and 17 but leave 19 as "Not Queued" and -1 as "Unknown".
    // State 17 keeps its hold name with an idle indicator of 0, while a held state 0 still reports
    // 1.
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
        // Each expected indicator is 0 or 1, so starting from -1 exposes a path that returns a
        // name without writing them.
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
    // Uncut, the text would have 28 characters of prefix, 100 of reason and a closing parenthesis,
    // 129 in all; 63 leaves room for 35 of the reason.
    EXPECT_EQ(got.size(), 63u);
    EXPECT_EQ(got.rfind("Preempted (system-initiated-", 0), 0u);
}

// The first reason of the table for the step's state; "\n" outside the
// idle and not-queued states or without a reason.
TEST(StepStatus, NegotiatorMessage)
{
    struct Case {
        int state;
        unsigned int flags;
        std::string text;
    };
    // When two bits are set one reason wins: 0x4000000 with 0x8000000 reports the class, and
    // 0x8000000 alone reports the user, blank here because no owner is set.
    const Case cases[] = {
        {Step::IDLE, 0x4000000 | 0x8000000, "Class = small has reached the maximum number jobs allowed running.\n"},
        {Step::IDLE, 0x8000000, "User =  has reached the maximum number jobs allowed running.\n"},
        {Step::IDLE, 0, "\n"},
        {Step::NOT_QUEUED, 0x40 | 0x20000000, "Group = grp has reached the maximum number of job steps allowed in the queue.\n"},
        {Step::NOT_QUEUED, 0x2000000 | 0x20,
         "The Vorax_schedd daemon of the machine that schedules this job step is down.\n"},
        {Step::RUNNING, 0x4000000, "\n"},
    };
    for (const Case& c : cases) {
        Step* s = new Step();
        s->get_ref(nullptr);
        StepVars* v = new StepVars();
        v->jobClass = "small";
        v->group = "grp";
        s->stepVars(v);
        s->changeState(c.state);
        s->stepFlags = c.flags;
        char* t = GetNegotiatorMessage(s);
        EXPECT_EQ(t, c.text) << c.state << " " << std::hex << c.flags;
        // Freed after the comparison, which still reads it; the lone "\n" is heap text too.
        std::free(t);
        s->rel_ref(nullptr);
    }
    char* t = GetNegotiatorMessage(nullptr);
    EXPECT_STREQ(t, "\n");
    std::free(t);
}

}  // namespace
