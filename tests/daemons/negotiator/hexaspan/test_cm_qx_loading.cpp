// The machine-line model built and kept current from our simulated control
// system in-process: its tables, the manager's results, the first build,
// the updates and rebuilds, the descriptions it refuses, the control
// system's jobs and busy partitions, the job counts and the drain file.
#include <cstdlib>
#include <vector>

#include "model/cm_step.h"
#include "qx_model_fixture.h"

namespace {

using qxsim::Forced;
using qxsim::Job;
using qxsim::Partition;

// Adds nothing to the base and only gives these tests a suite name. Each test gets its own manager
// and scratch state directory, so no bridge state written by one test reaches the next.
class QxLoading : public QxModelTest {};

TEST_F(QxLoading, TheTablesAreMadeOnceAndAWipeKeepsSizesAndHeldPartitions) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    cmQxMachine m;
    // No description is loaded in this test, so the size that the tables are made from is set by
    // hand: 2 x 1 x 2 base partitions.
    m.machineSize = Size3D(2, 1, 2);
    m.machineId = "keep";
    // 0 means the tables were made; the second call finds them in place and answers 1 without
    // replacing them.
    EXPECT_EQ(m.allocDataStructures(1), 0);
    cmQxBP** tables = m.BPs;
    EXPECT_EQ(m.allocDataStructures(1), 1);
    EXPECT_EQ(m.BPs, tables) << "the tables in place are left alone";
    EXPECT_EQ(log.count("BPs or rmToKWloc or sizeToShapes not NULL"), 1);
    EXPECT_NE(m.sizeToShapes, nullptr);
    EXPECT_NE(m.wireIndexToWire_Z, nullptr);
    // A partition the partition manager holds outlives the wipe.
    cmQxPartitionManager pm(&m);
    cmQxPartition* held = pm.getPartition(string("P1"));
    ContextList<QxPartition>::cursor_t c = nullptr;
    // The partition manager holds the first reference and the list takes a second, hence 2. The
    // wipe gives back only the list's, hence 1 afterwards.
    m.partitionList.insert_last(held, c);
    EXPECT_EQ(held->display_ref(), 2);
    // The second pass wipes a model that is already empty: it must succeed again and must not take
    // another reference from the held partition, which would destroy it.
    for (int i = 0; i < 2; i++) EXPECT_EQ(m.wipeResources(), 0);
    EXPECT_EQ(log.count("cmQxMachine::wipeResources() of QX machine end"), 2);
    EXPECT_EQ(held->display_ref(), 1);
    EXPECT_EQ(pm.findPartition(string("P1")), held);
    // The size and id survive because the next allocation, a few lines down, needs the size
    // without a new load.
    EXPECT_TRUE(m.machineSize == Size3D(2, 1, 2));
    EXPECT_STREQ(m.machineId.chars(), "keep");
    EXPECT_EQ(m.resourcesInitialized, 0);
    // The query model: positions only, and no topology.
    EXPECT_EQ(m.allocDataStructures(2), 0);
    EXPECT_EQ(m.sizeToShapes, nullptr);
    EXPECT_EQ(m.wireIndexToWire_X, nullptr);
    log.clear();
    EXPECT_EQ(m.setupDataStructures(2), 0);
    EXPECT_EQ(log.count("setupDataStructures"), 0);
    // A new partition: reuse allowed, every other mark clear.
    cmQxPartition fresh(&m);
    EXPECT_TRUE(fresh.reuseAllowed);
    EXPECT_FALSE(fresh.resourcesInitialized || fresh.initializedOnce || fresh.ownPartition ||
                 fresh.topDogInterference || fresh.destroyed);
}

