// The reception of a job from another cluster (RemoteJobCmd, 137) as a
// scripted outbound daemon of cluster east sends it to this daemon, an
// inbound one of cluster west: the first acknowledgement of each check,
// the distribution flag of peers above protocol 179, the serialisation of
// two receptions of one job; and the receivers of output files (58) and of
// answers (136), which take only what is this cluster's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/command_driver.h"
#include "log_capture.h"
#include "multicluster/copy_output_files_transactions.h"
#include "multicluster/mail_inbound_transactions.h"
#include "multicluster/remote_job_inbound_transaction.h"
#include "multicluster/remote_return_inbound_transaction.h"
#include "records/command/return_data.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/machine.h"
#include "spooled_daemon_fixture.h"

namespace {

// The request the write puts on an in-memory stream, served by handler T
// as if a daemon of cluster peerCluster on machine from sent it with the
// protocol version given; what the handler wrote back.
template <class T>
std::string serve_from(const char* from, const char* peerCluster, int version,
                       const std::function<void(KwStream&)>& write)
{
    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        enc.setPeerVersion(version);
        write(enc);
        EXPECT_TRUE(enc.endofrecord(TRUE));
    }
    const int sent = in.dsize;
    Machine* m = Machine::get_machine(from);
    {
        KwStream dec(&in, XDR_DECODE);
        dec.setPeerVersion(version);
        dec.setPeerCluster(peerCluster);
        CommandDriver<T>::run(dec, m, nullptr);
    }
    m->rel_ref("test");
    std::string reply = in.dsize > sent ? std::string(in.dptr + sent, in.dsize - sent) : std::string();
    free(in.dptr);
    return reply;
}

// The first integer of a reply (-100: none).
int first_int(const std::string& reply)
{
    if (reply.size() < 4) return -100;
    datum d{static_cast<char*>(malloc(reply.size())), static_cast<int>(reply.size())};
    memcpy(d.dptr, reply.data(), reply.size());
    int v = -100;
    {
        KwStream s(&d, XDR_DECODE);
        if (!xdr_int(s.xdr(), &v)) v = -100;
    }
    free(d.dptr);
    return v;
}

std::string text(LogCapture& log)
{
    std::string all;
    for (const std::string& l : log.lines()) all += l + "\n";
    return all;
}

class RemoteJobReception : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    RemoteJobReception() : SpooledDaemonTest("vorax-remote-job") {}
    void SetUp() override
    {
        SpooledDaemonTest::SetUp();
        self = d->hostName();
        ASSERT_TRUE(loadAdmin("west: type = cluster\n    local = true\n    inbound_hosts = " + self + "(east)\n"
                              "    outbound_hosts = " + self + "\n"
                              "east: type = cluster\n    inbound_hosts = east1\n    outbound_hosts = east1\n"
                              "north: type = cluster\n    inbound_hosts = north1\n"));
    }
    void TearDown() override
    {
        d->scheddState.store(0);
        SpooledDaemonTest::TearDown();
    }
    // A job east1.<n> of cluster east for cluster west.
    KvJob* job(int n, const char* sending = "east", int moved = 0, bool record = true)
    {
        Step* first = nullptr;
        KvJob* j = schedd_test::restartable_job(n, Job::BATCH, first);
        Credential* cr = new Credential();
        cr->uname = "alice";
        j->credential(*cr);
        if (record) {
            ClusterInfo* ci = new ClusterInfo();
            ci->submitting_cluster = "east";
            ci->sending_cluster = sending;
            ci->submitting_user = "alice";
            ci->transfer_request = moved;
            ci->requested_clusters.insert(string("west"));
            j->clusterInfo(ci);
        }
        return j;
    }
    // Sends the job from east1 as a daemon of peerCluster; the first
    // acknowledgement.
    int receive(KvJob* j, const char* peerCluster = "east", int version = 193, int distribution = 0)
    {
        std::string reply = serve_from<RemoteJobInboundTransaction>("east1", peerCluster, version, [&](KwStream& s) {
            if (version > 179) s.route(distribution);
            Element* e = j;
            s.route(static_cast<Element* const&>(e));
        });
        return first_int(reply);
    }
    std::string self;
};

