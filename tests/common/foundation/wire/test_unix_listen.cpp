// Unix-domain sockets are bound in directories others may write: a link at
// the socket's path, planted before or swapped in right after the bind, is
// replaced, never followed, and the socket works.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/wire/connection_socket.h"

namespace {

std::string g_link_target;   // what the bind hook links the path to

void plant_link(const char* path)
{
    unlink(path);
    if (symlink(g_link_target.c_str(), path) != 0) std::abort();
}

class UnixListen : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorax-unix-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        target = dir + "/precious";
        path = dir + "/sock";
        FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep", f);
        std::fclose(f);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        g_link_target = target;
    }
    void TearDown() override
    {
        kw_unix_set_bind_hook(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir, target, path;
};

int dgram_reaches(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ssize_t n = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    close(fd);
    return n == 1;
}

TEST_F(UnixListen, ALinkAtThePathIsReplacedNeverFollowed)
{
    struct Case {
        const char* name;
        bool datagram;
        bool swapAfterBind;   // else planted before
    };
    const Case cases[] = {{"stream, link planted", false, false},
                          {"stream, link swapped in after the bind", false, true},
                          {"datagram, link planted", true, false},
                          {"datagram, link swapped in after the bind", true, true}};
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    for (const Case& c : cases) {
        unlink(path.c_str());
        if (c.swapAfterBind)
            kw_unix_set_bind_hook(&plant_link);
        else
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << c.name;
        string err;
        int fd = c.datagram ? kw_unix_dgram_bind(path.c_str(), err) : kw_unix_listen(path.c_str(), 4, err);
        kw_unix_set_bind_hook(nullptr);
        ASSERT_GE(fd, 0) << c.name << ": " << err.chars();
        // The link's target kept its mode and owner; the path is the socket,
        // open to every local user, and it answers.
        struct stat t, s;
        ASSERT_EQ(lstat(target.c_str(), &t), 0) << c.name;
        EXPECT_EQ(t.st_mode & 07777, before.st_mode & 07777) << c.name;
        EXPECT_EQ(t.st_uid, before.st_uid) << c.name;
        ASSERT_EQ(lstat(path.c_str(), &s), 0) << c.name;
        EXPECT_TRUE(S_ISSOCK(s.st_mode)) << c.name;
        EXPECT_EQ(s.st_mode & 0777, 0666u) << c.name;
        if (c.datagram) {
            EXPECT_TRUE(dgram_reaches(path)) << c.name;
        } else {
            int cfd = kw_unix_connect(path.c_str(), 1000, err);
            EXPECT_GE(cfd, 0) << c.name << ": " << err.chars();
            if (cfd >= 0) close(cfd);
        }
        close(fd);
    }
    // Nothing of the binding is left beside the socket.
    std::string cmd = "test $(ls -A '" + dir + "' | wc -l) -eq 2";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(UnixListen, AFileThatIsNotASocketIsLeftAlone)
{
    string err;
    EXPECT_LT(kw_unix_listen(target.c_str(), 4, err), 0);
    EXPECT_NE(std::string(err.chars()).find("is not a socket"), std::string::npos) << err.chars();
    EXPECT_LT(kw_unix_dgram_bind(dir.c_str(), err), 0) << "a directory";
    struct stat t;
    ASSERT_EQ(lstat(target.c_str(), &t), 0);
    EXPECT_TRUE(S_ISREG(t.st_mode));
    EXPECT_EQ(t.st_mode & 0777, 0600u);
}

}  // namespace
