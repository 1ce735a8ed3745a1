// Job spool files and temporary files: exclusive creation that never
// follows a link or opens an existing file in place; names; installing a
// received file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/containers/kw_string.h"
#include "kwapi/spool/spool_file.h"

namespace {

struct Dir {
    std::string path;
    Dir() { char t[] = "/tmp/vx_sfile_XXXXXX"; path = mkdtemp(t); }
    ~Dir() { std::string c = "rm -rf '" + path + "'"; (void)system(c.c_str()); }
};

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SpoolFile, Names) {
    EXPECT_STREQ(spoolJcfName("/spool", 42).chars(), "/spool/job000042.jcf");
    EXPECT_STREQ(spoolJcfName("/spool", 1234567).chars(), "/spool/job1234567.jcf");
    EXPECT_STREQ(spoolExecName("/spool", 7, 0).chars(), "/spool/job000007.ickpt.0");
    EXPECT_STREQ(spoolCkptName("/spool", 7, 2).chars(), "/spool/job000007.ckpt.2");
}

TEST(SpoolFile, CreateNeverWritesThroughALinkOrAnExistingFile) {
    Dir d;
    std::string victim = d.path + "/victim";
    std::ofstream(victim) << "precious";
    std::string name = spoolJcfName(d.path.c_str(), 5).chars();
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    // Without replacing: refused, the link's target untouched.
    EXPECT_EQ(kw_create_file(name.c_str(), O_WRONLY, 0700, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(slurp(victim), "precious");
    // Replacing removes the link itself, then creates a new file.
    int fd = kw_create_file(name.c_str(), O_WRONLY, 0700, 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kw_write_all(fd, "# @ queue\n", 10), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(name), "# @ queue\n");
    // An existing regular file is not reopened in place either.
    EXPECT_EQ(kw_create_file(name.c_str(), O_RDWR, 0700, 0), -1);
    // Reading never goes through a link.
    std::string link2 = d.path + "/job000006.jcf";
    ASSERT_EQ(symlink(victim.c_str(), link2.c_str()), 0);
    EXPECT_EQ(kw_open_existing(link2.c_str(), O_RDONLY), -1);
    EXPECT_EQ(kw_open_existing(name.c_str(), O_RDONLY | O_CREAT), -1);
    int rfd = kw_open_existing(name.c_str(), O_RDONLY);
    EXPECT_GE(rfd, 0);
    close(rfd);
    // A directory in the way is never removed.
    std::string dirName = d.path + "/job000009.jcf";
    ASSERT_EQ(mkdir(dirName.c_str(), 0700), 0);
    EXPECT_EQ(kw_create_file(dirName.c_str(), O_WRONLY, 0700, 1), -1);
}

TEST(SpoolFile, TemporaryFilesAreUniqueAndInstalledWhole) {
    Dir d;
    string a, b;
    std::string templ = d.path + "/kw_proxy_UJCF.123.XXXXXX";
    int fa = kw_make_temp_file(templ.c_str(), 0700, a);
    int fb = kw_make_temp_file(templ.c_str(), 0700, b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_STRNE(a.chars(), b.chars());
    EXPECT_EQ(std::string(a.chars()).rfind(d.path + "/kw_proxy_UJCF.123.", 0), 0u);
    struct stat st;
    ASSERT_EQ(fstat(fa, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(fcntl(fa, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(kw_write_all(fa, "executable", 10), 0);
    close(fa);
    close(fb);
    EXPECT_EQ(kw_make_temp_file((d.path + "/no_x").c_str(), 0600, a), -1);
    std::string finalName = spoolExecName(d.path.c_str(), 3, 0).chars();
    ASSERT_EQ(kw_install_file(a.chars(), finalName.c_str()), 0);
    EXPECT_EQ(slurp(finalName), "executable");
    EXPECT_NE(access(a.chars(), F_OK), 0);
}

}  // namespace
