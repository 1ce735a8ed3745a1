// The fair-share table bound to its store: what the job queue daemon adds
// is in the store, a new table (the next start) reads it back, clear_db
// empties both, and an entry that cannot be read is left out.
#include <fcntl.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "file_text.h"
#include "fair_share_tables.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "kwapi/spool/job_queue.h"

namespace {

class FairShareStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("vorax-fsstore");
        ASSERT_FALSE(dir.empty());
        path = dir + "/fair_share_queue";
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }

    static FairShareHashtable* step(const char* user, const char* group, double cpu, long stamp) {
        return user_and_group_table("step", user, cpu, group, cpu, stamp);
    }
    static double cpu(FairShareHashtable& t, const char* key) { return fair_share_cpu(t, key); }

    std::string dir, path;
};

TEST_F(FairShareStore, UsageSurvivesARestartAndClearDbEmptiesTheStore)
{
    FairShareData::decay_seconds = 0;
    {
        FairShareQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        FairShareHashtable t("globalScheddFairShareHashtable");
        EXPECT_EQ(t.readFairShareQueue(&q), 0);
        for (auto* s : {step("alice", "staff", 2.5, 100), step("alice", "staff", 1.5, 100), step("bob", "staff", 1, 100)}) {
            t.add(s, "KvDaemon::completeStep");
            delete s;
        }
        EXPECT_DOUBLE_EQ(cpu(t, "USER_alice"), 4.0);
        EXPECT_DOUBLE_EQ(cpu(t, "GROUP_staff"), 5.0);
    }
    {
        // The next start reads what was added; a broken entry is left out.
        FairShareQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        datum junk{const_cast<char*>("7 x"), 3};
        ASSERT_EQ(q.storeEntry("USER_junk", junk), 0);
        FairShareHashtable t("globalScheddFairShareHashtable");
        EXPECT_EQ(t.readFairShareQueue(&q), 3);
        EXPECT_DOUBLE_EQ(cpu(t, "USER_alice"), 4.0);
        EXPECT_DOUBLE_EQ(cpu(t, "USER_bob"), 1.0);
        EXPECT_DOUBLE_EQ(cpu(t, "GROUP_staff"), 5.0);
        EXPECT_EQ(t.do_find(string("USER_alice"))->time_stamp, 100);
        t.clear_db("test");
        EXPECT_EQ(t.size(), 0);
    }
    FairShareQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    FairShareHashtable t("again");
    EXPECT_EQ(t.readFairShareQueue(&q), 0);
}

}  // namespace
