// The parallel machine line on the one-machine cluster: the simulated
// control system behind the bridge over 2x2x2 base partitions of 512
// c-nodes (16 node cards of two I/O nodes each). A step asking for a shape
// runs on a partition the negotiator defined, booted and gave its owner,
// and its script sees the partition in VORAX_QX_*; without reuse the
// partition is freed at its end. A boot the control system refuses sends
// the step back to wait with the reason, leaving no definition, and it
// runs once the refusal is lifted. kwmodify changes the shape of a waiting
// step, which then runs in it. With reuse, the next step of the shape runs
// on the partition left booted, without a boot; a negotiator restarted
// while a step runs links it to its partition again, and a waiting step
// still has the requirements kwmodify gave it. Steps by size and by
// name, and two of the whole machine. Every wait is bounded.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "qx_description_builder.h"
#include "wait_for.h"

namespace {

using qxsim::Forced;
using qxsim::Partition;

class MachineLineCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        std::string m = missingOf({"kwmodify"});
        if (!m.empty()) GTEST_SKIP() << "not built yet in " VORAX_BIN_DIR ": " << m;
        QxDescriptionBuilder(2, 2, 2).write(files.state);
    }
    ClusterRun::Lines lineLines(bool reuse = false) const
    {
        ClusterRun::Lines lines;
        std::istringstream in(files.configLines());
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.config.push_back(l);
        lines.config.push_back("SCHEDULER_TYPE = BACKFILL");
        lines.config.push_back(std::string("MACHINE_LINE_PARTITION_REUSE = ") + (reuse ? "true" : "false"));
        // The placement's own lines (reuse among them) in the negotiator's log.
        lines.config.push_back("CM_DEBUG = D_FULLDEBUG D_NEGOTIATE");
        return lines;
    }
    // A job of the line whose script writes its machine-line variables and
    // waits for its go file.
    CaseJob lineJob(TestUser& u, const std::string& name, const std::string& keywords)
    {
        CaseJob j;
        j.name = name;
        j.dir = c->jobDir(u);
        std::string script = "env | grep -E '^VORAX_(QX_|STEP_TYPE)' | sort > " + name + ".env\necho $$ > " + name +
                             ".pid\nn=0; while [ ! -e " + name + ".go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done";
        j.job = submit(u, jobFile(u, name, script, "# @ job_type = hexaspanone\n" + keywords));
        j.step = j.job + ".0";
        return j;
    }
    std::vector<Partition> database() const
    {
        std::vector<Partition> ps;
        qxsim::DirectoryLock held(files.state);
        EXPECT_EQ(qxsim::read_partitions(files.state, ps), "");
        return ps;
    }
    // Changes the database in one hold of its lock (the bridge in the
    // negotiator may be writing it).
    void editDatabase(const std::function<void(std::vector<Partition>&)>& edit) const
    {
        qxsim::DirectoryLock held(files.state);
        std::vector<Partition> ps;
        ASSERT_EQ(qxsim::read_partitions(files.state, ps), "");
        edit(ps);
        ASSERT_EQ(qxsim::write_partitions(files.state, ps), "");
    }
    // The variable's value in the job's environment file, "<unset>" when
    // it is not there.
    static std::string var(const CaseJob& j, const std::string& name)
    {
        std::istringstream in(read_file(j.dir + "/" + j.name + ".env"));
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, name.size() + 1, name + "=") == 0) return l.substr(name.size() + 1);
        return "<unset>";
    }
    std::string why(const CaseJob& j) { return c->run("root", {"kwq", "-s", j.step}, "/").output; }
    std::string negotiatorLog() const { return read_file(c->dir() + "/log/NegotiatorLog"); }
    QxBridgeFiles files;
};

