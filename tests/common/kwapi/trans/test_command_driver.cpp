// The inbound driver on one transaction, in process: counts, reference
// lines, the filter, the result, and the route word of outbound ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nl_types.h>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "kwapi/trans/command_driver.h"
#include "records/machine/kw_machine.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_printer.h"
#include "records/machine/machine.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "kwapi/trans/user_command.h"
#include <arpa/inet.h>

namespace {

// Runs CommandDriver on probe transactions whose command succeeds, clears its status, closes the
// stream or keeps a reference, as g_behaviour selects. The driver builds and releases the probe
// itself, so the probe reports through globals: g_seen holds what happened inside, g_kept an
// object that outlives the run. The fixture supplies a socket pair, a machine with counters of its
// own and a log file in which the reference lines are looked up. The last cases check the route
// word and the command code table without a driver.
struct Seen {
    int ran = 0;
    int destroyed = 0;
    int refsInside = 0;
    int controlInside = 0;
};
Seen g_seen;
// Set only under KEEPS_REF, where it stands for a counted reference that the case itself has to
// release.
TransAction* g_kept = nullptr;

enum Behaviour { GOOD, FAILS, CLOSES, KEEPS_REF };
Behaviour g_behaviour = GOOD;
// Any value but 0 makes the driver pass over do_command; SetUp resets it so that one case's filter
// does not reach the next.
int g_filter = 0;

class ProbeTransaction : public InboundTransAction {
public:
    ProbeTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ProbeTransaction() override { g_seen.destroyed++; }
    int commandFilter() override { return g_filter; }
    void do_command() override
    {
        g_seen.ran++;
        // Both values are sampled inside the command, since by the time run() returns the probe is
        // normally destroyed and the control given up.
        g_seen.refsInside = display_ref();
        g_seen.controlInside = Thread::hasControl();
        switch (g_behaviour) {
        case GOOD: break;
        // A cleared status makes run() return 0 and adds to count 3; a closed socket also gives 0
        // but leaves count 3 alone.
        case FAILS: status = 0; break;
        case CLOSES: stream->closeSocket(); break;
        case KEEPS_REF:
            // Raises the count from 1 to 2, so the driver's own release leaves 1 and the probe
            // survives.
            get_ref(nullptr);
            g_kept = this;
            break;
        }
    }
};

// A user-request handler is built from the machine's KwMachine form.
class UserProbe : public InboundTransAction {
public:
    // Takes a KwMachine although the case hands the driver a plain Machine pointer, so the driver
    // has to come by the derived form itself.
    UserProbe(KwStream& s, KwMachine* m) : InboundTransAction(s, m), km(m) {}
    void do_command() override { g_seen.ran++; }
    KwMachine* km;
};

class CommandDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logPath = "/tmp/vorax-driver-" + std::to_string(getpid()) + ".log";
        std::remove(logPath.c_str());
        printer = new Printer(new PrinterToFile(logPath.c_str(), "w"), D_ALWAYS | D_LOCKING | 0x8, 0);
        Printer::setDefPrinter(printer);
        // fds[0] goes into the stream; fds[1] is the silent peer, kept open until TearDown so that
        // the stream has a live connection.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        stream = new KwStream(new FileDesc(fds[0]), XDR_DECODE);
        // The counter makes a new name for each SetUp, so the counts start at zero and do not
        // carry over from an earlier case.
        machine = Machine::get_machine(("driver-peer-" + std::to_string(counter++)).c_str());
        g_seen = Seen();
        g_behaviour = GOOD;
        g_filter = 0;
        g_kept = nullptr;
    }
    void TearDown() override
    {
        delete stream;
        close(fds[1]);
        machine->rel_ref(nullptr);
        Printer::setDefPrinter(nullptr);
        std::remove(logPath.c_str());
    }
    std::string log()
    {
        // A log that cannot be opened reads as empty text, so a search in it fails its expectation
        // without ending the test.
        FILE* f = std::fopen(logPath.c_str(), "r");
        std::string out;
        if (!f) return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }
    int count(int kind) { return machine->transactionCounter().getCount(kind); }
    int run() { return CommandDriver<ProbeTransaction>::run(*stream, machine, nullptr); }

    static int counter;
    std::string logPath;
    Printer* printer = nullptr;
    int fds[2];
    KwStream* stream = nullptr;
    Machine* machine = nullptr;
};
int CommandDriverTest::counter = 0;

