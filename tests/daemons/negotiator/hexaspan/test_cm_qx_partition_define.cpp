// Partitions the scheduler names, wires and defines in the control system's
// database, and their boot, free, removal and users there.
#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <memory>

#include "model/cm_step.h"
#include "offset_clock.h"
#include "qx_model_fixture.h"
#include "records/job/step_vars.h"

namespace {

using qxsim::Forced;
using qxsim::Partition;

// The generated name is a C string that the caller must free, so it is copied first.
std::string nextId() {
    char* id = generatePartitionID();
    std::string s = id;
    free(id);
    return s;
}

// The database as the bridge keeps it.
std::vector<Partition> database(const std::string& state) {
    std::vector<Partition> ps;
    // Reading under the directory lock keeps the list from mixing two states of the database.
    qxsim::DirectoryLock held(state);
    EXPECT_EQ(qxsim::read_partitions(state, ps), "");
    return ps;
}


// A name is "KW", the local time as yymmddhhmmss and a two-digit sequence, 16 characters in all. 3
// March 2008, 14:05:09 with sequence 07 gives KW08030314050907, so substr(14) is the sequence.
TEST(QxPartitionID, TheSequenceRunsFrom01To99AndTheTimeIsLocal) {
    OffsetClock clock;
    struct tm at = {};
    at.tm_year = 108;
    at.tm_mon = 2;
    at.tm_mday = 3;
    at.tm_hour = 14;
    at.tm_min = 5;
    at.tm_sec = 9;
    // With -1 mktime itself decides whether daylight saving applies, so the hour comes back as 14
    // in whatever zone the test runs.
    at.tm_isdst = -1;
    // The clock stands still at this second, so successive names differ in their sequence alone.
    OffsetClock::standing = static_cast<long>(mktime(&at));
    std::string id = nextId();
    // The sequence may already have been advanced by earlier calls in the process, so it is run
    // forward to a known point. There are 99 values, so 100 steps are enough to meet 06.
    for (int i = 0; i < 100 && id.substr(14) != "06"; i++) id = nextId();
    ASSERT_EQ(id.substr(14), "06");
    EXPECT_EQ(nextId(), "KW08030314050907");
    for (int i = 0; i < 100 && id.substr(14) != "99"; i++) id = nextId();
    EXPECT_EQ(id.size(), 16u);
    // After 99 the sequence wraps to 01 within the same second.
    EXPECT_EQ(nextId(), "KW08030314050901") << "00 never occurs";
}

// Gives each test a loaded machine of 2 x 2 x 1 base partitions. A partition from invent exists
// only as an object until addPartition writes it to the database, and the test that invents it
// gives it back with rel_ref.
class QxPartitionDefine : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        ASSERT_EQ(load(d, m), 0);
    }
    // A new partition of the scheduler over whole base partitions.
    cmQxPartition* invent(const std::vector<const char*>& bps) {
        cmQxPartition* p = wholePartition(m, "", bps);
        p->setDefaultParameters();
        return p;
    }
    // The bridge reads its forced results at its next call on the database.
    static void refreshBridge() {
        // The answer does not matter; the call is made only so that the bridge picks up what
        // writeForced left. A record is freed only if the call succeeded and handed one over.
        rm_partition_t* r = nullptr;
        if (rm_get_partition_p("none", &r) == 0) rm_free_partition_p(r);
    }
    QxDescriptionBuilder d{2, 2, 1};
    cmQxMachine m;
};

TEST_F(QxPartitionDefine, AnInventedPartitionIsDefinedUnderAGeneratedName) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // Owner, images and the mark of our own partition are already set before anything is defined,
    // so the checks that follow need no database.
    cmQxPartition* p = invent({"R000", "R100"});
    EXPECT_STREQ(p->owner.chars(), "root");
    EXPECT_STREQ(p->MloaderImage.chars(), "/images/mloader.elf");
    EXPECT_TRUE(p->ownPartition);
    ASSERT_EQ(p->addPartition(nullptr), QxManager::QX_SUCCESS) << text(log);
    EXPECT_EQ(p->id.length(), 16);
    EXPECT_EQ(std::string(p->id.chars()).substr(0, 2), "KW");
    // The record is looked up under the name addPartition has just put into the object.
    std::shared_ptr<Partition> db = inDatabase(p->id.chars());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->description, "Vorlane Partition");
    EXPECT_EQ(db->owner, "root");
    EXPECT_EQ(db->bps, (std::vector<std::string>{"R000", "R100"}));
    EXPECT_EQ(db->cnloadImage, "/images/cnload.elf");
    // Reread from the database.
    EXPECT_TRUE(p->ownPartition && p->resourcesInitialized);
    // Two base partitions of 512 nodes each give 1024.
    EXPECT_EQ(p->size, 1024);
    EXPECT_EQ(p->state, QX_PARTITION_FREE);
    p->rel_ref(nullptr);
}