TEST_F(MachineLineCase, AShapedStepRunsOnItsBootedPartitionWhichIsFreedAtItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "2"}, {}, lineLines()));
    TestUser& u = user("vxqx1a");

    // Asked by shape: a partition of two base partitions, named by the
    // scheduler, booted with the owner as its user.
    CaseJob shaped = lineJob(u, "shaped", "# @ qx_shape = 1x2x1\n# @ qx_connection = mesh\n# @ qx_rotate = false\n");
    ASSERT_TRUE(wait_for([&] { return taskOf(shaped) > 0; }, kJobMs, 100))
        << queue() << why(shaped) << negotiatorLog();
    std::vector<Partition> db = database();
    ASSERT_EQ(db.size(), 1u);
    const Partition p = db[0];
    EXPECT_EQ(p.id.size(), 16u);
    EXPECT_EQ(p.id.substr(0, 2), "KW");
    EXPECT_EQ(p.description, "Vorlane Partition");
    EXPECT_EQ(p.bps.size(), 2u);
    EXPECT_EQ(p.state, qxsim::P_READY);
    EXPECT_EQ(p.users, std::vector<std::string>{u.name()});
    EXPECT_EQ(var(shaped, "VORAX_QX_PARTITION"), p.id);
    // Named when it was placed, before it was defined.
    EXPECT_GT(occurrences(negotiatorLog(), "KW: QX: Step " + shaped.step + ": assigned partition " + p.id), 0)
        << negotiatorLog();
    EXPECT_EQ(var(shaped, "VORAX_QX_SHAPE"), "1x2x1");
    ASSERT_EQ(p.bps.size(), 2u);
    EXPECT_EQ(var(shaped, "VORAX_QX_BPS"), p.bps[0] + "," + p.bps[1]);
    EXPECT_EQ(var(shaped, "VORAX_QX_CONNECTION"), "MESH");
    EXPECT_EQ(var(shaped, "VORAX_QX_PARTITION_TYPE"), "HPC");
    EXPECT_EQ(var(shaped, "VORAX_STEP_TYPE"), "SERIAL");
    // Without reuse the partition is freed once the step has ended.
    let_go(shaped);
    EXPECT_FALSE(finalRecord(shaped).empty());
    EXPECT_TRUE(wait_for(
        [&] {
            std::vector<Partition> now = database();
            return now.size() == 1 && now[0].state == qxsim::P_FREE;
        },
        kShowMs, 200))
        << negotiatorLog();

    // A boot the control system refuses: the step waits again with the
    // reason and no definition is left; once lifted, it runs.
    QxDescriptionBuilder::writeForced(files.state, {Forced{"pm_create_partition", 1000, -1}});
    CaseJob refused = lineJob(u, "refused", "# @ qx_shape = 2x1x1\n# @ qx_rotate = false\n");
    std::string text;
    EXPECT_TRUE(wait_for(
        [&] {
            text = why(refused);
            return contains(text, "Error booting partition or adding userKW") &&
                   contains(text, ". Step returned to idle.");
        },
        kJobMs, 200))
        << text << negotiatorLog();
    EXPECT_EQ(stateOf(refused), "I") << queue();
    for (const Partition& q : database()) EXPECT_EQ(q.id, p.id) << "a refused definition is left";
    QxDescriptionBuilder::writeForced(files.state, {});
    ASSERT_TRUE(wait_for([&] { return taskOf(refused) > 0; }, kJobMs, 100)) << queue() << why(refused);
    EXPECT_EQ(var(refused, "VORAX_QX_SHAPE"), "2x1x1");
    let_go(refused);
    EXPECT_FALSE(finalRecord(refused).empty());

    // A shape the machine cannot give waits; changed, it runs in the new
    // shape.
    CaseJob reshaped = lineJob(u, "reshaped", "# @ qx_shape = 3x1x1\n# @ qx_rotate = false\n");
    EXPECT_TRUE(awaitState(reshaped, "I")) << queue();
    CommandResult r = c->run(u.name(), {"kwmodify", "-k", "qx_shape=2x1x1", reshaped.step}, c->jobDir(u));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "kwmodify: request has been sent to Vorlane.")) << r.output;
    EXPECT_FALSE(contains(r.output, "refused")) << r.output;
    ASSERT_TRUE(wait_for([&] { return taskOf(reshaped) > 0; }, kJobMs, 100)) << queue() << why(reshaped);
    EXPECT_EQ(var(reshaped, "VORAX_QX_SHAPE"), "2x1x1");
    let_go(reshaped);
    EXPECT_FALSE(finalRecord(reshaped).empty());
}

