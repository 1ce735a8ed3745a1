// A daemon object served in this process: its log buffer and the master's
// log orders, whose senders set a machine's protocol version, the log of
// refused datagrams, and the time a peer has to deliver one record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kwapi/trans/command_driver.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/element.h"
#include "records/machine/machine.h"
#include "kwapi/net/kw_rate_limit.h"
#include "kwapi/net/net_process.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "kwapi/trans/trans_glue.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so a loop waiting for a log
// line simply finds no match and tries again.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t count_lines(const std::string& text, const std::string& what)
{
    size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) n++;
    return n;
}

// A private directory and a default printer writing to a file in it.
class LogFixture : public ::testing::Test {
protected:
    // Runs before the test body creates its daemon, so lines from the daemon's first call on reach
    // the file.
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorax-guards-XXXXXX";
        dir = mkdtemp(tmpl);
        logPath = dir + "/log";
        Printer* p = new Printer(new PrinterToFile(logPath.c_str(), "w"), D_ALWAYS | D_FULLDEBUG | D_STREAM, 0);
        Printer::setDefPrinter(p);
    }
    // The daemon is a local of the test body and is already destroyed here, so its shutdown still
    // logs to the file. The printer is taken out before its directory is removed.
    void TearDown() override
    {
        Printer::setDefPrinter(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // Reads the file anew on each call, which is what lets the tests poll it for lines written by
    // the daemon's threads.
    std::string log() { return read_file(logPath); }
    std::string dir, logPath;
};

// Code 3: reads its record and answers nothing.
class Quiet : public InboundTransAction {
public:
    Quiet(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
    }
};

// A daemon with a settable log buffer size that can be driven two ways: through a Unix-domain
// socket with serve(), or by calling dispatch() directly with a stream and machine of the test's
// own.
class GuardDaemon : public KwNetProcess {
public:
    // Set this before init_log(), which installs the size in the default printer. 0 means that no
    // buffer is configured.
    long bufferSize = 0;
    long get_max_logbuffer_size() override { return bufferSize; }
    using NetProcess::dispatch;
    // Serves the Unix-domain socket at path.
    int serve(const std::string& path)
    {
        // The table is set up before a command is registered in it, and the path is set before the
        // listener starts on it.
        initCommandTable();
        registerCommand(CMD_JobStart, "JobStart", &CommandDriver<Quiet>::run);
        setUnixPath(path.c_str());
        return startUnixConnectionThread();
    }
    // Stops the listeners while the object is still a GuardDaemon. Once this destructor has ended,
    // a listener thread calling a virtual hook would no longer reach the override here, and
    // bufferSize would be gone.
    ~GuardDaemon() override
    {
        shutdown();
        stopListeners();
    }
};

// 111 and 112 carry a switch (an integer element), 170 nothing; each
// reads the answer.
class LogOrderOut : public OutboundTransAction {
public:
    LogOrderOut(int code, int v) : OutboundTransAction(code, KW_SOCK_STREAM), value(v) {}
    void do_command() override
    {
        if (!status) return;
        // A dump order has no operand, so its record goes out without the element. The other codes
        // send theirs first.
        if (commandCode != CMD_DumpLogs) {
            Element* e = Element::allocate_int(value);
            status = e->route(*stream);
            // Released whether or not the routing succeeded; status alone carries the outcome on.
            e->deallocate();
        }
        // The order's record is ended before the stream turns to decoding. The daemon answers only
        // after it has the order, so waiting for the answer earlier would leave both sides
        // reading.
        if (status) status = stream->endofrecord(TRUE);
        stream->decode();
        if (status) status = stream->route(answer) && stream->skiprecord();
    }
    int value;
    // Matches none of the answers the tests expect (1, 0 and -3), so an order that was never
    // answered fails its comparison.
    int answer = -100;
};

using NetGuards = LogFixture;

// A switch order answers with the setting it replaces: turning output off answers 1 because it was
// on, and turning it on again answers 0. A dump answers 0 when it has written the buffer and -3
// when there is none.
TEST_F(NetGuards, TheConfiguredLogBufferIsSwitchedAndDumpedByTheMastersOrders)
{
    GuardDaemon d;
    d.bufferSize = 65536;
    // Comes after bufferSize is set and before serving starts, so the first order already finds
    // the buffer in place.
    d.init_log();
    EXPECT_EQ(Printer::defPrinter()->logBufferSize(), 65536) << "the configured size is installed";
    ASSERT_EQ(d.serve(dir + "/sock"), 0);
    Machine* self = Machine::get_machine("guards-logs");
    MachineQueue q("guards-logs", (dir + "/sock").c_str());
    struct Step {
        int code, value, answer;
        const char* why;
    };
    // The order of the rows matters, as each answer depends on the state left by the rows before
    // it. The first dump, for instance, finds lines only because row one turned the output off.
    const Step steps[] = {
        {CMD_BinaryControlLog, 0, 1, "log output off: lines go to the buffer"},
        {CMD_BinaryControlSavelog, 1, 1, "saving is on from the start with a configured buffer"},
        {CMD_DumpLogs, 0, 0, "the buffered lines are written"},
        {CMD_BinaryControlLog, 1, 0, "log output on again"},
        {CMD_BinaryControlSavelog, 0, 1, "saving off"},
        {CMD_DumpLogs, 0, -3, "no buffer while saving is off"},
        {CMD_BinaryControlSavelog, 1, 0, "saving on again, at the configured size"},
    };
    std::vector<LogOrderOut*> sent;
    for (const Step& st : steps) {
        LogOrderOut* t = new LogOrderOut(st.code, st.value);
        // The test's own reference keeps the order alive after the queue has finished with it, so
        // that its answer can be read below. It is given back once the answer is checked.
        t->get_ref(nullptr);
        sent.push_back(t);
        ASSERT_EQ(q.enQueue(t, self), 1);
    }
    // The answers are filled in while the queue works, so they are read only after it has drained.
    ASSERT_TRUE(q.drain(10000)) << log();
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i]->answer, steps[i].answer) << steps[i].why;
        sent[i]->rel_ref(nullptr);
    }
    EXPECT_EQ(Printer::defPrinter()->logBufferSize(), 65536);
    std::string l = log();
    // Two dumps are sent but only one writes: the second is refused with -3 and leaves no heading.
    EXPECT_EQ(count_lines(l, "buffered log lines follow"), 1u) << l;
    // The order's own trace line was kept while output was off and written
    // by the dump.
    size_t dump = l.find("buffered log lines follow");
    size_t end = l.find("end of buffered log lines");
    ASSERT_NE(dump, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string dumped = l.substr(dump, end - dump);
    EXPECT_NE(dumped.find("command BinaryControlSavelog (112)"), std::string::npos) << l;
    EXPECT_EQ(Printer::defPrinter()->logBufferLines(), 0) << "output is on: nothing is kept";
    EXPECT_EQ(l.find("is not kept"), std::string::npos);
    q.shutdown();
    self->rel_ref(nullptr);
}

