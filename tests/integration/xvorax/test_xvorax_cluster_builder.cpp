// The job builder of a user's console on the one-machine cluster: the
// defaults of a two-step skeleton file (its first step only), a job typed
// into the window with its class chosen from kwclass's listing, submitted
// with kwsubmit through a private copy (links planted at the names of the
// old copies in /tmp are never followed, and no copy stays), the job in
// the pane; and "Submit a Job" on a chosen file, and its Edit button
// running the editor command with the file as one word.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include "console_cluster_case.h"

namespace {

class ConsoleBuilderCase : public ConsoleClusterCase {
protected:
    // The input beside a field's label in the builder window.
    static Place input_of(ConsoleRun& con, const std::string& label)
    {
        std::vector<Place> all = con.map();
        Place l;
        for (const Place& p : all)
            if (p.path.find("builder") != std::string::npos && p.ends_with("." + label)) l = p;
        if (l.path.empty()) return l;
        const std::string parent = l.path.substr(0, l.path.rfind('.'));
        for (const Place& p : all)
            if (p.path == parent + ".input" && p.y <= l.y + l.h / 2 && p.y + p.h >= l.y + l.h / 2) return p;
        return Place();
    }
    static std::string value(ConsoleRun& con, const std::string& path)
    {
        std::vector<std::string> v = con.block("value " + path);
        return v.empty() ? "" : v[0];
    }
    // A field's value, by its input's window.
    static std::string value(ConsoleRun& con, const Place& p)
    {
        std::vector<std::string> v = con.block("value #" + std::to_string(p.window));
        return v.empty() ? "" : v[0];
    }
    static bool type_into(ConsoleRun& con, const Place& p, const std::string& text)
    {
        return !p.path.empty() && con.pointTo(p.x + p.w / 2, p.y + p.h / 2) && con.xdotool("click 1") &&
               con.xdotool("key --delay 20 ctrl+a BackSpace") && con.xdotool("type --delay 30 '" + text + "'");
    }
    // The private folders of the console's user under /tmp, and the files
    // in them.
    static std::vector<std::string> private_files(uid_t uid, std::vector<std::string>* dirs = nullptr)
    {
        std::vector<std::string> files;
        DIR* d = opendir("/tmp");
        if (!d) return files;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            struct stat st;
            std::string path = "/tmp/" + n;
            if (n.compare(0, 7, "xvorax.") != 0 || lstat(path.c_str(), &st) != 0 || st.st_uid != uid) continue;
            if (dirs) dirs->push_back(path);
            if (DIR* in = opendir(path.c_str())) {
                while (dirent* f = readdir(in))
                    if (f->d_name[0] != '.') files.push_back(path + "/" + f->d_name);
                closedir(in);
            }
        }
        closedir(d);
        return files;
    }
};

