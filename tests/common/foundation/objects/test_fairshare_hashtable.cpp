/*
 * Checks the fair-share table by the log lines it writes as well as by its contents, from creation
 * to destruction. The fixture captures the log, and texts() hands over the lines and empties the
 * capture, so a test calls it once to drop set-up lines and again after the step it examines. A
 * write lock shows up as three lines: the attempt with value 1, then the grant and the release
 * notice with value 0.
 */
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "log_capture.h"
#include "foundation/wire/kw_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class FairShareTableTest : public ::testing::Test {
protected:
    // The captured lines from their "FAIRSHARE: " text on; the capture
    // starts afresh.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string& l : log.lines()) {
            size_t at = l.find("FAIRSHARE: ");
            // A line without the marker is kept whole, so unexpected output still upsets the
            // counts and comparisons.
            out.push_back(at == std::string::npos ? l : l.substr(at));
        }
        log.clear();
        return out;
    }

    // As a fixture member it exists before a test's tables and outlives them, so it catches their
    // constructor and destructor lines.
    LogCapture log{D_LOCKING};
};

// Exposes the table for the checks.
class Probe : public FairShareHashtable {
public:
    using FairShareHashtable::FairShareHashtable;
    // Returns a reference to the protected member, so checks see the live table and not a copy.
    table_type& records() { return table; }
};

}  // namespace

TEST_F(FairShareTableTest, NullNameAndCreationLine)
{
    {
        Probe t(nullptr);
        EXPECT_STREQ(t.getName().chars(), "NewTable");
        std::vector<std::string> got = texts();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], "FAIRSHARE: FairShareHashtable NewTable has been created.\n");
        EXPECT_EQ(t.records().bucketCount(), 19u);
        EXPECT_EQ(t.records().size(), 0u);
    }
    Probe named("globalCMFairShareHashtable");
    // Only the last line is compared, because the first table's destructor lines are still in the
    // capture ahead of it.
    EXPECT_EQ(texts().back(),
              "FAIRSHARE: FairShareHashtable globalCMFairShareHashtable has been created.\n");
}

TEST_F(FairShareTableTest, ClearWithNullCallerTracesDefaultLabel)
{
    Probe t("users");
    FairShareData* record = new FairShareData(string("alice"), 1.0, 1, FairShareData::FS_USER, 0.0);
    // The test's own reference keeps the record alive once the table has let go.
    record->get_ref("test");
    t.insert(string("alice"), record, "void test()");
    // The same record under a second key takes a second table reference: 1 + 2 = 3 before clear, 1
    // after it, and 0 once the test releases its own.
    t.insert(string("bob"), record, nullptr);
    EXPECT_EQ(t.do_find(string("alice")), record);
    EXPECT_EQ(t.records().size(), 2u);
    texts();

    t.clear(nullptr);
    EXPECT_EQ(t.records().size(), 0u);
    EXPECT_EQ(t.do_find(string("alice")), nullptr);
    std::vector<std::string> want = {
        "FAIRSHARE: void FairShareHashtable::clear(const char*): Attempting to lock FairShareHashtable users for write, value = 1\n",
        "FAIRSHARE: void FairShareHashtable::clear(const char*): Got FairShareHashtable write lock, value = 0\n",
        "FAIRSHARE: void FairShareHashtable::clear(const char*): Releasing lock on FairShareHashtable users , value = 0\n",
    };
    EXPECT_EQ(texts(), want);
    // The log cannot show this, since the release line is written while the value is still 0.
    EXPECT_EQ(t.getLock().internal()->value.load(), 1);   // released
    EXPECT_EQ(record->rel_ref("test"), 0);   // the table let both references go
}

TEST_F(FairShareTableTest, InsertAndDestructorLabels)
{
    std::vector<std::string> got;
    {
        Probe t("group1");
        texts();
        t.insert(string("g"), nullptr, nullptr);
        got = texts();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], "FAIRSHARE: void FairShareHashtable::insert(const String&, FairShareData*, const char*): "
                          "Attempting to lock FairShareHashtable group1 for write, value = 1\n");
        // Inserting under an existing key adds no entry, and the given caller text replaces the
        // default label.
        t.insert(string("g"), nullptr, "caller()");
        EXPECT_EQ(texts()[1], "FAIRSHARE: caller(): Got FairShareHashtable write lock, value = 0\n");
        EXPECT_EQ(t.records().size(), 1u);
    }
    // Leaving the block ran the destructor, which takes the write lock under a label made from the
    // table's name.
    got = texts();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "FAIRSHARE: group1 Destructor: Attempting to lock FairShareHashtable group1 for write, value = 1\n");
    EXPECT_EQ(got[2], "FAIRSHARE: group1 Destructor: Releasing lock on FairShareHashtable group1 , value = 0\n");
}

TEST_F(FairShareTableTest, EncodeWritesNothing)
{
    Probe t("x");
    t.insert(string("u"), nullptr, nullptr);
    datum d{nullptr, 0};
    {
        KwStream s(&d, XDR_ENCODE);
        EXPECT_EQ(t.encode(s), 0);
    }
    // Read after the stream has ended, so output written at its end would count too.
    EXPECT_EQ(d.dsize, 0);
    // free accepts null, so this works whether or not the stream allocated a buffer.
    free(d.dptr);
}
