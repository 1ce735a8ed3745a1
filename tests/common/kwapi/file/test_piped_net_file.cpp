// A file handed through two pairs of pipes and a connection, as the user
// proxies of two clusters move one: child to daemon, daemon to daemon,
// daemon to child, whole and unchanged, and a transfer that breaks off
// names the stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "file_text.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/piped_net_file.h"

namespace {

// One direction of a socket pair as two streams.
struct Link {
    KwStream* w;
    KwStream* r;
    Link()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        w = new KwStream(new FileDesc(sv[0]), XDR_ENCODE);
        r = new KwStream(new FileDesc(sv[1]), XDR_DECODE);
    }
    ~Link()
    {
        delete w;
        delete r;
    }
};

TEST(PipedNetFile, FileCrossesTwoProxiesAndAConnection)
{
    std::string dir = make_temp_dir("piped");
    std::string text(300000, 'x');
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>((i * 7 + 3) & 0xff);
    ASSERT_TRUE(write_whole(dir + "/src", text));
    Link fromChild, wire, toChild;
    std::thread sender([&] {
        FileDesc* f = FileDesc::open((dir + "/src").c_str(), O_RDONLY, 0);
        PipedNetFile p("src", f, nullptr, nullptr, fromChild.w);
        p.sendFile();
        delete f;
    });
    std::thread out([&] {
        PipedNetFile p("src", nullptr, wire.w, fromChild.r, nullptr);
        p.forwardFileToSocket();
        fromChild.r->skiprecord();
    });
    std::thread in([&] {
        PipedNetFile p("dst", nullptr, wire.r, nullptr, toChild.w);
        p.forwardFileToPipe();
        wire.r->skiprecord();
    });
    FileDesc* d = FileDesc::open((dir + "/dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    PipedNetFile p("dst", d, nullptr, toChild.r, nullptr);
    EXPECT_EQ(p.receiveFile(), 0);
    EXPECT_EQ(p.bytesMoved(), text.size());
    delete d;
    sender.join();
    out.join();
    in.join();
    EXPECT_EQ(read_file(dir + "/dst"), text);
    unlink((dir + "/src").c_str());
    unlink((dir + "/dst").c_str());
    rmdir(dir.c_str());
}

TEST(PipedNetFile, ABrokenStreamIsTheStreamsCause)
{
    Link l;
    delete l.w;
    l.w = nullptr;   // the sender went away
    PipedNetFile p("x", nullptr, nullptr, l.r, nullptr);
    int cause = -1;
    try {
        FileDesc sink(::open("/dev/null", O_WRONLY));
        PipedNetFile q("x", &sink, nullptr, l.r, nullptr);
        q.receiveFile();
    } catch (KwError* e) {
        cause = e->cause;
        delete e;
    }
    EXPECT_EQ(cause, PipedNetFile::CAUSE_STREAM);
}

}  // namespace
