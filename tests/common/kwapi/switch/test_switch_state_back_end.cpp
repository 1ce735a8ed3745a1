// The library's switch adapter back end over state directories below the
// kernel root: what a test writes there is what the adapter answers, and
// what the adapter did is left there to read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "file_text.h"
#include "kernel_root_dir.h"
#include "kwapi/switch/switch_state_back_end.h"
#include "records/job/step.h"
#include "records/job/switch_table.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/switch_adapter_back_end.h"

namespace {

// Calls the installed switch adapter back end and compares its return codes, messages and adapter
// fields with small text files in one adapter's directory below the kernel root. SetUp makes that
// directory and the one step and table the cases share; a case then writes result or state files,
// calls the back end through be(), and reads back what it left. The base SetUp runs first because
// dir is built from the root that belongs to the base fixture.
class SwitchStateBackEndTest : public KernelRootDir {
protected:
    void SetUp() override {
        KernelRootDir::SetUp();
        adapter.name = "sw0";
        adapter.lid = 3;
        adapter.networkId = 7;
        dir = root + "/run/vorax/switch/sw0";
        // The directory has to exist before a case calls write(), since an ofstream creates a file
        // but not the directories above it.
        ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
        step.setId(string("h.1.0"));
        table.protocolCode = KwSwitchTable::MPI;
        table.networkIds.insert(7ULL);
        // The second argument is compared with adapter.lid: 11 and 13 carry lid 3 and appear in
        // the expected lists, 12 carries lid 4 and must be absent from them.
        table.addEntry(11, 3, 0);
        table.addEntry(12, 4, 1);   // another adapter's window
        table.addEntry(13, 3, 2);
    }
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next back end call, and each write replaces the earlier content.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
    std::string file(const std::string& name) { return read_file(dir + "/" + name); }

