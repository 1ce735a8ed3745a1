// A machine's master_node_exclusive and max_jobs_scheduled from its machine
// stanza (else the "default" machine stanza's): taken when the record is
// made, with the negotiator's master-only mark and its copy of the limit,
// taken again at each parameter set-up, and kept across the reports of the
// machine's own daemons, which carry values of their own.
#include <gtest/gtest.h>

#include <string>

#include "affinity_machine.h"
#include "configured_machines.h"
#include "startd_report.h"

namespace {

class ConfiguredSettings : public ConfiguredMachines {
protected:
    void SetUp() override
    {
        ConfiguredMachines::SetUp();
        hostName = "mne-settings";
    }
    void configure(const std::string& admin) { ConfiguredMachines::configure("", admin); }
    // The record an execution daemon sends: not master-only, no limit.
    static int report(cmMachine* m)
    {
        KwMachine rec;
        rec.name = m->name;
        rec.cpus = 4;
        rec.master_node_exclusive = 0;
        rec.max_jobs_scheduled = -1;
        return feed_startd_report(m, rec);
    }
    static void expectSettings(cmMachine* m, int exclusive, int maxScheduled)
    {
        EXPECT_EQ(m->master_node_exclusive, exclusive);
        EXPECT_EQ(m->max_jobs_scheduled, maxScheduled);
        EXPECT_EQ(m->workingMaxJobsScheduled, maxScheduled);
        EXPECT_EQ((m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0, exclusive != 0);
    }
};

TEST_F(ConfiguredSettings, TheStanzaElseTheDefaultStanzaGivesTheMachineItsSettings)
{
    AffinityCluster cluster(false);
    struct Row {
        const char* admin;
        const char* machine;
        int exclusive, maxScheduled;
    } rows[] = {
        // The machine's own values over the default stanza's.
        {"default: type = machine\n\tmaster_node_exclusive = 1\n\tmax_jobs_scheduled = 5\n"
         "own-a: type = machine\n\tmaster_node_exclusive = 0\n\tmax_jobs_scheduled = 2\n",
         "own-a", 0, 2},
        // A stanza setting neither takes the default stanza's.
        {"default: type = machine\n\tmaster_node_exclusive = 1\n\tmax_jobs_scheduled = 5\n"
         "bare-a: type = machine\n",
         "bare-a", 1, 5},
        // So does a machine without a stanza of its own.
        {"default: type = machine\n\tmaster_node_exclusive = 1\n\tmax_jobs_scheduled = 5\n", "absent-a", 1, 5},
        // One setting of its own, the other the default stanza's.
        {"default: type = machine\n\tmax_jobs_scheduled = 5\nhalf-a: type = machine\n\tmaster_node_exclusive = 3\n",
         "half-a", 3, 5},
        // Neither stanza sets them: not master-only, no limit.
        {"plain-a: type = machine\n", "absent-b", 0, -1},
        {"default: type = machine\n\tmax_jobs_scheduled = 0\n", "closed-a", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.machine);
        ASSERT_NO_FATAL_FAILURE(configure(r.admin));
        cmMachine* m = machine(r.machine);
        ASSERT_NE(m, nullptr);
        ASSERT_NO_FATAL_FAILURE(expectSettings(m, r.exclusive, r.maxScheduled));
        // The start-up's copies agree.
        daemon_object().refreshMachines(cm::REFRESH_MACHINE_SETUP, "test", cm::SEND_STATUS_LOCK_TEXTS);
        daemon_object().refreshMachines(cm::REFRESH_CONFIG_COPIES, "test", cm::SEND_STATUS_LOCK_TEXTS);
        ASSERT_NO_FATAL_FAILURE(expectSettings(m, r.exclusive, r.maxScheduled));
    }
}

TEST_F(ConfiguredSettings, AReportOfTheMachinesDaemonLeavesThemAsConfigured)
{
    AffinityCluster cluster(false);
    auto stanza = [](int exclusive, int maxScheduled) {
        return "mne-b: type = machine\n\tmaster_node_exclusive = " + std::to_string(exclusive) +
               "\n\tmax_jobs_scheduled = " + std::to_string(maxScheduled) + "\n";
    };
    // The edited stanza, as a reconfiguration's set-up and copies read it.
    auto reconfigure = [&](int exclusive, int maxScheduled) {
        ASSERT_NO_FATAL_FAILURE(configure(stanza(exclusive, maxScheduled)));
        daemon_object().refreshMachines(cm::REFRESH_MACHINE_SETUP, "test", cm::SEND_STATUS_LOCK_TEXTS);
        daemon_object().refreshMachines(cm::REFRESH_CONFIG_COPIES, "test", cm::SEND_STATUS_LOCK_TEXTS);
    };
    ASSERT_NO_FATAL_FAILURE(configure(stanza(1, 4)));
    cmMachine* m = machine("mne-b");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(report(m), 1);
    EXPECT_EQ(m->cpus, 4) << "the report was taken";
    ASSERT_NO_FATAL_FAILURE(expectSettings(m, 1, 4));

    ASSERT_NO_FATAL_FAILURE(reconfigure(0, 6));
    ASSERT_NO_FATAL_FAILURE(expectSettings(m, 0, 6));
    ASSERT_NO_FATAL_FAILURE(reconfigure(1, 6));
    ASSERT_EQ(report(m), 1);
    ASSERT_NO_FATAL_FAILURE(expectSettings(m, 1, 6));
}

}  // namespace