// With no size configured, turning saving on still answers 0, the earlier setting, but creates no
// buffer, so the dump that follows answers -3.
TEST_F(NetGuards, SavingWithoutAConfiguredBufferIsReported)
{
    GuardDaemon d;
    d.init_log();
    EXPECT_EQ(Printer::defPrinter()->logBufferSize(), 0);
    ASSERT_EQ(d.serve(dir + "/sock"), 0);
    Machine* self = Machine::get_machine("guards-nobuffer");
    MachineQueue q("guards-nobuffer", (dir + "/sock").c_str());
    LogOrderOut* on = new LogOrderOut(CMD_BinaryControlSavelog, 1);
    LogOrderOut* dump = new LogOrderOut(CMD_DumpLogs, 0);
    on->get_ref(nullptr);
    dump->get_ref(nullptr);
    q.enQueue(on, self);
    q.enQueue(dump, self);
    ASSERT_TRUE(q.drain(10000));
    EXPECT_EQ(on->answer, 0);
    EXPECT_EQ(dump->answer, -3);
    EXPECT_NE(log().find("no log buffer size is configured"), std::string::npos) << log();
    on->rel_ref(nullptr);
    dump->rel_ref(nullptr);
    q.shutdown();
    self->rel_ref(nullptr);
}

// Calls dispatch() on the test's own thread over a socket pair. No listener runs, so the command
// table is set up by hand.
TEST_F(NetGuards, OnlyDaemonSendersSetTheMachinesProtocolVersion)
{
    GuardDaemon d;
    d.initCommandTable();
    d.registerCommand(CMD_JobStart, "JobStart", &CommandDriver<Quiet>::run);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    KwStream s(new FileDesc(fds[0]), XDR_DECODE);
    Machine* m = Machine::get_machine("guards-version");
    const int initial = kw_machine_last_version(m);
    const int kept = -1;   // the record's initial version
    struct Case {
        int source, version, stored;
        const char* who;
    };
    // All rows act on the same machine record, so a stored version carries over: the 200 set in
    // row four must survive the two senders with version 90 until the execution daemon sets 210.
    const Case cases[] = {
        {KW_ROUTE_COMMAND, 150, kept, "a user command"},
        {KW_ROUTE_API_PROCESS, 150, kept, "an API process"},
        {KW_ROUTE_NOT_SET, 150, kept, "an unmarked sender"},
        {KW_ROUTE_SCHEDD, 200, 200, "the job queue daemon"},
        {KW_ROUTE_COMMAND, 90, 200, "a user command after a daemon"},
        {KW_ROUTE_JOB_QUEUE_FILE, 90, 200, "a file kind"},
        {KW_ROUTE_STARTD, 210, 210, "the execution daemon"},
        {KW_ROUTE_MASTER, 220, 220, "the master"},
        {KW_ROUTE_API_PROCESS, 100, 220, "an API process after the master"},
    };
    for (const Case& c : cases) {
        // The last-fragment bit with length 0 makes an empty record. Route and version go to
        // dispatch() as arguments, so this is all that is left for the command to skip. It is
        // written first because the dispatch would otherwise block reading.
        uint32_t empty = htonl(0x80000000u);
        ASSERT_EQ(write(fds[1], &empty, 4), 4);
        // The sender is in the top four bits, the receiver 3 in the next four and the command code
        // below. A source of 2 with code 3 would give 0x23000003.
        unsigned int route = (static_cast<unsigned int>(c.source) << 28) | (3u << 24) | CMD_JobStart;
        EXPECT_EQ(d.dispatch(s, m, route, c.version), 1) << c.who;
        // The marker -1 is replaced by the version read before the first dispatch, so the test
        // does not depend on what that initial value is.
        EXPECT_EQ(kw_machine_last_version(m), c.stored == kept ? initial : c.stored) << c.who;
        EXPECT_EQ(s.peerVersion(), c.version) << c.who << ": the transaction still sees its sender's version";
    }
    close(fds[1]);
    m->rel_ref(nullptr);
}

