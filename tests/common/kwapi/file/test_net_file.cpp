// Files moved over a real socket pair: what arrives is what was sent, the
// receive lands under its name only when whole, and a short, oversized or
// malformed transfer leaves nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"

namespace {

// Byte i is (i * 131 + 7) mod 256, so the text starts 7, 138, 13. As 131 is odd, each run of 256
// bytes holds every byte value once, zero included, and a transfer that stopped at a zero byte or
// shifted the data by a few bytes would show.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + 7) & 0xff);
    return s;
}

// Each test gets its own directory and a connected pair of streams, out encoding at one end and in
// decoding at the other.
class NetFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("netfile");
        ASSERT_FALSE(dir.empty());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        out = new KwStream(new FileDesc(sv[0]), XDR_ENCODE);
        in = new KwStream(new FileDesc(sv[1]), XDR_DECODE);
    }
    void TearDown() override
    {
        delete out;
        delete in;
        // rmdir removes only an empty directory, so the entries go first.
        for (const std::string& e : entries(dir)) unlink((dir + "/" + e).c_str());
        rmdir(dir.c_str());
    }
    // Runs the sender on its own thread (a socket pair holds less than a
    // large file), closing its side afterwards, and receives into target.
    int transfer(const std::function<void(KwStream&)>& send, const std::string& target,
                 unsigned long long maxSize, unsigned long long* bytes, string* why)
    {
        // Closing the sending side gives the receiver an end of stream, so a transfer that was cut
        // short fails instead of waiting for more bytes.
        std::thread t([&] {
            send(*out);
            out->closeSocket();
        });
        int rc = kw_receive_file(*in, target.c_str(), 0600, maxSize, bytes, why);
        // This comes before the join: a receiver that refuses early can leave the sender blocked
        // on a full socket, and closing this end makes that write fail so the thread can finish.
        // Callers read errno after transfer returns, so a step added after the receive must not
        // change it.
        in->closeSocket();
        t.join();
        return rc;
    }

    std::string dir;
    // Both start as null so that TearDown, which runs even when SetUp stops at a failed assertion,
    // has nothing to delete if the streams were not made.
    KwStream* out = nullptr;
    KwStream* in = nullptr;
};

TEST_F(NetFileTest, WholeFilesArriveByteForByte)
{
    // The sizes lie around the 64 KiB chunk limit: nothing, one byte, exactly one full chunk, one
    // byte more, and three full chunks with 5 bytes over (196613).
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(65537), size_t(3 * 65536 + 5)}) {
        SCOPED_TRACE(size);
        // transfer closes both ends, so each size needs new streams and an empty directory; the
        // entry count at the end of the loop relies on that too.
        TearDown();
        SetUp();
        std::string src = dir + "/source.bin";
        std::string body = pattern(size);
        ASSERT_TRUE(write_whole(src, body));
        // Starting at 99 shows that both counts are really written, even for the empty file, where
        // 0 is expected.
        unsigned long long sent = 99, got = 99;
        string why;
        std::string target = dir + "/received";
        int rc = transfer([&](KwStream& s) { EXPECT_EQ(kw_send_file(s, src.c_str(), &sent, nullptr), 0); },
                          target, NetFile::DEFAULT_MAX_SIZE, &got, &why);
        ASSERT_EQ(rc, 0) << why.chars();
        EXPECT_EQ(sent, size);
        EXPECT_EQ(got, size);
        EXPECT_EQ(read_file(target), body);
        struct stat sb;
        ASSERT_EQ(stat(target.c_str(), &sb), 0);
        // The mask keeps the set-id and sticky bits as well, so the mode must be exactly the 0600
        // that transfer asks for.
        EXPECT_EQ(sb.st_mode & 07777, 0600u);
        // Nothing but the two files: no temporary file is left.
        EXPECT_EQ(entries(dir).size(), 2u);
    }
}

// Raw records a hostile or broken sender might write.
void header(KwStream& s, long long size)
{
    s.encode();
    string name("f");
    // The name goes before the 64-bit size; chunks follow in the same record until the caller ends
    // it.
    s.route(name);
    kw_linux_xdr_int64_t(s.xdr(), &size);
}
void chunk(KwStream& s, const std::string& bytes)
{
    char* p = const_cast<char*>(bytes.data());
    unsigned int len = (unsigned int)bytes.size();
    // The bound here is 1 MiB, well above the receiver's 64 KiB limit, so that an oversized chunk
    // can be written at all.
    xdr_bytes(s.xdr(), &p, &len, 1u << 20);
}

