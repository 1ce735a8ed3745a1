// The hand-over of a job to another daemon as a scripted receiver answers
// it: the job stays where it is until the receiver has said it took the
// job (RemoteJobCmd's third reply, ForwardRemoteJobCmd's second), and
// goes once it has; a moved job stays with the daemon that owns it, and a
// local acceptance of a job without its multicluster record refuses it
// without reading the record. The output files' return (58) tells the
// user of every end, and a job whose files no daemon takes goes, whether
// the daemons fail on the link or their queues refuse the first hand-over.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/file/net_file.h"
#include "kwapi/spool/spool_file.h"
#include "log_capture.h"
#include "multicluster/copy_output_files_transactions.h"
#include "multicluster/remote_job_outbound_transaction.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "spooled_daemon_fixture.h"

namespace {

// The receiver's side of one exchange: reads what the sender wrote and
// answers as the script says.
struct Peer {
    explicit Peer(int fd) : s(new FileDesc(fd), XDR_DECODE) {}
    // Skips one record of the sender's.
    bool skip() { return s.skiprecord() != 0; }
    // Takes one file record into path.
    bool file(const std::string& path) { return kw_receive_file(s, path.c_str(), 0600, 1 << 20, nullptr, nullptr) == 0; }
    bool answer(int v)
    {
        s.encode();
        bool ok = xdr_int(s.xdr(), &v) && s.endofrecord(TRUE);
        s.decode();
        return ok;
    }
    KwStream s;
};

class RemoteJobHandOver : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    RemoteJobHandOver() : SpooledDaemonTest("vorax-remote-out") {}
    void SetUp() override
    {
        SpooledDaemonTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        west1 = dynamic_cast<KwMachine*>(Machine::get_machine("west1"));
        ASSERT_NE(west1, nullptr);
    }
    void TearDown() override
    {
        west1->rel_ref("test");
        SpooledDaemonTest::TearDown();
    }
    // A job h.<n> of alice's for cluster west, filed here with its spooled
    // job command file (its record referenced for the caller); kind 1
    // marks a moved one, owned by this daemon.
    ScheddJob* filed(int n, int kind = 0, bool record = true)
    {
        Step* first = nullptr;
        KvJob* j = schedd_test::restartable_job(n, Job::BATCH, first);
        Credential* cr = new Credential();
        cr->uname = "alice";
        j->credential(*cr);
        j->scheddHost(string(d->hostName()));
        if (record) {
            ClusterInfo* ci = new ClusterInfo();
            ci->submitting_cluster = "east";
            ci->sending_cluster = "east";
            ci->submitting_user = "alice";
            ci->transfer_request = kind;
            ci->requested_clusters.insert(string("west"));
            j->clusterInfo(ci);
        }
        EXPECT_TRUE(write_whole(spoolJcfName(d->spoolDirectory().chars(), n).chars(), "# @ queue\n", 0644));
        EXPECT_EQ(d->insertJob(j, 0), 0);
        j->rel_ref("test");
        return d->findJob(string(("h." + std::to_string(n)).c_str()));
    }
    // Runs one attempt of t against the scripted receiver; the attempt's
    // status.
    int attempt(OutboundTransAction* t, const std::function<void(Peer&)>& script)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        unsigned int route = t->routeFlag();
        std::thread peer([&] {
            Peer p(sv[1]);
            p.s.setRouteFlag(route);
            script(p);
        });   // the peer's stream closes its end when it goes
        KwStream* s = new KwStream(new FileDesc(sv[0]), XDR_ENCODE);
        t->get_ref("test");
        t->stream = s;
        t->setStatus(1);
        t->do_command();
        int status = t->getStatus();
        t->stream = nullptr;
        delete s;
        peer.join();
        t->rel_ref("test");
        return status;
    }
    bool present(int n)
    {
        ScheddJob* j = d->findJob(string(("h." + std::to_string(n)).c_str()));
        if (j) schedd_job_release(j, "test");
        return j != nullptr;
    }
    // Removes a job the case kept.
    void drop(int n)
    {
        ScheddJob* j = d->findJob(string(("h." + std::to_string(n)).c_str()));
        if (j == nullptr) return;
        d->terminateJob(j->job(), 0);
        schedd_job_release(j, "test");
    }
    std::string jcf(int n) { return spoolJcfName(d->spoolDirectory().chars(), n).chars(); }
    SimpleVector<KwMachine*> toWest()
    {
        SimpleVector<KwMachine*> l;
        l.insert(west1);
        return l;
    }
    KwMachine* west1 = nullptr;
};