TEST_F(QxLoading, TheManagersResultsAndTheActiveIndicator) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    QxDescriptionBuilder d(2, 1, 2);
    cmQxMachine m;
    // Not supported: nothing touched.
    configure("MACHINE_LINE_SUPPORT = false\n");
    // load() writes the description before the manager runs, so the file is in the state directory
    // for every reload() that follows, even though this call stops early.
    EXPECT_EQ(load(d, m), QxManager::QX_NOT_SUPPORTED);
    // A bridge that does not load: 3, the line stays inactive.
    configure("MACHINE_LINE_BRIDGE_LIBRARY = " + files->dir + "/missing.so\n");
    // The inactive indicator matters here: configure() has just set it to 0, and a load that fails
    // to find the bridge must leave it there.
    EXPECT_EQ(reload(m), QxManager::QX_LIBRARY_NOT_LOADED);
    EXPECT_EQ(KwConfig::this_cluster->qxActive(), 0);
    configure("");
    EXPECT_EQ(reload(m), QxManager::QX_SUCCESS) << "the next load tries the bridge again";
    EXPECT_EQ(KwConfig::this_cluster->qxActive(), 1);
    EXPECT_STREQ(m.machineId.chars(), "qx-test");
    EXPECT_STREQ(m.linuxSmpIoLoadImage.chars(), "/images/smp-ioload.elf");
    // A snapshot that cannot be read: 1, inactive; the next load loads the
    // bridge again first.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_get_QX", 1, QXB_CONNECTION_ERROR}});
    // The forced error is used up by this one failing call, which is why the plain reload() below
    // succeeds without the list being cleared.
    EXPECT_EQ(reload(m), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("QX: ERROR - rm_get_QX failed (rc=-1)"), 1);
    EXPECT_EQ(KwConfig::this_cluster->qxActive(), 0);
    log.clear();
    EXPECT_EQ(reload(m), QxManager::QX_SUCCESS);
    EXPECT_EQ(log.count("successfully loaded HexaspanOne libraries"), 1);
    // A snapshot that does not free: 1 after a good update.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_free_QX", 1, QXB_INTERNAL_ERROR}});
    // The error comes from freeing the snapshot, after the model has taken its data. The caller
    // sees a failure, yet the model stays initialized, as the last check shows.
    EXPECT_EQ(reload(m), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("QX: ERROR - rm_free_QX failed (rc=-5)"), 1);
    EXPECT_EQ(m.resourcesInitialized, 1);
}

