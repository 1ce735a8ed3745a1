// A machine's consumable resources from its machine stanza: made with the
// record, read by cmInit (consumable_cpus) and by the ConsumableCpus test of
// the resource-set checks, kept across the machine's own daemons' reports
// (ConsumableCpus(ALL) then stands at the reported CPU count; a resource
// only the report names follows the reports), and taken
// again at a reconfiguration without losing what steps hold of them.
#include <gtest/gtest.h>

#include <string>

#include "affinity_machine.h"
#include "configured_machines.h"
#include "records/machine/kw_resource.h"
#include "startd_report.h"

namespace {

class ConfiguredResources : public ConfiguredMachines {
protected:
    void SetUp() override
    {
        ConfiguredMachines::SetUp();
        hostName = "resnode";
        static int made = 0;
        suffix = "-" + std::to_string(++made);
    }
    // The registry keeps every machine it made for the process's life,
    // with what a test left on it: each test (each repeat too) names
    // machines of its own, the base name and a number.
    std::string name(const char* base) const { return base + suffix; }
    cmMachine* machine(const char* base) { return ConfiguredMachines::machine(name(base).c_str()); }
    // The stanzas of resall (ConsumableCpus(ALL)), restwo (a bad item
    // among its resources) and resnone.
    std::string admin() const
    {
        return "default: type = machine\n" + name("resall") +
               ": type = machine\n"
               "\tresources = ConsumableCpus(ALL) ConsumableMemory(2 gb)\n" +
               name("restwo") +
               ": type = machine\n"
               "\tresources = ConsumableCpus(2) licence(x) ConsumableMemory(512 mb)\n" +
               name("resnone") + ": type = machine\n";
    }
    // The cluster schedules by ConsumableCpus.
    void configure(const std::string& admin)
    {
        ConfiguredMachines::configure("SCHEDULE_BY_RESOURCES = ConsumableCpus\n", admin);
    }
    // The machine record its execution daemon sends: cpus CPUs, and a
    // resource list of its own: a ConsumableCpus that must not change the
    // configured one, and a Scratch of 10 per CPU that the stanza does not
    // name.
    static int report(cmMachine* m, int cpus)
    {
        KwMachine rec;
        rec.name = m->name;
        rec.cpus = cpus;
        rec.addResource(new KwResource(string("ConsumableCpus"), 99));
        rec.addResource(new KwResource(string("Scratch"), 10 * cpus));
        return feed_startd_report(m, rec);
    }
    std::string suffix;
};

TEST_F(ConfiguredResources, TheStanzaGivesTheMachineItsResources)
{
    AffinityCluster cluster(true);
    ASSERT_NO_FATAL_FAILURE(configure(admin()));
    struct {
        const char* name;
        int consumableCpus;     // after cmInit
        long long memory;       // -1: no ConsumableMemory
        int all;
    } cases[] = {
        {"restwo", 2, 512, 0},
        {"resall", 0, 2048, 1},   // ALL waits for the execution daemon's count
        {"resnone", 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = machine(c.name);
        ASSERT_NE(m, nullptr);
        m->cmInit(m->name);
        EXPECT_EQ(m->consumable_cpus, c.consumableCpus);
        KwResource* cpus = m->findResource("ConsumableCpus");
        EXPECT_EQ(cpus != nullptr, c.memory >= 0);
        EXPECT_EQ(m->isConsumableCpusEnabled() != 0, cpus != nullptr);
        if (cpus != nullptr) {
            EXPECT_EQ(cpus->initial, c.consumableCpus);
            EXPECT_EQ((cpus->flags & KwResource::FLAG_ALL) != 0, c.all != 0);
        }
        KwResource* mem = m->findResource("ConsumableMemory");
        EXPECT_EQ(mem != nullptr ? mem->initial : -1, c.memory);
        // The bad item was left out at the reading.
        EXPECT_EQ(m->findResource("licence"), nullptr);
    }
    // Not scheduled by ConsumableCpus: the CPUs are no consumable.
    AffinityCluster plain(false);
    EXPECT_EQ(machines[0]->isConsumableCpusEnabled(), 0);
}

TEST_F(ConfiguredResources, AReportKeepsThemAndSetsConsumableCpusAllToTheCpuCount)
{
    AffinityCluster cluster(true);
    ASSERT_NO_FATAL_FAILURE(configure(admin()));
    cmMachine* all = machine("resall");
    cmMachine* two = machine("restwo");
    ASSERT_NE(all, nullptr);
    ASSERT_NE(two, nullptr);
    two->findResource("ConsumableCpus")->consume(1, string("step.1"));
    for (int cpus : {8, 4}) {
        SCOPED_TRACE(cpus);
        ASSERT_EQ(report(all, cpus), 1);
        ASSERT_EQ(report(two, cpus), 1);
        KwResource* r = all->findResource("ConsumableCpus");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->total, static_cast<unsigned long long>(cpus));
        EXPECT_EQ(r->initial, cpus);
        EXPECT_TRUE(r->flags & KwResource::FLAG_ALL);
        EXPECT_TRUE(r->flags & KwResource::FLAG_ADJUSTED);
        EXPECT_EQ(all->consumable_cpus, cpus);
        ASSERT_NE(all->findResource("ConsumableMemory"), nullptr);
        EXPECT_EQ(all->findResource("ConsumableMemory")->initial, 2048);
        // Without ALL the configured amount and what the step holds stay.
        KwResource* t = two->findResource("ConsumableCpus");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->total, 2u);
        EXPECT_EQ(t->amountUsedByStep(string("step.1")), 1u);
        // A reported resource follows the reports and keeps its usages.
        KwResource* scratch = two->findResource("Scratch");
        ASSERT_NE(scratch, nullptr);
        EXPECT_EQ(scratch->total, static_cast<unsigned long long>(10 * cpus));
        if (cpus == 8)
            scratch->consume(5, string("step.1"));
        EXPECT_EQ(scratch->amountUsedByStep(string("step.1")), 5u);
    }
    // A reconfiguration leaves the reported resource alone.
    daemon_object().refreshMachines(cm::REFRESH_MACHINE_SETUP, "test", cm::SEND_STATUS_LOCK_TEXTS);
    ASSERT_NE(two->findResource("Scratch"), nullptr);
    EXPECT_EQ(two->findResource("Scratch")->total, 40u);
    // The machines outlive the test: what the step held is given back.
    two->findResource("ConsumableCpus")->release(string("step.1"));
    two->findResource("Scratch")->release(string("step.1"));
}