TEST_F(NetFileTest, BrokenTransfersAreRefusedAndLeaveNothing)
{
    struct Case {
        const char* what;
        std::function<void(KwStream&)> send;
        unsigned long long maxSize;
        int err;
    };
    // Each case breaks one rule. With 65537 announced against a bound of 65536, the size is one
    // byte too large; with 11 bytes sent for 10 announced, the chunk overruns. The 65537-byte
    // chunk matches its announced size and is under the 1 MiB bound, so only the chunk limit can
    // refuse it.
    const std::vector<Case> cases = {
        {"truncated: the record ends after half the bytes",
         [](KwStream& s) { header(s, 100000); chunk(s, pattern(50000)); s.endofrecord(TRUE); }, 1 << 20, EPIPE},
        {"truncated: the connection closes in the middle",
         [](KwStream& s) { header(s, 70000); chunk(s, pattern(65536)); s.endofrecord(FALSE); }, 1 << 20, EPIPE},
        {"announced size above the receiver's bound",
         [](KwStream& s) { header(s, 65537); chunk(s, pattern(65536)); chunk(s, "x"); s.endofrecord(TRUE); },
         65536, EFBIG},
        {"a chunk running past the announced size",
         [](KwStream& s) { header(s, 10); chunk(s, pattern(11)); s.endofrecord(TRUE); }, 1 << 20, EFBIG},
        {"a chunk larger than 64 KiB",
         [](KwStream& s) { header(s, 65537); chunk(s, pattern(65537)); s.endofrecord(TRUE); }, 1 << 20, EPIPE},
        {"a negative size", [](KwStream& s) { header(s, -1); s.endofrecord(TRUE); }, 1 << 20, EINVAL},
        {"an empty chunk",
         [](KwStream& s) { header(s, 5); chunk(s, ""); chunk(s, "abcde"); s.endofrecord(TRUE); }, 1 << 20, EPROTO},
        {"no header at all", [](KwStream& s) { int v = 7; s.encode(); xdr_int(s.xdr(), &v); s.endofrecord(TRUE); },
         1 << 20, EPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::string target = dir + "/spooled";
        // An existing file under the target name shows whether a failed receive replaces or
        // truncates it.
        ASSERT_TRUE(write_whole(target, "old contents"));
        string why;
        errno = 0;
        int rc = transfer(c.send, target, c.maxSize, nullptr, &why);
        // Saved at once, because the checks below may change errno.
        int err = errno;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, c.err);
        EXPECT_FALSE(why.length() == 0);
        // The earlier file is untouched and no temporary file is left.
        EXPECT_EQ(read_file(target), "old contents");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"spooled"});
    }
}

TEST_F(NetFileTest, OnlyRegularFilesAreSentAndLinksAreNotFollowed)
{
    std::string real = dir + "/real";
    ASSERT_TRUE(write_whole(real, "secret"));
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link is refused although it points to a regular file. The FIFO has no writer, so a plain
    // blocking open for reading would hang here instead of failing.
    for (const std::string& p : {link, fifo, dir, dir + "/missing"}) {
        SCOPED_TRACE(p);
        string why;
        EXPECT_EQ(kw_send_file(*out, p.c_str(), nullptr, &why), -1);
        EXPECT_FALSE(why.length() == 0);
    }
}

// A receive into a descriptor the caller opened, as the spool writers use
// NetFile, then the next record on the same connection still reads.
TEST_F(NetFileTest, ReceiveIntoAnOpenDescriptorKeepsTheStreamInStep)
{
    std::string src = dir + "/src";
    std::string body = pattern(200000);
    ASSERT_TRUE(write_whole(src, body));
    // The sender needs its own thread, as the file may not fit in the socket's buffer while nobody
    // reads.
    std::thread t([&] {
        EXPECT_EQ(kw_send_file(*out, src.c_str(), nullptr, nullptr), 0);
        int after = 4242;
        // The number goes out as a record of its own, after the one that carried the file.
        out->encode();
        xdr_int(out->xdr(), &after);
        out->endofrecord(TRUE);
    });
    std::string dst = dir + "/dst";
    int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
    ASSERT_GE(fd, 0);
    FileDesc file(fd);
    // The descriptor stays with the caller, who closes it below; the path is passed along with it.
    NetFile nf(dst.c_str(), &file, in);
    EXPECT_EQ(nf.receiveFile(), 0) << nf.failure().chars();
    EXPECT_EQ(nf.bytesMoved(), 200000u);
    // The name received is the last part of the sender's path, without the directory.
    EXPECT_STREQ(nf.remoteName().chars(), "src");
    // Moves on to the next record; 4242 is read correctly only if the receive stopped within the
    // file's own record.
    ASSERT_TRUE(in->skiprecord());
    int after = 0;
    EXPECT_TRUE(xdr_int(in->xdr(), &after));
    EXPECT_EQ(after, 4242);
    t.join();
    file.close();
    EXPECT_EQ(read_file(dst), body);
}

}  // namespace
