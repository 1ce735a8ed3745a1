// Streams: byte forms, memory and socket round trips, record boundaries and
// hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"

namespace {

// Copies the bytes out, so the result stays valid after the datum is freed or grows.
std::vector<unsigned char> bytesOf(const datum& d)
{
    return std::vector<unsigned char>(d.dptr, d.dptr + d.dsize);
}

// Frees the buffer a stream or fillWords allocated with malloc. Copying an OwnedDatum would free
// the same buffer twice. Tests declare it before the stream that uses it, so it is destroyed after
// that stream.
struct OwnedDatum {
    datum d{nullptr, 0};
    ~OwnedDatum() { std::free(d.dptr); }
};

// A datum holding the given big-endian 32-bit words followed by raw bytes.
void fillWords(OwnedDatum& od, std::initializer_list<uint32_t> words, const std::string& tail = "")
{
    // Releases an earlier content, so the same datum can be filled again.
    std::free(od.d.dptr);
    size_t n = words.size() * 4 + tail.size();
    // malloc(0) may return null, so at least one byte is requested and the copies below have a
    // real target.
    od.d.dptr = static_cast<char*>(std::malloc(n ? n : 1));
    od.d.dsize = (int)n;
    size_t at = 0;
    for (uint32_t w : words) {
        uint32_t be = htonl(w);
        std::memcpy(od.d.dptr + at, &be, 4);
        at += 4;
    }
    std::memcpy(od.d.dptr + at, tail.data(), tail.size());
}

} // namespace

TEST(KwStreamMemory, ByteFormsOfPlainValues)
{
    OwnedDatum out;
    {
        KwStream s(&out.d, XDR_ENCODE);
        int i = -2;
        unsigned int u = 0x80000001u;
        unsigned long long q = 0x0102030405060708ULL;
        long long neg = -1;
        string text("abc");
        ASSERT_TRUE(s.route(i));
        ASSERT_TRUE(s.route(u));
        ASSERT_TRUE(s.route(q));
        ASSERT_TRUE(s.route(neg));
        ASSERT_TRUE(s.route(text));
        ASSERT_TRUE(xdrbuf_flush(s.xdr()));
        // With no peer to say otherwise, the stream reports this program's own protocol version.
        EXPECT_EQ(s.peerVersion(), KW_PROTOCOL_VERSION);
    }
    std::vector<unsigned char> want = {
        0xff, 0xff, 0xff, 0xfe,                          // int -2
        0x80, 0x00, 0x00, 0x01,                          // unsigned
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 64-bit, high word first
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // -1 as 64-bit
        0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00,     // string, padded to 4
    };
    EXPECT_EQ(bytesOf(out.d), want);
}

