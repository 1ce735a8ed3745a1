// The user proxy's own side: its options, and each operation run over a
// socket pair standing for its pipes, the test playing the job queue
// daemon (what it sends is written ahead, what the proxy answers read
// after). The identity change is the integration tests' (it needs a user).
#include "proxy/kw_user_proxy.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"
#include "records/job/job.h"

namespace {

// Runs the arguments through parseOptions as a command line. A test that wants to see the parsed
// fields or go on to run the proxy passes its own object as keep; otherwise a local one is used
// and dropped.
int parse(std::vector<std::string> args, KwUserProxy* keep = nullptr)
{
    args.insert(args.begin(), "/opt/bin/kwuserproxy");
    std::vector<char*> argv;
    // The pointers lead into the strings of args itself, so the loop takes references and args
    // must not change afterwards. A loop over copies would leave every pointer dangling.
    for (std::string& a : args) argv.push_back(&a[0]);
    KwUserProxy local;
    KwUserProxy& p = keep ? *keep : local;
    return p.parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(KwUserProxyOptions, TableOfCommandLines)
{
    // Return code 2 is a refused command line, and its mode is then not compared. Reading and
    // writing together must be the one word "-rw", "-i" and "-f" exclude each other, "-p" does not
    // go with "-d", and the job number must be numeric.
    struct Case {
        std::vector<std::string> args;
        int rc;
        int mode;
    } cases[] = {
        {{"-i", "-rw"}, 0, KwUserProxy::MODE_FIRST | KwUserProxy::MODE_READ | KwUserProxy::MODE_WRITE},
        {{"-f", "-d"}, 0, KwUserProxy::MODE_SECOND | KwUserProxy::MODE_DELETE},
        {{"-f", "-w", "-r"}, 2, 0},              // read after write
        {{"-f", "-r", "-w"}, 2, 0},              // write after read
        {{"-i", "-f", "-d"}, 2, 0},
        {{"-f", "-d", "-p", "/d", "1", "h", "1", "x", "140"}, 2, 0},
        {{"-f", "-x"}, 2, 0},
        {{}, 2, 0},
        {{"-i", "-p", "/home/a b", "7", "east1", "2", "a.out", "140", "-w"}, 0,
         KwUserProxy::MODE_FIRST | KwUserProxy::MODE_PARSE | KwUserProxy::MODE_WRITE},
        {{"-i", "-p", "/home/a", "7", "east1", "2", "a.out", "140", "-r"}, 0,
         KwUserProxy::MODE_FIRST | KwUserProxy::MODE_PARSE},   // "-r" is no file mode word
        {{"-i", "-p", "/home/a", "seven", "east1", "2", "a.out", "140"}, 2, 0},
        {{"-i", "-p", std::string(1025, 'd'), "7", "east1", "2", "a.out", "140"}, 2, 0},
        {{"-i", "-p", "/home/a", "7"}, 2, 0},
    };
    for (const Case& c : cases) {
        // Each row gets a new proxy, so mode bits set by one command line cannot show up in the
        // next.
        KwUserProxy p;
        std::string line;
        // Each argument is cut to 20 characters for the failure message, which keeps the
        // 1025-character directory from flooding it.
        for (const std::string& a : c.args) line += a.substr(0, 20) + " ";
        EXPECT_EQ(parse(c.args, &p), c.rc) << line;
        if (c.rc == 0) {
            EXPECT_EQ(p.mode(), c.mode) << line;
        }
    }
    // A blank in the submit directory shifts no field, and the second run
    // gets every field as an argument of its own.
    KwUserProxy p;
    ASSERT_EQ(parse({"-i", "-p", "/home/a b;c", "7", "east1", "2", "a out", "140", "-rw"}, &p), 0);
    EXPECT_EQ(p.submitDir, "/home/a b;c");
    EXPECT_EQ(p.jobNumber, 7);
    EXPECT_EQ(p.executableName, "a out");
    EXPECT_EQ(p.routeCommand, 140);
    // The second run gets the same arguments in the same order, with "-f" in place of "-i". The
    // blank and the semicolon in the directory need no quoting, since each field is its own
    // element.
    std::vector<std::string> want = {"-f", "-p", "/home/a b;c", "7", "east1", "2", "a out", "140", "-rw"};
    EXPECT_EQ(p.secondRunArguments(), want);
}

// The proxy's pipes as a socket pair each way; the test holds the daemon's
// ends.
class ProxyRun : public ::testing::Test {
protected:
    // The proxy reads from a[0] and writes to b[0]; the test writes to a[1] and reads from b[1].
    // Test and proxy run in one thread, so everything the proxy will read must be in the socket
    // before run is called, and its answers wait in the other socket until afterwards.
    void SetUp() override
    {
        dir = make_temp_dir("kwuserproxy");
        int a[2], b[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
        proxy.initStdIO(a[0], b[0]);
        toProxy = new KwStream(new FileDesc(a[1]), XDR_ENCODE);
        fromProxy = new KwStream(new FileDesc(b[1]), XDR_DECODE);
    }
    // One test also calls this by hand, followed by SetUp, to start again in its middle. That
    // works because SetUp assigns both streams and the directory anew.
    void TearDown() override
    {
        delete toProxy;
        delete fromProxy;
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    // Sends all the lists in one record: a single list for delete, send and receive, and the
    // sources followed by the destinations for a copy. A failed assertion here leaves only this
    // function, not the test that called it.
    void lists(std::initializer_list<std::vector<std::string>> ls)
    {
        toProxy->encode();
        for (const auto& l : ls) {
            Vector<string> v;
            for (const std::string& n : l) v.insert(string(n.c_str()));
            ASSERT_TRUE(v.route(*toProxy));
        }
        // TRUE sends the record at once. Left in the buffer, it would not be there when the proxy
        // starts to read.
        ASSERT_TRUE(toProxy->endofrecord(TRUE));
    }
    // One record of one int (each record is read whole, then left).
    int readInt()
    {
        fromProxy->decode();
        // -99 stands for a read that failed, so a missing answer shows up as a wrong value and
        // cannot be taken for 0 or 1.
        int v = -99;
        if (!xdr_int(fromProxy->xdr(), &v)) return -99;
        fromProxy->skiprecord();
        return v;
    }
    // An acknowledgement: its value and, for 0, its text.
    int readAck(std::string& text)
    {
        fromProxy->decode();
        int v = -99;
        if (!xdr_int(fromProxy->xdr(), &v)) return -99;
        // Cleared so that the text of an earlier failure does not survive a later success, which
        // carries none. If the value itself cannot be read, the text stays as it was.
        text.clear();
        if (v == 0) {
            string t;
            if (fromProxy->route(t)) text = t.chars();
        }
        fromProxy->skiprecord();
        return v;
    }
    // Calls secondRun within the test's own process, with "-f" put in front, so the first run is
    // left out. The return value is what the proxy would end with.
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "-f");
        // This has to be EXPECT and not ASSERT: a fatal assertion returns without a value, which a
        // function returning int does not allow.
        EXPECT_EQ(parse(args, &proxy), 0);
        return proxy.secondRun();
    }
    KwUserProxy proxy;
    KwStream* toProxy = nullptr;
    KwStream* fromProxy = nullptr;
    std::string dir;
};

TEST_F(ProxyRun, DeleteGoesOnPastAMissingFile)
{
    for (const char* n : {"a", "c"}) write_whole(dir + "/" + n, "x");
    // The file b is never made. It stands in the middle of the list, so c can be gone at the end
    // only if the delete went on after the failure.
    lists({{dir + "/a", dir + "/b", dir + "/c"}});
    EXPECT_EQ(run({"-d"}), KwUserProxy::EXIT_DELETE);
    EXPECT_EQ(readInt(), 1) << "ready";
    std::string text;
    EXPECT_EQ(readAck(text), 0);
    // One message, for b alone; the deletes of a and c add nothing to the text.
    EXPECT_EQ(occurrences(text, "2539-865"), 1) << text;
    EXPECT_EQ(entries(dir).size(), 0u) << "a and c are gone";
}

TEST_F(ProxyRun, CopyOfSamePathsAndUnequalLists)
{
    write_whole(dir + "/same", "kept");
    // Source and destination are the same path. Opening the destination for writing in the usual
    // truncating way would empty the file before it was read, so its text is checked afterwards.
    lists({{dir + "/same"}, {dir + "/same"}});
    EXPECT_EQ(run({"-rw"}), KwUserProxy::EXIT_DONE);
    EXPECT_EQ(readInt(), 1);
    std::string text;
    EXPECT_EQ(readAck(text), 1);
    EXPECT_EQ(read_file(dir + "/same"), "kept");

    // The second half needs new sockets and an empty directory. The proxy object stays the same
    // and is given the new descriptors by initStdIO.
    ProxyRun::TearDown();
    ProxyRun::SetUp();
    write_whole(dir + "/s1", "one");
    // Two sources and one destination do not pair up. The whole copy is refused before the first
    // pair, although s1 could have been copied, so d1 must not exist.
    lists({{dir + "/s1", dir + "/s2"}, {dir + "/d1"}});
    EXPECT_EQ(run({"-rw"}), KwUserProxy::EXIT_COPY);
    EXPECT_EQ(readInt(), 1);
    EXPECT_EQ(readAck(text), 0);
    EXPECT_NE(text.find("2539-864"), std::string::npos) << text;
    EXPECT_EQ(access((dir + "/d1").c_str(), F_OK), -1) << "nothing is touched";
}

TEST_F(ProxyRun, CopyKeepsTheSourceModeAndRemovesWhatItWroteOnFailure)
{
    write_whole(dir + "/s1", "one", 0750);
    // The first pair can be copied and the second has no source, so the failure comes when the
    // proxy has already dealt with d1 and has something to take back.
    lists({{dir + "/s1", dir + "/missing"}, {dir + "/d1", dir + "/d2"}});
    EXPECT_EQ(run({"-rw"}), KwUserProxy::EXIT_COPY);
    EXPECT_EQ(readInt(), 1);
    std::string text;
    EXPECT_EQ(readAck(text), 0);
    EXPECT_NE(text.find("unable to open input file"), std::string::npos) << text;
    // The destinations up to the last failure are removed again.
    EXPECT_EQ(access((dir + "/d1").c_str(), F_OK), -1);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"s1"});
}

