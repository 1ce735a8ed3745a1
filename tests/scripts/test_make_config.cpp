// scripts/make-config.sh and its ports: every port it chooses stays
// reserved (the lock every port chooser of the tree and of the tests
// takes) from the moment it prints the run directory until the run gives
// the ports back, and a port handed in stays its giver's.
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
    ProgramResult make(const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {"bash", std::string(VORAX_TEST_SRC_DIR) + "/../scripts/make-config.sh",
                                         "--run", tmp + "/run", "--bin", tmp, "--admin", user};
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

}  // namespace
