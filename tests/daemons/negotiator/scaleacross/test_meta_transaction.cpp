// The sender's half of command 172: the list goes out as one record, the
// receiver's int comes back; a refusal fails the send like a broken
// exchange, and after three retries the transaction is given up.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "scaleacross/meta_transaction.h"

namespace {

// The starting values match no expected result, so a field that was never filled in fails its
// comparison. count stays at -1 when the list cannot be decoded.
struct Exchange {
    int status = -1;
    int ack = 99;
    std::string firstStep;
    int count = -1;
};

// Runs one send against a receiver whose answer is already waiting.
Exchange sendWithAnswer(int answer)
{
    register_meta_allocators();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        // Bytes written to fds[0] wait at fds[1], where do_command() reads them later, so one
        // thread can play both sides. The dup leaves fds[0] itself for reading the request below.
        KwStream ack(new FileDesc(dup(fds[0])), XDR_ENCODE);
        EXPECT_TRUE(ack.route(answer));
        EXPECT_TRUE(ack.endofrecord(TRUE));
    }
    Exchange e;
    {
        KwStream out(new FileDesc(fds[1]), XDR_ENCODE);
        MetaOutboundTransaction* t = new MetaOutboundTransaction();
        t->get_ref("test");
        MetaData* m = new MetaOrderSynchronize();
        m->_step_id = "c1.1.0";
        t->add(m);
        t->stream = &out;
        // Preset to success, so the 0 expected after a refusal can only have been written during
        // do_command().
        t->status = 1;
        t->do_command();
        e.status = t->status;
        e.ack = t->_acknowledgement;
        // out is local to this block, so the transaction's pointer to it is cleared before the
        // reference is given up.
        t->stream = nullptr;
        t->rel_ref("test");
    }
    KwStream in(new FileDesc(fds[0]), XDR_DECODE);
    ContextList<MetaData> got;
    if (got.routeFastPath(in)) {
        e.count = got.list.count;
        ContextList<MetaData>::cursor_t cur = nullptr;
        if (MetaData* m = got.list.next(cur))
            e.firstStep = std::string(m->type_name()) + " " + m->_step_id.chars();
    }
    return e;
}

TEST(MetaOutboundTransaction, TheListGoesOutAndTheAnswerComesBack)
{
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Exchange e = sendWithAnswer(0);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.ack, 0);
    EXPECT_EQ(e.count, 1);
    EXPECT_EQ(e.firstStep, "MetaOrderSynchronize c1.1.0");
    EXPECT_EQ(log.count("SA: MetaOutboundTransaction: sent"), 1);
}

TEST(MetaOutboundTransaction, ARefusalIsAFailedSendWhoeverSends)
{
    LogCapture log(D_ALWAYS);
    // The -1 arrives over a working stream, so the failed status comes from the value of the
    // answer and not from a read error.
    Exchange e = sendWithAnswer(-1);
    EXPECT_EQ(e.ack, -1);
    EXPECT_EQ(e.status, 0) << "without _check_acceptance too";
    EXPECT_EQ(log.count("SA: Receiving cluster was unable to accept the transaction."), 1);
    EXPECT_EQ(log.count("SA: Could not send the MetaOutboundTransaction"), 1);
}

TEST(MetaOutboundTransaction, ThreeRetriesThenGiveUp)
{
    MetaOutboundTransaction* t = new MetaOutboundTransaction();
    t->get_ref("test");
    EXPECT_EQ(t->getCommandCode(), 172);
    EXPECT_EQ(t->_max_retries, 3);
    LogCapture log(D_ALWAYS);
    // The argument is the number of the retry: with _max_retries at 3, calls 1 to 3 resend and
    // call 4 gives up. The log is captured from before the loop, so the count of one also shows
    // that the resends do not write the give-up line.
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND) << i;
    EXPECT_EQ(t->reInit(4), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(log.count("Could not send MetaOutboundTransaction to CM on"), 1);
    t->rel_ref("test");
}

}  // namespace
