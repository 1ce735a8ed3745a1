// A job's move at the job queue daemon that holds it, as a scripted
// central manager orders it (MoveJob 143) and a job queue daemon of this
// cluster reports the target cluster's answer (RemoveMovedJobCmd 144);
// and the removal of a job another cluster already holds under its
// identifier (RemoveDuplicateRemoteJobCmd 148). What the waiting command
// hears, the hold type 3 that releases the move mark, the steps' flag
// words, the mail and the removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "multicluster/move_job_inbound_transaction.h"
#include "multicluster/remove_duplicate_remote_job_inbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/remote_cmd_parms.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/machine.h"
#include "spooled_daemon_fixture.h"
#include "trans/schedd_hold_outbound_transaction.h"

namespace {

// The daemon with its mail and its hold requests kept in the process.
class MoveDaemon : public schedd_test::RecordingDaemon {
public:
    void sendRemoteMail(string& user, string& host, string& subject, string& message, string* cluster) override
    {
        mails.push_back({user.chars(), host.chars(), subject.chars(), message.chars(), cluster ? cluster->chars() : ""});
    }
    struct Mail {
        std::string user, host, subject, body, cluster;
    };
    std::vector<Mail> mails;
    // The hold types asked of the negotiator, in order.
    std::vector<int> holds()
    {
        std::vector<int> out;
        std::lock_guard<std::mutex> g(m);
        for (OutboundTransAction* t : toNegotiator)
            if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(t)) out.push_back(h->parms->holdType);
        return out;
    }
};

// The request the write puts on an in-memory stream, served by handler T
// as the sender on the named machine; the first integer answered (-100:
// none).
template <class T>
int serve(const char* from, const std::function<void(KwStream&)>& write)
{
    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        write(enc);
        EXPECT_TRUE(enc.endofrecord(TRUE));
    }
    const int sent = in.dsize;
    Machine* m = Machine::get_machine(from);
    {
        KwStream dec(&in, XDR_DECODE);
        T* t = new T(dec, m);
        t->get_ref("test");
        t->do_command();
        t->rel_ref("test");
    }
    m->rel_ref("test");
    int v = -100;
    if (in.dsize > sent) {
        datum reply{in.dptr + sent, in.dsize - sent};
        KwStream s(&reply, XDR_DECODE);
        if (!xdr_int(s.xdr(), &v)) v = -100;
    }
    free(in.dptr);
    return v;
}

