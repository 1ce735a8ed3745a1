// The cooperating task's state file: written whole or not at all, read
// back byte for byte, and every damaged or foreign file refused with its
// catalogued error; the private directories and small files of the
// cooperative interface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_text.h"
#include "foundation/log/kw_error.h"
#include "kwapi/ckpt/ckpt_state_file.h"
#include "kwapi/ckpt/ckpt_task.h"

namespace {

class StateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("ckptstate");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

// Makes a repeatable pattern that wraps at 256: byte 37 is 259, stored as 3. As 7 is odd, every
// 256 bytes in a row hold each byte value once, including NUL and newline, so text handling
// anywhere on the way would show.
std::string bytes(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s.push_back(static_cast<char>(i * 7));
    return s;
}

TEST_F(StateFile, RoundTripKeepsEveryByteWithPrivateMode)
{
    // Covers an empty payload, sizes just below and at the 32-byte header, and one beyond 64 KiB.
    // The "junk" in out must be replaced even when the payload is empty.
    for (int n : {0, 1, 31, 32, 70000}) {
        std::string path = dir + "/s" + std::to_string(n), in = bytes(n), out = "junk";
        ASSERT_EQ(CkptStateFile::write(path, in.data(), in.size()), nullptr);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The file is the header plus the payload and nothing else: 31 bytes of payload make 63 on
        // disk.
        EXPECT_EQ(st.st_size, CkptStateFile::HEADER_SIZE + n);
        // A null result means success; otherwise the caller owns the error and deletes it.
        // Deleting null does nothing, so both outcomes share the path below.
        KwError* e = CkptStateFile::read(path, out);
        EXPECT_EQ(e, nullptr) << (e ? e->text().chars() : "");
        delete e;
        EXPECT_EQ(out, in) << n;
    }
}

TEST_F(StateFile, DamagedOrForeignFilesAreRefusedWithTheirCatalogueEntry)
{
    std::string good = dir + "/good", payload = bytes(100);
    ASSERT_EQ(CkptStateFile::write(good, payload.data(), payload.size()), nullptr);
    std::string whole = read_file(good);
    // Writes the content under the test directory and returns its path, so a table entry can
    // create its own file. The stream is closed before the return, and binary mode leaves the
    // bytes as given.
    auto plant = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    };
    std::string flipped = whole;
    // Offset 40 is byte 8 of the payload, after the 32-byte header. The length and header stay
    // right, so only a check over the payload's content can notice the change.
    flipped[40] ^= 1;
    std::string badVersion = whole;
    // Alters a single byte within the header and leaves the payload as written.
    badVersion[11] = 2;
    ASSERT_EQ(symlink(good.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string path;
        int number;
        const char* text;
    };
    // The three groups differ in how far the read gets: no acceptable file to open, fewer bytes
    // than needed, or enough bytes with wrong content. For truncation the message counts against
    // the header first (20 of 32), then against header plus payload (100 of 132). The 64 x's are
    // longer than a header, so they fail on format and not on size.
    const std::vector<Case> cases = {
        {"missing", dir + "/none", CkptStateFile::MSG_UNREADABLE, "2512-996 Unable to read checkpoint file"},
        {"a symbolic link", dir + "/link", CkptStateFile::MSG_UNREADABLE, "2512-996"},
        {"a directory", dir + "/adir", CkptStateFile::MSG_UNREADABLE, "2512-996"},
        {"empty", plant("empty", ""), CkptStateFile::MSG_TRUNCATED, "is truncated (0 of 32 bytes)"},
        {"header cut", plant("head", whole.substr(0, 20)), CkptStateFile::MSG_TRUNCATED, "(20 of 32 bytes)"},
        {"payload cut", plant("cut", whole.substr(0, 100)), CkptStateFile::MSG_TRUNCATED, "(100 of 132 bytes)"},
        {"other data", plant("text", std::string(64, 'x')), CkptStateFile::MSG_BAD_FORMAT,
         "2512-998 File"},
        {"newer version", plant("version", badVersion), CkptStateFile::MSG_BAD_FORMAT, "not a checkpoint file"},
        {"a changed byte", plant("flipped", flipped), CkptStateFile::MSG_BAD_FORMAT, "not a checkpoint file"},
    };
    for (const Case& c : cases) {
        // Starts non-empty so that the check below proves a refused read clears the output and
        // leaves no stale or partial payload.
        std::string out = "left";
        KwError* e = CkptStateFile::read(c.path, out);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(e->set, CkptStateFile::MSG_SET) << c.what;
        EXPECT_EQ(e->number, c.number) << c.what;
        std::string t = e->text().chars();
        EXPECT_NE(t.find(c.text), std::string::npos) << c.what << ": " << t;
        EXPECT_NE(t.find(c.path), std::string::npos) << c.what << ": " << t;
        EXPECT_TRUE(out.empty()) << c.what;
        delete e;
    }
    // Giving a file to another user needs root, so this part runs only then.
    if (geteuid() == 0) {
        // Another user's file is not taken, however well formed.
        std::string foreign = plant("foreign", whole);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        std::string out;
        KwError* e = CkptStateFile::read(foreign, out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->number, CkptStateFile::MSG_UNREADABLE);
        delete e;
    }
}

TEST_F(StateFile, APlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    std::string path = dir + "/state", victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    // This must match the temporary name write() uses, the path plus ".tmp." and the pid. With any
    // other name the link would not be met, the write would succeed and the test would fail.
    std::string temp = path + ".tmp." + std::to_string(getpid());
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    KwError* e = CkptStateFile::write(path, "abc", 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, CkptStateFile::MSG_UNWRITABLE);
    delete e;
    EXPECT_EQ(read_file(victim), "keep");
    // The final name must not appear either: a failed write leaves no state file behind.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(StateFile, PrivateDirectoriesAndJobIds)
{
    std::string made = dir + "/made";
    // The second argument says whether a missing directory may be created. The result is 0 or an
    // errno value, returned directly.
    EXPECT_EQ(CkptTask::privateDir(made, 0), ENOENT);
    EXPECT_EQ(CkptTask::privateDir(made, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(mkdir((dir + "/open").c_str(), 0700), 0);
    // mkdir() has its mode cut by the umask, so 0770 could end up as 0750; chmod() sets the group
    // bits exactly.
    chmod((dir + "/open").c_str(), 0770);
    EXPECT_EQ(CkptTask::privateDir(dir + "/open", 1), EPERM);
    ASSERT_EQ(symlink(made.c_str(), (dir + "/link").c_str()), 0);
    // The target is the private directory accepted above, so the link itself is what gets refused.
    EXPECT_EQ(CkptTask::privateDir(dir + "/link", 1), ELOOP);
    EXPECT_EQ(CkptTask::privateDir("relative", 1), EINVAL);
    EXPECT_EQ(CkptTask::privateDir(dir + "/a\nb", 1), EINVAL);

    // Letters, digits, dots, underscores and hyphens pass. A leading dot, a slash, a space, a
    // newline, an empty id, a null pointer and a 256-character id do not.
    for (const char* ok : {"17", "node1.example.com.7.0", "a_b-c"})
        EXPECT_TRUE(CkptTask::validJobId(ok)) << ok;
    for (const char* bad : {"", ".hidden", "..", "a/b", "a b", "x\n"})
        EXPECT_FALSE(CkptTask::validJobId(bad)) << bad;
    EXPECT_FALSE(CkptTask::validJobId(std::string(256, 'a').c_str()));
    EXPECT_FALSE(CkptTask::validJobId(nullptr));
}

}  // namespace
