// The console of the cluster's administrator, prompt on: Preempt (suspend)
// shows the user's step preempted in the pane and in kwq, Unpreempt lets
// it run again; Drain Startd shows the machine draining, then drained
// once its step ended, Resume Startd lets it take work again; reConfig
// with no machine selected asks nothing and rereads the configuration
// (PUBLIC_SCHEDDS added meanwhile names this machine).
#include <gtest/gtest.h>

#include <fstream>

#include "console_cluster_case.h"

namespace {

class ConsoleAdminCase : public ConsoleClusterCase {};

constexpr size_t kState = 5;        // of a job line with the job name column
constexpr size_t kStartd = 4;       // of a machine line

TEST_F(ConsoleAdminCase, TheAdministratorsConsoleOnTheCluster)
{
    NEEDS_ROAD();
    ClusterRun::Lines lines;
    lines.config = {"PREEMPTION_SUPPORT = 2"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}, {}, lines));
    TestUser& u = user("vxca" + std::to_string(getpid() % 100000));
    const std::string host = c->host().substr(0, c->host().find('.'));
    CaseJob first = job(u, "first");
    ASSERT_TRUE(awaitState(first, "R")) << queue();

    ConsoleRun& con = console(*admin, {"-xrm", "*job_name_len: 40"});
    ASSERT_FALSE(con.exited()) << con.errors();
    ASSERT_TRUE(awaitJobCell(con, first.step, kState, "R")) << join(con.lines("jobs")) << con.log();
    EXPECT_EQ(con.find("menubar.Admin", "job_status").sensitive, 1);
    EXPECT_EQ(con.find("menubar.Admin", "machine_status").sensitive, 1);

    // Preempt by suspension: "E" in the pane and in kwq; Unpreempt: "R".
    auto select_job = [&](const CaseJob& j) {
        std::vector<std::string> l = con.lines("jobs");
        for (size_t i = 0; i < l.size(); i++)
            if (l[i].compare(0, j.step.size(), j.step) == 0) return con.hook("select jobs " + std::to_string(i + 1));
        return false;
    };
    ASSERT_TRUE(select_job(first)) << join(con.lines("jobs"));
    ASSERT_TRUE(con.menu("job_status", "Admin", {"Admin_Preempt", "Admin_Preempt_Suspend"}));
    ASSERT_FALSE(con.await("verify_popup.verify.OK").path.empty());
    con.shot("cluster-admin-preempt-question");
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    EXPECT_TRUE(awaitJobCell(con, first.step, kState, "E", kJobMs, true)) << join(con.lines("jobs")) << con.log();
    EXPECT_EQ(stateOf(first), "E") << queue();
    ASSERT_TRUE(select_job(first));
    ASSERT_TRUE(con.menu("job_status", "Admin", {"Admin_Unpreempt"}));
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    EXPECT_TRUE(awaitJobCell(con, first.step, kState, "R", kJobMs, true)) << join(con.lines("jobs")) << con.log();
    EXPECT_EQ(stateOf(first), "R") << queue();

    // Drain Startd: draining while the step runs, drained once it ended.
    std::vector<std::string> m = words(line_of(con, "machines", host));
    ASSERT_GT(m.size(), kStartd) << join(con.lines("machines"));
    ASSERT_TRUE(con.hook("select machines 1"));
    ASSERT_TRUE(con.menu("machine_status", "Admin", {"Admin_Drain", "Admin_Drain_Startd"}));
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    // The draining shows after the 5000 ms refresh that follows the command.
    EXPECT_TRUE(awaitMachineCell(con, host, kStartd, [](const std::string& v) { return v == "Drning"; }))
        << join(con.lines("machines")) << con.log();
    con.shot("cluster-admin-draining");
    let_go(first);
    EXPECT_TRUE(awaitMachineCell(con, host, kStartd, [](const std::string& v) { return v == "Drned"; }, kJobMs, true))
        << join(con.lines("machines"));
    // Resumed, it takes the next job.
    ASSERT_TRUE(con.hook("select machines 1"));
    ASSERT_TRUE(con.menu("machine_status", "Admin", {"Admin_Resume", "Admin_Resume_Startd"}));
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    EXPECT_TRUE(awaitMachineCell(con, host, kStartd,
                                 [](const std::string& v) { return v.compare(0, 2, "Dr") != 0; }, kShowMs, true))
        << join(con.lines("machines"));
    CaseJob second = job(u, "second");
    EXPECT_TRUE(awaitJobCell(con, second.step, kState, "R", kJobMs, true)) << join(con.lines("jobs")) << queue();

    // reConfig with nothing selected: no question, the configuration read
    // again.
    size_t logged = con.log().size();
    ASSERT_TRUE(con.menu("machine_status", "Actions", {"Actions_Find_Vorax_Clients"}));
    EXPECT_TRUE(con.awaitLog("Cannot find any machines running a Schedd host.", 10000, logged));
    std::ofstream(c->config(), std::ios::app) << "PUBLIC_SCHEDDS = " << c->host() << "\n";
    ASSERT_TRUE(con.hook("select machines"));
    ASSERT_TRUE(con.menu("machine_status", "Admin", {"Admin_reConfig"}));
    logged = con.log().size();
    ASSERT_TRUE(con.menu("machine_status", "Actions", {"Actions_Find_Vorax_Clients"}));
    EXPECT_TRUE(con.awaitLog("Vorlane Schedd hosts are defined on", 10000, logged)) << con.log().substr(logged);
    EXPECT_TRUE(con.awaitLog("\t" + c->host(), 10000, logged));
    EXPECT_TRUE(con.find("verify_popup.verify.OK").path.empty()) << "reConfig asked";

    let_go(second);
}

}  // namespace
