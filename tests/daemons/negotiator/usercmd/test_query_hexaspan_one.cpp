// The machine line's partition query (150, value 0x8000) in an in-process
// negotiator over our simulated control system: the partitions named, or
// all, travel in a model of the request's own with the standing model's
// identity, and they are read while the dispatching thread cannot be
// rebuilding the scheduling model they are found in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "qx_description_builder.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/qx_machine.h"
#include "request_pair.h"
#include "usercmd/query_machines.h"

namespace {

using qxsim::Partition;

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class PartitionQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(files.loadConfiguration());
        QxDescriptionBuilder(2, 2, 1).write(files.state);
        Partition ours = QxDescriptionBuilder::partition("KW1", 2, {"R000"});
        ours.description = "Vorlane Partition";
        Partition admin = QxDescriptionBuilder::partition("admin", 0, {"R100"});
        QxDescriptionBuilder::writePartitions(files.state, {ours, admin});
        ASSERT_EQ(manager.loadResources(&m, 1), 0);
        KwConfig::this_cluster->qxActive(1);
        standing.machineId = "qx-standing";
        pm.reset(new cmQxPartitionManager(&m));
        cm& d = daemon_object();
        d.qxManager = &manager;
        d.qxMachineModel = &m;
        d.qxQueryMachine = &standing;
        d.qxPartitionManager = pm.get();
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        d.qxManager = nullptr;
        d.qxMachineModel = nullptr;
        d.qxQueryMachine = nullptr;
        d.qxPartitionManager = nullptr;
        pm.reset();
        // The process's cluster outlives the test: left active, the next
        // load would skip opening the bridge and read through the one
        // opened on this test's removed state directory.
        if (KwConfig::this_cluster != nullptr)
            KwConfig::this_cluster->qxActive(0);
    }
    // The names of the partitions answered (none: the answer was 0).
    std::vector<std::string> ask(const std::vector<std::string>& names, int& answer, std::string& identity)
    {
        QueryParms* p = new QueryParms(0);
        p->get_ref(nullptr);
        p->queryFlags = 0x8000;
        for (const std::string& n : names) p->list(QueryParms::BASE_PARTITIONS).insert(string(n.c_str()));
        reqpair::Pair pair;
        pair.request(p);
        p->rel_ref(nullptr);
        reqpair::run<QueryHexaspanOne>(pair, Identity::ofProcess());
        std::vector<std::string> got;
        answer = -100;
        pair.readReply([&](KwStream& s) -> int {
            if (!s.route(answer) || !s.skiprecord()) return 0;
            if (answer != 1) return 1;
            QxMachine* model = new QxMachine;
            model->get_ref("test");
            int ok = model->routeFastPath(s);
            identity = model->machineId.chars();
            UiList<QxPartition>::cursor_t c = nullptr;
            while (QxPartition* q = model->partitionList.list.next(c)) got.push_back(q->id.chars());
            model->rel_ref("test");
            return ok;
        });
        return got;
    }
    QxBridgeFiles files;
    cmQxManager manager;
    cmQxMachine m;
    cmQxMachine standing;
    std::unique_ptr<cmQxPartitionManager> pm;
};

TEST_F(PartitionQuery, NamedOrAllPartitionsTravelWithTheStandingModelsIdentity)
{
    int answer = 0;
    std::string identity;
    EXPECT_EQ(ask({"all"}, answer, identity), (std::vector<std::string>{"KW1", "admin"}));
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(identity, "qx-standing");
    EXPECT_EQ(ask({"admin", "nosuch"}, answer, identity), std::vector<std::string>{"admin"});
    EXPECT_EQ(answer, 1);
    // Without a partition manager nothing is read.
    daemon_object().qxPartitionManager = nullptr;
    EXPECT_TRUE(ask({"all"}, answer, identity).empty());
    EXPECT_EQ(answer, 0);
}

TEST_F(PartitionQuery, ThePartitionsAreReadUnderTheSchedulingModelsLock)
{
    // The dispatching thread holds the scheduling model while it rebuilds
    // it: the query waits for it.
    traced_write_lock(m.contextSemaphore(), "test", "qx_machine.lock");
    std::atomic<bool> done{false};
    int answer = 0;
    std::string identity;
    std::vector<std::string> got;
    std::thread query([&] {
        got = ask({"KW1"}, answer, identity);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "read while the model was being rebuilt";
    traced_release(m.contextSemaphore(), "test", "qx_machine.lock");
    query.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(got, std::vector<std::string>{"KW1"});
}

}  // namespace