TEST_F(ConfiguredResources, AReconfigurationTakesTheNewAmountsAndKeepsWhatStepsHold)
{
    AffinityCluster cluster(true);
    ASSERT_NO_FATAL_FAILURE(configure(admin()));
    cmMachine* two = machine("restwo");
    ASSERT_NE(two, nullptr);
    KwResource* held = two->findResource("ConsumableCpus");
    ASSERT_NE(held, nullptr);
    held->consume(1, string("step.1"));
    cm& d = daemon_object();

    ASSERT_NO_FATAL_FAILURE(configure(name("restwo") + ": type = machine\n\tresources = ConsumableCpus(3) ConsumableMemory(1 gb)\n"));
    d.refreshMachines(cm::REFRESH_MACHINE_SETUP, "test", cm::SEND_STATUS_LOCK_TEXTS);
    EXPECT_EQ(two->findResource("ConsumableCpus"), held);
    EXPECT_EQ(held->total, 3u);
    EXPECT_EQ(held->amountUsedByStep(string("step.1")), 1u);
    EXPECT_EQ(two->consumable_cpus, 3);
    EXPECT_EQ(two->findResource("ConsumableMemory")->initial, 1024);

    // No longer named: a resource steps still hold offers nothing; a free
    // one goes.
    ASSERT_NO_FATAL_FAILURE(configure(name("restwo") + ": type = machine\n"));
    d.refreshMachines(cm::REFRESH_MACHINE_SETUP, "test", cm::SEND_STATUS_LOCK_TEXTS);
    EXPECT_EQ(two->findResource("ConsumableCpus"), held);
    EXPECT_EQ(held->total, 0u);
    EXPECT_EQ(two->findResource("ConsumableMemory"), nullptr);
    EXPECT_EQ(two->consumable_cpus, 0);
    held->release(string("step.1"));
    d.refreshMachines(cm::REFRESH_MACHINE_SETUP, "test", cm::SEND_STATUS_LOCK_TEXTS);
    EXPECT_EQ(two->findResource("ConsumableCpus"), nullptr);
    EXPECT_EQ(two->isConsumableCpusEnabled(), 0);
}

}  // namespace
