// The machine line's inventory in the negotiator's log: partitions, base
// partitions with their subdivisions, switches out of service and busy
// wires.
#include "preempt/preempt_resources_tracker.h"
#include "qx_model_fixture.h"

namespace {

// Prints the inventory of a 2x1x1 machine and counts the lines that reach the log. The first call
// passes no model and must give only the error; the second passes the fixture's machine and
// manager after partitions, base partitions and a node card have been put into chosen states by
// hand. Expected texts are parts of lines, so they fix the order and format of the fields they
// name.
class QxInventory : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 1, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
    }
    void TearDown() override {
        pm.reset();
        QxModelTest::TearDown();
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
};

TEST_F(QxInventory, TheDumpShowsWhatIsInUseAndSkipsWhatIsIdle) {
    LogCapture log(D_ALWAYS, D_HEXASPANONE_HI);
    // Without the negotiator's model: the error line alone.
    PreemptResourcesTracker::printHexaspanOneInventory();
    EXPECT_EQ(log.count("QX: inventory ERROR: cm::thecm->qxMachine() is NULL!"), 1);
    EXPECT_EQ(log.count("KW: QX: PT="), 0);

    cmQxPartition* mine = pm->getPartition(string("mine"));
    mine->state = QX_PARTITION_READY;
    mine->ownPartition = true;
    mine->shape = Size3D(1, 1, 1);
    mine->size = 512;
    cmQxPartition* foreign = pm->getPartition(string("foreign"));
    foreign->state = QX_PARTITION_READY;
    foreign->ownPartition = true;
    // An external job is what sets this partition apart: it is ready and ours like the other one,
    // yet its line must say reusable=F.
    foreign->externalJobId = "ext";
    virtual_spaces().setCount(2);
    mine->exclusive.setReal(1);
    bp(m, "R000")->onDrain = true;
    // Both base partitions are marked as subdivided, so the missing "ru" line of R000 can come
    // only from its being drained.
    bp(m, "R000")->sdb = 1;
    cmQxBP* sub = bp(m, "R100");
    sub->sdb = 1;
    cmQxNodeCard* busy = nodeCard(m, "R100", "N03");
    // This is the one card put to use, so it alone accounts for the single NC line.
    busy->partitionState = QX_PARTITION_BUSY;
    busy->partitionId = "small";
    // The error from the first call is removed, so the counts below belong to the second call.
    log.clear();
    PreemptResourcesTracker::printHexaspanOneInventory(&m, pm.get());
    EXPECT_EQ(log.count("KW: QX: PT=mine(READY) ex=1,1,0 KW's=T reusable=T shape=1x1x1 sz=512 conn=MESH"), 1)
        << text(log);
    EXPECT_EQ(log.count("KW: QX: PT=foreign(READY) ex=0,0,0 KW's=T reusable=F"), 1);
    EXPECT_EQ(log.count("KW: QX: BP=R000(UP; drained) SDB=Y"), 1) << text(log);
    EXPECT_EQ(log.count("KW: QX: BP=R000 ru = "), 0) << "a drained base partition shows no subdivision";
    EXPECT_EQ(log.count("KW: QX: BP=R100 ru = "), 1);
    EXPECT_EQ(log.count("KW: QX: NC="), 1) << "idle node cards are skipped";
    EXPECT_EQ(log.count("PT=small(BUSY) io=2"), 1) << text(log);
    EXPECT_EQ(log.count("KW: QX: Switch id="), 0) << "switches in service print nothing";
    EXPECT_EQ(log.count("QX: WIRE="), 0);
}

}  // namespace
