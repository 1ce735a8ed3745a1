// The central manager's modification orders (JobModify) as the job queue
// daemon carries them out on its own steps: the wall clock switches a
// request's flag bits set, the priority and preemptable changes, the
// kinds that change nothing here, and a step the daemon does not hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "foundation/objects/kw_config.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "spooled_daemon_fixture.h"

namespace {

class ModifyOrders : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    ModifyOrders() : SpooledDaemonTest("vorax-modify") {}
    void TearDown() override
    {
        for (KvJob* j : jobs) j->rel_ref("test");
        SpooledDaemonTest::TearDown();
    }
    // Job h.<n> with one step: wall clock limits 600/480 (current and
    // original) or none, queued system priority 10, not preemptable.
    KvStep* makeStep(int n, bool limits)
    {
        Step* st = nullptr;
        KvJob* job = schedd_test::restartable_job(n, Job::BATCH, st);
        StepVars* v = st->stepVars();
        if (limits) {
            for (KwLimit* l : {&v->wallClockLimit.make(), &v->initialWallClockLimit.make()}) {
                l->hard = 600;
                l->soft = 480;
            }
        }
        st->q_sysprio = 10;
        st->prev_q_sysprio = 0;
        st->preemptable = 0;
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
        return static_cast<KvStep*>(st);
    }
    // Runs one order for the steps with the (kind word, value) changes.
    void order(const std::vector<std::string>& steps, const std::vector<std::pair<int, const char*>>& changes)
    {
        KwModifyParms* p = new KwModifyParms();
        p->get_ref("test");
        for (const auto& c : changes) {
            p->kinds.insert(c.first);
            p->values.insert(string(c.second));
        }
        for (const std::string& s : steps) p->stepList.insert(string(s.c_str()));
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            Element* const e = p;
            EXPECT_TRUE(enc.route(e));
            EXPECT_TRUE(enc.endofrecord(TRUE));
        }
        {
            KwStream dec(&in, XDR_DECODE);
            d->jobModifyCommand(dec);
        }
        free(in.dptr);
        p->rel_ref("test");
    }
    // The fields the orders change, as one line.
    static std::string fields(KvStep* st)
    {
        StepVars* v = st->stepVars();
        const KwLimit& w = v->wallClockLimit.get();
        const KwLimit& o = v->initialWallClockLimit.get();
        return "w=" + std::to_string(w.hard) + "/" + std::to_string(w.soft) + " o=" + std::to_string(o.hard) + "/" +
               std::to_string(o.soft) + " prio=" + std::to_string(st->q_sysprio) + "/" +
               std::to_string(st->prev_q_sysprio) + "/" + ((st->flags() & Step::SYSPRIO_FIXED) ? "fixed" : "-") +
               " pre=" + std::to_string(st->preemptable) + " acct=" + v->account.chars();
    }
    std::vector<KvJob*> jobs;
};

TEST_F(ModifyOrders, EachKindOnTheDaemonsOwnSteps)
{
    const int WC = 3, HARD = 0x10000, SOFT = 0x100000, API = 0x1000;
    const std::string same = "w=600/480 o=600/480 prio=10/0/- pre=0 acct=";
    struct Row {
        const char* what;
        std::vector<std::pair<int, const char*>> changes;
        std::string after;   // of both steps
        bool limits = true;
    };
    const std::vector<Row> rows = {
        // One entry's bits hold for both steps of the request.
        {"hard and API bits", {{WC | HARD | API, "5"}}, "w=900/480 o=900/480 prio=10/0/- pre=0 acct="},
        {"no bits, first in the request", {{WC, "5"}}, same},
        {"a later entry keeps the switch", {{WC | SOFT, "1"}, {WC, "1"}}, "w=600/600 o=600/600 prio=10/0/- pre=0 acct="},
        // A limit not set is unlimited and stays so.
        {"no limit set", {{WC | HARD | SOFT, "5"}}, "w=-1/-1 o=-1/-1 prio=10/0/- pre=0 acct=", false},
        {"an extension of no minutes", {{WC | HARD, "0"}}, same},
        {"the same system priority", {{7, "10"}}, "w=600/480 o=600/480 prio=10/0/fixed pre=0 acct="},
        {"another system priority", {{7, "20"}}, "w=600/480 o=600/480 prio=20/10/fixed pre=0 acct="},
        {"preemptable 5", {{6, "5"}}, "w=600/480 o=600/480 prio=10/0/- pre=1 acct="},
        {"an account", {{5, "77"}}, "w=600/480 o=600/480 prio=10/0/- pre=0 acct=77"},
        {"kinds that change nothing here", {{17, "x"}, {0, "1"}, {20, "1"}}, same},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KvStep* a = makeStep(++n, r.limits);
        KvStep* b = makeStep(++n, r.limits);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        order({a->id().chars(), "h.999.0", b->id().chars()}, r.changes);
        EXPECT_EQ(fields(a), r.after);
        EXPECT_EQ(fields(b), r.after);
        // An unknown step is passed over; every step held is rewritten.
        EXPECT_EQ(log.count("MODIFY: Cannot find step h.999.0. No modification will be done."), 1);
        EXPECT_EQ(log.count("MODIFY: JobQueue update was successful for Step "), 2);
        // The bits are taken out of the request's words by the first step:
        // the later ones go by the switches alone.
        int hard = 0;
        for (const auto& c : r.changes) hard += (c.first & HARD) != 0;
        EXPECT_EQ(log.count("MODIFY: extend hard wall clock limit."), hard);
        const bool forwarded = r.changes[0].first & API;
        EXPECT_EQ(log.count("No primary machine is found for step "), forwarded ? 2 : 0);
        if (r.changes[0].first == 6) {
            EXPECT_EQ(log.count("MODIFY: Updated PREEMPTABLE to 5 for step "), 2);
        }
    }
}