TEST_F(CommandDriverTest, OutcomesCountResultAndReferenceLines)
{
    struct Case {
        Behaviour b;
        int result, kind2, kind3;
    };
    const Case cases[] = {{GOOD, 1, 1, 0}, {FAILS, 0, 1, 1}, {CLOSES, 0, 1, 0}};
    for (const Case& c : cases) {
        // The framework has already run SetUp once and will run TearDown after the body, so
        // calling them in this order keeps the pairs balanced while each row gets a new log,
        // stream and machine. The behaviour is set afterwards because SetUp puts it back to GOOD.
        TearDown();
        SetUp();
        g_behaviour = c.b;
        EXPECT_EQ(run(), c.result) << c.b;
        EXPECT_EQ(count(2), c.kind2) << c.b;
        EXPECT_EQ(count(3), c.kind3) << c.b;
        EXPECT_EQ(g_seen.ran, 1);
        EXPECT_EQ(g_seen.refsInside, 1);
        EXPECT_EQ(g_seen.destroyed, 1) << "the driver's reference was the last";
        EXPECT_TRUE(g_seen.controlInside) << "the transaction runs holding the thread control";
        EXPECT_FALSE(Thread::hasControl()) << "the driver gives the control up afterwards";
        std::string l = log();
        // The line spells out the probe class with its namespace, so renaming the class means
        // changing both searched strings.
        EXPECT_NE(l.find("[with T = {anonymous}::ProbeTransaction]: Transaction reference count incremented to 1"),
                  std::string::npos)
            << l;
        EXPECT_NE(l.find("[with T = {anonymous}::ProbeTransaction]: Transaction reference count decremented to 0"),
                  std::string::npos)
            << l;
    }
}

TEST_F(CommandDriverTest, FilterRefusesWithTheCataloguedMessage)
{
    g_filter = 1;
    // Being filtered is not a failure: the result is 1 and count 2 still rises, though the command
    // never ran and the probe is built and destroyed as usual.
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(g_seen.ran, 0);
    EXPECT_EQ(g_seen.destroyed, 1);
    EXPECT_EQ(count(2), 1);
    EXPECT_EQ(count(3), 0);
    EXPECT_FALSE(Thread::hasControl());
    EXPECT_NE(log().find(": Filter prevented transaction from executing."), std::string::npos) << log();
}

TEST_F(CommandDriverTest, ASecondHolderKeepsTheTransactionAlive)
{
    g_behaviour = KEEPS_REF;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(g_seen.destroyed, 0);
    EXPECT_NE(log().find("Transaction reference count decremented to 1"), std::string::npos);
    ASSERT_NE(g_kept, nullptr);
    EXPECT_EQ(g_kept->display_ref(), 1);
    // This drops the last reference and destroys the probe, so g_kept must not be used after it.
    g_kept->rel_ref(nullptr);
    EXPECT_EQ(g_seen.destroyed, 1);
}

TEST_F(CommandDriverTest, UserRequestsAreBuiltFromTheKwMachine)
{
    EXPECT_EQ(CommandDriver<UserProbe>::run(*stream, machine, nullptr), 1);
    EXPECT_EQ(g_seen.ran, 1);
    EXPECT_EQ(count(2), 1);
}

class PlainOut : public OutboundTransAction {
public:
    PlainOut(int code) : OutboundTransAction(code, KW_SOCK_STREAM) {}
    void do_command() override {}
};

TEST(OutboundRouteFlag, PacksKindsAndCode)
{
    struct Case {
        int src, dst, code;
        unsigned int word;
    };
    // The sender fills the top four bits, the receiver the next four and the code the low 24: 4, 5
    // and 94 (0x5E) give 0x4500005E. Without the mask the leading 1 of code 0x1234567 would land
    // in the receiver's bits.
    const Case cases[] = {
        {4, 5, 94, 0x4500005Eu},
        {3, 2, 96, 0x32000060u},
        {0, 0, 0x1234567, 0x00234567u},   // only the low 24 bits of the code
        {2, 0x18, 3, 0x28000003u},        // only the low four bits of the receiver
    };
    for (const Case& c : cases) {
        PlainOut t(c.code);
        t.sourceDaemon = c.src;
        t.targetDaemon = c.dst;
        EXPECT_EQ(t.routeFlag(), c.word) << c.src << " " << c.dst << " " << c.code;
    }
}

TEST(CommandCodes, NamesAndBounds)
{
    EXPECT_STREQ(transaction_name(CMD_EOTCmd), "EOTCmd");
    EXPECT_STREQ(transaction_name(CMD_JobStart), "JobStart");
    EXPECT_STREQ(transaction_name(CMD_QxJobErrorCmd), "QxJobErrorCmd");
    EXPECT_EQ(CMD_QxJobErrorCmd, 188);
    // 1 lies inside the numbering but has no name, while 189 is one past the last code and -1 is
    // below the first, so the lookup must handle gaps and both ends.
    EXPECT_STREQ(transaction_name(static_cast<AllCommands>(1)), "Unknown");
    EXPECT_STREQ(transaction_name(static_cast<AllCommands>(189)), "Unknown");
    EXPECT_STREQ(transaction_name(static_cast<AllCommands>(-1)), "Unknown");
    EXPECT_GE(COMMAND_TABLE_SIZE, 189);
    // Codes no program uses are not part of the numbering.
    for (int c : {1, 13, 16, 26, 33, 37, 43, 44, 52, 54, 57, 62, 73, 74, 77, 79, 83, 91, 100, 101, 105, 106, 107, 115,
                  140, 159, 161, 162, 165})
        EXPECT_FALSE(command_code_is_known(c)) << c;
    // Codes 0 to 188 make 189, and the 29 listed above are unused, which leaves 160; taking a code
    // into use or dropping one means changing both the list and this sum.
    int known = 0;
    for (int c = 0; c <= CMD_LAST; c++) known += command_code_is_known(c);
    EXPECT_EQ(known, 189 - 29);
}

}  // namespace
