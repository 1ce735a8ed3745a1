// A job queue daemon's answer to SendAllJobs (25), scripted on a socket
// pair, and what follows it: on the main cluster of a scale-across set a
// merged answer makes the negotiator ask that same daemon to fetch the
// jobs of the active clusters again (116); an answer cut short, a daemon
// that went down meanwhile, a set without an active cluster or a cluster
// that is not the main one ask nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "model/cm_machine.h"
#include "records/machine/kw_cluster.h"
#include "trans/outbound_step_trans_action.h"
#include "trans/refetch_jobs_outbound_tx.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The refetch requests queued, as "machine:name name ...".
std::vector<std::string>& refetches()
{
    static std::vector<std::string> v;
    return v;
}

int capture(cmMachine& m, OutboundTransAction* t)
{
    t->get_ref("test");
    if (RefetchJobsOutboundTx* r = dynamic_cast<RefetchJobsOutboundTx*>(t)) {
        std::string names;
        for (int i = 0; i < r->clusters.size(); i++)
            names += std::string(i ? " " : "") + r->clusters[i].chars();
        refetches().push_back(std::string(m.name.chars()) + ":" + names);
    }
    t->rel_ref("test");
    return 1;
}

// The set M (main), A, B and C; M lists them all. Flags per row.
struct Set {
    Set() : saved(KwConfig::this_cluster)
    {
        here.scale_across_enabled = 1;
        here.multiclusterIndicator = 1;
        for (const char* n : {"M", "A", "B", "C"}) {
            KwMCluster* c = new KwMCluster();
            c->name = n;
            c->get_ref("test");
            KwMCluster::add(c);
            all.push_back(c);
        }
        for (KwMCluster* c : all) {
            UiList<AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation>::cursor_t cur = nullptr;
            all[0]->memberClusters.add(*c, new KwMClusterUsage(), cur);
        }
        here.setLocalMCluster(all[0]);
        KwConfig::this_cluster = &here;
    }
    ~Set()
    {
        here.setLocalMCluster(nullptr);
        all[0]->memberClusters.clearList();
        for (KwMCluster* c : all) {
            KwMCluster::remove(c->name.chars());
            c->rel_ref("test");
        }
        KwConfig::this_cluster = saved;
    }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    KwCluster here;
    KwCluster* saved;
    std::vector<KwMCluster*> all;
};

// Runs one SendAllJobs to the daemon on m as its queue would, the daemon
// answering an empty job list (or nothing when cut is set).
void send_all_jobs(cmMachine* m, bool cut)
{
    SendAllJobsCommand* t = new SendAllJobsCommand(CMD_SendAllJobs);
    // A queue without a port holds what it is given: the transaction
    // knows its queue and destination, and the test carries it out.
    ASSERT_EQ(m->enqueueToSchedd(t), 1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (!cut) {
        KwStream reply(new FileDesc(dup(fds[1])), XDR_ENCODE);
        Element* end = Element::allocate_int(1);
        reply.route(end);
        end->deallocate();
        reply.endofrecord(TRUE);
    }
    shutdown(fds[1], SHUT_WR);
    cmMachine::orderSink = &capture;
    {
        KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
        t->stream = &s;
        t->status = 1;
        t->do_command();
        t->stream = nullptr;
    }
    cmMachine::orderSink = nullptr;
    close(fds[1]);
    m->scheddQueue->purgeAll();
}

TEST(SendAllJobsRefetch, OnlyAMergedAnswerOnTheMainAsksItsDaemonToRefetchTheActiveClusters)
{
    daemon_object();
    const int up = KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN;
    struct Row {
        const char* what;
        int main, a, b, c;   // flag words of M, A, B, C
        bool cut;            // the answer stops before its end
        bool daemonDown;     // the daemon was marked down meanwhile
        const char* refetch; // the 116 queued, or empty
    } rows[] = {
        {"A and B active, C without contact", KwMCluster::SCALE_ACROSS_MAIN, KwMCluster::SCALE_ACROSS_LOCAL | up,
         KwMCluster::SCALE_ACROSS_LOCAL | up, KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP, false, false,
         "refetch.schedd:A B"},
        {"only B active", KwMCluster::SCALE_ACROSS_MAIN, KwMCluster::SCALE_ACROSS_LOCAL,
         KwMCluster::SCALE_ACROSS_LOCAL | up, 0, false, false, "refetch.schedd:B"},
        {"no active cluster", KwMCluster::SCALE_ACROSS_MAIN, KwMCluster::SCALE_ACROSS_LOCAL,
         KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CM_CONTACT_KNOWN, up, false, false, ""},
        {"this cluster is a local one", KwMCluster::SCALE_ACROSS_LOCAL | up, KwMCluster::SCALE_ACROSS_MAIN | up,
         KwMCluster::SCALE_ACROSS_LOCAL | up, 0, false, false, ""},
        {"the answer is cut short", KwMCluster::SCALE_ACROSS_MAIN, KwMCluster::SCALE_ACROSS_LOCAL | up,
         KwMCluster::SCALE_ACROSS_LOCAL | up, 0, true, false, ""},
        {"the daemon went down meanwhile", KwMCluster::SCALE_ACROSS_MAIN, KwMCluster::SCALE_ACROSS_LOCAL | up,
         KwMCluster::SCALE_ACROSS_LOCAL | up, 0, false, true, ""},
    };
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("refetch.schedd"));
    ASSERT_NE(m, nullptr);
    m->scheddQueue = new MachineQueue(MachineQueue::STREAM_QUEUE, "refetch.schedd", "", 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Set set;
        const int flags[] = {r.main, r.a, r.b, r.c};
        for (size_t i = 0; i < set.all.size(); i++)
            set.all[i]->setFlagBits(~0, flags[i]);
        m->state = r.daemonDown ? 7 : 0;
        m->stateFlags = r.daemonDown ? 0 : (m->stateFlags | cmMachine::SCHEDD_UP | cmMachine::SEND_ALL_ACTIVE);
        refetches().clear();
        LogCapture log(D_ALWAYS);
        ASSERT_NO_FATAL_FAILURE(send_all_jobs(m, r.cut));
        const std::vector<std::string> expected =
            *r.refetch ? std::vector<std::string>{r.refetch} : std::vector<std::string>{};
        EXPECT_EQ(refetches(), expected);
        EXPECT_EQ(log.count("Not continuing SendAllJobs because schedd on refetch.schedd went down."),
                  r.daemonDown ? 1 : 0);
        // A merged answer ends the send-all; one cut short leaves it open
        // for the resend.
        if (!r.daemonDown) {
            EXPECT_EQ((m->stateFlags & cmMachine::SEND_ALL_ACTIVE) != 0, r.cut);
        }
    }
    m->rel_ref("test");
}

}  // namespace
