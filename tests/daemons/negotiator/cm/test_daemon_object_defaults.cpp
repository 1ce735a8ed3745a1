// The negotiator's daemon object as it is made: its defaults, empty
// indexes and queues, and the factories of the negotiator's records. A
// program of its own, since every other test of the daemon object changes
// the process's one object.
#include <gtest/gtest.h>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"

namespace {

TEST(CmDaemonObject, StartsEmptyWithItsDefaults)
{
    TempLogFile log("vorax-cm-log", D_ALWAYS | D_ACCOUNT | D_NEGOTIATE, 0);
    // The program's one daemon object, as in the negotiator.
    static cm* const made = new cm();
    cm& d = *made;
    EXPECT_EQ(cm::thecm, &d);
    EXPECT_EQ(d.maxTopDogs, 1);
    EXPECT_EQ(d.max_steps_running_per_machine, 2147483647);
    EXPECT_EQ(d.jobKeys.lastKey(), -1);
    EXPECT_EQ(d.scheduler, nullptr);
    EXPECT_EQ(d.pendingStatusUpdates(), 0);
    EXPECT_EQ(d.global_steppath.count(), 0);
    for (int n : {d.serverpath.count(), d.jobpath.count(), d.userpreemptedpath.count(),
                  d.systempreemptedpath.count(), d.unaccounted_recovery_steps_list.count(), d.globalwaitpath.count(),
                  d.fastpath.count(), d.orphanpath.count(), d.new_jobs_list.size(), d.immediate_steps_list.size()})
        EXPECT_EQ(n, 0);
    for (TimeDelayQueue* q : {static_cast<TimeDelayQueue*>(&d.inactiveQueue), static_cast<TimeDelayQueue*>(&d.rejectQueue),
                              static_cast<TimeDelayQueue*>(&d.wallClockHardQueue),
                              static_cast<TimeDelayQueue*>(&d.wallClockSoftQueue),
                              static_cast<TimeDelayQueue*>(&d.assignedQueue), static_cast<TimeDelayQueue*>(&d.deferredQueue),
                              static_cast<TimeDelayQueue*>(&d.reservationSetupQueue),
                              static_cast<TimeDelayQueue*>(&d.reservationStartQueue),
                              static_cast<TimeDelayQueue*>(&d.reservationEndQueue),
                              static_cast<TimeDelayQueue*>(&d.reservationRemoveQueue)})
        EXPECT_EQ(q->first_entry(), nullptr);
    EXPECT_EQ(d.queue_dirty_flags, 0);
    EXPECT_TRUE(d.dispatcherFlags[0]);
    EXPECT_FALSE(d.dispatcherFlags[1]);
    EXPECT_FALSE(d.reconfigPending);
    EXPECT_EQ(d.transactionOrigin(), 3);
    EXPECT_EQ(d.default_timer_interval(), 60);
    EXPECT_STREQ(d.myDebugName(), "cm_debug");
    d.incMachineIndex(nullptr);   // no scheduler yet: nothing happens

    // The factories make the negotiator's own records.
    Step* s = Step::createNew();
    EXPECT_NE(dynamic_cast<cmStep*>(s), nullptr);
    delete s;
}

}  // namespace