TEST_F(MachineLineCase, WithReuseTheNextStepOfTheShapeRunsOnTheBootedPartition)
{
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "2"}, {}, lineLines(true)));
    TestUser& u = user("vxqx2a");
    const std::string shape = "# @ qx_shape = 1x2x1\n# @ qx_rotate = false\n";
    CaseJob first = lineJob(u, "first", shape);
    ASSERT_TRUE(wait_for([&] { return taskOf(first) > 0; }, kJobMs, 100)) << queue() << why(first);
    const std::string id = var(first, "VORAX_QX_PARTITION");
    // A negotiator killed while the step runs: its successor links the step
    // to its partition again and leaves the partition alone.
    // A change of a waiting step's requirements outlives the negotiator: the
    // job queue daemon keeps it in the step it sends the successor.
    const std::string linked = "QX: step " + first.step + " assigned to partition " + id;
    CaseJob waiting = lineJob(u, "waiting", "# @ qx_shape = 3x1x1\n# @ qx_rotate = false\n");
    EXPECT_TRUE(awaitState(waiting, "I")) << queue();
    CommandResult r = c->run(u.name(), {"kwmodify", "-k", "qx_requirements=(Memory >= 64)", waiting.step}, c->jobDir(u));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string changed = "    QX Requirements: (Memory >= 64)\n";
    std::string listed;
    EXPECT_TRUE(wait_for([&] { return contains(listed = c->run("root", {"kwq", "-l", waiting.step}, "/").output, changed); },
                         kShowMs, 200))
        << listed;
    ASSERT_TRUE(killAndAwaitRestart("Vorax_negotiator")) << "the master did not restart the negotiator";
    EXPECT_TRUE(wait_for([&] { return occurrences(negotiatorLog(), linked) > 0; }, kShowMs, 200)) << negotiatorLog();
    EXPECT_TRUE(wait_for([&] { return contains(listed = c->run("root", {"kwq", "-l", waiting.step}, "/").output, changed); },
                         kShowMs, 200))
        << listed;
    r = c->run(u.name(), {"kwcancel", waiting.step}, c->jobDir(u));
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<Partition> held = database();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].state, qxsim::P_READY);
    EXPECT_EQ(held[0].users, std::vector<std::string>{u.name()});
    let_go(first);
    EXPECT_FALSE(finalRecord(first).empty());
    // Kept booted for the next step that fits.
    std::vector<Partition> db = database();
    ASSERT_EQ(db.size(), 1u);
    EXPECT_EQ(db[0].id, id);
    EXPECT_EQ(db[0].state, qxsim::P_READY);

    CaseJob second = lineJob(u, "second", shape);
    ASSERT_TRUE(wait_for([&] { return taskOf(second) > 0; }, kJobMs, 100)) << queue() << why(second);
    EXPECT_EQ(var(second, "VORAX_QX_PARTITION"), id);
    const std::string log = negotiatorLog();
    EXPECT_EQ(occurrences(log, "qx_bridge: pm_create_partition"), 1) << "booted once";
    EXPECT_GT(occurrences(log, "can use reusable partition"), 0);
    let_go(second);
    EXPECT_FALSE(finalRecord(second).empty());
}

