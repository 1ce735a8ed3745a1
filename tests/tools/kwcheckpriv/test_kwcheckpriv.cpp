// The privilege checker: its exit codes, the path it names, the files it
// creates and the version line.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_text.h"
#include "run_program.h"

namespace {

const std::string kProgram = std::string(VORAX_BIN_DIR) + "/kwcheckpriv";

class CheckPriv : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("kwcheckpriv");
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir + "/in") << "input\n";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    ProgramResult run(const std::vector<std::string>& ops, uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1)
    {
        std::vector<std::string> argv{"kwcheckpriv"};
        argv.insert(argv.end(), ops.begin(), ops.end());
        return run_program(kProgram, argv, {}, uid, gid);
    }
    std::string dir;
};

TEST_F(CheckPriv, ExitCodeNamesTheFileThatFailed)
{
    struct Case {
        const char* what;
        std::string in, out, err;
        int code;            // as the parent sees it
        std::string named;   // the path the failure line names
    };
    const std::vector<Case> cases = {
        {"all three open", "in", "out", "err", 0, ""},
        {"missing input", "nope", "out", "err", 255, dir + "/nope"},
        {"output in a missing directory", "in", "no/out", "err", 254, dir + "/no/out"},
        {"error in a missing directory", "in", "out", "no/err", 253, dir + "/no/err"},
        {"absolute input ignores the directory", "/nonexistent-kwcheckpriv", "out", "err", 255,
         "/nonexistent-kwcheckpriv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramResult r = run({dir, c.in, c.out, c.err});
        EXPECT_EQ(r.exitCode(), c.code);
        if (c.named.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err, c.named + ": No such file or directory (2)\n");
        }
    }
}

TEST_F(CheckPriv, InputFailureLooksAtNoOtherFile)
{
    ProgramResult r = run({dir, "nope", "out", "err"});
    EXPECT_EQ(r.exitCode(), 255);
    struct stat st;
    EXPECT_NE(stat((dir + "/out").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/err").c_str(), &st), 0);
}

TEST_F(CheckPriv, CreatesMissingFilesEmptyAndKeepsExistingOnes)
{
    std::ofstream(dir + "/out") << "kept\n";
    ProgramResult r = run({dir, "in", "out", "err"});
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_EQ(read_file(dir + "/out"), "kept\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/err").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(CheckPriv, VersionLineWhereverTheOptionStands)
{
    ProgramResult r = run({dir, "nope", "out", "-version"});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out.rfind("kwcheckpriv", 0), 0u) << r.out;
}

TEST_F(CheckPriv, TooFewOperandsIsRefused)
{
    ProgramResult r = run({dir, "in"});
    EXPECT_EQ(r.exitCode(), 2);
}

// As an ordinary user: files the user may not read or write fail.
TEST_F(CheckPriv, PermissionsOfTheUserDecide)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    struct passwd* pw = getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "no user nobody";
    chmod(dir.c_str(), 0755);
    std::ofstream(dir + "/secret") << "x";
    chmod((dir + "/secret").c_str(), 0600);
    ProgramResult r = run({dir, "secret", "/tmp/kwcheckpriv-x", "/tmp/kwcheckpriv-y"}, pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(r.exitCode(), 255);
    EXPECT_NE(r.err.find("Permission denied (13)"), std::string::npos) << r.err;
    r = run({dir, "in", "out", "err"}, pw->pw_uid, pw->pw_gid);   // directory not writable for nobody
    EXPECT_EQ(r.exitCode(), 254);
    EXPECT_EQ(r.err, dir + "/out: Permission denied (13)\n");
}

}  // namespace