// Milliseconds, shared by the tests that use fake_clock(), so each sets its own start time before
// the first event.
long long g_fake_now = 0;
long long fake_clock() { return g_fake_now; }

// The window is 60000 ms, with room for three keys. Key "a" is logged at 1000; 1001, 30000 and
// 60999 are held back; 61000 is exactly one window later, so it is logged and reports those 3. Key
// "b" has its own window and is logged at 30000.
TEST(RateLimiter, OneLinePerKeyAndWindowWithTheCountLeftOut)
{
    KwRateLimiter r(60000, 3);
    r.setClock(&fake_clock);
    g_fake_now = 1000;
    struct Step {
        long long at;
        const char* key;
        int logged, suppressed;
    };
    const Step steps[] = {
        {1000, "a", 1, 0},  {1001, "a", 0, 0},  {30000, "a", 0, 0}, {30000, "b", 1, 0},
        {60999, "a", 0, 0}, {61000, "a", 1, 3}, {61001, "a", 0, 0}, {200000, "a", 1, 1},
    };
    for (const Step& st : steps) {
        g_fake_now = st.at;
        // Starts at -1 to show that admit() sets the count on every call, also when it holds the
        // line back.
        int suppressed = -1;
        EXPECT_EQ(r.admit(st.key, suppressed), st.logged) << st.at << " " << st.key;
        EXPECT_EQ(suppressed, st.suppressed) << st.at << " " << st.key;
    }
    // The table stays bounded however many addresses send.
    for (int i = 0; i < 100; i++) {
        int sup = 0;
        EXPECT_EQ(r.admit("flood" + std::to_string(i), sup), 1);
    }
    EXPECT_LE(r.keys(), 3u);
    r.setWindow(0);
    int sup = 0;
    EXPECT_EQ(r.admit("a", sup), 1);
    EXPECT_EQ(r.admit("a", sup), 1) << "a window of 0 logs every event";
}

TEST_F(NetGuards, ABurstOfRefusedDatagramsLogsOneLinePerAddress)
{
    GuardDaemon d;
    d.datagramRefusalLimiter().setClock(&fake_clock);
    g_fake_now = 5000;
    // The text begins with a zero byte, so its length must come from sizeof, less the terminator;
    // strlen would give 0.
    const char junk[] = "\x00\x00\x00\x05hello, not a credential";
    auto from = [](const char* addr) {
        struct sockaddr_storage ss;
        std::memset(&ss, 0, sizeof(ss));
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(4000);
        inet_pton(AF_INET, addr, &sin->sin_addr);
        return ss;
    };
    // Served by direct calls, with no socket. The fake clock stands still, so all 50 fall into one
    // window: one is logged and 49 are counted. The second address is counted apart.
    for (int i = 0; i < 50; i++) d.serveDatagram(junk, sizeof(junk) - 1, from("127.0.0.9"));
    for (int i = 0; i < 3; i++) d.serveDatagram(junk, sizeof(junk) - 1, from("127.0.0.10"));
    std::string l = log();
    EXPECT_EQ(count_lines(l, "Connection from 127.0.0.9 refused"), 1u) << l;
    EXPECT_EQ(count_lines(l, "Connection from 127.0.0.10 refused"), 1u) << l;
    // Moves the clock on by one whole window, so the next refusal is logged again and carries the
    // count of 49.
    g_fake_now += 60000;
    d.serveDatagram(junk, sizeof(junk) - 1, from("127.0.0.9"));
    l = log();
    EXPECT_EQ(count_lines(l, "Connection from 127.0.0.9 refused"), 2u) << l;
    EXPECT_NE(l.find("(49 more refusals from this address not logged since the last one logged)"), std::string::npos)
        << l;
}