TEST_F(QxLoading, TheFirstBuildPlacesBasePartitionsNodeCardsAndIONodes) {
    QxDescriptionBuilder d(2, 1, 2);
    // I/O nodes per base partition: 40, 4 and 3; the fourth has no node card.
    auto named = [](qxsim::NodeCard& nc, int n) {
        // Names run from J00 in each node card, so a name is unique only within its card; the full
        // name checked below adds the base partition and the card.
        nc.ionodes.resize(static_cast<size_t>(n));
        for (int j = 0; j < n; j++) nc.ionodes[j].id = "J0" + std::to_string(j);
    };
    auto ionodes = [&](const char* bp, int cards, int perCard) {
        qxsim::BP* b = d.bp(bp);
        b->nodeCards.resize(static_cast<size_t>(cards));
        for (qxsim::NodeCard& nc : b->nodeCards) named(nc, perCard);
    };
    // R000 starts with 16 cards of 2 I/O nodes. Card 15 is then emptied and the first ten are
    // raised to 3, which gives 10 x 3 + 5 x 2 + 0 = 40.
    ionodes("R000", 16, 2);
    named(d.bp("R000")->nodeCards[15], 0);
    for (int i = 0; i < 10; i++) named(d.bp("R000")->nodeCards[i], 3);
    ionodes("R100", 4, 1);
    ionodes("R001", 3, 1);
    ionodes("R101", 0, 0);
    d.bp("R100")->cardsUp = 8;           // state 0 without every node card up counts as 3
    // A quarter out of range must leave the card without a quarter, not index past the base
    // partition's quarters.
    d.bp("R001")->nodeCards[0].quarter = 7;   // no quarter
    cmQxMachine m;
    ASSERT_EQ(load(d, m), 0);
    EXPECT_EQ(bpListIds(m), (std::vector<std::string>{"R000", "R100", "R001", "R101"}));
    struct Row {
        const char* bp;
        int ionodes, minimum, state;
    } rows[] = {{"R000", 40, 16, 0}, {"R100", 4, 128, 3}, {"R001", 3, 512, 0}, {"R101", 0, 512, 0}};
    // A base partition has 8 x 8 x 8 = 512 nodes. Four I/O nodes give a minimum of 512 / 4 = 128,
    // while 3 or none leave the whole 512. Forty give 16, the size that 32 of them would share out
    // evenly.
    for (const Row& r : rows) {
        cmQxBP* b = bp(m, r.bp);
        ASSERT_NE(b, nullptr) << r.bp;
        EXPECT_EQ(b->ionode_count, r.ionodes) << r.bp;
        EXPECT_EQ(b->min_partition_size, r.minimum) << r.bp;
        EXPECT_EQ(b->state, r.state) << r.bp;
    }
    // The machine's minimum is the smallest among its base partitions, here that of R000.
    EXPECT_EQ(m.min_qx_partition, 16);
    cmQxNodeCard* nc = nodeCard(m, "R000", "N05");
    ASSERT_NE(nc, nullptr);
    EXPECT_STREQ(nc->fullName.chars(), "R000-N05");
    ASSERT_EQ(nc->ionodes.size(), 3u);
    EXPECT_STREQ(nc->ionodes[2]->fullName.chars(), "R000-N05-J02");
    // Compares addresses: the card must point at the base partition's own quarter, not at a copy.
    // Quarters hold four cards each, so N05 falls in quarter 1 with N04, N06 and N07.
    EXPECT_EQ(nc->quarterRef, &bp(m, "R000")->quarters[1]);
    EXPECT_EQ(bp(m, "R000")->quarters[1].nodeCards.size(), 4u);
    EXPECT_EQ(nodeCard(m, "R001", "N00")->quarterRef, nullptr);
    // R001 has the cards N00 to N02, all of the first quarter, but N00 was given no valid quarter,
    // so two remain.
    EXPECT_EQ(bp(m, "R001")->quarters[0].nodeCards.size(), 2u);
    EXPECT_EQ(m.bpsPerUnit.x, 1);
    EXPECT_TRUE(m.unitSize == Size3D(8, 8, 8));
}

TEST_F(QxLoading, TwoBasePartitionsAtOneLocationFailTheBuildAndTheNextLoadBuilds) {
    LogCapture log(D_ALWAYS);
    QxDescriptionBuilder d(2, 1, 2);
    // R101 belongs at 1,0,1. Moving it leaves that place empty, and the message names the empty
    // place, not the doubled one.
    d.bp("R101")->loc[2] = 0;   // at 1,0,0 beside R100
    cmQxMachine m;
    EXPECT_EQ(load(d, m), 1);
    EXPECT_EQ(log.count("QX: ERROR - inconsistent rm locations. Missing BP at 1x0x1."), 1);
    EXPECT_EQ(m.bpList.list.count, 0);
    EXPECT_EQ(m.BPs, nullptr) << "the failed build is wiped";
    EXPECT_EQ(m.resourcesInitialized, 0);
    QxDescriptionBuilder good(2, 1, 2);
    // Uses the same machine object on purpose: whatever the failed build left behind would show up
    // here.
    EXPECT_EQ(load(good, m), 0) << log.lines().back();
    EXPECT_EQ(m.bpList.list.count, 4);
}