TEST(KwStreamMemory, RoundTripOfValuesStringsAndDatum)
{
    std::string big(200000, 'x');   // longer than one read piece
    // Puts a letter that depends on the position at every seventh place, so a lost, repeated or
    // swapped piece shows in the final comparison.
    for (size_t k = 0; k < big.size(); k += 7) big[k] = (char)('a' + k % 26);
    // Six bytes with a zero and a 0xff: a datum is binary, unlike a string, and here needs two
    // bytes of padding.
    char raw[] = {0, 1, 2, 3, 4, (char)0xff};
    // Borrows the stack array. Encoding only reads it, so payload must not be freed.
    datum payload{raw, (int)sizeof raw};

    OwnedDatum out;
    {
        KwStream s(&out.d, XDR_ENCODE);
        long long lo = LLONG_MIN, hi = LLONG_MAX;
        unsigned long long top = ULLONG_MAX;
        int imin = INT_MIN;
        string empty, large(big.c_str());
        ASSERT_TRUE(s.route(lo));
        ASSERT_TRUE(s.route(hi));
        ASSERT_TRUE(s.route(top));
        ASSERT_TRUE(s.route(imin));
        ASSERT_TRUE(s.route(empty));
        ASSERT_TRUE(s.route(large));
        ASSERT_TRUE(s.route(&payload));
    }
    // The bytes carry no type marks, so the values must be routed in exactly the order in which
    // they were encoded.
    KwStream in(&out.d, XDR_DECODE);
    long long lo = 0, hi = 0;
    unsigned long long top = 0;
    int imin = 0;
    // Starts with text, so the check below proves that decoding an empty string overwrites the old
    // value.
    string empty("stale"), large;
    // With a null dptr the decoder allocates the buffer, which then belongs to the caller.
    datum got{nullptr, 0};
    ASSERT_TRUE(in.route(lo));
    ASSERT_TRUE(in.route(hi));
    ASSERT_TRUE(in.route(top));
    ASSERT_TRUE(in.route(imin));
    ASSERT_TRUE(in.route(empty));
    ASSERT_TRUE(in.route(large));
    ASSERT_TRUE(in.route(&got));
    EXPECT_EQ(lo, LLONG_MIN);
    EXPECT_EQ(hi, LLONG_MAX);
    EXPECT_EQ(top, ULLONG_MAX);
    EXPECT_EQ(imin, INT_MIN);
    EXPECT_STREQ(empty.chars(), "");
    EXPECT_EQ(std::string(large.chars()), big);
    ASSERT_EQ(got.dsize, (int)sizeof raw);
    EXPECT_EQ(0, std::memcmp(got.dptr, raw, sizeof raw));
    // Holds only if the padding after the last datum was consumed as well.
    EXPECT_TRUE(in.eof());
    int more = 0;
    EXPECT_FALSE(in.route(more));   // nothing left
    // In the free direction route releases the decoded buffer and clears both fields, so got needs
    // no free of its own.
    in.setFree();
    EXPECT_TRUE(in.route(&got));
    EXPECT_EQ(got.dptr, nullptr);
    EXPECT_EQ(got.dsize, 0);
}

