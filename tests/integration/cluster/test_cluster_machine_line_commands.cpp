// What the commands show of the parallel machine line on the one-machine
// cluster (the simulated control system over 2x2x2 base partitions of 512
// c-nodes): while a step of shape 1x2x1 runs, kwq -b lists its partition
// and size, kwq -l what it was given, kwstatus -b the machine with the step
// in queue and running, -b -l its partition on two cells of the map, -P
// the partition and -B one of its base partitions. Every wait is bounded.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "qx_description_builder.h"
#include "wait_for.h"

namespace {

class MachineLineCommandsCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        QxDescriptionBuilder(2, 2, 2).write(files.state);
    }
    QxBridgeFiles files;
};

TEST_F(MachineLineCommandsCase, TheRunningStepAndItsPartitionInKwqAndKwstatus)
{
    ClusterRun::Lines lines;
    std::istringstream in(files.configLines());
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.config.push_back(l);
    lines.config.push_back("SCHEDULER_TYPE = BACKFILL");
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "2"}, {}, lines));
    TestUser& u = user("vxqc1a");
    CaseJob j;
    j.name = "shown";
    j.dir = c->jobDir(u);
    j.job = submit(u, jobFile(u, j.name,
                              "echo $$ > shown.pid\nn=0; while [ ! -e shown.go ] && [ $n -lt 1200 ]; do sleep 0.1; "
                              "n=$((n+1)); done",
                              "# @ job_type = hexaspanone\n# @ qx_shape = 1x2x1\n# @ qx_connection = mesh\n"
                              "# @ qx_rotate = false\n"));
    j.step = j.job + ".0";
    ASSERT_TRUE(wait_for([&] { return taskOf(j) > 0; }, kJobMs, 100)) << queue();
    std::vector<qxsim::Partition> db;
    {
        qxsim::DirectoryLock held(files.state);
        ASSERT_EQ(qxsim::read_partitions(files.state, db), "");
    }
    ASSERT_EQ(db.size(), 1u);
    const qxsim::Partition p = db[0];
    ASSERT_EQ(p.bps.size(), 2u);

    std::string b = c->run("root", {"kwq", "-b"}, "/").output;
    EXPECT_NE(b.find(" " + p.id + " "), std::string::npos) << b;
    EXPECT_NE(b.find(" 1024"), std::string::npos) << b;
    std::string l = c->run("root", {"kwq", "-l", j.step}, "/").output;
    EXPECT_NE(l.find("     Size Allocated: 1024\n"), std::string::npos) << l;
    EXPECT_NE(l.find("    Shape Allocated: 1x2x1\n"), std::string::npos) << l;
    EXPECT_NE(l.find("   Wiring Allocated: MESH\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Partition Allocated: " + p.id + "\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Base Partition List: " + p.bps[0] + "," + p.bps[1] + "\n"), std::string::npos) << l;

    std::string s = c->run("root", {"kwstatus", "-b"}).output;
    EXPECT_NE(s.find("2x2x2           16x16x16     1   1\n"), std::string::npos) << s;
    std::string map = c->run("root", {"kwstatus", "-b", "-l"}).output;
    size_t cells = 0;
    for (size_t at = map.find(p.id + "|"); at != std::string::npos; at = map.find(p.id + "|", at + 1)) cells++;
    EXPECT_EQ(cells, 2u) << map;
    std::string part = c->run("root", {"kwstatus", "-P", p.id}).output;
    EXPECT_EQ(part.rfind("Partition Id: " + p.id + "\n", 0), 0u) << part;
    EXPECT_NE(part.find("  Owner: "), std::string::npos) << part;
    EXPECT_NE(part.find("  Users: " + u.name() + " \n"), std::string::npos) << part;
    EXPECT_NE(part.find("  Base Partition List: " + p.bps[0] + " " + p.bps[1] + " \n"), std::string::npos) << part;
    std::string bp = c->run("root", {"kwstatus", "-B", p.bps[0]}).output;
    EXPECT_NE(bp.find("  PartitionState=READY Partition=" + p.id + "\n"), std::string::npos) << bp;

    let_go(j);
    EXPECT_FALSE(finalRecord(j).empty());
}

}  // namespace
