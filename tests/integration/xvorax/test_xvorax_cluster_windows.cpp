// The console's modification, information, sort, class and report
// windows on the one-machine cluster with two classes. A user's console:
// Consumable Cpus for two selected steps runs two kwmodify commands; the
// class of a step changed to small shows in the pane and in kwq, another
// user's step refused (2539-052) while the user's own is changed; a
// double-click on a line and Details show the step's kwq -l listing, and
// Machine Details the machine's kwstatus -l; Sort by Priority reorders the
// pane. Root's console (an administrator): Drain Startd By Class offers
// each class once, a second Apply of one class rings and says so, OK
// drains it (kwstatus -l lists it draining or drained); Resume By Class
// with nothing drained shows its information box once the class is
// resumed; the account report (Extended, the user, a date range) shows
// the ended step's user in the message pane; Version shows the master's
// listing with xvorax's line.
#include <gtest/gtest.h>

#include <algorithm>

#include "console_cluster_case.h"

namespace {

class ConsoleWindowsCase : public ConsoleClusterCase {
protected:
    // The index (from 1) of the pane's line of the step, 0 when none.
    static int line_number(ConsoleRun& r, const std::string& step)
    {
        std::vector<std::string> l = r.lines("jobs");
        for (size_t i = 0; i < l.size(); i++)
            if (l[i].compare(0, step.size(), step) == 0) return static_cast<int>(i) + 1;
        return 0;
    }
    static bool select_steps(ConsoleRun& r, const std::vector<std::string>& steps)
    {
        std::string line = "select jobs";
        for (const std::string& s : steps) {
            int n = line_number(r, s);
            if (n == 0) return false;
            line += " " + std::to_string(n);
        }
        return r.hook(line);
    }
    // The text the shared details window shows (empty before it opens).
    static std::string details(ConsoleRun& r)
    {
        Place p;
        for (const Place& w : r.map())
            if (w.path.compare(0, 8, "details.") == 0 && w.ends_with(".text")) p = w;
        std::string text;
        if (!p.path.empty())
            for (const std::string& l : r.block("value " + p.path)) text += "\n" + l;
        return text;
    }
    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
};

constexpr size_t kPriority = 6, kClass = 7;   // of a job line with the job name column
const char* const kModifySent = "kwmodify: request has been sent to Vorlane.";

TEST_F(ConsoleWindowsCase, ModificationInformationSortClassAndReportWindows)
{
    NEEDS_ROAD("kwmodify", "kwclass", "kwsummary");
    ClusterRun::Lines lines;
    // Root administers too: its console reads the history and runs the
    // master's version listing, which both need root.
    lines.config = {"CLASS = No_Class(1) small(1)", "VORAX_ADMIN = " + admin_name() + " root"};
    lines.admin = {"small: type = class"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}, {}, lines));
    TestUser& u = user("vxcw" + std::to_string(getpid() % 100000));
    TestUser& other = user("vxcx" + std::to_string(getpid() % 100000));
    const std::string host = c->host().substr(0, c->host().find('.'));
    CaseJob first = job(u, "first");
    ASSERT_TRUE(awaitState(first, "R")) << queue();
    CaseJob second = job(u, "second");
    CaseJob third = job(u, "third");
    CaseJob theirs = job(other, "theirs");
    ASSERT_TRUE(awaitState(theirs, "I")) << queue();
    ASSERT_EQ(c->run(u.name(), {"kwprio", "-p", "10", third.step}, c->jobDir(u)).status, 0);

    ConsoleRun& con = console(u, {"-xrm", "*job_name_len: 40"});
    ASSERT_FALSE(con.exited()) << con.errors();
    ASSERT_TRUE(wait_for([&] { return line_number(con, theirs.step) > 0; }, kShowMs, 200)) << join(con.lines("jobs"));

    // Consumable Cpus 4 for two selected steps: two commands; letters are
    // refused keystroke by keystroke.
    size_t logged = con.log().size();
    ASSERT_TRUE(select_steps(con, {second.step, third.step}));
    ASSERT_TRUE(con.menu("job_status", "Actions", {"Actions_Modify", "Actions_Modify_ConsCpus"}));
    ASSERT_TRUE(con.type("prompt_popup.prompt.Text", "x4y"));
    con.shot("cluster-windows-modify-cpus");
    ASSERT_TRUE(con.click("prompt_popup.prompt.OK"));
    EXPECT_TRUE(wait_for([&] { return count(con.log().substr(logged), kModifySent) == 2; }, kShowMs, 100))
        << con.log().substr(logged);

    // Class small for the user's step and another user's: the other's
    // refused, the user's changed in the pane and in kwq.
    logged = con.log().size();
    ASSERT_TRUE(select_steps(con, {second.step, theirs.step}));
    ASSERT_TRUE(con.menu("job_status", "Actions", {"Actions_Modify", "Actions_Modify_Class"}));
    ASSERT_TRUE(con.type("prompt_popup.prompt.Text", "small"));
    ASSERT_TRUE(con.click("prompt_popup.prompt.OK"));
    const std::string theirsId = theirs.job.substr(theirs.job.find('.') + 1);
    EXPECT_TRUE(con.awaitLog("2539-052 You do not own Job " + theirsId.substr(theirsId.rfind('.') + 1) + ".0.", 10000,
                             logged))
        << con.log().substr(logged);
    EXPECT_TRUE(awaitJobCell(con, second.step, kClass, "small", kShowMs, true)) << join(con.lines("jobs"));
    EXPECT_EQ(cellAfterTime(second.step, 3), "small") << queue();
    EXPECT_EQ(cellAfterTime(theirs.step, 3), "No_Class") << queue();

    // A double-click on the pane's first line (the first step): its kwq -l
    // listing in the details window.
    std::string shown;
    {
        Place list = con.find("listSW.list", "job_status");
        ASSERT_FALSE(list.path.empty());
        ASSERT_EQ(line_number(con, first.step), 1) << join(con.lines("jobs"));
        ASSERT_TRUE(con.pointTo(list.x + 40, list.y + 10));
        ASSERT_TRUE(con.xdotool("click --repeat 2 --delay 80 1"));
        EXPECT_TRUE(wait_for([&] { return contains(shown = details(con), "              Class: No_Class"); }, 15000,
                             200))
            << shown;
        EXPECT_TRUE(contains(shown, first.step)) << shown;
        con.shot("cluster-windows-double-click");
        ASSERT_TRUE(con.click("action_area.Close", "details."));
        ASSERT_TRUE(wait_for([&] { return con.find("action_area.Close", "details.").path.empty(); }, 10000, 100));
    }
    // The Details item for the selected step.
    ASSERT_TRUE(select_steps(con, {second.step}));
    ASSERT_TRUE(con.menu("job_status", "Actions", {"Actions_Details"}));
    EXPECT_TRUE(wait_for([&] { return contains(shown = details(con), "              Class: small"); }, 15000, 200))
        << shown;
    EXPECT_TRUE(contains(shown, second.step)) << shown;
    con.shot("cluster-windows-job-details");
    // Closed, it uncovers the panes; the next popup opens it again.
    ASSERT_TRUE(con.click("action_area.Close", "details."));
    ASSERT_TRUE(wait_for([&] { return con.find("action_area.Close", "details.").path.empty(); }, 10000, 100));
    // Machine Details: kwstatus -l of the machine.
    ASSERT_TRUE(con.hook("select machines 1"));
    ASSERT_TRUE(con.menu("machine_status", "Actions", {"Actions_Details"}));
    EXPECT_TRUE(wait_for([&] { return contains(shown = details(con), "ConfiguredClasses   = "); }, 15000, 200))
        << shown;
    EXPECT_TRUE(contains(shown, "small(1)")) << shown;
    ASSERT_TRUE(con.click("action_area.Close", "details."));
    ASSERT_TRUE(wait_for([&] { return con.find("action_area.Close", "details.").path.empty(); }, 10000, 100));

    // Sort by Priority (ascending): the step of priority 10 before those
    // of 50.
    ASSERT_TRUE(con.menu("job_status", "Sort", {"Sort_Set"}));
    ASSERT_TRUE(con.click("primary.input.by_Priority", "jobsort")) << con.errors();
    con.shot("cluster-windows-job-sort");
    EXPECT_TRUE(wait_for([&] {
        int t = line_number(con, third.step), s = line_number(con, second.step);
        return t > 0 && s > 0 && t < s;
    }, kShowMs, 200)) << join(con.lines("jobs"));
    EXPECT_EQ(job_words(con, third.step).size() > kPriority ? job_words(con, third.step)[kPriority] : "", "10");

    // The first step ends: its record is in the history the report reads.
    let_go(first);
    ASSERT_EQ(awaitHistory(first.job).size(), 1u) << queue();

    // Root's console, an administrator's.
    consoles.emplace_back(new ConsoleRun(*x, c->jobDir(u)));
    ConsoleRun& adm = *consoles.back();
    ASSERT_TRUE(adm.start(ConsoleUser(), c->environment(), {"-xrm", "*prompt: False"})) << adm.errors();
    ASSERT_TRUE(wait_for([&] { return !line_of(adm, "machines", host).empty(); }, kShowMs, 200));

    // Drain Startd By Class: each class once; Apply twice with one class.
    ASSERT_TRUE(adm.hook("select machines 1"));
    ASSERT_TRUE(adm.menu("machine_status", "Admin", {"Admin_Drain", "Admin_Drain_StartdByClass"}));
    Place list = adm.await("class_drain.ItemsListSW.ItemsList");
    ASSERT_FALSE(list.path.empty()) << adm.log();
    std::vector<std::string> offered = adm.block("lines " + list.path);
    std::vector<std::string> sorted = offered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"No_Class", "small"})) << join(offered);
    const int at = static_cast<int>(std::find(offered.begin(), offered.end(), "small") - offered.begin());
    ASSERT_LT(at, 2);
    const int lineHeight = list.h / std::max<int>(2, static_cast<int>(offered.size()));
    ASSERT_TRUE(adm.pointTo(list.x + list.w / 2, list.y + lineHeight * at + lineHeight / 2));
    ASSERT_TRUE(adm.xdotool("click 1"));
    logged = adm.log().size();
    ASSERT_TRUE(adm.click("class_drain.Apply"));
    Place appended = adm.await("Text_Append");
    EXPECT_TRUE(wait_for([&] { return join(adm.block("value " + appended.path)) == "small "; }, 10000, 100))
        << join(adm.block("value " + appended.path));
    ASSERT_TRUE(adm.click("class_drain.Apply"));
    EXPECT_TRUE(adm.awaitLog("The selected class small is already in the list.  The selection is ignored.", 10000,
                             logged))
        << adm.log().substr(logged);
    adm.shot("cluster-windows-drain-by-class");
    ASSERT_TRUE(adm.click("class_drain.OK"));
    std::string listing;
    EXPECT_TRUE(wait_for([&] {
        listing = c->run("root", {"kwstatus", "-l"}, "/").output;
        return contains(listing, "DrainingClasses     = small") || contains(listing, "DrainedClasses      = small");
    }, kShowMs, 200)) << listing << adm.log().substr(logged);

    // Resumed by hand, nothing is drained: Resume By Class says so.
    ASSERT_EQ(c->run(admin->name(), {"kwctl", "resume", "startd", "small"}).status, 0);
    EXPECT_TRUE(wait_for([&] {
        listing = c->run("root", {"kwstatus", "-l"}, "/").output;
        return contains(listing, "DrainedClasses      = \n") && contains(listing, "DrainingClasses     = \n");
    }, kShowMs, 200)) << listing;
    ASSERT_TRUE(adm.hook("select machines 1"));
    ASSERT_TRUE(adm.menu("machine_status", "Admin", {"Admin_Resume", "Admin_Resume_StartdByClass"}));
    EXPECT_FALSE(adm.await("class_select.OK").path.empty()) << adm.log();
    adm.shot("cluster-windows-resume-nothing-drained");
    ASSERT_TRUE(adm.click("class_select.OK"));

    // The account report: Extended, a user and a date range; kwsummary's
    // answer reaches the pane.
    ASSERT_TRUE(adm.menu("machine_status", "Admin", {"Admin_Report"}));
    ASSERT_FALSE(adm.await("action_area.OK", "reporter").path.empty());
    ASSERT_TRUE(adm.click("radioform.form.input.Extended", "reporter")) << adm.log();
    for (auto f : {std::make_pair("options_form.form.input", u.name()), std::make_pair("rangeform.form.input", std::string("01/01/2006")),
                   std::make_pair("rangetoform.form.input", std::string("12/31/2036"))}) {
        Place p = adm.await(f.first, "reporter");
        ASSERT_FALSE(p.path.empty()) << f.first;
        ASSERT_TRUE(adm.hook("text " + p.path + " " + f.second));
    }
    adm.shot("cluster-windows-report");
    logged = adm.log().size();
    ASSERT_TRUE(adm.click("action_area.OK", "reporter"));
    EXPECT_TRUE(adm.awaitLog(u.name(), kShowMs, logged)) << adm.log().substr(logged);

    // Version: the master's listing holds xvorax's own version line.
    ASSERT_TRUE(adm.hook("select machines 1"));
    ASSERT_TRUE(adm.menu("machine_status", "Admin", {"Admin_Version"}));
    EXPECT_TRUE(wait_for([&] { return contains(shown = details(adm), "\nxvorax "); }, kShowMs, 200)) << shown;
    adm.shot("cluster-windows-version");

    for (const CaseJob* j : {&second, &third}) let_go(*j);
    let_go(theirs);
}

}  // namespace