TEST(KwStreamMemory, EncodingAppendsToTheDatumAsItGoes)
{
    OwnedDatum out;
    {
        KwStream s(&out.d, XDR_ENCODE);
        int a = 1;
        ASSERT_TRUE(s.route(a));
        EXPECT_EQ(out.d.dsize, 4);   // visible before any flush
    }
    {
        // A second encoder on the same datum continues behind the four bytes already there instead
        // of overwriting them; the decoder below reads both values.
        KwStream s(&out.d, XDR_ENCODE);
        int b = 2;
        ASSERT_TRUE(s.route(b));
    }
    KwStream in(&out.d, XDR_DECODE);
    int a = 0, b = 0;
    ASSERT_TRUE(in.route(a));
    ASSERT_TRUE(in.route(b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(in.endofrecord(TRUE), TRUE);   // memory streams have no records
    EXPECT_EQ(in.skiprecord(), TRUE);
}

// Hostile lengths fail before anything large is allocated: the claimed
// length is far beyond the bytes present, and the read stops at the end of
// the data.
TEST(KwStreamMemory, HostileLengthsFailCleanly)
{
    // length is sent as the first word and tail follows as raw bytes; asDatum picks the type to
    // decode. In the last case length 5 calls for three bytes of padding, but the data ends after
    // the five characters.
    struct Case {
        const char* name;
        uint32_t length;
        std::string tail;
        bool asDatum;
    } cases[] = {
        {"string length above the bound", 0xfffffff0u, "abcd", false},
        {"string length within bound, data missing", 10u * 1024 * 1024, "abcd", false},
        {"datum length above the bound", 0x7fffffffu, "abcd", true},
        {"datum length within bound, data missing", 100u * 1024 * 1024, "abcd", true},
        {"string cut short inside its padding", 5u, std::string("abcde", 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedDatum in;
        fillWords(in, {c.length}, c.tail);
        KwStream s(&in.d, XDR_DECODE);
        if (c.asDatum) {
            datum d{nullptr, 0};
            EXPECT_FALSE(s.route(&d));
            // Nothing stays allocated after a failed decode, so the caller has nothing to free.
            EXPECT_EQ(d.dptr, nullptr);
        } else {
            string text("before");
            EXPECT_FALSE(s.route(text));
            // The target changes only when the whole string has been decoded; after a failure the
            // old text is still there.
            EXPECT_STREQ(text.chars(), "before");
        }
    }
}

TEST(KwStreamMemory, StringWithNulIsRefused)
{
    OwnedDatum in;
    // The explicit length keeps the bytes behind the NUL. Four bytes need no padding, so the NUL
    // alone is the reason for the refusal.
    fillWords(in, {4u}, std::string("a\0bc", 4));
    KwStream s(&in.d, XDR_DECODE);
    string text;
    EXPECT_FALSE(s.route(text));
}

// Streams on different threads share nothing: the padding of received
// strings and buffers is read into per-call storage, not into a scratch
// array common to the process (the thread checker flags any such sharing).
TEST(KwStreamMemory, PaddedValuesDecodeOnManyThreadsAtOnce)
{
    // All readers share this buffer but only read it; each has its own stream and therefore its
    // own position.
    OwnedDatum out;
    {
        KwStream s(&out.d, XDR_ENCODE);
        char raw[] = {1, 2, 3, 4, 5};
        datum payload{raw, (int)sizeof raw};
        for (int k = 0; k < 50; k++) {
            string text("abcde");   // 3 bytes of padding
            ASSERT_TRUE(s.route(text));
            ASSERT_TRUE(s.route(&payload));
        }
    }
    std::vector<std::thread> readers;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&out, &good, t] {
            for (int pass = 0; pass < 20; pass++) {
                KwStream in(&out.d, XDR_DECODE);
                int ok = 1;
                for (int k = 0; k < 50 && ok; k++) {
                    string text;
                    // Declared afresh each round: if the string fails, the datum is never routed
                    // and free gets a null pointer, which does nothing.
                    datum d{nullptr, 0};
                    ok = in.route(text) && std::strcmp(text.chars(), "abcde") == 0 && in.route(&d) &&
                         d.dsize == 5 && d.dptr[4] == 5;
                    std::free(d.dptr);
                }
                // A pass counts only when all 50 pairs matched and no byte was left over.
                if (ok && in.eof()) good[t]++;
            }
        });
    }
    // The threads refer to out and good, so they must end before good is compared and both go out
    // of scope.
    for (auto& r : readers) r.join();
    EXPECT_EQ(good, std::vector<int>(4, 20));
}

TEST(KwStreamMemory, StateDefaultsAndIdentity)
{
    OwnedDatum out;
    KwStream s(&out.d, XDR_ENCODE);
    EXPECT_EQ(s.direction(), XDR_ENCODE);
    s.decode();
    EXPECT_TRUE(s.decoding());
    s.setFree();
    // 2 is XDR_FREE in the XDR library's direction enum.
    EXPECT_EQ((int)s.direction(), 2);
    EXPECT_EQ(s.routeFlag(), 0u);
    s.setRouteFlag(0x43000014u);
    EXPECT_EQ(s.routeFlag(), 0x43000014u);
    EXPECT_EQ(s.listUpdateMode, 0);
    EXPECT_EQ(s.locateOverride, 2);
    EXPECT_EQ(s.ownsOverride, 2);
    // A memory stream has no peer, so its identity is that of the running process, with the
    // effective user id.
    EXPECT_EQ(s.identity().source(), Identity::PROCESS);
    EXPECT_EQ(s.identity().uid(), geteuid());
    EXPECT_STRNE(s.userName(), "");
}

TEST(KwStreamSocketless, ByteOperationsReturnMinusOne)
{
    // The cast selects the FileDesc constructor; a bare nullptr would fit the datum constructor as
    // well.
    KwStream s(static_cast<FileDesc*>(nullptr), XDR_DECODE);
    char buf[8] = {0};
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
    EXPECT_EQ(s.write(buf, sizeof buf), -1);
    EXPECT_EQ(s.send(buf, sizeof buf), -1);
    EXPECT_EQ(s.recvfrom(buf, sizeof buf), -1);
    EXPECT_EQ(s.sendto(buf, sizeof buf), -1);
    int v = 0;
    // Typed routing reports the missing socket as false, where the byte calls above return -1.
    EXPECT_FALSE(s.route(v));
    // an unauthenticated stream has no user and no administrator
    EXPECT_STREQ(s.userName(), "");
    EXPECT_FALSE(s.isVorlaneAdministrator());
}

// Gives each test a connected pair of sockets. A descriptor has one owner at a time: the fixture
// while its slot is not negative, a stream after take. That keeps any descriptor from being closed
// twice.
class KwStreamSocket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override
    {
        for (int& fd : fds)
            if (fd >= 0) close(fd);
    }
    // Hands fds[i] to a stream (which then owns it).
    FileDesc* take(int i)
    {
        FileDesc* f = new FileDesc(fds[i]);
        // Marks the slot as handed over, so TearDown leaves the descriptor to its new owner. A
        // second take(i) would wrap -1.
        fds[i] = -1;
        return f;
    }
    // Starts at -1 so that TearDown closes nothing if socketpair failed.
    int fds[2] = {-1, -1};
};