// A class change takes the class stanza's priority, that of "default" for
// a class without a stanza of its own; a data-staging step keeps its class.
TEST_F(ModifyOrders, AClassChangeTakesItsStanzasPriority)
{
    ASSERT_TRUE(loadAdmin("default: type = class\n    priority = 5\nsmall: type = class\n    priority = 30\n"));
    struct {
        const char* to;
        int staging;
        std::string jobClass;
        int priority;
    } cases[] = {{"small", 0, "small", 30}, {"nosuch", 0, "nosuch", 5}, {"small", 1, "big", 0}};
    int n = 50;
    for (auto& c : cases) {
        SCOPED_TRACE(c.to);
        KvStep* st = makeStep(++n, true);
        st->stepVars()->jobClass = "big";
        st->classSysprio = 0;
        if (c.staging) st->stepVars()->flags |= StepVars::DSTG_INBOUND;
        order({st->id().chars()}, {{4, c.to}});
        EXPECT_EQ(std::string(st->stepVars()->jobClass.chars()), c.jobClass);
        EXPECT_EQ(st->classSysprio, c.priority);
    }
}

// The cluster option and its scale-across flag follow the value in any
// case of letters. A job made a scale-across job on the main cluster gets
// the cluster record its distribution needs: submitted by its owner,
// submitted and sent by this cluster, held by this job queue daemon. A job
// that has a record keeps it, and elsewhere none is made.
TEST_F(ModifyOrders, AClusterOptionChangeOnTheMainClusterGivesTheJobItsClusterRecord)
{
    KwCluster here;
    here.multiclusterIndicator = 1;
    KwMCluster* self = new KwMCluster();
    self->name = "m";
    self->get_ref("test");
    KwMCluster::add(self);
    here.setLocalMCluster(self);
    KwCluster* saved = KwConfig::this_cluster;
    KwConfig::this_cluster = &here;
    struct Row {
        const char* what;
        const char* value;
        bool enabled, main, hasRecord;
        bool flag;
        const char* record;   // the job's record afterwards: "user submitting sending history host"
    } rows[] = {
        {"made scale-across on the main", "Scale_Across", true, true, false, true, "alice m m schedd-m schedd-m"},
        {"a record kept", "scale_across", true, true, true, true, "bob x y  "},
        {"on a local cluster", "scale_across", true, false, false, true, "(none)"},
        {"scale-across not configured", "scale_across", false, true, false, true, "(none)"},
        {"none", "none", true, true, false, false, "(none)"},
    };
    int n = 70;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        here.scale_across_enabled = r.enabled;
        self->setFlagBits(KwMCluster::SCALE_ACROSS_MAIN | KwMCluster::SCALE_ACROSS_LOCAL,
                          r.main ? KwMCluster::SCALE_ACROSS_MAIN : KwMCluster::SCALE_ACROSS_LOCAL);
        KvStep* st = makeStep(++n, false);
        Job* j = st->job();
        Credential* c = new Credential();
        c->uname = "alice";
        j->credential(*c);
        j->scheddHost("schedd-m");
        st->stepVars()->flags |= StepVars::SCALE_ACROSS;
        if (r.hasRecord) {
            ClusterInfo* ci = new ClusterInfo();
            ci->submitting_user = "bob";
            ci->submitting_cluster = "x";
            ci->sending_cluster = "y";
            j->clusterInfo(ci);
        }
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        order({st->id().chars()}, {{16, r.value}});
        EXPECT_EQ(std::string(st->stepVars()->cluster_option.chars()), r.value);
        EXPECT_EQ((st->stepVars()->flags & StepVars::SCALE_ACROSS) != 0, r.flag);
        std::string record = "(none)";
        if (ClusterInfo* ci = j->clusterInfo()) {
            record = std::string(ci->submitting_user.chars()) + " " + ci->submitting_cluster.chars() + " " +
                     ci->sending_cluster.chars() + " " + (ci->schedd_history.size() ? ci->schedd_history[0].chars() : "") +
                     " " + ci->schedd_host.chars();
        }
        EXPECT_EQ(record, r.record);
        EXPECT_EQ(log.count("MODIFY: Updated CLUSTER_OPTION to " + std::string(r.value) + " for step "), 1);
        EXPECT_EQ(log.count("since it is changed to be a scale_across job on the main cluster."),
                  std::string(r.what) == "made scale-across on the main" ? 1 : 0);
        EXPECT_EQ(log.count("MODIFY: JobQueue update was successful for Step "), 1);
    }
    KwConfig::this_cluster = saved;
    here.setLocalMCluster(nullptr);
    KwMCluster::remove("m");
    self->rel_ref("test");
}

}  // namespace