TEST_F(QxLoading, DescriptionsTheModelCannotPlaceAreRefusedAndTheNextGoodOneLoads) {
    // Each row spoils a fresh description in one way before it is written. The lambdas capture
    // nothing, so they convert to plain function pointers.
    struct Row {
        const char* what;
        void (*spoil)(QxDescriptionBuilder&);
        const char* line;
    } rows[] = {
        {"a base partition outside the machine", [](QxDescriptionBuilder& d) { d.bp("R101")->loc[0] = 2; },
         "QX: ERROR - BP R101 at 2x0x1 lies outside the machine of 2x1x2 BPs."},
        {"a base partition size above 8", [](QxDescriptionBuilder& d) { d.machine.bpSize[1] = 16; },
         "QX: ERROR - BP size 8x16x8 c-nodes from bridge is refused: every extent must be 1 to 8."},
        {"a machine extent of 0",
         [](QxDescriptionBuilder& d) {
             d.machine.size[0] = 0;
             // No base partition can lie inside a machine with an extent of 0. With them gone, the
             // size alone is left to be refused.
             d.machine.bps.clear();
         },
         "QX: ERROR - machine size 0x1x2 BPs from bridge is refused: every extent must be at least 1."},
        {"a base partition without its switch of Y",
         [](QxDescriptionBuilder& d) {
             auto& s = d.machine.switches;
             for (size_t i = 0; i < s.size(); i++)
                 if (s[i].id == "Y_R100") s.erase(s.begin() + static_cast<long>(i));
             auto& w = d.machine.wires;
             // The wires of the removed switch go too, so none names a switch that is missing.
             // Walking from the end keeps an erase from shifting wires not yet looked at.
             for (size_t i = w.size(); i-- > 0;)
                 if (w[i].from == "Y_R100" || w[i].to == "Y_R100") w.erase(w.begin() + static_cast<long>(i));
         },
         "QX: ERROR - BP R100 has no switch of dimension Y."},
    };
    for (const Row& r : rows) {
        LogCapture log(D_ALWAYS);
        QxDescriptionBuilder d(2, 1, 2);
        r.spoil(d);
        cmQxMachine m;
        EXPECT_EQ(load(d, m), 1) << r.what;
        EXPECT_EQ(log.count(r.line), 1) << r.what;
        // The counts are not negative, so a sum of 0 means that all three lists are empty: a
        // refused description leaves no partial model.
        EXPECT_EQ(m.bpList.list.count + m.switchList.list.count + m.wireList.list.count, 0) << r.what;
        EXPECT_EQ(load(QxDescriptionBuilder(2, 1, 2), m), 0) << r.what;
    }
}

TEST_F(QxLoading, UpdatesFollowTheMachineAndRebuildWhenItChanged) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    QxDescriptionBuilder d(2, 1, 2);
    cmQxMachine m, q;
    ASSERT_EQ(load(d, m), 0);
    // The query model reads the description that the load of m has just written; both models then
    // follow the same files.
    ASSERT_EQ(reload(q, 2), 0);
    // A base partition marked down shows its state after a plain update.
    d.bp("R001")->state = 1;
    EXPECT_EQ(load(d, m), 0);
    EXPECT_EQ(bp(m, "R001")->state, QX_BP_DOWN);
    EXPECT_EQ(log.count("Must wipe old info"), 0);
    // In mode 1 a base partition that stays up is not read again; the
    // query model reads every one.
    d.bp("R001")->state = 0;
    EXPECT_EQ(load(d, m), 0);
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_get_nodecards", 8, QXB_NOT_FOUND}});
    // Order matters. The update of m goes first and must not ask for node cards, so the forced
    // error is still waiting when q asks for them and fails.
    EXPECT_EQ(reload(m), 0);
    EXPECT_EQ(reload(q, 2), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("QX: ERROR - Failed to update BP"), 1);
    // An empty list drops what is left of the forced error, which would otherwise hit the rebuilds
    // below.
    QxDescriptionBuilder::writeForced(files->state, {});
    // One wire more: the count message, the rebuild, the new count.
    const int wires = static_cast<int>(d.machine.wires.size());
    d.machine.wires.push_back(d.machine.wires[0]);
    // The copy keeps the ends of the first wire, so only its id and the wire count are new.
    d.machine.wires.back().id = "extra";
    // The result is still 0: the mismatch is found, the old model wiped and the new one built
    // within the same call.
    EXPECT_EQ(load(d, m), 0);
    EXPECT_EQ(log.count("QX: orig wire count " + std::to_string(wires) + " doesn't match " +
                        std::to_string(wires + 1) + " from bridge. Must re-init!"),
              1);
    EXPECT_EQ(log.count("resources have changed. Must wipe old info and re-init!"), 1);
    EXPECT_EQ(m.wireList.list.count, wires + 1);
    // A node card gone from a base partition read again (down), an I/O
    // node gone from a node card read again: 5, and the rebuild.
    struct Row {
        const char* what;
        void (*change)(QxDescriptionBuilder&);
        const char* line;
    } rows[] = {
        {"a node card gone",
         [](QxDescriptionBuilder& b) {
             // Marking the base partition down is what makes an update in mode 1 read it again;
             // while it stayed up, the renamed card would go unnoticed.
             b.bp("R100")->state = 1;
             b.bp("R100")->nodeCards[3].id = "N99";
         },
         "failed to locate nodecard N99! Must re-init."},
        {"an I/O node gone",
         [](QxDescriptionBuilder& b) {
             b.bp("R001")->state = 1;
             // The node card needs its own mark as well: its I/O nodes are compared only when the
             // card itself is read again.
             b.bp("R001")->nodeCards[2].state = 1;
             b.bp("R001")->nodeCards[2].ionodes[1].id = "J77";
         },
         "failed to locate ionode J77! Must re-init."},
    };
    for (const Row& r : rows) {
        QxDescriptionBuilder changed(2, 1, 2);
        ASSERT_EQ(load(changed, m), 0) << r.what;
        r.change(changed);
        // Loading the plain description can itself cause a rebuild, since the row before left
        // other names in the model. Clearing the log afterwards leaves only this row's change to
        // be counted.
        log.clear();
        EXPECT_EQ(load(changed, m), 0) << r.what;
        EXPECT_EQ(log.count(r.line), 1) << r.what << text(log);
        EXPECT_EQ(log.count("resources have changed. Must wipe old info and re-init!"), 1) << r.what;
        EXPECT_EQ(m.resourcesInitialized, 1) << r.what;
    }
}