TEST_F(KwStreamSocket, RecordsCarryVectorsStringsAnd64BitValues)
{
    KwStream out(take(0), XDR_ENCODE);
    KwStream in(take(1), XDR_DECODE);
    // Bounds each wait, so a writer that stops early makes the test fail instead of hang.
    in.socket()->setTimeout(5000);

    // The numbers alone are 100000 * 4 = 400000 bytes, which the socket need not take at once.
    // Writing on a second thread lets the reads below drain it.
    std::thread writer([&] {
        Vector<string> names;
        names.insert("alpha");
        names.insert("");
        names.insert("a name longer than twenty-three characters");
        Vector<unsigned long long> big;
        big.insert(0);
        big.insert(0xfedcba9876543210ULL);
        Vector<int> nums(0, 1000);
        for (int k = 0; k < 100000; k++) nums.insert(k - 50000);   // spans many fragments
        int code = 42;
        long long when = 1LL << 40;
        string tail("tail");
        // The chain stops at the first failure, so nothing is sent after a broken value.
        bool ok = out.route(code) && out.route(names) && out.route(big) && out.route(when) &&
                  out.route(nums) && out.endofrecord(TRUE);
        // a second record on the same connection
        int code2 = 0;
        ok = ok && out.route(code2) && out.route(tail) && out.endofrecord(TRUE);
        EXPECT_TRUE(ok);
    });

    int code = 0;
    long long when = 0;
    Vector<string> names;
    Vector<unsigned long long> big;
    Vector<int> nums;
    // Mirrors the writer's order; code and names lead, and nums comes last in the record.
    ASSERT_TRUE(in.route(code));
    ASSERT_TRUE(in.route(names));
    ASSERT_TRUE(in.route(big));
    ASSERT_TRUE(in.route(when));
    ASSERT_TRUE(in.route(nums));
    // Moves on to the second record. Without it the next route would meet the end of the first
    // record and fail.
    ASSERT_TRUE(in.skiprecord());
    EXPECT_EQ(code, 42);
    EXPECT_EQ(when, 1LL << 40);
    ASSERT_EQ(names.size(), 3);
    EXPECT_STREQ(names[0].chars(), "alpha");
    EXPECT_STREQ(names[1].chars(), "");
    EXPECT_STREQ(names[2].chars(), "a name longer than twenty-three characters");
    ASSERT_EQ(big.size(), 2);
    EXPECT_EQ(big[1], 0xfedcba9876543210ULL);
    ASSERT_EQ(nums.size(), 100000);
    EXPECT_EQ(nums[0], -50000);
    EXPECT_EQ(nums[99999], 49999);

    // Starts at -1 because the value sent is 0, so an untouched variable would be noticed.
    int code2 = -1;
    string tail;
    ASSERT_TRUE(in.route(code2));
    ASSERT_TRUE(in.route(tail));
    EXPECT_EQ(code2, 0);
    EXPECT_STREQ(tail.chars(), "tail");
    writer.join();
}

