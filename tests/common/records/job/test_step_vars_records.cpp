// Step variables and limits: round trips, the defaults of a new record,
// and which limits a record holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job_records_fixture.h"

namespace {

// The texts step variables seldom have (held only while set).
const struct { const char* name; RareText StepVars::*field; } kRareTexts[] = {
    {"ckptDir", &StepVars::ckptDir},
    {"ckptExecuteDir", &StepVars::ckptExecuteDir},
    {"ckptFile", &StepVars::ckptFile},
    {"comment", &StepVars::comment},
    {"text14", &StepVars::text14},
    {"text15", &StepVars::text15},
    {"text32", &StepVars::text32},
    {"qxPartitionName", &StepVars::qxPartitionName},
    {"qxRequirements", &StepVars::qxRequirements},
    {"cluster_option", &StepVars::cluster_option},
    {"account", &StepVars::account},
    {"notifyUser", &StepVars::notifyUser},
};

// Step variables, limits, the environment reference and the user's step
// data travel whole.
TEST(StepVarsRecords, RoundTripsThroughMemoryStreams) {
    std::vector<RoundTripRow> table = {
        {"StepVars", [] { return (Context*)new StepVars(); },
         [](Context* c) {
             for (auto& t : kRareTexts) {
                 EXPECT_FALSE((static_cast<StepVars*>(c)->*t.field).isSet()) << t.name;
                 EXPECT_STREQ("", (static_cast<StepVars*>(c)->*t.field).chars()) << t.name;
             }
         }},
        {"StepVars with every rarely set text",
         [] {
             StepVars* v = new StepVars();
             for (auto& t : kRareTexts) v->*t.field = string("/") + t.name;
             return (Context*)v;
         },
         [](Context* c) {
             for (auto& t : kRareTexts)
                 EXPECT_EQ(string("/") + t.name, (static_cast<StepVars*>(c)->*t.field).get()) << t.name;
         }},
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
    EXPECT_EQ(nullptr, v.envRef->environment);
    EXPECT_EQ(-1, v.envRef->index);
    const KwLimit* all[] = {&v.coreLimit.get(), &v.cpuLimit.get(), &v.dataLimit.get(), &v.asLimit.get(),
                            &v.nprocLimit.get(), &v.memlockLimit.get(), &v.locksLimit.get(), &v.nofileLimit.get(),
                            &v.fileLimit.get(), &v.rssLimit.get(), &v.stackLimit.get(), &v.ckptTimeLimit.get(),
                            &v.stepCpuLimit.get(), &v.wallClockLimit.get(), &v.initialWallClockLimit.get(),
                            &v.coreLimit2.get(), &v.cpuLimit2.get(), &v.dataLimit2.get(), &v.fileLimit2.get(),
                            &v.rssLimit2.get(), &v.stackLimit2.get(), &v.wallClockLimit2.get()};
    int resources[] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3, 19, 17, 18, 18, 4, 0, 2, 1, 5, 3, 18};
    for (int i = 0; i < 22; i++) {
        EXPECT_EQ(resources[i], all[i]->resourceCode) << i;
        EXPECT_EQ(-1, all[i]->hard) << i;
        EXPECT_EQ(-1, all[i]->soft) << i;
    }
}

// A limit's labels follow its resource, one that changes after it is
// made (as a decode changes it) included.
TEST(StepVarsRecords, ALimitsLabelsFollowItsResource) {
    const struct { int resource; const char* name; const char* units; } table[] = {
        {KwLimit::CPU, "CPU", "seconds"},          {KwLimit::FILE_SIZE, "FILE", "bytes"},
        {KwLimit::OPEN_FILES, "NOFILE", ""},        {KwLimit::STEP_CPU, "JOB_CPU", "seconds"},
        {KwLimit::CKPT_TIME, "CKPT_TIME", "seconds"}, {7, "UNKNOWN", "bytes"},
    };
    for (const auto& c : table) {
        ProcessLimit l(KwLimit::WALL_CLOCK);
        EXPECT_STREQ("WALL_CLOCK", l.name());
        l.resourceCode = c.resource;
        EXPECT_STREQ(c.name, l.name()) << c.resource;
        EXPECT_STREQ(c.units, l.units()) << c.resource;
    }
}

// The names of the limits and parts a record holds, in member order.
std::string heldParts(const StepVars& v) {
    const std::pair<const char*, bool> slots[] = {
        {"env", v.envRef.isSet()},           {"core", v.coreLimit.isSet()},       {"cpu", v.cpuLimit.isSet()},
        {"data", v.dataLimit.isSet()},       {"as", v.asLimit.isSet()},
        {"nproc", v.nprocLimit.isSet()},     {"memlock", v.memlockLimit.isSet()},
        {"locks", v.locksLimit.isSet()},     {"nofile", v.nofileLimit.isSet()},
        {"file", v.fileLimit.isSet()},       {"rss", v.rssLimit.isSet()},
        {"stack", v.stackLimit.isSet()},     {"ckpt_time", v.ckptTimeLimit.isSet()},
        {"step_cpu", v.stepCpuLimit.isSet()}, {"wall_clock", v.wallClockLimit.isSet()},
        {"initial_wall_clock", v.initialWallClockLimit.isSet()}, {"core2", v.coreLimit2.isSet()},
        {"cpu2", v.cpuLimit2.isSet()},       {"data2", v.dataLimit2.isSet()},
        {"file2", v.fileLimit2.isSet()},     {"rss2", v.rssLimit2.isSet()},
        {"stack2", v.stackLimit2.isSet()},   {"wall_clock2", v.wallClockLimit2.isSet()},
        {"qx_shape", v.qxShape.isSet()},     {"step_data", v.userStepData.isSet()}};
    std::string out;
    for (const auto& s : slots)
        if (s.second) out += std::string(out.empty() ? "" : " ") + s.first;
    return out;
}

// A new record holds no limit and none of its rarely set parts (the
// environment reference, the parallel shape, the data-staging data); a
// part is held once something sets it, and a received record holds the
// parts that carry more than a new part, whatever the sender held. A part
// held already takes what is received in place, even an unset one.
TEST(StepVarsRecords, OnlyThePartsSetAreHeld) {
    struct Row {
        const char* name;
        std::function<void(StepVars&)> set;
        const char* heldBySender;
        const char* heldByReceiver;
    };
    const std::vector<Row> rows = {
        {"nothing set", [](StepVars&) {}, "", ""},
        {"a wall-clock limit",
         [](StepVars& v) {
             v.wallClockLimit.make().hard = 3600;
             v.initialWallClockLimit.make().hard = 3600;
         },
         "wall_clock initial_wall_clock", "wall_clock initial_wall_clock"},
        {"only the soft side", [](StepVars& v) { v.stackLimit2.make().soft = 0; }, "stack2", "stack2"},
        {"only a process value", [](StepVars& v) { v.cpuLimit.make().value1 = 5; }, "cpu", "cpu"},
        {"another resource", [](StepVars& v) { v.dataLimit.make().resourceCode = KwLimit::RSS; }, "data", "data"},
        {"made but left unset", [](StepVars& v) { v.nofileLimit.make(); }, "nofile", ""},
        {"an environment index", [](StepVars& v) { v.envRef.make().index = 0; }, "env", "env"},
        {"an empty environment",
         [](StepVars& v) { v.envRef.make().environment = new Vector<string>(0, 5); }, "env", "env"},
        {"a parallel shape", [](StepVars& v) { v.qxShape.make() = Size3D(2, 1, 1); }, "qx_shape", "qx_shape"},
        {"a data-staging dependency", [](StepVars& v) { v.userStepData.make().dstgDependency = "in"; },
         "step_data", "step_data"},
        {"a shape cleared", [](StepVars& v) { v.qxShape.make() = Size3D(); }, "qx_shape", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StepVars* v = new StepVars();
        v->get_ref(nullptr);
        r.set(*v);
        EXPECT_EQ(r.heldBySender, heldParts(*v));
        Buffer b;
        std::string bytes = encodeRecord(v, 0x23000007u, b);
        Element* e = decodeRecord(b, 0x23000007u);
        ASSERT_NE(nullptr, e);
        StepVars* copy = static_cast<StepVars*>(e);
        copy->get_ref(nullptr);
        EXPECT_EQ(r.heldByReceiver, heldParts(*copy));
        Buffer again;
        EXPECT_EQ(bytes, encodeRecord(copy, 0x23000007u, again));
        copy->rel_ref(nullptr);
        v->rel_ref(nullptr);
    }
    // Received into a record that holds the limit: it stays held and takes
    // the unset values.
    StepVars* sender = new StepVars();
    sender->get_ref(nullptr);
    Buffer b;
    encodeRecord(sender, 0x23000007u, b);
    StepVars* held = new StepVars();
    held->get_ref(nullptr);
    held->wallClockLimit.make().hard = 60;
    const KwLimit* before = &held->wallClockLimit.get();
    {
        KwStream in(&b.d, XDR_DECODE);
        in.setRouteFlag(0x23000007u);
        Element* into = held;
        ASSERT_EQ(1, Element::route_decode(in, into));
    }
    EXPECT_EQ("wall_clock", heldParts(*held));
    EXPECT_EQ(before, &held->wallClockLimit.get());
    EXPECT_EQ(-1, held->wallClockLimit->hard);
    held->rel_ref(nullptr);
    sender->rel_ref(nullptr);
}

// Every limit of a record, in member order: how to make it and how to read it.
struct LimitAccess {
    const char* name;
    std::function<KwLimit&(StepVars&)> make;
    std::function<const KwLimit&(const StepVars&)> get;
    size_t bytes;   // what the slot takes in the record
};
#define VORAX_LIMIT(f) \
    {#f, [](StepVars& v) -> KwLimit& { return v.f.make(); }, \
     [](const StepVars& v) -> const KwLimit& { return v.f.get(); }, sizeof(StepVars::f)}
const std::vector<LimitAccess>& allLimits() {
    static const std::vector<LimitAccess> all = {
        VORAX_LIMIT(coreLimit),     VORAX_LIMIT(cpuLimit),       VORAX_LIMIT(dataLimit),
        VORAX_LIMIT(asLimit),       VORAX_LIMIT(nprocLimit),     VORAX_LIMIT(memlockLimit),
        VORAX_LIMIT(locksLimit),    VORAX_LIMIT(nofileLimit),    VORAX_LIMIT(fileLimit),
        VORAX_LIMIT(rssLimit),      VORAX_LIMIT(stackLimit),     VORAX_LIMIT(ckptTimeLimit),
        VORAX_LIMIT(stepCpuLimit),  VORAX_LIMIT(wallClockLimit), VORAX_LIMIT(initialWallClockLimit),
        VORAX_LIMIT(coreLimit2),    VORAX_LIMIT(cpuLimit2),      VORAX_LIMIT(dataLimit2),
        VORAX_LIMIT(fileLimit2),    VORAX_LIMIT(rssLimit2),      VORAX_LIMIT(stackLimit2),
        VORAX_LIMIT(wallClockLimit2)};
    return all;
}
#undef VORAX_LIMIT

// A limit slot is a byte of the record's table of limits, and every slot
// holds a limit of its own, those of one resource (the wall-clock limit,
// the initial one and the second one) included: set in any order and any
// number, each reads back what was set on it, and only it is held.
TEST(StepVarsRecords, EachLimitIsAByteOfTheTableAndHeldApart) {
    const std::vector<LimitAccess>& limits = allLimits();
    ASSERT_EQ(22u, limits.size());
    for (const LimitAccess& l : limits)
        EXPECT_EQ(1u, l.bytes) << l.name;

    const struct { const char* name; std::vector<int> order; } rows[] = {
        {"one", {13}},
        {"the three wall-clock limits", {21, 14, 13}},
        {"every limit, the last first", {21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                         10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StepVars v;
        for (int k : r.order) {
            KwLimit& made = limits[k].make(v);
            made.hard = 1000 + k;
            EXPECT_EQ(&made, &limits[k].make(v)) << limits[k].name;   // made once
        }
        for (int k = 0; k < 22; k++) {
            bool set = false;
            for (int o : r.order) set = set || o == k;
            EXPECT_EQ(set ? 1000 + k : -1, limits[k].get(v).hard) << limits[k].name;
        }
    }
}

// Threads that make different limits of one record while others read them
// all: every limit is made once and keeps what its thread set.
TEST(StepVarsRecords, LimitsMadeFromManyThreadsAllLand) {
    const std::vector<LimitAccess>& limits = allLimits();
    const StepVars blank;   // reads every limit's shared unset one
    for (int round = 0; round < 20; round++) {
        StepVars v;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&, t] {
                for (size_t k = t; k < limits.size(); k += 4) {
                    limits[k].make(v).hard = 2000 + (long long)k;
                    EXPECT_EQ(2000 + (long long)k, limits[k].get(v).hard);
                }
            });
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                // A limit read once made stays the one made.
                std::vector<const KwLimit*> seen(limits.size(), nullptr);
                std::vector<const KwLimit*> unset(limits.size(), nullptr);
                for (size_t k = 0; k < limits.size(); k++) unset[k] = &limits[k].get(blank);
                for (int pass = 0; pass < 50; pass++)
                    for (size_t k = 0; k < limits.size(); k++) {
                        const KwLimit* now = &limits[k].get(v);
                        if (now == unset[k]) {
                            EXPECT_EQ(nullptr, seen[k]) << limits[k].name;
                            continue;
                        }
                        if (seen[k] == nullptr) seen[k] = now;
                        EXPECT_EQ(seen[k], now) << limits[k].name;
                    }
            });
        for (auto& th : threads) th.join();
        for (size_t k = 0; k < limits.size(); k++)
            EXPECT_EQ(2000 + (long long)k, limits[k].get(v).hard) << limits[k].name;
    }
}

}  // namespace