// Each check before the first acknowledgement and the value it answers;
// nothing is left of a refused job.
TEST_F(RemoteJobReception, TheFirstAcknowledgementOfEachCheck)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    // Without a multicluster record: 2.
    KvJob* j = job(1, "east", 0, false);
    EXPECT_EQ(receive(j), 2);
    j->rel_ref("test");
    // A record naming a sending cluster that is not the peer's: 5.
    j = job(2, "north");
    EXPECT_EQ(receive(j), 5);
    EXPECT_NE(text(log).find("2539-845"), std::string::npos);
    EXPECT_NE(text(log).find("names cluster north (submitted in east), but comes from cluster east"), std::string::npos);
    j->rel_ref("test");
    // A scale-across job submitted to a cluster that is not the main one: 2.
    j = job(3);
    UiLink<JobStep>* cur = nullptr;
    j->getFirstJobStep(cur)->stepVars()->flags |= StepVars::SCALE_ACROSS;
    EXPECT_EQ(receive(j), 2);
    EXPECT_NE(text(log).find("2539-895"), std::string::npos);
    j->rel_ref("test");
    // The same identifier already in the trees: 3.
    j = job(4);
    KvJob* twin = job(4);
    ASSERT_EQ(d->insertJob(twin, 0), 0);
    EXPECT_EQ(receive(j), 3);
    EXPECT_NE(text(log).find("2539-841"), std::string::npos);
    d->terminateJob(twin, 0);
    twin->rel_ref("test");
    j->rel_ref("test");
    // Drained (1, 2): 6; flushing (3) receives.
    for (int state : {1, 2}) {
        d->scheddState.store(state);
        j = job(5 + state);
        EXPECT_EQ(receive(j), 6) << state;
        EXPECT_EQ(d->findJob(j->id()), nullptr);
        j->rel_ref("test");
    }
    d->scheddState.store(3);
    // A peer of a cluster this daemon is no inbound one for: 5.
    j = job(9, "north");
    j->clusterInfo()->submitting_cluster = "north";
    EXPECT_EQ(receive(j, "north"), 5);
    EXPECT_NE(text(log).find("is not configured to receive remote jobs from cluster north"), std::string::npos);
    j->rel_ref("test");
    // A distribution to a cluster that takes no scale-across jobs: 5.
    j = job(10);
    EXPECT_EQ(receive(j, "east", 193, 1), 5);
    EXPECT_NE(text(log).find("is not configured to allow scale-across jobs"), std::string::npos);
    j->rel_ref("test");
    // Accepted (1); then the executables do not come, and the job goes.
    j = job(11);
    EXPECT_EQ(receive(j), 1);
    EXPECT_EQ(d->findJob(j->id()), nullptr);
    EXPECT_NE(text(log).find("2539-838"), std::string::npos);
    j->rel_ref("test");
    d->scheddState.store(0);
}

// A peer of protocol 179 sends no distribution flag: the job comes first.
// Above 179 the flag comes first.
TEST_F(RemoteJobReception, TheDistributionFlagComesFromPeersAbove179)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    KvJob* j = job(21, "north");
    EXPECT_EQ(receive(j, "east", 179), 5);
    j->rel_ref("test");
    j = job(22, "north");
    EXPECT_EQ(receive(j, "east", 180), 5);
    j->rel_ref("test");
    // A flag written to a 179 peer is read as the job: nothing decodes.
    std::string reply = serve_from<RemoteJobInboundTransaction>("east1", "east", 179, [&](KwStream& s) {
        int flag = 0;
        s.route(flag);
    });
    EXPECT_EQ(first_int(reply), -100);
    EXPECT_NE(text(log).find("Cannot receive job from outbound Schedd"), std::string::npos);
}