TEST_F(KwStreamSocket, ReadingPastTheEndOfARecordFails)
{
    // Both records are a few bytes and fit the socket buffer, so one thread can write them before
    // it reads.
    KwStream out(take(0), XDR_ENCODE);
    KwStream in(take(1), XDR_DECODE);
    in.socket()->setTimeout(5000);
    int a = 7, b = 8;
    ASSERT_TRUE(out.route(a));
    ASSERT_TRUE(out.endofrecord(TRUE));
    ASSERT_TRUE(out.route(b));
    ASSERT_TRUE(out.endofrecord(TRUE));
    int x = 0;
    ASSERT_TRUE(in.route(x));
    EXPECT_EQ(x, 7);
    EXPECT_FALSE(in.route(x));   // the first record holds one int
    // The failed read took nothing from the second record; only this call opens it, and 8 is then
    // read intact.
    ASSERT_TRUE(in.skiprecord());
    ASSERT_TRUE(in.route(x));
    EXPECT_EQ(x, 8);
}

TEST_F(KwStreamSocket, PeerClosingMidRecordFailsWithoutHanging)
{
    KwStream in(take(1), XDR_DECODE);
    in.socket()->setTimeout(5000);
    // A record header announcing 1000 bytes, then only 8 of them, then EOF.
    unsigned char frame[12] = {0x80, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06};
    // Written past the stream to control the framing. In the header 0x800003e8 the top bit marks
    // the last fragment and the rest is its length, 0x3e8 = 1000.
    ASSERT_EQ(write(fds[0], frame, sizeof frame), (ssize_t)sizeof frame);
    // Bytes already sent stay readable after the close, so the two values arrive before the end of
    // the connection is seen.
    close(fds[0]);
    fds[0] = -1;
    int a = 0, b = 0, c = 0;
    EXPECT_TRUE(in.route(a));
    EXPECT_TRUE(in.route(b));
    // The two values used up all eight bytes; the record still promises 992 more, but the
    // connection has ended.
    EXPECT_FALSE(in.route(c));
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
    EXPECT_FALSE(in.skiprecord());
}

TEST_F(KwStreamSocket, HostileCountOverTheWireFailsCleanly)
{
    KwStream out(take(0), XDR_ENCODE);
    KwStream in(take(1), XDR_DECODE);
    in.socket()->setTimeout(5000);
    // count 2^30 with a few strings behind it
    int count = 1 << 30, grow = 5;
    string s("x");
    // Writes by hand what a Vector<string> reads: the count, the growth step, then the elements.
    ASSERT_TRUE(out.route(count) && out.route(grow) && out.route(s) && out.endofrecord(TRUE));
    Vector<string> v;
    v.insert("old");
    EXPECT_FALSE(in.route(v));
    // Unlike a string, a vector does not keep its old content when decoding fails: "old" is gone
    // and it is empty, but it can be filled again.
    EXPECT_EQ(v.size(), 0);
    v.insert("still usable");
    EXPECT_EQ(v.size(), 1);
}

TEST_F(KwStreamSocket, ReadTimesOutOnASilentPeer)
{
    // The other end stays open in fds[0] and sends nothing, so only the timeout can end the read.
    KwStream in(take(1), XDR_DECODE);
    in.socket()->setTimeout(100);
    int v = 0;
    EXPECT_FALSE(in.route(v));
}

TEST_F(KwStreamSocket, ClosedSocketMakesByteOperationsFail)
{
    KwStream s(take(0), XDR_ENCODE);
    EXPECT_GE(s.get_fd(), 0);
    s.closeSocket();
    // After closeSocket the stream has no FileDesc, so socket() must not be dereferenced; the byte
    // calls then answer -1 as on a stream made without one.
    EXPECT_EQ(s.socket(), nullptr);
    char buf[4] = {0};
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.write(buf, sizeof buf), -1);
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
}

