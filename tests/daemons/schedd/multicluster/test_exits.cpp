// The installation's exits as the daemon runs them, with scripts for
// exits: their arguments arrive whole whatever they hold, the mapper's
// first line is the name, its exit status decides, a hung exit is killed;
// the job's credential is this machine's entry of the (mapped) name, never
// what a peer sent nor root; kwq -s takes identifiers only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../spooled_daemon_fixture.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "multicluster/vorax_process.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"

namespace {

// Each test writes its scripts and configuration into dir, loads that configuration, then calls
// the daemon's methods directly on d.
class Exits : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    Exits() : SpooledDaemonTest("exits") {}
    void SetUp() override
    {
        SpooledDaemonTest::SetUp();
        // An exit running under a user other than the owner needs search permission on dir to
        // reach its script.
        chmod(dir.c_str(), 0755);
        out = dir + "/out";
        ASSERT_EQ(mkdir(out.c_str(), 01777), 0);
        // mkdir's mode is cut by the umask, so chmod sets it again; without world write, an exit
        // run as another user could not create its args file.
        chmod(out.c_str(), 01777);
    }
    void TearDown() override
    {
        // ConfigStore is one instance for the whole process, so an empty configuration keeps this
        // test's settings from the next one. It is written before the base TearDown because
        // write() needs dir.
        ConfigStore::instance().load(write("empty.cfg", "").c_str());
        SpooledDaemonTest::TearDown();
    }
    std::string write(const std::string& name, const std::string& text, int mode = 0644)
    {
        std::string p = dir + "/" + name;
        // EXPECT rather than ASSERT, since ASSERT cannot return from a function that gives back a
        // value.
        EXPECT_TRUE(write_whole(p, text, mode));
        chmod(p.c_str(), mode);
        return p;
    }
    // The configuration with a mapper script of body.
    void mapper(const std::string& body, int timeout = 30)
    {
        std::string script = write("mapper.sh", "#!/bin/sh\n" + body + "\n", 0755);
        std::string cfg = "VORAX_USER = nobody\nCLUSTER_USER_MAPPER = " + script +
                          "\nMULTICLUSTER_TIMEOUT = " + std::to_string(timeout) + "\n";
        // A failed ASSERT leaves only mapper(), not the test that called it.
        ASSERT_EQ(ConfigStore::instance().load(write("Vorax_config", cfg).c_str()), 1);
    }
    std::string out;
};

TEST_F(Exits, ArgumentsArriveWholeAndTheExitStatusDecides)
{
    // An exit status of 5 still gives an answer, while 255 gives -1 although the name was read. An
    // empty first line counts as a name, but no output at all is a failure even with status 0.
    struct Case {
        const char* body;
        int rc;
        const char* mapped;
        const char* text;
    } cases[] = {
        {"printf 'bob\\nmore\\n'; exit 5", 0, "bob", ""},
        {"echo bob; exit 255", -1, "bob", "2539-832"},
        {"printf '\\nbob\\n'", 0, "", ""},          // a first line empty: an empty name
        {"exit 0", -1, "", "2539-831"},
    };
    for (const Case& c : cases) {
        // The brackets show where each argument ends: a split "al ice" would read [al][ice]. The
        // redirection truncates args, so each case sees only its own call.
        mapper(std::string("for a in \"$@\"; do printf '[%s]' \"$a\"; done > ") + out + "/args\n" + c.body);
        // If a shell evaluated this value, the touch would leave a pwned file behind, which the
        // last check looks for.
        string user = "al ice", cluster = "e'a;st $(touch " + string(out.c_str()) + "/pwned)", mapped, msg;
        EXPECT_EQ(d->userMapperProcess(user, cluster, mapped, msg), c.rc) << c.body << ": " << msg.chars();
        EXPECT_STREQ(mapped.chars(), c.mapped) << c.body;
        if (*c.text) {
            EXPECT_NE(std::string(msg.chars()).find(c.text), std::string::npos) << msg.chars();
        }
        EXPECT_EQ(read_file(out + "/args"), "[al ice][e'a;st $(touch " + out + "/pwned)][1]") << c.body;
        EXPECT_EQ(access((out + "/pwned").c_str(), F_OK), -1) << "no other command ran";
    }
}