TEST_F(QxLoading, TheSwitchConnectionsOfAnUpdateReplaceTheOldOnes) {
    QxDescriptionBuilder d(2, 1, 2);
    cmQxMachine m;
    // Writes a partition whose switch X_R000 joins n pairs of ports, then updates the model. For n
    // = 5 the pairs are {0,1}, {1,2}, {2,3}, {3,4} and {4,5}.
    auto connected = [&](int n) {
        Partition p = QxDescriptionBuilder::partition("P1", 2, {"R000", "R100"});
        qxsim::PartitionSwitch s;
        s.id = "X_R000";
        for (int i = 0; i < n; i++) s.connections.push_back(qxsim::Connection{i % 6, (i + 1) % 6});
        p.switches.push_back(s);
        QxDescriptionBuilder::writePartitions(files->state, {p});
        return load(d, m);
    };
    ASSERT_EQ(connected(5), 0);
    // The iterator is used again after the second load. That holds because only the connections
    // change, so the load is a plain update; a rebuild would wipe the switch it refers to.
    auto sw = m.switchesByName.find(string("X_R000"));
    ASSERT_NE(sw, m.switchesByName.end());
    EXPECT_EQ(sw.value()->portConnectionList.list.count, 5);
    ASSERT_EQ(connected(3), 0);
    // Three, not eight: an update that only appended would keep the five old connections.
    EXPECT_EQ(sw.value()->portConnectionList.list.count, 3);
    UiList<QxPortConnection>::cursor_t c = nullptr;
    QxPortConnection* first = sw.value()->portConnectionList.list.next(c);
    EXPECT_STREQ(first->partitionId.chars(), "P1");
    EXPECT_EQ(first->partitionState, QX_PARTITION_READY);
    // The pair {0,1} arrives with its first number as the port led to and its second as the port
    // it comes from.
    EXPECT_EQ(first->toPort, QX_PORT_0);
    EXPECT_EQ(first->fromPort, QX_PORT_1);
}