class JobMove : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-move-job");
        d = new MoveDaemon();
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
        std::string admin = dir + "/admin";
        ASSERT_TRUE(write_whole(admin,
                                "east: type = cluster\n    local = true\n    inbound_hosts = east1(west)\n"
                                "west: type = cluster\n    inbound_hosts = west1\n    outbound_hosts = west1\n",
                                0644));
        ASSERT_TRUE(write_whole(dir + "/Vorax_config", "ADMIN_FILE = " + admin + "\n", 0644));
        ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI));
    }
    void TearDown() override
    {
        log.reset();
        d->settle();
        for (OutboundTransAction* t : d->toNegotiator) {
            t->get_ref("test");
            t->rel_ref("test");
        }
        for (KvJob* j : jobs) j->rel_ref("test");
        delete d;
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // A job "h.<n>" of bob with `steps` steps in the states given, in the
    // trees; with a multicluster record when record is set.
    KvJob* job(int n, std::vector<int> states, bool record = false)
    {
        Step* first = nullptr;
        KvJob* j = schedd_test::restartable_job(n, Job::BATCH, first);
        for (size_t i = 1; i < states.size(); i++) {
            Step* st = KvStep::createKvStep();
            st->number = static_cast<int>(i);
            st->setId(string((std::string(j->identifier.chars()) + "." + std::to_string(i)).c_str()));
            st->stepVars(StepVars::make());
            j->addStep(st);
        }
        Credential* c = new Credential();
        c->uname = "bob";
        j->credential(*c);
        if (record) {
            ClusterInfo* ci = new ClusterInfo();
            ci->submitting_cluster = "north";
            ci->submitting_user = "bob";
            ci->requested_cluster = "east";
            ci->requested_clusters.insert(string("east"));
            j->clusterInfo(ci);
        }
        EXPECT_EQ(d->insertJob(j, 0), 0);
        UiLink<JobStep>* cur = nullptr;
        size_t i = 0;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur), i++) {
            if (states[i] == Step::IDLE) continue;
            ScheddStep* ss = d->findStep(st->id(), "test");
            ss->Lock("test");
            d->requeueStep(ss, states[i]);
            ss->UnLock("test");
            ss->rel_stepRef("test");
        }
        jobs.push_back(j);
        return j;
    }
    Step* step(KvJob* j, int n)
    {
        UiLink<JobStep>* cur = nullptr;
        Step* st = j->getFirstJobStep(cur);
        for (int i = 0; i < n && st; i++) st = j->getNextJobStep(cur);
        return st;
    }
    // MoveJob from the central manager for the job, to west; the waiting
    // command's address is none, so its answers show in the log.
    int move(const char* id)
    {
        return serve<MoveJobInboundTransaction>("cm.host", [&](KwStream& s) {
            KwMoveJobParms p;
            p.jobId = id;
            p.targetCluster = "west";
            RemoteCmdParms* r = new RemoteCmdParms();
            r->origCluster = "east";
            r->remoteCluster = "west";
            p.remote(r);
            Element* e = &p;
            s.route(static_cast<Element* const&>(e));
        });
    }
    int removeMoved(const char* id, int result)
    {
        return serve<RemoveMovedJobInboundTransaction>("east2", [&](KwStream& s) {
            string jid(id);
            s.route(jid);
            s.route(result);
        });
    }
    int removeDuplicate(const char* id)
    {
        return serve<RemoveDuplicateRemoteJobInboundTransaction>("cm.host", [&](KwStream& s) {
            string jid(id);
            s.route(jid);
        });
    }
    int logged(const std::string& part) { return log->count(part); }
    // The answer the waiting command was given (its text), as the road
    // logs a record that finds no command.
    int told(const std::string& part) { return logged("no command waits for \"" + part); }

    std::string dir;
    MoveDaemon* d = nullptr;
    std::vector<KvJob*> jobs;
    std::unique_ptr<LogCapture> log;
};

TEST_F(JobMove, AFailedMoveToldTheCommandRestoresTheMarkedStepsAndAsksForTheRelease)
{
    // The second step runs: the first was marked and rewritten first.
    KvJob* j = job(1, {Step::IDLE, Step::RUNNING});
    step(j, 0)->flags(Step::BULKXFER);
    EXPECT_EQ(move("h.1"), -1);
    EXPECT_EQ(told(std::string(d->hostName()) + ": 2512-383 Cannot move job h.1 because step h.1.1 is not in an idle state."), 1);
    EXPECT_EQ(step(j, 0)->flags(), static_cast<unsigned int>(Step::BULKXFER));
    EXPECT_EQ(d->holds(), std::vector<int>({3}));
    // The job's multicluster record made for the move goes again.
    EXPECT_EQ(j->clusterInfo(), nullptr);

    // An unknown job: told, released.
    EXPECT_EQ(move("h.9"), -1);
    EXPECT_EQ(told(std::string(d->hostName()) + ": Cannot move job h.9 because the job was not found."), 1);
    EXPECT_EQ(d->holds(), std::vector<int>({3, 3}));

    // No outbound job queue daemon here for west: told, restored,
    // released; the job can be moved again.
    KvJob* k = job(2, {Step::IDLE, Step::IDLE});
    EXPECT_EQ(move("h.2"), -1);
    EXPECT_EQ(told(std::string(d->hostName()) + ": 2512-256 An outbound schedd for cluster west is not configured."), 1);
    EXPECT_FALSE(step(k, 0)->flags() & Step::MOVEJOB_HOLD);
    EXPECT_FALSE(step(k, 1)->flags() & Step::MOVEJOB_HOLD);
    EXPECT_EQ(d->holds(), std::vector<int>({3, 3, 3}));

    // A job being moved: only told; its marks stay and nothing is released.
    step(k, 0)->flags(Step::MOVEJOB_HOLD);
    step(k, 1)->flags(Step::MOVEJOB_HOLD);
    EXPECT_EQ(move("h.2"), -1);
    EXPECT_EQ(told(std::string(d->hostName()) + ": 2512-388 Cannot move job h.2 because the job is already in the process of being moved."), 1);
    EXPECT_TRUE(step(k, 0)->flags() & Step::MOVEJOB_HOLD);
    EXPECT_EQ(d->holds().size(), 3u);
}