TEST_F(ProxyRun, UnreadableListsEndWithAFailedAcknowledgement)
{
    toProxy->encode();
    // The record ends after this one int, so no list of names can be read from it.
    int bogus = 12345;
    ASSERT_TRUE(xdr_int(toProxy->xdr(), &bogus));
    ASSERT_TRUE(toProxy->endofrecord(TRUE));
    EXPECT_EQ(run({"-d"}), KwUserProxy::EXIT_LISTS);
    // The proxy says it is ready even here, so the first 1 tells nothing about the lists; that
    // they were bad comes only with the acknowledgement.
    EXPECT_EQ(readInt(), 1);
    std::string text;
    EXPECT_EQ(readAck(text), 0) << "a failure, not the success the old form sent";
    EXPECT_NE(text.find("2539-863"), std::string::npos) << text;
}

TEST_F(ProxyRun, ReceiveIntoADirectoryItCannotWrite)
{
    // The directory "none" does not exist. No file is sent ahead, because the proxy answers 0
    // where it would otherwise ask for one.
    lists({{dir + "/none/out"}});
    EXPECT_EQ(run({"-w"}), KwUserProxy::EXIT_RECEIVE);
    EXPECT_EQ(readInt(), 1) << "ready";
    EXPECT_EQ(readInt(), 0) << "not ready to receive";
    std::string text;
    // The file's own acknowledgement is 1 although nothing was received. The failure is carried by
    // the 0 before it and by the final acknowledgement with its text.
    EXPECT_EQ(readAck(text), 1) << "the file's own acknowledgement";
    EXPECT_EQ(readAck(text), 0) << "the final one";
    EXPECT_NE(text.find("2539-866"), std::string::npos) << text;
}

