// The new-job intake on a local cluster of a scale-across set: a job that
// came by distribution sends both its maps to its job queue daemon; a
// scale-across job not (yet) distributed here, and an ordinary one, send
// nothing, and nothing is sent on a cluster that is not local. A copy
// names the main cluster's job queue daemon: it is taken from this
// cluster's inbound host for the main cluster only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_cluster.h"
#include "scale_across_records.h"
#include "scaleacross/send_job_map_outbound_transaction.h"
#include "trans/negotiator_cmd.h"

namespace {

using namespace sa_records;

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

std::vector<SendJobMapOutboundTransaction*>& sent = sentJobMaps();

cmJob* job_with(const char* id, unsigned int flags, const char* schedd = "jn.host")
{
    cmJob* j = new cmJob(id);
    j->get_ref("test");
    j->scheddHost(string(schedd));
    Credential* c = new Credential();
    c->uname = "lc";
    j->credential(*c);
    cmStep* s = new cmStep((std::string(id) + ".0").c_str());
    StepVars* v = new StepVars();
    v->jobClass = "c1";
    v->flags = flags;
    s->stepVars(v);
    Node* n = new Node();
    Task* t = new Task();
    t->numTasks = 1;
    n->addTask(t);
    s->addNode(n);
    j->addStep(s);
    return j;
}

// This cluster, named HERE, as a local or the main cluster of a set for
// the life of the object.
struct Role {
    explicit Role(bool local)
    {
        here.scale_across_enabled = 1;
        here.multiclusterIndicator = 1;
        self = new KwMCluster();
        self->name = "HERE";
        self->get_ref("test");
        self->setFlagBits(~0, local ? KwMCluster::SCALE_ACROSS_LOCAL : KwMCluster::SCALE_ACROSS_MAIN);
        here.setLocalMCluster(self);
        KwConfig::this_cluster = &here;
    }
    ~Role()
    {
        here.setLocalMCluster(nullptr);
        self->rel_ref("test");
        cm::waitForClusterMarkings();
        KwConfig::this_cluster = saved;
    }
    KwCluster* saved = KwConfig::this_cluster;
    KwCluster here;
    KwMCluster* self = nullptr;
};

// One JobNew batch of the three jobs; the job ids whose maps were sent.
std::vector<std::string> intake(bool local)
{
    Role role(local);
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("jn.host"));
    m->stateFlags |= cmMachine::SCHEDD_UP;
    cmMachine::orderSink = &noteJobMap;
    sent.clear();
    datum in{nullptr, 0};
    {
        KwStream out(&in, XDR_ENCODE);
        const unsigned int copy = StepVars::SCALE_ACROSS | StepVars::SCALE_ACROSS_COPY;
        for (cmJob* j : {job_with("jn.host.1", copy), job_with("jn.host.2", StepVars::SCALE_ACROSS),
                         job_with("jn.host.3", 0)}) {
            Element* const e = j;
            EXPECT_TRUE(out.route(e));
            j->rel_ref("test");
        }
        Element* end = Element::allocate_int(9);
        out.route(end);
        end->deallocate();
        out.endofrecord(TRUE);
    }
    {
        KwStream stream(&in, XDR_DECODE);
        JobNewCommand* t = new JobNewCommand(stream, m);
        t->get_ref("test");
        t->do_command();
        t->rel_ref("test");
    }
    std::vector<std::string> ids;
    for (SendJobMapOutboundTransaction* s : sent) {
        EXPECT_NE(s->_job_map, nullptr);
        EXPECT_NE(s->_cred_map, nullptr);
        EXPECT_EQ(s->_cluster_name, string("HERE"));
        ids.push_back(s->_job_id.chars());
        s->rel_ref("test");
    }
    sent.clear();
    free(in.dptr);
    cmMachine::orderSink = nullptr;
    m->rel_ref("test");
    return ids;
}

TEST(JobNewCommandScaleAcross, ADistributedJobSendsBothMapsOnALocalClusterOnly)
{
    daemon_object();
    EXPECT_EQ(intake(true), (std::vector<std::string>{"jn.host.1"}));
    EXPECT_EQ(intake(false), (std::vector<std::string>{}));
}

// Which of a batch's jobs the intake keeps, sent from host, on a cluster
// of the role given whose stanza names "jn.host(MAIN)" and "in.host" as
// its inbound hosts; MAIN is the set's main cluster.
std::vector<std::string> kept(bool local, const char* host)
{
    Role role(local);
    role.self->inbound_hosts.insert(string("jn.host(MAIN)"));
    role.self->inbound_hosts.insert(string("in.host(OTHER)"));
    KwMCluster* main = new KwMCluster();
    main->name = "MAIN";
    main->setFlagBits(~0, KwMCluster::SCALE_ACROSS_MAIN);
    EXPECT_EQ(KwMCluster::add(main), 1);
    const unsigned int copy = StepVars::SCALE_ACROSS | StepVars::SCALE_ACROSS_COPY;
    Vector<cmJob*> jobs;
    jobs.insert(job_with("main.host.1", copy, "main.host"));
    jobs.insert(job_with("main.host.2", StepVars::SCALE_ACROSS, "main.host"));
    jobs.insert(job_with("main.host.3", 0, "main.host"));
    jobs.insert(job_with("jn.host.4", 0, "jn.host"));
    drop_foreign_jobs(jobs, host);
    std::vector<std::string> ids;
    for (int i = 0; i < jobs.size(); i++) {
        ids.push_back(jobs[i]->id().chars());
        jobs[i]->rel_ref("test");
    }
    KwMCluster::remove("MAIN");
    return ids;
}

TEST(JobNewCommandScaleAcross, ACopyNamingTheMainClustersDaemonIsTakenFromTheInboundHostForTheMainCluster)
{
    daemon_object();
    EXPECT_EQ(kept(true, "jn.host"), (std::vector<std::string>{"main.host.1", "jn.host.4"}));
    // An inbound host for another cluster, or no inbound host at all.
    EXPECT_EQ(kept(true, "in.host"), (std::vector<std::string>{}));
    EXPECT_EQ(kept(true, "main.host"), (std::vector<std::string>{"main.host.1", "main.host.2", "main.host.3"}));
    // The main cluster takes no copy.
    EXPECT_EQ(kept(false, "jn.host"), (std::vector<std::string>{"jn.host.4"}));
}

}  // namespace
