// The negotiator's fair-share save file: a round trip, the empty table,
// each malformed line, the last line without a line feed, save times out
// of range, and a record whose name no restore could read.
#include "fairshare/cm_fair_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/objects/fair_share_data.h"
#include "log_capture.h"

namespace {

// A file of the given clear lines, scrambled as a save writes them.
FILE* file_of(const std::vector<std::string>& lines, bool lastFeed = true)
{
    // The stream is temporary and goes when it is closed, which restore() below does; a caller
    // hands it over and does not use it again.
    FILE* f = tmpfile();
    for (size_t i = 0; i < lines.size(); i++) {
        std::string l = lines[i];
        // The shift works on the unsigned byte and wraps at 256. The line feed is added
        // afterwards, unshifted, because the reader splits the file into lines before it
        // unscrambles them.
        for (char& c : l) c = static_cast<char>(static_cast<unsigned char>(c) + cmFairShareHashtable::SCRAMBLE);
        fputs(l.c_str(), f);
        // Without lastFeed just the final feed is left out; the feeds between lines stay, so two
        // lines still read as two.
        if (lastFeed || i + 1 < lines.size()) fputc('\n', f);
    }
    rewind(f);
    return f;
}

// The table that reads the file is a local one. The result is a separate table that the caller
// deletes, or null when the file is rejected.
FairShareHashtable* restore(FILE* f)
{
    cmFairShareHashtable t("globalCMFairShareHashtable");
    string name("FairShareHashtableWithDataRestoredFrom/x");
    FairShareHashtable* r = t.restoreFromFile(f, name);
    fclose(f);
    return r;
}

// Every call reports as the same daemon, "sa", each time with one record. A later report leaves
// the records of other names in place, so alice is still there once staff has been added.
void add(cmFairShareHashtable& t, const char* name, int type, double cpu, double qxu)
{
    FairShareHashtable in("in");
    FairShareData* r = new FairShareData(string(name), cpu, static_cast<long>(time(nullptr)) - 5, type, qxu);
    in.insert(r->table_key, r, "test");
    t.receiveNewData(string("sa"), &in, "test");
}

TEST(FairShareSaveFile, RoundTripKeepsRecordsAndLeavesOutUnreadableNames)
{
    // With decay on, records stamped five seconds ago would have shrunk by the time they are
    // compared, and 12.5 would not come back exactly.
    FairShareData::decay_seconds = 0;
    cmFairShareHashtable t("globalCMFairShareHashtable");
    add(t, "alice", 0, 12.5, 0.25);
    add(t, "staff", 1, 40, 0);
    add(t, "bad name", 0, 3, 0);   // a blank: no restore could read the line
    FILE* f = tmpfile();
    ASSERT_EQ(t.saveToFile(f), 0);
    rewind(f);
    // No line feed or zero byte hides inside a scrambled line.
    std::string bytes;
    for (int c; (c = fgetc(f)) != EOF;) bytes += static_cast<char>(c);
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    // The three feeds belong to the save time, alice and staff. The name with the blank adds no
    // line at all.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);
    rewind(f);
    // A save time in the past is needed: the file is a second old.
    struct timespec pause = {1, 100000000};
    // The pause is 1.1 seconds, not 1, so that a clock counting whole seconds has surely moved on
    // since the save.
    nanosleep(&pause, nullptr);
    FairShareHashtable* r = restore(f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 2);
    FairShareData* a = r->do_find(string("USER_alice"));
    ASSERT_NE(a, nullptr);
    EXPECT_DOUBLE_EQ(a->fs_cpu, 12.5);
    EXPECT_DOUBLE_EQ(a->fs_qxu, 0.25);
    EXPECT_EQ(r->do_find(string("GROUP_staff"))->fs_type, 1);
    // Had the line been written and split at its blank, a record could have turned up under the
    // first word alone.
    EXPECT_EQ(r->do_find(string("USER_bad")), nullptr);
    delete r;
    EXPECT_EQ(t.saveToFile(nullptr), -1);
}

TEST(FairShareSaveFile, EmptyTableSavesOnlyTheTimeLine)
{
    cmFairShareHashtable t("globalCMFairShareHashtable");
    FILE* f = tmpfile();
    ASSERT_EQ(t.saveToFile(f), 0);
    rewind(f);
    std::string bytes;
    for (int c; (c = fgetc(f)) != EOF;) bytes += static_cast<char>(c);
    // This must be an ASSERT: back() on the next line is undefined for an empty string.
    ASSERT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
    EXPECT_EQ(bytes.back(), '\n');
    rewind(f);
    struct timespec pause = {1, 100000000};   // the save time must lie in the past
    nanosleep(&pause, nullptr);
    FairShareHashtable* r = restore(f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 0);
    delete r;
}

TEST(FairShareSaveFile, MalformedFilesAreRejectedWhole)
{
    // A margin of 100 seconds either way keeps these times past and future however slowly the
    // cases run.
    std::string past = std::to_string(static_cast<long>(time(nullptr)) - 100);
    std::string future = std::to_string(static_cast<long>(time(nullptr)) + 100);
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool lastFeed;
        int records;              // -1: rejected
        const char* warning;      // the warning the rejection logs, if checked
    } cases[] = {
        {"only the save time", {past}, true, 0, nullptr},
        {"a record without Qx usage", {past, "alice  0  5"}, true, 1, nullptr},
        {"last line without a line feed", {past, "alice  0  5  1", "staff  1  7  0"}, false, 2, nullptr},
        {"save time 0", {"0", "alice  0  5  0"}, true, -1, "restore_timestamp=0 is too large or too small.\n"},
        {"save time in the future", {future, "alice  0  5  0"}, true, -1, nullptr},
        {"type 2", {past, "alice  2  5  0"}, true, -1, "fs_type = 2 is incorrect. The line format is wrong.\n"},
        {"negative CPU", {past, "alice  0  -5  0"}, true, -1, "fs_cpu = -5.000000 is incorrect. The line format is wrong.\n"},
        {"negative Qx usage", {past, "alice  0  5  -1"}, true, -1, "fs_qxu = -1.000000 is incorrect. The line format is wrong.\n"},
        {"no space", {past, "alice"}, true, -1, "No space is found in the line. The line format is wrong.\n"},
        {"nothing after the type", {past, "alice  0"}, true, -1, "Cant' go beyond the end of the line. The line format is wrong.\n"},
        {"a control byte in the name", {past, "al\x01ice  0  5  0"}, true, -1, "The entry name must be printable characters. The line format is wrong.\n"},
        {"one bad line among good ones", {past, "alice  0  5  0", "bob  0  x  0"}, true, -1, nullptr},
        {"empty file", {}, true, -1, nullptr},
    };
    for (const Case& c : cases) {
        // A capture for each case starts its counts at zero, so a warning from an earlier case
        // cannot satisfy a later one.
        LogCapture log(D_ALWAYS);
        FairShareHashtable* r = restore(file_of(c.lines, c.lastFeed));
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 1) << c.what;
        }
        if (c.records < 0) {
            EXPECT_EQ(r, nullptr) << c.what;
        } else {
            ASSERT_NE(r, nullptr) << c.what;
            EXPECT_EQ(r->size(), c.records) << c.what;
        }
        // Covers the rejected cases as well, since deleting null does nothing.
        delete r;
    }
}

}  // namespace
