// Forwarding a cancel or hold of a distributed scale-across copy to the
// main cluster: the program of a test release directory gets its words
// unchanged, a step id of another form runs nothing, and a program that
// never ends is killed at the bound.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/types.h>

#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "usercmd/scale_across_forwards.h"

namespace {

struct ReleaseDir {
    std::string dir = make_temp_dir("vorax-sa-release");
    std::string args = dir + "/args";
    ReleaseDir()
    {
        mkdir((dir + "/bin").c_str(), 0755);
        // Records each argument on its own line.
        write_whole(dir + "/bin/kwcancel", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"${0%/bin/*}/args\"\n", 0755);
        write_whole(dir + "/bin/kwhold", "#!/bin/sh\necho $$ > \"${0%/bin/*}/pid\"\nexec sleep 600\n", 0755);
        write_whole(dir + "/bin/failing", "#!/bin/sh\nexit 3\n", 0755);
    }
    ~ReleaseDir()
    {
        for (const char* f : {"/bin/kwcancel", "/bin/kwhold", "/bin/failing", "/args", "/pid"})
            unlink((dir + f).c_str());
        rmdir((dir + "/bin").c_str());
        rmdir(dir.c_str());
    }
};

TEST(ScaleAcrossForwards, StepIdsOfTheFormHostJobStepOnly)
{
    struct {
        const char* id;
        int ok;
    } cases[] = {
        {"hostA.12.0", 1},   {"node1.example.com.7.3", 1}, {"h-1_x.1.0", 1}, {"-X.1.0", 0},
        {"hostA.12.0;true", 0}, {"hostA.12.0 x", 0},         {"host A.12.0", 0}, {"hostA.12", 0},
        {"hostA..0", 0},     {".12.0", 0},                   {"hostA.12.0.", 0}, {"$(id).1.0", 0},
        {"", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(ScaleAcrossForwards::validStepId(c.id), c.ok) << c.id;
}

TEST(ScaleAcrossForwards, TheProgramGetsTheOptionTheMainClusterAndTheIdAsWords)
{
    ReleaseDir r;
    LogCapture log(D_ALWAYS);
    ScaleAcrossForwards f;
    ASSERT_EQ(f.add(r.dir, "kwcancel", "M", "hostA.12.0"), 1);
    EXPECT_EQ(log.count("SA: Generated cmd is " + r.dir + "/bin/kwcancel -X M hostA.12.0"), 1);
    f.run(30);
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(read_file(r.args), r.dir + "/bin/kwcancel\n-X\nM\nhostA.12.0\n");
    EXPECT_EQ(log.count("has not been sent"), 0);
}

TEST(ScaleAcrossForwards, AnIdWithASeparatorOrABlankRunsNothing)
{
    ReleaseDir r;
    LogCapture log(D_ALWAYS);
    ScaleAcrossForwards f;
    EXPECT_EQ(f.add(r.dir, "kwcancel", "M", "hostA.12.0;touch /tmp/x"), 0);
    EXPECT_EQ(f.add(r.dir, "kwcancel", "M", "hostA.12.0 -X other"), 0);
    EXPECT_EQ(f.add(r.dir, "kwcancel", "-M", "hostA.12.0"), 0);
    EXPECT_EQ(f.size(), 0);
    f.run(30);
    EXPECT_EQ(access(r.args.c_str(), F_OK), -1);
    EXPECT_EQ(log.count("SA: refusing to forward the kwcancel command for step hostA.12.0;touch /tmp/x"), 1);
    EXPECT_EQ(log.count("SA: refusing to forward"), 3);
    EXPECT_EQ(log.count("Generated cmd"), 0);
}

TEST(ScaleAcrossForwards, AFailingOrMissingProgramIsLoggedAndOneThatNeverEndsIsKilled)
{
    ReleaseDir r;
    LogCapture log(D_ALWAYS);
    ScaleAcrossForwards f;
    ASSERT_EQ(f.add(r.dir, "failing", "M", "hostA.1.0"), 1);
    ASSERT_EQ(f.add(r.dir, "absent", "M", "hostA.2.0"), 1);
    ASSERT_EQ(f.add(r.dir, "kwhold", "M", "hostA.3.0"), 1);
    f.run(1);
    EXPECT_EQ(log.count("SA: failing command has not been sent to the main central manager."), 1);
    EXPECT_EQ(log.count("SA: popen() error! Error in starting the child absent process."), 1);
    EXPECT_EQ(log.count("SA: kwhold command for step hostA.3.0 did not end within 1 seconds and was killed."), 1);
    EXPECT_EQ(log.count("SA: kwhold command has not been sent to the main central manager."), 1);
    // The hung program was killed and reaped: its pid is gone.
    std::string pid = read_file(r.dir + "/pid");
    if (!pid.empty()) {
        EXPECT_EQ(kill(std::stoi(pid), 0), -1);
    }
}

// A negotiator running as root runs the forward as the administrative
// account (root is no user at the main cluster); an account that is not
// known runs nothing.
TEST(ScaleAcrossForwards, ARootDaemonRunsTheProgramAsTheAdministrativeAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no account nobody";
    ReleaseDir r;
    chmod(r.dir.c_str(), 0777);
    write_whole(r.dir + "/bin/kwcancel", "#!/bin/sh\nid -u > \"${0%/bin/*}/args\"\n", 0755);
    const std::string config = r.dir + "/config";
    struct {
        const char* account;
        std::string ran;   // the uid the program ran as; empty: not run
    } rows[] = {{"nobody", std::to_string(nobody->pw_uid) + "\n"}, {"no-such-account-x", ""}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.account);
        unlink(r.args.c_str());
        write_whole(config, std::string("VORAX_USER = ") + row.account + "\n", 0644);
        ASSERT_TRUE(ConfigStore::instance().load(config.c_str(), 0));
        LogCapture log(D_ALWAYS);
        ScaleAcrossForwards f;
        ASSERT_EQ(f.add(r.dir, "kwcancel", "M", "hostA.12.0"), 1);
        f.run(30);
        EXPECT_EQ(read_file(r.args), row.ran);
        EXPECT_EQ(log.count("has not been sent"), row.ran.empty() ? 1 : 0);
    }
    write_whole(config, "\n", 0644);
    ConfigStore::instance().load(config.c_str(), 0);
    unlink(config.c_str());
}

} // namespace
