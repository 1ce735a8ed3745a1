// Partition objects read from the control system's database: sizes, shapes,
// I/O nodes, marks, the wires of their switches, the refused records, and
// the cycle's reload and the query's loads.
#include "qx_model_fixture.h"

namespace {

using qxsim::Partition;

// Each test writes records, has a manager turn them into objects of the loaded machine m, and
// checks those objects. Names in the records are resolved against m, so m must be loaded first.
class QxPartitionLoad : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(d, m), 0);
    }
    // Copies into standard types, so that a whole list can be compared in one check and printed
    // when it differs.
    static std::vector<std::string> names(const Vector<string>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); i++) out.push_back(v[i].chars());
        return out;
    }
    QxDescriptionBuilder d{2, 2, 1};
    cmQxMachine m;
};

TEST_F(QxPartitionLoad, RecordsBecomePartitionsOfTheModel) {
    LogCapture log(D_ALWAYS);
    Partition two = QxDescriptionBuilder::partition("two", 2, {"R000", "R100"});
    // Eight psets in each of the two base partitions make 16 I/O nodes. The names are listed for
    // one base partition only, on every second of its 16 node cards: N00, N02 and so on to N14.
    two.psets = 8;
    two.description = "Vorlane Partition";
    two.bootOption = "v";
    two.owner = "alice";
    two.users = {"bob", "carol"};
    Partition small = QxDescriptionBuilder::partition("small", 4, {"R010"});
    small.small = 1;
    // One node card with only one I/O node named is half a card, which gives 16 nodes.
    small.nodeCards.push_back(qxsim::PartitionNodeCard{"N00", {"J01"}});
    small.description = "an administrator's";
    Partition quarter = QxDescriptionBuilder::partition("quarter", 4, {"R110"});
    quarter.small = 1;
    // Four cards of 32 nodes make 128, and two I/O nodes on each make 8.
    for (const char* nc : {"N00", "N01", "N02", "N03"}) quarter.nodeCards.push_back(qxsim::PartitionNodeCard{nc, {"J00", "J01"}});
    // Refused, because node cards are only accepted for a partition inside a single base
    // partition.
    Partition cardsOnTwo = QxDescriptionBuilder::partition("cardsOnTwo", 4, {"R000", "R010"});
    cardsOnTwo.nodeCards.push_back(qxsim::PartitionNodeCard{"N00", {}});
    Partition noPsets = QxDescriptionBuilder::partition("noPsets", 4, {"R000"});
    noPsets.psets = 0;
    Partition badCard = QxDescriptionBuilder::partition("badCard", 4, {"R000"});
    // No base partition of the machine has a node card of this name, so the record cannot be
    // resolved.
    badCard.nodeCards.push_back(qxsim::PartitionNodeCard{"N77", {}});
    QxDescriptionBuilder::writePartitions(files->state, {two, small, quarter, cardsOnTwo, noPsets, badCard});

    cmQxPartitionManager pm(&m);
    ASSERT_EQ(pm.loadPartitions(), QxManager::QX_SUCCESS);
    // Three of the six records are good. A bad one is skipped without ending the load, so
    // loadPartitions still reports success.
    EXPECT_EQ(pm.partitions.size(), 3u) << text(log);
    cmQxPartition* p = pm.findPartition(string("two"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, 1024);
    EXPECT_EQ(p->shape, Size3D(2, 1, 1));
    EXPECT_EQ(p->ionodeCount, 16);
    EXPECT_EQ(names(p->ionodeIds), (std::vector<std::string>{"N00-J00", "N02-J00", "N04-J00", "N06-J00", "N08-J00",
                                                               "N10-J00", "N12-J00", "N14-J00"}));
    // Follows from the description, the same text addPartition writes. "small" has another
    // description and is not ours.
    EXPECT_TRUE(p->ownPartition);
    EXPECT_TRUE(p->resourcesInitialized && p->initializedOnce);
    // The boot option "v" stands for this type; "small" sets none and is an ordinary HPC
    // partition.
    EXPECT_EQ(p->partitionType, QX_HTC_VN);
    EXPECT_EQ(p->state, QX_PARTITION_READY);
    EXPECT_EQ(pm.findPartition(string("small"))->state, QX_PARTITION_BUSY);
    EXPECT_STREQ(p->owner.chars(), "alice");
    EXPECT_EQ(names(p->users), (std::vector<std::string>{"bob", "carol"}));
    EXPECT_EQ(p->bps.size(), 2u);
    // Just one reference exists, so findPartition adds none that its caller would have to release.
    EXPECT_EQ(p->display_ref(), 1);

    cmQxPartition* s = pm.findPartition(string("small"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, 16);
    EXPECT_EQ(s->ionodeCount, 1);
    EXPECT_EQ(names(s->ionodeIds), (std::vector<std::string>{"N00-J01"}));
    ASSERT_EQ(s->ionodes.size(), 1u);
    EXPECT_EQ(s->ionodes[0]->id, "J01");
    EXPECT_FALSE(s->ownPartition);
    EXPECT_EQ(s->partitionType, QX_HPC);

    cmQxPartition* q = pm.findPartition(string("quarter"));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->size, 128);
    EXPECT_EQ(q->nodeCards.size(), 4u);
    EXPECT_EQ(q->ionodeCount, 8);

    EXPECT_EQ(log.count("Partition cardsOnTwo has BPNum=2 and NodeCardNum=1"), 1) << text(log);
    EXPECT_EQ(log.count("nodecard N77 not found in BP R000"), 1);
    // One for each refused record: cardsOnTwo, noPsets and badCard.
    EXPECT_EQ(log.count("failure reading partition data"), 3) << "noPsets divides by nothing";
    EXPECT_EQ(log.count("Failed to initialize partition. Skipping current partition."), 3);
    EXPECT_EQ(log.count("KW: QX: PT=two small=F KW's=T ST="), 1) << text(log);

    // A failed list leaves the index as it was; a new one replaces it.
    QxDescriptionBuilder::writeForced(files->state, {qxsim::Forced{"rm_get_partitions", 1, QXB_INTERNAL_ERROR}});
    EXPECT_EQ(pm.loadPartitions(), QxManager::QX_FAILURE);
    EXPECT_EQ(pm.partitions.size(), 3u);
    QxDescriptionBuilder::writePartitions(files->state, {small});
    ASSERT_EQ(pm.loadPartitions(), QxManager::QX_SUCCESS);
    // "two" and "quarter" are no longer in the list, so they must leave the index as well.
    EXPECT_EQ(pm.partitions.size(), 1u);
    EXPECT_EQ(pm.findPartition(string("two")), nullptr);
}

TEST_F(QxPartitionLoad, TwoSwitchesNamingOneCableAddItOnce) {
    Partition p = QxDescriptionBuilder::partition("ring", 2, {"R000", "R010"});
    // Each switch has one connection with two ends, so four ends are looked up. The cable
    // Y_R000.Y_R010 is met from both sides, which leaves three different wires.
    qxsim::PartitionSwitch from{"Y_R000", {qxsim::Connection{2, 0}}};
    qxsim::PartitionSwitch to{"Y_R010", {qxsim::Connection{1, 3}}};
    p.switches = {from, to};
    QxDescriptionBuilder::writePartitions(files->state, {p});
    cmQxPartitionManager pm(&m);
    ASSERT_EQ(pm.loadPartitions(), QxManager::QX_SUCCESS);
    cmQxPartition* r = pm.findPartition(string("ring"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->switchList.list.count, 2);
    // The cable from both ends, the wire into the first switch and the one
    // out of the second.
    EXPECT_EQ(names(r->wireIds), (std::vector<std::string>{"Y_R000.Y_R010", "Y_R000.in", "Y_R010.out"}));
    // R000 and R010 differ in y only, hence one by two by one.
    EXPECT_EQ(r->shape, Size3D(1, 2, 1));

    // From the object model's record: the same components, by name.
    cmQxPartition copy(&m);
    // The copy looks the names up in its own machine, which is the same m, so both partitions must
    // end up with the very same base partitions and wires.
    EXPECT_TRUE(copy.initializeFromQxPartition(r));
    EXPECT_EQ(copy.bps, r->bps);
    EXPECT_EQ(copy.wires, r->wires);
    EXPECT_EQ(copy.size, 1024);
    // A single name the machine does not know makes the whole initialization fail.
    r->bpIds.insert(string("R999"));
    LogCapture log(D_ALWAYS);
    EXPECT_FALSE(copy.initializeFromQxPartition(r));
    EXPECT_EQ(log.count("bp \"R999\" not found in qx_mach"), 1);
    // Without a machine there is nothing to look names up in, so the call must return false and
    // not follow the null pointer.
    cmQxPartition orphan(nullptr);
    EXPECT_FALSE(orphan.initializeFromQxPartition(r));
}

// Unlike the cycle's reload, these loads include free partitions, so P1 is found.
TEST_F(QxPartitionLoad, TheQueryLoadsAllOrTheNamedPartitions) {
    QxDescriptionBuilder::writePartitions(files->state, {QxDescriptionBuilder::partition("P1", 0, {"R000"}),
                                                         QxDescriptionBuilder::partition("P2", 2, {"R100"}),
                                                         QxDescriptionBuilder::partition("P3", 5, {"R010"})});
    cmQxPartitionManager pm(&m);
    struct Row {
        std::vector<const char*> asked;
        std::vector<std::string> got;
    } rows[] = {
        {{"ALL"}, {"P1", "P2", "P3"}},
        {{"P2", "P9", "P1"}, {"P2", "P1"}},
        {{}, {}},
    };
    for (const Row& r : rows) {
        // A new target for each row, so that the list holds only what this load added.
        QxMachine target;
        Vector<string> asked;
        for (const char* a : r.asked) asked.insert(string(a));
        EXPECT_EQ(pm.loadPartitions(&target, asked), QxManager::QX_SUCCESS);
        std::vector<std::string> got;
        UiList<QxPartition>::cursor_t c = nullptr;
        while (QxPartition* p = target.partitionList.list.next(c)) got.push_back(p->id.chars());
        EXPECT_EQ(got, r.got);
    }
    // A partition reread in place.
    cmQxPartition* p = pm.machine->partitionManager->getPartition(string("P2"));
    EXPECT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->size, 512);
    // An object is returned even for a name the database does not have. Only loadResources finds
    // that out, and returns 1.
    cmQxPartition* gone = pm.getPartition(string("P9"));
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(gone->loadResources(), 1);
    EXPECT_EQ(log.count("Unable to read partition data from database (rm_get_partition(P9) rmrc="), 1);
}

}  // namespace
