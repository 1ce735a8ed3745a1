// A local negotiator's first contact with the main cluster (104): what it
// sends and reads back, and that a contact that cannot be
// made takes the main cluster's central manager for down.
#include <gtest/gtest.h>

#include "central_manager_set.h"
#include "scaleacross/first_remote_cm_contact_outbound_transaction.h"

namespace {

using cm_set::CentralManagerSet;

TEST(FirstRemoteCMContact, TheRequestCarriesTheNameAndTheContactFieldsAndReadsTheAck)
{
    CentralManagerSet set('A', 1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        KwStream reply(new FileDesc(dup(fds[1])), XDR_ENCODE);
        int ack = 1;
        ASSERT_TRUE(reply.route(ack));
        ASSERT_TRUE(reply.endofrecord(TRUE));
    }
    FirstRemoteCMContactOutboundTransaction* t = new FirstRemoteCMContactOutboundTransaction(set.M, "A");
    t->get_ref("test");
    {
        KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
        t->stream = &s;
        t->do_command();
        t->stream = nullptr;
    }
    EXPECT_EQ(t->status, 1);
    EXPECT_EQ(t->_ack, 1);
    t->rel_ref("test");
    KwStream in(new FileDesc(fds[1]), XDR_DECODE);
    string name, empty("x");
    int zero = 9, minusOne = 9, kind = 9;
    EXPECT_TRUE(in.route(name) && in.route(zero) && in.route(empty) && in.route(minusOne) && in.route(kind));
    EXPECT_STREQ(name.chars(), "A");
    EXPECT_EQ(zero, 0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(minusOne, -1);
    EXPECT_EQ(kind, 6);
}

TEST(FirstRemoteCMContact, AContactThatFailsEveryRetryMarksTheMainClusterDown)
{
    CentralManagerSet set('A', 1);
    FirstRemoteCMContactOutboundTransaction* t = new FirstRemoteCMContactOutboundTransaction(set.M, "A");
    t->get_ref("test");
    for (int i = 1; i <= FirstRemoteCMContactOutboundTransaction::MAX_RETRIES; i++) {
        EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND);
        EXPECT_TRUE(set.up('M'));
    }
    EXPECT_EQ(t->reInit(4), OutboundTransAction::REINIT_GIVE_UP);
    cm::waitForClusterMarkings();
    EXPECT_FALSE(set.up('M'));
    t->rel_ref("test");

    // The queue's retry bound ends the resends earlier: the same.
    set.M->set_cluster_up(1);
    t = new FirstRemoteCMContactOutboundTransaction(set.M, "A");
    t->get_ref("test");
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_RESEND);
    t->cancel();
    cm::waitForClusterMarkings();
    EXPECT_FALSE(set.up('M'));
    t->rel_ref("test");
}

}  // namespace
