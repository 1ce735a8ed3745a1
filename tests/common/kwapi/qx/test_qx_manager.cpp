// Loading the machine line's bridge: the library and the bridge
// configuration file the configuration names, trusted only when a root
// daemon may run them, every operation taken, the file read into the
// machine record, and nothing changed when any of it fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "kwapi/qx/qx_manager.h"
#include "log_capture.h"
#include "qx_description_builder.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/qx_machine.h"

namespace {

// Every test gets its own fixture object, so the bridge files in it are new for each test but
// shared by all the rows of a table inside one test. A test first calls configure, then hands an
// empty machine record to initializeQx.
class QxBridgeLoading : public ::testing::Test {
protected:
    // The flag is cleared after the load, so a 1 read later was set by initializeQx. A failed
    // ASSERT_TRUE leaves only this helper: the calling test goes on.
    void configure(const std::string& more) {
        ASSERT_TRUE(files.loadConfiguration(more));
        KwConfig::this_cluster->qxActive(0);
    }
    // The chmod after the copy makes the mode exact, whatever the umask or the source's mode: 0775
    // keeps the group's write bit (020), which is what the refusal row needs. A failed copy is
    // reported with EXPECT_EQ because ASSERT_EQ can't be used in a function that returns a value.
    std::string copyOfLibrary(int mode) {
        const std::string copy = files.dir + "/libcopy.so";
        std::string cmd = "cp '" + QxBridgeFiles::library() + "' '" + copy + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        chmod(copy.c_str(), static_cast<mode_t>(mode));
        return copy;
    }
    QxBridgeFiles files;
};

TEST_F(QxBridgeLoading, ABridgeThatLoadsFillsTheMachineRecordAndMakesTheLineActive) {
    configure("");
    QxMachine m;
    QxManager manager;
    ASSERT_EQ(manager.initializeQx(&m), 0);
    EXPECT_STREQ(m.machineId.chars(), "qx-test");
    EXPECT_STREQ(m.defaultMloaderImage.chars(), "/images/mloader.elf");
    EXPECT_STREQ(m.defaultOstrelImage.chars(), "/images/ostrel.elf");
    EXPECT_STREQ(m.defaultIoLoadImage.chars(), "/images/ioload.elf");
    EXPECT_STREQ(m.linuxSmpMloaderImage.chars(), "/images/smp-mloader.elf");
    EXPECT_EQ(KwConfig::this_cluster->qxActive(), 1);
    // The operations are global pointers of different function types; the casts give them one type
    // to loop over.
    for (void* op : {reinterpret_cast<void*>(rm_get_QX_p), reinterpret_cast<void*>(pm_destroy_partition_p),
                     reinterpret_cast<void*>(setSayMessageParams_p), reinterpret_cast<void*>(rm_configure_p)})
        EXPECT_NE(op, nullptr);
}

TEST_F(QxBridgeLoading, ABridgeThatCannotBeTrustedOrReadIsNotLoadedAndChangesNothing) {
    // setUp is run by the loop, not while the table is built, so its damage comes after the files
    // are written afresh. The expected texts that name a file start at its base name, which keeps
    // the test directory's path out of them.
    struct Row {
        const char* what;
        std::function<std::string()> setUp;   // more configuration lines
        const char* line;
    } rows[] = {
        {"no configuration file", [&] { return std::string("MACHINE_LINE_BRIDGE_CONFIG =\n"); },
         "The machine-line bridge file MACHINE_LINE_BRIDGE_CONFIG is not usable: no file is named."},
        {"a missing library", [&] { return "MACHINE_LINE_BRIDGE_LIBRARY = " + files.dir + "/none.so\n"; },
         "none.so is not usable: No such file or directory."},
        {"a library others may write", [&] { return "MACHINE_LINE_BRIDGE_LIBRARY = " + copyOfLibrary(0775) + "\n"; },
         "libcopy.so is not usable: it is writable by its group or others."},
        {"a library without the bridge's operations",
         [&] { return "MACHINE_LINE_BRIDGE_LIBRARY = " + std::string(VORAX_BIN_DIR) + "/../lib/mavrid/libzq_ct.so\n"; },
         "has no operation rm_get_QX"},
        {"a configuration file others may write",
         [&] {
             chmod(files.bridgeConfig.c_str(), 0666);
             return std::string();
         },
         "bridge.cfg is not usable: it is writable by its group or others."},
        {"a configuration file of another user",
         [&] {
             // Changing the owner needs root; without it this expectation fails.
             EXPECT_EQ(chown(files.bridgeConfig.c_str(), 65534, 65534), 0);
             return std::string();
         },
         "bridge.cfg is not usable: it is owned by another user."},
        {"a line that is no keyword",
         [&] {
             files.writeBridgeConfig("just words\n");
             return std::string();
         },
         "line 15: the line is not of the form keyword = value; the machine-line bridge is not loaded."},
        {"a keyword that is not the bridge's",
         [&] {
             // This has the form keyword = value, so only the keyword itself can be refused.
             files.writeBridgeConfig("colour = blue\n");
             return std::string();
         },
         "line 15: the keyword is not one of the bridge's; the machine-line bridge is not loaded."},
        {"a delay that is no number",
         [&] {
             files.writeBridgeConfig("boot_delay = soon\n");
             return std::string();
         },
         "a delay is a number of seconds from 0 to 999999"},
        {"a state directory that is missing",
         [&] {
             files.writeBridgeConfig("state_directory = " + files.dir + "/gone\n");
             return std::string();
         },
         "The machine-line bridge refuses the state directory"},
    };
    for (const Row& r : rows) {
        // Undoes the text an earlier row left; the chown below takes the file back from user
        // 65534.
        files.writeBridgeConfig();
        chown(files.bridgeConfig.c_str(), 0, 0);
        const std::string more = r.setUp();
        configure(more);
        // An earlier test in the same process may have loaded the bridge already, so the pointer
        // is compared with its value before the call and not with null.
        void* before = reinterpret_cast<void*>(rm_get_QX_p);
        QxMachine m;
        // Opened after configure and anew for each row, so messages from loading the configuration
        // or from earlier rows don't enter the count.
        LogCapture log(D_ALWAYS);
        QxManager manager;
        EXPECT_EQ(manager.initializeQx(&m), QxManager::QX_LIBRARY_NOT_LOADED) << r.what;
        EXPECT_EQ(log.count(r.line), 1) << r.what;
        EXPECT_TRUE(m.machineId.empty()) << r.what;
        EXPECT_TRUE(m.defaultMloaderImage.empty()) << r.what;
        EXPECT_EQ(KwConfig::this_cluster->qxActive(), 0) << r.what;
        EXPECT_EQ(reinterpret_cast<void*>(rm_get_QX_p), before) << r.what;
    }
}

}  // namespace