// RemoteJobCmd: the job, the executables and the job command file; then
// the third reply decides. Without it nothing is known of the receiver's
// copy: the attempt fails and the job stays, spool file and all.
TEST_F(RemoteJobHandOver, TheSendersCopyGoesOnlyAfterTheThirdReply)
{
    LogCapture log(D_ALWAYS);
    struct Case {
        const char* what;
        int third;   // -1: the receiver closes before it
        int status;
        bool kept;
    } cases[] = {
        {"no third reply", -1, 0, true},
        {"the receiver took it", 0, 1, false},
        {"the receiver failed after the files", 1, 1, false},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheddJob* sj = filed(n);
        ASSERT_NE(sj, nullptr);
        const std::string got = dir + "/received.jcf";
        auto* t = new SubmitRemoteJobOutboundTransaction(sj, toWest(), string("kwsubmit"));
        int status = attempt(t, [&](Peer& p) {
            if (!p.skip() || !p.answer(1)) return;   // the flag and the job
            if (!p.file(got) || !p.answer(1)) return;
            if (c.third >= 0) p.answer(c.third);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(read_file(got), "# @ queue\n");
        EXPECT_EQ(present(n), c.kept);
        EXPECT_EQ(access(jcf(n).c_str(), F_OK) == 0, c.kept);
        unlink(got.c_str());
        schedd_job_release(sj, "test");
        drop(n++);
    }
    EXPECT_EQ(log.count("Cannot receive acknowledgement for job h.1 from remote inbound Schedd."), 1);
}

// ForwardRemoteJobCmd to the outbound daemon: once it answered the job
// command file, the forwarder's copy goes, unless it is a moved job this
// daemon owns; before that answer the copy stays.
TEST_F(RemoteJobHandOver, AForwardersCopyGoesOnceTheOutboundDaemonHasTheJob)
{
    struct Case {
        const char* what;
        int kind;
        bool answered;
        bool kept;
    } cases[] = {
        {"submitted here", 0, true, false},
        {"a moved job of this daemon", 1, true, true},
        {"no answer to the file", 0, false, true},
    };
    int n = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheddJob* sj = filed(n, c.kind);
        ASSERT_NE(sj, nullptr);
        const std::string got = dir + "/forwarded.jcf";
        auto* t = new ForwardRemoteJobOutboundTransaction(sj, toWest(), string("kwsubmit"));
        attempt(t, [&](Peer& p) {
            if (!p.skip() || !p.answer(1)) return;     // the job
            if (!p.skip() || !p.file(got)) return;      // the file's status, the file
            if (c.answered) p.answer(1);
        });
        EXPECT_EQ(read_file(got), "# @ queue\n");
        EXPECT_EQ(present(n), c.kept);
        unlink(got.c_str());
        schedd_job_release(sj, "test");
        drop(n++);
    }
}

// A job without its multicluster record accepted locally: refused with
// 2539-840 and removed, its (absent) request kind never read.
TEST_F(RemoteJobHandOver, ALocalAcceptanceOfAJobWithoutItsRecordRefusesIt)
{
    LogCapture log(D_ALWAYS);
    ScheddJob* sj = filed(21, 0, false);
    ASSERT_NE(sj, nullptr);
    SimpleVector<KwMachine*> none;
    auto* t = new RemoteOnLocalOutboundTransaction(sj, none, string("kwsubmit"));
    t->get_ref("test");
    t->do_command();
    t->rel_ref("test");
    schedd_job_release(sj, "test");
    EXPECT_FALSE(present(21));
    EXPECT_EQ(log.count("2539-840 A remote job, h.21, received by inbound Schedd"), 1);
}

// The output files' return: a receiver that cannot write them (final
// acknowledgement 0) and a list of daemons none of which takes the
// transaction both end with the user told (message 10, message 9) and the
// job gone.
TEST_F(RemoteJobHandOver, TheOutputFilesReturnTellsTheUserOfEveryEnd)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    ScheddJob* sj = filed(31);
    ASSERT_NE(sj, nullptr);
    SimpleVector<KwMachine*> east;
    KwMachine* east1 = dynamic_cast<KwMachine*>(Machine::get_machine("east1"));
    KwMachine* east2 = dynamic_cast<KwMachine*>(Machine::get_machine("east2"));
    east.insert(east1);
    attempt(new CopyOutputFilesOutboundTx(sj, east), [&](Peer& p) {
        if (!p.skip() || !p.answer(1)) return;
        p.answer(0);
    });
    schedd_job_release(sj, "test");
    EXPECT_FALSE(present(31));
    EXPECT_EQ(log.count("message = All output files for job h.31 have not been copied from cluster"), 1);

    // Six attempts on east1; east2, the next, is no host of a configured
    // cluster here, so its queue does not take the transaction.
    sj = filed(32);
    ASSERT_NE(sj, nullptr);
    east.insert(east2);
    auto* t = new CopyOutputFilesOutboundTx(sj, east);
    t->get_ref("test");
    for (int i = 1; i <= 5; i++) EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(t->reInit(6), OutboundTransAction::REINIT_GIVE_UP);
    t->rel_ref("test");
    schedd_job_release(sj, "test");
    EXPECT_FALSE(present(32));
    EXPECT_EQ(log.count("message = The transaction to copy output files for job"), 1);

    // The first hand-over takes the same road: neither queue takes it (no
    // link to either from here), so both are passed over, the user hears
    // it and the job goes instead of waiting for ever.
    sj = filed(33);
    ASSERT_NE(sj, nullptr);
    (new CopyOutputFilesOutboundTx(sj, east))->queueFirst();
    schedd_job_release(sj, "test");
    EXPECT_FALSE(present(33));
    EXPECT_EQ(log.count("message = The transaction to copy output files for job"), 2);
    EXPECT_EQ(log.count("transaction 58 to east1 is not queued"), 1);
    EXPECT_EQ(log.count("transaction 58 to east2 is not queued"), 2);
    east1->rel_ref("test");
    east2->rel_ref("test");
}