// Sizes, names and the whole machine on one cluster: a small size takes a
// quarter's four node cards, a larger one two base partitions; a partition
// of the administrator's is used by name, one that does not list the user,
// that runs a job of the control system's own or that it does not know
// keeps the step waiting with the reason; of two steps of the whole machine the second waits for the first;
// a base partition the drain file names is kept out of every partition.
TEST_F(MachineLineCase, SizesNamesAndTheWholeMachine)
{
    // The drain file the negotiator reads at every cycle, naming nothing
    // until the end.
    const std::string drain = files.dir + "/drain";
    ASSERT_TRUE(write_whole(drain, "", 0644));
    ClusterRun::Lines lines = lineLines();
    lines.env.push_back("KW_BP_DRAIN_FILE=" + drain);
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "2"}, {}, lines));
    TestUser& u = user("vxqx3a");
    auto partitionOf = [&](const CaseJob& j) {
        const std::string id = var(j, "VORAX_QX_PARTITION");
        for (const Partition& p : database())
            if (p.id == id) return p;
        ADD_FAILURE() << j.name << "'s partition " << id << " is not in the database";
        return Partition();
    };
    auto runs = [&](const CaseJob& j) { return wait_for([&] { return taskOf(j) > 0; }, kJobMs, 100); };
    auto end = [&](const CaseJob& j) {
        let_go(j);
        EXPECT_FALSE(finalRecord(j).empty()) << j.name;
    };

    CaseJob small = lineJob(u, "small", "# @ qx_size = 100\n");
    ASSERT_TRUE(runs(small)) << queue() << why(small);
    Partition p = partitionOf(small);
    EXPECT_EQ(p.small, 1);
    EXPECT_EQ(p.bps.size(), 1u);
    EXPECT_EQ(p.nodeCards.size(), 4u) << "128 c-nodes: a quarter's four node cards";
    EXPECT_EQ(var(small, "VORAX_QX_SIZE"), "100");
    end(small);
    CaseJob large = lineJob(u, "large", "# @ qx_size = 600\n");
    ASSERT_TRUE(runs(large)) << queue() << why(large);
    EXPECT_EQ(partitionOf(large).bps.size(), 2u);
    end(large);

    // The administrator's partitions: a free one, and a booted one whose
    // users are others.
    Partition mine = QxDescriptionBuilder::partition("adm1", qxsim::P_FREE, {"R011"});
    mine.owner = "root";
    Partition theirs = QxDescriptionBuilder::partition("adm2", qxsim::P_READY, {"R111"});
    theirs.owner = "root";
    theirs.users = {"nobody"};
    Partition external = QxDescriptionBuilder::partition("adm3", qxsim::P_READY, {"R001"});
    external.owner = u.name();
    editDatabase([&](std::vector<Partition>& db) {
        db.push_back(mine);
        db.push_back(theirs);
        db.push_back(external);
    });
    QxDescriptionBuilder::writeJobs(files.state, {qxsim::Job{"ext.1", "adm3", 2, 7}});
    CaseJob named = lineJob(u, "named", "# @ qx_partition = adm1\n");
    ASSERT_TRUE(runs(named)) << queue() << why(named);
    EXPECT_EQ(var(named, "VORAX_QX_PARTITION"), "adm1");
    end(named);
    struct Waits {
        const char* name;
        const char* partition;
        std::string reason;
    } waits[] = {
        {"refusedUser", "adm2", "User \"" + u.name() + "\" is not allowed to use requested partition \"adm2\"."},
        {"unknown", "nosuch", "Requested partition nosuch not in Tessaly"},
        {"external", "adm3", "Requested partition adm3 is busy running an external job ext.1."},
    };
    for (const Waits& w : waits) {
        CaseJob j = lineJob(u, w.name, std::string("# @ qx_partition = ") + w.partition + "\n");
        std::string text;
        EXPECT_TRUE(wait_for([&] { return contains(text = why(j), w.reason); }, kShowMs, 200)) << w.reason << "\n" << text;
        EXPECT_EQ(stateOf(j), "I") << queue();
        CommandResult r = c->run(u.name(), {"kwcancel", j.step}, c->jobDir(u));
        EXPECT_EQ(r.status, 0) << r.output;
    }

    // The whole machine twice (the administrator's booted partitions freed
    // first): the second waits until the first has ended.
    QxDescriptionBuilder::writeJobs(files.state, {});
    editDatabase([](std::vector<Partition>& db) {
        for (Partition& q : db)
            if (q.id == "adm2" || q.id == "adm3") q.state = qxsim::P_FREE;
    });
    const std::string whole = "# @ qx_shape = 2x2x2\n";
    CaseJob one = lineJob(u, "one", whole);
    ASSERT_TRUE(runs(one)) << queue() << why(one);
    EXPECT_EQ(partitionOf(one).bps.size(), 8u);
    CaseJob two = lineJob(u, "two", whole);
    std::string text;
    EXPECT_TRUE(wait_for([&] { return contains(text = why(two), "is busy."); }, kShowMs, 200)) << text;
    EXPECT_EQ(stateOf(two), "I") << queue();
    end(one);
    ASSERT_TRUE(runs(two)) << queue() << why(two);
    end(two);

    // A base partition the drain file names is in no partition: the whole
    // machine waits while one base partition runs beside it; once the
    // file names nothing, the whole machine runs.
    ASSERT_TRUE(write_whole(drain, "R000\n", 0644));
    CaseJob drained = lineJob(u, "drained", whole);
    EXPECT_TRUE(wait_for([&] { return contains(text = why(drained), "BP \"R000\" is on drain list."); }, kShowMs, 200))
        << text << negotiatorLog();
    EXPECT_EQ(stateOf(drained), "I") << queue();
    CaseJob beside = lineJob(u, "beside", "# @ qx_shape = 1x1x1\n");
    ASSERT_TRUE(runs(beside)) << queue() << why(beside);
    Partition b = partitionOf(beside);
    ASSERT_EQ(b.bps.size(), 1u);
    EXPECT_NE(b.bps[0], "R000");
    end(beside);
    ASSERT_TRUE(write_whole(drain, "", 0644));
    ASSERT_TRUE(runs(drained)) << queue() << why(drained);
    EXPECT_EQ(partitionOf(drained).bps.size(), 8u);
    end(drained);
}

}  // namespace
