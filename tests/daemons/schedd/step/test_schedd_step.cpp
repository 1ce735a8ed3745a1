// The filing of a step record on its machines: by the kind of each status
// code, on the daemon's one record of each host, with one step reference
// per entry.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/kv_daemon.h"
#include "log_capture.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_machine.h"
#include "step/schedd_step.h"

namespace {

// A step on two hosts of the registry (the daemon's machine records) and its
// record, with the test's own reference on the record.
class Filing : public ::testing::Test {
protected:
    void SetUp() override
    {
        Machine::_allocFcn = &KvDaemon::allocateMachine;
        step = static_cast<KvStep*>(KvStep::createKvStep());
        step->get_ref("test");
        step->setId(string((std::string("filing.") + std::to_string(++made) + ".0").c_str()));
        for (int i = 0; i < 2; i++) {
            std::string name = "filing-" + std::to_string(made) + "-m" + std::to_string(i);
            Machine* m = Machine::get_machine(name.c_str());
            machines.push_back(dynamic_cast<ScheddMachine*>(m));
            ASSERT_NE(machines.back(), nullptr) << name << " is not the daemon's machine record";
            step->addMachine(*machines.back());
            m->rel_ref("test");
        }
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
    }
    void TearDown() override
    {
        if (ss) {
            ss->leaveMachines();
            EXPECT_EQ(ss->display_ref(), 1) << "an entry kept a reference";
            ss->rel_stepRef("test");
        }
        step->rel_ref("test");
    }
    Status* status(int i) { return ss->machineStatus(i); }
    int filed(int i) { return machines[i]->queuedCount(ss); }

    static int made;
    KvStep* step = nullptr;
    std::vector<ScheddMachine*> machines;
    ScheddStep* ss = nullptr;
};
int Filing::made = 0;

// Every code from a machine where the step is filed once at 2: a queued
// code files it a second time (two entries, two references), a recorded one
// changes the status only, an ignored one changes nothing and the old state
// comes back.
TEST_F(Filing, EachCodeIsQueuedRecordedOrIgnored)
{
    const std::set<int> queued = {1, 2, 4, 6, 7, 8, 10, 14, 18, 19, 20};
    const std::set<int> recorded = {0, 11, 13};
    std::vector<int> codes;
    for (int c = 0; c <= 22; c++) codes.push_back(c);
    codes.push_back(25);
    for (int code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        ss->leaveMachines();
        ss->requeueStep(0, Status::STARTING);
        ASSERT_EQ(filed(0), 1);
        int refs = ss->display_ref();
        int got = ss->enqueueStep(0, code);
        if (queued.count(code)) {
            EXPECT_EQ(got, code);
            EXPECT_EQ(filed(0), 2);
            EXPECT_EQ(ss->display_ref(), refs + 1);
        } else if (recorded.count(code)) {
            EXPECT_EQ(got, code);
            EXPECT_EQ(filed(0), 1);
            EXPECT_EQ(ss->display_ref(), refs);
        } else {
            EXPECT_EQ(got, Status::STARTING);
            EXPECT_EQ(status(0)->state(), Status::STARTING);
            EXPECT_EQ(filed(0), 1);
        }
        EXPECT_EQ(filed(1), 0) << "the other machine was touched";
    }
}

// A requeue takes one entry off (status 0), then files by the new code: a
// step filed twice keeps two entries on a queued code and loses one on a
// recorded or ignored one; the step leaves the machine only when its last
// entry goes.
TEST_F(Filing, RequeueMovesOneEntry)
{
    struct Row {
        int code;
        int state;    // the status afterwards
        int entries;  // the step's entries on machine 0 afterwards
    };
    const Row rows[] = {
        {Status::RUNNING, Status::RUNNING, 2},      // queued: one out, one in
        {Status::PREEMPTED, Status::PREEMPTED, 2},  // queued
        {Status::COMPLETED, Status::COMPLETED, 1},  // recorded: one out
        {Status::VACATED, Status::NONE, 0},         // ignored: cleared, the last one out
        {Status::VACATED, Status::NONE, 0},         // not filed: nothing to take off
        {Status::PENDING, Status::PENDING, 1},
    };
    ss->enqueueStep(0, Status::STARTING);
    ss->enqueueStep(0, Status::STARTING);
    ASSERT_EQ(filed(0), 2);
    for (const Row& r : rows) {
        SCOPED_TRACE("requeue to " + std::to_string(r.code));
        ss->requeueStep(0, r.code);
        EXPECT_EQ(status(0)->state(), r.state);
        EXPECT_EQ(filed(0), r.entries);
        EXPECT_EQ(ss->display_ref(), 1 + r.entries);
    }
}

// The filing is kept on the registry's record of the host, whatever record
// the step's machine list holds: a purge of the host looks there.
TEST_F(Filing, TheFilingIsOnTheHostsOneRecord)
{
    Machine* found = Machine::find_machine(machines[1]->name.chars());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ss->filingMachine(1), found);
    found->rel_ref("test");
    ss->requeueStep(1, Status::RUNNING);
    std::vector<ScheddStep*> seen;
    machines[1]->scanQueuedSteps([&seen](ScheddStep* x) { seen.push_back(x); });
    EXPECT_EQ(seen, std::vector<ScheddStep*>{ss});
}