// Two receptions of one job never overlap: the second waits until the
// first has left the list.
TEST(InboundRemoteJobList, TwoReceptionsOfOneJobAreOneAfterTheOther)
{
    RemoteJobInboundTransaction::InboundRemoteJobList::init();
    string id("east1.77");
    std::atomic<int> second{0};
    std::thread t;
    {
        RemoteJobInboundTransaction::InboundRemoteJobList first(id);
        EXPECT_FALSE(RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(id));
        EXPECT_TRUE(RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(string("east1.78")));
        RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(string("east1.78"));
        t = std::thread([&] {
            RemoteJobInboundTransaction::InboundRemoteJobList again(id);
            second = 1;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(second.load(), 0);
    }
    t.join();
    EXPECT_EQ(second.load(), 1);
    EXPECT_TRUE(RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(id));
    RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(id);
}

// Output files (58) are written only for a job submitted on this cluster,
// as a user of it other than root; anything else is refused at the first
// acknowledgement, before any file.
TEST_F(RemoteJobReception, OutputFilesOnlyForThisClustersJobsAndUsers)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    auto send = [&](KvJob* j) {
        return first_int(serve_from<CopyOutputFilesInboundTx>("east1", "east", 193, [&](KwStream& s) {
            Element* e = j;
            s.route(static_cast<Element* const&>(e));
        }));
    };
    // Submitted on east, not here (west).
    KvJob* j = job(31);
    EXPECT_EQ(send(j), 2);
    EXPECT_NE(text(log).find("was submitted on cluster east, not on this one"), std::string::npos);
    j->rel_ref("test");
    // Here, for root: refused whatever ids the record carries.
    j = job(32);
    j->clusterInfo()->submitting_cluster = "west";
    j->clusterInfo()->submitting_user = "root";
    EXPECT_EQ(send(j), 2);
    EXPECT_NE(text(log).find("The submitting user \"root\""), std::string::npos);
    j->rel_ref("test");
    // Without a record: 2.
    j = job(33, "east", 0, false);
    EXPECT_EQ(send(j), 2);
    j->rel_ref("test");
}

// An answer from another cluster goes only to a machine of this cluster on
// a valid port; a moved job's final answer orders its removal only from a
// job queue daemon of this cluster. The record is acknowledged either way.
TEST_F(RemoteJobReception, AnswersGoOnlyToThisClustersMachines)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    ConfigStore::instance().set_host_name(self.c_str());
    ASSERT_TRUE(write_whole(dir + "/Vorax_config",
                            "ADMIN_FILE = " + dir + "/admin\nMACHINE_LIST = " + self + " node2\n", 0644));
    ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
    auto send = [&](const char* host, int port, int cmd, const char* holder) {
        return first_int(serve_from<RemoteReturnInboundTransaction>("east1", "east", 193, [&](KwStream& s) {
            ReturnData* r = new ReturnData();
            r->get_ref("test");
            r->desthostname = host;
            r->socketport = port;
            r->cmd = cmd;
            r->flags = 1;
            r->jobId = "east1.5";
            r->scheddHost = holder;
            r->messages.insert(string("text"));
            Element* e = r;
            s.route(static_cast<Element* const&>(e));
            r->rel_ref("test");
        }));
    };
    EXPECT_EQ(send("elsewhere.example", 9000, 34, ""), 1);
    EXPECT_NE(text(log).find("Host elsewhere.example named by the answer from"), std::string::npos);
    EXPECT_EQ(send("node2", 70000, 34, ""), 1);
    EXPECT_NE(text(log).find("Port 70000 named by the answer"), std::string::npos);
    EXPECT_EQ(send("node2", 0, 143, "elsewhere.example"), 1);
    EXPECT_NE(text(log).find("is not a job queue daemon of this cluster; job east1.5 is left as it is"),
              std::string::npos);
}

// A mail request whose record ends after the user: both handlers log each
// field they could not receive under its own name and acknowledge 1; the
// forwarder has no daemon for the empty cluster and drops the mail, the
// receiver sends it here with the missing fields empty.
TEST_F(RemoteJobReception, BrokenMailRequestsAreAcknowledgedAndNamedFieldByField)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    ASSERT_TRUE(write_whole(dir + "/mail.sh", "#!/bin/sh\nprintf '[%s]' \"$@\" > " + dir + "/mail.args\n", 0755));
    ASSERT_TRUE(write_whole(dir + "/Vorax_config",
                            "ADMIN_FILE = " + dir + "/admin\nMAIL = " + dir + "/mail.sh\n", 0644));
    ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
    auto two = [](KwStream& s) {
        string cluster("nowhere"), user("bob");
        s.route(cluster);
        s.route(user);
    };
    EXPECT_EQ(first_int(serve_from<ForwardMailInboundTransaction>(self.c_str(), "west", 193, two)), 1);
    std::string t = text(log);
    for (const char* f : {"submitHost", "subject", "message"})
        EXPECT_NE(t.find(std::string("ForwardMailInboundTransaction::do_command(): Error receiving ") + f + ".\n"),
                  std::string::npos)
            << f;
    EXPECT_EQ(t.find("Error receiving user"), std::string::npos);
    EXPECT_EQ(t.find("RemoteMailOutboundTransaction: user ="), std::string::npos);

    EXPECT_EQ(first_int(serve_from<RemoteMailInboundTransaction>("east1", "east", 193, two)), 1);
    t = text(log);
    EXPECT_NE(t.find("(MUSTER) RemoteMailInboundTransaction: Received user bob.\n"), std::string::npos);
    EXPECT_NE(t.find("(MUSTER) RemoteMailInboundTransaction: Error routing submitHost.\n"), std::string::npos);
    EXPECT_NE(t.find("(MUSTER) RemoteMailInboundTransaction: Received message .\n"), std::string::npos);
    EXPECT_NE(read_file(dir + "/mail.args").find("[bob]"), std::string::npos);
}

}  // namespace