TEST_F(QxPartitionDefine, DuplicateNamesAreTriedTenTimes) {
    LogCapture log(D_ALWAYS, D_HEXASPANONE_HI);
    // All ten attempts are answered with "exists", so the retries run out and addPartition has to
    // give up.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_add_partition", 10, QXB_PARTITION_EXISTS}});
    cmQxPartition* p = invent({"R000"});
    EXPECT_EQ(p->addPartition(nullptr), QxManager::QX_FAILURE);
    // The count left is logged after each duplicate, from 9 down to 0. The newline in the pattern
    // ends the number, so only that exact count matches.
    for (int left = 9; left >= 0; left--)
        EXPECT_EQ(log.count("is a duplicate, num_retries=" + std::to_string(left) + "\n"), 1) << text(log);
    EXPECT_TRUE(database(files->state).empty());
    p->rel_ref(nullptr);
}

TEST_F(QxPartitionDefine, RefusedDefinitionsSendNothing) {
    LogCapture log(D_ALWAYS);
    // The Linux-SMP images are required for type 4.
    cmStep step("h.1.0");
    StepVars* vars = new StepVars;
    // The partition type reaches addPartition through the step's variables and decides which
    // images it demands. The calls with a null step carry no such type.
    vars->qxPartitionType = QX_HTC_LINUX_SMP;
    step.stepVars(vars);
    cmQxPartition* p = invent({"R000"});
    p->linuxSmpIoLoadImage = "";
    EXPECT_EQ(p->addPartition(&step), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("The bridge configuration file does not contain all required parameter."), 1);
    // A half node card whose I/O node cannot be attached would define the
    // whole card.
    cmQxPartition* half = smallPartition(m, "", "R010", {"N03"}, 16, {"J01"});
    half->setDefaultParameters();
    // One failure is queued, so it spoils the first attempt below and is used up before the
    // second.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_set_data:4010", 1, QXB_INVALID_INPUT}});
    // Without this call the forced failure might not be known to the bridge when addPartition sets
    // its data, and the definition could go through.
    refreshBridge();
    // Failing to set the I/O node must end the whole definition, not merely leave the I/O node
    // out, and the database must stay empty.
    EXPECT_EQ(half->addPartition(nullptr), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("failure setting I/O node data for 16way partition"), 1) << text(log);
    EXPECT_TRUE(database(files->state).empty());
    // Without the failure it is one node card with its I/O node.
    ASSERT_EQ(half->addPartition(nullptr), QxManager::QX_SUCCESS) << text(log);
    // The same object is used again after the refusal, so a failed addPartition must leave it fit
    // for another try.
    std::shared_ptr<Partition> db = inDatabase(half->id.chars());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->nodeCards.size(), 1u);
    EXPECT_EQ(db->nodeCards[0].id, "N03");
    EXPECT_EQ(db->nodeCards[0].ionodes, (std::vector<std::string>{"J01"}));
    EXPECT_TRUE(db->switches.empty());
    // A whole node card has 32 nodes, as the four cards with 128 nodes in the load tests show, so
    // one card with a single I/O node counts 16.
    EXPECT_EQ(half->size, 16);
    p->rel_ref(nullptr);
    half->rel_ref(nullptr);
}

