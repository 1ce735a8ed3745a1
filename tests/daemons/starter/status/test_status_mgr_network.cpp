// The network records of a step in its status file, read back by a
// restarted starter.
#include "../starter_fixture.h"

#include "records/job/status.h"
#include "records/job/switch_table.h"

namespace {

class NetworkRecords : public StarterFixture {};

TEST_F(NetworkRecords, WindowsAndInterfacesAreRecordedAsTheyComeAndReadBack)
{
    makeJob(1);
    SerialMgr m(job);
    StatusMgr* sm = m.statusMgr();
    sm->runEpilog(0);
    sm->runUeEpilog(0);
    KwSwitchTable* t = new KwSwitchTable();
    t->get_ref(nullptr);
    t->networkIds.insert(7ULL);
    t->addEntry(10, 3);
    t->addEntry(20, 4);
    t->addEntry(11, 3);
    sm->switchTableLoaded(t, 3);
    sm->switchTableLoaded(t, 4);
    t->rel_ref(nullptr);
    sm->vipInterfaceMounted(string("vip0"));
    sm->vipInterfaceMounted(string("vip1"));
    EXPECT_EQ(sm->switchTableFlag, 1);
    EXPECT_EQ(sm->vipFlag, 1);
    SimpleVector<int>& lid3 = sm->adapterWindowList(3);
    ASSERT_EQ(lid3.size(), 2);
    EXPECT_EQ(lid3[0], 10);
    EXPECT_EQ(lid3[1], 11);
    EXPECT_EQ(sm->adapterWindowList(5).size(), 0);

    // A starter restarted for recovery finds every window and name.
    {
        StatusMgr back(step, m.statusFile, nullptr);
        ASSERT_EQ(back.restore(), 0);
        EXPECT_EQ(back.switchTableFlag, 1);
        ASSERT_EQ(back.windowList.size(), 3);
        EXPECT_EQ(back.windowList[0].window, 10);
        EXPECT_EQ(back.windowList[0].lid, 3);
        EXPECT_EQ(back.windowList[2].window, 20);
        EXPECT_EQ(back.windowList[2].lid, 4);
        EXPECT_EQ(back.adapterWindowList(4).size(), 1);
        EXPECT_EQ(back.vipFlag, 1);
        ASSERT_EQ(back.vipNames.size(), 2);
        EXPECT_STREQ(back.vipNames[0].chars(), "vip0");
        EXPECT_STREQ(back.vipNames[1].chars(), "vip1");
    }
    // Undone: the flags go back to 0, the lists stay for the log.
    sm->switchTableUnloaded();
    sm->vipInterfacesUnmounted();
    StatusMgr after(step, m.statusFile, nullptr);
    ASSERT_EQ(after.restore(), 0);
    EXPECT_EQ(after.switchTableFlag, 0);
    EXPECT_EQ(after.vipFlag, 0);
    EXPECT_EQ(after.windowList.size(), 0);
}

TEST_F(NetworkRecords, InterfacesOfAStepWithoutTablesAreStillFoundOnRecovery)
{
    // Past the epilog marks only records 29 and 110 are there: the missing
    // flags before them do not end the reading.
    StatusFile f(string("node1.example.com.8.0"));
    ASSERT_EQ(f.create(), 0);
    int zero = 0, one = 1;
    ASSERT_EQ(f.save(StatusFile::EPILOG_PENDING, &zero), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::UE_EPILOG_PENDING, &zero), StatusFile::OK);
    string name("vip4");
    ASSERT_EQ(f.save(StatusFile::VIRTUAL_INTERFACE_FLAG, &one), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::VIRTUAL_INTERFACE_NAMES, &name), StatusFile::OK);
    StatusMgr r(nullptr, &f, nullptr);
    ASSERT_EQ(r.restore(), 0);
    EXPECT_EQ(r.switchTableFlag, 0);
    EXPECT_EQ(r.vipFlag, 1);
    ASSERT_EQ(r.vipNames.size(), 1);
    EXPECT_STREQ(r.vipNames[0].chars(), "vip4");
}

}  // namespace
