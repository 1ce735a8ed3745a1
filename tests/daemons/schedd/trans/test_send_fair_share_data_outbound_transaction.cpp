// The outcome of the job queue daemon's fair-share report when the
// transaction goes: the central manager's interval is adopted and the
// waiting mark cleared, 0 switches fair share off and keeps the mark, no
// answer changes nothing. A copy's success leaves the mark.
#include "trans/send_fair_share_data_outbound_transaction.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/fair_share.h"
#include "log_capture.h"

namespace {

TEST(SendFairShareData, OutcomeAtTheEnd)
{
    struct Case {
        int answer;
        bool onAfter;
        int intervalAfter;
        bool waitingAfter;
    } cases[] = {
        {600, true, 600, false},
        {300, true, 300, false},
        {0, false, 300, true},
        {-1, true, 300, true},
    };
    FairShareHashtable own("globalScheddFairShareHashtable");
    SendFairShareDataOutboundTransaction::daemonTable = &own;
    for (const Case& c : cases) {
        FairShare::isOn = 1;
        FairShare::setInterval(300);
        own.wait_to_be_sent = true;
        int before = SendFairShareDataOutboundTransaction::cur_total_transactions;
        {
            SendFairShareDataOutboundTransaction* t = new SendFairShareDataOutboundTransaction(&own, false);
            EXPECT_EQ(SendFairShareDataOutboundTransaction::cur_total_transactions.load(), before + 1);
            t->return_code = c.answer;
            t->get_ref("test");
            t->rel_ref("test");
        }
        EXPECT_EQ(SendFairShareDataOutboundTransaction::cur_total_transactions.load(), before) << c.answer;
        EXPECT_EQ(FairShare::isOn.load() != 0, c.onAfter) << c.answer;
        EXPECT_EQ(FairShare::fair_share_interval.load(), c.intervalAfter) << c.answer;
        EXPECT_EQ(own.wait_to_be_sent.load(), c.waitingAfter) << c.answer;
    }
    SendFairShareDataOutboundTransaction::daemonTable = nullptr;
    FairShare::isOn = 0;
    FairShare::setInterval(0);
}

// The per-completion copy is accepted: the interval is adopted, but the
// daemon's table still waits to be sent.
TEST(SendFairShareData, ACopysSuccessLeavesTheWaitingMark)
{
    FairShareHashtable own("globalScheddFairShareHashtable");
    SendFairShareDataOutboundTransaction::daemonTable = &own;
    FairShare::isOn = 1;
    FairShare::setInterval(300);
    own.wait_to_be_sent = true;
    {
        SendFairShareDataOutboundTransaction* t = new SendFairShareDataOutboundTransaction(
            new FairShareHashtable("FairShareDataToSendOfStep_a.1.0"), true);
        t->return_code = 600;
        t->get_ref("test");
        t->rel_ref("test");
    }
    EXPECT_EQ(FairShare::fair_share_interval.load(), 600);
    EXPECT_TRUE(own.wait_to_be_sent.load());
    SendFairShareDataOutboundTransaction::daemonTable = nullptr;
    FairShare::isOn = 0;
    FairShare::setInterval(0);
}

// The daemon's table at the daemon's end: freed at once with no report
// under way, else by the last report as it goes (not by the first).
TEST(SendFairShareData, RetiredTableGoesWithTheLastTransaction)
{
    struct Watched : FairShareHashtable {
        explicit Watched(bool& f) : FairShareHashtable("globalScheddFairShareHashtable"), freed(f) {}
        ~Watched() override { freed = true; }
        bool& freed;
    };
    bool freed = false;
    SendFairShareDataOutboundTransaction::retire(new Watched(freed));
    EXPECT_TRUE(freed);

    freed = false;
    Watched* own = new Watched(freed);
    SendFairShareDataOutboundTransaction::daemonTable = own;
    auto* first = new SendFairShareDataOutboundTransaction(own, false);
    auto* second = new SendFairShareDataOutboundTransaction(new FairShareHashtable("copy"), true);
    first->get_ref("test");
    second->get_ref("test");
    SendFairShareDataOutboundTransaction::retire(own);
    EXPECT_EQ(SendFairShareDataOutboundTransaction::daemonTable.load(), nullptr);
    EXPECT_FALSE(freed);
    first->return_code = 600;   // its outcome no longer touches the table as the daemon's
    first->rel_ref("test");
    EXPECT_FALSE(freed);
    second->rel_ref("test");
    EXPECT_TRUE(freed);
    FairShare::setInterval(0);
}

// A central manager that closed the connection: the report fails, the
// failure is logged as the transaction goes and the table keeps waiting.
TEST(SendFairShareData, BrokenConnectionLogsTheFailure)
{
    signal(SIGPIPE, SIG_IGN);
    FairShareHashtable own("globalScheddFairShareHashtable");
    SendFairShareDataOutboundTransaction::daemonTable = &own;
    FairShare::isOn = 1;
    FairShare::setInterval(300);
    own.wait_to_be_sent = true;
    LogCapture log(D_ALWAYS);
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        close(sv[1]);
        KwStream* s = new KwStream(new FileDesc(sv[0]), XDR_ENCODE);
        SendFairShareDataOutboundTransaction* t = new SendFairShareDataOutboundTransaction(&own, false);
        t->stream = s;
        t->do_command();
        EXPECT_EQ(t->return_code, -1);
        t->stream = nullptr;
        delete s;
        t->get_ref("test");
        t->rel_ref("test");
    }
    EXPECT_EQ(log.count("FAIRSHARE_WARNING: Failed to send data in globalScheddFairShareHashtable to the CM."), 1);
    EXPECT_TRUE(FairShare::isOn.load() != 0);
    EXPECT_EQ(FairShare::fair_share_interval.load(), 300);
    EXPECT_TRUE(own.wait_to_be_sent.load());
    SendFairShareDataOutboundTransaction::daemonTable = nullptr;
    FairShare::isOn = 0;
    FairShare::setInterval(0);
}

}  // namespace
