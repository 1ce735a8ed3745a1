// A local central manager's reset (185) and shutdown (186) notices: who may
// mark which cluster up or down, the name the shutdown notice sends, and
// the completion a stopping negotiator waits on.
#include <gtest/gtest.h>

#include "central_manager_set.h"
#include "log_capture.h"
#include "scaleacross/local_cm_notice_transaction.h"

namespace {

using cm_set::CentralManagerSet;

TEST(LocalCMNotice, OnlyTheNamedClustersCentralManagerChangesItsMark)
{
    struct Row {
        bool reset;          // else shutdown
        const char* name;    // named in the notice
        char sender;         // cluster whose central manager sent it (0: none)
        bool aUpAfter;       // A starts down for a reset, up for a shutdown
        int notConfigured;   // "Cluster Z is not configured." lines
        bool aKnownAfter;    // A's contact is known (it starts unknown)
    } rows[] = {
        // A reset from A's central manager makes A's contact known, so that
        // its marking up reaches the job queue daemons.
        {true, "A", 'A', true, 0, true},
        {true, "A", 'B', false, 0, false},
        {true, "A", 0, false, 0, false},
        {true, "Z", 'A', false, 0, false},
        {false, "A", 'A', false, 0, false},
        // Another member's central manager, or a stranger, cannot mark A
        // down in its name.
        {false, "A", 'B', true, 0, false},
        {false, "A", 0, true, 0, false},
        {false, "Z", 'A', true, 1, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        CentralManagerSet set('M', r.reset ? 0 : 2);
        LogCapture log(D_ALWAYS, D_MUSTER_HI);
        KwMCluster* sender = r.sender ? set.named(r.sender) : nullptr;
        if (r.reset)
            LocalCMResetInboundTransaction::noticed(r.name, sender);
        else
            LocalCMShutdownInboundTransaction::noticed(r.name, sender);
        cm::waitForClusterMarkings();
        EXPECT_EQ(set.up('A'), r.aUpAfter) << "row " << n;
        EXPECT_EQ(log.count("Cluster Z is not configured."), r.notConfigured) << "row " << n;
        EXPECT_EQ(set.A->flagIsSet(KwMCluster::CM_CONTACT_KNOWN) != 0, r.aKnownAfter) << "row " << n;
        ++n;
    }
}

TEST(LocalCMNotice, AStrangersShutdownNoticeIsReadAndIgnored)
{
    CentralManagerSet set('M', 2);
    string name("A");
    int status = cm_set::runInbound<LocalCMShutdownInboundTransaction>(
        "cm-nowhere",
        [&](KwStream& out) {
            out.route(name);
            out.endofrecord(TRUE);
        },
        [](KwStream&) {});
    EXPECT_EQ(status, 1);
    cm::waitForClusterMarkings();
    EXPECT_TRUE(set.up('A'));
}

// The name a shutdown notice sends, read back from its record.
std::string sentName(LocalCMShutdownOutboundTransaction* t)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
        t->stream = &s;
        t->do_command();
        t->stream = nullptr;
    }
    string name;
    KwStream in(new FileDesc(fds[1]), XDR_DECODE);
    EXPECT_TRUE(in.route(name));
    return name.chars();
}

TEST(LocalCMNotice, TheShutdownNoticeSendsItsNameOrTheClustersAtSendingAndPostsWhenGone)
{
    CentralManagerSet set('A');
    auto done = std::make_shared<LocalCMShutdownOutboundTransaction::Completion>();
    LocalCMShutdownOutboundTransaction* own = new LocalCMShutdownOutboundTransaction(done, string());
    own->get_ref("test");
    LocalCMShutdownOutboundTransaction* named = new LocalCMShutdownOutboundTransaction(nullptr, string("OLD"));
    named->get_ref("test");
    // The cluster's name is taken when the notice goes, not when it is made.
    set.A->name = "A2";
    EXPECT_EQ(sentName(own), "A2");
    EXPECT_EQ(sentName(named), "OLD");
    EXPECT_EQ(own->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    set.A->name = "A";
    // Not posted while the notice lives: the waiter's bound ends the wait.
    EXPECT_FALSE(done->wait(0));
    own->rel_ref("test");
    EXPECT_TRUE(done->wait(0));
    named->rel_ref("test");
}

}  // namespace
