// Finding the checkpoint product's program before the daemons rely on it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_text.h"
#include "kwapi/ckpt/quillon.h"

namespace {

// Checks how Quillon::findReplikon picks and vets the checkpoint program: a configured path is
// judged as it stands, and without one the name replikon is looked for in the bin directory. Each
// test gets a fresh temporary directory, puts small scripts of chosen modes in it with program(),
// and compares the return code, the path handed back and the reason.
class QuillonFinder : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("quillon"); }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string program(const char* name, mode_t mode)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "#!/bin/sh\nexit 0\n";
        // The mode is set by chmod because a file made by ofstream gets its bits through the
        // umask, which could strip the very write bits a case is about.
        chmod(p.c_str(), mode);
        return p;
    }
    std::string dir;
};

TEST_F(QuillonFinder, UsableOnlyWhenAbsoluteExecutableAndNotWritableByOthers)
{
    struct Case {
        const char* label;
        std::string configured;
        int rc;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", dir + "/absent", -1, "No such file"},
        {"not executable", program("plain", 0644), -1, "not executable"},
        {"relative", "bin/replikon", -1, "not an absolute path"},
        {"writable by others", program("open", 0757), -1, "writable by others"},
        {"writable by its group", program("group", 0775), -1, "writable by others"},
        {"a directory", dir, -1, "not a regular file"},
        {"good", program("good", 0755), 0, ""},
    };
    for (const Case& c : cases) {
        std::string path, reason;
        EXPECT_EQ(Quillon::findReplikon(c.configured, "/nowhere", path, reason), c.rc) << c.label;
        // For the good case the expected reason is empty, which find() meets in any string, so
        // that case rests on the return code and the path.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
        EXPECT_EQ(path, c.configured) << c.label << ": the configured path wins over BIN";
    }
}

TEST_F(QuillonFinder, DefaultIsReplikonInTheBinDirectory)
{
    std::string path, reason;
    EXPECT_EQ(Quillon::findReplikon("", dir, path, reason), -1) << "not installed yet";
    EXPECT_EQ(path, dir + "/replikon");
    program("replikon", 0755);
    // The trailing slash must not be doubled: the path still comes out as dir, one slash and
    // replikon.
    EXPECT_EQ(Quillon::findReplikon("", dir + "/", path, reason), 0) << reason;
    EXPECT_EQ(path, dir + "/replikon");
    EXPECT_EQ(Quillon::findReplikon("", "", path, reason), -1) << "no BIN and no keyword";
    EXPECT_EQ(Quillon::findReplikon("", "relative/bin", path, reason), -1);
}

}  // namespace