TEST_F(QxPartitionDefine, WiringsGiveBasePartitionsInOrderAndPassThroughConnections) {
    cmQxPartition p(&m);
    cmQxWiring wx, wy, wz;
    // A base partition is taken when the masks of all three dimensions have its coordinate set.
    // Here x may be 0 or 1, y only 1 and z only 0, which gives (0,1,0) and then (1,1,0).
    wx.bp_mask = {true, true};
    wy.bp_mask = {false, true};
    wz.bp_mask = {true};
    p.setWiring(wx, wy, wz, false);
    ASSERT_EQ(p.bps.size(), 2u);
    EXPECT_EQ(p.bps[0]->kw_loc, Size3D(0, 1, 0));
    EXPECT_EQ(p.bps[1]->kw_loc, Size3D(1, 1, 0));
    // Masks alone select base partitions; switches come only from updateSwitches.
    EXPECT_EQ(p.switchList.list.count, 0);

    // Through Y_R010 from the cable out of Y_R000 to the cable back; a
    // wire into a base partition adds nothing.
    p.updateSwitches(wire(m, "Y_R000.out"), wire(m, "Y_R010.Y_R000"));
    EXPECT_EQ(p.switchList.list.count, 0);
    // Both calls pass through Y_R010, so the second must add a connection to the switch already
    // listed instead of listing it twice: one switch, two connections.
    p.updateSwitches(wire(m, "Y_R000.Y_R010"), wire(m, "Y_R010.Y_R000"));
    p.updateSwitches(wire(m, "Y_R000.Y_R010"), wire(m, "Y_R010.out"));
    ASSERT_EQ(p.switchList.list.count, 1);
    // A null cursor starts the walk at the first element.
    UiList<QxSwitch>::cursor_t c = nullptr;
    QxSwitch* s = p.switchList.list.next(c);
    EXPECT_EQ(s->id, "Y_R010");
    EXPECT_EQ(s->bpId, "R010");
    ASSERT_EQ(s->portConnectionList.list.count, 2);
    UiList<QxPortConnection>::cursor_t k = nullptr;
    QxPortConnection* first = s->portConnectionList.list.next(k);
    // The cable from Y_R000 arrives at port 3 and the cable back leaves at port 2, so the
    // connection runs from 3 to 2.
    EXPECT_EQ(first->fromPort, QX_PORT_3);
    EXPECT_EQ(first->toPort, QX_PORT_2);
}

