// The current checkpoint generation in both forms, and the error file of a
// failed restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_text.h"
#include "kwapi/ckpt/ckpt_files.h"

namespace {

// Each test works in its own temporary directory, so links and files left by one cannot change the
// tag another finds.
class CkptFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("ckptfiles"); }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

TEST_F(CkptFiles, SubdirectoryFormFollowsTheCurrentLink)
{
    std::string link = dir + "/ckpt_current";
    EXPECT_EQ(getReplikonCkptTag(dir.c_str()), -1) << "no link";
    struct Case {
        const char* target;
        int tag;
    };
    // None of these targets exists, so the tag comes from the link's text alone: exactly "ckpt_0"
    // or "ckpt_1" gives 0 or 1, while another number or a leading path gives -1.
    for (const Case& c : {Case{"ckpt_0", 0}, Case{"ckpt_1", 1}, Case{"ckpt_2", -1}, Case{"/abs/ckpt_1", -1}}) {
        // symlink() fails if the name is taken, so the previous case's link goes first.
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.target, link.c_str()), 0);
        EXPECT_EQ(getReplikonCkptTag(dir.c_str()), c.tag) << c.target;
    }
    unlink(link.c_str());
    mkdir(link.c_str(), 0700);
    EXPECT_EQ(getReplikonCkptTag(dir.c_str()), -1) << "a directory is no link";
    EXPECT_EQ(getReplikonCkptTag(""), -1);
}

TEST_F(CkptFiles, PlainFormTakesTheNewerFile)
{
    std::string base = dir + "/run";
    EXPECT_EQ(getCkptFileTag(base.c_str()), -1);
    // The unnamed stream is destroyed at the end of the statement, so the file is closed before
    // the tag is asked for.
    std::ofstream(base + ".1") << "x";
    EXPECT_EQ(getCkptFileTag(base.c_str()), 1);
    std::ofstream(base + ".0") << "x";
    // Fixed times avoid a tie between files written moments apart. The second entry of each pair
    // is the modification time. Swapping the times below turns the answer from 0 to 1, so neither
    // the number nor the order of creation decides.
    struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
    utimensat(AT_FDCWD, (base + ".1").c_str(), older, 0);
    utimensat(AT_FDCWD, (base + ".0").c_str(), newer, 0);
    EXPECT_EQ(getCkptFileTag(base.c_str()), 0);
    utimensat(AT_FDCWD, (base + ".1").c_str(), newer, 0);
    utimensat(AT_FDCWD, (base + ".0").c_str(), older, 0);
    EXPECT_EQ(getCkptFileTag(base.c_str()), 1);
}

TEST_F(CkptFiles, ErrorFileGivesItsCodesElseTheErrno)
{
    std::string err = dir + "/ckpt_err";
    // The first line holds a decimal primary code and two hexadecimal secondary ones, so
    // "0000abcd" reads as 0xabcd; the message follows without its newline. The errno 5 passed
    // below is ignored because the file supplies 12.
    std::ofstream(err) << "12 0000abcd 00000001\nthe state could not be read\n";
    CkptErrorInfo info;
    EXPECT_EQ(readCkptErrorFile(err.c_str(), 5, "Restart", "/c/ckpt_current", info), 0);
    EXPECT_EQ(info.primary, 12);
    EXPECT_EQ(info.secondary[0], 0xabcdu);
    EXPECT_EQ(info.secondary[1], 1u);
    EXPECT_EQ(info.message, "the state could not be read");

    // A missing file and an unparsable one both return 1 and fall back on the errno given. Since
    // info still holds the codes read above, the zero also shows that old values are cleared.
    for (const std::string& bad : {dir + "/none", dir + "/junk"}) {
        std::ofstream(dir + "/junk") << "not codes";
        EXPECT_EQ(readCkptErrorFile(bad.c_str(), ENOENT, "Restart", "/c/ckpt_current", info), 1) << bad;
        EXPECT_EQ(info.primary, ENOENT);
        EXPECT_EQ(info.secondary[0], 0u);
        EXPECT_EQ(info.message, "Restart of /c/ckpt_current failed: No such file or directory");
    }
    // The target is the well-formed file read above, so only the link can be the cause of the
    // refusal.
    ASSERT_EQ(symlink(err.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(readCkptErrorFile((dir + "/link").c_str(), EIO, "Restart", "f", info), 1) << "no link followed";
}

}  // namespace
