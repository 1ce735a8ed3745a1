// The clean-up of the partitions the scheduler defined and no longer holds.
#include <chrono>
#include <thread>

#include "qx_model_fixture.h"

namespace {

using qxsim::Partition;

// Runs the manager's garbageCollector against a database the tests write. The manager is built on
// the address of m, so m must be loaded first and must outlive it.
class QxCleanup : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 2, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
    }
    void TearDown() override {
        pm.reset();
        QxModelTest::TearDown();
    }
    // The description marks a partition as the scheduler's own. The collector leaves a free
    // partition without it alone, as "admin" shows.
    static Partition ours(const char* id, int state, const char* bp) {
        Partition p = QxDescriptionBuilder::partition(id, state, {bp});
        p.description = "Vorlane Partition";
        return p;
    }
    std::vector<std::string> left() {
        std::vector<Partition> ps;
        // The directory lock is held across the whole read, so the list comes from one state of
        // the database.
        qxsim::DirectoryLock held(files->state);
        EXPECT_EQ(qxsim::read_partitions(files->state, ps), "");
        std::vector<std::string> ids;
        for (const Partition& p : ps) ids.push_back(p.id);
        return ids;
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
};

TEST_F(QxCleanup, OnlyFreeOrFailedPartitionsOfOursThatNoneHoldsGo) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Partition admin = QxDescriptionBuilder::partition("admin", 0, {"R110"});
    // Only the first two may go. "held" is free and ours but is claimed below, "booted" is in use,
    // and "admin" is free but not ours.
    QxDescriptionBuilder::writePartitions(
        files->state, {ours("free", 0, "R000"), ours("failed", 5, "R100"), ours("held", 0, "R010"),
                       ours("booted", 2, "R110"), admin});
    // Asking the manager for the name makes it hold that partition, which is all that keeps "held"
    // from removal.
    pm->getPartition(string("held"));
    pm->garbageCollector();
    EXPECT_EQ(left(), (std::vector<std::string>{"held", "booted", "admin"}));
    EXPECT_EQ(log.count("QX: Partition cleanup completed, 2 partitions removed."), 1) << text(log);
    QxDescriptionBuilder::writePartitions(files->state, {});
    pm->garbageCollector();
    EXPECT_EQ(log.count("QX: Partition cleanup completed, 0 partitions removed."), 1);
}

TEST_F(QxCleanup, APartitionBootedWhileTheListWasReadStays) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    QxDescriptionBuilder::writePartitions(files->state, {ours("KW1", 0, "R000")});
    // The start dispatch holds the manager while it defines and boots.
    pm->lock.p();
    std::thread collector([&] { pm->garbageCollector(); });
    // Waits up to 500 times 10 ms, five seconds, for the collector to reach the lock. Only then
    // may the record change, or the collector could see the booted state from the start.
    for (int i = 0; i < 500 && log.count("Attempting to lock qx_part_manager.lock") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("Attempting to lock qx_part_manager.lock"), 1) << text(log);
    QxDescriptionBuilder::writePartitions(files->state, {ours("KW1", 2, "R000")});
    // The lock must be released before the join, because the collector is waiting for it and would
    // never end.
    pm->lock.v();
    collector.join();
    EXPECT_EQ(left(), (std::vector<std::string>{"KW1"}));
    // Not even asked: our control system refuses to delete a booted
    // partition, a real one need not.
    EXPECT_EQ(log.count("failed to remove partition KW1"), 0) << text(log);
}

}  // namespace
