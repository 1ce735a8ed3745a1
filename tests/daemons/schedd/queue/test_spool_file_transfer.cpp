// A spool file received over a real socket pair, with a file of the same
// directory it may repeat: a repeat becomes a second name of that file,
// anything else arrives as a file of its own, and no temporary file is
// left either way; an arriving job's files may leave their syncs to one
// later sync of them all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"
#include "queue/spool_file_transfer.h"

namespace {

// Byte i is the low eight bits of i * 131 + 7 + seed, so seed 1 starts 8, 139, 14 and seed 2
// starts 9, 140, 15. Two patterns of one length with these seeds differ in every byte.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + 7 + seed) & 0xff);
    return s;
}

TEST(SpoolFileTransferTest, ARepeatedFileBecomesASecondNameAndAnyOtherArrivesWhole)
{
    // Ten bytes past the limit: at this size even equal bytes are expected to arrive as a file of
    // their own.
    const size_t big = SpoolFileTransfer::SAME_LIMIT + 10;
    struct Case {
        const char* what;
        std::string first;   // the file already in the spool ("" none)
        std::string sent;
        bool linked;
    };
    // "true" and "fals" keep both scripts at 15 bytes, so the size alone cannot tell them apart.
    // In the row with the longer file the first one is a prefix of what is sent, so a comparison
    // that stopped at its end would link wrongly.
    const std::vector<Case> cases = {
        {"the same bytes", "#!/bin/sh\ntrue\n", "#!/bin/sh\ntrue\n", true},
        {"no first file", "", "#!/bin/sh\ntrue\n", false},
        {"other bytes of the same size", "#!/bin/sh\ntrue\n", "#!/bin/sh\nfals\n", false},
        {"a longer file", "#!/bin/sh\n", "#!/bin/sh\ntrue\n", false},
        {"the same bytes, more than are held", pattern(big, 1), pattern(big, 1), false},
        {"a large file that differs", pattern(big, 1), pattern(big, 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir("spoolxfer");
        ASSERT_FALSE(dir.empty());
        std::string first = dir + "/job000001.ickpt.0", target = dir + "/job000001.jcf";
        std::string src = dir + "/source";
        ASSERT_TRUE(write_whole(src, c.sent, 0700));
        // With no first file its path is still handed to receiveOrLink below, which must then cope
        // with a name that does not exist.
        if (!c.first.empty()) {
            ASSERT_TRUE(write_whole(first, c.first, 0700));
        }
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        KwStream out(new FileDesc(sv[0]), XDR_ENCODE), in(new FileDesc(sv[1]), XDR_DECODE);
        // The sender needs a thread of its own: a socket buffers only so much, and a large file
        // would block the write for good if nobody read the other end meanwhile.
        std::thread t([&] {
            unsigned long long sent = 0;
            EXPECT_EQ(kw_send_file(out, src.c_str(), &sent, nullptr), 0);
            out.closeSocket();
        });
        unsigned long long got = 0;
        // The temporary file lies in the target's directory and so on its file system, which
        // neither a rename nor a hard link can leave.
        std::string tmpl = target + ".tmp.XXXXXX";
        int rc = SpoolFileTransfer::receiveOrLink(in, tmpl.c_str(), target.c_str(), NetFile::DEFAULT_MAX_SIZE, got,
                                                  first.c_str());
        // Closed before the join, so that a sender still blocked in a write after a receive that
        // ended early is let go and the join returns.
        in.closeSocket();
        t.join();
        // Checked only after the join: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the process.
        ASSERT_EQ(rc, 1);
        // The count is of the bytes sent, also when the target ends up as a link.
        EXPECT_EQ(got, c.sent.size());
        EXPECT_EQ(read_file(target), c.sent);
        struct stat a, b;
        ASSERT_EQ(stat(target.c_str(), &b), 0);
        EXPECT_EQ(b.st_mode & 07777, 0700u);
        if (!c.first.empty()) {
            ASSERT_EQ(stat(first.c_str(), &a), 0);
            // Both names are in one directory, so equal inode numbers mean one file with two
            // names.
            EXPECT_EQ(a.st_ino == b.st_ino, c.linked);
            // The first file must keep its contents whether or not it gained a name.
            EXPECT_EQ(read_file(first), c.first);
        }
        // The source, the target and the first file: no temporary file.
        EXPECT_EQ(entries(dir).size(), c.first.empty() ? 2u : 3u);
        for (const std::string& e : entries(dir)) unlink((dir + "/" + e).c_str());
        rmdir(dir.c_str());
    }
}

// Sends the file src over a socket pair while receive reads it from the
// decoding end; answers receive's result.
template <class Receive>
int over_socket_pair(const std::string& src, Receive receive)
{
    int sv[2];
    // Without a socket pair receive is never run; the -1 cannot be taken for the 1 the callers
    // expect of a transfer.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    KwStream out(new FileDesc(sv[0]), XDR_ENCODE), in(new FileDesc(sv[1]), XDR_DECODE);
    std::thread t([&] {
        unsigned long long sent = 0;
        EXPECT_EQ(kw_send_file(out, src.c_str(), &sent, nullptr), 0);
        out.closeSocket();
    });
    int rc = receive(in);
    in.closeSocket();
    t.join();
    return rc;
}

TEST(SpoolFileTransferTest, FilesLeftToALaterSyncAreInstalledWholeAndARepeatNeedsNoSyncOfItsOwn)
{
    struct Case {
        const char* what;
        std::string script, jcf;
        bool linked;
    };
    const std::vector<Case> cases = {
        {"the job command file is the script", "#!/bin/sh\ntrue\n", "#!/bin/sh\ntrue\n", true},
        {"another job command file", "#!/bin/sh\ntrue\n", "# @ queue\n/bin/true\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir("spoolxfer");
        ASSERT_FALSE(dir.empty());
        std::string exec = dir + "/job000001.ickpt.0", jcf = dir + "/job000001.jcf";
        ASSERT_TRUE(write_whole(dir + "/script", c.script, 0700));
        ASSERT_TRUE(write_whole(dir + "/cmd", c.jcf, 0600));
        // Shared by both transfers and handed over by pointer, so it has to outlive them and the
        // syncAll that ends the round.
        SpoolFileTransfer::PendingSyncs later;
        unsigned long long got = 0;
        ASSERT_EQ(over_socket_pair(dir + "/script",
                                   [&](KwStream& in) {
                                       std::string tmpl = exec + ".tmp.XXXXXX";
                                       return SpoolFileTransfer::receive(in, tmpl.c_str(), exec.c_str(),
                                                                         NetFile::DEFAULT_MAX_SIZE, got, 0, &later);
                                   }),
                  1);
        // Installed under its name already, its sync still to come.
        EXPECT_EQ(read_file(exec), c.script);
        EXPECT_TRUE(later.covers(exec.c_str()));
        ASSERT_EQ(over_socket_pair(dir + "/cmd",
                                   [&](KwStream& in) {
                                       std::string tmpl = jcf + ".tmp.XXXXXX";
                                       // The possible twin is the script received just before,
                                       // whose own sync is still pending at this point.
                                       return SpoolFileTransfer::receiveOrLink(in, tmpl.c_str(), jcf.c_str(),
                                                                               NetFile::DEFAULT_MAX_SIZE, got,
                                                                               exec.c_str(), &later);
                                   }),
                  1);
        EXPECT_EQ(read_file(jcf), c.jcf);
        struct stat a, b;
        ASSERT_EQ(stat(exec.c_str(), &a), 0);
        ASSERT_EQ(stat(jcf.c_str(), &b), 0);
        EXPECT_EQ(a.st_ino == b.st_ino, c.linked);
        // True in both rows for different reasons: a linked name leads to the script's inode,
        // which is already held, while a separate file has to be held in its own right.
        EXPECT_TRUE(later.covers(jcf.c_str()));
        // Starts at a value syncAll is not expected to leave, so the 0 below shows that it was
        // set.
        int dirFailed = -1;
        // The directory is passed as well because syncing a file does not by itself make its new
        // name durable.
        EXPECT_EQ(later.syncAll(dir.c_str(), dirFailed), 0);
        EXPECT_EQ(dirFailed, 0);
        // Synced and let go: nothing is held any more.
        EXPECT_FALSE(later.covers(exec.c_str()));
        // The two sources and the two spool files: no temporary file.
        EXPECT_EQ(entries(dir).size(), 4u);
        for (const std::string& e : entries(dir)) unlink((dir + "/" + e).c_str());
        rmdir(dir.c_str());
    }
}

TEST(SpoolFileTransferTest, ADirectoryThatCannotBeSyncedFailsTheSyncAndLetsTheFilesGo)
{
    std::string dir = make_temp_dir("spoolxfer");
    ASSERT_FALSE(dir.empty());
    std::string file = dir + "/job000001.ickpt.0";
    ASSERT_TRUE(write_whole(file, "#!/bin/sh\ntrue\n", 0700));
    SpoolFileTransfer::PendingSyncs later;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(later.add(fd), 0);
    // The caller's descriptor goes at once, yet the file is still covered: what is held does not
    // depend on fd staying open.
    close(fd);
    ASSERT_TRUE(later.covers(file.c_str()));
    int dirFailed = 0;
    errno = 0;
    // The file itself exists and only the directory "gone" does not, so dirFailed is 1 and errno
    // names the missing directory.
    EXPECT_EQ(later.syncAll((dir + "/gone").c_str(), dirFailed), -1);
    EXPECT_EQ(dirFailed, 1);
    EXPECT_EQ(errno, ENOENT);
    // A failed sync also empties the list, so calling syncAll again would not try this file a
    // second time.
    EXPECT_FALSE(later.covers(file.c_str()));
    unlink(file.c_str());
    rmdir(dir.c_str());
}

}  // namespace