TEST_F(JobMove, TheAnswerOfTheTargetRemovesOrReleasesOnlyAJobBeingMoved)
{
    KvJob* j = job(3, {Step::IDLE, Step::IDLE}, true);
    // Not marked as being moved: nothing changes, whoever sent it.
    EXPECT_EQ(removeMoved("h.3", 0), 1);
    EXPECT_EQ(logged("Job h.3 is not being moved; RemoveMovedJob from"), 1);
    EXPECT_TRUE(d->mails.empty());
    EXPECT_EQ(step(j, 0)->state(), Step::IDLE);

    // Marked, the record a move's: a failure releases the job.
    j->clusterInfo()->transfer_request = 1;
    j->clusterInfo()->cmd_cluster = "east";
    j->clusterInfo()->requested_cluster = "west";
    for (int i = 0; i < 2; i++) {
        step(j, i)->stepVars()->movedFlags = 0;
        step(j, i)->flags(Step::MOVEJOB_HOLD);
    }
    EXPECT_EQ(removeMoved("h.3", -1), 1);
    EXPECT_EQ(d->holds(), std::vector<int>({3}));
    EXPECT_FALSE(step(j, 0)->flags() & Step::MOVEJOB_HOLD);
    EXPECT_TRUE(d->mails.empty());

    // Marked again and accepted there: one mail, both steps removed.
    for (int i = 0; i < 2; i++) step(j, i)->flags(Step::MOVEJOB_HOLD);
    EXPECT_EQ(removeMoved("h.3", 0), 1);
    ASSERT_EQ(d->mails.size(), 1u);
    EXPECT_EQ(d->mails[0].user, "bob");
    EXPECT_EQ(d->mails[0].cluster, "north");
    EXPECT_NE(d->mails[0].body.find("Your job has been moved to cluster west."), std::string::npos);
    EXPECT_NE(d->mails[0].body.find("The job will be cancelled on cluster east."), std::string::npos);
    d->settle();
    EXPECT_EQ(step(j, 0)->state(), Step::REMOVED);
    EXPECT_EQ(step(j, 1)->state(), Step::REMOVED);

    // An unreadable order: -1.
    EXPECT_EQ(serve<RemoveMovedJobInboundTransaction>("east2", [](KwStream& s) {
                  int x = 5;
                  s.route(x);
              }),
              -1);
}

TEST_F(JobMove, ADuplicateOfAnotherClustersJobIsRemovedWithMailToItsSubmittingCluster)
{
    KvJob* j = job(4, {Step::IDLE, Step::IDLE}, true);
    step(j, 0)->stepVars()->notifyUser = "carol@north";
    EXPECT_EQ(removeDuplicate("h.4"), 1);
    ASSERT_EQ(d->mails.size(), 1u);
    EXPECT_EQ(d->mails[0].user, "carol@north");
    EXPECT_EQ(d->mails[0].host, "");
    EXPECT_EQ(d->mails[0].cluster, "north");
    EXPECT_NE(d->mails[0].body.find("This job has been submitted to cluster east, but there is already a job with the "
                                    "same name on that cluster."),
              std::string::npos);
    EXPECT_NE(d->mails[0].body.find("The job will be cancelled on cluster east."), std::string::npos);
    d->settle();
    EXPECT_EQ(step(j, 0)->state(), Step::REMOVED);
    EXPECT_EQ(step(j, 1)->state(), Step::REMOVED);

    // A job of this cluster (no multicluster record) is kept.
    KvJob* local = job(5, {Step::IDLE});
    EXPECT_EQ(removeDuplicate("h.5"), 1);
    EXPECT_EQ(logged("Job h.5 has no multicluster record; it is not removed."), 1);
    EXPECT_EQ(step(local, 0)->state(), Step::IDLE);
    EXPECT_EQ(d->mails.size(), 1u);

    // An unknown job: answered, logged.
    EXPECT_EQ(removeDuplicate("h.77"), 1);
    EXPECT_EQ(logged("Job h.77 not found."), 1);
}

}  // namespace
