// The per-step gate between the work that makes a step here (a start from
// the tree, a rebuild) and the lookups of the orders about it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/startd.h"
#include "file_text.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "protocol/startd_job_cmd.h"
#include "steps/step_gate.h"

namespace {

using Held = StepGate::Held;

bool finishes(std::future<void>& f, int ms) { return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }

// What a second holder meets while a first holds the gate: it goes at once
// when the two are work on one step or concern two steps, and waits for the
// first's end otherwise.
TEST(StepGate, WorkOnAStepKeepsOnlyThatStepsLookupsWaiting)
{
    struct Case {
        Held::Kind first;
        const char* firstStep;
        Held::Kind second;
        const char* secondStep;
        bool waits;
    } cases[] = {
        {Held::WORK, "h.1.0", Held::WORK, "h.1.0", false},
        {Held::WORK, "h.1.0", Held::LOOKUP, "h.2.0", false},
        {Held::LOOKUP, "h.1.0", Held::LOOKUP, "h.2.0", false},
        {Held::LOOKUP, "h.1.0", Held::WORK, "h.2.0", false},
        {Held::WORK, "h.1.0", Held::LOOKUP, "h.1.0", true},
        {Held::LOOKUP, "h.1.0", Held::WORK, "h.1.0", true},
        {Held::LOOKUP, "h.1.0", Held::LOOKUP, "h.1.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.firstStep) + (c.first == Held::WORK ? " work, " : " lookup, ") + c.secondStep +
                     (c.second == Held::WORK ? " work" : " lookup"));
        // Declared before the first hold, so that a failed case lets it go
        // before the second's end is waited for.
        StepGate gate;
        std::future<void> second;
        Held first(gate, c.firstStep, c.first);
        second = std::async(std::launch::async, [&] { Held h(gate, c.secondStep, c.second); });
        if (!c.waits) {
            EXPECT_TRUE(finishes(second, 10000));
            continue;
        }
        EXPECT_FALSE(finishes(second, 200));
        first.release();
        EXPECT_TRUE(finishes(second, 10000));
        EXPECT_EQ(0, gate.holders(c.firstStep));
    }
}

// A lookup that waits for a start gives the thread control up: another
// holder runs meanwhile.
TEST(StepGate, AWaitingLookupGivesTheThreadControlUp)
{
    StepGate gate;
    std::future<void> lookup, other;   // waited for once the start below has ended
    Held start(gate, "h.3.0", Held::WORK);
    std::promise<void> holding;
    lookup = std::async(std::launch::async, [&] {
        Thread::gainControl();
        holding.set_value();
        Held h(gate, "h.3.0", Held::LOOKUP);
        Thread::loseControl();
    });
    holding.get_future().wait();
    EXPECT_FALSE(finishes(lookup, 200));
    other = std::async(std::launch::async, [] {
        Thread::gainControl();
        Thread::loseControl();
    });
    EXPECT_TRUE(finishes(other, 10000));
    start.release();
    EXPECT_TRUE(finishes(lookup, 10000));
}

// An order about one step is delivered while another step's start holds
// its gate (through its synced writes and its starter's hand-off); an order
// about the step being started waits for its start to end.
TEST(StepGate, AJobCommandIsDeliveredWhileAnotherStepIsBeingStarted)
{
    Startd d;
    Startd::theStartd = &d;
    auto deliver = [](const char* stepId) {
        StartdJobCmd* cmd = static_cast<StartdJobCmd*>(StartdJobCmd::allocStartdJobCmd());
        cmd->get_ref("test");
        cmd->command = CMD_Ping;   // looks the step up, changes nothing
        cmd->stepId = string(stepId);
        cmd->dispatchTime = 1000;
        HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
        int rc = 0;
        cmd->deliver(nullptr, rc, hc);
        cmd->rel_ref("test");
        EXPECT_EQ(HierarchicalData::DELIVERED, rc);
    };
    std::future<void> other, same;   // waited for once the start below has ended
    Held start(d.HIC, "node1.7.0", Held::WORK);
    other = std::async(std::launch::async, [&] { deliver("node1.8.0"); });
    EXPECT_TRUE(finishes(other, 10000));
    same = std::async(std::launch::async, [&] { deliver("node1.7.0"); });
    EXPECT_FALSE(finishes(same, 200));
    start.release();
    EXPECT_TRUE(finishes(same, 10000));
    Startd::theStartd = nullptr;
}

// A rebuild from "terminated" holds the gate of the step its file names
// before it reads the file: a lookup of that step under way keeps it
// waiting, so that an order never misses the step of a rebuild that has
// begun. The file here is named for no step of the id form, and the
// rebuild removes it once it has read it: the file still there shows the
// rebuild has not read it yet.
TEST(StepGate, ARebuildWaitsForALookupOfTheStepItsFileNamesBeforeItReads)
{
    Startd d;
    Startd::theStartd = &d;
    const std::string dir = make_temp_dir("vorax-gate");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/job_status.unnamed";
    ASSERT_TRUE(write_whole(file, "not a status file"));
    struct stat st;
    std::future<int> rebuild;   // waited for once the lookup below has ended
    Held lookup(d.HIC, "unnamed", Held::LOOKUP);
    rebuild = std::async(std::launch::async, [&] { return d.reconstruct_terminated_step(file.c_str()); });
    EXPECT_NE(rebuild.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
    EXPECT_EQ(0, lstat(file.c_str(), &st));
    lookup.release();
    ASSERT_EQ(rebuild.wait_for(std::chrono::milliseconds(10000)), std::future_status::ready);
    EXPECT_EQ(0, rebuild.get());
    EXPECT_NE(0, lstat(file.c_str(), &st));
    EXPECT_EQ(0, d.HIC.holders("unnamed"));
    rmdir(dir.c_str());
    Startd::theStartd = nullptr;
}

}  // namespace
