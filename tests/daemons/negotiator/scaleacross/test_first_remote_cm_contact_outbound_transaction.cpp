// A local negotiator's first contact with the main cluster (104): what it
// sends and reads back, and that a contact that cannot be
// made takes the main cluster's central manager for down.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "answering_outbound_queue.h"
#include "central_manager_set.h"
#include "config_dir.h"
#include "kwapi/auth/ssl_file_desc.h"
#include "kwapi/auth/ssl_security.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "scaleacross/first_remote_cm_contact_outbound_transaction.h"
#include "wait_for.h"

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

// The main cluster's stanza says SSL: the first contact goes over TLS to
// the main cluster's inbound job queue daemon, this cluster's certificate
// against the main cluster's. The daemon is played by a TLS listener on
// loopback with the main cluster's key material (MULTICLUSTER_SSL_DIR is
// a scratch folder).
class FirstContactOverTls : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the key material must belong to root";
        if (system("command -v openssl >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no openssl program";
        for (const char* c : {"M", "A"}) {
            const std::string d = dir + "/" + c;
            const std::string cmd = "mkdir -p " + d + "/authorized_keys && openssl req -x509 -newkey ec -pkeyopt "
                                    "ec_paramgen_curve:P-256 -nodes -keyout " + d + "/key.pem -out " + d +
                                    "/cert.pem -subj /CN=" + c + " -days 30 >/dev/null 2>&1 && chmod 0600 " + d +
                                    "/key.pem && chmod 0755 " + d + " " + d + "/authorized_keys";
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        }
        ASSERT_EQ(system(("cp " + dir + "/M/cert.pem " + dir + "/A/authorized_keys/M.pem && cp " + dir +
                          "/A/cert.pem " + dir + "/M/authorized_keys/A.pem").c_str()),
                  0);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
        port = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        if (listener >= 0)
            close(listener);
        ConfigDir::TearDown();
    }
    // The main cluster's inbound daemon: takes one contact, answers it
    // with ack and waits for the sender to end the connection.
    void serveOneContact(SslSecurity& tls, int ack)
    {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return;
        int fd = accept(listener, nullptr, nullptr);
        string why;
        SslFileDesc* conn = tls.accept(fd, 10000, peerCluster, why);
        if (conn == nullptr)
            return;
        conn->setTimeout(10000);
        KwStream s(conn, XDR_DECODE);
        unsigned int route = 0;
        int version = 0, zero = 9, minusOne = 9, kind = 9;
        string empty;
        if (!(xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version) && s.route(name) && s.route(zero) &&
              s.route(empty) && s.route(minusOne) && s.route(kind) && s.skiprecord()))
            return;
        code = static_cast<int>(route & 0xFFFFFFu);
        s.encode();
        if (!(s.route(ack) && s.endofrecord(TRUE)))
            return;
        // The end of transmission, or the sender's close.
        s.decode();
        xdr_u_int(s.xdr(), &route);
    }
    int listener = -1;
    int port = 0;
    string peerCluster, name;
    int code = -1;
};

TEST_F(FirstContactOverTls, TheContactReachesTheMainClustersInboundDaemonAndItsAckMarksTheMainUp)
{
    SslSecurity mainSide;
    ASSERT_EQ(load(ConfigStore::instance(), "MULTICLUSTER_SSL_DIR = " + dir + "/M\n"), 1);
    ASSERT_EQ(mainSide.initializeSsl("", ""), 0) << mainSide.lastError().chars();
    ASSERT_EQ(load(ConfigStore::instance(), "MULTICLUSTER_SSL_DIR = " + dir + "/A\n"), 1);
    CentralManagerSet set('A');
    answering::Installed queue;
    set.M->ssl = 1;
    set.M->inbound_hosts.insert(string("127.0.0.1"));
    set.M->secure_schedd_port = port;
    cm& d = cm_set::daemon_object();
    ASSERT_EQ(d.sslSecurity, nullptr);
    d.setUpContactSecurity();
    ASSERT_NE(d.sslSecurity, nullptr) << "this cluster's key material is read";
    std::thread mainDaemon([&] { serveOneContact(mainSide, 1); });
    d.requestMainCMContact();
    mainDaemon.join();
    EXPECT_EQ(code, static_cast<int>(CMD_RemoteCMContact));
    EXPECT_STREQ(peerCluster.chars(), "A") << "the sender showed this cluster's certificate";
    EXPECT_STREQ(name.chars(), "A");
    EXPECT_TRUE(wait_for([&] { return set.up('M'); }, 10000));
    EXPECT_TRUE(set.M->flagIsSet(KwMCluster::CM_CONTACT_KNOWN));
    cm::waitForClusterMarkings();
    // The main cluster's queue keeps its connection until the process
    // ends (its session holds its own reference on the security's
    // context); the sender's library state goes while the end waits for
    // it, or the sanitized run finds it lost.
    d.stopMachineQueues();
    delete d.sslSecurity;
    d.sslSecurity = nullptr;
}

}  // namespace
