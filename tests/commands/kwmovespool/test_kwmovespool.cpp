// kwmovespool as a program: its options, the refusals before any job is
// sent (no host, a non-administrator, a spool that is a link or has a
// linked job store) and a spool without jobs, which moves nothing and
// completes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command_env.h"
#include "foundation/log/kw_error.h"
#include "free_port.h"
#include "kwapi/jcf/jcf_parse.h"
#include "records/job/job.h"
#include "kwapi/spool/job_queue.h"

namespace {

const char* const kUsage = "Usage: kwmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n";

// The line kwmovespool prints before it touches the spool, with the directory and host as they
// were typed. It therefore also opens the output of runs that fail later: a missing directory and
// a linked spool both give this line and then status 1.
std::string moving(const std::string& dir, const std::string& host)
{
    return "The job spool records in " + dir + " are being moved to " + host + ".\n";
}

TEST(MoveSpoolProgram, OptionsGiveUsageHelpOrAMove)
{
    CommandEnv env;
    // Nothing creates this directory, so the last row of the table gets past the option scan,
    // prints its first line and ends with status 1. That line names only "m1" and this path, which
    // shows that "old" and "/x" were replaced.
    const std::string missing = env.dir + "/none";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;   // the start of standard output
    } cases[] = {
        {{}, 1, kUsage},
        {{"-?"}, 0, kUsage},
        {{"-h", "m1", "-?"}, 0, kUsage},
        {{"-x", "-h", "m1"}, 1, kUsage},
        {{"-h"}, 1, kUsage},
        {{"-d", env.dir}, 1, kUsage},
        {{"-q"}, 1, kUsage},
        {{"-H"}, 0, std::string(kUsage) + "\nOptions:\n\n -?  Provides a short usage message."},
        // A later -h or -d replaces the earlier one; -q changes nothing.
        {{"-h", "old", "-d", "/x", "-q", "-h", "m1", "-d", missing}, 1, moving(missing, "m1")},
    };
    // Only as much output as the row gives is compared, so a row needs just the start of a long
    // text. Output shorter than that makes substr return what there is, and the comparison fails
    // without throwing.
    for (const auto& c : cases) {
        CommandResult r = env.run("kwmovespool", c.args);
        std::string words;
        for (const std::string& a : c.args) words += a + " ";
        EXPECT_EQ(r.status, c.status) << words << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << words;
    }
    // The table row for "-H" covers only the start of the help. These searches check the option
    // paragraphs further down, including the blank lines around them.
    CommandResult h = env.run("kwmovespool", {"-H"});
    EXPECT_NE(h.out.find(" -d directory\n\n     Specifies a directory name.\n\n"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find(" -h hostname\n\n     Specifies a single hostname.\n\n"), std::string::npos) << h.out;
    CommandResult v = env.run("kwmovespool", {"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("kwmovespool"), std::string::npos) << v.out;
}

// A spool is read only as it stands: a link to a directory, or a job store
// that is a link, is refused before anything is opened through it.
TEST(MoveSpoolProgram, LinkedSpoolsAreRefused)
{
    CommandEnv env;
    const std::string real = env.dir + "/real";
    // The queue opened next lives in a block of its own, so the object is destroyed before the
    // program runs on the files it made.
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    { JobQueue q((real + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr); ASSERT_FALSE(q.error()); }
    // First case: the directory is itself the link, while everything behind it is an ordinary
    // spool.
    const std::string link = env.dir + "/link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const std::string storeLinked = env.dir + "/storelinked";
    ASSERT_EQ(mkdir(storeLinked.c_str(), 0700), 0);
    // Second case: the directory is real but both files of the job store, job_queue.pag and
    // job_queue.dir, are links into the good spool. Checking the directory alone would let this
    // one through.
    for (const char* s : {".pag", ".dir"})
        ASSERT_EQ(symlink((real + "/job_queue" + s).c_str(), (storeLinked + "/job_queue" + s).c_str()), 0);
    for (const std::string& d : {link, storeLinked}) {
        CommandResult r = env.run("kwmovespool", {"-h", "m1", "-d", d});
        EXPECT_EQ(r.status, 1) << d;
        // The opening line comes out even for a refused spool, so the refusal has to be read from
        // the status, the message and the absence of the completion line.
        EXPECT_EQ(r.out.substr(0, moving(d, "m1").size()), moving(d, "m1"));
        // Both streams are joined for the search, so the test does not depend on which of them
        // carries the message.
        EXPECT_NE((r.out + r.err).find("a link is not followed"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("The transfer is complete."), std::string::npos);
    }
}

TEST(MoveSpoolProgram, OnlyAnAdministratorMoves)
{
    struct passwd* nobody = getpwnam("nobody");
    // Running a program under another uid takes root, and the lookup gives null where the user
    // does not exist. Either case skips the test instead of failing it.
    if (getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    CommandEnv env;
    // With another name as administrator, the user nobody cannot qualify.
    env.set("VORAX_ADMIN", "someoneelse");
    // The last argument is the uid the program runs under. "/" always exists, so a missing
    // directory cannot be what ends the run.
    CommandResult r = env.run("kwmovespool", {"-h", "m1", "-d", "/"}, "", {}, static_cast<int>(nobody->pw_uid));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("2512-025 Only the Vorlane administrator is permitted to issue this command."),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("The transfer is complete."), std::string::npos);
}

TEST(MoveSpoolProgram, ASpoolWithoutJobsCompletes)
{
    CommandEnv env;
    const std::string spool = env.dir + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    { JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr); ASSERT_FALSE(q.error()); }
    // "-q" is taken and changes nothing: both lines still print.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-d", spool, "-h", "m1"},
                                                 std::vector<std::string>{"-q", "-d", spool, "-h", "m1"}}) {
        // The second round uses the spool the first one has just completed on, so an empty spool
        // must also stay usable after a move.
        CommandResult r = env.run("kwmovespool", args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The whole output is compared here, not just its start, so an extra line about some job
        // would fail the test.
        EXPECT_EQ(r.out, moving(spool, "m1") + "The transfer is complete.\n") << r.err;
    }
}

// A job the target cannot take (no job queue daemon listens there) is
// reported and stays in the spool with its files.
TEST(MoveSpoolProgram, AJobThatIsNotTakenStaysInTheSpool)
{
    CommandEnv env;
    // A port that was just found free has no listener, so the connection to the loopback host
    // fails without a daemon being involved.
    env.set("SCHEDD_STREAM_PORT", std::to_string(free_loopback_port()));
    const std::string spool = env.dir + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string jcf = env.dir + "/job.cmd";
    { FILE* f = fopen(jcf.c_str(), "w"); ASSERT_TRUE(f); fputs("# @ executable = /bin/true\n# @ queue\n", f); fclose(f); }
    // Declared outside the block because the job it is taken from is deleted there, while the
    // checks after the run still need the id.
    std::string id;
    {
        JcfParseOptions opt;
        opt.submitDir = env.dir;
        Job* job = nullptr;
        KwError* err = nullptr;
        ASSERT_EQ(jcf_parse_file(jcf.c_str(), opt, &job, &err), 0);
        // The parser may hand back an error object even when it returns 0, and the caller owns it.
        // Deleting a null pointer does nothing.
        delete err;
        ASSERT_TRUE(job);
        jcf_set_job_number(*job, 5, "lost.example", nullptr);
        JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        // The job takes its key from the queue it is going into, and it must have it before
        // commitJob stores it.
        job->jobqueue_key = q.getCluster();
        ASSERT_EQ(q.commitJob(*job), 0);
        id = job->id().chars();
        delete job;
    }
    CommandResult r = env.run("kwmovespool", {"-h", "127.0.0.1", "-d", spool});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("2512-021 Cannot connect to Vorax_schedd on host 127.0.0.1."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("The records for job " + id + " were not transferred.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("The transfer is complete."), std::string::npos);
    // Opened without O_CREAT, so this check cannot itself make a new store in place of one the
    // program removed.
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
    std::vector<Job*> left = q.scan_all();
    // ASSERT, not EXPECT, because the next line reads left[0].
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::string(left[0]->id().chars()), id);
    // The jobs returned by scan_all are deleted here by the caller.
    for (Job* j : left) delete j;
}

}  // namespace
