// The information popups' command lines: the step identifiers and the
// machine names each one word after a blank, the cluster option (with
// "-h " where a machine follows), one command per machine or per step
// where the item asks for it, the fair-share words, and the job view's
// lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console_fixture.h"
#include "detail_popups.h"
#include "senders.h"

namespace {

// A null list gives an empty string, so a command without output fails the comparison instead of
// crashing.
std::string joined(char** list)
{
    std::string s;
    for (char** p = list; p && *p; p++) s += *p;
    return s;
}

// Selections and cluster option are globals read by the command builders, so they are emptied on
// both sides of each test.
class Popups : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        X_option[0] = '\0';
        app_data.XCluster = nullptr;
    }
    void TearDown() override
    {
        job_selection.clear();
        machine_selection.clear();
        X_option[0] = '\0';
        app_data.XCluster = nullptr;
        ConsoleTest::TearDown();
    }
    void select(const char* host, int job, int step) { job_selection.steps.push_back(selected_step(host, job, step, "ann")); }
    // Sets both places that hold the cluster: the ready-made option text and the bare name. The
    // name is not copied, so pass a literal.
    void cluster(const char* name)
    {
        std::snprintf(X_option, sizeof X_option, " -X %s ", name);
        app_data.XCluster = const_cast<char*>(name);
    }
};

TEST_F(Popups, JobLines)
{
    select("hostA", 5, 0);
    select("hostB", 7, 1);
    EXPECT_EQ(job_details_command(), "kwq -l  'hostA.5.0' 'hostB.7.1'");
    EXPECT_EQ(job_ex_status_command(0), "kwq -x     'hostA.5.0' 'hostB.7.1'");
    EXPECT_EQ(job_ex_status_command(1), "kwq -x -l  'hostA.5.0' 'hostB.7.1'");
    EXPECT_EQ(job_status_report_command(), "kwq -s  'hostA.5.0' 'hostB.7.1' 2>/dev/null");
    // Identifiers passed in replace the selection. The empty ones in the next call fall back to
    // the whole selection, and an empty machine drops -h.
    EXPECT_EQ(job_res_use_command(" 'hostA.5.0'", "hostC"), "kwq -w  'hostA.5.0' -h 'hostC'");
    EXPECT_EQ(job_res_use_command("", ""), "kwq -w  'hostA.5.0' 'hostB.7.1'");
    cluster("west");
    EXPECT_EQ(job_details_command(), "kwq -l  'hostA.5.0' 'hostB.7.1' -X 'west' ");
    EXPECT_EQ(job_status_qx_command(), "kwq -b  'hostA.5.0' 'hostB.7.1' -X 'west' ");
    job_selection.clear();
    EXPECT_EQ(job_status_qx_command(), "kwq -b  -X 'west' ") << "nothing selected: every job";
    // Many steps: every identifier kept.
    for (int i = 0; i < 150; i++) select("a.very.long.host.name.example", 1000 + i, 0);
    std::string ids = step_id_list();
    // Each identifier takes 39 characters with its blank and quotes, so 150 of them make 5850, far
    // beyond 1024.
    EXPECT_GT(ids.size(), 1024u);
    EXPECT_NE(ids.find(" 'a.very.long.host.name.example.1000.0'"), std::string::npos);
    EXPECT_NE(ids.find(" 'a.very.long.host.name.example.1149.0'"), std::string::npos);
}

TEST_F(Popups, MachineLines)
{
    // The second name holds a semicolon, which the shell would take as the end of the command if
    // the name were not quoted.
    machine_selection = {"m1", "m;2"};
    EXPECT_EQ(host_status_long_command("m1"), "kwstatus -l 'm1'");
    EXPECT_EQ(host_version_command("m;2"), "kwctl -h 'm;2' version 2>&1");
    EXPECT_EQ(host_list_command("kwstatus -a "), "kwstatus -a  'm1' 'm;2'");
    cluster("west");
    // With a cluster, the machine needs -h before it; without one it follows the blank directly.
    EXPECT_EQ(host_status_long_command("m1"), "kwstatus -l  -X 'west' -h 'm1'");
    machine_selection.clear();
    EXPECT_EQ(host_list_command("kwstatus -R "), "kwstatus -R  -X 'west' -h ")
        << "nothing selected with a cluster: -h and no machine";
}

TEST_F(Popups, CollectorsRunOneCommandPerMachine)
{
    // Three machines, three commands, one popup: a recording kwstatus
    // first on the path.
    char tmpl[] = "/tmp/vorax-popups-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    FILE* f = std::fopen((dir + "/kwstatus").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nprintf '<%s>' \"$@\"; echo\n", f);
    std::fclose(f);
    chmod((dir + "/kwstatus").c_str(), 0755);
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string path = std::getenv("PATH");
    // The directory goes in front of the old path, so this kwstatus is found first while the
    // system's commands stay reachable.
    setenv("PATH", (dir + ":" + path).c_str(), 1);
    machine_selection = {"a", "b c", "d"};
    char** out = cmdHostStatusLong();
    EXPECT_EQ(joined(out), "<-l><a>\n<-l><b c>\n<-l><d>\n");
    free_strings(out);
    machine_selection.clear();
    // With no machine selected the command still runs, once, and without a machine argument.
    out = cmdMachineQX("kwstatus -B all ");
    EXPECT_EQ(joined(out), "<-B><all>\n");
    free_strings(out);
    setenv("PATH", path.c_str(), 1);
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(Popups, FairShareWordsAndTheStoredListsCleared)
{
    cmdSetFSSUser(nullptr);
    cmdSetFSSGroup("g1  g;2");
    char* line = cmdSetFSS_UG();
    // The null user list adds no -u, and the two blanks between the groups do not produce an empty
    // word.
    EXPECT_STREQ(line, "kwfs  -g 'g1' 'g;2'");
    std::free(line);
    EXPECT_EQ(cmdSetFSS_UG(), nullptr) << "the next request starts empty";
    cmdSetFSSUser("ann bob");
    cmdSetFSSGroup("");
    line = cmdSetFSS_UG();
    EXPECT_STREQ(line, "kwfs  -u 'ann' 'bob'");
    std::free(line);
    cmdSetFSSUser("ann");
    cmdSetFSSGroup("g");
    line = cmdSetFSS_UG();
    EXPECT_STREQ(line, "kwfs  -u 'ann' -g 'g'");
    std::free(line);
}

TEST_F(Popups, TheJobViewIsTheFilesLines)
{
    char path[] = "/tmp/vorax-view-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The last line has no line break on purpose: the view must add one, as checked below. The
    // terminating NUL is not written.
    const char text[] = "# @ executable = /bin/sleep\n# @ queue\nlast line without end";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    char** lines = cmdViewJob(path);
    ASSERT_NE(lines, nullptr);
    EXPECT_STREQ(lines[0], "# @ executable = /bin/sleep\n");
    EXPECT_STREQ(lines[2], "last line without end\n");
    EXPECT_EQ(lines[3], nullptr);
    free_strings(lines);
    unlink(path);
    EXPECT_EQ(cmdViewJob(path), nullptr) << "a file that cannot be opened";
}

}  // namespace