TEST_F(QxLoading, JobsOfTheControlSystemAndBusyPartitions) {
    QxDescriptionBuilder d(2, 1, 2);
    cmQxMachine m;
    ASSERT_EQ(load(d, m), 0);
    QxDescriptionBuilder::writeJobs(files->state, {Job{"s.1.0", "P1", 1, 71}, Job{"s.2.0", "P2", 3, 72},
                                                   Job{"other", "P3", 2, 73}, Job{"idle", "", 0, 74}});
    // The ids are in another order than the control system's jobs and include an unknown one.
    // Answers go by position in this list, and the unknown id shows -1 in both.
    std::vector<string> ids{string("s.2.0"), string("none"), string("s.1.0")};
    std::vector<int> numbers(3, -1), states(3, -1);
    EXPECT_EQ(manager.loadJobs(ids, numbers, states), 0);
    EXPECT_EQ(numbers, (std::vector<int>{72, -1, 71}));
    EXPECT_EQ(states, (std::vector<int>{3, -1, 1}));
    ASSERT_NE(manager.partitionToJob(string("P1")), nullptr);
    EXPECT_STREQ(manager.partitionToJob(string("P1"))->chars(), "s.1.0");
    EXPECT_EQ(manager.partitionToJob(string("P2")), nullptr) << "a terminated job holds no partition";
    // A failed job list leaves the table as it was.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_get_jobs", 1, QXB_INTERNAL_ERROR}});
    EXPECT_EQ(manager.loadJobs(ids, numbers, states), 1);
    // The failed call must not empty the table first; the external job ids checked at the end of
    // this test come from it.
    EXPECT_NE(manager.partitionToJob(string("P3")), nullptr);

    // Busy partitions: a step's partition unless the step waits behind
    // preemptions; an unassigned one when its state is 1 to 6.
    cmQxPartitionManager pm(&m);
    // P1 and P4 are both free and differ only in having a step, so the step alone makes P1 count.
    // P2 has a step too, but its waiting takes it out again.
    struct Row {
        const char* id;
        const char* bp;
        int state;
        bool step, waiting, counted;
    } rows[] = {
        {"P1", "R000", QX_PARTITION_FREE, true, false, true},
        {"P2", "R100", QX_PARTITION_FREE, true, true, false},
        {"P3", "R001", QX_PARTITION_READY, false, false, true},
        {"P4", "R101", QX_PARTITION_FREE, false, false, false},
    };
    std::vector<cmStep*> steps;
    for (const Row& r : rows) {
        cmQxPartition* p = pm.getPartition(string(r.id));
        p->state = r.state;
        p->bps.push_back(bp(m, r.bp));
        if (r.step) {
            cmStep* s = new cmStep((std::string(r.id) + ".step").c_str());
            // The test keeps a reference of its own, because the partition is given only a bare
            // pointer to the step; the loop at the end gives it back.
            s->get_ref("test");
            s->waitingToStart = r.waiting;
            p->step = s;
            steps.push_back(s);
        }
    }
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(manager.setupPartitionData(&pm), 0);
    for (const Row& r : rows) {
        // One busy partition is counted in two places, on itself and on the base partition it
        // covers. Each row uses a different base partition, so no count can hide another.
        EXPECT_EQ(bp(m, r.bp)->exclusive.getReal(), r.counted ? 1 : 0) << r.id;
        EXPECT_EQ(pm.findPartition(string(r.id))->exclusive.getReal(), r.counted ? 1 : 0) << r.id;
        EXPECT_EQ(log.count(std::string("KW: QX: -R(qx_part=") + r.id + ")"), r.counted ? 1 : 0) << r.id;
    }
    EXPECT_STREQ(bp(m, "R001")->partitionId.chars(), "P3");
    // A partition's external job is looked up by its name in the job table, whether or not a step
    // of ours holds it. P4 has no job there and stays empty.
    EXPECT_STREQ(pm.findPartition(string("P3"))->externalJobId.chars(), "other");
    EXPECT_STREQ(pm.findPartition(string("P1"))->externalJobId.chars(), "s.1.0");
    EXPECT_TRUE(pm.findPartition(string("P4"))->externalJobId.empty());
    for (cmStep* s : steps) s->rel_ref("test");
}