// The end of a job of east's that ran here, when east takes only TLS
// connections and TLS is not set up here: its one daemon's queue refuses
// the return, and the user hears it as after a daemon that never answered
// (message 9); the job goes.
TEST_F(RemoteJobHandOver, AReturnNoQueueTakesIsMailedAndTheJobGoes)
{
    const std::string self = d->hostName();
    ASSERT_TRUE(loadAdmin("west: type = cluster\n    local = true\n    inbound_hosts = " + self + "\n"
                          "    outbound_hosts = " + self + "\n"
                          "east: type = cluster\n    inbound_hosts = east1\n    outbound_hosts = east1\n"
                          "    multicluster_security = SSL\n"));
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    ScheddJob* sj = filed(34);
    ASSERT_NE(sj, nullptr);
    sj->job()->clusterOutputLocal.insert(string("/home/alice/out"));
    sj->job()->clusterOutputRemote.insert(string("/home/bob/out"));
    sj->Lock("test");
    EXPECT_EQ(d->returnClusterOutputFiles(sj), 1);
    sj->UnLock("test");
    schedd_job_release(sj, "test");
    EXPECT_EQ(log.count("cluster east takes TLS connections only, and TLS is not set up here"), 1);
    EXPECT_EQ(log.count("message = The transaction to copy output files for job"), 1);
    EXPECT_FALSE(present(34));
}

}  // namespace
