// A local negotiator's first contact with the main cluster (104): what it
// sends and reads back, and that a contact that cannot be
// made takes the main cluster's central manager for down.
#include <gtest/gtest.h>

#include "answering_outbound_queue.h"
#include "central_manager_set.h"
#include "log_capture.h"
#include "scaleacross/first_remote_cm_contact_outbound_transaction.h"

namespace {

using cm_set::CentralManagerSet;

TEST(FirstRemoteCMContact, TheRequestCarriesTheNameAndTheContactFieldsAndReadsTheAck)
{
    CentralManagerSet set('A', 1);
    answering::Installed queue;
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

// The acknowledgement decides the contact: 1 makes the main cluster's
// contact known, marks it up and, once the contact is done with, sends the
// reset notice (185) to its central manager; anything else leaves the main
// cluster as it was.
TEST(FirstRemoteCMContact, AnAcknowledgementOneMakesTheMainClusterKnownAndUp)
{
    struct Row {
        int ack;
        bool known;
        int resets;
    } rows[] = {{1, true, 1}, {0, false, 0}, {answering::SILENT, false, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ack);
        CentralManagerSet set('A');
        answering::Installed queue;
        FirstRemoteCMContactOutboundTransaction* t = new FirstRemoteCMContactOutboundTransaction(set.M, "A");
        t->get_ref("test");
        answering::run(t, r.ack);
        cm::waitForClusterMarkings();
        EXPECT_EQ(set.M->flagIsSet(KwMCluster::CM_CONTACT_KNOWN) != 0, r.known);
        EXPECT_EQ(set.up('M'), r.known);
        EXPECT_EQ(answering::Installed::count(CMD_LocalCMResetCmd, "cm-M"), r.resets);
    }
}

// A local cluster asks for contact with the main cluster through the main
// cluster's inbound job queue daemon; with none configured nothing is
// sent, the line names the main cluster, and a later request may ask again.
TEST(FirstRemoteCMContact, AContactAskedForWithoutAnInboundDaemonEndsUnanswered)
{
    CentralManagerSet set('A');
    answering::Installed queue;
    LogCapture log(D_ALWAYS);
    set.here.requestRemoteCMContact(set.M);
    EXPECT_EQ(log.count("No inbound job queue daemon is configured for the main cluster M"), 1);
    EXPECT_FALSE(set.M->contactUnderWay());
    EXPECT_FALSE(set.M->flagIsSet(KwMCluster::CM_CONTACT_KNOWN));
    EXPECT_FALSE(set.up('M'));
    EXPECT_EQ(answering::Installed::count(CMD_PollingLocalCMCmd), 0) << "a local does not poll the main cluster";
}

}  // namespace
