// The command senders and the job access tests: which selected steps a
// command carries, one command per step or per job, the cluster option,
// the collected output, the user-defined commands' redirections, and
// every word the console adds staying one word for the shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "console_fixture.h"
#include "report_window.h"
#include "senders.h"

namespace {

// Joins the pieces in order. A null list gives an empty string, which is how the tests see that a
// sender sent nothing.
std::string joined(char** list)
{
    std::string s;
    for (char** p = list; p && *p; p++) s += *p;
    return s;
}

class Senders : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        job_selection.clear();
        this_user = ThisUser();
        // The name comes from strdup because TearDown passes it to free.
        this_user.name = strdup("ann");
        X_option[0] = '\0';
        app_data.XCluster = nullptr;
    }
    void TearDown() override
    {
        job_selection.clear();
        machine_selection.clear();
        std::free(this_user.name);
        // The names and lists are freed before the record is reset, since the reset drops the only
        // pointers to them.
        free_strings(this_user.admin_classes);
        free_strings(this_user.admin_groups);
        this_user = ThisUser();
        ConsoleTest::TearDown();
    }
    QueueStep* select(const char* host, int job, int step, const char* owner, const char* cls = "c",
                      const char* group = "g")
    {
        QueueStep* s = selected_step(host, job, step, owner);
        s->class_ = strdup(cls);
        s->group = strdup(group);
        // The selection holds the same pointer that is returned, so a test can put one step both
        // to the access test and to a sender.
        job_selection.steps.push_back(s);
        return s;
    }
    // The words of the commands a sender would run: each command prints
    // its arguments one a line between brackets.
    std::string words(char** (*sender)(const char*, int, int, int, int), int access)
    {
        // printf repeats its format for every argument, so each word the shell delivers gets its
        // own brackets. A name the shell had split would show up as two bracketed words.
        char** out = sender("printf '[%s]\\n'", 1, 1, 1, access);
        std::string w = joined(out);
        free_strings(out);
        return w;
    }
};

TEST_F(Senders, TheWholeSelectionCarriesTheStepsThatPassTheAccessTest)
{
    select("h1", 1, 0, "ann");
    select("h1", 2, 0, "bob");
    select("h2", 3, 1, "ann");
    EXPECT_EQ(words(cmdSendJobCommand, JOB_ACCESS_OWNER), "[h1.1.0]\n[h2.3.1]\n");
    EXPECT_EQ(output(), "2539-052 You do not own Job 2.0.  Access to this job denied.\n");
    // One command per step.
    EXPECT_EQ(words(cmdSendJob1by1Command, JOB_ACCESS_OWNER), "[h1.1.0]\n[h2.3.1]\n");
    // Discards the ownership message of the call above, so that the checks below read only the
    // administrator refusals.
    output();
    // Not an administrator: each step refused, then nothing is sent.
    EXPECT_EQ(words(cmdSendJobCommand, JOB_ACCESS_ADMIN), "");
    std::string o = output();
    EXPECT_NE(o.find("2539-080 You are not a Vorlane Administrator.\n\tYou cannot access Job h1.1.0."), std::string::npos);
    EXPECT_NE(o.find("You cannot access Job h2.3.1."), std::string::npos);
    EXPECT_NE(o.find("2539-083 No valid jobs selected.  Command not sent"), std::string::npos);
    // An administrator passes every class without a message.
    this_user.is_admin = 1;
    for (int access : {1, 2, 3, 4})
        EXPECT_EQ(words(cmdSendJobCommand, access), "[h1.1.0]\n[h1.2.0]\n[h2.3.1]\n") << access;
    EXPECT_EQ(output(), "");
}

