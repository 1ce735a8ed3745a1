// The console of a plain user on the one-machine cluster, prompt on: the
// user's running job and this machine in the panes, the headings scrolling
// with the list; cancel by clicks (the question, kwcancel's text, the line
// gone, kwq and the history); hold and release; a priority typed
// keystroke by keystroke; the administrator's menus insensitive and an
// administrator's action refused per step; the central manager probe; the
// refresh timer's minimum, a two-second refresh under D_GUI_DEBUG; logging
// and snapshots.
#include <gtest/gtest.h>

#include "console_cluster_case.h"

namespace {

class ConsoleUserCase : public ConsoleClusterCase {};

// The words of a job line with the job name column: the identifier, the
// name, the owner, the date (two words), then these.
constexpr size_t kState = 5, kPriority = 6;

TEST_F(ConsoleUserCase, AUsersConsoleOnTheCluster)
{
    NEEDS_ROAD();
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}));
    TestUser& u = user("vxcu" + std::to_string(getpid() % 100000));
    const std::string host = c->host().substr(0, c->host().find('.'));
    CaseJob first = job(u, "first");
    ASSERT_TRUE(awaitState(first, "R")) << queue();
    CaseJob second = job(u, "second");
    ASSERT_TRUE(awaitState(second, "I")) << queue();

    // Wide columns, so that the lines are wider than the pane.
    ConsoleRun& con = console(u, {"-debug", "-job_sort", "time", "-xrm", "*job_name_len: 40"});
    ASSERT_FALSE(con.exited()) << con.errors();

    // The running job: identifier, owner, date, R, class, this machine.
    ASSERT_TRUE(awaitJobCell(con, first.step, kState, "R")) << join(con.lines("jobs")) << con.log();
    std::vector<std::string> w = job_words(con, first.step);
    ASSERT_GE(w.size(), 9u) << join(w);
    EXPECT_EQ(w[0], first.step);
    EXPECT_EQ(w[1], "first") << "the job name column";
    EXPECT_EQ(w[2], u.name());
    EXPECT_NE(w[3].find('/'), std::string::npos) << "the submission date";
    EXPECT_EQ(w[7], "No_Class");
    EXPECT_EQ(w[8].substr(0, host.size()), host) << "running on this machine";
    // This machine: its job queue daemon available, one job running.
    std::vector<std::string> m = words(line_of(con, "machines", host));
    ASSERT_GE(m.size(), 6u) << join(con.lines("machines"));
    EXPECT_EQ(m[1], "Avail");
    EXPECT_EQ(m[5], "1") << join(m);
    // The headings scroll with the list.
    Place headings = con.find("scrheadings.ClipWindow.headings", "job_status");
    ASSERT_FALSE(headings.path.empty());
    Place sb = con.find("listSW.HorScrollBar", "job_status");
    ASSERT_FALSE(sb.path.empty());
    ASSERT_TRUE(con.pointTo(sb.x + sb.w - 5, sb.y + sb.h / 2));
    ASSERT_TRUE(con.xdotool("click --repeat 20 --delay 30 1"));
    EXPECT_TRUE(wait_for([&] { return con.find("headings", "job_status").x < headings.x; }, 10000, 100))
        << "the headings did not move with the list";
    con.shot("cluster-user-panes-scrolled");

    // A plain user: both administrator menus insensitive.
    EXPECT_EQ(con.find("menubar.Admin", "job_status").sensitive, 0);
    EXPECT_EQ(con.find("menubar.Admin", "machine_status").sensitive, 0);
    con.shot("cluster-user-admin-insensitive");

    // The priority: letters refused keystroke by keystroke, "+5" taken.
    std::vector<std::string> lines = con.lines("jobs");
    int at = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].compare(0, second.step.size(), second.step) == 0) at = static_cast<int>(i) + 1;
    ASSERT_GT(at, 0) << join(lines);
    ASSERT_TRUE(con.hook("select jobs " + std::to_string(at)));
    ASSERT_TRUE(con.menu("job_status", "Actions", {"Actions_Priority"}));
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    ASSERT_TRUE(con.type("prompt_popup.prompt.Text", "x+y5"));
    con.shot("cluster-user-priority-typed");
    ASSERT_TRUE(con.click("prompt_popup.prompt.OK"));
    EXPECT_TRUE(awaitJobCell(con, second.step, kPriority, "55")) << join(con.lines("jobs")) << con.log();
    EXPECT_EQ(cellAfterTime(second.step, 2), "55") << queue();

    // Hold shows H; released it is idle again.
    ASSERT_TRUE(con.menu("job_status", "Actions", {"Actions_Hold"}));
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    EXPECT_TRUE(awaitJobCell(con, second.step, kState, "H")) << join(con.lines("jobs")) << con.log();
    ASSERT_TRUE(con.menu("job_status", "Actions", {"Actions_Release"}));
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    EXPECT_TRUE(awaitJobCell(con, second.step, kState, "I")) << join(con.lines("jobs"));

    // An administrator's action through the hook: refused for each step,
    // then nothing is sent.
    size_t logged = con.log().size();
    ASSERT_TRUE(con.hook("activate xvorax*job_status*Admin_Set_SysHold"));
    ASSERT_FALSE(con.await("verify_popup.verify.OK").path.empty());
    ASSERT_TRUE(con.hook("activate xvorax.verify_popup.verify.OK"));
    EXPECT_TRUE(con.awaitLog("2539-080 You are not a Vorlane Administrator.\n\tYou cannot access Job " + second.step +
                             ".", 10000, logged))
        << con.log();
    EXPECT_TRUE(con.awaitLog("2539-083 No valid jobs selected.  Command not sent", 10000, logged));

    // Cancel by clicks: the question, Yes, kwcancel's text, the line gone
    // after the refresh, kwq without the job, the history.
    lines = con.lines("jobs");
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].compare(0, first.step.size(), first.step) == 0) {
            ASSERT_TRUE(con.hook("select jobs " + std::to_string(i + 1)));
        }
    }
    logged = con.log().size();
    ASSERT_TRUE(con.menu("job_status", "Actions", {"Actions_Cancel"}));
    ASSERT_FALSE(con.await("verify_popup.verify.OK").path.empty());
    con.shot("cluster-user-cancel-question");
    ASSERT_TRUE(con.click("verify_popup.verify.OK"));
    EXPECT_TRUE(con.awaitLog("kwcancel: Cancel command has been sent to the central manager.", 20000, logged))
        << con.log().substr(logged);
    EXPECT_TRUE(wait_for([&] { return line_of(con, "jobs", first.step).empty(); }, kShowMs, 200))
        << join(con.lines("jobs"));
    EXPECT_TRUE(wait_for([&] { return lineOf(first.step).empty(); }, kShowMs, 200)) << queue();
    EXPECT_EQ(field(finalRecord(first), "state"), "Removed");
    // The released job runs now.
    EXPECT_TRUE(awaitJobCell(con, second.step, kState, "R", kJobMs, true)) << join(con.lines("jobs"));

    // The central manager and the other control facts.
    logged = con.log().size();
    ASSERT_TRUE(con.menu("machine_status", "Actions", {"Actions_Find_Central_Manager"}));
    EXPECT_TRUE(con.awaitLog("Central manager is running on " + c->host() + ".", 10000, logged)) << con.log();
    ASSERT_TRUE(con.menu("machine_status", "Actions", {"Actions_Find_Vorax_Clients"}));
    EXPECT_TRUE(con.awaitLog("Cannot find any machines running a Schedd host.", 10000, logged));
    ASSERT_TRUE(con.menu("machine_status", "Actions", {"Actions_Find_Scheduler"}));
    EXPECT_TRUE(con.awaitLog("The BACKFILL scheduler is in use.", 10000, logged));

    // The refresh interval's minimum.
    logged = con.log().size();
    ASSERT_TRUE(con.menu("job_status", "Refresh", {"Refresh_Auto"}));
    ASSERT_FALSE(con.await("prompt_popup.prompt.Text").path.empty());
    ASSERT_TRUE(con.hook("text xvorax.prompt_popup.prompt.Text 30"));
    ASSERT_TRUE(con.click("prompt_popup.prompt.OK"));
    EXPECT_TRUE(con.awaitLog("Automatic refresh is set to the minimum timeout value, 60 seconds.", 10000, logged));
    EXPECT_TRUE(con.awaitLog("Setting Job Status timeout to 60 seconds", 10000, logged));
    // Under D_GUI_DEBUG two seconds; a job submitted meanwhile shows
    // without a request.
    ASSERT_TRUE(con.menu("message_area", "Debug2", {"Debug2_D_GUI_DEBUG"}));
    EXPECT_TRUE(con.awaitLog("Setting debug flag", 10000, logged));
    ASSERT_TRUE(con.menu("job_status", "Refresh", {"Refresh_Auto"}));
    ASSERT_FALSE(con.await("prompt_popup.prompt.Text").path.empty());
    ASSERT_TRUE(con.hook("text xvorax.prompt_popup.prompt.Text 2"));
    ASSERT_TRUE(con.click("prompt_popup.prompt.OK"));
    EXPECT_TRUE(con.awaitLog("Setting Job Status timeout to 2 seconds", 10000, logged)) << con.log().substr(logged);
    CaseJob third = job(u, "third");
    EXPECT_TRUE(wait_for([&] { return !line_of(con, "jobs", third.step).empty(); }, kShowMs, 200))
        << join(con.lines("jobs"));

    // Logging is on from the start: once more is refused.
    logged = con.log().size();
    ASSERT_TRUE(con.menu("message_area", "Actions", {"Actions_File"}));
    EXPECT_TRUE(con.awaitLog("2539-008 Logging has already been started to file " + con.logFile + ".", 10000,
                             logged));
    // The snapshot writes the pane.
    ASSERT_TRUE(con.menu("message_area", "Actions", {"Actions_Snapshot"}));
    Place text = con.await("prompt_popup.prompt.Text");
    ASSERT_FALSE(text.path.empty());
    ASSERT_TRUE(con.hook("text xvorax.prompt_popup.prompt.Text " + con.dir + "/shot.txt"));
    ASSERT_TRUE(con.click("prompt_popup.prompt.OK"));
    EXPECT_TRUE(wait_for([&] { return contains(read_file(con.dir + "/shot.txt"), "2539-008"); }, 10000, 100));

    let_go(second);
    let_go(third);
}

}  // namespace