TEST_F(Exits, AHungExitIsKilledAndGivesNoAnswer)
{
    // The one-second timeout ends long before the sleep, so no line is printed and the message is
    // the one for an exit without output.
    mapper("sleep 30; echo late", 1);
    string user = "alice", cluster = "east", mapped, msg;
    EXPECT_EQ(d->userMapperProcess(user, cluster, mapped, msg), -1);
    EXPECT_NE(std::string(msg.chars()).find("2539-831"), std::string::npos) << msg.chars();
}

TEST_F(Exits, TheCredentialIsRebuiltByName)
{
    Step* st = nullptr;
    KvJob* job = schedd_test::restartable_job(7, Job::BATCH, st);
    ASSERT_EQ(d->insertJob(job, 0), 0);
    ScheddJob* sj = d->findJob(job->id());
    ASSERT_NE(sj, nullptr);
    // What a peer sent: a user of this machine with the ids of root.
    Credential* forged = new Credential();
    forged->uname = "nobody";
    forged->uid = 0;
    forged->gid = 0;
    job->submittingCredential(*forged);
    job->credential(*forged);
    ASSERT_EQ(ConfigStore::instance().load(write("Vorax_config", "VORAX_USER = nobody\n").c_str()), 1);
    EXPECT_EQ(d->mapUserCredential(sj, 0, string(), string()), nullptr);
    EXPECT_STREQ(job->credential()->uname.chars(), "nobody");
    EXPECT_NE(job->credential()->uid, 0u) << "the ids are this machine's";

    // A name this machine does not know, and root, are refused.
    for (const char* name : {"no-such-user-here", "root"}) {
        // The job was given this same object, and the test relies on it seeing the new name; a
        // copy would still say "nobody" and be accepted.
        forged->uname = name;
        string* why = d->mapUserCredential(sj, 0, string(), string());
        ASSERT_NE(why, nullptr) << name;
        EXPECT_NE(std::string(why->chars()).find("2539-829"), std::string::npos) << why->chars();
        delete why;
    }
    // With a mapper: the mapped name, marked.
    mapper("echo nobody");
    // forged still says root here, so success shows that the mapped name passed in is the one
    // looked up.
    EXPECT_EQ(d->mapUserCredential(sj, 0, string("nobody"), string()), nullptr);
    EXPECT_EQ(job->credential()->flags & Credential::MAPPED_USER, static_cast<unsigned int>(Credential::MAPPED_USER));
    // A status of -1 hands the mapper's text back as the error, which the caller must delete.
    string* why = d->mapUserCredential(sj, -1, string(), string("the mapper's own text"));
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why->chars(), "the mapper's own text");
    delete why;
    schedd_job_release(sj, "test");
    job->rel_ref("test");
}

TEST_F(Exits, KwqTakesIdentifiersOnly)
{
    ASSERT_EQ(ConfigStore::instance().load(write("Vorax_config", "VORAX_USER = nobody\nBIN = " + dir + "\n").c_str()),
              1);
    // The stub's status of 1 still counts as success, and its standard error ends up in output
    // after its standard output.
    write("kwq", "#!/bin/sh\necho \"out $*\"; echo err >&2; exit 1\n", 0755);
    string steps = "east1.3.0 east1.3.1", cluster = "west", output;
    EXPECT_EQ(d->kwqsProcess(steps, cluster, output), 0) << output.chars();
    EXPECT_EQ(std::string(output.chars()), "out -s east1.3.0 east1.3.1\nerr\n");
    // One bad word refuses the whole list, although the first identifier is good.
    steps = "east1.3.0 -x /etc/shadow";
    EXPECT_NE(d->kwqsProcess(steps, cluster, output), 0);
    EXPECT_NE(std::string(output.chars()).find("2539-833"), std::string::npos) << output.chars();
}

TEST(ExitQuoting, WordsForTheShell)
{
    EXPECT_EQ(MusterVoraxProcess::quote("a b"), "'a b'");
    // The quote is closed, an escaped apostrophe added and the quote reopened.
    EXPECT_EQ(MusterVoraxProcess::quote("it's"), "'it'\\''s'");
    // A wait status holds the exit code in its second byte; only 255 becomes -1, so 128 must stay
    // positive.
    EXPECT_EQ(exitCodeOf(255 << 8), -1);
    EXPECT_EQ(exitCodeOf(128 << 8), 128);
    EXPECT_EQ(exitCodeOf(5 << 8), 5);
}

}  // namespace
