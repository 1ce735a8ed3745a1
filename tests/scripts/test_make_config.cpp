// scripts/make-config.sh and its ports: every port it chooses stays
// reserved (the lock every port chooser of the tree and of the tests
// takes) from the moment it prints the run directory until the run gives
// the ports back, and a port handed in stays its giver's. Its shipped
// pacing and logging, the options that change them, and the refusal of a
// bad number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "wait_for.h"

namespace {

// Someone holds the reservation of the port in the folder of dir.
bool locked(const std::string& dir, int port)
{
    int fd = open((dir + "/vorax-test-ports/" + std::to_string(port)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);   // gives back the lock when it was ours
    return held;
}

class MakeConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorax-make-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = tmpl;
        struct passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        user = pw->pw_name;
    }
    void TearDown() override
    {
        // Whatever the case did, the keeper goes before its folder.
        std::ofstream(tmp + "/run/ports.release").close();
        std::string keeper = text(tmp + "/run/ports.keeper");
        if (!keeper.empty() && keeper.back() == '\n') keeper.pop_back();
        if (!keeper.empty()) {
            EXPECT_TRUE(wait_for([&] { return access(("/proc/" + keeper).c_str(), F_OK) != 0; }, 10000, 20));
        }
        std::string rm = "rm -rf '" + tmp + "'";
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }
    ProgramResult make(const std::vector<std::string>& extra, const std::string& run = "run")
    {
        std::vector<std::string> argv = {"bash", std::string(VORAX_TEST_SRC_DIR) + "/../scripts/make-config.sh",
                                         "--run", tmp + "/" + run, "--bin", tmp, "--admin", user};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program("/bin/bash", argv,
                           {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + tmp, "VORAX_NO_ACCOUNT_CHECK=1",
                            "VORAX_PORT_HOLD_SECONDS=600"},
                           (uid_t)-1, (gid_t)-1, 30000);
    }
    static std::string text(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::map<std::string, int> ports()
    {
        std::map<std::string, int> out;
        std::istringstream in(text(tmp + "/run/ports"));
        std::string k;
        int p;
        while (in >> k >> p) out[k] = p;
        return out;
    }
    std::string tmp, user;
};

TEST_F(MakeConfig, ChosenPortsStayReservedUntilTheRunGivesThemBack)
{
    // The run ends with its output: the keeper holds none of the caller's
    // descriptors.
    ProgramResult r = make({});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, tmp + "/run\n");
    std::map<std::string, int> p = ports();
    ASSERT_EQ(p.size(), 8u);
    for (const auto& kp : p) EXPECT_TRUE(locked(tmp, kp.second)) << kp.first << " " << kp.second;
    // The mark of the run's end gives them back.
    std::ofstream(tmp + "/run/ports.release").close();
    EXPECT_TRUE(wait_for(
        [&] {
            for (const auto& kp : p)
                if (locked(tmp, kp.second)) return false;
            return true;
        },
        10000, 20));
}

TEST_F(MakeConfig, AGivenPortStaysItsGivers)
{
    ProgramResult r = make({"--port", "SCHEDD_STREAM_PORT=32001"});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    std::map<std::string, int> p = ports();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p["SCHEDD_STREAM_PORT"], 32001);
    EXPECT_FALSE(locked(tmp, 32001));
    for (const auto& kp : p) {
        if (kp.first != "SCHEDD_STREAM_PORT") {
            EXPECT_TRUE(locked(tmp, kp.second)) << kp.first;
        }
    }
}

// The generated configuration's value of a keyword ("" when absent).
std::string keyword(const std::string& config, const std::string& name)
{
    std::istringstream in(config);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 3, name + " = ") == 0) return line.substr(name.size() + 3);
    return "";
}

TEST_F(MakeConfig, ShipsItsPacingAndLoggingAndTheOptionsChangeThem)
{
    struct Case {
        std::vector<std::string> args;
        std::string delay, interval, debug;
    } cases[] = {
        {{}, "0", "2", "D_ALWAYS"},
        {{"--cycle-delay", "1", "--interval", "2", "--debug", "D_FULLDEBUG"}, "1", "2", "D_FULLDEBUG"},
        {{"--interval", "1", "--debug", "D_FULLDEBUG D_NEGOTIATE"}, "0", "1", "D_FULLDEBUG D_NEGOTIATE"},
        {{"--cycle-delay", "30", "--cycle-delay", "5"}, "5", "2", "D_ALWAYS"},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::string run = "run" + std::to_string(k++);
        ProgramResult r = make(c.args, run);
        ASSERT_EQ(r.exitCode(), 0) << run << ": " << r.err;
        std::ofstream(tmp + "/" + run + "/ports.release").close();
        std::string config = text(tmp + "/" + run + "/Vorax_config");
        EXPECT_EQ(keyword(config, "NEGOTIATOR_CYCLE_DELAY"), c.delay) << run;
        EXPECT_EQ(keyword(config, "NEGOTIATOR_INTERVAL"), c.interval) << run;
        EXPECT_EQ(keyword(config, "POLLING_FREQUENCY"), c.interval) << run;
        for (const char* d : {"CM_DEBUG", "SCHEDD_DEBUG", "STARTD_DEBUG", "STARTER_DEBUG", "MASTER_DEBUG"})
            EXPECT_EQ(keyword(config, d), c.debug) << run << " " << d;
    }
}

TEST_F(MakeConfig, RefusesACycleDelayThatIsNoWholeNumber)
{
    for (const char* bad : {"-1", "1.5", "", "x", "1s"}) {
        ProgramResult r = make({"--cycle-delay", bad});
        EXPECT_EQ(r.exitCode(), 2) << "'" << bad << "'";
        EXPECT_NE(r.err.find("--cycle-delay take numbers"), std::string::npos) << "'" << bad << "': " << r.err;
        EXPECT_EQ(access((tmp + "/run").c_str(), F_OK), -1) << "'" << bad << "' made the run directory";
    }
}

}  // namespace
