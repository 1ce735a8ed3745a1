// Mail through a recording mail program: recipients, subject and text
// arrive as given, as separate arguments (no shell), the text on standard
// input; bad recipients, failing and hanging mail programs.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kwapi/config/config_store.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/mail/mailer.h"

namespace {

// Gives each test its own directory and a script that stands as the mail program. The script
// writes its arguments, one per line, and its standard input to files there, which args() and
// body() read back after send().
class MailTest : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/vx_mail_XXXXXX";
        dir = mkdtemp(t);
        script = dir + "/recmail";
        writeScript(script,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VX_MAIL_DIR/args\"\n"
                    "cat > \"$VX_MAIL_DIR/body\"\n");
        // The script finds its output directory through this variable, so it has to be set before
        // a send starts the program.
        setenv("VX_MAIL_DIR", dir.c_str(), 1);
        LocalMailer::setProgram(script.c_str());
        // Program and timeout are static and outlive a test. Setting the timeout here undoes the
        // 300 ms that the hanging case leaves behind.
        LocalMailer::setTimeout(10000);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
        LocalMailer::setProgram(nullptr);
    }
    void writeScript(const std::string& p, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the whole script is on disk
        // before it can be run.
        std::ofstream(p) << text;
        chmod(p.c_str(), 0755);
    }
    // An argument with a newline inside would come back as two entries, and a missing file gives
    // an empty list.
    std::vector<std::string> args() {
        std::vector<std::string> out;
        std::ifstream in(dir + "/args");
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    std::string body() {
        std::ifstream in(dir + "/body");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The shell creates this file as soon as the script runs, so its existence shows that the
    // program was started.
    bool delivered() { return access((dir + "/args").c_str(), F_OK) == 0; }
    std::string dir, script;
};

TEST_F(MailTest, RecipientsSubjectAndTextReachTheMailProgram) {
    LocalMailer m;
    // The blank separates two recipients and the trailing one adds none. The subject's newline
    // must go: passed on, it would show up as an extra empty entry in args().
    m.initialize("root admin2 ", "", "Vorlane Problem\n");
    m.append_line("%s: Problem with history file.\n", "Vorax_schedd");
    m.append_line("%s", "100% literal, $(not run) `either`\n");
    // "Real Time:" has 10 characters, so %25s puts 15 blanks before it.
    m.append_line("%25s %3d %02d:%02d:%02d\n", "Real Time:", 1, 1, 1, 1);
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(args(), (std::vector<std::string>{"-s", "Vorlane Problem", "root", "admin2"}));
    EXPECT_EQ(body(),
              "Vorax_schedd: Problem with history file.\n"
              "100% literal, $(not run) `either`\n"
              "               Real Time:   1 01:01:01\n");
}

TEST_F(MailTest, OwnerAtSubmitHost) {
    struct Case { const char* rcpt; const char* host; std::vector<std::string> want; };
    // The host is added only to a name without an @, and an empty host leaves the name bare.
    std::vector<Case> cases = {
        {"alice", "submit.example.org", {"alice@submit.example.org"}},
        {"bob@elsewhere.org", "submit.example.org", {"bob@elsewhere.org"}},
        {"carol", "", {"carol"}},
    };
    for (auto& c : cases) {
        // Removes the previous case's record, so a send that never ran the script cannot pass on
        // old arguments.
        unlink((dir + "/args").c_str());
        LocalMailer m;
        m.initialize(c.rcpt, c.host, "myjob");
        m.append_line("done\n");
        ASSERT_EQ(m.send(), 0) << c.rcpt;
        std::vector<std::string> want = {"-s", "myjob"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(args(), want) << c.rcpt;
    }
}

TEST_F(MailTest, ShellMetacharactersStayLiteral) {
    std::string marker = dir + "/pwned";
    // Run by a shell, any of the three touch forms would create the marker file.
    std::string subject = "job; touch " + marker + " $(touch " + marker + ") `touch " + marker + "` | x";
    LocalMailer m;
    m.initialize("dave", "", subject.c_str());
    m.append_line("text\n");
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(args(), (std::vector<std::string>{"-s", subject, "dave"}));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(MailTest, RecipientsThatLookLikeOptionsAreDropped) {
    LocalMailer m;
    m.initialize("-oQ/tmp/x eve --help", "", "s");
    m.append_line("x\n");
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(args(), (std::vector<std::string>{"-s", "s", "eve"}));
    // The first send left its record here, which would make delivered() true below.
    unlink((dir + "/args").c_str());
    LocalMailer only;
    only.initialize("-bad", "", "s");
    // Dropping the only recipient leaves nobody to mail, so send() fails without starting the
    // program.
    EXPECT_EQ(only.send(), -1);
    EXPECT_FALSE(delivered());
}

TEST_F(MailTest, FailingMissingAndHangingMailPrograms) {
    std::string failing = dir + "/failmail";
    // Reads all its input first, so the exit status 3 is the only sign of failure.
    writeScript(failing, "#!/bin/sh\ncat >/dev/null\nexit 3\n");
    std::string hanging = dir + "/hangmail";
    // With exec, sleep takes the place of the shell, so no second process is left when the started
    // one ends.
    writeScript(hanging, "#!/bin/sh\nexec sleep 30\n");
    struct Case { std::string prog; int timeout; };
    for (auto& c : std::vector<Case>{{failing, 10000}, {dir + "/nosuch", 10000}, {hanging, 300}}) {
        LocalMailer::setProgram(c.prog.c_str());
        LocalMailer::setTimeout(c.timeout);
        LocalMailer m;
        m.initialize("frank", "", "s");
        m.append_line("x\n");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(m.send(), -1) << c.prog;
        // The limit lies below both the 30 s sleep and the 10 s timeout: the hanging program must
        // be cut off, and the other two must fail without waiting the timeout out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.prog;
    }
}

TEST_F(MailTest, ProgramThatDoesNotReadItsInput) {
    // A large body to a program that exits at once: no SIGPIPE, no hang.
    LocalMailer::setProgram("/bin/true");
    LocalMailer m;
    m.initialize("gina", "", "s");
    std::string line(1000, 'y');
    line += "\n";
    // Makes 2000 * 1001 = 2002000 bytes, far more than a pipe holds by default, so the writer
    // meets the closed end.
    for (int i = 0; i < 2000; i++) m.append_line("%s", line.c_str());
    EXPECT_EQ(m.send(), 0);
}

TEST_F(MailTest, MailThroughAnotherClusterIsNotSilentlyDelivered) {
    RemoteMailer m("clusterB");
    EXPECT_STREQ(m.cluster(), "clusterB");
    m.initialize("henry", "", "s");
    m.append_line("x\n");
    EXPECT_EQ(m.send(), -1);
    // The recording script is still the set program here, so a fallback to local delivery would
    // leave its arguments file.
    EXPECT_FALSE(delivered());
}

// The program comes from the configuration keyword MAIL: a good value is
// used, a value that is not an absolute path falls back to the default,
// and a new generation of the process's configuration is applied by the
// next send without any call from the composer.
TEST_F(MailTest, ProgramFromTheMailKeyword) {
    struct Case { std::string value; int good; std::string want; };
    std::vector<Case> cases = {
        {script, 1, script},
        {"", 1, "/usr/bin/mail"},
        {"recmail", 0, "/usr/bin/mail"},
        {"  " + script + "  ", 1, script},
    };
    for (auto& c : cases) {
        ConfigStore cfg;
        std::string path = dir + "/Vorax_config";
        // The empty value writes no MAIL line at all, which counts as good and gives the default.
        std::ofstream(path) << (c.value.empty() ? std::string("\n") : "MAIL = " + c.value + "\n");
        ASSERT_EQ(cfg.load(path.c_str(), 1), 1) << c.value;
        // Starts from a path that no case expects, so the check of program() shows that
        // configure() replaced it.
        LocalMailer::setProgram("/nonexistent/mail");
        EXPECT_EQ(LocalMailer::configure(cfg), c.good) << c.value;
        EXPECT_STREQ(LocalMailer::program().chars(), c.want.c_str()) << c.value;
    }

    std::string path = dir + "/Vorax_config";
    std::ofstream(path) << "MAIL = " << script << "\n";
    ASSERT_EQ(ConfigStore::instance().load(path.c_str(), 1), 1);
    // send() has to replace this path with the loaded one; with it still in place the script would
    // not run and args() would be empty.
    LocalMailer::setProgram("/nonexistent/mail");
    LocalMailer m;
    m.initialize("ivan", "", "configured");
    m.append_line("x\n");
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(args(), (std::vector<std::string>{"-s", "configured", "ivan"}));
    EXPECT_STREQ(LocalMailer::program().chars(), script.c_str());
}

}  // namespace