TEST_F(QxLoading, TheJobCountsFollowTheQueuesAndNeverGoNegative) {
    struct Row {
        bool enqueue;
        int state, jobs, running;
    } rows[] = {
        {true, Step::IDLE, 1, 0},        {true, Step::RUNNING, 2, 1},     {true, Step::TERMINATED, 2, 1},
        {false, Step::RUNNING, 1, 0},    {true, Step::VACATE_PENDING, 2, 1},
        // A step filed Terminated was never counted: dequeued, it counts
        // nothing off.
        {false, Step::TERMINATED, 2, 1}, {false, Step::VACATE_PENDING, 1, 0}, {false, Step::IDLE, 0, 0},
        {false, Step::TERMINATED, 0, 0},
    };
    // The rows run on from each other, so each expects the totals so far. Running and vacate
    // pending raise both counts, idle only the jobs: after the first three rows that makes 2 jobs,
    // 1 running.
    for (const Row& r : rows) {
        if (r.enqueue)
            manager.incrementQxJobCounts(r.state);
        else
            manager.decrementQxJobCounts(r.state);
        // Starting at -1 makes an output that was never written fail the comparison.
        int jobs = -1, running = -1;
        manager.getQxJobCounts(jobs, running);
        EXPECT_EQ(jobs, r.jobs) << r.state;
        EXPECT_EQ(running, r.running) << r.state;
    }
}

TEST_F(QxLoading, TheDrainFileDrainsTheBasePartitionsItsPatternsMatch) {
    QxDescriptionBuilder d(2, 1, 2);
    cmQxMachine m;
    ASSERT_EQ(load(d, m), 0);
    const std::string path = files->dir + "/drain";
    // The environment belongs to the whole process, so the variable is unset again before the test
    // ends, or later tests would read this file.
    setenv("KW_BP_DRAIN_FILE", path.c_str(), 1);
    // A drained base partition is recorded in three places: its flag, its count and the machine's
    // table. This checks that they agree for every one and returns the drained ids in list order.
    auto drained = [&]() {
        std::vector<std::string> out;
        for (const std::string& id : bpListIds(m)) {
            cmQxBP* b = bp(m, id.c_str());
            EXPECT_EQ(b->onDrain, b->drained != 0) << id;
            EXPECT_EQ(b->onDrain, m.drainedBPs.find(b->id) != m.drainedBPs.end()) << id;
            if (b->onDrain) out.push_back(id);
        }
        return out;
    };
    struct Row {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> drained;
    } rows[] = {
        {"a pattern matches anywhere in the name", {"  01  ", "R1"}, {"R100", "R001", "R101"}},
        {"a line holding # drains nothing", {"R0 # the first ones", "", "#R1"}, {}},
        {"a line of 300 characters ends the reading", {"R00", std::string(300, 'x'), "R1"}, {"R000", "R001"}},
    };
    // Each reading replaces the one before. In the first row "01", stripped of its blanks, matches
    // R001 and R101, and "R1" matches R100 and R101. In the last, "R1" comes after the long line
    // and is not read, so R100 stays undrained.
    for (const Row& r : rows) {
        QxDescriptionBuilder::writeDrainFile(path, r.lines);
        EXPECT_EQ(manager.readBPDrainFile(&m), 0) << r.what;
        EXPECT_EQ(drained(), r.drained) << r.what;
    }
    // Unset: nothing stays drained.
    unsetenv("KW_BP_DRAIN_FILE");
    // The answer is -1, but the call still does work: it releases what the last file drained.
    EXPECT_EQ(manager.readBPDrainFile(&m), -1);
    EXPECT_TRUE(drained().empty());
    setenv("KW_BP_DRAIN_FILE", (files->dir + "/none").c_str(), 1);
    LogCapture log(D_ALWAYS);
    // A file that cannot be opened gives the same -1 as no file at all; only the logged line tells
    // them apart.
    EXPECT_EQ(manager.readBPDrainFile(&m), -1);
    EXPECT_EQ(log.count("Cannot open drain bp file"), 1);
    unsetenv("KW_BP_DRAIN_FILE");
}

}  // namespace
