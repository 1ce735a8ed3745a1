// The console's start-up as a user meets it: the version line without a
// display, the usage text for a surplus or unknown argument, "-X" taken
// for -XCluster, the refusals that end it before any window (an unknown
// cluster, no ADMIN_FILE), and the column widths it raises.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "console_run.h"
#include "run_program.h"

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        missing = console_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    // A configuration of no running cluster, in the display's folder.
    std::string config(XDisplay& x, bool withAdminFile)
    {
        std::string c = x.dir + "/Vorax_config";
        std::ofstream f(c);
        if (withAdminFile) f << "ADMIN_FILE = " << x.dir << "/admin\n";
        f << "CENTRAL_MANAGER_LIST = localhost\nMACHINE_LIST = localhost\nLOG = " << x.dir
          << "\nNEGOTIATOR_STREAM_PORT = 1\nSCHEDULER_TYPE = BACKFILL\n";
        std::ofstream(x.dir + "/admin") << "default: type = machine\nlocalhost: type = machine\n";
        chmod(c.c_str(), 0644);
        return c;
    }
    std::string missing;
};

TEST_F(Startup, VersionNeedsNoDisplay)
{
    // "-v" even as the value of another option; no display at all.
    const std::string catalogue = std::string("VORAX_CATALOG_PATH=") + (getenv("VORAX_CATALOG_PATH") ? getenv("VORAX_CATALOG_PATH") : "");
    ProgramResult r = run_program(std::string(VORAX_BIN_DIR) + "/xvorax", {"xvorax", "-job_sort", "-verbose"},
                                  {"PATH=/usr/bin:/bin", catalogue});
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    EXPECT_EQ(r.out, "xvorax           0.1.0  00  2026/12/27  Linux  1\n");
    r = run_program(std::string(VORAX_BIN_DIR) + "/xvorax_so", {"xvorax_so", "-v"}, {"PATH=/usr/bin:/bin", catalogue});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "xvorax_so        0.1.0  00  2026/12/27  Linux  1\n");
}

TEST_F(Startup, ArgumentsAndRefusals)
{
    XDisplay x;
    if (!x.unavailable().empty()) GTEST_SKIP() << x.unavailable();
    ASSERT_TRUE(x.start());
    const std::string conf = config(x, true);
    ConsoleUser root;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;   // found on standard output
        const char* err;   // found on standard error
    } cases[] = {
        {{"surplus"}, 1, "\nUsage: xvorax [options]\n\n \t        Where [options] are any standard X options plus\n", ""},
        {{"-Xcluster", "west"}, 1, "Usage: xvorax [options]", ""},
        // "-X" is -XCluster: no cluster is configured here.
        {{"-X", "west"}, 1, "", "2539-112 west is not a valid cluster name.\n"},
        {{"-XCluster", "west"}, 1, "", "2539-112 west is not a valid cluster name.\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        ConsoleRun run(x, x.dir);
        ASSERT_TRUE(run.start(root, {"VORAX_CONFIG=" + conf}, c.args, "xvorax", false));
        EXPECT_EQ(run.awaitExit(20000), c.status) << c.args[0];
        EXPECT_NE(read_file(run.outFile).find(c.out), std::string::npos) << c.args[0] << ": " << read_file(run.outFile);
        EXPECT_NE(run.errors().find(c.err), std::string::npos) << c.args[0] << ": " << run.errors();
        EXPECT_EQ(read_file(run.logFile), "") << "no window, no log";
        n++;
    }

    // No ADMIN_FILE in the configuration.
    const std::string bare = config(x, false);
    {
        ConsoleRun run(x, x.dir);
        ASSERT_TRUE(run.start(root, {"VORAX_CONFIG=" + bare}, {}, "xvorax", false));
        EXPECT_EQ(run.awaitExit(20000), 1);
        EXPECT_NE(run.errors().find("2539-039 No ADMIN_FILE specified in Vorax_config.  Cannot start xvorax.\n"),
                  std::string::npos)
            << run.errors();
    }

    // Column widths below their minimum are raised, with a message each.
    config(x, true);
    ConsoleRun run(x, x.dir);
    ASSERT_TRUE(run.start(root, {"VORAX_CONFIG=" + conf}, {"-xrm", "*jobid_len: 10", "-xrm", "*job_stime_len: 5"}))
        << run.errors();
    EXPECT_NE(run.errors().find("xvorax: 2539-038 value of jobid_len is not valid, resetting from 10 to 24.\n"),
              std::string::npos)
        << run.errors();
    EXPECT_NE(run.errors().find("xvorax: 2539-038 value of job_stime_len is not valid, resetting from 5 to 11.\n"),
              std::string::npos);
    // The window is up: its first refresh found no central manager.
    EXPECT_TRUE(run.awaitLog("2539-058 Error receiving machine data.")) << run.log();
    run.shot("startup-window");
}

}  // namespace