TEST_F(KwStreamSocket, RecordBeyondTheLimitIsRefused)
{
    // On the heap so that it can be destroyed before the join below, at a point the test chooses.
    KwStream* in = new KwStream(take(1), XDR_DECODE);
    in->socket()->setTimeout(5000);
    // The limit is 1 MiB, while the writer sends a datum of 4 MiB in one record.
    in->setRecordLimit(1024 * 1024);
    // Takes fds[0] on the new thread; the reader took fds[1] before the thread began, so the two
    // never touch the same slot.
    std::thread writer([this] {
        KwStream out(take(0), XDR_ENCODE);
        std::vector<char> bytes(4 * 1024 * 1024, 'z');
        // Borrows the vector's storage, which outlives both calls that send it.
        datum big{bytes.data(), (int)bytes.size()};
        out.route(&big);   // fails once the reader has gone
        out.endofrecord(TRUE);
    });
    datum got{nullptr, 0};
    EXPECT_FALSE(in->route(&got));
    EXPECT_EQ(got.dptr, nullptr);
    EXPECT_FALSE(in->skiprecord());
    // Must come before the join: the writer may be blocked on a full socket, and only the closing
    // of this end releases it.
    delete in;   // closes the connection, so the writer stops
    writer.join();
}

namespace {

// Printer target that collects each printed text in a vector of the test. It keeps only a pointer,
// so the vector must live as long as anything can print here.
class CaptureObj : public PrinterObj {
public:
    explicit CaptureObj(std::vector<std::string>* lines) : lines(lines) {}
    int open(char*) override { return 0; }
    int dprintfx(string* text) override
    {
        // dprintfx owns the text it is given: the length is taken and the characters are copied
        // before the delete.
        int n = text->length();
        lines->push_back(text->chars());
        delete text;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    std::vector<std::string>* lines;
};

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size test comes first because the unsigned subtraction would wrap for a tail longer than
    // s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Record boundaries show in a stream trace with their descriptor; the skip
// line is written before the skip, so also when the skip fails.
TEST_F(KwStreamSocket, RecordBoundariesAreTraced)
{
    std::vector<std::string> lines;
    // The mask includes D_STREAM so that the record trace reaches lines.
    Printer::setDefPrinter(new Printer(new CaptureObj(&lines), D_ALWAYS | D_STREAM));
    {
        KwStream out(take(0), XDR_ENCODE);
        // Saved now, because get_fd() returns -1 once the socket is closed below.
        int outFd = out.get_fd();
        int v = 1;
        ASSERT_TRUE(out.route(v));
        ASSERT_TRUE(out.endofrecord(TRUE));
        KwStream in(take(1), XDR_DECODE);
        int inFd = in.get_fd();
        // The finished record can still be read after this; the second skip then finds the
        // connection ended.
        out.closeSocket();
        ASSERT_TRUE(in.route(v));
        ASSERT_TRUE(in.skiprecord());
        EXPECT_FALSE(in.skiprecord());   // the peer is gone
        // One line for endofrecord and one for each skip, the failed one included; the route calls
        // add none.
        ASSERT_EQ(lines.size(), 3u);
        // Only the end of the line is compared, so whatever the printer puts before the message
        // does not matter.
        EXPECT_TRUE(endsWith(lines[0], "bool_t NetStream::endofrecord(bool_t), fd = " +
                                           std::to_string(outFd) + ".\n")) << lines[0];
        EXPECT_TRUE(endsWith(lines[1], "bool_t NetStream::skiprecord(), fd = " +
                                           std::to_string(inFd) + ".\n")) << lines[1];
        EXPECT_TRUE(endsWith(lines[2], "bool_t NetStream::skiprecord(), fd = " +
                                           std::to_string(inFd) + ".\n")) << lines[2];
    }
    // Takes the capturing printer out of use before lines goes out of scope, so later output
    // cannot reach a destroyed vector.
    Printer::setDefPrinter(nullptr);
}