// Returns a connected descriptor that the caller closes, or -1 when the connection fails. A path
// too long for sun_path is cut short.
int connect_unix(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// 1 when the daemon has closed fd (a read finds the end or an error).
bool closed_by_peer(int fd)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    // A zero timeout makes this a glance, not a wait: nothing pending means the connection is
    // still open.
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    // Pending data also counts as open, but the byte read here is lost to later readers.
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n <= 0;
}

TEST_F(NetGuards, APeerTricklingARecordIsCutOffAtTheRecordDeadline)
{
    GuardDaemon d;
    d.setIdleTimeout(10);          // each pause alone is well within it
    d.setRecordDeadlineMs(400);
    ASSERT_EQ(d.serve(dir + "/sock"), 0);
    int fd = connect_unix(dir + "/sock");
    ASSERT_GE(fd, 0);
    // A transaction whose record claims 400 bytes: the route word and the
    // version come at once, the rest one byte every 40 ms.
    uint32_t head[3] = {htonl(0x80000000u | 400), htonl((2u << 28) | (3u << 24) | CMD_JobStart), htonl(200)};
    ASSERT_EQ(write(fd, head, sizeof(head)), static_cast<ssize_t>(sizeof(head)));
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    // Sends at most 100 of the 392 bytes still owed, over about 4 s, so the record can never be
    // completed. Only the 400 ms deadline can end the connection in time, after some ten bytes; no
    // pause comes near the idle timeout.
    for (int i = 0; i < 100 && !cut; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        char b = 1;
        // The cut shows either as a failed send or as an end of file, whichever comes first.
        if (send(fd, &b, 1, MSG_NOSIGNAL) != 1 || closed_by_peer(fd)) cut = true;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(cut) << "the connection is still open after " << secs << " s";
    EXPECT_LT(secs, 3.0);
    close(fd);
    // The daemon's thread may write its line after the peer has seen the close, so the log is
    // polled for up to about a second.
    for (int i = 0; i < 100 && log().find("took longer than") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(log().find("Reading a transaction from"), std::string::npos) << log();

    // A record delivered in time, after a pause longer than the deadline
    // between transactions, is served: the clock starts with its first byte.
    fd = connect_unix(dir + "/sock");
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    uint32_t rec[3] = {htonl(0x80000008u), htonl((2u << 28) | (3u << 24) | CMD_JobStart), htonl(200)};
    ASSERT_EQ(write(fd, rec, sizeof(rec)), static_cast<ssize_t>(sizeof(rec)));
    // Command code 0 ends the transmission. It is sent after another pause longer than the
    // deadline, which shows that the clock does not run on after a finished record.
    uint32_t eot[3] = {htonl(0x80000008u), htonl((2u << 28) | (3u << 24)), htonl(200)};
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(closed_by_peer(fd)) << log();
    ASSERT_EQ(write(fd, eot, sizeof(eot)), static_cast<ssize_t>(sizeof(eot)));
    close(fd);
    for (int i = 0; i < 100 && log().find("command JobStart (3)") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(log().find("command JobStart (3)"), std::string::npos) << log();
    // The one line belongs to the trickling peer; the second connection, with its two 600 ms
    // pauses, added none.
    EXPECT_EQ(count_lines(log(), "Reading a transaction from"), 1u) << log();
}

TEST(FileDescDeadline, TheClockRunsFromTheFirstByteAndStopsAtAWrite)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileDesc f(fds[0]);
    f.setReadDeadline(200);
    char buf[8];
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // before the first byte: not counted
        for (int i = 0; i < 3; i++) {
            (void)!write(fds[1], "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    // The first read waits 300 ms, longer than the 200 ms deadline, and still succeeds. The other
    // two bytes follow at 30 ms intervals, well inside the time that began with the first.
    for (int i = 0; i < 3; i++) EXPECT_EQ(f.read(buf, 1), 1);
    feeder.join();
    EXPECT_EQ(f.readDeadlinePassed(), 0);
    // The feeder has ended but its socket stays open, so this read meets neither data nor end of
    // file and runs into the deadline.
    EXPECT_EQ(f.read(buf, 1), -1) << "no more bytes come within the record's time";
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(f.readDeadlinePassed(), 1);
    // A write ends the record: the next one has its own clock.
    EXPECT_EQ(f.write("a", 1), 1);
    (void)!write(fds[1], "y", 1);
    // Succeeds although the deadline had passed before the write; without the new clock the
    // expired one would still apply.
    EXPECT_EQ(f.read(buf, 1), 1);
    close(fds[1]);
}

}  // namespace
