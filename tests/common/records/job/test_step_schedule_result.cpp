// The scheduler's results for the step it decides: gathered on the current
// record, taken over by that step alone, and carried to the job query but
// not into the job queue file.
#include <gtest/gtest.h>

#include "job_records_fixture.h"
#include "records/job/step.h"
#include "records/job/step_schedule_result.h"

namespace {

// The current result and the phase are static members, shared by all steps, so the calls must come
// in order: set up for a step, store, then transfer. The test relies on nothing being current when
// it begins, and each transfer leaves that state behind again.
TEST(StepScheduleResult, TheDecidedStepTakesTheStepWideResult)
{
    Step a, b;
    a.setId(string("h.1.0"));
    b.setId(string("h.2.0"));

    // Nothing current: the stores do nothing.
    StepScheduleResult::storeGlobalScheduleResult(714, "ignored %d", 1);
    StepScheduleResult::setupMachineScheduleResult("m0");
    EXPECT_EQ(StepScheduleResult::_current_schedule_result, nullptr);

    StepScheduleResult::setupScheduleResult(&a);
    // A phase other than 0 makes the reset visible that the transfer is checked for below.
    StepScheduleResult::_current_schedule_phase = 1;
    StepScheduleResult::setupMachineScheduleResult("m1");
    // The count goes to the machine most recently set up, so each store must follow its own
    // machine's set-up: 0 lands on m1 and 2 on m2.
    StepScheduleResult::storeMachineTasksMet(0);
    StepScheduleResult::setupMachineScheduleResult("m2");
    StepScheduleResult::storeMachineTasksMet(2);
    StepScheduleResult::storeGlobalScheduleResult(StepScheduleResult::NOT_ENOUGH_RESOURCES,
                                                  "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "machines", "h.1.0", 1, 3);
    // This pointer is good only until the next transfer, which ends the record it points to.
    StepScheduleResult* r = StepScheduleResult::_current_schedule_result;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->machines.size(), 2u);
    EXPECT_EQ(r->machines[0].machine, "m1");
    EXPECT_EQ(r->machines[0].tasksMet, 0);
    EXPECT_EQ(r->machines[1].tasksMet, 2);

    // Another step does not take a's result; the record ends either way.
    b.scheduleResultCode = 9;
    // The leftover 9 is cleared to 0, so a step never keeps an outdated code even when the result
    // belongs to another.
    StepScheduleResult::transferScheduleResult(&b);
    EXPECT_EQ(b.scheduleResultCode, 0);
    EXPECT_STREQ(b.scheduleResultText.chars(), "");
    EXPECT_EQ(StepScheduleResult::_current_schedule_result, nullptr);
    EXPECT_EQ(StepScheduleResult::_current_schedule_phase, 0);

    // The transfer to b used up the earlier record, so the result for a has to be set up and
    // stored afresh.
    StepScheduleResult::setupScheduleResult(&a);
    StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "machines", "h.1.0", 1, 3);
    StepScheduleResult::transferScheduleResult(&a);
    EXPECT_EQ(a.scheduleResultCode, 714);
    EXPECT_STREQ(a.scheduleResultText.chars(), "Not enough machines to start step h.1.0, available = 1, needed = 3\n");

    // A later decision without a result clears it.
    StepScheduleResult::setupScheduleResult(&a);
    // Nothing was stored since the set-up, so the 714 from the previous decision gives way to 0.
    StepScheduleResult::transferScheduleResult(&a);
    EXPECT_EQ(a.scheduleResultCode, 0);
}

TEST(StepScheduleResult, TravelsToTheJobQueryNotToTheJobQueueFile)
{
    struct Case {
        unsigned int word;
        long long code;
    } cases[] = {{0x3100001f, 714}, {0x26000000, 0}};
    // The word decides whether the result is sent. Both sides use the same one, so under the
    // second word the decoder expects no result and the new step keeps code 0 and an empty text.
    for (const Case& c : cases) {
        Step* s = new Step();
        s->get_ref(nullptr);
        s->setId(string("h.3.0"));
        s->scheduleResultCode = 714;
        s->scheduleResultText = "Not enough machines";
        Buffer b;
        encodeRecord(s, c.word, b);
        Step* d = dynamic_cast<Step*>(decodeRecord(b, c.word));
        ASSERT_NE(d, nullptr) << std::hex << c.word;
        EXPECT_EQ(d->scheduleResultCode, c.code) << std::hex << c.word;
        EXPECT_STREQ(d->scheduleResultText.chars(), c.code ? "Not enough machines" : "") << std::hex << c.word;
        release(d);
        s->rel_ref(nullptr);
    }
}

}  // namespace