TEST_F(Senders, ClassAndGroupAdministrators)
{
    // Each step is built to pass at most one test: own through its owner ann, cls through class
    // c2, grp through group g2, and none through nothing, since bob's job is in c1 and g1.
    QueueStep* own = select("h", 1, 0, "ann", "c1", "g1");
    QueueStep* cls = select("h", 2, 0, "bob", "c2", "g1");
    QueueStep* grp = select("h", 3, 0, "bob", "c1", "g2");
    QueueStep* none = select("h", 4, 0, "bob", "c1", "g1");
    this_user.class_admin = 1;
    // Two zeroed slots hold one name and the null that ends the list. The count is kept beside it
    // and must agree.
    this_user.admin_classes = static_cast<char**>(std::calloc(2, sizeof(char*)));
    this_user.admin_classes[0] = strdup("c2");
    this_user.admin_class_count = 1;
    this_user.group_admin = 1;
    this_user.admin_groups = static_cast<char**>(std::calloc(2, sizeof(char*)));
    this_user.admin_groups[0] = strdup("g2");
    this_user.admin_group_count = 1;
    EXPECT_TRUE(cmdJobAccess(own, ACCESS_OWNER));
    EXPECT_TRUE(cmdJobAccess(cls, ACCESS_CLASS_ADMIN));
    EXPECT_FALSE(cmdJobAccess(cls, ACCESS_GROUP_ADMIN));
    EXPECT_TRUE(cmdJobAccess(grp, ACCESS_GROUP_ADMIN));
    EXPECT_FALSE(cmdJobAccess(none, ACCESS_CLASS_ADMIN));
    EXPECT_EQ(output(), "") << "the class and group tests fail silently";
    // A missing step is denied with a general message, as there is no job to name.
    EXPECT_FALSE(cmdJobAccess(nullptr, ACCESS_OWNER));
    EXPECT_EQ(output(), "2539-051 Access to this job is denied.\n");
    // The owner test and the two administrator tests are alternatives here, so three steps go out.
    // Job 4 fails them all and is reported twice, once for ownership and once for the combined
    // refusal.
    EXPECT_EQ(words(cmdSendJobCommand, JOB_ACCESS_OWNER_OR_CLASS_GROUP_ADMIN), "[h.1.0]\n[h.2.0]\n[h.3.0]\n");
    std::string o = output();
    EXPECT_NE(o.find("2539-052 You do not own Job 4.0."), std::string::npos);
    EXPECT_NE(o.find("2539-081 You do not have the needed admin privileges and you do not own this job.\n\tYou "
                     "cannot access Job h.4.0."),
              std::string::npos);
    // Ownership no longer counts for this class, so ann's own step 1.0 drops out.
    EXPECT_EQ(words(cmdSendJobCommand, JOB_ACCESS_CLASS_GROUP_ADMIN), "[h.2.0]\n[h.3.0]\n");
    o = output();
    EXPECT_NE(o.find("2539-082 You do not have the needed admin privileges.\n\tYou cannot access Job h.1.0."),
              std::string::npos);
    EXPECT_FALSE(check_status(9, 0)) << "any other class fails";
    EXPECT_EQ(output(), "");
}

TEST_F(Senders, TheClusterOptionAndWholeJobs)
{
    this_user.is_admin = 1;
    select("h", 7, 0, "ann");
    select("h", 7, 1, "ann");
    // The blanks around the option let it be joined into a command line as it stands, where the
    // shell reads it as two words, -X and west.
    std::snprintf(X_option, sizeof X_option, " -X %s ", "west");
    app_data.XCluster = const_cast<char*>("west");
    // One command carries the option once for both steps, while one command per step repeats it
    // before each.
    EXPECT_EQ(words(cmdSendJobCommand, 2), "[-X]\n[west]\n[h.7.0]\n[h.7.1]\n");
    EXPECT_EQ(words(cmdSendJob1by1Command, 2), "[-X]\n[west]\n[h.7.0]\n[-X]\n[west]\n[h.7.1]\n");
    // One command per job, without the cluster option: twice the job.
    EXPECT_EQ(words(cmdSendJob1by1, 2), "[h.7]\n[h.7]\n");
    X_option[0] = '\0';
    job_selection.clear();
    EXPECT_EQ(words(cmdSendJob1by1Command, 2), "");
    EXPECT_NE(output().find("2539-083"), std::string::npos);
}