// The steps build on each other: the state, users and owner that one leaves in the database are
// what the next starts from, so their order matters.
TEST_F(QxPartitionDefine, BootFreeRemovalAndUsers) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Partition admin = QxDescriptionBuilder::partition("admin", 0, {"R000"});
    admin.owner = "alice";
    QxDescriptionBuilder::writePartitions(files->state, {admin});
    // A free partition is not in the cycle's reload; it is read by name.
    cmQxPartitionManager pm(&m);
    ASSERT_EQ(pm.loadPartitions(), QxManager::QX_SUCCESS);
    EXPECT_EQ(pm.findPartition(string("admin")), nullptr);
    // getPartition hands out an object for the name even when the index has none. The record is
    // read only by loadResources, which is why that call follows.
    cmQxPartition* a = pm.getPartition(string("admin"));
    ASSERT_EQ(a->loadResources(), 0);
    ASSERT_FALSE(a->ownPartition);

    // A failed boot keeps an administrator's definition, and removes ours.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"pm_create_partition", 2, -1}});
    EXPECT_EQ(a->createPartition(), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("pm_create_partition failed for partition admin, rc=-1"), 1);
    EXPECT_NE(inDatabase("admin"), nullptr);
    cmQxPartition* ours = invent({"R100"});
    ASSERT_EQ(ours->addPartition(nullptr), QxManager::QX_SUCCESS);
    EXPECT_EQ(ours->createPartition(), QxManager::QX_FAILURE);
    // addPartition had written this record, so its absence shows that the failed boot removed it.
    EXPECT_EQ(inDatabase(ours->id.chars()), nullptr);

    // Booted, then freed; free in both needs no call.
    ASSERT_EQ(a->createPartition(), QxManager::QX_SUCCESS);
    EXPECT_EQ(inDatabase("admin")->state, qxsim::P_READY);
    EXPECT_EQ(a->destroyPartition(), QxManager::QX_SUCCESS);
    EXPECT_TRUE(a->destroyed);
    EXPECT_FALSE(a->reuseAllowed);
    EXPECT_EQ(inDatabase("admin")->state, qxsim::P_FREE);
    // The flag is put back so that the second call starts as if nothing had been destroyed. Object
    // and record are both free by now, and the message shows that this was noticed.
    a->destroyed = false;
    EXPECT_EQ(a->destroyPartition(), QxManager::QX_SUCCESS);
    EXPECT_EQ(log.count("Partition admin is already free, no need to be destroyed."), 1);
    // A booted partition whose record cannot be read is freed, not taken
    // for free.
    ASSERT_EQ(a->createPartition(), QxManager::QX_SUCCESS);
    // Only one read fails. With the state unknown, destroyPartition must go on to free the
    // partition instead of taking the short way out for a free one.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_get_partition", 1, QXB_INTERNAL_ERROR}});
    // Emptied so that the counts below belong to this call alone.
    log.clear();
    EXPECT_EQ(a->destroyPartition(), QxManager::QX_SUCCESS);
    EXPECT_EQ(log.count("Unable to read partition data from database (rm_get_partition(admin)"), 1) << text(log);
    EXPECT_EQ(log.count("Partition admin has been destroyed."), 1);

    // Users: the owner and the listed ones; a free or unowned partition
    // lets anybody on.
    struct Row {
        const char* owner;
        std::vector<const char*> users;
        int state;
        const char* who;
        int allowed;
    } rows[] = {
        {"", {}, QX_PARTITION_READY, "zed", 1},     {"alice", {"bob"}, QX_PARTITION_FREE, "zed", 1},
        {"alice", {"bob"}, QX_PARTITION_READY, "alice", 1}, {"alice", {"bob"}, QX_PARTITION_READY, "bob", 1},
        {"alice", {"bob"}, QX_PARTITION_READY, "zed", 0},
    };
    // Only the last row is refused: the partition has an owner, is not free, and zed is neither
    // that owner nor listed. A new object for each row keeps users from carrying over.
    for (const Row& r : rows) {
        cmQxPartition p(&m);
        p.owner = r.owner;
        for (const char* u : r.users) p.users.insert(string(u));
        p.state = r.state;
        EXPECT_EQ(p.checkUser(string(r.who)), r.allowed) << r.owner << " " << r.who;
    }
    ASSERT_EQ(a->createPartition(), QxManager::QX_SUCCESS);
    // Rereading gives the object the owner and users the database has, against which the user
    // calls below work.
    ASSERT_EQ(a->loadResources(), 0);
    // Adding the owner succeeds but stores nothing, which is why alice is not in the list checked
    // below.
    EXPECT_EQ(a->addUser(string("alice")), QxManager::QX_SUCCESS);
    EXPECT_EQ(a->addUser(string("carol")), QxManager::QX_SUCCESS);
    EXPECT_EQ(a->addUser(string("dave")), QxManager::QX_SUCCESS);
    EXPECT_EQ(inDatabase("admin")->users, (std::vector<std::string>{"carol", "dave"}));
    // setUser replaces the users with one. The forced error spoils the first removal, so carol
    // stays, dave goes and bob is added. The database then has two users while the object keeps
    // one, and the call still succeeds.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_remove_part_user", 1, QXB_INTERNAL_ERROR}});
    EXPECT_EQ(a->setUser(string("bob")), QxManager::QX_SUCCESS);
    EXPECT_EQ(a->users.size(), 1);
    EXPECT_STREQ(a->owner.chars(), "alice");
    EXPECT_EQ(inDatabase("admin")->users, (std::vector<std::string>{"carol", "bob"}));
    // The object lists one user fewer than the database here, so clearing must reach users the
    // object does not list.
    EXPECT_EQ(a->ClearUsers(), QxManager::QX_SUCCESS);
    EXPECT_TRUE(inDatabase("admin")->users.empty());
    EXPECT_EQ(a->users.size(), 0);

    // HTC mode and images of a free partition; a busy or unreadable one,
    // or type 0, is refused.
    EXPECT_EQ(a->setPartitionTypeForHTC(QX_HTC_SMP), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("Partition admin is not in FREE state"), 1);
    ASSERT_EQ(a->destroyPartition(), QxManager::QX_SUCCESS);
    ASSERT_EQ(a->loadResources(), 0);
    EXPECT_EQ(a->setPartitionTypeForHTC(QX_HPC), QxManager::QX_FAILURE);
    EXPECT_EQ(log.count("The partition type value is invalid"), 1);
    // If the record cannot be read, it is not known whether the partition is free, so the change
    // is refused. The failure is used up by that call and the next one succeeds.
    QxDescriptionBuilder::writeForced(files->state, {Forced{"rm_get_partition", 1, QXB_INTERNAL_ERROR}});
    EXPECT_EQ(a->setPartitionTypeForHTC(QX_HTC_VN), QxManager::QX_FAILURE);
    EXPECT_EQ(a->setPartitionTypeForHTC(QX_HTC_LINUX_SMP), QxManager::QX_SUCCESS);
    EXPECT_EQ(inDatabase("admin")->bootOption, "l");
    // The images follow the type set just before: the loader is now the SMP one instead of
    // /images/mloader.elf.
    EXPECT_EQ(a->SetImageForHTC(), QxManager::QX_SUCCESS);
    EXPECT_STREQ(a->MloaderImage.chars(), "/images/smp-mloader.elf");
    EXPECT_EQ(a->setOwner(string("erin")), QxManager::QX_SUCCESS);
    EXPECT_EQ(inDatabase("admin")->owner, "erin");
    EXPECT_EQ(a->removePartition(), QxManager::QX_SUCCESS);
    EXPECT_EQ(inDatabase("admin"), nullptr);
    // The record is already gone, and a second removal reports that as a failure.
    EXPECT_EQ(a->removePartition(), QxManager::QX_FAILURE);
    // This object outlives its database record until the test gives up its reference. The one
    // named "admin" came from the manager and is not released here.
    ours->rel_ref(nullptr);
}

}  // namespace