TEST_F(ConsoleBuilderCase, BuildAndSubmitAJob)
{
    NEEDS_ROAD();
    ClusterRun::Lines lines;
    lines.config = {"CLASS = small(2) large(1)"};
    lines.admin = {"small: type = class", "large: type = class"};
    ASSERT_NO_FATAL_FAILURE(startCluster({}, {}, lines));
    TestUser& u = user("vxbd" + std::to_string(getpid() % 100000));
    const std::string dir = c->jobDir(u);
    const std::string skel = dir + "/skel.cmd";
    std::ofstream(skel) << "# @ wall_clock_limit = 00:10:00\n# @ queue\n# @ executable = /bin/false\n"
                           "# @ wall_clock_limit = 00:20:00\n# @ queue\n";
    ASSERT_EQ(chown(skel.c_str(), u.uid(), u.gid()), 0);
    // Another user's file, and the editor command that records its words.
    const std::string victim = "/tmp/victim-" + std::to_string(getpid());
    std::ofstream(victim) << "untouched\n";
    const std::string editor = dir + "/editor.sh";
    std::ofstream(editor) << "#!/bin/sh\nfor a in \"$@\"; do echo \"word:$a\"; done > " << dir << "/edited\n";
    chmod(editor.c_str(), 0755);

    ConsoleRun& con = console(u, {"-skelfile", skel, "-editCommand", editor});
    ASSERT_FALSE(con.exited()) << con.errors();
    for (int n = 0; n < 10; n++)
        ASSERT_EQ(symlink(victim.c_str(), ("/tmp/CON" + std::to_string(con.pid) + "." + std::to_string(n) + ".cmd").c_str()), 0);

    ASSERT_TRUE(con.menu("job_status", "File", {"File_Build_Job"}));
    ASSERT_FALSE(con.await("action_area.Submit", "builder").path.empty()) << con.log();
    EXPECT_TRUE(con.awaitLog("Setting Job Builder fields from " + skel)) << con.log();
    // The radio groups show the step: serial, no checkpoint.
    auto state = [&](const std::string& name) {
        std::vector<std::string> s = con.block("state " + con.find(name, "builder").path);
        return s.empty() ? std::string("?") : s[0];
    };
    EXPECT_EQ(state("JobType_Serial"), "on");
    EXPECT_EQ(state("JobType_Parallel"), "off");
    EXPECT_EQ(state("Checkpoint_no"), "on");
    // The menubar: Tools and Edit.
    EXPECT_FALSE(con.find("menubar.Tools", "builder").path.empty());
    EXPECT_FALSE(con.find("menubar.Edit", "builder").path.empty());

    // The Class button's choices: the classes of kwclass -l, once each
    // (once the machine's report has named them).
    ASSERT_TRUE(wait_for([&] { return c->run(u.name(), {"kwclass"}, dir).output.find("large") != std::string::npos; },
                         30000, 500));
    ASSERT_TRUE(con.click("Class_Choice", "builder"));
    ASSERT_FALSE(con.await("class_select.Text").path.empty()) << con.log();
    Place list = con.find("ItemsList", "class_select");
    std::vector<std::string> classes = con.lines(list.path);
    EXPECT_NE(std::find(classes.begin(), classes.end(), "small"), classes.end()) << list.path << ": " << join(classes) << con.log();
    EXPECT_NE(std::find(classes.begin(), classes.end(), "large"), classes.end()) << join(classes);
    ASSERT_TRUE(type_into(con, con.find("class_select.Text"), "small"));
    // Details: the class's kwclass -l block in the details window.
    ASSERT_TRUE(con.click("class_select.Apply"));
    ASSERT_FALSE(con.await("text", "details").path.empty()) << con.log();
    EXPECT_TRUE(wait_for([&] { return join(con.block("value details*text")).find("Name: small") != std::string::npos; },
                         10000, 100))
        << join(con.block("value details*text"));
    con.shot("cluster-builder-class-details");
    ASSERT_TRUE(con.click("action_area.Close", "details"));
    ASSERT_TRUE(wait_for([&] { return con.find("text", "details").path.empty(); }, 10000, 100));
    ASSERT_TRUE(con.click("class_select.OK"));
    EXPECT_TRUE(wait_for([&] { return value(con, input_of(con, "Class")) == "small"; }, 10000, 100));

    ASSERT_TRUE(type_into(con, input_of(con, "Executable"), "/bin/sleep"));
    ASSERT_TRUE(type_into(con, input_of(con, "Arguments"), "30"));
    // The priority takes digits only, keystroke by keystroke.
    ASSERT_TRUE(type_into(con, input_of(con, "Priority"), "4x2"));
    con.shot("cluster-builder-fields");
    const size_t logged = con.log().size();
    ASSERT_TRUE(con.click("action_area.Submit", "builder"));
    ASSERT_TRUE(con.awaitLog("has been submitted.", 30000, logged)) << con.log();
    const std::string log = con.log().substr(logged);
    const size_t at = log.find("The job \"");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string jobid = log.substr(at + 9, log.find('"', at + 9) - at - 9);
    // The pane is refreshed when the submission ends; the central manager
    // may hear of the job only at the queue daemon's next report, so the
    // pane's Refresh is pressed meanwhile.
    int polls = 0;
    EXPECT_TRUE(wait_for([&] {
        if (polls++ % 5 == 4) con.hook("activate xvorax*job_status*Refresh_Jobs");
        return !line_of(con, "jobs", jobid + ".0").empty();
    }, kShowMs, 200))
        << join(con.lines("jobs")) << log;
    EXPECT_NE(queue().find(jobid), std::string::npos);

    // What kwq -l says the job is: the builder's fields and the skeleton's
    // first step.
    CommandResult l = c->run(u.name(), {"kwq", "-l", jobid + ".0"}, dir);
    EXPECT_NE(l.output.find("/bin/sleep"), std::string::npos) << l.output;
    EXPECT_NE(l.output.find("small"), std::string::npos) << l.output;
    EXPECT_NE(l.output.find("00:10:00"), std::string::npos) << l.output;
    EXPECT_NE(l.output.find("42"), std::string::npos) << l.output;

    // The links were not followed; the copy was private and is gone.
    EXPECT_EQ(read_file(victim), "untouched\n");
    std::vector<std::string> dirs;
    EXPECT_TRUE(wait_for([&] { return private_files(u.uid(), &dirs).empty(); }, 10000, 100))
        << join(private_files(u.uid()));
    ASSERT_FALSE(dirs.empty());
    struct stat st;
    ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Submit a Job: a chosen file with a blank in its name, then Edit.
    const std::string file = dir + "/my job.cmd";
    std::ofstream(file) << "# @ executable = /bin/true\n# @ wall_clock_limit = 00:05:00\n# @ queue\n";
    ASSERT_EQ(chown(file.c_str(), u.uid(), u.gid()), 0);
    ASSERT_TRUE(con.menu("job_status", "File", {"File_Submit_Job"}));
    Place selection = con.await("submit.Text", "submit");
    ASSERT_FALSE(selection.path.empty()) << con.log();
    ASSERT_TRUE(con.hook("text " + selection.path + " " + file));
    const size_t before = con.log().size();
    ASSERT_TRUE(con.click("submit.OK", "submit"));
    EXPECT_TRUE(con.awaitLog("Submitting " + file, 10000, before)) << con.log();
    EXPECT_TRUE(con.awaitLog("has been submitted.", 30000, before)) << con.log();
    ASSERT_TRUE(con.click("form.Edit", "submit"));
    EXPECT_TRUE(wait_for([&] { return read_file(dir + "/edited") == "word:" + file + "\n"; }, 10000, 100))
        << read_file(dir + "/edited");
    con.shot("cluster-builder-submit-window");

    // A value with a control character is refused at the commit, and the
    // submission asks first; No submits nothing and removes the copy.
    auto submitted = [&] {
        int n = 0;
        const std::string all = con.log();
        for (size_t at = all.find("has been submitted."); at != std::string::npos;
             at = all.find("has been submitted.", at + 1))
            n++;
        return n;
    };
    const int submissions = submitted();
    ASSERT_TRUE(con.hook("text #" + std::to_string(input_of(con, "Arguments").window) + " 30\tx"));
    ASSERT_TRUE(con.click("action_area.Submit", "builder"));
    EXPECT_TRUE(con.awaitLog("The value of Arguments holds a line break or another control character.")) << con.log();
    Place question = con.await("verify.Message", "builder");
    ASSERT_FALSE(question.path.empty()) << con.log();
    EXPECT_EQ(value(con, question.path), "Errors occurred during creation of cmd file.  Continue submit with errors?");
    ASSERT_TRUE(con.click("verify.Cancel", "builder"));
    EXPECT_TRUE(wait_for([&] { return private_files(u.uid()).empty(); }, 10000, 100))
        << join(private_files(u.uid()));

    // Restore the file into the builder: its fields shown; moving past the
    // only step is refused in a box.
    ASSERT_TRUE(con.menu("builder", "Tools", {"Tools_Restore"}));
    Place restore = con.await("prompt.Text", "builder");
    ASSERT_FALSE(restore.path.empty()) << con.log();
    ASSERT_TRUE(con.hook("text " + restore.path + " " + file));
    ASSERT_TRUE(con.click("prompt.OK", "builder"));
    EXPECT_TRUE(con.awaitLog("Setting Job Builder fields from " + file)) << con.log();
    EXPECT_TRUE(wait_for([&] { return value(con, input_of(con, "Executable")) == "/bin/true"; }, 10000, 100))
        << value(con, input_of(con, "Executable"));
    con.shot("cluster-builder-restored");
    EXPECT_EQ(value(con, input_of(con, "Arguments")), "");
    ASSERT_TRUE(con.menu("builder", "Edit", {"Edit_Next"}));
    Place box = con.await("error.Message", "builder");
    ASSERT_FALSE(box.path.empty());
    EXPECT_EQ(value(con, box.path), "This is the last step");
    ASSERT_TRUE(con.click("error.OK", "builder"));
    // Add a step: empty fields; Previous: the first step's again.
    ASSERT_TRUE(con.menu("builder", "Edit", {"Edit_Add"}));
    EXPECT_TRUE(wait_for([&] { return value(con, input_of(con, "Executable")).empty(); }, 10000, 100));
    ASSERT_TRUE(type_into(con, input_of(con, "Executable"), "/bin/date"));
    ASSERT_TRUE(con.menu("builder", "Edit", {"Edit_Previous"}));
    EXPECT_TRUE(wait_for([&] { return value(con, input_of(con, "Executable")) == "/bin/true"; }, 10000, 100));
    ASSERT_TRUE(con.menu("builder", "Edit", {"Edit_Next"}));
    EXPECT_TRUE(wait_for([&] { return value(con, input_of(con, "Executable")) == "/bin/date"; }, 10000, 100))
        << "the step's edit was kept when it was left";
    // Go to Step 0: out of range, nothing moves.
    ASSERT_TRUE(con.menu("builder", "Edit", {"Edit_Get"}));
    Place get = con.await("prompt.Text", "builder");
    ASSERT_FALSE(get.path.empty());
    ASSERT_TRUE(con.hook("text " + get.path + " 0"));
    ASSERT_TRUE(con.click("prompt.OK", "builder"));
    box = con.await("error.Message", "builder");
    ASSERT_FALSE(box.path.empty());
    EXPECT_EQ(value(con, box.path), "Step Number is out of range.");
    ASSERT_TRUE(con.click("error.OK", "builder"));
    EXPECT_EQ(value(con, input_of(con, "Executable")), "/bin/date");
    // Delete the second step: the first is shown.
    ASSERT_TRUE(con.menu("builder", "Edit", {"Edit_Delete"}));
    ASSERT_TRUE(con.click("warning.OK", "builder"));
    EXPECT_TRUE(wait_for([&] { return value(con, input_of(con, "Executable")) == "/bin/true"; }, 10000, 100));
    // Close, then Build a Job again: the same job, serial again.
    ASSERT_TRUE(con.menu("builder", "Edit", {"Edit_Add"}));
    ASSERT_TRUE(con.click("JobType_Parallel", "builder"));
    EXPECT_TRUE(wait_for([&] { return state("JobType_Parallel") == "on"; }, 10000, 100));
    ASSERT_TRUE(con.click("action_area.Close", "builder"));
    ASSERT_TRUE(wait_for([&] { return con.find("action_area.Submit", "builder").path.empty(); }, 10000, 100));
    ASSERT_TRUE(con.menu("job_status", "File", {"File_Build_Job"}));
    ASSERT_FALSE(con.await("action_area.Submit", "builder").path.empty());
    EXPECT_EQ(state("JobType_Serial"), "on");
    EXPECT_EQ(value(con, input_of(con, "Executable")), "");
    EXPECT_EQ(submitted(), submissions) << "No submitted the job";
    unlink(victim.c_str());
    for (int n = 0; n < 10; n++) unlink(("/tmp/CON" + std::to_string(con.pid) + "." + std::to_string(n) + ".cmd").c_str());
}

}  // namespace