// A record new in the step tree is filed by the statuses its step already
// has; leaving takes every entry off every machine and leaves the statuses.
TEST_F(Filing, ANewRecordIsFiledByItsStatusesAndLeavesWholly)
{
    status(0)->state(Status::RUNNING);
    status(1)->state(Status::COMPLETED);
    ss->fileOnMachines();
    EXPECT_EQ(filed(0), 1);
    EXPECT_EQ(filed(1), 0);
    ss->enqueueStep(0, Status::RUNNING);
    ss->leaveMachines();
    EXPECT_EQ(filed(0), 0);
    EXPECT_EQ(ss->display_ref(), 1);
    EXPECT_EQ(status(0)->state(), Status::RUNNING);
    EXPECT_EQ(status(1)->state(), Status::COMPLETED);
}

// An index without a machine: logged, 17, nothing filed; a step taken off
// a machine it is not filed on changes nothing but the status.
TEST_F(Filing, AnIndexWithoutAMachineIsRefused)
{
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(ss->enqueueStep(2, Status::RUNNING), 17);
    ss->dequeueStep(-1);
    std::string id = ss->id().chars();
    EXPECT_EQ(log.count("enqueueStep: Unable to find machine object, index(2) for non-idle step " + id + "."), 1);
    EXPECT_EQ(log.count("dequeueStep: Unable to find machine object, index(-1) for step " + id + "."), 1);
    status(0)->state(Status::RUNNING);
    ss->dequeueStep(0);
    EXPECT_EQ(status(0)->state(), Status::NONE);
    EXPECT_EQ(filed(0) + filed(1), 0);
    EXPECT_EQ(ss->display_ref(), 1);
}

// The last reference, held by a machine entry, deletes the record when the
// entry goes, with the record's last line.
TEST_F(Filing, TheLastEntryLetsTheRecordGo)
{
    ss->enqueueStep(0, Status::RUNNING);
    std::string id = ss->id().chars();
    ss->rel_stepRef("test");
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(machines[0]->dequeueStep(ss), 1);
    EXPECT_EQ(log.count("virtual void ScheddMachine::dequeueStep(ScheddStep*): Step " + id +
                        " stepRef count decremented to 0. ScheddStep deleted."),
              1);
    ss = nullptr;
    EXPECT_EQ(machines[0]->queuedCount(), 0);
}

}  // namespace

// The step's totals are recomputed once every machine of the step has
// brought its usage, whether the reports come alone or from the root of a
// tree: the count of reports starts again after each recomputation.
TEST_F(Filing, TheTotalsWaitForTheUsageOfEveryMachine)
{
    Status* received = new Status();
    received->get_ref("test");
    received->dispatchUsage(DispatchUsage::make());
    struct {
        int machine, updatesAfter;
    } reports[] = {{0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}};
    for (auto& r : reports) {
        KvDaemon::storeUsage(ss, machines[r.machine], status(r.machine), received);
        EXPECT_EQ(ss->usageUpdates, r.updatesAfter) << "machine " << r.machine;
    }
    // A status without usage brings none and is not counted.
    Status* empty = new Status();
    empty->get_ref("test");
    KvDaemon::storeUsage(ss, machines[1], status(1), empty);
    EXPECT_EQ(ss->usageUpdates, 1);
    EXPECT_NE(status(0)->dispatchUsage(), nullptr);
    empty->rel_ref("test");
    received->rel_ref("test");
}

// References and machine flag words taken and given from several threads
// at once, on steps that may share a flags lock, all land: the count ends
// where it began, and each step's words hold exactly its own threads' bits.
TEST_F(Filing, ReferencesAndMachineFlagsFromManyThreadsAllLand)
{
    ScheddStep* other = new ScheddStep(step);
    other->get_stepRef("test");
    EXPECT_EQ(other->machineFlags(0), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        ScheddStep* mine = t % 2 ? other : ss;
        threads.emplace_back([mine, t] {
            for (int k = 0; k < 2000; k++) {
                mine->get_stepRef("thread");
                mine->setMachineFlag(t / 2, 1u << (k % 8));
                mine->rel_stepRef("thread");
            }
            mine->clearMachineFlag(t / 2, 0x1);
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(ss->display_ref(), 1);
    EXPECT_EQ(other->display_ref(), 1);
    for (int m = 0; m < 4; m++) {
        EXPECT_EQ(ss->machineFlags(m), 0xfeu) << m;
        EXPECT_EQ(other->machineFlags(m), 0xfeu) << m;
    }
    EXPECT_EQ(ss->machineFlags(4), 0u);
    EXPECT_EQ(other->rel_stepRef("test"), 0);
}