    SwitchAdapterBackEnd& be() { return SwitchAdapterBackEnd::get(); }
    KwSwitchAdapter adapter;
    Step step;
    KwSwitchTable table;
    std::string dir;
};

TEST_F(SwitchStateBackEndTest, TheLibraryInstallsItAndATestCanReplaceIt) {
    EXPECT_EQ(&SwitchStateBackEnd::instance(), &SwitchAdapterBackEnd::get());
    // With nothing installed get() still returns a usable object: its loadTable fails with a
    // message naming the adapter, and its errorTest reports no error.
    SwitchAdapterBackEnd* old = SwitchAdapterBackEnd::install(nullptr);
    string msg;
    EXPECT_NE(0, SwitchAdapterBackEnd::get().loadTable(adapter, step, table, msg));
    EXPECT_NE(std::string::npos, std::string(msg.chars()).find("sw0"));
    EXPECT_EQ(0, SwitchAdapterBackEnd::get().errorTest(adapter));
    // The installed back end is shared by the whole process, so the old one goes back before other
    // cases reach it through be().
    SwitchAdapterBackEnd::install(old);
    EXPECT_EQ(&SwitchStateBackEnd::instance(), &SwitchAdapterBackEnd::get());
}

// A load records the table's windows of the adapter's lid; a clean
// removes it again; both calls are listed in order.
TEST_F(SwitchStateBackEndTest, LoadAndCleanKeepTheLoadedTables) {
    string msg;
    ASSERT_EQ(0, be().loadTable(adapter, step, table, msg));
    EXPECT_EQ("step h.1.0\nprotocol MPI\nnetwork 7\nwindows 11 13\n", file("loaded/MPI.7.11"));
    ASSERT_EQ(0, be().cleanTable(adapter, table, msg));
    struct stat st;
    // stat tells a removed file from one that is merely empty.
    EXPECT_NE(0, stat((dir + "/loaded/MPI.7.11").c_str(), &st));
    EXPECT_EQ("load h.1.0 MPI 7 11,13\nclean MPI 7 11,13\n", file("calls"));
    EXPECT_EQ(0, be().errorTest(adapter));
}

// Injected results are taken first to last, the last staying for every
// later call; without a file the operation succeeds.
TEST_F(SwitchStateBackEndTest, InjectedResultsAreTakenInOrder) {
    struct Case {
        const char* file;
        std::function<int()> call;
    };
    string msg;
    Case cases[] = {
        {"load", [&] { return be().loadTable(adapter, step, table, msg); }},
        {"command.5", [&] { return be().tableCommand(adapter, SwitchAdapterBackEnd::CMD_DISABLE, table); }},
        {"unload_window", [&] { return be().unloadWindow(adapter, step, 11, msg); }},
        {"restore", [&] { return be().restoreWindows(adapter); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(0, c.call());
        write(c.file, "4\n-2\n");
        // Two lines serve three calls: 4 is used up by the first, while -2 answers the second and,
        // being the last line, the third as well.
        EXPECT_EQ(4, c.call());
        EXPECT_EQ(-2, c.call());
        EXPECT_EQ(-2, c.call());
    }
    EXPECT_NE(std::string::npos, file("calls").find("command 5 MPI 7 11,13\n"));
}

TEST_F(SwitchStateBackEndTest, AFailedCleanMarksTheWindowsBadUntilRestored) {
    string msg;
    ASSERT_EQ(0, be().loadTable(adapter, step, table, msg));
    write("clean", "1\n");
    EXPECT_EQ(1, be().cleanTable(adapter, table, msg));
    EXPECT_NE(std::string::npos, std::string(msg.chars()).find("sw0"));
    // Windows 11 and 13 are both bad by now and the answer is still 1, so this is not a count of
    // bad windows.
    EXPECT_EQ(1, be().errorTest(adapter));
    // A starter's report adds windows once each.
    SimpleVector<int> reported;
    reported.insert(13);
    reported.insert(20);
    EXPECT_EQ(0, be().markBadWindows(adapter, reported, msg));
    SimpleVector<int> bad;
    be().badWindows(adapter, bad);
    // The failed clean left 11 and 13, the report brings 13 and 20, and the union is 11, 13, 20.
    ASSERT_EQ(3, bad.size());
    EXPECT_EQ(11, bad[0]);
    EXPECT_EQ(13, bad[1]);
    EXPECT_EQ(20, bad[2]);
    // A refresh leaves the bad windows out of the available ones.
    write("windows", "10 11 12 13 20 21\n");
    ASSERT_EQ(0, be().refresh(adapter, msg));
    // Six listed windows less the bad 11, 13 and 20 leave 10, 12 and 21, which puts 12 at index 1.
    ASSERT_EQ(3, adapter.windowIds.size());
    EXPECT_EQ(12, adapter.windowIds[1]);
    EXPECT_EQ(3, adapter.windowCount);
    EXPECT_EQ(0, adapter.ready);
    EXPECT_EQ(0, be().restoreWindows(adapter));
    // bad still holds three entries from the earlier call; a size of 0 afterwards shows that the
    // list is replaced, not appended to.
    be().badWindows(adapter, bad);
    EXPECT_EQ(0, bad.size());
    EXPECT_EQ(0, be().errorTest(adapter));
    ASSERT_EQ(0, be().refresh(adapter, msg));
    EXPECT_EQ(6, adapter.windowCount);
    EXPECT_EQ(1, adapter.ready);
}

TEST_F(SwitchStateBackEndTest, ScriptedStateAndDefaults) {
    string msg;
    EXPECT_EQ(1, be().loadErrorClass(adapter));
    EXPECT_EQ(1, be().allTablesRequired(adapter, msg));
    EXPECT_EQ(0, be().adapterType(adapter));
    EXPECT_EQ(1, be().isKind(adapter, 67));
    EXPECT_EQ(0, be().isKind(adapter, 92));
    // The same calls were answered with defaults a moment ago, so the files must be read at each
    // call; a value cached in the first round would fail below.
    write("error_class", "2\n");
    write("all_tables_required", "0\n");
    write("type", "32\n");
    write("kinds", "92 94\n");
    EXPECT_EQ(2, be().loadErrorClass(adapter));
    EXPECT_EQ(0, be().allTablesRequired(adapter, msg));
    EXPECT_EQ(32, be().adapterType(adapter));
    EXPECT_EQ(1, be().isKind(adapter, 92));
    EXPECT_EQ(0, be().isKind(adapter, 68));
    write("refresh_error", "adapter sw0 is not responding\n");
    EXPECT_EQ(1, be().refresh(adapter, msg));
    EXPECT_STREQ("adapter sw0 is not responding", msg.chars());
}

TEST_F(SwitchStateBackEndTest, AnAdapterWithoutADirectoryFails) {
    KwSwitchAdapter other;
    other.name = "sw9";
    string msg;
    EXPECT_EQ(1, be().loadTable(other, step, table, msg));
    EXPECT_NE(std::string::npos, std::string(msg.chars()).find("/run/vorax/switch/sw9"));
    // No name reaches beyond the state root.
    struct { const char* name; const char* dir; } names[] = {
        {"..", "/run/vorax/switch/_.."}, {"a/../b", "/run/vorax/switch/a_.._b"}, {"", "/run/vorax/switch/_"}};
    // A slash turns into an underscore, so a/../b becomes the single component a_.._b; the names
    // .. and the empty one get an underscore in front and so cannot resolve to the parent or to
    // the switch directory itself.
    for (const auto& n : names) {
        other.name = n.name;
        EXPECT_EQ(root + n.dir, SwitchStateBackEnd::directory(other)) << n.name;
    }
    other.name = "sw9";
    // A missing directory is reported differently by each call: -1 from cleanWindow, 1 from
    // refresh, and 0 from errorTest, which sees no error there.
    EXPECT_EQ(-1, be().cleanWindow(other, 1, msg));
    EXPECT_EQ(1, be().refresh(other, msg));
    EXPECT_EQ(0, be().errorTest(other));
}

}  // namespace
