/*
 * Checks the lock trace that FairShareHashtable writes as it is created, filled, cleared and
 * destroyed, and that encoding it yields no bytes. The fixture installs a printer whose sink
 * stores the written lines in a vector, and the tests drain that vector with texts(). Draining
 * before a step matters, because the expected lists hold only the lines of the step under test.
 */
#include "fairshare_hashtable.h"
#include "kwdebug.h"
#include "log/kwprinter.h"
#include "stream/kwstream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Keeps every written line.
class CaptureObj : public PrinterObj {
public:
    explicit CaptureObj(std::vector<std::string>* lines) : lines(lines) {}
    int open(char*) override { return 0; }
    // The sink owns the text it is handed, so the length is read and the characters are copied
    // before the delete.
    int dprintfx(string* text) override {
        int n = text->length();
        lines->push_back(text->chars());
        delete text;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    std::vector<std::string>* lines;
};

class FairShareTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer = new Printer(new CaptureObj(&lines), D_ALWAYS | D_LOCKING);
        Printer::setDefPrinter(printer);
    }
    // Takes the printer out of use before the fixture's line vector, which the sink points to, is
    // destroyed.
    void TearDown() override { Printer::setDefPrinter(nullptr); }

    // The captured lines with their time header removed.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            size_t at = l.find("FAIRSHARE: ");
            out.push_back(at == std::string::npos ? l : l.substr(at));
        }
        // Emptying the capture makes each call return only what was written since the one before.
        lines.clear();
        return out;
    }

    std::vector<std::string> lines;
    Printer* printer = nullptr;
};

// Exposes the table for the checks.
class Probe : public FairShareHashtable {
public:
    using FairShareHashtable::FairShareHashtable;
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
    // The first table's destructor has traced its own lock lines by now, so only the last line is
    // the creation message.
    EXPECT_EQ(texts().back(),
              "FAIRSHARE: FairShareHashtable globalCMFairShareHashtable has been created.\n");
}

TEST_F(FairShareTableTest, ClearWithNullCallerTracesDefaultLabel)
{
    Probe t("users");
    // A made-up address serves because the table is only expected to store and return the pointer;
    // reading through it would crash the test.
    FairShareData* record = reinterpret_cast<FairShareData*>(0x1000);
    t.insert(string("alice"), record, "void test()");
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
    // The lock value is 1 when free and 0 while a writer holds it, as the traced lines show.
    EXPECT_EQ(t.getLock().internal()->value.load(), 1);   // released
}

TEST_F(FairShareTableTest, InsertAndDestructorLabels)
{
    // Declared outside the block, since the destructor's lines can be read only after the table is
    // gone.
    std::vector<std::string> got;
    {
        Probe t("group1");
        texts();
        t.insert(string("g"), nullptr, nullptr);
        got = texts();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], "FAIRSHARE: void FairShareHashtable::insert(const String&, FairShareData*, const char*): "
                          "Attempting to lock FairShareHashtable group1 for write, value = 1\n");
        // The same key again adds no second entry, so the size stays 1. The caller's text now
        // stands in the trace where a null caller gave the method's signature.
        t.insert(string("g"), nullptr, "caller()");
        EXPECT_EQ(texts()[1], "FAIRSHARE: caller(): Got FairShareHashtable write lock, value = 0\n");
        EXPECT_EQ(t.records().size(), 1u);
    }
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
    EXPECT_EQ(d.dsize, 0);
    free(d.dptr);
}