TEST_F(Senders, NamesFromDaemonsStayOneWordAndRunNothing)
{
    char tmpl[] = "/tmp/vorax-senders-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The test works in a directory of its own, because a touch that did run would make its file
    // in the current one.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    this_user.is_admin = 1;
    // Unquoted, ${IFS} would turn into a blank and the rest into a touch command. The next name
    // holds a single quote, which would end plain single quotes early, and a command in
    // backquotes.
    select("a;touch${IFS}x", 1, 0, "ann");
    select("b'c`touch y`", 2, 0, "ann");
    EXPECT_EQ(words(cmdSendJobCommand, 2), "[a;touch${IFS}x.1.0]\n[b'c`touch y`.2.0]\n");
    machine_selection = {"m;touch z", "n"};
    char* collect = cmdCollectAcctMrg("/tmp/h dir");
    EXPECT_STREQ(collect, "kwacctmrg -h 'm;touch z' 'n' -d '/tmp/h dir'");
    std::free(collect);
    collect = cmdCollectAcctRes(nullptr);
    // Without a directory the -d option is left out, but the blanks around the machine list stay,
    // so the text has two after -R and one at the end.
    EXPECT_STREQ(collect, "kwacctmrg -R  -h 'm;touch z' 'n' ");
    std::free(collect);
    machine_selection.clear();
    collect = cmdCollectAcctRes(nullptr);
    EXPECT_STREQ(collect, "kwacctmrg -R ");
    std::free(collect);
    collect = cmdCollectAcctMrg("");
    // With no machine selected this command still carries its -h, whereas the -R form above drops
    // it. An empty directory text adds no -d.
    EXPECT_STREQ(collect, "kwacctmrg -h ");
    std::free(collect);
    struct stat st;
    // The names are relative, so this check has to come before the return to the old directory.
    for (const char* f : {"x", "y", "z"}) EXPECT_NE(stat(f, &st), 0) << f << " was made";
    ASSERT_EQ(chdir(cwd), 0);
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(Senders, CollectedOutputKeepsItsTextInPieces)
{
    char** out = nullptr;
    collect_output("printf '%0200d\\n' 0", &out);
    ASSERT_NE(out, nullptr);
    std::vector<size_t> sizes;
    for (char** p = out; *p; p++) sizes.push_back(std::strlen(*p));
    // The 200 zeros and the newline make 201 characters, cut into pieces of at most 80: 80, 80 and
    // 41.
    EXPECT_EQ(sizes, (std::vector<size_t>{80, 80, 41}));
    EXPECT_EQ(joined(out), std::string(200, '0') + "\n");
    free_strings(out);
    // The pointer is set back to null because the list was just freed, and the next check needs to
    // see that a command without output leaves it alone.
    out = nullptr;
    collect_output("true", &out);
    EXPECT_EQ(out, nullptr) << "no output: no list";
}

TEST_F(Senders, Redirections)
{
    // Null, empty text and stdout add no redirection, and window comes back as the bare word. A
    // file name is quoted, so its blank does not split it.
    struct Case {
        const char* value;
        const char* redirection;
    } cases[] = {{nullptr, ""}, {"", ""}, {"stdout", ""}, {"window", "window"}, {"none", ">/dev/null "},
                 {"/tmp/out file", "> '/tmp/out file' "}};
    for (const Case& c : cases) EXPECT_EQ(output_redirection(c.value), c.redirection) << (c.value ? c.value : "none");
    // Ids to append and none selected.
    cmdUserJobCommand("echo", 1, "");
    EXPECT_EQ(output(), "No job is selected.\n");
    cmdUserMachineCommand("echo", 1, "");
    EXPECT_EQ(output(), "No machine is selected.\n");
}

}  // namespace