TEST_F(ProxyRun, ReceivedFilesAreWholeAndPrivateUntilRenamed)
{
    // The whole payload is sent before the proxy starts to read, so it has to fit in the socket's
    // buffer; a much larger one would leave the sender waiting for a reader in its own thread.
    write_whole(dir + "/payload", std::string(100000, 'p'));
    lists({{dir + "/out1"}});
    // The daemon's file, sent ahead.
    ASSERT_EQ(kw_send_file(*toProxy, (dir + "/payload").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(run({"-w"}), KwUserProxy::EXIT_DONE);
    EXPECT_EQ(readInt(), 1) << "ready";
    EXPECT_EQ(readInt(), 1) << "ready to receive";
    std::string text;
    EXPECT_EQ(readAck(text), 1) << "the file's acknowledgement";
    EXPECT_EQ(readAck(text), 1) << "the final one";
    EXPECT_EQ(read_file(dir + "/out1"), std::string(100000, 'p'));
    struct stat sb;
    ASSERT_EQ(stat((dir + "/out1").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u) << "made with mkstemp, never another user's link, and the user's alone";
}

// A received file whose name is taken by a directory cannot be renamed to
// it: the receive fails, its temporary file is removed and the directory
// is left as it was.
TEST_F(ProxyRun, AReceivedFileThatCannotTakeItsNameFailsTheReceive)
{
    write_whole(dir + "/payload", "abc");
    ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0700), 0);
    // The file inside lets the test see at the end that the directory was neither emptied nor
    // replaced.
    write_whole(dir + "/taken/kept", "k");
    lists({{dir + "/taken"}});
    ASSERT_EQ(kw_send_file(*toProxy, (dir + "/payload").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(run({"-w"}), KwUserProxy::EXIT_RECEIVE);
    EXPECT_EQ(readInt(), 1) << "ready";
    EXPECT_EQ(readInt(), 1) << "ready to receive";
    std::string text;
    // Here the file's own acknowledgement is 0, unlike in the test of the missing directory: the
    // proxy was ready and took the data, and failed only when giving the file its name.
    EXPECT_EQ(readAck(text), 0) << "the file's acknowledgement";
    EXPECT_EQ(readAck(text), 0) << "the final one";
    EXPECT_NE(text.find("cannot rename"), std::string::npos) << text;
    EXPECT_EQ(read_file(dir + "/taken/kept"), "k");
    // Counts every name but "." and "..", so a temporary file left behind would be noticed even if
    // its name began with a dot.
    int left = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) left += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    EXPECT_EQ(left, 2) << "the payload and the directory only";
}

TEST_F(ProxyRun, SendStopsAtTheFirstFileItCannotOpen)
{
    write_whole(dir + "/in1", "first");
    // The third name could be sent, but the send ends at the second. The answers are therefore 1
    // and the file, then 0, then the final acknowledgement.
    lists({{dir + "/in1", dir + "/none", dir + "/in1"}});
    EXPECT_EQ(run({"-r"}), KwUserProxy::EXIT_SEND);
    EXPECT_EQ(readInt(), 1);
    EXPECT_EQ(readInt(), 1) << "ready to send the first";
    // The first file.
    FileDesc sink(::open("/dev/null", O_WRONLY));
    // The test takes the daemon's part and receives the file from the proxy's stream. The contents
    // go to /dev/null; the count of 5 is the length of "first".
    NetFile nf("in1", &sink, fromProxy);
    EXPECT_EQ(nf.receiveFile(), 0);
    EXPECT_EQ(nf.bytesMoved(), 5u);
    // Leaves the record the file ended in, so that the next readInt starts on the proxy's next
    // answer.
    fromProxy->skiprecord();
    EXPECT_EQ(readInt(), 0) << "not ready for the second";
    std::string text;
    EXPECT_EQ(readAck(text), 0);
    EXPECT_NE(text.find("2539-868"), std::string::npos) << text;
}

TEST_F(ProxyRun, ReparseWithAnotherStepCountSendsNoJob)
{
    std::string jcf = dir + "/job.cmd";
    write_whole(jcf, "#!/bin/sh\n# @ job_name = two\n# @ queue\n# @ queue\necho hi\n");
    // This mode takes no lists, so the stream, which lists() would otherwise set, is put into
    // encoding by hand and the job command file is the first thing sent.
    toProxy->encode();
    ASSERT_EQ(kw_send_file(*toProxy, jcf.c_str(), nullptr, nullptr), 0);
    // The file has two queue statements and so two steps, while the arguments say 3.
    int status = run({"-p", dir, "9", "east1", "3", "job.cmd", "140"});
    // secondRun gives -1, and only the low byte of a status reaches a parent process: -1 & 0xff is
    // 255.
    EXPECT_EQ(status & 0xff, 255) << "-1";
    EXPECT_EQ(readInt(), 1) << "ready";
    EXPECT_EQ(readInt(), 1) << "ready to receive the file";
    EXPECT_EQ(readInt(), 3) << "the step counts differ";
    EXPECT_EQ(entries("/tmp").size() > 0, true);
    // The proxy runs inside the test, so the process number in the temporary file's name is the
    // test's own. Files of other processes in /tmp do not match.
    for (const std::string& e : entries("/tmp"))
        EXPECT_EQ(e.find("kw_proxy_UJCF." + std::to_string(getpid()) + "."), std::string::npos)
            << "the temporary job command file is gone";
}

TEST_F(ProxyRun, ReparseSendsTheJobUnderTheRouteCommand)
{
    std::string jcf = dir + "/job.cmd";
    write_whole(jcf, "#!/bin/sh\n# @ job_name = two\n# @ queue\n# @ queue\necho hi\n");
    toProxy->encode();
    ASSERT_EQ(kw_send_file(*toProxy, jcf.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(run({"-p", dir, "9", "east1", "2", "job.cmd", "140"}), 0);
    EXPECT_EQ(readInt(), 1);
    EXPECT_EQ(readInt(), 1);
    EXPECT_EQ(readInt(), 1) << "parsed";
    // Must be set before the job is decoded, so that the stream reads it in the form it was sent
    // in. The low byte 0x8c is 140, the route command given to the run.
    fromProxy->setRouteFlag(0x8200008cu);
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*fromProxy, e));
    Job* j = dynamic_cast<Job*>(e);
    ASSERT_NE(j, nullptr);
    // The decoded job is counted by reference. The test holds one while it looks at the job and
    // gives it back at the end instead of deleting it.
    j->get_ref("test");
    EXPECT_EQ(j->stepCount(), 2);
    EXPECT_STREQ(j->id().chars(), "east1.9");
    j->rel_ref("test");
}

}  // namespace
